/*
 * Provides the fall-back Python installer as a file whose size and SHA-256 match the build's
 * settings, and runs it. A matching copy in the runtime cache is returned at once; otherwise the
 * download is collected in memory, checked, written to a temporary file and renamed into place.
 * Failures the code detects leave as RepairFailure with a sentence for the front end, while
 * progress goes out through the reporter. Running the installer is a separate call that takes the
 * path obtained here.
 */
#include "dependency_manager/python_installer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <stdexcept>

#include "base/atomic_file.h"
#include "base/descriptor_io.h"
#include "base/digest.h"
#include "dependency_manager/repair.h"
#include "portable_update/http_get.h"
#include "runtime_paths/runtime_paths.h"

namespace zorvela::runtime {

namespace fsys = std::filesystem;

namespace {

// 40 MiB (40 × 1024 × 1024), the upper bound on what is held in memory whatever the server sends.
constexpr std::uint64_t kDownloadCap = 41943040ull;
constexpr long kRequestTimeout = 300;
constexpr auto kThrottle = std::chrono::milliseconds(180);

[[noreturn]] void fail(const std::string& text) { throw RepairFailure(text); }

// A file that yields no digest, for example because it is missing, counts as unverified, which
// leads to a new download. The hash comparison is exact, so the configured value must be
// lower-case hex.
bool copy_is_verified(const fsys::path& file, const PythonInstallerSettings& s) {
  std::uint64_t count = 0;
  const auto digest = try_sha256_file_hex(file.string(), &count);
  return digest && count == s.size && *digest == s.sha256;
}

std::uint64_t saturating_rate(double value) {
  // Written as a negation so that NaN gives 0 as well as zero and negative values. Converting a
  // double outside the target range would be undefined, hence the cap below.
  if (!(value > 0)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<std::uint64_t>::max()))
    return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

}  // namespace

PythonInstallerSettings python_installer_settings() {
  std::string url = ZORVELA_PYTHON_INSTALLER_URL;
  const auto slash = url.rfind('/');
  return {url,
          slash == std::string::npos ? "python-installer" : url.substr(slash + 1),
          ZORVELA_PYTHON_INSTALLER_SIZE,
          ZORVELA_PYTHON_INSTALLER_SHA256,
          "",
          ZORVELA_PYTHON_INSTALLER_SITE};
}

fsys::path python_installer_location(const PythonInstallerSettings& s) {
  return runtime_cache_dir() / ".bootstrap" / s.file_name;
}

// The order matters: the size and hash are checked in memory before the cache is touched, so a bad
// download leaves the existing file as it was.
fsys::path ensure_python_installer(const SetupProgressReporter& reporter, const PythonInstallerSettings& s) {
  const auto started = std::chrono::steady_clock::now();
  auto last_event = started;
  fsys::path location;
  try {
    location = python_installer_location(s);
  } catch (const std::exception& e) {
    fail(e.what());
  }
  if (copy_is_verified(location, s)) return location;
  if (s.url.empty())
    fail("Cannot create the Python download client: no installer address is configured for this build.");

  std::string body;
  update::HttpGetOptions get;
  get.url = s.url;
  get.timeout_seconds = kRequestTimeout;
  get.ca_file = s.ca_file;
  try {
    update::http_get(
        get,
        [&](const update::HttpResponseHead& head) {
          // RepairFailure is not an HttpError, so the handler after the transfer does not reword
          // the sentences thrown from these callbacks.
          if (head.status >= 400 && head.status <= 599)
            fail("Python installer download failed: HTTP status " + std::to_string(head.status) + " " +
                 update::http_reason_phrase(head.status));
          // A response without a declared length is let through; the size comparison after the
          // transfer covers that case.
          if (head.content_length && *head.content_length != s.size)
            fail("Python installer declared an invalid size: " + std::to_string(*head.content_length) + " bytes.");
          body.reserve(s.size);
          emit_setup_progress(reporter, "python_download", 2, 4, std::nullopt, TransferFigures{0, s.size, 0});
        },
        [&](std::string_view chunk) {
          // Tested before appending, so the buffer does not grow past the cap.
          if (body.size() + chunk.size() > kDownloadCap) fail("Python installer download is too large.");
          body.append(chunk);
          const auto now = std::chrono::steady_clock::now();
          // Limits events to about one per 180 ms, but the chunk that completes the expected size
          // is reported regardless, so the display reaches its end value.
          if (body.size() < s.size && now - last_event < kThrottle) return;
          // The download fills 4 to 18 percent of the whole repair: half the bytes give a share of
          // 7 and so 11 percent. The minimum with 18 holds the value when more bytes than expected
          // arrive.
          const double share = s.size ? 14.0 * static_cast<double>(body.size()) / static_cast<double>(s.size) : 14.0;
          const auto percent = static_cast<std::uint8_t>(std::min<long>(18, 4 + std::lround(share)));
          // The floor of one millisecond avoids dividing by zero on a very fast first chunk.
          const double seconds = std::max(0.001, std::chrono::duration<double>(now - started).count());
          emit_setup_progress(reporter, "python_download", 2, percent, std::nullopt,
                              TransferFigures{body.size(), s.size, saturating_rate(body.size() / seconds)});
          last_event = now;
        });
  } catch (const update::HttpError& e) {
    if (e.before_head()) fail(std::string("Python installer download failed: ") + e.what());
    fail(std::string("Python installer download could not be read: ") + e.what());
  }
  if (body.size() != s.size)
    fail("Python installer has the wrong size: expected " + std::to_string(s.size) + ", received " +
         std::to_string(body.size()) + " bytes.");
  if (sha256_hex(body) != s.sha256) fail("Python installer failed SHA-256 verification.");

  if (!location.has_parent_path()) fail("Python installer path has no parent directory.");
  std::error_code ec;
  fsys::create_directories(location.parent_path(), ec);
  if (ec) fail("Cannot create Python bootstrap directory: " + ec.message());
  // The old copy goes only once the new bytes are on the disk beside it; a
  // temporary file of a failed step stays where it is.
  const fsys::path temp = location.parent_path() / (".python-installer-" + uuid4() + ".download");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail(std::string("Cannot create temporary Python installer: ") + std::strerror(errno));
  if (const int code = fs::write_all(fd, body)) {
    ::close(fd);
    fail(std::string("Cannot write temporary Python installer: ") + std::strerror(code));
  }
  if (::fsync(fd) != 0) {
    // Saved before close, which may overwrite errno.
    const int code = errno;
    ::close(fd);
    fail(std::string("Cannot flush temporary Python installer: ") + std::strerror(code));
  }
  ::close(fd);
  if (fsys::exists(location, ec)) {
    fsys::remove(location, ec);
    if (ec) fail("Cannot replace the invalid Python installer: " + ec.message());
  }
  if (const int code = fs::rename_over(temp.string(), location.string()))
    fail(std::string("Cannot activate the verified Python installer: ") + std::strerror(code));
  return location;
}

// The file is handed to the shell as an argument, so it needs no execute permission; the download
// creates it with mode 0644. Returns the installer's output, or throws RepairFailure through
// run_setup_command.
std::string run_python_installer(const fsys::path& installer) {
  proc::SpawnOptions o;
  o.argv = {"/bin/sh",
            installer.string(),
            "/quiet",
            "InstallAllUsers=0",
            "PrependPath=0",
            "Include_launcher=1",
            "InstallLauncherAllUsers=0",
            "Include_test=0",
            "Include_doc=0"};
  return run_setup_command(o, "Verified Python " + runtime_python_version() + " installation");
}

}  // namespace zorvela::runtime
