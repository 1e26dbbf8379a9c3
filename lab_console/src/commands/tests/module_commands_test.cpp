/*
 * Runs the arena audit and stream offset commands against Python modules and checks the arguments
 * passed, the report returned and the exact failure texts. Some tests point ZORVELA_RUNTIME_ROOT
 * at the built runtime and use generated clips; others install a small script that echoes its
 * input or fails as FAKE_MODE says. The runtime root, interpreter and mode travel through
 * environment variables, which belong to the whole process, so a test must set them before it
 * calls invoke. The script logs its runs in a file, which lets tests prove that a rejected call
 * started nothing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "command_harness.h"
#include "commands/take_commands.h"
#include "testing/support.h"

namespace zc = zorvela::commands;
namespace zt = zorvela::testing;
namespace json = zorvela::json;
namespace stdfs = std::filesystem;
using zc::testing::failure;
using zc::testing::invoke;
using zc::testing::ok;

namespace {

// Stands in for a module: behaves as FAKE_MODE says and notes every run in the working folder.
const char* kFakeModule = R"(import json, os, sys
args = sys.argv[1:]
with open("runs.txt", "a") as f:
    f.write("run\n")
mode = os.environ.get("FAKE_MODE", "echo")
if mode == "echo":
    take = None
    if "--take" in args:
        path = args[args.index("--take") + 1]
        with open(path, encoding="utf-8") as f:
            take = f.read()
    print(json.dumps({"args": args, "cwd": os.getcwd(), "take": take}))
elif mode == "fail":
    print(json.dumps({"schema": "zorvela-arena-check-v1"}))
    sys.stderr.buffer.write(("\u00e9" * 4100 + "END\n").encode("utf-8"))
    sys.exit(3)
elif mode == "blank":
    print("   ")
    sys.stderr.write("  warn  \n")
elif mode == "notjson":
    print("nope")
    sys.stderr.write("why")
elif mode == "trailing":
    print('{"a": 1} {"b": 2}')
    sys.stderr.write("\n\n  first\nsecond  \n\n")
elif mode == "badbytes":
    sys.stdout.buffer.write(b'  {"k": "\xff"}  ')
)";

// Shared ground for the module tests: a temporary folder, a short clip and helpers for payloads
// and the fake runtime. A test must choose its runtime, built or fake, before its first command.
struct ModuleCommands : ::testing::Test {
  zt::TempDir dir;
  // runtime stays empty until fake_runtime fills it, and runs() depends on it. audit() reads video
  // at the time of the call, so a test may switch clips by assigning it.
  stdfs::path runtime, video;

  // Clears FAKE_MODE because the failure tests leave it set, and a later test in the same process
  // would otherwise get a failing module in place of the echo.
  void SetUp() override {
    ::setenv("ZORVELA_PYTHON", ZORVELA_TEST_PYTHON, 1);
    ::unsetenv("FAKE_MODE");
    video = dir / "clip.avi";
    zc::testing::write_clip(video, 30);
  }
  // A runtime whose local folder holds the named fake scripts.
  void fake_runtime(std::initializer_list<const char*> modules) {
    runtime = dir / "runtime";
    stdfs::create_directories(runtime / "local");
    // The same script is installed under each given name, so the file name decides which command
    // finds it, and FAKE_MODE decides what it does.
    for (const char* m : modules) zt::write_text(runtime / "local" / (std::string(m) + ".py"), kFakeModule);
    ::setenv("ZORVELA_RUNTIME_ROOT", runtime.c_str(), 1);
  }
  // Counts lines in runs.txt, one for each start of the script. The script opens that file by a
  // relative name, so the count relies on the module being started in the runtime folder. No file
  // means no run.
  int runs() {
    std::error_code ec;
    if (!stdfs::exists(runtime / "runs.txt", ec)) return 0;
    auto text = zt::read_text(runtime / "runs.txt");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  // Builds the payload for an audit of the current clip. The rectangle may be any JSON value, so
  // malformed ones can be sent too, and the extras are set last and would replace a member of the
  // same name.
  json::Value audit(json::Value rect, std::initializer_list<std::pair<const char*, json::Value>> extra = {}) {
    json::Value v = {{"videoPath", video.string()}, {"arenaRect", std::move(rect)}};
    for (const auto& [k, x] : extra) v[k] = x;
    return v;
  }
};

json::Value rect(double x, double y, double w, double h) { return {{"x", x}, {"y", y}, {"width", w}, {"height", h}}; }

TEST_F(ModuleCommands, ArenaAuditReturnsTheReportOfTheBuiltModule) {
  ::setenv("ZORVELA_RUNTIME_ROOT", ZORVELA_TEST_RUNTIME_ROOT, 1);
  auto report = ok(invoke("local_audit_video_arena", audit(rect(0, 0, 100, 100), {{"sampleStrideFrames", 2}})));
  ASSERT_TRUE(report.is_object()) << zorvela::json::dumps(report);
  EXPECT_EQ(report["schema"], "zorvela-arena-check-v1");
  EXPECT_EQ(report["sampling"]["stride_frames"], 2);
  EXPECT_EQ(report["arena_rect_percent"]["width"], 100.0);
  EXPECT_EQ(report["video"]["path"], video.string());
  EXPECT_TRUE(report.contains("suggested_rect_percent"));
  // The module's report as any JSON value is written: members in key order at every depth.
  for (const json::Value* object : {&report, &report["sampling"], &report["video"]}) {
    // Keys are gathered in iteration order, which is the order they are written in; a report that
    // kept the module's own order would fail the sorted check.
    std::vector<std::string> keys;
    for (auto it = object->begin(); it != object->end(); ++it) keys.push_back(it.key());
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << zorvela::json::dumps(*object);
  }
}

// What the zone editor reads of the report beside its verdict: a fish that
// touches the frame's top edge is inside an arena of the whole frame, crosses
// the edge of one drawn a few pixels in (its centre still inside), and a still
// clip shows no motion at all; the last two fail alike.
TEST_F(ModuleCommands, ArenaAuditTellsAnEdgeCrossingFromNoMotion) {
  ::setenv("ZORVELA_RUNTIME_ROOT", ZORVELA_TEST_RUNTIME_ROOT, 1);
  auto clip = [&](const std::string& name, bool moving) {
    const stdfs::path path = dir / name;
    cv::VideoWriter writer(path.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10.0, cv::Size(96, 64));
    EXPECT_TRUE(writer.isOpened()) << path;
    for (int i = 0; i < 30; ++i) {
      cv::Mat f(64, 96, CV_8UC3, cv::Scalar(200, 200, 200));
      // The centre sits at row 4 with a half-height of 5, so the body reaches past row 0 and
      // touches the top edge. When moving, it goes 2 pixels right per frame, from column 20 to 78,
      // well clear of both sides.
      cv::ellipse(f, cv::Point(20 + (moving ? 2 * i : 0), 4), cv::Size(7, 5), 0, 0, 360, cv::Scalar(25, 25, 25),
                  cv::FILLED);
      writer.write(f);
    }
    // The writer is destroyed as the lambda returns, which closes the file, so the clip is
    // complete before a command opens it.
    return path;
  };
  const stdfs::path edge = clip("edge.avi", true), still = clip("still.avi", false);
  // The inset arena starts 5 percent down a 64-pixel frame, at 3.2 pixels. The centre at row 4 is
  // inside while the top of the body is not, which gives clipped without outside. The still clip
  // fails with all three flags false, so the motion count is what separates the two failures.
  struct Case {
    const char* name;
    stdfs::path video;
    json::Value arena;
    std::string status;
    bool motion, outside, clipped;
  } cases[] = {
      {"whole frame", edge, rect(0, 0, 100, 100), "passed", true, false, false},
      {"a few pixels in", edge, rect(3, 5, 94, 90), "failed", true, false, true},
      {"still clip", still, rect(0, 0, 100, 100), "failed", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    video = c.video;
    auto report = ok(invoke("local_audit_video_arena", audit(c.arena, {{"sampleStrideFrames", 2}})));
    ASSERT_TRUE(report.is_object()) << zorvela::json::dumps(report);
    const json::Value& m = report["motion"];
    EXPECT_EQ(report["status"], c.status) << zorvela::json::dumps(report);
    // Counts are compared with zero alone, so the test does not depend on how many observations
    // the detector makes.
    EXPECT_EQ(m["observations"].get<std::int64_t>() > 0, c.motion) << zorvela::json::dumps(m);
    EXPECT_EQ(m["outside_center_count"].get<std::int64_t>() > 0, c.outside) << zorvela::json::dumps(m);
    EXPECT_EQ(m["clipped_body_count"].get<std::int64_t>() > 0, c.clipped) << zorvela::json::dumps(m);
  }
}

TEST_F(ModuleCommands, ArenaAuditChecksItsArgumentsBeforeAnyRun) {
  // The script is installed although it must not run: with a working module in place, the zero at
  // the end can come from nothing but the argument checks.
  fake_runtime({"arena_check"});
  json::Value string_x = rect(10, 10, 10, 10);
  string_x["x"] = "10";
  json::Value no_height = rect(10, 10, 10, 10);
  no_height.erase("height");
  // The first case has two faults, a folder as video and a rectangle that is text, and the video
  // is reported, so it is checked first. The sums matter as well as the single fields: 50 + 50.001
  // and 90 + 10.5 both pass 100. A width of zero is refused too.
  struct Case {
    json::Value payload;
    std::string error;
  } cases[] = {
      {{{"videoPath", dir.path().string()}, {"arenaRect", "not even"}}, "Video does not exist: " + dir.path().string()},
      {audit(json::Value::array()), "Arena rectangle must be an object"},
      {audit(string_x), "Arena rectangle field x must be a finite number"},
      {audit(no_height), "Arena rectangle field height must be a finite number"},
      {audit(rect(50, 0, 50.001, 10)), "Arena rectangle must fit inside the 0..100 percent frame"},
      {audit(rect(0, 0, 0, 10)), "Arena rectangle must fit inside the 0..100 percent frame"},
      {audit(rect(-0.5, 0, 10, 10)), "Arena rectangle must fit inside the 0..100 percent frame"},
      {audit(rect(0, 90, 10, 10.5)), "Arena rectangle must fit inside the 0..100 percent frame"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(invoke("local_audit_video_arena", c.payload)), c.error);
  for (const char* key : {"expectedAnimalCount", "sampleStrideFrames"})
    for (const json::Value& bad : {json::Value(-1), json::Value(2.5)}) {
      // Negative and fractional numbers are refused as the arguments are read, with the key named
      // in the text. They are not rounded or moved into range.
      auto text = failure(invoke("local_audit_video_arena", audit(rect(0, 0, 10, 10), {{key, bad}})));
      EXPECT_EQ(text.rfind(std::string("invalid args `") + key + "`", 0), 0u) << text;
    }
  EXPECT_EQ(runs(), 0);
}

TEST_F(ModuleCommands, ArenaAuditPassesItsOptionsInOrder) {
  fake_runtime({"arena_check"});
  // Absent options become 1 animal and a stride of 10. Given ones are moved into range: 0 becomes
  // 1 for both, 250 animals become 100 and a stride of 50000 becomes 10000. The third rectangle
  // reaches 50 + 50.00005 = 100.00005 and is still accepted, so the limit of 100 has a small
  // tolerance. Its height of 1e-7 must be written without an exponent.
  struct Case {
    json::Value rect, animals, stride;
    std::string rect_text, animals_text, stride_text;
  } cases[] = {
      {rect(0, 0, 100, 100), nullptr, nullptr, "0:0:100:100", "1", "10"},
      {rect(10, 20.5, 60, 70), 0, 0, "10:20.5:60:70", "1", "1"},
      {rect(50, 0.000001, 50.00005, 1e-7), 250, 50000, "50:0.000001:50.00005:0.0000001", "100", "10000"},
      {rect(1, 2, 3, 4), 7, 33, "1:2:3:4", "7", "33"},
  };
  for (const auto& c : cases) {
    json::Value payload = audit(c.rect);
    // A null in the table means that the key is left out of the payload, so the default is tested
    // and not an explicit null.
    if (!c.animals.is_null()) payload["expectedAnimalCount"] = c.animals;
    if (!c.stride.is_null()) payload["sampleStrideFrames"] = c.stride;
    auto reply = ok(invoke("local_audit_video_arena", payload));
    json::Value expected = {"--video",      video.string(),           "--rect",     c.rect_text, "--expected-animals",
                            c.animals_text, "--sample-stride-frames", c.stride_text};
    EXPECT_EQ(reply["args"], expected);
    // The script reports its folder with links resolved, so the expected path is made canonical
    // before the comparison.
    EXPECT_EQ(stdfs::path(reply["cwd"].get<std::string>()), stdfs::canonical(runtime));
  }
}

TEST_F(ModuleCommands, ArenaAuditFailureTexts) {
  fake_runtime({"arena_check"});
  ::setenv("FAKE_MODE", "fail", 1);
  auto text = failure(invoke("local_audit_video_arena", audit(rect(0, 0, 10, 10))));
  // The last 4000 characters of the stderr text, counted as characters.
  std::string tail;
  // The script writes 4100 two-byte characters, then END and a line break. Once the break is
  // trimmed, the last 4000 characters are 3997 of them and the three letters of END.
  for (int i = 0; i < 3997; ++i) tail += "\xC3\xA9";
  EXPECT_EQ(text, "Arena preflight exited with code Some(3). " + tail + "END");

  ::setenv("FAKE_MODE", "blank", 1);
  // Output of spaces counts as none, even with exit code 0, and the trimmed stderr text is added
  // to explain it.
  EXPECT_EQ(failure(invoke("local_audit_video_arena", audit(rect(0, 0, 10, 10)))),
            "Arena preflight returned no result. warn");
  ::setenv("FAKE_MODE", "notjson", 1);
  text = failure(invoke("local_audit_video_arena", audit(rect(0, 0, 10, 10))));
  EXPECT_EQ(text.rfind("Arena preflight returned invalid JSON: ", 0), 0u) << text;
  EXPECT_EQ(text.substr(text.size() - 5), ". why");
  // Invalid UTF-8 in the output reads as U+FFFD.
  ::setenv("FAKE_MODE", "badbytes", 1);
  EXPECT_EQ(ok(invoke("local_audit_video_arena", audit(rect(0, 0, 10, 10))))["k"], "\xEF\xBF\xBD");

  // The script is removed while the runtime folder stays, so the error is about the missing
  // entrypoint and names the folder that was searched.
  stdfs::remove(runtime / "local" / "arena_check.py");
  EXPECT_EQ(failure(invoke("local_audit_video_arena", audit(rect(0, 0, 10, 10)))),
            "Python entrypoint arena_check is missing from " + (stdfs::canonical(runtime) / "local").string());
}

// A generated two-camera take (30 fps, a flash of three frames, two frames
// later in the second camera) through the built module.
TEST_F(ModuleCommands, OffsetsOfAGeneratedTakeFromTheBuiltModule) {
  ::setenv("ZORVELA_RUNTIME_ROOT", ZORVELA_TEST_RUNTIME_ROOT, 1);
  zorvela::proc::SpawnOptions gen;
  gen.argv = {ZORVELA_TEST_PYTHON,
              ZORVELA_TEST_SOURCE_DIR "/tools/testing/two_view_scene.py",
              dir.str(),
              "--frames",
              "40",
              "--fish",
              "2",
              "--lags",
              "0,2",
              "--flash-frame",
              "12"};
  // Writes the clips and the take file into the test folder. The assertion on the exit code stops
  // the test here, with the generator's stderr, before it reads a take that was not made.
  auto g = zorvela::proc::run(gen);
  ASSERT_EQ(g.exit_code, 0) << g.err;
  const std::string take = zt::read_text(dir / "twoview.take.json");
  // A private temporary folder, so the take file left behind (or not) is this test's own.
  const stdfs::path tmp = dir / "tmp";
  stdfs::create_directories(tmp);
  const char* old_tmp = std::getenv("TMPDIR");
  const std::string saved = old_tmp ? old_tmp : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);
  // Puts TMPDIR back from a destructor because a failed ASSERT returns from the test early, and a
  // later test would then inherit a deleted folder.
  struct Restore {
    bool had;
    std::string value;
    ~Restore() { had ? ::setenv("TMPDIR", value.c_str(), 1) : ::unsetenv("TMPDIR"); }
  } restore{old_tmp != nullptr, saved};
  // A missing folder also counts as 0 files, since the error code ends the loop. The check that
  // the folder exists, next to the last count, is what gives the zero its meaning.
  auto take_files = [&] {
    std::error_code ec;
    int n = 0;
    for (const auto& e : stdfs::directory_iterator(tmp / "zorvela-multiview", ec)) n += e.is_regular_file() ? 1 : 0;
    return n;
  };
  // The second camera's two frames at 30 fps are 2 / 30 s = 66.667 ms, and its offset is negative.
  // A stride of 2 halves the sampled frames from 40 to 20 but must leave the offset and the frame
  // rates unchanged.
  for (json::Value stride : {json::Value(nullptr), json::Value(2)}) {
    json::Value payload = {{"takeJson", take}};
    if (!stride.is_null()) payload["stride"] = stride;
    auto reply = ok(invoke("local_estimate_multiview_stream_offsets", payload));
    ASSERT_TRUE(reply.is_string()) << json::dumps(reply);
    auto report = zorvela::records::from_text<json::Value>(reply.get<std::string>());
    EXPECT_EQ(report["masterCameraId"], "cam_0");
    EXPECT_EQ(report["streamTimeOffsetsMs"], json::Value({{"cam_0", 0.0}, {"cam_1", -66.667}}));
    EXPECT_EQ(report["fpsPerCamera"], json::Value({{"cam_0", 30.0}, {"cam_1", 30.0}}));
    const int samples = stride.is_null() ? 40 : 20;
    EXPECT_EQ(report["frameCounts"], json::Value({{"cam_0", samples}, {"cam_1", samples}}));
    EXPECT_EQ(report["warnings"], json::Value::array());
  }
  auto one = zorvela::records::from_text<json::Value>(take);
  // With one stream left the module itself refuses the take, which tests a real failing exit. The
  // take file must be removed on this path too.
  one["streams"].erase(1);
  auto text = failure(invoke("local_estimate_multiview_stream_offsets", {{"takeJson", json::dumps(one)}}));
  EXPECT_EQ(text.rfind("camera_alignment завершился с кодом Some(1). ", 0), 0u) << text;
  const std::string tail = "need at least 2 streams";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
  EXPECT_TRUE(stdfs::is_directory(tmp / "zorvela-multiview"));
  EXPECT_EQ(take_files(), 0);
}

TEST_F(ModuleCommands, OffsetsHandTheTakeToTheModuleAndRemoveItAfter) {
  fake_runtime({"camera_alignment"});
  // The double space is deliberate: the echoed take is compared as text, so parsing and writing it
  // again on the way would show.
  std::string take = R"({"masterCameraId": "a",  "streams": []})";
  // Zero and negative values are dropped and the module gets no option for them, unlike the
  // audit's numbers, which are moved into range. The tail lists what must follow --take and its
  // path.
  struct Case {
    json::Value max_frames, stride;
    std::vector<std::string> tail;
  } cases[] = {
      {nullptr, nullptr, {}},
      {0, -2, {}},
      {120, 3, {"--max-frames", "120", "--stride", "3"}},
      {nullptr, 4, {"--stride", "4"}},
  };
  for (const auto& c : cases) {
    json::Value payload = {{"takeJson", take}};
    if (!c.max_frames.is_null()) payload["maxFrames"] = c.max_frames;
    if (!c.stride.is_null()) payload["stride"] = c.stride;
    auto reply = ok(invoke("local_estimate_multiview_stream_offsets", payload));
    ASSERT_TRUE(reply.is_string());
    auto echoed = zorvela::records::from_text<json::Value>(reply.get<std::string>());
    EXPECT_EQ(echoed["take"], take);
    auto args = echoed["args"];
    ASSERT_EQ(args.size(), 2 + c.tail.size());
    EXPECT_EQ(args[0], "--take");
    stdfs::path file = args[1].get<std::string>();
    EXPECT_EQ(file.parent_path().filename(), "zorvela-multiview");
    EXPECT_EQ(file.filename().string().rfind("take-", 0), 0u);
    // The script could read the file, as the echoed take shows, yet it is gone once the command
    // returns.
    EXPECT_FALSE(stdfs::exists(file));
    for (std::size_t i = 0; i < c.tail.size(); ++i) EXPECT_EQ(args[2 + i], c.tail[i]);
  }
  auto text = failure(invoke("local_estimate_multiview_stream_offsets", {{"takeJson", take}, {"maxFrames", 10.5}}));
  EXPECT_EQ(text.rfind("invalid args `maxFrames`", 0), 0u) << text;
  EXPECT_EQ(failure(invoke("local_estimate_multiview_stream_offsets", {{"takeJson", "{oops"}}))
                .rfind("takeJson не JSON: ", 0),
            0u);
  // A temporary folder that cannot hold the take folder: the system's text alone, nothing run.
  zt::write_text(dir / "not-a-folder", "");
  // TMPDIR is set to a plain file, so creating a folder beneath it fails with error 20. The old
  // value is copied first because setenv may invalidate the pointer.
  const char* old_tmp = std::getenv("TMPDIR");
  const std::string saved = old_tmp ? old_tmp : "";
  ::setenv("TMPDIR", (dir / "not-a-folder").c_str(), 1);
  text = failure(invoke("local_estimate_multiview_stream_offsets", {{"takeJson", take}}));
  old_tmp ? ::setenv("TMPDIR", saved.c_str(), 1) : ::unsetenv("TMPDIR");
  EXPECT_EQ(text, "Not a directory (os error 20)");
  // The four table cases account for all the runs; the fractional number, the broken JSON and the
  // unusable temporary folder failed before the script started.
  EXPECT_EQ(runs(), 4);
}

TEST_F(ModuleCommands, OffsetsFailureTexts) {
  fake_runtime({"camera_alignment"});
  ::setenv("FAKE_MODE", "fail", 1);
  auto text = failure(invoke("local_estimate_multiview_stream_offsets", {{"takeJson", "{}"}}));
  const std::string head = "camera_alignment завершился с кодом Some(3). …";
  ASSERT_EQ(text.rfind(head, 0), 0u) << text.substr(0, 80);
  // After trimming, stderr holds 4100 * 2 + 3 = 8203 bytes. The last 4000 begin at byte 4203, the
  // second half of a character, so the cut moves to 4204 and leaves 3999.
  std::string cut = text.substr(head.size());
  // The last 4000 bytes would start inside a two-byte character: the cut moves past it.
  EXPECT_EQ(cut.size(), 3999u);
  EXPECT_EQ(cut.substr(cut.size() - 3), "END");
  EXPECT_EQ(cut.substr(0, 2), "\xC3\xA9");

  ::setenv("FAKE_MODE", "blank", 1);
  EXPECT_EQ(failure(invoke("local_estimate_multiview_stream_offsets", {{"takeJson", "{}"}})),
            "Пустой вывод Python. stderr: warn");
  ::setenv("FAKE_MODE", "notjson", 1);
  text = failure(invoke("local_estimate_multiview_stream_offsets", {{"takeJson", "{}"}}));
  EXPECT_EQ(text.rfind("Вывод не JSON: ", 0), 0u) << text;
  EXPECT_EQ(text.substr(text.size() - 13), ". stderr: why");
}

TEST_F(ModuleCommands, OffsetsStartAndNotJsonTextsInFull) {
  fake_runtime({"camera_alignment"});
  ::setenv("FAKE_MODE", "notjson", 1);
  // The n of nope starts like null and the o breaks it, hence column 2.
  EXPECT_EQ(failure(invoke("local_estimate_multiview_stream_offsets", {{"takeJson", "{}"}})),
            "Вывод не JSON: expected ident at line 1 column 2. stderr: why");
  // A value followed by more text is not one value; stderr keeps its inner line break.
  ::setenv("FAKE_MODE", "trailing", 1);
  // The first object fills columns 1 to 8, a space follows, and the second object opens at column
  // 10.
  EXPECT_EQ(failure(invoke("local_estimate_multiview_stream_offsets", {{"takeJson", "{}"}})),
            "Вывод не JSON: trailing characters at line 1 column 10. stderr: first\nsecond");
  // No interpreter anywhere: the system's text for error 2.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // An empty folder as PATH keeps a fallback search from finding an interpreter on the machine.
  // ZORVELA_PYTHON alone would not ensure that.
  stdfs::create_directories(dir / "empty-bin");
  ::setenv("ZORVELA_PYTHON", (dir / "no-such-python").c_str(), 1);
  ::setenv("PATH", (dir / "empty-bin").c_str(), 1);
  const std::string start = failure(invoke("local_estimate_multiview_stream_offsets", {{"takeJson", "{}"}}));
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(start,
            "Не удалось запустить Python (No such file or directory (os error 2)). Проверьте v2/.venv или переменную "
            "ZORVELA_PYTHON.");
}

// Numbers are written with the fewest digits that read back to the same double, without an
// exponent and without a trailing ".0": 1e-5 becomes 0.00001 and 100 stays 100.
TEST(ArenaRectText, ShortestPlainDecimals) {
  EXPECT_EQ(zc::arena_rect_text(10, 20.5, 60, 70), "10:20.5:60:70");
  EXPECT_EQ(zc::arena_rect_text(0.1, 1e-5, 33.333333333333336, 100), "0.1:0.00001:33.333333333333336:100");
}

}  // namespace
