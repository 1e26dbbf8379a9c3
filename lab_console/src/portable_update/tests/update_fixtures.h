/*
 * Supplies the inputs that update tests feed to the code under test. Payload files go through
 * release_entries, which appends a manifest describing them, then through make_zip, which returns
 * the archive as bytes in memory. Those bytes can be signed with ReleaseKey and put in a folder
 * that HttpsServer serves from a child process. Key, certificate and scratch folders belong to the
 * objects that made them and go away with them, so an HttpsServer must outlive the requests sent
 * to it.
 */
#pragma once
// Test-only helpers: a release key pair, zip archives, and a local HTTPS server.
#include <openssl/evp.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/json.h"
#include "base/process.h"
#include "testing/support.h"

namespace zorvela::update::testing {

// An Ed25519 key pair made for one test run; only the public half leaves it.
class ReleaseKey {
 public:
  ReleaseKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
  }
  ~ReleaseKey() { EVP_PKEY_free(key_); }
  // len goes in as the buffer size and comes back as the bytes written; a raw Ed25519 public key
  // is 32 bytes, so the buffer fits exactly.
  std::string public_base64() const {
    unsigned char raw[32];
    size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_, raw, &len);
    return base64_encode(std::string(reinterpret_cast<char*>(raw), len));
  }
  std::string sign_base64(const std::string& message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The digest argument stays null because Ed25519 does its own hashing, and the message has to
    // be signed in one EVP_DigestSign call, not in pieces.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    unsigned char sig[64];
    size_t len = sizeof sig;
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return base64_encode(std::string(reinterpret_cast<char*>(sig), len));
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

// Tests fill this by position, as in {"link", "target", true}, so reordering the members silently
// changes what those entries mean.
struct ZipEntry {
  std::string name;
  std::string data;
  bool symlink = false;
  bool executable = false;
  zip_int32_t method = ZIP_CM_DEFAULT;
  const char* password = nullptr;  // AES-256 with this password when set
};

inline std::string make_zip(const std::vector<ZipEntry>& entries) {
  // libzip writes no file for an empty archive: the end record alone.
  if (entries.empty()) return std::string("PK\x05\x06", 4) + std::string(18, '\0');
  zorvela::testing::TempDir dir;
  const auto path = (dir / "a.zip").string();
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) throw std::runtime_error("zip_open");
  // Each string sits behind a unique_ptr so that its bytes stay put when the vector grows; a short
  // string held directly would move along with its element.
  std::vector<std::unique_ptr<std::string>> keep;  // buffers live until zip_close
  for (const auto& e : entries) {
    zip_int64_t idx;
    // A name ending in a slash becomes a folder entry, and its data is ignored.
    if (!e.name.empty() && e.name.back() == '/') {
      idx = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      keep.push_back(std::make_unique<std::string>(e.data));
      auto* data = keep.back().get();
      zip_source_t* src = zip_source_buffer(za, data->data(), data->size(), 0);
      // With the overwrite flag a repeated name replaces the earlier entry, so the archive never
      // holds two files of one name.
      idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    }
    if (idx < 0) throw std::runtime_error(std::string("zip add ") + e.name + ": " + zip_strerror(za));
    // The Unix mode sits in the upper 16 bits, hence the shift. 0120777 marks a symbolic link,
    // whose target is the entry's data.
    if (e.symlink) zip_file_set_external_attributes(za, idx, 0, ZIP_OPSYS_UNIX, 0120777u << 16);
    if (e.executable) zip_file_set_external_attributes(za, idx, 0, ZIP_OPSYS_UNIX, 0100755u << 16);
    if (e.method != ZIP_CM_DEFAULT && zip_set_file_compression(za, idx, e.method, 0) != 0)
      throw std::runtime_error(std::string("zip compression ") + e.name + ": " + zip_strerror(za));
    if (e.password && zip_file_set_encryption(za, idx, ZIP_EM_AES_256, e.password) != 0)
      throw std::runtime_error(std::string("zip encryption ") + e.name + ": " + zip_strerror(za));
  }
  // libzip reads the sources and writes the file only here, so the archive can't be read back any
  // earlier.
  if (zip_close(za) != 0) throw std::runtime_error("zip_close");
  return zorvela::testing::read_text(path);
}

// A payload with a matching runtime manifest for version.
inline std::vector<ZipEntry> release_entries(const std::string& version, const std::vector<ZipEntry>& files) {
  json::Value list = json::Value::array();
  for (const auto& f : files) {
    json::Value item = json::Value::object();
    item["path"] = f.name;
    item["bytes"] = f.data.size();
    item["sha256"] = sha256_hex(f.data);
    list.push_back(item);
  }
  json::Value manifest = json::Value::object();
  manifest["schema"] = "zorvela-portable-runtime-manifest-v1";
  manifest["version"] = version;
  manifest["files"] = list;
  // The manifest is added to a copy after the list is complete, so it comes last and does not list
  // itself.
  auto out = files;
  out.push_back({"runtime-manifest.json", json::dumps(manifest, json::indented()), false});
  return out;
}

// HTTPS on 127.0.0.1 with a certificate for "localhost" and 127.0.0.1 made for
// this run, the same files over plain HTTP on plain_port(); with a request
// log, each request's path is appended to it as a line.
class HttpsServer {
 public:
  explicit HttpsServer(const std::filesystem::path& docroot, const std::filesystem::path& request_log = {}) {
    const auto cert = (dir_ / "cert.pem").string(), key = (dir_ / "key.pem").string();
    proc::SpawnOptions gen;
    gen.argv = {"openssl",  "req",
                "-x509",    "-newkey",
                "rsa:2048", "-nodes",
                "-keyout",  key,
                "-out",     cert,
                "-days",    "1",
                "-subj",    "/CN=localhost",
                "-addext",  "subjectAltName=DNS:localhost,IP:127.0.0.1"};
    if (proc::run(gen).exit_code != 0) throw std::runtime_error("openssl req failed");
    ca_file_ = cert;
    proc::SpawnOptions o;
    o.argv = {ZORVELA_TEST_PYTHON,
              std::string(ZORVELA_TEST_SOURCE_DIR) + "/lab_console/src/portable_update/tests/https_server.py", cert,
              key, docroot.string()};
    if (!request_log.empty()) o.argv.push_back(request_log.string());
    o.stdin_mode = proc::Stream::Pipe;
    o.stdout_mode = proc::Stream::Pipe;
    o.stderr_mode = proc::Stream::Inherit;
    child_ = proc::spawn(o);
    // Reading byte by byte up to the newline blocks until the child has reported its ports. If the
    // child exits first, the line stays empty and stoi throws.
    std::string line;
    char c;
    while (::read(child_.stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
    std::size_t end = 0;
    // The line holds two numbers: for "8443 8080" end becomes 4, and the second stoi skips the
    // space and reads 8080.
    port_ = std::stoi(line, &end);
    plain_port_ = std::stoi(line.substr(end));
  }
  ~HttpsServer() {
    // Closing the pipe comes first because it is the only signal the child gets here to stop; wait
    // then blocks until it has exited.
    child_.close_stdin();
    child_.wait();
  }
  int port() const { return port_; }
  int plain_port() const { return plain_port_; }
  const std::string& ca_file() const { return ca_file_; }

 private:
  // Declared before child_, so the folder with the certificate and key is destroyed after the
  // child handle.
  zorvela::testing::TempDir dir_;
  proc::Child child_;
  std::string ca_file_;
  int port_ = 0;
  int plain_port_ = 0;
};

}  // namespace zorvela::update::testing
