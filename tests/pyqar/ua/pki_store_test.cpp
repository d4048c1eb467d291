// The PKI folder: the own certificate and key, and how server certificates are judged against
// trusted/ and issuers/, with real certificates, CRLs and files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "log_capture.h"
#include "temp_dir.h"
#include "ua/openssl_handles.h"
#include "ua/pki_store.h"

namespace {

namespace fs = std::filesystem;
using namespace pyqar::ua;
using Kind = CertificateVerdict::Kind;
using kestrane_test::LogCapture;
using kestrane_test::TempDir;

constexpr const char* kLeafUsage =
    "critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment";
constexpr long kDay = 86400;

// Keys are slow to make, so the tests share a few: index 0-3 are 2048-bit, 4 is 1024-bit.
EVP_PKEY* test_key(int index) {
  static EvpPkeyPtr keys[5];
  if (!keys[index]) keys[index].reset(EVP_RSA_gen(index == 4 ? 1024 : 2048));
  return keys[index].get();
}

struct CertificateFields {
  std::string cn;
  EVP_PKEY* key = test_key(0);
  X509* issuer = nullptr;  // self-signed when null
  EVP_PKEY* issuer_key = nullptr;
  std::string uri = "urn:test:server";
  long valid_from = -kDay;  // seconds from now
  long valid_until = 30 * kDay;
  bool ca = false;
  const char* key_usage = kLeafUsage;  // none when null
  std::string hosts = "";              // more subject alternative names: "DNS:a,IP:10.0.0.1"
};

void add_ext(X509* x509, X509V3_CTX& ctx, int nid, const std::string& value) {
  X509ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  ASSERT_TRUE(ext) << value;
  ASSERT_EQ(X509_add_ext(x509, ext.get(), -1), 1);
}

X509Ptr make_cert(const CertificateFields& fields) {
  static std::atomic<long> serial{1000};
  X509Ptr x509(X509_new());
  X509_set_version(x509.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x509.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x509.get()), fields.valid_from);
  X509_gmtime_adj(X509_getm_notAfter(x509.get()), fields.valid_until);
  X509_NAME* name = X509_get_subject_name(x509.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Test Plant"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(fields.cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x509.get(), fields.issuer ? X509_get_subject_name(fields.issuer) : name);
  X509_set_pubkey(x509.get(), fields.key);
  X509V3_CTX ctx{};
  X509V3_set_ctx(&ctx, fields.issuer ? fields.issuer : x509.get(), x509.get(), nullptr, nullptr, 0);
  add_ext(x509.get(), ctx, NID_basic_constraints,
          fields.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  if (fields.key_usage) add_ext(x509.get(), ctx, NID_key_usage, fields.key_usage);
  add_ext(x509.get(), ctx, NID_subject_key_identifier, "hash");
  add_ext(x509.get(), ctx, NID_authority_key_identifier, "keyid:always");
  std::string names = fields.uri.empty() ? "" : "URI:" + fields.uri;
  if (!fields.hosts.empty()) names += (names.empty() ? "" : ",") + fields.hosts;
  if (!names.empty()) add_ext(x509.get(), ctx, NID_subject_alt_name, names);
  EXPECT_GT(X509_sign(x509.get(), fields.issuer_key ? fields.issuer_key : fields.key, EVP_sha256()),
            0);
  return x509;
}

X509Ptr make_ca(const std::string& cn, EVP_PKEY* key, X509* issuer = nullptr,
                EVP_PKEY* issuer_key = nullptr, long valid_until = 365 * kDay) {
  return make_cert({.cn = cn,
                    .key = key,
                    .issuer = issuer,
                    .issuer_key = issuer_key,
                    .uri = "",
                    .valid_until = valid_until,
                    .ca = true,
                    .key_usage = "critical,keyCertSign,cRLSign"});
}

X509CrlPtr make_crl(X509* ca, EVP_PKEY* ca_key, const std::vector<X509*>& revoked) {
  X509CrlPtr crl(X509_CRL_new());
  X509_CRL_set_version(crl.get(), 1);
  X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(ca));
  Asn1TimePtr last(X509_gmtime_adj(nullptr, -kDay));
  Asn1TimePtr next(X509_gmtime_adj(nullptr, 30 * kDay));
  X509_CRL_set1_lastUpdate(crl.get(), last.get());
  X509_CRL_set1_nextUpdate(crl.get(), next.get());
  for (X509* cert : revoked) {
    OpenSslPtr<X509_REVOKED, X509_REVOKED_free> entry(X509_REVOKED_new());
    X509_REVOKED_set_serialNumber(entry.get(), X509_get_serialNumber(cert));
    X509_REVOKED_set_revocationDate(entry.get(), last.get());
    X509_CRL_add0_revoked(crl.get(), entry.release());
  }
  X509_CRL_sort(crl.get());
  EXPECT_GT(X509_CRL_sign(crl.get(), ca_key, EVP_sha256()), 0);
  return crl;
}

std::string der_of(X509* x509) {
  unsigned char* der = nullptr;
  const int size = i2d_X509(x509, &der);
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
  OPENSSL_free(der);
  return bytes;
}

std::string der_of(X509_CRL* crl) {
  unsigned char* der = nullptr;
  const int size = i2d_X509_CRL(crl, &der);
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
  OPENSSL_free(der);
  return bytes;
}

std::string pem_of(X509* x509) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), x509);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

