#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <future>
#include <vector>

#include "testing/support.h"
#include "worker/error.h"
#include "worker/job_store.h"
#include "worker/records.h"
#include "worker/reply.h"
#include "worker/state_file.h"
#include "worker_run.h"

namespace w = zorvela::worker;
namespace rec = zorvela::records;
namespace fs = std::filesystem;
using zorvela::testing::read_text;
using zorvela::testing::TempDir;
using zorvela::testing::write_text;

namespace {

const std::string kVideo =
    R"({"desktop_project_id":"p","cloud_project_id":null,"source_video_id":"v","source_filename":"a.mp4",)"
    R"("source_bytes":10,"source_sha256":"ab","frame_count":null,"frame_width":640,"frame_height":480,"duration_ms":null})";
const std::string kSegment =
    R"({"index":0,"byte_length":10,"sha256":"ab","start_frame":null,"end_frame":null,"start_pts_ms":null,)"
    R"("duration_ms":null,"overlap_frames":0,"independently_decodable":false})";

std::string manifest_json(const std::string& task = "null") {
  return R"({"contract":"zorvela-fish-tracking-worker-v1","target_id":"t","client_instance_id":"c","idempotency_key":"k","video":)" +
         kVideo + R"(,"task":)" + task + R"(,"segments":[)" + kSegment + "]}";
}

std::string job_json(const std::string& id, const std::string& status, const std::string& error = "null",
                     const std::string& task = "null") {
  return R"({"id":")" + id + R"(","client_id":"c","status":")" + status + R"(","manifest":)" + manifest_json(task) +
         R"(,"received_segments":[0],"progress_percent":50.0,"processed_frames":7,"error":)" + error +
         R"(,"artifacts":[],"compute_ms":0,"detector_id":null,"runtime_device":null,"diagnostics":{},"created_at_ms":1,"updated_at_ms":2})";
}

const std::string kClient =
    R"({"id":"c","name":"Desk","token_sha256":"aa","previous_token_sha256":null,"token_rotation_deadline_ms":null,)"
    R"("paired_at_ms":5,"last_seen_at_ms":6,"submitted_jobs":1,"source_bytes":10,"processed_frames":0,"is_owner":true,"revoked_at_ms":null})";

std::string nested(int levels, const std::string& inner = "1") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

std::string state_error(const std::string& text) {
  try {
    w::parse_persisted_state(text);
  } catch (const rec::DecodeError& e) {
    return e.what();
  }
  return "";
}

std::string body_error(const std::string& text) {
  try {
    w::parse_job_manifest_body(text);
  } catch (const rec::DecodeError& e) {
    return std::string(e.data_fault() ? "422 " : "400 ") + e.what();
  }
  return "";
}

std::map<std::string, std::string> lan_env(const TempDir& dir) {
  fs::create_directories(dir / "rt" / "local");
  write_text(dir / "rt" / "local" / "video_track_driver.py", "");
  // Cloud mode against a service that cannot be reached: after the state file
  // step the worker only backs off, with no job loop to take the jobs up.
  return {{"ZORVELA_WORKER_MODE", "wcloud"},
          {"ZORVELA_WORKER_DATA_ROOT", (dir / "data").string()},
          {"ZORVELA_WORKER_RUNTIME_ROOT", (dir / "rt").string()},
          {"ZORVELA_CLOUD_API_URL", "https://127.0.0.1:1/api"},
          {"ZORVELA_CLOUD_WORKER_ID", "worker-1"},
          {"ZORVELA_CLOUD_WORKER_TOKEN", std::string(32, 't')}};
}

}  // namespace

