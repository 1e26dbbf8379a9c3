/*
 * Brings a finished track from a LAN worker or the cloud service to its local path, touching an
 * existing track only after the new one has matched its length and SHA-256. Both imports check
 * their arguments, return early or shorten the work when the track is already there, and otherwise
 * stream into a partial file beside the destination that is then renamed over it. The LAN import
 * also acknowledges the job, and does so only once the track is in place, because the worker may
 * then clear its copy.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "base/atomic_file.h"
#include "base/descriptor_io.h"
#include "base/digest.h"
#include "base/text.h"
#include "base/track_paths.h"
#include "distributed_tracking/network_tracking.h"
#include "internal.h"
#include "runtime_paths/runtime_paths.h"

namespace zorvela::dtrack {

namespace {

namespace stdfs = std::filesystem;

// Filled by position, so the order must follow ArtifactMessages. The last text ends in a space
// because the status text is appended to it.
const ArtifactMessages kLan{"Network tracking artifact length does not match its manifest",
                            "Network tracking artifact exceeded its declared length",
                            "Network tracking artifact failed byte-length or SHA-256 verification",
                            "Network worker returned "};
const ArtifactMessages kCloud{"Cloud tracking artifact length does not match its manifest",
                              "Cloud tracking artifact exceeded its declared length",
                              "Cloud tracking artifact failed byte-length or SHA-256 verification",
                              "Cloud tracking artifact download returned "};

// The name lies in the destination's own directory because rename cannot cross file systems. The
// fresh UUID keeps two imports of the same video from writing to one partial file.
std::string sibling(const std::string& destination, const char* kind) {
  return (stdfs::path(destination).parent_path() / ("track." + uuid4() + "." + kind)).string();
}

void rename_or_fail(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) fail(fs::os_error_text(errno));
}

// The partial file under construction; removed unless it was put in place.
struct Partial {
  std::string path;
  // -1 means there is nothing to close.
  int fd = -1;
  // Set only after the rename has succeeded; until then, leaving the scope in whatever way deletes
  // the file.
  bool kept = false;
  ~Partial() {
    if (fd >= 0) ::close(fd);
    if (!path.empty() && !kept) ::unlink(path.c_str());
  }
};

std::string ack_path(std::string_view job_id) { return "v1/jobs/" + path_segment(job_id) + "/ack"; }

}  // namespace

// Both ids become parts of the path; checked_import_destination tests them with require_safe_name
// before it calls this.
std::string imported_track_path(std::string_view project_id, std::string_view video_id) {
  const stdfs::path root = runtime::resolve_runtime_root();
  return track_paths::track_file(root, project_id, video_id).string();
}

std::string checked_import_destination(std::string_view project_id, std::string_view video_id,
                                       std::string_view artifact_name, std::uint64_t expected_bytes,
                                       std::string_view expected_sha256, bool cloud) {
  require_safe_name("projectId", project_id);
  require_safe_name("videoId", video_id);
  require_safe_name("artifactName", artifact_name);
  const char* who = cloud ? "Cloud" : "Network";
  // A length of 0 is refused, 536870912 is still accepted and 536870913 is not.
  if (expected_bytes < 1 || expected_bytes > kImportLimit)
    fail(std::string(who) + " tracking artifact exceeds the Desktop import limit");
  if (!is_sha256_hex(expected_sha256)) fail(std::string(who) + " tracking artifact requires a valid SHA-256");
  try {
    return imported_track_path(project_id, video_id);
  } catch (const TrackingError&) {
    throw;
  } catch (const std::exception& e) {
    fail(e.what());
  }
}

// The cheap size test comes first, so only a regular file of the right length is hashed. A missing
// file or another size gives false and leads to a download, but a file that cannot be read while
// hashing throws.
bool track_in_place(const std::string& destination, std::uint64_t expected_bytes, const std::string& expected_sha256) {
  struct stat st {};
  if (::stat(destination.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != expected_bytes)
    return false;
  std::string digest;
  try {
    digest = sha256_file_hex(destination);
  } catch (const std::exception& e) {
    fail(e.what());
  }
  return digest == text::lower(expected_sha256);
}

void replace_with_backup(const std::string& partial, const std::string& destination) {
  // On POSIX a rename replaces an existing file in one step, so this is normally all that happens.
  // The rest runs only when that rename is refused.
  if (std::rename(partial.c_str(), destination.c_str()) == 0) return;
  // Saved at once, because the stat call below may overwrite errno.
  const int first = errno;
  struct stat st {};
  // With no regular file at the destination there is nothing to move aside, so the first error is
  // the one to report.
  if (::stat(destination.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) fail(fs::os_error_text(first));
  const std::string backup = sibling(destination, "backup");
  // If this rename fails, the old track is still in its place.
  rename_or_fail(destination, backup);
  if (std::rename(partial.c_str(), destination.c_str()) != 0) {
    const int second = errno;
    // Puts the old track back. The error reported is that of the failed second rename, saved
    // before this call can change errno.
    std::rename(backup.c_str(), destination.c_str());
    fail(fs::os_error_text(second));
  }
  ::unlink(backup.c_str());
}

void download_verified_artifact(const https::Client& client, const https::Request& request,
                                const std::string& destination, std::uint64_t expected_bytes,
                                const std::string& expected_sha256, const ArtifactMessages& messages) {
  Partial partial;
  Sha256 digest;
  std::uint64_t total = 0;
  // The head callback opens the file and the chunk callback fills it. Sentences thrown inside them
  // pass through transport unchanged, and `partial` then removes what was written.
  transport([&] {
    client.send(
        request,
        [&](const https::ResponseHead& head) {
          if (!is_2xx(head.status)) fail(messages.status_prefix + https::status_text(head.status));
          // A reply may come without a content length; it passes here and is held to the limits by
          // the running total instead. The file is created only after these checks, so a refused
          // reply leaves nothing on disk.
          if (head.content_length && (*head.content_length > kImportLimit || *head.content_length != expected_bytes))
            fail(messages.length_mismatch);
          std::error_code ec;
          stdfs::create_directories(stdfs::path(destination).parent_path(), ec);
          if (ec) fail(fs::os_error_text(ec.value()));
          partial.path = sibling(destination, "partial");
          partial.fd = ::open(partial.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
          if (partial.fd < 0) {
            const int e = errno;
            // No file was created, so the destructor must not try to delete one.
            partial.path.clear();
            fail(fs::os_error_text(e));
          }
        },
        [&](std::string_view chunk) {
          // A sum that wraps becomes UINT64_MAX, which is above both limits. The test comes before
          // the write: with 1000 bytes expected and 900 received, a chunk of 200 fails and none of
          // it is written.
          total = total + chunk.size() < total ? UINT64_MAX : total + chunk.size();
          if (total > kImportLimit || total > expected_bytes) fail(messages.exceeded);
          digest.update(chunk);
          if (int e = fs::write_all(partial.fd, chunk)) fail(fs::os_error_text(e));
        });
    return 0;
  });
  // Still -1 when the head callback did not run, so there is no file to verify.
  if (partial.fd < 0) fail(messages.verification);
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(partial.fd) != 0) fail(fs::os_error_text(errno));
  const int fd = partial.fd;
  // Cleared before the close, so the destructor cannot close the same descriptor a second time if
  // close reports an error.
  partial.fd = -1;
  if (::close(fd) != 0) fail(fs::os_error_text(errno));
  // A body that ended early is caught here by its length; one that was too long has already failed
  // in the chunk callback.
  if (total != expected_bytes || digest.hex() != text::lower(expected_sha256)) fail(messages.verification);
  replace_with_backup(partial.path, destination);
  partial.kept = true;
}

std::string import_wnet_artifact(const ImportArgs& a) {
  const std::string destination =
      checked_import_destination(a.projectId, a.videoId, a.artifactName, a.expectedBytes, a.expectedSha256, false);
  require_safe_name("jobId", a.jobId);
  // This is the way taken when an earlier import stored the track but its acknowledgement failed.
  // A 404 counts as done here, since the worker no longer knows the job. Other refusals lead to a
  // fresh download, while a transport failure throws.
  if (track_in_place(destination, a.expectedBytes, a.expectedSha256)) {
    const WorkerRequest ack = wnet_client("POST", a.workerId, a.baseUrl, a.clientInstanceId, ack_path(a.jobId));
    const https::Response r = ack.send();
    if (is_2xx(r.status) || r.status == 404) return destination;
  }
  const WorkerRequest get =
      wnet_client("GET", a.workerId, a.baseUrl, a.clientInstanceId,
                  "v1/jobs/" + path_segment(a.jobId) + "/artifacts/" + path_segment(a.artifactName));
  download_verified_artifact(get.client, get.request, destination, a.expectedBytes, a.expectedSha256, kLan);
  const WorkerRequest ack = wnet_client("POST", a.workerId, a.baseUrl, a.clientInstanceId, ack_path(a.jobId));
  const https::Response r = ack.send();
  // The track stays in place even when this throws, so calling the import again needs only the
  // acknowledgement. Unlike above, a 404 is a failure here.
  if (!is_2xx(r.status))
    fail("Track was imported, but the network worker could not clear job storage: " + https::status_text(r.status));
  return destination;
}

std::string import_cloud_artifact(const CloudImportArgs& a, const CloudSettings& settings) {
  const std::string destination =
      checked_import_destination(a.projectId, a.videoId, a.artifactName, a.expectedBytes, a.expectedSha256, true);
  // Returns before the service address, job id or token are used, so a track already held needs no
  // network.
  if (track_in_place(destination, a.expectedBytes, a.expectedSha256)) return destination;
  // The address is held to the configured origin before the access token goes into a request.
  const url::ParsedUrl base = configured_service_url(a.apiBase, settings);
  require_safe_name("jobId", a.jobId);
  https::Request get;
  get.url = resolve_reference(
      base, "fish/tracking/jobs/" + path_segment(a.jobId) + "/artifacts/" + path_segment(a.artifactName) + "/content");
  get.headers = {{"Authorization", "Bearer " + std::string(text::trim_unicode(a.accessToken))}};
  const https::Client client = cloud_client(settings, std::chrono::seconds(180));
  download_verified_artifact(client, get, destination, a.expectedBytes, a.expectedSha256, kCloud);
  return destination;
}

}  // namespace zorvela::dtrack