Certificate certificate_of(X509* x509) {
  const std::string der = der_of(x509);
  return Certificate::from_der(
      std::span(reinterpret_cast<const std::uint8_t*>(der.data()), der.size()));
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Runs `call`, expects std::runtime_error, and returns its message.
std::string runtime_error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  ADD_FAILURE() << "no std::runtime_error";
  return {};
}

// ---------------------------------------------------------------------------------------------
// The own certificate and key.

class OwnIdentityTest : public ::testing::Test {
 public:
  fs::path cert_path() const { return dir_ / "pki/own/certs/kestrane.der"; }
  fs::path key_path() const { return dir_ / "pki/own/private/kestrane.pem"; }
  std::string root() const { return (dir_ / "pki").string(); }

 protected:
  TempDir dir_;
  LogCapture log_{"pyqar"};
};

TEST_F(OwnIdentityTest, FirstUseCreatesA2048BitSha256CertificateAndAPrivateKeyOnlyTheOwnerReads) {
  // With no umask at all, only the mode the file is created with keeps others out.
  const mode_t old_umask = ::umask(0);
  const auto before = std::chrono::system_clock::now();
  const ApplicationIdentity identity = PkiStore(root()).own_identity("plant-host");
  const auto after = std::chrono::system_clock::now();
  ::umask(old_umask);

  EXPECT_EQ(mode_of(key_path()), 0600u);
  EXPECT_EQ(mode_of(cert_path()), 0644u);
  EXPECT_EQ(read_file(key_path()).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u)
      << "an unencrypted PKCS#8 key";
  for (const char* folder : {"own/certs", "own/private"}) {
    for (const auto& entry : fs::directory_iterator(dir_ / "pki" / folder)) {
      EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos)
          << "left behind: " << entry.path();
    }
  }

  const Certificate& cert = identity.certificate;
  EXPECT_EQ(read_file(cert_path()),
            std::string(reinterpret_cast<const char*>(cert.der().data()), cert.der().size()));
  EXPECT_EQ(cert.subject(), "CN=Kestrane@plant-host, O=Kestrane");
  EXPECT_EQ(cert.issuer(), cert.subject());
  EXPECT_EQ(cert.key_bits(), 2048);
  EXPECT_EQ(EVP_PKEY_get_base_id(cert.public_key()), EVP_PKEY_RSA);
  EXPECT_EQ(X509_get_signature_nid(cert.x509()), NID_sha256WithRSAEncryption);
  EXPECT_EQ(X509_verify(cert.x509(), cert.public_key()), 1);
  EXPECT_EQ(EVP_PKEY_eq(cert.public_key(), identity.private_key.get()), 1);
  EXPECT_EQ(identity.application_uri, "urn:plant-host:Kestrane");

  // Backdated a minute from when it was made, however long making the key took.
  EXPECT_GE(cert.not_before(), before - std::chrono::seconds(61));
  EXPECT_LE(cert.not_before(), after - std::chrono::seconds(59));
  const auto lifetime =
      std::chrono::duration_cast<std::chrono::hours>(cert.not_after() - cert.not_before());
  EXPECT_GE(lifetime.count(), 24 * (5 * 365 + 1));
  EXPECT_LE(lifetime.count(), 24 * (5 * 365 + 2));

  // Serial: positive and 20 octets.
  BignumPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.x509()), nullptr));
  EXPECT_FALSE(BN_is_negative(serial.get()));
  EXPECT_EQ(BN_num_bytes(serial.get()), 20);

  // The first URI is the application URI; the host name is also a DNS name.
  EXPECT_EQ(cert.application_uri(), "urn:plant-host:Kestrane");
  EXPECT_EQ(
      X509_check_host(cert.x509(), "plant-host", 0, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT, nullptr),
      1);

  EXPECT_EQ(X509_check_ca(cert.x509()), 0);
  for (const int nid : {NID_basic_constraints, NID_key_usage}) {
    EXPECT_EQ(X509_EXTENSION_get_critical(
                  X509_get_ext(cert.x509(), X509_get_ext_by_NID(cert.x509(), nid, -1))),
              1)
        << OBJ_nid2sn(nid);
  }
  EXPECT_EQ(X509_get_key_usage(cert.x509()),
            static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION |
                                       KU_KEY_ENCIPHERMENT | KU_DATA_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(cert.x509()),
            static_cast<std::uint32_t>(XKU_SSL_CLIENT | XKU_SSL_SERVER));
  ASSERT_NE(X509_get0_subject_key_id(cert.x509()), nullptr);
  ASSERT_NE(X509_get0_authority_key_id(cert.x509()), nullptr);
  EXPECT_EQ(ASN1_OCTET_STRING_cmp(X509_get0_subject_key_id(cert.x509()),
                                  X509_get0_authority_key_id(cert.x509())),
            0);

  EXPECT_TRUE(log_.has("info", "Created the OPC UA application certificate " +
                                   cert_path().string() + " (thumbprint " + cert.sha1_hex() + ")"))
      << log_.dump();
}