TEST(WorkerStateFile, WritesCompactTextInRecordAndKeyOrder) {
  w::PersistedState empty;
  EXPECT_EQ(w::serialize_persisted_state(empty), R"({"clients":{},"jobs":{}})");
  EXPECT_EQ(w::serialize_persisted_state(empty).size(), 24u);

  const std::string text = R"({"clients":{"b":)" + kClient + R"(,"a":)" + kClient + R"(},"jobs":{"xy":)" +
                           job_json("xy", "queued") + R"(,"x":)" +
                           job_json("x", "queued", R"("quote \" and \n")", R"({"b":1,"a":2.0,"b":3})") + "}}";
  w::PersistedState state = w::parse_persisted_state(text);
  ASSERT_EQ(state.jobs.size(), 2u);
  EXPECT_EQ(state.jobs.at("x").error, "quote \" and \n");
  const std::string written = w::serialize_persisted_state(state);
  EXPECT_LT(written.find(R"("a":{"id":"c")"), written.find(R"("b":{"id":"c")"));
  EXPECT_LT(written.find(R"("x":{"id":"x")"), written.find(R"("xy":{"id":"xy")"));
  EXPECT_NE(written.find(R"("task":{"a":2.0,"b":3})"), std::string::npos);
  EXPECT_NE(written.find(R"("progress_percent":50.0)"), std::string::npos);
  EXPECT_NE(written.find(R"("error":"quote \" and \n")"), std::string::npos);
  EXPECT_EQ(w::serialize_persisted_state(w::parse_persisted_state(written)), written);

  // Absent optional members come back as null; defaults as their values.
  w::LocalJob lean =
      w::parse_persisted_state(
          R"({"clients":{},"jobs":{"j":{"id":"j","client_id":"c","status":"odd word","manifest":)" + manifest_json() +
          R"(,"received_segments":[3,1,3],"progress_percent":50,"processed_frames":0,)"
          R"("artifacts":[],"created_at_ms":0,"updated_at_ms":340282366920938463463374607431768211455}}})")
          .jobs.at("j");
  EXPECT_EQ(lean.received_segments, (std::set<std::uint32_t>{1, 3}));
  EXPECT_EQ(lean.progress_percent, 50.0);
  EXPECT_TRUE(lean.diagnostics.is_null());
  EXPECT_EQ(lean.updated_at_ms, ~w::Stamp(0));
  w::PersistedState lean_state;
  lean_state.jobs["j"] = lean;
  const std::string lean_text = w::serialize_persisted_state(lean_state);
  EXPECT_NE(
      lean_text.find(R"("received_segments":[1,3],"progress_percent":50.0,"processed_frames":0,"error":null,)"
                     R"("artifacts":[],"compute_ms":0,"detector_id":null,"runtime_device":null,"diagnostics":null,)"
                     R"("created_at_ms":0,"updated_at_ms":340282366920938463463374607431768211455})"),
      std::string::npos)
      << lean_text;
}

