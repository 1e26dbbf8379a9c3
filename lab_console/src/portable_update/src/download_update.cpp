/*
 * Turns a signed update request into a staged release and hands it to a helper that applies it.
 * check_update_request does the offline part, from URL shape to signature, and returns the
 * artifact kind; download_update calls it first, so a refused request reaches neither the disk nor
 * the network. The body is then held in memory, and its digest must match the signed checksum
 * before a staging folder is made. A portable archive is unpacked, checked and passed to the
 * helper, while an installer is stored and then refused. The checks here report failure by
 * throwing std::runtime_error through fail.
 */
#include "portable_update/download_update.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cctype>
#include <memory>
#include <stdexcept>

#include "base/atomic_file.h"
#include "base/descriptor_io.h"
#include "base/digest.h"
#include "base/signing.h"
#include "base/text.h"
#include "portable_update/archive.h"
#include "portable_update/http_get.h"
#include "portable_update/versions.h"
#include "records/codec.h"
#include "runtime_paths/runtime_paths.h"

namespace zorvela::update {

namespace fsys = std::filesystem;

namespace {

// Counted in bytes and inclusive: a body of exactly 1500000000 bytes passes, one more is refused.
// It also bounds memory, as the body is kept in one string.
constexpr std::uint64_t kMaxDownload = 1500000000ull;
constexpr const char* kUserAgent = "Zorvela-Dariza-Desktop-Updater";
constexpr const char* kChannel = "/downloads/zorvela-vision/";

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

bool decode_standard_base64(const std::string& text, std::string& out) {
  auto decoded = signing::decode_standard_base64(text);
  if (!decoded) return false;
  out = std::move(*decoded);
  return true;
}

// Scheme and host are held in lower case, so they can be compared directly; path keeps its case.
struct UrlParts {
  std::string scheme, host, path;
  bool query = false, fragment = false;
};

UrlParts parse_url(const std::string& url) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  // CURLU_NON_SUPPORT_SCHEME lets a URL with a foreign scheme parse, so the caller refuses it with
  // the HTTPS message instead of a parse error. CURLU_PATH_AS_IS keeps ".." segments, so the path
  // compared later is the one that was written.
  const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK) fail(std::string("The update URL is invalid: ") + curl_url_strerror(rc));
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(u.get(), which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
    std::string s = value;
    curl_free(value);
    return s;
  };
  UrlParts p;
  p.scheme = text::lower(part(CURLUPART_SCHEME).value_or(""));
  p.host = text::lower(part(CURLUPART_HOST).value_or(""));
  p.path = part(CURLUPART_PATH).value_or("");
  p.query = part(CURLUPART_QUERY).has_value();
  // The parser drops an empty fragment; its mark alone is a fragment still.
  p.fragment = part(CURLUPART_FRAGMENT).has_value() || url.find('#') != std::string::npos;
  return p;
}

}  // namespace

UpdateSettings default_update_settings() {
  return {ZORVELA_RELEASE_VERIFICATION_KEY, {ZORVELA_UPDATE_HOST_PRIMARY, ZORVELA_UPDATE_HOST_ALTERNATIVE}, ""};
}