TEST_F(OwnIdentityTest, LaterStoresLoadTheSameIdentityAndNeverRegenerate) {
  const std::string thumbprint = PkiStore(root()).own_identity("plant-host").certificate.sha1_hex();
  const std::string key_text = read_file(key_path());
  log_.clear();

  // Even under another host name: the certificate on disk is the identity.
  const ApplicationIdentity again = PkiStore(root()).own_identity("other-host");
  EXPECT_EQ(again.certificate.sha1_hex(), thumbprint);
  EXPECT_EQ(again.application_uri, "urn:plant-host:Kestrane");
  EXPECT_EQ(EVP_PKEY_eq(again.certificate.public_key(), again.private_key.get()), 1);
  EXPECT_EQ(read_file(key_path()), key_text);
  EXPECT_EQ(log_.dump(), "");
}

TEST_F(OwnIdentityTest, RefusesADamagedPairNamingTheFileAndLeavesItAlone) {
  struct Case {
    const char* what;
    std::function<void(const OwnIdentityTest&)> damage;
    std::vector<std::string> message_has;  // "<key>" / "<cert>" stand for the paths
  };
  const auto write_key = [](const fs::path& path, const std::string& text) {
    fs::remove(path);
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  };
  const std::vector<Case> cases = {
      {"key readable by others",
       [](const OwnIdentityTest& t) {
         fs::permissions(t.key_path(), fs::perms::owner_read | fs::perms::owner_write |
                                           fs::perms::group_read | fs::perms::others_read);
       },
       {"<key>", "is readable by others (mode 0644); chmod 600 it"}},
      {"key writable by the group",
       [](const OwnIdentityTest& t) {
         fs::permissions(t.key_path(), fs::perms::group_write, fs::perm_options::add);
       },
       {"<key>", "(mode 0620); chmod 600 it"}},
      {"key missing",
       [](const OwnIdentityTest& t) { fs::remove(t.key_path()); },
       {"<key>", "<cert>", "missing"}},
      {"certificate missing",
       [](const OwnIdentityTest& t) { fs::remove(t.cert_path()); },
       {"<cert>", "<key>", "missing"}},
      {"corrupt key",
       [&](const OwnIdentityTest& t) {
         write_key(t.key_path(), "-----BEGIN PRIVATE KEY-----\nAAAA");
       },
       {"<key>", "corrupt"}},
      {"encrypted key",
       [&](const OwnIdentityTest& t) {
         BioPtr bio(BIO_new(BIO_s_mem()));
         const char pass[] = "secret";
         PEM_write_bio_PKCS8PrivateKey(bio.get(), test_key(1), EVP_aes_256_cbc(), pass,
                                       sizeof pass - 1, nullptr, nullptr);
         char* data = nullptr;
         const long size = BIO_get_mem_data(bio.get(), &data);
         write_key(t.key_path(), std::string(data, static_cast<std::size_t>(size)));
       },
       {"<key>", "corrupt or encrypted"}},
      {"corrupt certificate",
       [](const OwnIdentityTest& t) { std::ofstream(t.cert_path(), std::ios::trunc) << "x"; },
       {"<cert>"}},
      {"key of another certificate",
       [&](const OwnIdentityTest& t) {
         BioPtr bio(BIO_new(BIO_s_mem()));
         PEM_write_bio_PrivateKey(bio.get(), test_key(1), nullptr, nullptr, 0, nullptr, nullptr);
         char* data = nullptr;
         const long size = BIO_get_mem_data(bio.get(), &data);
         write_key(t.key_path(), std::string(data, static_cast<std::size_t>(size)));
       },
       {"<key>", "<cert>", "does not match"}},
  };
  PkiStore(root()).own_identity("plant-host");
  const std::string good_cert = read_file(cert_path());
  const std::string good_key = read_file(key_path());

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.damage(*this);
    const std::string cert_before = fs::exists(cert_path()) ? read_file(cert_path()) : "";
    const std::string key_before = fs::exists(key_path()) ? read_file(key_path()) : "";
    const std::string message =
        runtime_error_of([&] { PkiStore(root()).own_identity("plant-host"); });
    for (std::string part : c.message_has) {
      if (part == "<key>") part = "'" + key_path().string() + "'";
      if (part == "<cert>") part = "'" + cert_path().string() + "'";
      EXPECT_NE(message.find(part), std::string::npos) << message << "\nlacks: " << part;
    }
    EXPECT_EQ(fs::exists(cert_path()) ? read_file(cert_path()) : "", cert_before);
    EXPECT_EQ(fs::exists(key_path()) ? read_file(key_path()) : "", key_before);

    // Restore the pair for the next case.
    fs::remove(cert_path());
    std::ofstream(cert_path(), std::ios::binary) << good_cert;
    write_key(key_path(), good_key);
    EXPECT_NO_THROW(PkiStore(root()).own_identity("plant-host"));
  }
}