// Faults of the state file and of a submission body: exact texts and positions.
TEST(WorkerStateFile, ReaderTexts) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const std::string jobs_prefix = R"({"clients":{},"jobs":{"j":)";
  auto job_with = [&](const std::string& member, const std::string& value) {
    std::string j = job_json("j", "queued");
    auto at = j.find("\"" + member + "\":");
    auto end = j.find_first_of(",}", at + member.size() + 3);
    if (value.empty()) {
      j.erase(at, end - at + 1);
    } else {
      j.replace(at, end - at, "\"" + member + "\":" + value);
    }
    return jobs_prefix + j + "}}";
  };
  const std::vector<Case> state_cases = {
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"white space", " \n\t", "EOF while parsing a value at line 2 column 1"},
      {"byte-order mark", "\xEF\xBB\xBF{\"clients\":{},\"jobs\":{}}", "expected value at line 1 column 1"},
      {"trailing text", R"({"clients":{},"jobs":{}} x)", "trailing characters at line 1 column 26"},
      {"without jobs", R"({"clients":{}})", "missing field `jobs` at line 1 column 14"},
      {"without clients", R"({"jobs":{}})", "missing field `clients` at line 1 column 11"},
      {"clients twice", R"({"clients":{},"clients":{},"jobs":{}})", "duplicate field `clients` at line 1 column 23"},
      {"clients as array", R"({"clients":[],"jobs":{}})", "invalid type: sequence, expected a map at line 1 column 11"},
      {"clients null", R"({"clients":null,"jobs":{}})", "invalid type: null, expected a map at line 1 column 15"},
      {"root as number", "3", "invalid type: integer `3`, expected struct PersistedState at line 1 column 1"},
      {"status twice", jobs_prefix + R"({"status":"a","status":"a"}}})",
       "duplicate field `status` at line 1 column 48"},
      {"stamp 2^128", job_with("created_at_ms", "340282366920938463463374607431768211456"), ""},
      {"stamp negative", job_with("created_at_ms", "-1"), ""},
      {"stamp quoted", job_with("created_at_ms", "\"1\""), ""},
      {"stamp with fraction", job_with("created_at_ms", "1.5"), ""},
      {"stamp leading zero", job_with("created_at_ms", "01"), ""},
      {"u64 as 1.0", job_with("processed_frames", "1.0"), ""},
      {"u64 as -1", job_with("processed_frames", "-1"), ""},
      {"compute_ms null", job_with("compute_ms", "null"), ""},
      {"progress null", job_with("progress_percent", "null"), ""},
      {"segment 2^32", job_with("received_segments", "[4294967296]"), ""},
      {"no artifacts", job_with("artifacts", ""), ""},
      {"task 123 deep", job_with("task", nested(123)), "ok"},
      {"task 124 deep", job_with("task", nested(124)), ""},
  };
  std::map<std::string, std::string> got;
  for (const auto& c : state_cases) {
    SCOPED_TRACE(c.name);
    std::string e = state_error(c.text);
    if (c.error == "ok") EXPECT_EQ(e, "");
    else if (!c.error.empty()) EXPECT_EQ(e, c.error);
    else got[c.name] = e;
  }
  auto starts = [&](const char* name, const std::string& prefix) {
    EXPECT_EQ(got[name].rfind(prefix, 0), 0u) << name << ": " << got[name];
  };
  starts("stamp 2^128", "number out of range at line 1 column ");
  starts("stamp negative", "number out of range at line 1 column ");
  starts("stamp quoted", "invalid number at line 1 column ");
  starts("stamp with fraction", "expected `,` or `}` at line 1 column ");
  starts("stamp leading zero", "invalid number at line 1 column ");
  starts("u64 as 1.0", "invalid type: floating point `1.0`, expected u64 at line 1 column ");
  starts("u64 as -1", "invalid value: integer `-1`, expected u64 at line 1 column ");
  starts("compute_ms null", "invalid type: null, expected u64");
  starts("progress null", "invalid type: null, expected f64");
  starts("segment 2^32", "invalid value: integer `4294967296`, expected u32");
  starts("no artifacts", "missing field `artifacts`");
  starts("task 124 deep", "recursion limit exceeded");

  // Positional records in the state file.
  const std::string positional_client = R"({"clients":{"c":["c","n","aa",null,null,5,6,1,2,3]},"jobs":{}})";
  auto client = w::parse_persisted_state(positional_client).clients.at("c");
  EXPECT_EQ(client.processed_frames, 3u);
  EXPECT_FALSE(client.is_owner);
  EXPECT_EQ(w::parse_persisted_state(R"([{},{}])"), w::PersistedState{});
  EXPECT_EQ(state_error(R"({"clients":{"c":["c","n","aa",null,null,5,6,1,2]},"jobs":{}})"),
            "invalid length 9, expected struct ClientRecord with 12 elements at line 1 column 48");

  const std::vector<Case> body_cases = {
      {"six of seven, positional", R"(["zorvela-fish-tracking-worker-v1","t","c","k",)" + kVideo + ",null]",
       "422 invalid length 6, expected struct JobManifest with 7 elements at line 1 column 265"},
      {"no contract", R"({"target_id":"t"})", "422 missing field `contract` at line 1 column 17"},
      {"video without digest",
       R"({"video":{"desktop_project_id":"p","source_video_id":"v","source_filename":"f","source_bytes":1}})",
       "422 video: missing field `source_sha256` at line 1 column 96"},
      {"string as third segment's length",
       manifest_json().replace(
           manifest_json().find(R"("segments":[)"), 12,
           R"("segments":[)" + kSegment + "," + kSegment + R"(,{"index":2,"byte_length":"9")" + "},"),
       ""},
      {"segments null", R"({"segments":null})",
       "422 segments: invalid type: null, expected a sequence at line 1 column 16"},
      {"video null", R"({"video":null})",
       "422 video: invalid type: null, expected struct VideoDescriptor at line 1 column 13"},
      {"u64 as 1e3", R"({"video":{"source_bytes":1e3}})",
       "422 video.source_bytes: invalid type: floating point `1000.0`, expected u64 at line 1 column 28"},
      {"frame width 2^32", R"({"video":{"frame_width":4294967296}})",
       "422 video.frame_width: invalid value: integer `4294967296`, expected u32 at line 1 column 34"},
      {"segment as two values", R"({"segments":[[0,1]]})",
       "422 segments[0]: invalid length 2, expected struct SegmentDescriptor with 9 elements at line 1 column 18"},
      {"segment as ten values", R"({"segments":[[0,1,"a",null,null,null,null,0,false,1]]})",
       "400 segments[0]: trailing characters at line 1 column 51"},
      {"sha256 twice", R"({"segments":[{"sha256":"a","sha256":"a"}]})",
       "422 segments[0]: duplicate field `sha256` at line 1 column 35"},
      {"overlap null", R"({"segments":[{"overlap_frames":null}]})",
       "422 segments[0].overlap_frames: invalid type: null, expected u32 at line 1 column 35"},
      {"task 126 deep", manifest_json(nested(126)), "ok"},
      {"task 127 deep", manifest_json(nested(127)), ""},
      {"trailing text", manifest_json() + " x", ""},
      {"malformed extra member", R"({"extra":[1,}})", "400 extra: expected value at line 1 column 13"},
      {"member name without quotes", R"({"video":{source_bytes:1}})",
       "400 video: key must be a string at line 1 column 11"},
      {"first member after a comma", R"({,"video":{}})", "400 key must be a string at line 1 column 2"},
  };
  for (const auto& c : body_cases) {
    SCOPED_TRACE(c.name);
    std::string e = body_error(c.text);
    if (c.error == "ok") EXPECT_EQ(e, "");
    else if (!c.error.empty()) EXPECT_EQ(e, c.error);
    else got[c.name] = e;
  }
  starts("string as third segment's length", "422 segments[2].byte_length: invalid type: string \"9\", expected u64");
  starts("task 127 deep", "400 task: recursion limit exceeded");
  starts("trailing text", "400 trailing characters");

  // A read manifest: absent task null, defaults, digits case kept.
  auto m = w::parse_job_manifest_body(
      R"({"segments":[[0,1,"AB"]],"video":)" + kVideo +
      R"(,"contract":"c","target_id":"t","client_instance_id":"i","idempotency_key":"k","Video":1})");
  EXPECT_TRUE(m.task.is_null());
  ASSERT_EQ(m.segments.size(), 1u);
  EXPECT_EQ(m.segments[0].sha256, "AB");
  EXPECT_FALSE(m.segments[0].independently_decodable);
  EXPECT_EQ(m.video.frame_width, 640u);
}

