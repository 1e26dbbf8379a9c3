#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <thread>

#include "base/atomic_file.h"
#include "base/digest.h"
#include "base/text.h"
#include "credentials/entries.h"
#include "distributed_tracking/network_tracking.h"
#include "internal.h"

namespace zorvela::dtrack {

namespace {

constexpr const char* kLanChanged = "Source video changed after the network tracking job was prepared";
constexpr const char* kCloudChanged = "Source video changed after the distributed tracking job was prepared";

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

int open_read(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(fs::os_error_text(errno));
  return fd;
}

void skip(int fd, std::uint64_t length) {
  if (::lseek(fd, static_cast<off_t>(length), SEEK_CUR) < 0) fail(fs::os_error_text(errno));
}

void wait_for(const TransferOptions& options, std::chrono::seconds pause) {
  if (options.wait) options.wait(pause);
  else std::this_thread::sleep_for(pause);
}

TrackingTransferProgress progress_of(const std::string& job, std::uint64_t transferred, std::uint64_t total,
                                     std::size_t position, std::size_t count) {
  TrackingTransferProgress p;
  p.jobId = job;
  p.transferredBytes = transferred;
  p.totalBytes = total;
  p.completedSegments = position + 1;
  p.segmentCount = count;
  p.progressPercent = static_cast<double>(transferred) * 100.0 / static_cast<double>(total);
  return p;
}

bool listed_as_received(const json::Value& reply, std::uint32_t index) {
  const auto& list = json::member(reply, "received_segments");
  if (!list.is_array()) return false;
  for (const auto& v : list)
    if (is_count(v) && v.get<std::uint64_t>() == index) return true;
  return false;
}

}  // namespace

std::string transfer_progress_json(const TrackingTransferProgress& p) {
  json::Value v = json::Value::object();
  v["jobId"] = p.jobId;
  v["transferredBytes"] = p.transferredBytes;
  v["totalBytes"] = p.totalBytes;
  v["completedSegments"] = p.completedSegments;
  v["segmentCount"] = p.segmentCount;
  v["progressPercent"] = p.progressPercent;
  return json::dumps(v, json::strict_compact());
}

void emit_transfer_progress(const ProgressSink& sink, const TrackingTransferProgress& progress) {
  if (!sink) return;
  try {
    sink(transfer_progress_json(progress));
  } catch (const std::exception&) {
    // A page that cannot take the event does not stop the transfer.
  }
}

json::Value with_sorted_keys(const json::Value& value) {
  json::WriteOptions o = json::compact(false);
  o.sort_keys = true;
  return json::loads(json::dumps(value, o));
}

void read_exact(int fd, std::uint64_t length, std::string& out) {
  out.resize(length);
  std::uint64_t got = 0;
  while (got < length) {
    const ssize_t n = ::read(fd, out.data() + got, length - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(fs::os_error_text(errno));
    }
    if (n == 0) fail("early eof");
    got += static_cast<std::uint64_t>(n);
  }
}

std::uint64_t regular_file_size(const std::string& path, const std::string& changed) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) fail(fs::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) fail(changed);
  return static_cast<std::uint64_t>(st.st_size);
}

https::Response put_segment(const SegmentPut& put, std::uint32_t index, const TransferOptions& options) {
  std::string last;
  for (int attempt = 0; attempt < 5; ++attempt) {
    try {
      https::Response r = put.client->send(put.request);
      if (is_2xx(r.status)) return r;
      last = std::string(put.server_word) + " returned " + https::status_text(r.status) + ": " + r.body;
    } catch (const https::Error& e) {
      last = transport_text(e);
    }
    wait_for(options, std::chrono::seconds(1 << std::min(attempt, 3)));
  }
  fail("Cannot upload source segment " + std::to_string(index) + ": " + last);
}

json::Value submit_wnet_job(const SubmitArgs& args, const ProgressSink& progress, const TransferOptions& options) {
  std::string token, pin;
  store_call([&] {
    auto token_entry = credentials::wnet_credential_entry(args.workerId);
    auto stored = token_entry->lookup();
    if (!stored) fail("This network worker is not paired with this Desktop installation");
    token = *stored;
    pin = credentials::read_required(*credentials::wnet_identity_entry(args.workerId));
  });
  const url::ParsedUrl base = normalize_worker_address(args.baseUrl);
  const auto& expected = args.expected;
  if (regular_file_size(args.videoPath, kLanChanged) != expected.sourceBytes) fail(kLanChanged);
  json::Value manifest;
  try {
    manifest = json::loads_strict(args.manifestJson);
  } catch (const std::exception& e) {
    fail(e.what());
  }
  const https::Client client = pinned_worker_client(pin, options.timeout);
  const https::Headers auth = bearer_headers(token, args.clientInstanceId);

  https::Request create;
  create.method = "POST";
  create.url = resolve_reference(base, "v1/jobs");
  create.headers = auth;
  create.headers.emplace_back("Content-Type", "application/json");
  json::WriteOptions body_form = json::compact(false);
  body_form.sort_keys = true;
  create.body = json::dumps(manifest, body_form);
  const https::Response created = send_pinned(client, create);
  const json::Value job = reply_json(created.body);
  if (!is_2xx(created.status)) fail(error_member(job, "Network worker rejected the job"));
  const auto& id_member = json::member(job, "id");
  if (!id_member.is_string()) fail("Network worker returned no job id");
  const std::string job_id = id_member.get<std::string>();
  // The id goes into authenticated paths: a crafted one must not reach another route.
  require_safe_name("jobId", job_id);
  const std::string job_path = "v1/jobs/" + path_segment(job_id);

  Fd file{open_read(args.videoPath)};
  std::uint64_t transferred = 0;
  const auto& segments = expected.segments;
  SegmentPut put{&client, {}, "worker"};
  for (std::size_t n = 0; n < segments.size(); ++n) {
    const auto& seg = segments[n];
    if (listed_as_received(job, seg.index)) {
      transferred += seg.byteLength;
      skip(file.fd, seg.byteLength);
      continue;
    }
    read_exact(file.fd, seg.byteLength, put.request.body);
    if (sha256_hex(put.request.body) != text::lower(seg.sha256)) fail(kLanChanged);
    put.request.method = "PUT";
    put.request.url = resolve_reference(base, job_path + "/segments/" + std::to_string(seg.index));
    put.request.headers = auth;
    put.request.headers.emplace_back("Content-Type", "application/octet-stream");
    put_segment(put, seg.index, options);
    transferred += seg.byteLength;
    emit_transfer_progress(progress, progress_of(job_id, transferred, expected.sourceBytes, n, segments.size()));
  }
  if (transferred != expected.sourceBytes)
    fail("Network tracking source transfer ended before the declared byte length");

  https::Request commit;
  commit.method = "POST";
  commit.url = resolve_reference(base, job_path + "/commit");
  commit.headers = auth;
  const https::Response committed = send_pinned(client, commit);
  json::Value view = reply_json(committed.body);
  if (!is_2xx(committed.status)) fail(error_member(view, "Network worker could not queue the job"));
  return with_sorted_keys(view);
}