TEST_F(OwnIdentityTest, ProcessesStartingTogetherAllUseTheOnePairTheFirstMade) {
  // Each child makes or loads the identity and writes down the thumbprint it got; without the
  // lock each would make and use a pair of its own, and the files could end up mismatched.
  constexpr int kChildren = 4;
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int rc = 1;
      try {
        const std::string hex = PkiStore(root()).own_identity("plant-host").certificate.sha1_hex();
        std::ofstream(dir_ / ("child-" + std::to_string(i))) << hex;
        rc = 0;
      } catch (...) {
      }
      ::_exit(rc);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  const ApplicationIdentity identity = PkiStore(root()).own_identity("plant-host");  // matches
  for (int i = 0; i < kChildren; ++i) {
    EXPECT_EQ(read_file(dir_ / ("child-" + std::to_string(i))), identity.certificate.sha1_hex())
        << "child " << i;
  }
}

TEST_F(OwnIdentityTest, NearingExpiryWarnsAndExpiryIsAnErrorEachNamingFileAndDate) {
  const PkiStore store(root());
  const Certificate own = store.own_identity("plant-host").certificate;
  const std::string date = format_utc(own.not_after());
  const std::string file = cert_path().string();
  using std::chrono::hours;
  log_.clear();
  store.report_own_expiry(own, own.not_after() - hours(31 * 24));
  EXPECT_TRUE(log_.records().empty()) << log_.dump();

  store.report_own_expiry(own, own.not_after() - hours(29 * 24));
  ASSERT_EQ(log_.records().size(), 1u) << log_.dump();
  EXPECT_TRUE(log_.has_prefix("warning",
                              "Our OPC UA application certificate " + file + " expires on " + date))
      << log_.dump();

  log_.clear();
  store.report_own_expiry(own, own.not_after() + std::chrono::seconds(1));
  ASSERT_EQ(log_.records().size(), 1u) << log_.dump();
  EXPECT_TRUE(log_.has_prefix("error",
                              "Our OPC UA application certificate " + file + " expired on " + date))
      << log_.dump();
}

