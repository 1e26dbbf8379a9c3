#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/digest.h"
#include "testing/support.h"
#include "worker/context.h"
#include "worker/error.h"
#include "worker/state_file.h"
#include "worker_run.h"

namespace w = zorvela::worker;
namespace fs = std::filesystem;
using zorvela::testing::read_text;
using zorvela::testing::TempDir;
using zorvela::testing::write_text;

namespace {

// Started as a child by the interruption test: replaces the file named in the
// variable and dies between moving the old file aside and renaming the new one in.
const bool kInterruptedWriter = [] {
  const char* target = std::getenv("ZORVELA_TEST_INTERRUPT_REPLACEMENT");
  if (!target) return false;
  w::set_replacement_observer([](const char* point) {
    if (std::string(point) == "backup_made") ::kill(::getpid(), SIGKILL);
  });
  w::write_file_atomically(target, "replacement that never lands\n");
  std::_Exit(3);
}();

std::string runtime_root(const TempDir& dir) {
  fs::create_directories(dir / "rt" / "local");
  write_text(dir / "rt" / "local" / "video_track_driver.py", "# job script\n");
  return (dir / "rt").string();
}

std::map<std::string, std::string> lan_env(const TempDir& dir) {
  return {{"ZORVELA_WORKER_MODE", "wnet"},
          {"ZORVELA_WORKER_DATA_ROOT", (dir / "data").string()},
          {"ZORVELA_WORKER_RUNTIME_ROOT", runtime_root(dir)},
          {"ZORVELA_WNET_LISTEN", "192.0.2.77:47121"}};
}

// The service starts and fails to bind an address of no interface here, so a
// start ends once the identity and the state file are done.
const char* kUnavailable = "Error: Cannot assign requested address (os error 99)\n";

struct FileState {
  std::string bytes;
  struct timespec mtime;
};

std::map<std::string, FileState> snapshot(const fs::path& root) {
  std::map<std::string, FileState> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    struct stat st {};
    ::stat(e.path().c_str(), &st);
    out[e.path().string()] = {read_text(e.path()), st.st_mtim};
  }
  return out;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

std::vector<std::string> san_texts(X509* cert) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) {
      out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                                         ASN1_STRING_length(n->d.dNSName)));
    } else if (n->type == GEN_IPADD) {
      const int len = ASN1_STRING_length(n->d.iPAddress);
      const unsigned char* b = ASN1_STRING_get0_data(n->d.iPAddress);
      char buf[64];
      inet_ntop(len == 4 ? AF_INET : AF_INET6, b, buf, sizeof buf);
      out.push_back("IP:" + std::string(buf));
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

}  // namespace