// The order decides which message a request with several faults gets: field values, URL, artifact
// type, version, key, signature. The returned kind comes from the file name in the URL;
// r.artifact_type can confirm it but not choose it.
std::string check_update_request(const records::PortableUpdateRequest& r, const UpdateSettings& settings) {
  if (const auto bad = records::check_update_request_values(r)) fail(*bad);
  const auto url = parse_url(r.download_url);
  if (url.scheme != "https") fail("Updates must be downloaded over HTTPS.");
  bool trusted = false;
  for (const auto& h : settings.hosts) trusted = trusted || (!h.empty() && text::lower(h) == url.host);
  if (!trusted) fail("The update URL is not hosted by a trusted Zorvela Dariza service.");
  const std::string channel = kChannel;
  // A path no longer than the channel leaves file empty, which also keeps substr in range. For
  // "/downloads/zorvela-vision/extra/a.zip" file is "extra/a.zip", and its slash gets it refused.
  const auto file = url.path.size() > channel.size() ? url.path.substr(channel.size()) : std::string();
  if (url.path.rfind(channel, 0) != 0 || file.find('/') != std::string::npos)
    fail("The update URL does not match the Zorvela Dariza channel.");
  std::string kind;
  if (file == installer_name(r.version)) kind = "windows_installer";
  else if (file == portable_archive_name(r.version)) kind = "portable_zip";
  else fail("The update URL does not match the requested Zorvela version.");
  if (url.query || url.fragment) fail("The update URL does not match the requested Zorvela version.");
  if (r.artifact_type && *r.artifact_type != kind) fail("The update artifact type does not match its URL.");
  // Zero means the same version, so reinstalling the current release is refused like a downgrade.
  if (compare_with_current_version(r.version) <= 0) fail("The staged update must be newer than this Desktop version.");

  std::string key;
  if (!decode_standard_base64(settings.verification_key, key)) fail("The embedded update verification key is invalid.");
  if (key.size() != 32) fail("The embedded update verification key has the wrong size.");
  if (!signing::ed25519_key_valid(key)) fail("The embedded update verification key is invalid.");
  std::string signature;
  if (!decode_standard_base64(std::string(text::trim_unicode(r.signature)), signature))
    fail("The update signature is not valid base64.");
  if (signature.size() != 64) fail("The update signature has the wrong size.");
  // The signed message is the lower-case hex text of the digest, not its raw bytes, so an
  // upper-case checksum in the request still verifies.
  if (!signing::ed25519_verify(key, signature, text::lower(r.checksum_sha256)))
    fail("The update signature does not match this Zorvela release.");
  return kind;
}