TEST(WorkerStateFile, ReplacesOneFileAtomically) {
  TempDir dir;
  EXPECT_EQ(w::replaced_extension("/x/wnet-certificate.pem", "U.partial"), "/x/wnet-certificate.U.partial");
  EXPECT_EQ(w::replaced_extension("/x/connection-code", "U.partial"), "/x/connection-code.U.partial");
  EXPECT_EQ(w::replaced_extension("/x/.hidden", "U.backup"), "/x/.hidden.U.backup");
  const fs::path p = dir / "connection-code";
  w::write_file_atomically(p.string(), "one\n");
  EXPECT_EQ(read_text(p), "one\n");
  struct stat before {};
  ::stat(p.c_str(), &before);
  w::write_file_atomically(p.string(), "one\n");
  struct stat same {};
  ::stat(p.c_str(), &same);
  EXPECT_EQ(same.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(same.st_ino, before.st_ino);
  w::write_file_atomically(p.string(), "two\n", 0600);
  EXPECT_EQ(read_text(p), "two\n");
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) entries += e.path() != p;
  EXPECT_EQ(entries, 0u);
  EXPECT_FALSE(w::restore_interrupted_replacement(p.string()));  // present: nothing to do
}

// A failed replacement reports the system's error and leaves its temporary
// file where it is; the target keeps what it held.
TEST(WorkerStateFile, AFailedReplacementLeavesItsTemporaryFile) {
  auto partials = [](const fs::path& folder) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(folder)) n += e.path().extension() == ".partial";
    return n;
  };
  {
    TempDir dir;
    fs::create_directories(dir / "state.json");
    try {
      w::save_persisted_state(dir.str(), w::PersistedState{});
      ADD_FAILURE() << "saved over a folder";
    } catch (const w::WorkerError& e) {
      EXPECT_EQ(e.message(), "Is a directory (os error 21)");
    }
    EXPECT_EQ(partials(dir.path()), 1u);
  }
  {
    // A file size limit stands in for a full disk: the write stops part way.
    TempDir dir;
    const fs::path p = dir / "connection-code";
    w::write_file_atomically(p.string(), "one\n");
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit before{};
    ::getrlimit(RLIMIT_FSIZE, &before);
    rlimit small = before;
    small.rlim_cur = 4;
    ::setrlimit(RLIMIT_FSIZE, &small);
    bool failed = false;
    try {
      w::write_file_atomically(p.string(), "a longer text\n");
    } catch (const w::WorkerError&) {
      failed = true;
    }
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_TRUE(failed);
    EXPECT_EQ(partials(dir.path()), 1u);
    EXPECT_EQ(read_text(p), "one\n");
  }
}

