/*
 * Keeps the worker's jobs and clients in one in-memory state and writes that state out after
 * changes that must last. Each operation takes the store's lock, works on the state and returns
 * copies, so callers never hold references into the maps. Status changes go through update_job
 * with a small function that checks the current status under the same lock. Segment files lie
 * apart from the jobs, in folders named by client and source digest, so several jobs of one client
 * can share an uploaded source. Progress reports stay in memory until another operation saves.
 */
#include "worker/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <set>

#include "base/digest.h"
#include "base/record_codec.h"
#include "base/text.h"
#include "worker/error.h"
#include "worker/state_file.h"

namespace zorvela::worker {

namespace stdfs = std::filesystem;

// A word outside the six known statuses is neither active nor terminal, so one test is not simply
// the opposite of the other.
bool is_active_status(std::string_view s) { return s == kAwaitingSegments || s == kQueued || s == kRunning; }
bool is_terminal_status(std::string_view s) { return s == kSucceeded || s == kFailed || s == kCancelled; }

namespace {

bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// The client id is hashed, so an id of any length or content gives a folder name of 32 hex digits.
// The source digest becomes a path component itself and is therefore checked first, then lowered
// so that both spellings lead to the same folder.
std::string source_dir(const std::string& data_root, const std::string& client_id, const std::string& source_sha256) {
  if (!is_hex64(source_sha256)) throw error_from_message("source digest is not 64 hexadecimal digits");
  return (stdfs::path(data_root) / "sources" / sha256_hex(client_id).substr(0, 32) / text::lower(source_sha256))
      .string();
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares with max - b because a + b could wrap before the comparison. With a at the maximum
  // and b = 1 the result stays at the maximum.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Counts container levels: a plain value is 0, an empty array 1 and {"a": [1]} 2.
int tree_depth(const json::Value& v) {
  if (!v.is_array() && !v.is_object()) return 0;
  int deepest = 0;
  for (const auto& item : v) deepest = std::max(deepest, tree_depth(item));
  return deepest + 1;
}

// Reads a whole regular file and returns false for a missing one, for another file type and for a
// read error alike. After false the contents of out must not be used.
bool read_file(const std::string& path, std::string& out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  struct stat st {};
  // Looks at the opened file and not at the path, so the type and size belong to the very file
  // that is read.
  if (::fstat(::fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
    std::fclose(f);
    return false;
  }
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t n = out.empty() ? 0 : std::fread(out.data(), 1, out.size(), f);
  // A short read means the file shrank after its size was taken, and a further byte means it grew;
  // both count as failure.
  bool ok = n == out.size() && std::fgetc(f) == EOF && !std::ferror(f);
  std::fclose(f);
  return ok;
}

// Writes the complete state, so it has to run while the caller holds the store's lock.
void save(JobStore& store) { save_persisted_state(store.data_root, store.state); }

// Errors are dropped on purpose: by then the job is no longer in the state, and leftover files do
// not change the answer.
void remove_tree_quietly(const std::string& path) {
  std::error_code ec;
  stdfs::remove_all(path, ec);
}

}  // namespace

std::string job_source_dir(const std::string& data_root, const LocalJob& job) {
  return source_dir(data_root, job.client_id, job.manifest.video.source_sha256);
}

std::string segment_file_path(const std::string& data_root, const std::string& client_id,
                              const std::string& source_sha256, std::uint32_t index,
                              const std::string& segment_sha256) {
  if (!is_hex64(segment_sha256)) throw error_from_message("segment digest is not 64 hexadecimal digits");
  char number[16];
  // Six digits keep the files in index order when sorted by name: index 1 becomes 000001. Larger
  // indexes only grow wider, and the ten digits of the largest one still fit the buffer.
  std::snprintf(number, sizeof number, "%06u", index);
  return (stdfs::path(source_dir(data_root, client_id, source_sha256)) /
          (std::string(number) + "-" + text::lower(segment_sha256) + ".part"))
      .string();
}

// Judges by name, type and size without reading the content, which keeps the scan of a large
// source cheap. The name carries the digest that store_verified_file_now checked when it wrote the
// file.
std::optional<std::uint32_t> segment_file_present(const std::string& data_root, const std::string& client_id,
                                                  const std::string& source_sha256, const SegmentDescriptor& segment) {
  std::string path;
  try {
    path = segment_file_path(data_root, client_id, source_sha256, segment.index, segment.sha256);
  } catch (const WorkerError&) {
    // A malformed digest cannot name a stored file, so the segment counts as absent and the error
    // is not passed on.
    return std::nullopt;
  }
  struct stat st {};
  // lstat does not follow links, so a link at this path is not taken for the segment.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) != segment.byte_length) return std::nullopt;
  return segment.index;
}

void store_verified_file_now(const std::string& path, std::string_view bytes, const std::string& expected_sha256) {
  // The new bytes are checked before anything on disk is touched, so a mismatch leaves no file or
  // folder behind.
  const std::string digest = sha256_hex(bytes);
  if (digest != text::lower(expected_sha256)) throw error_from_message("SHA-256 mismatch");
  std::string existing;
  if (read_file(path, existing)) {
    // An existing file is never overwritten: it is either this replay or not ours to replace.
    if (existing.size() == bytes.size() && sha256_hex(existing) == digest) return;
    throw error_from_message("existing segment or artifact does not match the manifest");
  }
  const stdfs::path parent = stdfs::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    stdfs::create_directories(parent, ec);
    if (ec) throw error_from_io(ec.value());
  }
  // The uuid gives each attempt its own partial file, so two uploads of the same segment do not
  // write into one another's.
  write_replacement(replaced_extension(path, uuid4() + ".partial"), path, bytes, 0644, false);
}

// Takes its arguments by value: they then live in the coroutine until the blocking work ends,
// which the lambda's references depend on.
Task<void> store_verified_file(std::string path, std::string bytes, std::string expected_sha256) {
  co_await run_blocking([&] { store_verified_file_now(path, bytes, expected_sha256); });
}

// Creates a job, or returns the existing one when the same client repeats an idempotency key. A
// replay changes neither counters nor state, even if the rest of the manifest differs. A job whose
// segments are already all on disk starts out queued, without another upload.
Task<LocalJob> create_job(std::shared_ptr<JobStore> store, std::string client_id, JobManifest manifest) {
  if (tree_depth(manifest.task) > kMaxStoredTaskDepth)
    throw error_from_message("job task nesting exceeds the worker state limit");
  // 1. Presence scan, before the lock.
  std::set<std::uint32_t> present;
  // Many file checks could take long, so they run without the lock. The result may be outdated
  // once the lock is held and is checked again below.
  co_await run_blocking([&] {
    for (const auto& segment : manifest.segments)
      if (auto index = segment_file_present(store->data_root, client_id, manifest.video.source_sha256, segment))
        present.insert(*index);
  });
  auto guard = co_await store->lock.lock();
  auto& jobs = store->state.jobs;
  // 3. Replay.
  for (const auto& [id, job] : jobs)
    if (job.client_id == client_id && job.manifest.idempotency_key == manifest.idempotency_key) co_return job;
  // 4. Quota over distinct active sources.
  std::map<std::string, std::uint64_t> sizes;
  // Looks at all jobs of the client, ended ones too, while the quota counts only active ones. A
  // source seen before is not added to the client's source_bytes again.
  bool known_source = false;
  for (const auto& [id, job] : jobs) {
    if (job.client_id != client_id) continue;
    if (job.manifest.video.source_sha256 == manifest.video.source_sha256) known_source = true;
    if (is_active_status(job.status)) sizes[job.manifest.video.source_sha256] = job.manifest.video.source_bytes;
  }
  // The map is keyed by source digest, so jobs sharing a source count once. Two active jobs on one
  // 10 GiB source use 10 GiB; a new 7 GiB source would make 17 and be refused, while exactly 16
  // GiB is accepted.
  sizes[manifest.video.source_sha256] = manifest.video.source_bytes;
  std::uint64_t sum = 0;
  for (const auto& [digest, size] : sizes) {
    if (sum > std::numeric_limits<std::uint64_t>::max() - size)
      throw error_from_message("worker source quota overflow");
    sum += size;
  }
  if (sum > kClientSourceQuota)
    throw error_from_message("active source data exceeds the 16 GiB per-client worker quota");
  // A source folder the sweep took away since the scan no longer counts.
  co_await run_blocking([&] {
    for (auto it = present.begin(); it != present.end();) {
      bool still = false;
      for (const auto& segment : manifest.segments)
        if (segment.index == *it &&
            segment_file_present(store->data_root, client_id, manifest.video.source_sha256, segment))
          still = true;
      // erase returns the next iterator, so the loop may remove entries while it walks the set.
      it = still ? std::next(it) : present.erase(it);
    }
  });
  // 6.-8. The new job.
  LocalJob job;
  job.id = uuid4();
  job.client_id = client_id;
  // Must be decided after the second check and before the manifest is moved away. A manifest
  // without segments compares 0 with 0 and is queued at once.
  job.status = std::string(present.size() == manifest.segments.size() ? kQueued : kAwaitingSegments);
  job.received_segments = present;
  job.diagnostics = json::Value::object();
  job.created_at_ms = store->clock();
  job.updated_at_ms = store->clock();
  job.manifest = std::move(manifest);
  // Stores a copy; job itself is still needed for the counters, the folder name and the return
  // value.
  jobs[job.id] = job;
  // 9. The client's counters.
  if (auto it = store->state.clients.find(client_id); it != store->state.clients.end()) {
    ClientRecord& client = it->second;
    client.submitted_jobs = saturating_add(client.submitted_jobs, 1);
    if (!known_source) client.source_bytes = saturating_add(client.source_bytes, job.manifest.video.source_bytes);
    client.last_seen_at_ms = store->clock();
  }
  // 10.-11. Save, then the job folder.
  co_await run_blocking([&] {
    save(*store);
    std::error_code ec;
    stdfs::create_directories(stdfs::path(store->data_root) / "jobs" / job.id / "segments", ec);
    if (ec) throw error_from_io(ec.value());
  });
  co_return job;
}

Task<std::optional<LocalJob>> get_job(std::shared_ptr<JobStore> store, std::string job_id) {
  auto guard = co_await store->lock.lock();
  auto it = store->state.jobs.find(job_id);
  if (it == store->state.jobs.end()) co_return std::nullopt;
  co_return it->second;
}

Task<PersistedState> snapshot_state(std::shared_ptr<JobStore> store) {
  auto guard = co_await store->lock.lock();
  co_return store->state;
}

// An unknown or revoked client is simply not the owner; neither is an error.
Task<bool> client_is_owner(std::shared_ptr<JobStore> store, std::string client_id) {
  auto guard = co_await store->lock.lock();
  auto it = store->state.clients.find(client_id);
  co_return it != store->state.clients.end() && it->second.is_owner && !it->second.revoked_at_ms;
}

// Runs the change under the lock, so the status it checks cannot alter before it is set. The time
// stamp moves even if the change did nothing: cancelling a succeeded job returns it still
// succeeded. Callers learn the real outcome from the returned copy, or get none for an unknown id.
Task<std::optional<LocalJob>> update_job(std::shared_ptr<JobStore> store, std::string job_id, JobChange change) {
  auto guard = co_await store->lock.lock();
  std::optional<LocalJob> out;
  if (auto it = store->state.jobs.find(job_id); it != store->state.jobs.end()) {
    change(it->second);
    it->second.updated_at_ms = store->clock();
    out = it->second;
  }
  co_await run_blocking([&] { save(*store); });
  co_return out;
}

// Picks the job created first; with equal stamps the one met first in the map stays. The job is
// only looked up and not claimed, so the caller still has to apply start_if_queued and look at the
// status it gets back.
Task<std::optional<LocalJob>> next_queued_job(std::shared_ptr<JobStore> store) {
  auto guard = co_await store->lock.lock();
  const LocalJob* best = nullptr;
  for (const auto& [id, job] : store->state.jobs)
    if (job.status == kQueued && (!best || job.created_at_ms < best->created_at_ms)) best = &job;
  if (!best) co_return std::nullopt;
  co_return *best;
}

Task<std::optional<LocalJob>> record_job_progress(std::shared_ptr<JobStore> store, std::string job_id, double percent,
                                                  std::uint64_t frames, const std::atomic<bool>* ended) {
  auto guard = co_await store->lock.lock();
  // A report still waiting when its job ended is dropped.
  if (ended && ended->load()) co_return std::nullopt;
  auto it = store->state.jobs.find(job_id);
  if (it == store->state.jobs.end()) co_return std::nullopt;
  // Once the job has left the running state its last figures are kept, though the time stamp still
  // moves. Nothing is saved here, which spares a write of the whole state for each report.
  if (it->second.status == kRunning) {
    it->second.progress_percent = percent;
    it->second.processed_frames = frames;
  }
  it->second.updated_at_ms = store->clock();
  co_return it->second;
}

Task<void> credit_client_frames(std::shared_ptr<JobStore> store, std::string client_id, std::uint64_t frames) {
  auto guard = co_await store->lock.lock();
  if (auto it = store->state.clients.find(client_id); it != store->state.clients.end()) {
    it->second.processed_frames = saturating_add(it->second.processed_frames, frames);
    it->second.last_seen_at_ms = store->clock();
  }
  co_await run_blocking([&] { save(*store); });
}

// Removes a job in any status. The record goes first, under the lock, so a failed save throws
// before files are lost; the folder follows without the lock, so slow deletion does not hold up
// others. Source segments lie outside this folder and stay.
Task<bool> finish_or_clear_job(std::shared_ptr<JobStore> store, std::string job_id) {
  {
    auto guard = co_await store->lock.lock();
    if (store->state.jobs.erase(job_id) == 0) co_return false;
    co_await run_blocking([&] { save(*store); });
  }
  const std::string folder = (stdfs::path(store->data_root) / "jobs" / job_id).string();
  co_await run_blocking([&] { remove_tree_quietly(folder); });
  co_return true;
}

// Finds the first job with this key, whichever client it belongs to, and removes it.
Task<bool> clear_job_by_idempotency_key(std::shared_ptr<JobStore> store, std::string key) {
  std::optional<std::string> found;
  {
    auto guard = co_await store->lock.lock();
    for (const auto& [id, job] : store->state.jobs)
      if (job.manifest.idempotency_key == key) {
        found = id;
        break;
      }
  }
  // The lock has been released by now, because finish_or_clear_job takes it itself. If the job
  // disappears in between, that call returns false.
  if (!found) co_return false;
  co_return co_await finish_or_clear_job(store, *found);
}

// Clears the client's tokens, passes on ownership and cancels its active jobs as one change with a
// single save. False means the client is unknown or was revoked before, and then nothing is
// written.
Task<bool> revoke_client(std::shared_ptr<JobStore> store, std::string client_id) {
  auto guard = co_await store->lock.lock();
  auto& clients = store->state.clients;
  auto it = clients.find(client_id);
  if (it == clients.end() || it->second.revoked_at_ms) co_return false;
  ClientRecord& client = it->second;
  const bool was_owner = client.is_owner;
  client.token_sha256.clear();
  client.previous_token_sha256.reset();
  client.token_rotation_deadline_ms.reset();
  client.is_owner = false;
  // Has to be set before an heir is sought, or the client being revoked could be chosen again.
  client.revoked_at_ms = store->clock();
  if (was_owner) {
    ClientRecord* heir = nullptr;
    // The earliest paired client that is not revoked inherits: of clients paired at 200 and 300,
    // the one from 200. If none is left, there is no owner.
    for (auto& [id, other] : clients)
      if (!other.revoked_at_ms && (!heir || other.paired_at_ms < heir->paired_at_ms)) heir = &other;
    if (heir) heir->is_owner = true;
  }
  for (auto& [id, job] : store->state.jobs) {
    // Jobs that have already ended keep their status and error text.
    if (job.client_id != client_id || !is_active_status(job.status)) continue;
    job.status = std::string(kCancelled);
    job.error = std::string(kRevokedMessage);
    job.updated_at_ms = store->clock();
  }
  co_await run_blocking([&] { save(*store); });
  co_return true;
}

// Takes the segment digest from the manifest and not from the caller, so an index can only lead to
// a file the job declared. The file itself need not exist.
std::string find_manifest_segment(const std::string& data_root, const LocalJob& job, std::uint32_t index) {
  for (const auto& segment : job.manifest.segments)
    if (segment.index == index)
      return segment_file_path(data_root, job.client_id, job.manifest.video.source_sha256, index, segment.sha256);
  throw error_from_message("segment is absent from the worker job manifest");
}

std::string artifact_path(const std::string& data_root, const std::string& job_id, const std::string& name) {
  return (stdfs::path(data_root) / "jobs" / job_id / "result" / name).string();
}

json::Value job_status_json(const LocalJob& job) { return records::sorted_tree(records::to_tree(job)); }

// The indexes form a set, so a segment reported twice counts once.
void mark_segment_received(LocalJob& job, std::uint32_t index) { job.received_segments.insert(index); }

// Acts on the status alone and does not look at received_segments. A repeated commit finds the job
// queued or further on and changes nothing.
void commit_if_awaiting(LocalJob& job) {
  if (job.status == kAwaitingSegments) job.status = std::string(kQueued);
}

// A job cancelled after next_queued_job returned it stays cancelled here.
void start_if_queued(LocalJob& job) {
  if (job.status == kQueued) job.status = std::string(kRunning);
}

// An ended job keeps its result, so a late cancel cannot overwrite succeeded or failed.
void cancel_if_active(LocalJob& job) {
  if (!is_terminal_status(job.status)) job.status = std::string(kCancelled);
}

}  // namespace zorvela::worker
