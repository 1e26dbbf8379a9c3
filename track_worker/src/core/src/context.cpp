/*
 * Prepares the worker's folders, instance id and, in LAN mode, its pairing secret and TLS
 * identity, then returns the settings completed with them. The steps of prepare_worker_context
 * build on each other: the data root must exist before files go in, and the connection code needs
 * both the secret and the certificate's fingerprint. Values kept on disk are read back at the next
 * start, so a restarted worker can keep its identity. Failures leave as WorkerError.
 */
#include "worker/context.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/atomic_file.h"
#include "base/descriptor_io.h"
#include "base/digest.h"
#include "base/text.h"
#include "base/url.h"
#include "base/utf8.h"
#include "worker/error.h"
#include "worker/state_file.h"

namespace zorvela::worker {

namespace stdfs = std::filesystem;

namespace {

// stat follows symbolic links, so a link to a regular file counts. A failed stat reads as "not
// there", whatever the cause.
bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A file read for a value: missing, unreadable or not UTF-8 counts as absent.
std::optional<std::string> read_text(const std::string& path) {
  auto out = fs::try_read_file(path);
  if (!out || !utf8::valid(*out)) return std::nullopt;
  return out;
}

// Folders that already exist are no error. The error_code form is used so that a failure surfaces
// as WorkerError instead of a filesystem exception.
void create_folders(const std::string& path) {
  std::error_code ec;
  stdfs::create_directories(stdfs::path(path), ec);
  if (ec) throw error_from_io(ec.value());
}

// Plain create-and-write, for the instance id.
void write_new_file(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw error_from_io(errno);
  if (int code = fs::write_all(fd, text)) {
    ::close(fd);
    throw error_from_io(code);
  }
  // A delayed write error can first show at close, so its result is checked as well.
  if (::close(fd) != 0) throw error_from_io(errno);
}

std::string hex_uuid() {
  std::string u = uuid4();
  std::string out;
  for (char c : u)
    if (c != '-') out += c;
  return out;
}

// Checks presence and form without contacting the server. The token's minimum is 32 bytes, not
// characters.
void check_cloud_settings(const Config& c) {
  if (!c.server_url) throw error_from_message("wcloud requires ZORVELA_CLOUD_API_URL");
  auto parsed = url::parse_url(*c.server_url);
  if (!parsed) throw WorkerError("wcloud server URL is invalid", {"the text is not a valid absolute URL"});
  if (parsed->scheme != "https" || !parsed->username.empty() || !parsed->password.empty())
    throw error_from_message("wcloud server URL must use HTTPS and must not contain credentials");
  if (!c.worker_id) throw error_from_message("wcloud requires ZORVELA_CLOUD_WORKER_ID");
  if (!c.worker_token) throw error_from_message("wcloud requires ZORVELA_CLOUD_WORKER_TOKEN");
  if (c.worker_token->size() < 32) throw error_from_message("cloud worker token is invalid");
}

}  // namespace

std::string trim_white_space(std::string_view text) { return std::string(text::trim_unicode(text)); }

// Counts code points by skipping UTF-8 continuation bytes (binary 10xxxxxx): "é" is the bytes C3
// A9 and counts as one. The length limits on ids and secrets are measured this way.
std::size_t character_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

WorkerContext prepare_worker_context(Config config) {
  const stdfs::path root(config.data_root);
  // 1. Data root.
  create_folders(config.data_root);

  // 2. Instance identifier.
  const std::string id_path = (root / "instance-id").string();
  std::string id;
  // A configured id is used as given, without trimming. Otherwise the stored id is taken, and a
  // missing or blank one gives way to a new UUID.
  if (config.instance_id) {
    id = *config.instance_id;
  } else {
    if (auto text = read_text(id_path)) id = trim_white_space(*text);
    if (id.empty()) id = uuid4();
  }
  // Both ends of 8..180 are allowed. The check precedes the write, so a refused id does not reach
  // the disk.
  const std::size_t id_chars = character_count(id);
  if (id_chars < 8 || id_chars > 180) throw error_from_message("worker instance id must contain 8..180 characters");
  // An existing file is left alone, so a configured id that differs from the stored one applies to
  // this run without replacing it.
  if (!is_regular_file(id_path)) write_new_file(id_path, id + "\n");
  config.instance_id = id;

  // 3. The job script.
  if (!is_regular_file((stdfs::path(config.runtime_root) / "local" / "video_track_driver.py").string()))
    throw error_from_message("runtime root does not contain local/video_track_driver.py: " + config.runtime_root);

  // 4. Cloud mode: settings only, no identity.
  if (config.mode == WorkerMode::Wcloud) {
    // Returning here means cloud mode creates no identity folder, secret or certificate.
    check_cloud_settings(config);
    return config;
  }

  // 5. Pairing secret. The folder is owner-only before any file lands in it.
  const stdfs::path identity = root / "identity";
  create_folders(identity.string());
  // Set explicitly because creation leaves the mode to the umask, and a folder that already
  // existed keeps whatever mode it had.
  if (::chmod(identity.c_str(), 0700) != 0) throw error_from_io(errno);
  const std::string secret_path = (identity / "pairing-secret").string();
  const std::string code_path = (identity / "connection-code").string();
  const std::string default_cert = (identity / "wnet-certificate.pem").string();
  const std::string default_key = (identity / "wnet-private-key.pem").string();
  // A replacement cut short between its two renames leaves the file aside as
  // its backup; taking it back keeps the worker's identity (and its pairings).
  for (const auto* path : {&secret_path, &code_path, &default_cert, &default_key})
    restore_interrupted_replacement(*path);

  // Sources in order: the configured phrase, the part of connection-code before its first dot, the
  // pairing-secret file, then a new random value. A stored candidate under 12 characters is passed
  // over for the next source; a configured phrase that short is refused below.
  std::string secret;
  if (config.pairing_phrase) {
    secret = *config.pairing_phrase;
  } else {
    std::optional<std::string> found;
    if (auto code = read_text(code_path)) {
      std::string trimmed = trim_white_space(*code);
      auto dot = trimmed.find('.');
      if (dot != std::string::npos && character_count(std::string_view(trimmed).substr(0, dot)) >= 12)
        found = trimmed.substr(0, dot);
    }
    if (!found) {
      if (auto text = read_text(secret_path)) {
        std::string trimmed = trim_white_space(*text);
        if (character_count(trimmed) >= 12) found = trimmed;
      }
    }
    secret = found ? *found : hex_uuid() + hex_uuid();
  }
  if (character_count(secret) < 12)
    throw error_from_message("wnet connection secret must contain at least 12 characters");
  write_file_atomically(secret_path, secret + "\n", 0600);
  // Stored back so that users of the context find the secret in one field, whichever source it
  // came from.
  config.pairing_phrase = secret;

  // 6. TLS identity.
  if (config.tls_cert.has_value() != config.tls_key.has_value())
    throw error_from_message("worker identity requires both certificate and private-key files");
  // Configured files must already exist; generation is reserved for the default pair.
  if (config.tls_cert) {
    if (!is_regular_file(*config.tls_cert) || !is_regular_file(*config.tls_key))
      throw error_from_message("configured worker identity files are unavailable");
  } else {
    // One missing file renews both, because a private key works only with the certificate made for
    // it. The new certificate changes the fingerprint and with it the connection code.
    if (!is_regular_file(default_cert) || !is_regular_file(default_key)) {
      GeneratedIdentity made = generate_self_signed_identity(identity_names(config.listen));
      write_file_atomically(default_cert, made.certificate_pem, 0644);
      write_file_atomically(default_key, made.private_key_pem, 0600);
    }
    config.tls_cert = default_cert;
    config.tls_key = default_key;
  }

  // 7. Fingerprint of the first certificate block.
  std::string pem;
  {
    int fd = ::open(config.tls_cert->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw error_with_context(error_from_io(errno), "cannot read worker identity: " + *config.tls_cert);
    char buf[8192];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Saved before close, which may overwrite errno.
        int code = errno;
        ::close(fd);
        throw error_with_context(error_from_io(code), "cannot read worker identity: " + *config.tls_cert);
      }
      if (n == 0) break;
      pem.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }
  std::optional<std::string> fingerprint;
  // Blocks with other labels are skipped, and in a file holding a chain the first certificate
  // decides. The hash covers the decoded DER bytes, so a change in the PEM's line wrapping leaves
  // the fingerprint the same.
  for (const auto& block : read_pem_blocks(pem)) {
    if (block.label != "CERTIFICATE") continue;
    fingerprint = sha256_hex(block.der);
    break;
  }
  if (!fingerprint) throw error_from_message("worker identity contains no certificate");
  // The connection code joins secret and fingerprint with a dot, which is the form the secret
  // lookup above splits again at the next start.
  config.certificate_sha256 = fingerprint;

  // 8. Connection code.
  write_file_atomically(code_path, secret + "." + *fingerprint + "\n", 0600);
  return config;
}

}  // namespace zorvela::worker