TEST(WorkerStateFile, StartUpFixturesThroughTheProgram) {
  struct Case {
    const char* name;
    std::optional<std::string> state;  // none: no file
    std::string stderr_text;
    bool rewritten;
  };
  const std::string unavailable;  // started: still running when stopped
  const std::string three_jobs = R"({"clients":{},"jobs":{"a":)" + job_json("a", "running", R"("old error")") +
                                 R"(,"b":)" + job_json("b", "running") + R"(,"c":)" + job_json("c", "queued") +
                                 R"(,"d":)" + job_json("d", "Running") + R"(,"e":)" + job_json("e", " running") + "}}";
  const std::vector<Case> cases = {
      {"missing", std::nullopt, unavailable, false},
      {"empty", "",
       "Error: invalid worker state.json\n\nCaused by:\n    EOF while parsing a value at line 1 column 0\n", false},
      {"white space", "  \n",
       "Error: invalid worker state.json\n\nCaused by:\n    EOF while parsing a value at line 2 column 0\n", false},
      {"byte-order mark", "\xEF\xBB\xBF{\"clients\":{},\"jobs\":{}}",
       "Error: invalid worker state.json\n\nCaused by:\n    expected value at line 1 column 1\n", false},
      {"repeated member", R"({"clients":{},"jobs":{},"jobs":{}})",
       "Error: invalid worker state.json\n\nCaused by:\n    duplicate field `jobs` at line 1 column 30\n", false},
      {"extra member", R"({"note":[1,{"x":null}],"jobs":{},"clients":{}})", unavailable, false},
      {"array form", R"([{},{}])", unavailable, false},
      {"nothing running", R"({"clients":{},"jobs":{"c":)" + job_json("c", "queued") + "}} ", unavailable, false},
      {"two running", three_jobs, unavailable, true},
  };
  // A worker that starts is watched for its whole second and a half; the
  // cases' workers run side by side, each in a folder of its own.
  struct Run {
    TempDir dir;
    struct stat before {};
    w::Stamp started = 0;
    std::future<zorvela::proc::RunResult> result;
  };
  std::vector<Run> runs(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto& run = runs[i];
    auto env = lan_env(run.dir);
    fs::create_directories(run.dir / "data");
    const fs::path state = run.dir / "data" / "state.json";
    if (cases[i].state) write_text(state, *cases[i].state);
    ::stat(state.c_str(), &run.before);
    run.started = w::now_ms();
    // A worker that refuses its state has as long as it needs to say so,
    // however loaded the machine.
    const std::chrono::milliseconds limit{cases[i].stderr_text.empty() ? 1500 : 60000};
    run.result = std::async(std::launch::async, [env, limit] { return worker_test::run_worker({}, env, limit); });
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const TempDir& dir = runs[i].dir;
    const fs::path state = dir / "data" / "state.json";
    const struct stat& before = runs[i].before;
    const w::Stamp started = runs[i].started;
    auto r = runs[i].result.get();
    EXPECT_EQ(r.timed_out, c.stderr_text.empty());
    if (!r.timed_out) {
      EXPECT_EQ(r.exit_code, 1);
    }
    EXPECT_EQ(r.err, c.stderr_text);
    if (!c.state) {
      EXPECT_FALSE(fs::exists(state));
      continue;
    }
    struct stat after {};
    ::stat(state.c_str(), &after);
    EXPECT_EQ(after.st_ino != before.st_ino, c.rewritten);
    if (!c.rewritten) {
      EXPECT_EQ(read_text(state), *c.state);
      continue;
    }
    for (const auto& e : fs::directory_iterator(dir / "data"))
      EXPECT_EQ(e.path().extension(), e.path().filename() == "state.json" ? ".json" : "") << e.path();
    auto loaded = w::parse_persisted_state(read_text(state));
    for (const char* id : {"a", "b"}) {
      const auto& job = loaded.jobs.at(id);
      EXPECT_EQ(job.status, "queued");
      EXPECT_EQ(job.error, std::string(w::kRequeueMessage));
      EXPECT_GE(job.updated_at_ms, started);
      EXPECT_EQ(job.processed_frames, 7u);
      EXPECT_EQ(job.progress_percent, 50.0);
    }
    EXPECT_EQ(w::kRequeueMessage.size(), 79u);
    EXPECT_EQ(loaded.jobs.at("c").updated_at_ms, 2u);
    EXPECT_EQ(loaded.jobs.at("d").status, "Running");
    EXPECT_EQ(loaded.jobs.at("e").status, " running");
  }
}