TEST(WorkerIdentity, FirstStartMakesItAndASecondStartChangesNothing) {
  TempDir dir;
  auto env = lan_env(dir);
  auto first = worker_test::run_worker({}, env);
  EXPECT_EQ(first.exit_code, 1);
  EXPECT_EQ(first.err, kUnavailable);
  const fs::path data = dir / "data", id = data / "identity";
  EXPECT_EQ(fs::file_size(data / "instance-id"), 37u);
  EXPECT_EQ(fs::file_size(id / "pairing-secret"), 65u);
  EXPECT_EQ(fs::file_size(id / "connection-code"), 130u);
  EXPECT_TRUE(fs::is_directory(data / "jobs"));
  EXPECT_FALSE(fs::exists(data / "state.json"));
  EXPECT_EQ(mode_of(id), 0700u);
  for (const char* secret : {"pairing-secret", "connection-code", "wnet-private-key.pem"})
    EXPECT_EQ(mode_of(id / secret), 0600u) << secret;

  const std::string secret = read_text(id / "pairing-secret");
  const std::string code = read_text(id / "connection-code");
  EXPECT_EQ(code.substr(0, 64), secret.substr(0, 64));
  EXPECT_EQ(code[64], '.');
  EXPECT_EQ(code.back(), '\n');

  const std::string pem = read_text(id / "wnet-certificate.pem");
  EXPECT_NE(pem.find("-----BEGIN CERTIFICATE-----\r\n"), std::string::npos);
  for (std::size_t start = 0, end; (end = pem.find("\r\n", start)) != std::string::npos; start = end + 2)
    EXPECT_LE(end - start, 64u);
  EXPECT_EQ(pem.find("\n", 0), pem.find("\r\n") + 1);
  EXPECT_NE(read_text(id / "wnet-private-key.pem").find("-----BEGIN PRIVATE KEY-----\r\n"), std::string::npos);

  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr);
  unsigned char* der = nullptr;
  int der_len = i2d_X509(cert, &der);
  EXPECT_EQ(code.substr(65, 64), zorvela::sha256_hex(std::string(reinterpret_cast<char*>(der), der_len)));
  OPENSSL_free(der);
  EXPECT_EQ(X509_get_signature_nid(cert), NID_ecdsa_with_SHA256);
  EVP_PKEY* key = X509_get0_pubkey(cert);
  char curve[64] = {};
  EVP_PKEY_get_group_name(key, curve, sizeof curve, nullptr);
  EXPECT_STREQ(curve, "prime256v1");
  EXPECT_EQ(X509_verify(cert, key), 1);  // self-signed
  ASN1_TIME* from = ASN1_TIME_new();
  ASN1_TIME_set_string_X509(from, "19750101000000Z");
  ASN1_TIME* to = ASN1_TIME_new();
  ASN1_TIME_set_string_X509(to, "40960101000000Z");
  EXPECT_EQ(ASN1_TIME_compare(X509_get0_notBefore(cert), from), 0);
  EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(cert), to), 0);
  ASN1_TIME_free(from);
  ASN1_TIME_free(to);
  auto sans = san_texts(cert);
  for (const char* expected : {"DNS:localhost", "IP:127.0.0.1", "IP:::1", "IP:192.0.2.77"})
    EXPECT_NE(std::find(sans.begin(), sans.end(), expected), sans.end()) << expected;
  X509_free(cert);
  // The names go in by their text's byte order.
  auto names = w::identity_names(*w::parse_socket_address("192.0.2.77:1"), false);
  EXPECT_EQ(names, (std::vector<std::string>{"127.0.0.1", "192.0.2.77", "::1", "localhost"}));
  EXPECT_EQ(w::identity_names(*w::parse_socket_address("0.0.0.0:47121"), false),
            (std::vector<std::string>{"127.0.0.1", "::1", "localhost"}));

  const auto before = snapshot(data);
  auto second = worker_test::run_worker({}, env);
  EXPECT_EQ(second.err, kUnavailable);
  const auto after = snapshot(data);
  ASSERT_EQ(before.size(), after.size());
  for (const auto& [path, state] : before) {
    SCOPED_TRACE(path);
    EXPECT_EQ(after.at(path).bytes, state.bytes);
    EXPECT_EQ(after.at(path).mtime.tv_sec, state.mtime.tv_sec);
    EXPECT_EQ(after.at(path).mtime.tv_nsec, state.mtime.tv_nsec);
  }
}