// ---- Cloud ----

CloudSettings::CloudSettings() : service_url(ZORVELA_CLOUD_TRACKING_URL) {}

url::ParsedUrl parse_tracking_service_url(std::string_view text) {
  auto parsed = url::parse_url(text::trim_unicode(text));
  if (!parsed) fail("Invalid tracking service URL");
  if (!parsed->username.empty() || !parsed->password.empty()) fail("Tracking service URL must not contain credentials");
  if (!parsed->has_host || parsed->host.empty()) fail("Tracking service URL requires a host");
  if (parsed->scheme != "https") fail("Tracking service URL must use HTTPS");
  return *parsed;
}

url::ParsedUrl configured_service_url(std::string_view api_base, const CloudSettings& settings) {
  url::ParsedUrl base = parse_tracking_service_url(api_base);
  // The page names the address, but the user's token and video go only to
  // the service this installation is set up for.
  const auto configured = url::parse_url(settings.service_url);
  if (!configured || configured->scheme != base.scheme || configured->host != base.host ||
      configured->port != base.port)
    fail("Tracking service URL is not the configured cloud tracking service");
  return base;
}

https::Client cloud_client(const CloudSettings& settings, std::chrono::seconds timeout) {
  https::ClientOptions o;
  o.trust_pem = settings.trust_pem;
  o.total_timeout_ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  return https::Client(o);
}

records::PreparedTrackingSource upload_cloud_source(const CloudUploadArgs& args, const CloudSettings& settings,
                                                    const ProgressSink& progress, const TransferOptions& options) {
  const std::string token(text::trim_unicode(args.accessToken));
  if (token.size() < 16) fail("A signed-in Zorvela account is required");
  const url::ParsedUrl base = configured_service_url(args.apiBase, settings);
  const auto& expected = args.expected;
  if (regular_file_size(args.videoPath, kCloudChanged) != expected.sourceBytes) fail(kCloudChanged);
  std::optional<std::set<std::uint32_t>> wanted;
  if (args.missing) wanted.emplace(args.missing->begin(), args.missing->end());
  require_safe_name("jobId", args.jobId);
  const https::Client client = cloud_client(settings, options.timeout);
  Fd file{open_read(args.videoPath)};
  std::uint64_t transferred = 0, offset = 0;
  const auto& segments = expected.segments;
  SegmentPut put{&client, {}, "server"};
  for (std::size_t n = 0; n < segments.size(); ++n) {
    const auto& seg = segments[n];
    const std::uint64_t at = offset;
    offset += seg.byteLength;
    if (wanted && !wanted->contains(seg.index)) {
      transferred += seg.byteLength;
      continue;
    }
    if (::lseek(file.fd, static_cast<off_t>(at), SEEK_SET) < 0) fail(fs::os_error_text(errno));
    read_exact(file.fd, seg.byteLength, put.request.body);
    if (sha256_hex(put.request.body) != text::lower(seg.sha256)) fail(kCloudChanged);
    put.request.method = "PUT";
    put.request.url = resolve_reference(
        base, "fish/tracking/jobs/" + path_segment(args.jobId) + "/segments/" + std::to_string(seg.index) + "/content");
    put.request.headers = {{"Authorization", "Bearer " + token},
                           {"x-zorvela-segment-sha256", seg.sha256},
                           {"Content-Type", "application/octet-stream"}};
    const https::Response r = put_segment(put, seg.index, options);
    json::Value reply;
    try {
      reply = json::loads(r.body);
    } catch (const std::exception&) {
      // Any reply but {"terminal": true} means the segment was taken.
    }
    const auto& terminal = json::member(reply, "terminal");
    if (terminal.is_boolean() && terminal.get<bool>())
      fail("Cloud tracking job was cancelled while its source was uploading");
    transferred += seg.byteLength;
    emit_transfer_progress(progress, progress_of(args.jobId, transferred, expected.sourceBytes, n, segments.size()));
  }
  return expected;
}

}  // namespace zorvela::dtrack