TEST(WorkerErrors, ShortFullAndReportForms) {
  auto base = w::error_from_message("M");
  EXPECT_EQ(w::full_text(base), "M");
  auto twice = w::error_with_context(w::error_with_context(base, "X"), "Y");
  EXPECT_EQ(w::short_text(twice), "Y");
  EXPECT_EQ(w::full_text(twice), "Y: X: M");
  EXPECT_EQ(w::report_text(twice), "Y\n\nCaused by:\n    0: X\n    1: M");
  EXPECT_EQ(w::report_text(w::error_with_context(w::error_from_message("a\nb"), "top")),
            "top\n\nCaused by:\n    a\n    b");
  EXPECT_EQ(w::report_text(w::WorkerError("top", {"x\ny", "z"})), "top\n\nCaused by:\n    0: x\n       y\n    1: z");
  EXPECT_EQ(w::os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(w::file_read_error_text("/a/b.pem", 2),
            "failed to read from file `/a/b.pem`: No such file or directory (os error 2)");

  auto reply = w::error_response({409, "a \"quote\"\nand a line"});
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(reply.content_type, "application/json");
  EXPECT_EQ(reply.body, R"({"error":"a \"quote\"\nand a line"})");
  zorvela::json::Value v = zorvela::json::Value::object();
  v["b"] = 2.0;
  v["a"] = {{"z", 1}, {"y", "\x01/\x7f\xc3\xa9"}};
  EXPECT_EQ(w::json_response(v).body, "{\"a\":{\"y\":\"\\u0001/\x7f\xc3\xa9\",\"z\":1},\"b\":2.0}");
  EXPECT_TRUE(w::is_json_media_type("application/json; charset=utf-8"));
  EXPECT_TRUE(w::is_json_media_type("application/problem+json"));
  EXPECT_FALSE(w::is_json_media_type("text/plain"));
  EXPECT_FALSE(w::is_json_media_type("application/jsonx"));
  EXPECT_EQ(w::refuse_body_too_long().body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(w::refuse_media_type().status, 415);
  EXPECT_EQ(w::refuse_media_type().content_type, "text/plain; charset=utf-8");
}

// A client's entry as the state file holds it: the members each form takes,
// the defaults of the four that may be left out, and the faults that refuse
// the whole file.
TEST(WorkerStateFile, ClientRecordForms) {
  struct Case {
    const char* name;
    std::string record;  // the value of the entry "c"
    std::string error;   // "": loads; otherwise the text the fault starts with
  };
  auto with = [](const std::string& member, const std::string& value) {
    std::string r = kClient;
    const auto at = r.find("\"" + member + "\":");
    const auto end = r.find_first_of(",}", at + member.size() + 3);
    if (value.empty()) r.erase(at, end - at + (r[end] == ',' ? 1 : 0));
    else r.replace(at, end - at, "\"" + member + "\":" + value);
    if (r.find(",}") != std::string::npos) r.replace(r.find(",}"), 2, "}");
    return r;
  };
  auto without = [](std::initializer_list<const char*> members) {
    std::string r = kClient;
    for (const char* m : members) r.erase(r.find(m), std::strlen(m));
    return r;
  };
  const std::string u128_max = "340282366920938463463374607431768211455";
  const std::vector<Case> cases = {
      {"is_owner null", with("is_owner", "null"), "invalid type: null, expected a boolean"},
      {"revoked_at_ms null", with("revoked_at_ms", "null"), ""},
      {"paired 0", with("paired_at_ms", "0"), ""},
      {"paired 2^128-1", with("paired_at_ms", u128_max), ""},
      {"paired 2^128", with("paired_at_ms", "340282366920938463463374607431768211456"), "number out of range"},
      {"paired negative", with("paired_at_ms", "-1"), "number out of range"},
      {"paired quoted", with("paired_at_ms", "\"5\""), "invalid number"},
      {"paired fraction", with("paired_at_ms", "5.0"), "expected `,` or `}`"},
      {"paired exponent", with("paired_at_ms", "5e3"), "expected `,` or `}`"},
      {"jobs 2^64-1", with("submitted_jobs", "18446744073709551615"), ""},
      {"jobs 2^64", with("submitted_jobs", "18446744073709551616"), "invalid type: floating point"},
      {"jobs negative", with("submitted_jobs", "-1"), "invalid value: integer `-1`, expected u64"},
      {"name null", with("name", "null"), "invalid type: null, expected a string"},
      {"no paired, no source_bytes", without({"\"paired_at_ms\":5,", "\"source_bytes\":10,"}),
       "missing field `paired_at_ms`"},
      {"no id, no name", without({R"("id":"c",)", R"("name":"Desk",)"}), "missing field `id`"},
      {"token twice", with("token_sha256", R"("aa","token_sha256":"bb")"), "duplicate field `token_sha256`"},
      {"revoked null then again", with("revoked_at_ms", "null,\"revoked_at_ms\":1"), "duplicate field `revoked_at_ms`"},
      {"a string", R"("c")", "invalid type: string \"c\", expected struct ClientRecord"},
      {"paired leading zero", with("paired_at_ms", "05"), "invalid number"},
      {"paired null", with("paired_at_ms", "null"), "invalid number"},
      {"jobs fraction", with("submitted_jobs", "1.0"), "invalid type: floating point"},
      {"jobs exponent", with("submitted_jobs", "1e0"), "invalid type: floating point"},
      {"owner as text", with("is_owner", "\"true\""), "invalid type: string"},
      {"previous digest a number", with("previous_token_sha256", "5"), "invalid type: integer"},
      {"the twelve values in order", R"(["c","Desk","aa",null,null,5,6,1,10,0,true,null])", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string e = state_error(R"({"clients":{"c":)" + c.record + R"(},"jobs":{}})");
    if (c.error.empty()) EXPECT_EQ(e, "");
    else EXPECT_EQ(e.rfind(c.error, 0), 0u) << e;
  }

  // The four members that may be left out, and a member of no such name
  // (Name is not name): loaded with their defaults, saved with all twelve.
  std::string bare = without({R"("previous_token_sha256":null,)", R"("token_rotation_deadline_ms":null,)",
                              R"(,"is_owner":true)", R"(,"revoked_at_ms":null)"});
  bare.insert(1, R"("Name":{"x":[1]},)");
  const auto loaded = w::parse_persisted_state(R"({"clients":{"c":)" + bare + R"(},"jobs":{}})");
  const auto& client = loaded.clients.at("c");
  EXPECT_EQ(client.name, "Desk");
  EXPECT_FALSE(client.previous_token_sha256 || client.token_rotation_deadline_ms || client.revoked_at_ms);
  EXPECT_FALSE(client.is_owner);
  EXPECT_NE(w::serialize_persisted_state(loaded).find(
                R"("previous_token_sha256":null,"token_rotation_deadline_ms":null,"paired_at_ms":5,)"),
            std::string::npos);
  EXPECT_EQ(w::serialize_persisted_state(loaded).find("Name"), std::string::npos);

  // Two entries of one name: the later stands; an entry is filed under its
  // name whatever its id says; a name with a quote and a line break reads back.
  w::PersistedState state;
  w::ClientRecord odd = client;
  odd.id = "other";
  odd.name = "De\"sk\n";
  state.clients["c"] = odd;
  const std::string text = w::serialize_persisted_state(state);
  EXPECT_NE(text.find(R"("name":"De\"sk\n")"), std::string::npos) << text;
  EXPECT_EQ(w::parse_persisted_state(text), state);
  const auto twice = w::parse_persisted_state(R"({"clients":{"c":)" + kClient + R"(,"c":)" +
                                              with("name", R"("Later")") + R"(},"jobs":{}})");
  EXPECT_EQ(twice.clients.at("c").name, "Later");
}