TEST(WorkerIdentity, ContextRulesInProcess) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& data, w::Config& c)> setup;
    const char* error;  // null: accepted
    std::function<void(const fs::path& data, const w::Config& c)> check;
  };
  auto nothing = [](const fs::path&, const w::Config&) {};
  const std::vector<Case> cases = {
      {"instance id of 7", [](auto&, w::Config& c) { c.instance_id = "1234567"; },
       "worker instance id must contain 8..180 characters", nothing},
      {"instance id of 8, stored", [](auto&, w::Config& c) { c.instance_id = "12345678"; }, nullptr,
       [](const fs::path& d, const w::Config& c) {
         EXPECT_EQ(c.instance_id, "12345678");
         EXPECT_EQ(read_text(d / "instance-id"), "12345678\n");
       }},
      {"instance id of 181", [](auto&, w::Config& c) { c.instance_id = std::string(181, 'a'); },
       "worker instance id must contain 8..180 characters", nothing},
      {"given id differs from the file",
       [](const fs::path& d, w::Config& c) {
         write_text(d / "instance-id", "stored-identity\n");
         c.instance_id = "given-identity";
       },
       nullptr,
       [](const fs::path& d, const w::Config& c) {
         EXPECT_EQ(c.instance_id, "given-identity");
         EXPECT_EQ(read_text(d / "instance-id"), "stored-identity\n");
       }},
      {"stored id with spaces and CRLF",
       [](const fs::path& d, w::Config&) { write_text(d / "instance-id", "  abcdefghij \r\n"); }, nullptr,
       [](const fs::path&, const w::Config& c) { EXPECT_EQ(c.instance_id, "abcdefghij"); }},
      {"phrase of 11", [](auto&, w::Config& c) { c.pairing_phrase = "12345678901"; },
       "wnet connection secret must contain at least 12 characters", nothing},
      {"phrase of 12 multi-byte characters",
       [](auto&, w::Config& c) {
         c.pairing_phrase =
             "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";
       },
       nullptr,
       [](const fs::path& d, const w::Config& c) {
         EXPECT_EQ(read_text(d / "identity" / "connection-code").substr(0, 24), *c.pairing_phrase);
       }},
      {"connection code without a dot",
       [](const fs::path& d, w::Config&) {
         fs::create_directories(d / "identity");
         write_text(d / "identity" / "connection-code", "no-dot-in-this-code\n");
         write_text(d / "identity" / "pairing-secret", "  secret-from-file-1234 \n");
       },
       nullptr, [](const fs::path&, const w::Config& c) { EXPECT_EQ(c.pairing_phrase, "secret-from-file-1234"); }},
      {"connection code wins over the secret file",
       [](const fs::path& d, w::Config&) {
         fs::create_directories(d / "identity");
         write_text(d / "identity" / "connection-code", "code-secret-123456.abc\n");
         write_text(d / "identity" / "pairing-secret", "file-secret-123456\n");
       },
       nullptr,
       [](const fs::path& d, const w::Config& c) {
         EXPECT_EQ(c.pairing_phrase, "code-secret-123456");
         EXPECT_EQ(read_text(d / "identity" / "pairing-secret"), "code-secret-123456\n");
       }},
      {"certificate only", [](auto&, w::Config& c) { c.tls_cert = "/etc/hostname"; },
       "worker identity requires both certificate and private-key files", nothing},
      {"configured files missing",
       [](auto&, w::Config& c) {
         c.tls_cert = "/nonexistent/cert.pem";
         c.tls_key = "/nonexistent/key.pem";
       },
       "configured worker identity files are unavailable", nothing},
      {"configured files: key block before the certificate",
       [](const fs::path& d, w::Config& c) {
         auto made = w::generate_self_signed_identity({"localhost"});
         write_text(d / "both.pem", made.private_key_pem + made.certificate_pem);
         c.tls_cert = (d / "both.pem").string();
         c.tls_key = (d / "both.pem").string();
       },
       nullptr,
       [](const fs::path& d, const w::Config& c) {
         auto blocks = w::read_pem_blocks(read_text(d / "both.pem"));
         ASSERT_EQ(blocks.size(), 2u);
         EXPECT_EQ(c.certificate_sha256, zorvela::sha256_hex(blocks[1].der));
         EXPECT_FALSE(fs::exists(d / "identity" / "wnet-certificate.pem"));
       }},
      {"configured file without a certificate",
       [](const fs::path& d, w::Config& c) {
         write_text(d / "key.pem", w::generate_self_signed_identity({"localhost"}).private_key_pem);
         c.tls_cert = (d / "key.pem").string();
         c.tls_key = (d / "key.pem").string();
       },
       "worker identity contains no certificate", nothing},
      {"wcloud: job script checked first",
       [](const fs::path& d, w::Config& c) {
         c.mode = w::WorkerMode::Wcloud;
         c.runtime_root = (d / "missing-runtime").string();
       },
       "runtime root does not contain local/video_track_driver.py: ", nothing},
      {"wcloud: no URL", [](auto&, w::Config& c) { c.mode = w::WorkerMode::Wcloud; },
       "wcloud requires ZORVELA_CLOUD_API_URL", nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    w::Config config;
    config.data_root = (dir / "data").string();
    config.runtime_root = runtime_root(dir);
    config.listen = *w::parse_socket_address("127.0.0.1:47121");
    fs::create_directories(dir / "data");
    c.setup(dir / "data", config);
    try {
      w::Config out = w::prepare_worker_context(config);
      EXPECT_EQ(c.error, nullptr);
      c.check(dir / "data", out);
    } catch (const w::WorkerError& e) {
      ASSERT_NE(c.error, nullptr) << e.message();
      EXPECT_EQ(e.message().rfind(c.error, 0), 0u) << e.message();
    }
  }
}