// Returns for a portable archive alone; the installer branch ends in fail after storing its file.
// The write probe comes ahead of the download, so that a read-only program folder is reported
// before a large transfer.
records::PortableUpdateResult download_update(const UpdateContext& context, const records::PortableUpdateRequest& r,
                                              const UpdateSettings& settings) {
  const auto kind = check_update_request(r, settings);
  // One pid names the probe file and the staging folder and goes to the apply script.
  const pid_t pid = context.pid ? context.pid : ::getpid();
  auto executable = [&]() -> fsys::path {
    if (!context.executable.empty()) return context.executable;
    return runtime::current_executable();
  };
  auto portable_dir = [&]() -> fsys::path {
    if (context.executable.empty()) return runtime::portable_app_dir();
    if (!context.executable.has_parent_path()) fail("Cannot resolve the portable application directory.");
    return context.executable.parent_path();
  };

  if (kind == "portable_zip") {
    const auto dir = portable_dir();
    // Written in place: the test file is the only name this program puts in
    // the program folder.
    const auto probe = dir / (".zorvela-update-write-test-" + std::to_string(pid));
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const bool written = fd >= 0 && fs::write_all(fd, "zorvela") == 0;
    if (fd >= 0) ::close(fd);
    if (!written)
      fail("Zorvela cannot update files in " + dir.string() + ". Move the portable folder to a writable location.");
    std::error_code ec;
    fsys::remove(probe, ec);
  }

  std::string body;
  HttpGetOptions get;
  get.url = r.download_url;
  get.user_agent = kUserAgent;
  get.ca_file = settings.ca_file;
  try {
    http_get(
        get,
        [&](const HttpResponseHead& head) {
          // What fail throws here is not an HttpError, so it skips the handler below and keeps its
          // own message.
          if (head.status < 200 || head.status > 299)
            fail("The update server returned HTTP " + std::to_string(head.status) + " " +
                 http_reason_phrase(head.status) + ".");
          if (head.content_length && *head.content_length > kMaxDownload)
            fail("The update archive is larger than the allowed limit.");
          if (head.content_length) body.reserve(*head.content_length);
        },
        [&](std::string_view chunk) {
          // Needed besides the header check, because Content-Length may be absent; testing before
          // the append keeps body within the limit.
          if (body.size() + chunk.size() > kMaxDownload) fail("The update archive is larger than the allowed limit.");
          body.append(chunk);
        });
  } catch (const HttpError& e) {
    if (e.before_head()) fail(std::string("The update download failed: ") + e.what());
    fail(std::string("The update download was interrupted: ") + e.what());
  }
  // This ties the received bytes to the signature, which was verified over this same checksum
  // text.
  const auto checksum = sha256_hex(body);
  if (checksum != text::lower(r.checksum_sha256))
    fail("The downloaded update checksum does not match the signed release.");

  fsys::path staged;
  try {
    staged = runtime::local_data_folder() / "cache" / "updates" / (r.version + "-" + std::to_string(pid));
  } catch (const std::exception& e) {
    fail(e.what());
  }
  std::error_code ec;
  // symlink_status looks at the name itself, so a dangling link counts as present too. A second
  // attempt by this process at the same version lands on the same folder, and clearing it keeps
  // old files out of the new payload.
  if (fsys::exists(fsys::symlink_status(staged, ec))) {
    fsys::remove_all(staged, ec);
    if (ec) fail("Cannot clear an old staged update: " + ec.message());
  }
  fsys::create_directories(staged, ec);
  if (ec) fail("Cannot prepare update storage: " + ec.message());

  records::PortableUpdateResult out{r.version, checksum, "", true, kind};
  if (kind == "portable_zip") {
    const auto dir = portable_dir();
    const auto payload = staged / "payload";
    fsys::create_directory(payload, ec);
    if (ec) fail("Cannot prepare update storage: " + ec.message());
    extract_update_archive(body, payload);
    verify_runtime_manifest(payload, r.version);
    fsys::path exe;
    try {
      exe = executable();
    } catch (const std::exception& e) {
      fail(e.what());
    }
    const auto name = exe.filename().string();
    if (name.empty()) fail("Cannot resolve the running executable name.");
    // A link or directory under that name is refused as well, as symlink_status does not follow
    // links.
    if (fsys::symlink_status(payload / name, ec).type() != fsys::file_type::regular)
      fail("The signed archive does not contain the expected executable: " + name + ".");
    const auto plan = write_portable_apply_script(staged, payload, dir, name, pid);
    // The helper starts before the exit is scheduled: if launching throws, this program keeps
    // running.
    if (context.launch_helper) context.launch_helper(plan);
    else launch_update_helper(plan);
    if (context.schedule_exit) context.schedule_exit();
    out.staged_path = payload.string();
    return out;
  }

  const auto installer = staged / installer_name(r.version);
  try {
    fs::atomic_write(installer.string(), body);
  } catch (const std::exception& e) {
    fail(std::string("Cannot stage the signed Windows installer: ") + e.what());
  }
  // There is no per-user installer program on this platform to hand the file to.
  fail(
      "Cannot write the installer update coordinator: installer releases cannot be applied on this platform; use the "
      "portable release.");
}

// The two command forms differ in the command name given to records::argument; both run
// download_update, which picks the branch by the file name in the URL.
json::Value local_apply_portable_update(const json::Value& args, const UpdateContext& context,
                                        const UpdateSettings& settings) {
  const auto request =
      records::argument<records::PortableUpdateRequest>(args, "local_apply_portable_update", "request");
  return records::to_tree(download_update(context, request, settings));
}

json::Value local_apply_desktop_update(const json::Value& args, const UpdateContext& context,
                                       const UpdateSettings& settings) {
  const auto request = records::argument<records::PortableUpdateRequest>(args, "local_apply_desktop_update", "request");
  return records::to_tree(download_update(context, request, settings));
}

}  // namespace zorvela::update