TEST_F(OwnIdentityTest, AFolderThatCannotBeCreatedIsNamed) {
  dir_.write("plain-file", "not a folder");
  const std::string under_file = (dir_ / "plain-file" / "pki").string();
  EXPECT_NE(runtime_error_of([&] {
              PkiStore{under_file};
            }).find("cannot create PKI folder '" + under_file + "'"),
            std::string::npos);

  // One folder of the layout taken by a file: that folder is the one named.
  dir_.write("pki2/trusted", "not a folder");
  const std::string trusted_certs = (dir_ / "pki2" / "trusted/certs").string();
  EXPECT_NE(runtime_error_of([&] {
              PkiStore{(dir_ / "pki2").string()};
            }).find("cannot create PKI folder '" + trusted_certs + "'"),
            std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Judging server certificates.

class ValidateTest : public ::testing::Test {
 protected:
  std::string root() const { return (dir_ / "pki").string(); }
  void put(const std::string& relative, const std::string& bytes) const {
    dir_.write("pki/" + relative, bytes);
  }
  std::vector<std::string> files(const std::string& folder) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_ / "pki" / folder)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  TempDir dir_;
  PkiStore store_{root()};
  LogCapture log_{"pyqar"};
};

TEST_F(ValidateTest, AnUnknownSelfSignedCertificateIsRejectedAndTrustedOnceMoved) {
  const Certificate server = certificate_of(make_cert({.cn = "Boiler PLC"}).get());
  const std::string hex = server.sha1_hex();
  const std::string copy = root() + "/rejected/certs/" + hex + ".der";

  const CertificateVerdict rejected = store_.validate(server, "urn:test:server");
  EXPECT_EQ(rejected.kind, Kind::Untrusted);
  EXPECT_EQ(rejected.message, "Server certificate \"CN=Boiler PLC, O=Test Plant\" (thumbprint " +
                                  hex + ") is not trusted; it was copied to " + copy +
                                  ". To trust it: mv '" + copy + "' '" + root() +
                                  "/trusted/certs/'");
  EXPECT_EQ(rejected.rejected_path, copy);
  EXPECT_EQ(read_file(copy),
            std::string(reinterpret_cast<const char*>(server.der().data()), server.der().size()));

  // Rejected again: the copy is simply replaced.
  EXPECT_EQ(store_.validate(server, "").kind, Kind::Untrusted);
  EXPECT_EQ(files("rejected/certs"), std::vector<std::string>{hex + ".der"});

  EXPECT_EQ(store_.trust_rejected(hex), root() + "/trusted/certs/" + hex + ".der");
  EXPECT_TRUE(files("rejected/certs").empty());
  const CertificateVerdict trusted = store_.validate(server, "urn:test:server");
  EXPECT_EQ(trusted.kind, Kind::Trusted) << trusted.message;
  EXPECT_EQ(trusted.message, "");
}

TEST_F(ValidateTest, TheMvInTheMessageWorksAsPastedForAnAwkwardRelativeRoot) {
  // The root as the user wrote it, relative, with a space and a quote in it.
  struct WorkingDirectory {
    fs::path saved = fs::current_path();
    explicit WorkingDirectory(const fs::path& to) { fs::current_path(to); }
    ~WorkingDirectory() { fs::current_path(saved); }
  } cwd(dir_.path());
  const PkiStore store("my pki/o'brien");
  const Certificate server = certificate_of(make_cert({.cn = "Mixer"}).get());

  const CertificateVerdict rejected = store.validate(server, "");
  ASSERT_EQ(rejected.kind, Kind::Untrusted);
  EXPECT_EQ(rejected.rejected_path, "my pki/o'brien/rejected/certs/" + server.sha1_hex() + ".der");
  const std::string marker = "To trust it: ";
  const auto at = rejected.message.find(marker);
  ASSERT_NE(at, std::string::npos) << rejected.message;
  const std::string command = rejected.message.substr(at + marker.size());
  EXPECT_EQ(command.rfind("mv 'my pki/o'\\''brien/rejected/certs/", 0), 0u) << command;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  EXPECT_EQ(store.validate(server, "").kind, Kind::Trusted);
}

TEST_F(ValidateTest, ACaSignedCertificateIsJudgedByWhereItsCaIs) {
  X509Ptr ca = make_ca("Plant CA", test_key(1));
  const Certificate server = certificate_of(
      make_cert({.cn = "Boiler PLC", .issuer = ca.get(), .issuer_key = test_key(1)}).get());

  // No CA anywhere: the chain is incomplete, and nothing is offered for trust.
  CertificateVerdict verdict = store_.validate(server, "");
  EXPECT_EQ(verdict.kind, Kind::ChainIncomplete);
  EXPECT_NE(verdict.message.find("issued by \"CN=Plant CA, O=Test Plant\""), std::string::npos)
      << verdict.message;
  EXPECT_NE(verdict.message.find("'" + root() + "/issuers/certs/'"), std::string::npos)
      << verdict.message;
  EXPECT_TRUE(files("rejected/certs").empty());

  // The CA among the issuers only: complete, but ending at nothing trusted.
  put("issuers/certs/ca.der", der_of(ca.get()));
  verdict = store_.validate(server, "");
  EXPECT_EQ(verdict.kind, Kind::Untrusted) << verdict.message;
  EXPECT_EQ(verdict.rejected_path, root() + "/rejected/certs/" + server.sha1_hex() + ".der");

  // The CA trusted (as PEM): trusted.
  fs::remove(dir_ / "pki/issuers/certs/ca.der");
  put("trusted/certs/ca.pem", pem_of(ca.get()));
  verdict = store_.validate(server, "");
  EXPECT_EQ(verdict.kind, Kind::Trusted) << verdict.message;

  // The server's own certificate trusted, its CA unknown: trusted too.
  fs::remove(dir_ / "pki/trusted/certs/ca.pem");
  put("trusted/certs/server.der",
      std::string(reinterpret_cast<const char*>(server.der().data()), server.der().size()));
  verdict = store_.validate(server, "");
  EXPECT_EQ(verdict.kind, Kind::Trusted) << verdict.message;
}

TEST_F(ValidateTest, AnIntermediateFromIssuersLinksTheServerToATrustedRoot) {
  X509Ptr root_ca = make_ca("Root CA", test_key(1));
  X509Ptr sub_ca = make_ca("Line CA", test_key(2), root_ca.get(), test_key(1));
  const Certificate server = certificate_of(
      make_cert({.cn = "Press", .issuer = sub_ca.get(), .issuer_key = test_key(2)}).get());

  put("issuers/certs/line-ca.der", der_of(sub_ca.get()));
  CertificateVerdict verdict = store_.validate(server, "");
  EXPECT_EQ(verdict.kind, Kind::ChainIncomplete);
  EXPECT_NE(verdict.message.find("\"CN=Line CA, O=Test Plant\" in its chain was issued by "
                                 "\"CN=Root CA, O=Test Plant\""),
            std::string::npos)
      << verdict.message;

  put("trusted/certs/root-ca.der", der_of(root_ca.get()));
  verdict = store_.validate(server, "");
  EXPECT_EQ(verdict.kind, Kind::Trusted) << verdict.message;
}

TEST_F(ValidateTest, DatesAreJudgedBeforeTrustAndNameTheCertificateAndDate) {
  const Certificate expired = certificate_of(
      make_cert({.cn = "Old", .valid_from = -90 * kDay, .valid_until = -kDay}).get());
  const Certificate early =
      certificate_of(make_cert({.cn = "New", .valid_from = kDay, .valid_until = 90 * kDay}).get());

  // Untrusted and out of date: the date is what the operator must fix, and such a
  // certificate is not offered for trust.
  CertificateVerdict verdict = store_.validate(expired, "");
  EXPECT_EQ(verdict.kind, Kind::Expired);
  EXPECT_EQ(verdict.message, "Server certificate \"CN=Old, O=Test Plant\" (thumbprint " +
                                 expired.sha1_hex() + ") expired on " +
                                 format_utc(expired.not_after()));
  verdict = store_.validate(early, "");
  EXPECT_EQ(verdict.kind, Kind::NotYetValid);
  EXPECT_NE(verdict.message.find("is not valid before " + format_utc(early.not_before())),
            std::string::npos);
  EXPECT_TRUE(files("rejected/certs").empty());

  // Trusted makes no difference.
  put("trusted/certs/old.der",
      std::string(reinterpret_cast<const char*>(expired.der().data()), expired.der().size()));
  EXPECT_EQ(store_.validate(expired, "").kind, Kind::Expired);

  // An expired CA is named as the certificate in the chain that expired.
  X509Ptr ca = make_ca("Old CA", test_key(1), nullptr, nullptr, -kDay);
  put("trusted/certs/ca.der", der_of(ca.get()));
  verdict = store_.validate(
      certificate_of(
          make_cert({.cn = "Valve", .issuer = ca.get(), .issuer_key = test_key(1)}).get()),
      "");
  EXPECT_EQ(verdict.kind, Kind::Expired);
  EXPECT_NE(verdict.message.find("the certificate \"CN=Old CA, O=Test Plant\" in its chain "
                                 "expired on " +
                                 format_utc(certificate_of(ca.get()).not_after())),
            std::string::npos)
      << verdict.message;
}

TEST_F(ValidateTest, ACrlFromTheIssuerRevokesOnlyWhatItLists) {
  X509Ptr ca = make_ca("Plant CA", test_key(1));
  X509Ptr revoked = make_cert({.cn = "Stolen", .issuer = ca.get(), .issuer_key = test_key(1)});
  X509Ptr fine = make_cert({.cn = "Kept", .issuer = ca.get(), .issuer_key = test_key(1)});
  put("trusted/certs/ca.der", der_of(ca.get()));
  put("trusted/crl/ca.crl", der_of(make_crl(ca.get(), test_key(1), {revoked.get()}).get()));

  const CertificateVerdict verdict = store_.validate(certificate_of(revoked.get()), "");
  EXPECT_EQ(verdict.kind, Kind::Revoked);
  EXPECT_NE(verdict.message.find("CN=Stolen"), std::string::npos) << verdict.message;
  EXPECT_NE(verdict.message.find("revoked"), std::string::npos) << verdict.message;
  EXPECT_EQ(store_.validate(certificate_of(fine.get()), "").kind, Kind::Trusted);

  // A CRL among the issuers counts as well; an intermediate can be revoked by its root.
  fs::remove(dir_ / "pki/trusted/crl/ca.crl");
  EXPECT_EQ(store_.validate(certificate_of(revoked.get()), "").kind, Kind::Trusted);
  put("issuers/crl/ca.crl", der_of(make_crl(ca.get(), test_key(1), {revoked.get()}).get()));
  EXPECT_EQ(store_.validate(certificate_of(revoked.get()), "").kind, Kind::Revoked);

  X509Ptr sub_ca = make_ca("Line CA", test_key(2), ca.get(), test_key(1));
  X509Ptr under_sub = make_cert({.cn = "Press", .issuer = sub_ca.get(), .issuer_key = test_key(2)});
  put("issuers/certs/line-ca.der", der_of(sub_ca.get()));
  EXPECT_EQ(store_.validate(certificate_of(under_sub.get()), "").kind, Kind::Trusted);
  put("issuers/crl/ca.crl", der_of(make_crl(ca.get(), test_key(1), {sub_ca.get()}).get()));
  const CertificateVerdict sub_verdict = store_.validate(certificate_of(under_sub.get()), "");
  EXPECT_EQ(sub_verdict.kind, Kind::Revoked);
  EXPECT_NE(sub_verdict.message.find("\"CN=Line CA, O=Test Plant\" in its chain"),
            std::string::npos)
      << sub_verdict.message;
}

TEST_F(ValidateTest, TheApplicationUriIsCheckedOnceTheChainIsFine) {
  const Certificate server = certificate_of(make_cert({.cn = "Kiln"}).get());
  put("trusted/certs/kiln.der",
      std::string(reinterpret_cast<const char*>(server.der().data()), server.der().size()));

  EXPECT_EQ(store_.validate(server, "urn:test:server").kind, Kind::Trusted);
  EXPECT_EQ(store_.validate(server, "").kind, Kind::Trusted);
  const CertificateVerdict verdict = store_.validate(server, "urn:other:server");
  EXPECT_EQ(verdict.kind, Kind::UriMismatch);
  EXPECT_NE(verdict.message.find("\"urn:test:server\""), std::string::npos) << verdict.message;
  EXPECT_NE(verdict.message.find("\"urn:other:server\""), std::string::npos) << verdict.message;

  const Certificate no_uri = certificate_of(make_cert({.cn = "Bare", .uri = ""}).get());
  put("trusted/certs/bare.der",
      std::string(reinterpret_cast<const char*>(no_uri.der().data()), no_uri.der().size()));
  EXPECT_EQ(store_.validate(no_uri, "urn:test:server").kind, Kind::UriMismatch);
  EXPECT_EQ(store_.validate(no_uri, "").kind, Kind::Trusted);
}

TEST_F(ValidateTest, ATrustedCaVouchesOnlyForTheHostsItsCertificateNames) {
  const X509Ptr ca = make_ca("Plant CA", test_key(1));
  put("trusted/certs/ca.der", der_of(ca.get()));
  const auto issued = [&](const std::string& cn, const std::string& hosts) {
    return certificate_of(
        make_cert({.cn = cn, .issuer = ca.get(), .issuer_key = test_key(1), .hosts = hosts}).get());
  };
  const Certificate server = issued("Kiln", "DNS:Kiln7.Plant.Example,IP:10.0.0.5,IP:fd00::5");
  for (const char* host : {"kiln7.plant.example", "KILN7.PLANT.EXAMPLE", "10.0.0.5", "fd00::5"}) {
    EXPECT_EQ(store_.validate(server, "urn:test:server", host).kind, Kind::Trusted) << host;
  }
  EXPECT_EQ(store_.validate(server, "urn:test:server", std::nullopt).kind, Kind::Trusted);
  for (const char* host : {"127.0.0.1", "kiln8.plant.example", "10.0.0.50", "fd00::6"}) {
    const CertificateVerdict verdict = store_.validate(server, "urn:test:server", host);
    EXPECT_EQ(verdict.kind, Kind::HostMismatch) << host;
    EXPECT_NE(verdict.message.find(std::string("host '") + host + "'"), std::string::npos)
        << verdict.message;
    EXPECT_NE(verdict.message.find("DNS:Kiln7.Plant.Example, IP:10.0.0.5, IP:fd00::5"),
              std::string::npos)
        << verdict.message;
  }
  // A wildcard stands for exactly one whole left-most label.
  const Certificate wild = issued("Line", "DNS:*.line.example");
  EXPECT_EQ(store_.validate(wild, "", "opc1.line.example").kind, Kind::Trusted);
  EXPECT_EQ(store_.validate(wild, "", "a.opc1.line.example").kind, Kind::HostMismatch);
  EXPECT_EQ(store_.validate(wild, "", "line.example").kind, Kind::HostMismatch);
  // The subject's CN never stands in for a missing name.
  const Certificate bare = issued("127.0.0.1", "");
  const CertificateVerdict verdict = store_.validate(bare, "urn:test:server", "127.0.0.1");
  EXPECT_EQ(verdict.kind, Kind::HostMismatch);
  EXPECT_NE(verdict.message.find("no DNS name or IP address"), std::string::npos)
      << verdict.message;
}

TEST_F(ValidateTest, ACorruptFileInATrustFolderIsSkippedWithOneWarning) {
  const Certificate server = certificate_of(make_cert({.cn = "Kiln"}).get());
  put("trusted/certs/00-garbage.der", "\x30\x82\x01\x00 not a certificate");
  put("trusted/crl/broken.pem", "-----BEGIN X509 CRL-----\n!!!\n-----END X509 CRL-----\n");
  put("trusted/certs/kiln.der",
      std::string(reinterpret_cast<const char*>(server.der().data()), server.der().size()));

  const CertificateVerdict verdict = store_.validate(server, "");
  EXPECT_EQ(verdict.kind, Kind::Trusted) << verdict.message;
  const auto warnings_naming = [&](const std::string& name) {
    int count = 0;
    for (const auto& record : log_.records()) {
      if (record.level == "warning" &&
          record.message.find("'" + root() + "/" + name + "'") != std::string::npos) {
        ++count;
      }
    }
    return count;
  };
  EXPECT_EQ(warnings_naming("trusted/certs/00-garbage.der"), 1) << log_.dump();
  EXPECT_EQ(warnings_naming("trusted/crl/broken.pem"), 1) << log_.dump();
  EXPECT_EQ(log_.records().size(), 2u) << log_.dump();
}

TEST_F(ValidateTest, WeakKeysMissingKeyUsagesAndBadSignaturesAreUnusableEvenWhenTrusted) {
  const auto trusted = [&](X509Ptr x509) {
    const std::string der = der_of(x509.get());
    put("trusted/certs/" + certificate_of(x509.get()).sha1_hex() + ".der", der);
    return certificate_of(x509.get());
  };

  const Certificate weak = trusted(make_cert({.cn = "Weak", .key = test_key(4)}));
  CertificateVerdict verdict = store_.validate(weak, "");
  EXPECT_EQ(verdict.kind, Kind::Unusable);
  EXPECT_NE(verdict.message.find("1024 bits"), std::string::npos) << verdict.message;

  const Certificate sign_only =
      trusted(make_cert({.cn = "SignOnly", .key_usage = "critical,digitalSignature"}));
  verdict = store_.validate(sign_only, "");
  EXPECT_EQ(verdict.kind, Kind::Unusable);
  EXPECT_NE(verdict.message.find("keyEncipherment"), std::string::npos) << verdict.message;

  const Certificate no_usage = trusted(make_cert({.cn = "NoUsage", .key_usage = nullptr}));
  EXPECT_EQ(store_.validate(no_usage, "").kind, Kind::Trusted);

  // The last bytes are the signature: flip one, and the certificate still parses.
  const Certificate good = certificate_of(make_cert({.cn = "Tampered"}).get());
  std::vector<std::uint8_t> bytes = good.der();
  ASSERT_GT(bytes.size(), 100u);
  bytes.back() ^= 0x01;
  put("trusted/certs/tampered.der", std::string(bytes.begin(), bytes.end()));
  verdict = store_.validate(Certificate::from_der(bytes), "");
  EXPECT_EQ(verdict.kind, Kind::Unusable);
  EXPECT_NE(verdict.message.find("signature"), std::string::npos) << verdict.message;
  EXPECT_TRUE(files("rejected/certs").empty());
}

TEST_F(ValidateTest, TrustRejectedChecksTheThumbprintAndNamesAMissingFile) {
  for (const std::string& bad :
       {std::string(), std::string("ABC"), std::string(41, 'A'), std::string(39, '0') + "G",
        std::string(39, '0') + "/", std::string("../../../../../../../../../../../etc/passwd")}) {
    EXPECT_THROW(store_.trust_rejected(bad), std::invalid_argument) << bad;
  }
  const std::string missing(40, 'A');
  EXPECT_NE(runtime_error_of([&] {
              store_.trust_rejected(missing);
            }).find("'" + root() + "/rejected/certs/" + missing + ".der'"),
            std::string::npos);

  // Lower case names the same (upper-case) file.
  const Certificate server = certificate_of(make_cert({.cn = "Lower"}).get());
  ASSERT_EQ(store_.validate(server, "").kind, Kind::Untrusted);
  std::string lower = server.sha1_hex();
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(store_.trust_rejected(lower), root() + "/trusted/certs/" + server.sha1_hex() + ".der");
  EXPECT_EQ(store_.validate(server, "").kind, Kind::Trusted);
}

}  // namespace