TEST(WorkerIdentity, CloudSettings) {
  struct Case {
    const char* url;
    const char* id;
    const char* token;
    const char* error;
  };
  const std::string t32(32, 't'), t31(31, 't');
  const Case cases[] = {
      {"https://cloud.example.org/api", "w1", t32.c_str(), nullptr},
      {"HTTPS://Cloud.Example.org", "w1", t32.c_str(), nullptr},
      {"http://cloud.example.org", "w1", t32.c_str(),
       "wcloud server URL must use HTTPS and must not contain credentials"},
      {"https://user@cloud.example.org", "w1", t32.c_str(),
       "wcloud server URL must use HTTPS and must not contain credentials"},
      {"https://:pw@cloud.example.org", "w1", t32.c_str(),
       "wcloud server URL must use HTTPS and must not contain credentials"},
      {"not a url", "w1", t32.c_str(), "wcloud server URL is invalid"},
      {"https://cloud.example.org", nullptr, t32.c_str(), "wcloud requires ZORVELA_CLOUD_WORKER_ID"},
      {"https://cloud.example.org", "", nullptr, "wcloud requires ZORVELA_CLOUD_WORKER_TOKEN"},
      {"https://cloud.example.org", "", t31.c_str(), "cloud worker token is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    TempDir dir;
    w::Config config;
    config.mode = w::WorkerMode::Wcloud;
    config.data_root = (dir / "data").string();
    config.runtime_root = runtime_root(dir);
    config.server_url = c.url;
    if (c.id) config.worker_id = c.id;
    if (c.token) config.worker_token = std::string(c.token);
    try {
      w::Config out = w::prepare_worker_context(config);
      EXPECT_EQ(c.error, nullptr);
      EXPECT_EQ(out.server_url, c.url);  // the text as typed
      EXPECT_FALSE(out.certificate_sha256);
    } catch (const w::WorkerError& e) {
      ASSERT_NE(c.error, nullptr) << e.message();
      EXPECT_EQ(e.message(), c.error);
    }
    EXPECT_FALSE(fs::exists(dir / "data" / "identity"));
  }
}

TEST(WorkerIdentity, MissingKeyMakesANewIdentity) {
  TempDir dir;
  auto env = lan_env(dir);
  ASSERT_EQ(worker_test::run_worker({}, env).err, kUnavailable);
  const fs::path id = dir / "data" / "identity";
  const std::string old_code = read_text(id / "connection-code");
  fs::remove(id / "wnet-private-key.pem");
  ASSERT_EQ(worker_test::run_worker({}, env).err, kUnavailable);
  const std::string new_code = read_text(id / "connection-code");
  EXPECT_EQ(new_code.substr(0, 65), old_code.substr(0, 65));  // same secret
  EXPECT_NE(new_code.substr(65), old_code.substr(65));        // new fingerprint
}

// A writer killed between its two renames leaves the file aside as a backup;
// the next start puts it back instead of making a new identity.
TEST(WorkerIdentity, StartRestoresAReplacementCutShort) {
  TempDir dir;
  auto env = lan_env(dir);
  ASSERT_EQ(worker_test::run_worker({}, env).err, kUnavailable);
  const fs::path code = dir / "data" / "identity" / "connection-code";
  const std::string before = read_text(code);

  zorvela::proc::SpawnOptions o;
  o.argv = {"/proc/self/exe"};
  o.argv[0] = fs::read_symlink("/proc/self/exe").string();
  o.argv.push_back("--gtest_list_tests");
  o.env["ZORVELA_TEST_INTERRUPT_REPLACEMENT"] = code.string();
  auto killed = zorvela::proc::run(o, std::chrono::seconds(30));
  EXPECT_EQ(killed.exit_code, -SIGKILL);
  EXPECT_FALSE(fs::exists(code));
  std::size_t backups = 0;
  for (const auto& e : fs::directory_iterator(code.parent_path())) backups += e.path().extension() == ".backup";
  EXPECT_EQ(backups, 1u);

  ASSERT_EQ(worker_test::run_worker({}, env).err, kUnavailable);
  EXPECT_EQ(read_text(code), before);
}

// The service's first event shows the log line's form; colours follow NO_COLOR.
TEST(WorkerIdentity, LogLinesAndColour) {
  TempDir dir;
  auto env = lan_env(dir);
  auto plain = worker_test::run_worker({}, env);
  EXPECT_NE(plain.out.find("Z info wnet: wnet worker ready listen=192.0.2.77:47121 instance="), std::string::npos)
      << plain.out;
  EXPECT_EQ(plain.out.find('\x1b'), std::string::npos);
  env["NO_COLOR"] = "";
  auto coloured = worker_test::run_worker({}, env);
  EXPECT_NE(coloured.out.find('\x1b'), std::string::npos) << coloured.out;
}
