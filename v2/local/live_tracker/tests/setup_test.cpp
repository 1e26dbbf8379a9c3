/*
 * Runs initialize_tracker against task files in temporary folders and checks its result, its
 * printed lines and the state it leaves. The setup goes through fixed stages: task file,
 * classifiers, detector, then track storage, and a stage that fails prints its line and returns
 * false with the earlier changes still in place. The tests therefore compare the last printed line
 * to tell which stage stopped, and call load_state(true) when they need a fresh start. The working
 * directory is switched too, because the tracks folder is created below it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/job_folder.h"
#include "common/py_error.h"
#include "fixture.h"
#include "testing/support.h"

namespace lt = zorvela::live_tracker;
namespace zt = zorvela::testing;
namespace stdfs = std::filesystem;
using namespace lt::testing;
using zorvela::json::Value;

namespace {

// The zone text reads as left, top, width and height, separated by colons. The JSON stays on one
// line because the tracker parses just the first line of a task file.
const char* kTask = R"({"ramka": "0:0:640:480", "experiment_scenario_id": "legacy_custom"})";

struct Outcome {
  bool result;
  std::string out;
};

// Runs one setup with both output streams captured and returns what went to stdout. The stderr
// text is fetched only to end its capture. The group is always "g", so project "p" and stream "s"
// give the session "p-g-s". If the setup throws, both captures stay open and the caller has to end
// them.
Outcome initialize(const stdfs::path& task, const std::string& project = "p", const std::string& stream = "s") {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  bool r = lt::initialize_tracker(task, project, "g", stream);
  testing::internal::GetCapturedStderr();
  return {r, testing::internal::GetCapturedStdout()};
}

// Collects only text that ends in a newline: "a\nb" gives just "a", and empty text gives an empty
// list. Callers that take back() therefore rely on at least one finished line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  return out;
}

}  // namespace

TEST(LiveTrackerSetup, TheShippedNetworksMakeTheTrackerReady) {
  zt::TempDir dir;
  ScopedCwd cwd(dir.path());
  lt::load_state(true);
  // The second line is valid JSON of its own and must have no effect on the setup.
  zt::write_text(dir / zorvela::job_folder::kTaskFile, std::string(kTask) + "\n{\"ignored\": true}\n");
  auto first = initialize(dir / zorvela::job_folder::kTaskFile);
  ASSERT_TRUE(first.result) << first.out;
  const auto local = lt::state().FISH_DIR->string();
  const std::vector<std::string> want = {
      "[TRACKER] Loading pose classifier: zorvela_fish_LR_74000.keras",
      "[TRACKER] Model1 loaded successfully",
      "[TRACKER] Loading detector 'Zorvela Zoza Detector 2 R1' (zorvela_zfd2r1_onnx, source=legacy_project_profile)",
      "[TRACKER] Detector path: " + local + "/detectors/zorvela-fish-detector-zfd2r1.onnx",
      "[TRACKER] Detector processing device: CPU [CPUExecutionProvider]",
      "[TRACKER WARNING] The detector runs on the CPU. Tracking will be far slower than on a GPU. Install the "
      "optional NVIDIA runtime (v2/local/requirements-gpu-cu128.txt) to use the graphics card.",
      "[TRACKER] Tracks directory: " + stdfs::current_path().string() + "/tracks",
      "[TRACKER] Storage initialized: p-g-s",
      "Tracker initialized: zone=0,0,640,480, area=30.72-30720.0"};
  // Other output may be mixed in, so only lines with the tracker's own prefixes are kept. Their
  // order still counts in the comparison.
  std::vector<std::string> ours;
  for (const auto& l : lines_of(first.out))
    if (l.rfind("[TRACKER", 0) == 0 || l.rfind("Tracker initialized", 0) == 0) ours.push_back(l);
  EXPECT_EQ(ours, want);
  auto& s = lt::state();
  EXPECT_TRUE(stdfs::exists(dir / "tracks" / "p" / "s.track.partial"));
  EXPECT_EQ(s.ident_session, "p-g-s");
  EXPECT_EQ(s.model1->runtime_backend, "tensorflow_keras_cpu");
  EXPECT_TRUE(s.model1->artifact_sha256);
  EXPECT_FALSE(s.model2);
  EXPECT_TRUE(s.yoloinframe && s.bg_subtractor && s.measurement_integrity);
  // The area window follows from the zone: 640 * 480 = 307200, of which a ten-thousandth is 30.72
  // and a tenth is 30720.0.
  EXPECT_EQ(zorvela::pyrepr::repr(s.min_area), "30.72");
  EXPECT_EQ(s.zone_ratio, 640.0 / 480.0);
  EXPECT_EQ((*s.yolo_detector_config())["runtime_backend"], "cpu");
  // Holding this pointer keeps the first storage alive, so a new one cannot get the same address
  // and the later comparison of pointers means something.
  auto storage = s.trackStorages.at(0).second;

  ASSERT_TRUE(initialize(dir / zorvela::job_folder::kTaskFile).result);
  // Setting up the same session again replaces its entry instead of adding a second one.
  ASSERT_EQ(s.trackStorages.size(), 1u);
  EXPECT_NE(s.trackStorages.at(0).second, storage);  // the second call's storage

  // A zone of no width is set up with a ratio of 0; one of no height passes the
  // task file and fails at the ratio, with the storage and the area window set.
  zt::write_text(dir / zorvela::job_folder::kTaskFile,
                 R"({"ramka": "0:0:0:480", "experiment_scenario_id": "legacy_custom"})");
  ASSERT_TRUE(initialize(dir / zorvela::job_folder::kTaskFile, "p", "w").result);
  EXPECT_EQ(s.zone_ratio, 0.0);
  EXPECT_EQ(s.max_area, 0.0);
  zt::write_text(dir / zorvela::job_folder::kTaskFile,
                 R"({"ramka": "0:0:640:0", "experiment_scenario_id": "legacy_custom"})");
  // Cleared so that finding it set after the exception proves the failing call itself got as far
  // as creating it.
  s.bg_subtractor.reset();
  try {
    initialize(dir / zorvela::job_folder::kTaskFile, "p", "h");
    ADD_FAILURE() << "a zone of no height was set up";
  } catch (const zorvela::pyerr::Error& e) {
    // The exception left initialize before it fetched the output. Both captures must end here,
    // since GoogleTest allows only one capture per stream at a time.
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(e.kind(), "ZeroDivisionError");
    EXPECT_STREQ(e.what(), "division by zero");
  }
  EXPECT_EQ(s.zone_width, 640);
  EXPECT_EQ(s.zone_height, 0);
  EXPECT_EQ(s.ident_session, "p-g-h");
  EXPECT_TRUE(stdfs::exists(dir / "tracks" / "p" / "h.track.partial"));
  EXPECT_TRUE(s.bg_subtractor);
  EXPECT_EQ(s.min_area, 0.0);
  EXPECT_EQ(s.zone_ratio, 0.0);  // the last call's ratio stays
}

TEST(LiveTrackerSetup, EachFailingBlockReportsItsLineAndFalse) {
  // This package has the detectors folder but no network in it, so the detector stage finds the
  // folder and misses the file. The second package below holds a short text under the expected
  // name, which is turned down by its size.
  zt::TempDir dir, package;
  ScopedCwd cwd(dir.path());
  stdfs::create_directories(package / "fish" / "detectors");
  zt::TempDir bad_package;
  stdfs::create_directories(bad_package / "fish" / "detectors");
  zt::write_text(bad_package / "fish" / "detectors" / "zorvela-fish-detector-zfd2r1.onnx", "not a network");
  const std::string scenario = R"("experiment_scenario_id": "legacy_custom")";
  // The first case breaks one object over two lines, so its first line alone is not valid JSON.
  // The next ones give a list instead of an object, a fractional width, a digit separator and a
  // zone that is no text. For keras1, an unknown name, a path through the parent folder and an
  // absolute path all stop at the classifier stage. Without a scenario the classifiers still load
  // and the detector stage fails.
  struct Case {
    std::string task;
    std::string line;
  } cases[] = {
      {"{\"ramka\": \"0:0:640:480\",\n \"experiment_scenario_id\": \"legacy_custom\"}", "Error reading task file: "},
      {"[1, 2]", "Error reading task file: "},
      {R"({"ramka": "0:0:300.5:100"})", "Error reading task file: "},
      {R"({"ramka": "0:0:6_40:480"})", "Error reading task file: "},
      {R"({"ramka": 5})", "Error reading task file: "},
      {R"({"keras1": "nope.keras", )" + scenario + "}", "[TRACKER] Error loading Keras models: "},
      {R"({"keras1": "../fishmodels/zorvela_fish_LR_74000.keras", )" + scenario + "}",
       "[TRACKER] Error loading Keras models: "},
      {R"({"keras1": ")" +
           (stdfs::path(ZORVELA_TEST_LOCAL_DIR) / "fishmodels" / "zorvela_fish_LR_74000.keras").string() + "\", " +
           scenario + "}",
       "[TRACKER] Error loading Keras models: "},
      {R"({"ramka": "0:0:640:480"})", "Error loading detector: tracking_scenario_required"},
      {R"({"scenario_package_root": ")" + package.str() + "\", " + scenario + "}",
       "Error loading detector: Detector model does not exist: "},
      {R"({"scenario_package_root": ")" + bad_package.str() + "\", " + scenario + "}",
       "Error loading detector: Detector model size does not match the product contract"},
  };
  for (const auto& c : cases) {
    // Failed setups keep what they changed, so each case needs a state of its own.
    lt::load_state(true);
    zt::write_text(dir / zorvela::job_folder::kTaskFile, c.task);
    auto r = initialize(dir / zorvela::job_folder::kTaskFile);
    EXPECT_FALSE(r.result) << c.task;
    const auto lines = lines_of(r.out);
    ASSERT_FALSE(lines.empty()) << c.task;
    EXPECT_EQ(lines.back().rfind(c.line, 0), 0u) << c.task << "\n" << r.out;
    // Storage is the last stage, so none of these failures may have created the folder.
    EXPECT_FALSE(stdfs::exists(dir / "tracks")) << c.task;
  }

  // A task file that cannot be opened is reported in the interpreter's words.
  for (const auto& [path, text] : {std::pair{dir / "missing.json", "[Errno 2] No such file or directory: '" +
                                                                       (dir / "missing.json").string() + "'"},
                                   std::pair{dir.path(), "[Errno 21] Is a directory: '" + dir.str() + "'"}}) {
    lt::load_state(true);
    auto r = initialize(path);
    EXPECT_FALSE(r.result);
    EXPECT_EQ(lines_of(r.out).back(), "Error reading task file: " + text);
  }

  // Nothing is rolled back: a three-part zone leaves the parts read so far.
  lt::load_state(true);
  // Both classifier names are stored before the zone is read. The zone "1:2:3" then fills left,
  // top and width, and the height keeps the 100 it was loaded with.
  zt::write_text(dir / zorvela::job_folder::kTaskFile,
                 R"({"keras1": "a.keras", "keras2": "b.keras", "ramka": "1:2:3"})");
  EXPECT_FALSE(initialize(dir / zorvela::job_folder::kTaskFile).result);
  auto& s = lt::state();
  EXPECT_EQ(s.kerasmodel1, "a.keras");
  EXPECT_EQ(s.kerasmodel2, "b.keras");
  EXPECT_EQ(s.top_x, 1);
  EXPECT_EQ(s.top_y, 2);
  EXPECT_EQ(s.zone_width, 3);
  EXPECT_EQ(s.zone_height, 100);

  // keras2 is kept as the task gives it: only the empty text means no second
  // classifier; any other value is loaded and a name that is no text fails.
  for (const auto& [value, text] : {std::pair{"0", "0"}, std::pair{"false", "False"}, std::pair{"null", "None"}}) {
    lt::load_state(true);
    zt::write_text(dir / zorvela::job_folder::kTaskFile, std::string(R"({"keras2": )") + value + "}");
    auto r = initialize(dir / zorvela::job_folder::kTaskFile);
    EXPECT_FALSE(r.result) << value;
    EXPECT_EQ(lt::state().kerasmodel2, text);
    EXPECT_EQ(lines_of(r.out).back().rfind("[TRACKER] Error loading Keras models: ", 0), 0u) << r.out;
  }

  // A missing detector leaves the new configuration beside the old detector.
  lt::load_state(true);
  zt::write_text(dir / zorvela::job_folder::kTaskFile,
                 R"({"scenario_package_root": ")" + package.str() + "\", " + scenario + "}");
  EXPECT_FALSE(initialize(dir / zorvela::job_folder::kTaskFile).result);
  // The fresh load had no detector, so the old one here is an empty pointer, while the
  // configuration already names its source.
  EXPECT_FALSE(lt::state().yoloinframe);
  EXPECT_EQ((*lt::state().yolo_detector_config())["source"], "legacy_project_profile");
}

// Project and stream become parts of the track file's path, so a parent step or a slash in either
// is refused before a folder is made. The last part puts a plain file where the tracks folder
// belongs, which has to end in the same storage error and not in an exception.
TEST(LiveTrackerSetup, StorageFailuresAndUnsafeIds) {
  zt::TempDir dir;
  ScopedCwd cwd(dir.path());
  zt::write_text(dir / zorvela::job_folder::kTaskFile, kTask);
  for (const auto& [project, stream] :
       std::vector<std::pair<std::string, std::string>>{{"../p", "s"}, {"p", "a/b"}, {"p", ".."}}) {
    lt::load_state(true);
    auto r = initialize(dir / zorvela::job_folder::kTaskFile, project, stream);
    EXPECT_FALSE(r.result);
    EXPECT_EQ(lines_of(r.out).back().rfind("[TRACKER] Error initializing storage: ", 0), 0u) << r.out;
    EXPECT_TRUE(lt::state().trackStorages.empty());
  }
  EXPECT_FALSE(stdfs::exists(dir / "tracks"));
  zt::write_text(dir / "tracks", "a file where the folder belongs");
  lt::load_state(true);
  auto r = initialize(dir / zorvela::job_folder::kTaskFile);
  EXPECT_FALSE(r.result);
  EXPECT_EQ(lines_of(r.out).back().rfind("[TRACKER] Error initializing storage: ", 0), 0u) << r.out;
}

// A second thread reads the detector configuration without pause while the setup replaces it. The
// setup has to publish each configuration as a whole, never key by key.
TEST(LiveTrackerSetup, APollingThreadSeesOnlyWholeDetectorConfigurations) {
  zt::TempDir dir;
  ScopedCwd cwd(dir.path());
  zt::write_text(dir / zorvela::job_folder::kTaskFile, kTask);
  lt::load_state(true);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, half{0}, complete{0};
  std::thread poller([&] {
    while (!done) {
      // One snapshot serves all checks of a round. Fetching it again for each key could compare
      // two different configurations and count a false mismatch.
      auto config = lt::state().yolo_detector_config();
      const bool runtime = config->contains("runtime_backend");
      if (runtime) ++complete;
      // The three runtime keys must be present together or absent together, and a configuration
      // that is not empty must name its model path. An empty one is the valid state before the
      // detector stage.
      if (runtime != config->contains("runtime_device_name") || runtime != config->contains("cpu_intra_op_threads") ||
          (!config->empty() && !config->contains("model_path")))
        ++half;
      ++reads;
    }
  });
  const bool ok = initialize(dir / zorvela::job_folder::kTaskFile).result;
  // The flag ends the loop, and the join must come before the counters are checked and before the
  // locals captured by reference go away.
  done = true;
  poller.join();
  EXPECT_TRUE(ok);
  // Without at least one read, a count of zero half-built configurations would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(half.load(), 0);
  EXPECT_TRUE((*lt::state().yolo_detector_config()).contains("runtime_backend"));
}
