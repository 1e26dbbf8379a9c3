/*
 * Exercises the job store against a real temporary folder, from job creation through segment
 * files, status changes and revocation to the storage sweep. Tests put records straight into the
 * in-memory state where they need a particular starting point, then run the coroutines to
 * completion with run_task_sync. Results are checked in three places: the returned job, the shared
 * state, and the files on disk, including state.json parsed back. Time comes from a settable
 * clock, so expiry limits can be hit to the millisecond without waiting. Several tests compare the
 * inode of a file before and after a call to show that it was not replaced.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>

#include "base/digest.h"
#include "testing/support.h"
#include "worker/error.h"
#include "worker/state_file.h"
#include "worker/store.h"
#include "worker/task_sync.h"

namespace w = zorvela::worker;
namespace fs = std::filesystem;
using zorvela::testing::read_text;
using zorvela::testing::TempDir;
using zorvela::testing::write_text;

namespace {

// A store with its own temporary data root and a clock that returns the now member, so a test
// moves time by assigning to it. The clock lambda holds this object's address: a copied or moved
// Scratch would leave the store reading the old object's time, so keep it where it was built.
struct Scratch {
  TempDir dir;
  std::shared_ptr<w::JobStore> store = std::make_shared<w::JobStore>();
  w::Stamp now = 1000000000;
  Scratch() {
    w::Runtime::ensure();
    store->data_root = dir.str();
    fs::create_directories(dir / "jobs");
    store->clock = [this] { return now; };
  }
  // Writes the record directly into the state without saving it, so state.json first appears when
  // a store call saves. Calling it again for the same id overwrites these fields but leaves the
  // counters alone.
  w::ClientRecord& client(const std::string& id, w::Stamp paired, bool owner = false) {
    auto& c = store->state.clients[id];
    c.id = id;
    c.name = id;
    c.token_sha256 = std::string(64, 'a');
    c.paired_at_ms = paired;
    c.is_owner = owner;
    return c;
  }
  fs::path state_file() const { return dir / "state.json"; }
};

std::string hex64(char c) { return std::string(64, c); }

// With the default empty segment list a job has nothing to wait for and starts out queued, which
// suits tests that don't care about uploads.
w::JobManifest manifest(const std::string& key, const std::string& source_digest, std::uint64_t bytes,
                        std::vector<w::SegmentDescriptor> segments = {}) {
  w::JobManifest m;
  m.contract = std::string(w::kWorkerContract);
  m.target_id = "t";
  m.client_instance_id = "c";
  m.idempotency_key = key;
  m.video.desktop_project_id = "p";
  m.video.source_video_id = "v";
  m.video.source_filename = "clip.mp4";
  m.video.source_bytes = bytes;
  m.video.source_sha256 = source_digest;
  m.segments = std::move(segments);
  return m;
}

// Length and digest both come from the same bytes, so a file holding exactly those bytes satisfies
// the descriptor.
w::SegmentDescriptor segment(std::uint32_t index, const std::string& bytes) {
  w::SegmentDescriptor s;
  s.index = index;
  s.byte_length = bytes.size();
  s.sha256 = zorvela::sha256_hex(bytes);
  return s;
}

// Returns the error message, or an empty string when the job was created, so one string comparison
// covers both outcomes. Exceptions other than WorkerError pass through and fail the test.
std::string create_error(Scratch& s, const std::string& client, w::JobManifest m) {
  try {
    w::run_task_sync(w::create_job(s.store, client, std::move(m)));
  } catch (const w::WorkerError& e) {
    return e.message();
  }
  return "";
}

}  // namespace

TEST(JobStore, CreationReplaysPerClientKeyAndSavesOnce) {
  Scratch s;
  s.client("c", 1);
  auto first = w::run_task_sync(w::create_job(s.store, "c", manifest("k1", hex64('a'), 10, {segment(0, "x")})));
  EXPECT_EQ(first.status, "awaiting_segments");
  // A UUID in text form has 36 characters. Its version digit follows 8 digits, a dash, 4 digits
  // and another dash, which puts it at index 14.
  EXPECT_EQ(first.id.size(), 36u);
  EXPECT_EQ(first.id[14], '4');
  EXPECT_TRUE(first.diagnostics.is_object() && first.diagnostics.empty());
  EXPECT_TRUE(fs::is_directory(s.dir / "jobs" / first.id / "segments"));
  EXPECT_EQ(s.store->state.clients["c"].submitted_jobs, 1u);
  EXPECT_EQ(s.store->state.clients["c"].source_bytes, 10u);
  // A save that swaps in a new file would change the inode, so an equal inode later shows that the
  // replayed request caused no such save.
  struct stat saved {};
  ::stat(s.state_file().c_str(), &saved);

  // Finished meanwhile, another manifest under the same key: the same job, nothing saved.
  s.store->state.jobs[first.id].status = "succeeded";
  // The clock moves so that a replay that refreshed updated_at_ms would be noticed.
  s.now += 5;
  auto again = w::run_task_sync(w::create_job(s.store, "c", manifest("k1", hex64('b'), 99)));
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(again.updated_at_ms, first.updated_at_ms);
  struct stat after {};
  ::stat(s.state_file().c_str(), &after);
  EXPECT_EQ(after.st_ino, saved.st_ino);
  EXPECT_EQ(s.store->state.clients["c"].submitted_jobs, 1u);

  // The same key from another client makes a separate job, so idempotency keys are scoped to the
  // client.
  auto other = w::run_task_sync(w::create_job(s.store, "d", manifest("k1", hex64('a'), 10)));
  EXPECT_NE(other.id, first.id);
  EXPECT_EQ(other.status, "queued");  // no segments: zero of zero present

  // A later job of a known source adds nothing to the client's bytes.
  w::run_task_sync(w::create_job(s.store, "c", manifest("k2", hex64('a'), 10)));
  EXPECT_EQ(s.store->state.clients["c"].submitted_jobs, 2u);
  EXPECT_EQ(s.store->state.clients["c"].source_bytes, 10u);
  // A cloud job changes no client record.
  w::run_task_sync(w::create_job(s.store, "cloud", manifest("k3", hex64('c'), 10)));
  EXPECT_EQ(s.store->state.clients.count("cloud"), 0u);
  // Four jobs are expected: k1 for c, k1 for d, k2 and k3. The replayed k1 request added none.
  EXPECT_EQ(w::parse_persisted_state(read_text(s.state_file())).jobs.size(), 4u);
}

// The quota is 16 * 2^30 = 17179869184 bytes. It is checked against the sum over a client's
// distinct source digests, with the new job included.
TEST(JobStore, QuotaCountsDistinctActiveSources) {
  const std::uint64_t quota = 17179869184ull;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::uint64_t>> active;  // digest, bytes of earlier active jobs
    std::uint64_t new_bytes;
    const char* error;
  };
  // With quota - 100 bytes active, 100 more lands exactly on the limit and passes, while 101 is
  // refused. The repeated digest would exceed the limit if both of its jobs were added up. In the
  // last case ~0ull + 1 would wrap to 0 and look like an empty account, so it has to be caught as
  // an overflow of its own.
  const std::vector<Case> cases = {
      {"exactly the quota", {{hex64('a'), quota - 100}}, 100, nullptr},
      {"one byte more",
       {{hex64('a'), quota - 100}},
       101,
       "active source data exceeds the 16 GiB per-client worker quota"},
      {"same digest twice counts once", {{hex64('a'), quota - 100}, {hex64('a'), quota - 100}}, 100, nullptr},
      {"overflow", {{hex64('a'), ~0ull}}, 1, "worker source quota overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    int n = 0;
    for (const auto& [digest, bytes] : c.active) {
      w::LocalJob j;
      j.id = "job" + std::to_string(n);
      j.client_id = "c";
      // The first job is queued and the second running, so the repeated digest case covers both
      // statuses. n only advances in the manifest call below, which keeps the id, status and key
      // in step.
      j.status = n % 2 ? "running" : "queued";
      j.manifest = manifest("old" + std::to_string(n++), digest, bytes);
      s.store->state.jobs[j.id] = j;
    }
    // Finished jobs and other clients' jobs do not count.
    w::LocalJob done;
    done.id = "zdone";
    done.client_id = "c";
    done.status = "succeeded";
    // This job alone holds the whole quota. If it, or its copy under client x, were counted, the
    // cases that expect success would fail.
    done.manifest = manifest("done", hex64('d'), quota);
    s.store->state.jobs[done.id] = done;
    w::LocalJob foreign = done;
    foreign.id = "zforeign";
    foreign.client_id = "x";
    foreign.status = "queued";
    s.store->state.jobs[foreign.id] = foreign;
    const std::size_t before = s.store->state.jobs.size();
    std::string e = create_error(s, "c", manifest("new", hex64('b'), c.new_bytes));
    if (c.error) {
      EXPECT_EQ(e, c.error);
      // A refused job must leave no record behind.
      EXPECT_EQ(s.store->state.jobs.size(), before);
    } else {
      EXPECT_EQ(e, "");
    }
  }
}

// Creating a job looks for segment files already on disk and marks those present, so a source
// uploaded earlier need not be sent again.
TEST(JobStore, PresenceScanAndSegmentFiles) {
  Scratch s;
  const std::string a = "segment zero bytes", b = "segment one";
  // The digest is given in upper case on purpose: the path check below expects the lower-case
  // folder, so both spellings lead to the same place.
  auto m = manifest("k", hex64('A'), a.size() + b.size(), {segment(0, a), segment(1, b)});
  const std::string p0 = w::segment_file_path(s.dir.str(), "c", m.video.source_sha256, 0, m.segments[0].sha256);
  const std::string p1 = w::segment_file_path(s.dir.str(), "c", m.video.source_sha256, 1, m.segments[1].sha256);
  EXPECT_EQ(fs::path(p0).parent_path(), s.dir / "sources" / zorvela::sha256_hex("c").substr(0, 32) / hex64('a'));
  EXPECT_EQ(fs::path(p0).filename().string().substr(0, 7), "000000-");
  // The index is padded to at least six digits but not cut: 0 becomes 000000, while 1234567 keeps
  // all seven.
  EXPECT_EQ(fs::path(w::segment_file_path(s.dir.str(), "c", hex64('a'), 1234567, hex64('b')))
                .filename()
                .string()
                .substr(0, 8),
            "1234567-");
  // A digest containing path characters throws instead of becoming part of a path.
  EXPECT_THROW(w::segment_file_path(s.dir.str(), "c", "../x", 0, hex64('b')), w::WorkerError);

  struct Case {
    const char* name;
    std::function<void()> lay;
    std::set<std::uint32_t> present;
  };
  // Each case lays out the disk and names the segment indexes that should be found. Only a regular
  // file of the declared length counts: one extra byte, a folder at the path, or a link to a
  // perfectly good file all leave the segment missing.
  const std::vector<Case> cases = {
      {"right sizes",
       [&] {
         w::store_verified_file_now(p0, a, m.segments[0].sha256);
         w::store_verified_file_now(p1, b, m.segments[1].sha256);
       },
       {0, 1}},
      {"wrong size",
       [&] {
         fs::create_directories(fs::path(p0).parent_path());
         write_text(p0, a + "!");
       },
       {}},
      {"folder", [&] { fs::create_directories(p0); }, {}},
      {"link",
       [&] {
         w::store_verified_file_now(p1, b, m.segments[1].sha256);
         fs::rename(p1, p1 + ".real");
         fs::create_symlink(p1 + ".real", p1);
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(s.dir / "sources");
    // Each case uses the same client and key, so without clearing the jobs the second case would
    // get the first case's job back and no new scan.
    s.store->state.jobs.clear();
    c.lay();
    auto job = w::run_task_sync(w::create_job(s.store, "c", m));
    EXPECT_EQ(job.received_segments, c.present);
    // The job is queued only when both of its segments are found; with fewer it waits for uploads.
    EXPECT_EQ(job.status, c.present.size() == 2 ? "queued" : "awaiting_segments");
  }
}

// Storing a file checks the bytes against the digest first, accepts an identical file already in
// place, and refuses to overwrite a different one.
TEST(JobStore, VerifiedFileWrites) {
  TempDir dir;
  const std::string path = (dir / "s" / "000003-x.part").string();
  const std::string bytes = "the bytes";
  // The digest is passed in upper case throughout, which shows that the comparison ignores case.
  std::string upper = zorvela::sha256_hex(bytes);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  try {
    w::store_verified_file_now(path, "other", upper);
    ADD_FAILURE() << "a mismatch was stored";
  } catch (const w::WorkerError& e) {
    EXPECT_EQ(e.message(), "SHA-256 mismatch");
  }
  // The digest is checked before anything touches the disk, so not even the parent folder exists
  // after a mismatch.
  EXPECT_FALSE(fs::exists(dir / "s"));
  w::store_verified_file_now(path, bytes, upper);
  EXPECT_EQ(read_text(path), bytes);
  struct stat first {};
  ::stat(path.c_str(), &first);
  w::store_verified_file_now(path, bytes, upper);
  struct stat second {};
  ::stat(path.c_str(), &second);
  // An unchanged inode and modification time show that storing the same bytes again did not
  // rewrite the file.
  EXPECT_EQ(second.st_ino, first.st_ino);
  EXPECT_EQ(second.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
  // A file of other content, of the same length or not, is refused and left as it is.
  for (const std::string other : {"THE BYTES", "short"}) {
    write_text(path, other);
    try {
      w::store_verified_file_now(path, bytes, upper);
      ADD_FAILURE() << "stored over " << other;
    } catch (const w::WorkerError& e) {
      EXPECT_EQ(e.message(), "existing segment or artifact does not match the manifest");
    }
    EXPECT_EQ(read_text(path), other);
  }
  // Counts entries other than the target, so a temporary file left by the successful or the
  // refused stores would show up here.
  std::size_t leftovers = 0;
  for (const auto& e : fs::directory_iterator(dir / "s")) leftovers += e.path().filename() != "000003-x.part";
  EXPECT_EQ(leftovers, 0u);
  // A folder at the target: the rename fails and its ".partial" stays.
  const fs::path blocked = dir / "s" / "000004-y.part";
  fs::create_directories(blocked);
  try {
    w::store_verified_file_now(blocked.string(), bytes, upper);
    ADD_FAILURE() << "stored over a folder";
  } catch (const w::WorkerError& e) {
    EXPECT_EQ(e.message(), "Is a directory (os error 21)");
  }
  // The temporary file keeps the start of the target's name and ends in .partial. The blocking
  // folder ends in .part, so it is not counted.
  std::size_t partial = 0;
  for (const auto& e : fs::directory_iterator(dir / "s"))
    partial += e.path().extension() == ".partial" && e.path().filename().string().rfind("000004-y.", 0) == 0;
  EXPECT_EQ(partial, 1u);
}

// Walks one job from awaiting uploads through queued and running to cancelled, and checks that
// late or repeated steps do not move it back.
TEST(JobStore, TransitionsAndQueries) {
  Scratch s;
  s.client("c", 1);
  auto job = w::run_task_sync(w::create_job(s.store, "c", manifest("k", hex64('a'), 5, {segment(0, "abcde")})));
  auto id = job.id;
  // Dereferences the result at once, so it may only be used while the job exists; the unknown id
  // further down calls update_job directly.
  auto apply = [&](w::JobChange change) { return *w::run_task_sync(w::update_job(s.store, id, std::move(change))); };
  EXPECT_EQ(apply(w::start_if_queued).status, "awaiting_segments");  // guarded
  // Receiving the last segment does not queue the job by itself; the commit that follows does. A
  // second commit finds it already queued and changes nothing.
  EXPECT_EQ(apply([](w::LocalJob& j) { w::mark_segment_received(j, 0); }).received_segments.size(), 1u);
  EXPECT_EQ(apply(w::commit_if_awaiting).status, "queued");
  EXPECT_EQ(apply(w::commit_if_awaiting).status, "queued");
  EXPECT_EQ(w::run_task_sync(w::next_queued_job(s.store))->id, id);
  EXPECT_EQ(apply(w::start_if_queued).status, "running");
  s.now += 10;
  auto progressed = w::run_task_sync(w::record_job_progress(s.store, id, 42.5, 17));
  EXPECT_EQ(progressed->processed_frames, 17u);
  EXPECT_EQ(progressed->updated_at_ms, s.now);
  EXPECT_EQ(apply(w::cancel_if_active).status, "cancelled");
  // A late success changes nothing but the stamp; nothing is credited.
  s.now += 10;
  // The change function has to check the status itself, because update_job also runs it on a
  // cancelled job and stamps the result even when the function returns early.
  auto late = apply([](w::LocalJob& j) {
    if (j.status != "running") return;
    j.status = "succeeded";
    j.artifacts.push_back({"trajectory.track", "t", 1, "x"});
  });
  EXPECT_EQ(late.status, "cancelled");
  EXPECT_TRUE(late.artifacts.empty());
  EXPECT_EQ(late.updated_at_ms, s.now);
  auto progress_after = w::run_task_sync(w::record_job_progress(s.store, id, 99, 99));
  // Still 17 and not 99: progress reported after cancellation is dropped.
  EXPECT_EQ(progress_after->processed_frames, 17u);
  EXPECT_FALSE(w::run_task_sync(w::update_job(s.store, "missing", w::cancel_if_active)));

  // Two queued jobs stamped alike: the smaller id first.
  for (const char* qid : {"q-b", "q-a"}) {
    w::LocalJob q;
    q.id = qid;
    q.status = "queued";
    q.created_at_ms = 7;
    s.store->state.jobs[qid] = q;
  }
  EXPECT_EQ(w::run_task_sync(w::next_queued_job(s.store))->id, "q-a");

  // The counter stops at its maximum. Plain addition of 5 to ~0ull would wrap round to 4.
  w::run_task_sync(w::credit_client_frames(s.store, "c", ~0ull));
  w::run_task_sync(w::credit_client_frames(s.store, "c", 5));
  EXPECT_EQ(s.store->state.clients["c"].processed_frames, ~0ull);

  EXPECT_THROW(w::find_manifest_segment(s.dir.str(), job, 9), w::WorkerError);
  EXPECT_EQ(w::artifact_path("/d", "j", "n"), "/d/jobs/j/result/n");

  // Here job is still the copy returned at creation, so the view shows a job without an error. The
  // key list is exact: a field added, dropped or renamed in the status JSON fails the test.
  auto view = w::job_status_json(job);
  std::vector<std::string> keys;
  for (auto it = view.begin(); it != view.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"artifacts", "client_id", "compute_ms", "created_at_ms", "detector_id",
                                      "diagnostics", "error", "id", "manifest", "processed_frames", "progress_percent",
                                      "received_segments", "runtime_device", "status", "updated_at_ms"}));
  // Without an error the key is still present and holds null, and the progress stays a
  // floating-point number even when its value is whole.
  EXPECT_TRUE(view["error"].is_null());
  EXPECT_TRUE(view["progress_percent"].is_number_float());
  EXPECT_EQ(view["manifest"].begin().key(), "client_instance_id");
  EXPECT_EQ(view["manifest"]["video"].begin().key(), "cloud_project_id");

  // Acknowledgement removes the record and its folder.
  ASSERT_TRUE(fs::exists(s.dir / "jobs" / id));
  EXPECT_TRUE(w::run_task_sync(w::finish_or_clear_job(s.store, id)));
  EXPECT_FALSE(fs::exists(s.dir / "jobs" / id));
  // The record is already gone, so a repeated acknowledgement reports false instead of failing.
  EXPECT_FALSE(w::run_task_sync(w::finish_or_clear_job(s.store, id)));
}

// Revoking the owner clears its token, cancels its unfinished jobs and passes ownership to the
// remaining client that paired first: three, paired at 3, comes before five, paired at 5.
TEST(JobStore, RevocationHandsOwnershipOn) {
  Scratch s;
  s.client("owner", 1, true);
  s.client("five", 5);
  s.client("three", 3);
  // One job for each unfinished status and one finished job, which must keep its result.
  for (const auto& [jid, status] : std::vector<std::pair<std::string, std::string>>{
           {"j1", "awaiting_segments"}, {"j2", "queued"}, {"j3", "running"}, {"j4", "succeeded"}}) {
    w::LocalJob j;
    j.id = jid;
    j.client_id = "owner";
    j.status = status;
    s.store->state.jobs[jid] = j;
  }
  w::LocalJob foreign;
  foreign.id = "j5";
  foreign.client_id = "five";
  foreign.status = "queued";
  s.store->state.jobs["j5"] = foreign;
  EXPECT_TRUE(w::run_task_sync(w::revoke_client(s.store, "owner")));
  const auto& owner = s.store->state.clients["owner"];
  EXPECT_TRUE(owner.token_sha256.empty());
  EXPECT_FALSE(owner.is_owner);
  EXPECT_EQ(owner.revoked_at_ms, s.now);
  EXPECT_TRUE(s.store->state.clients["three"].is_owner);
  EXPECT_FALSE(s.store->state.clients["five"].is_owner);
  for (const char* jid : {"j1", "j2", "j3"}) {
    EXPECT_EQ(s.store->state.jobs[jid].status, "cancelled");
    EXPECT_EQ(s.store->state.jobs[jid].error, std::string(w::kRevokedMessage));
  }
  EXPECT_EQ(s.store->state.jobs["j4"].status, "succeeded");
  EXPECT_EQ(s.store->state.jobs["j5"].status, "queued");
  EXPECT_TRUE(w::run_task_sync(w::client_is_owner(s.store, "three")));
  EXPECT_FALSE(w::run_task_sync(w::client_is_owner(s.store, "owner")));
  struct stat saved {};
  ::stat(s.state_file().c_str(), &saved);
  // A client already revoked gives false, and the unchanged inode shows that the state file was
  // not replaced.
  EXPECT_FALSE(w::run_task_sync(w::revoke_client(s.store, "owner")));
  struct stat again {};
  ::stat(s.state_file().c_str(), &again);
  EXPECT_EQ(again.st_ino, saved.st_ino);
}

TEST(JobStore, TaskDeeperThanTheStateFileHoldsIsRefused) {
  Scratch s;
  // Wraps a number in the given count of arrays, so deep(2) is [[1]]. A depth of 123 is accepted
  // and 124 is refused, which pins the limit from both sides.
  auto deep = [](int levels) {
    zorvela::json::Value v = 1;
    for (int i = 0; i < levels; ++i) v = zorvela::json::Value::array({v});
    return v;
  };
  auto ok = manifest("k", hex64('a'), 1);
  ok.task = deep(123);
  auto job = w::run_task_sync(w::create_job(s.store, "c", ok));
  // Uses a new key, since k would return the job created above before the deeper task could be
  // tested.
  auto deeper = manifest("k2", hex64('a'), 1);
  deeper.task = deep(124);
  EXPECT_EQ(create_error(s, "c", deeper), "job task nesting exceeds the worker state limit");
  // What was saved reads back.
  EXPECT_EQ(w::parse_persisted_state(read_text(s.state_file())).jobs.count(job.id), 1u);
}

TEST(JobStore, SweepExpiresJobsFoldersAndSources) {
  Scratch s;
  struct JobCase {
    const char* id;
    const char* status;
    w::Stamp age;
    bool stays;
  };
  // Finished jobs expire at 24 hours, 86400000 ms, and waiting ones at 6 hours, 21600000 ms. A job
  // exactly at its limit goes and one a millisecond younger stays. Queued and running jobs stay
  // whatever their age, here more than ten days.
  const std::vector<JobCase> jobs = {
      {"a-succeeded-young", "succeeded", 86399999, true},
      {"b-succeeded-old", "succeeded", 86400000, false},
      {"c-failed-old", "failed", 86400000, false},
      {"d-awaiting-6h", "awaiting_segments", 21600000, false},
      {"e-awaiting-young", "awaiting_segments", 21599999, true},
      {"f-queued-ancient", "queued", 900000000, true},
      {"g-running-ancient", "running", 900000000, true},
      {"h-future", "cancelled", 0, true},
  };
  for (const auto& c : jobs) {
    w::LocalJob j;
    j.id = c.id;
    j.client_id = "c";
    j.status = c.status;
    // Jobs that stay share source a and those that expire share source b, so folder b loses its
    // last reference during the same sweep that later removes it.
    j.manifest = manifest(c.id, hex64(c.stays ? 'a' : 'b'), 1);
    // The last job is stamped a second ahead of the clock and must count as age 0, not as very
    // old.
    j.updated_at_ms = std::string(c.id) == "h-future" ? s.now + 1000 : s.now - c.age;
    s.store->state.jobs[c.id] = j;
    fs::create_directories(s.dir / "jobs" / c.id);
  }
  fs::create_directories(s.dir / "jobs" / "orphan-folder");
  // Source folders: one referenced, one unreferenced and old, one unreferenced and recent.
  auto source = [&](char digest) {
    auto p = fs::path(w::segment_file_path(s.dir.str(), "c", hex64(digest), 0, hex64('f'))).parent_path();
    fs::create_directories(p);
    write_text(p / "000000-x.part", "x");
    return p;
  };
  auto referenced = source('a');
  auto old_unreferenced = source('b');
  auto recent_unreferenced = source('e');
  // A plain file where client folders are expected must be skipped, neither entered nor deleted.
  write_text(s.dir / "sources" / "stray-file", "kept");
  auto set_age = [&](const fs::path& p, w::Stamp age_ms) {
    // utime takes whole seconds. The ages used here are multiples of 1000 ms, so nothing is
    // rounded: 1000000000 - 86400000 = 913600000 ms becomes 913600 s, exactly at the limit.
    const auto when = static_cast<time_t>((s.now - age_ms) / 1000);
    struct utimbuf t {
      when, when
    };
    ::utime(p.c_str(), &t);
  };
  // Ages are set after the files are written, because adding a file to a folder renews the
  // folder's modification time. This one is far past the limit, so only the reference from the
  // jobs keeps it.
  set_age(referenced, 900000000);
  set_age(old_unreferenced, 86400000);
  set_age(recent_unreferenced, 82800000);  // 23 hours
  w::run_task_sync(w::sweep_worker_storage(s.store));
  for (const auto& c : jobs) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(s.store->state.jobs.count(c.id) == 1, c.stays);
    EXPECT_EQ(fs::exists(s.dir / "jobs" / c.id), c.stays);
  }
  // A folder no record names is not the sweep's: it stays.
  EXPECT_TRUE(fs::exists(s.dir / "jobs" / "orphan-folder"));
  // Five records remain: a, e, f, g and h.
  EXPECT_EQ(w::parse_persisted_state(read_text(s.state_file())).jobs.size(), 5u);
  EXPECT_TRUE(fs::exists(referenced));
  EXPECT_TRUE(fs::exists(recent_unreferenced));
  EXPECT_FALSE(fs::exists(old_unreferenced));
  EXPECT_TRUE(fs::exists(s.dir / "sources" / "stray-file"));
  std::size_t left = 0;
  // Only the referenced and the recent folder should remain; one renamed for removal but not
  // deleted would make three.
  for (const auto& e : fs::directory_iterator(old_unreferenced.parent_path())) left += e.is_directory();
  EXPECT_EQ(left, 2u);  // no half-removed folder left behind
  // Nothing due: the state file stays as it is.
  struct stat before {};
  ::stat(s.state_file().c_str(), &before);
  w::run_task_sync(w::sweep_worker_storage(s.store));
  struct stat after {};
  ::stat(s.state_file().c_str(), &after);
  EXPECT_EQ(after.st_ino, before.st_ino);
}
