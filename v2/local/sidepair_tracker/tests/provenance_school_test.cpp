/*
 * Checks how detections of a school of fish are recorded and how candidate fish are found: the CSV
 * sidecar, the detector provenance columns that end each of its rows, the appearance signature of
 * a box, the classifier call and the contour search. The C++ tests pass a RunState that carries
 * the detector configuration, the logger and the sidecar path, so creating the sidecar has to come
 * before appending to it. The Python tests set the same kind of values as attributes of the
 * module, run a script through run_python and compare what it prints. Expected CSV text comes from
 * Python's own csv module rather than from text written by hand.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "common/pyrepr.h"
#include "sidepair_tracker/provenance.h"
#include "sidepair_tracker/school.h"
#include "testing/support.h"

namespace st = zorvela::sidepair_tracker;
namespace zt = zorvela::testing;
namespace stdfs = std::filesystem;
using zorvela::json::Value;

namespace {

// Builds a Python list literal by converting each JSON value and taking its repr, so null becomes
// None and true becomes True. A row of 12, 0.875, "" and true gives [12, 0.875, '', True].
std::string literal_of(const std::vector<Value>& row) {
  std::vector<zorvela::pyrepr::Value> items;
  for (const auto& v : row) items.push_back(zorvela::pyrepr::from_json(v));
  return zorvela::pyrepr::repr(zorvela::pyrepr::Value::list(std::move(items)));
}

// What Python's csv module writes for these rows.
std::string python_csv(const std::vector<std::vector<Value>>& rows) {
  // Each row is followed by a comma, the last one too, which Python allows in a list. The nested
  // lambdas and __import__ keep the whole program a single expression. The tuple is evaluated from
  // left to right, so writerows has filled the buffer before [1] picks its text.
  std::string list = "[";
  for (const auto& r : rows) list += literal_of(r) + ",";
  list += "]";
  return zt::python_print("(lambda io, csv: (lambda b: (csv.writer(b).writerows(" + list +
                          "), b.getvalue())[1])(io.StringIO()))(__import__('io'), __import__('csv'))");
}

// Gives each test its own working directory, because the sidecar's paths are relative
// ("tracks/..."), and collects logged messages in errors so that a test can count them.
class Sidecar : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old directory has to be read before the change, or TearDown would have nothing to go
    // back to.
    old_ = stdfs::current_path();
    stdfs::current_path(dir_.path());
    state.logger = &log_;
    // The sink gets three views and keeps the last, the message, as a string of its own.
    log_.set_sink([this](std::string_view, std::string_view, std::string_view m) { errors.emplace_back(m); });
  }
  // Runs before the fixture's members are destroyed, so the process has left the temporary folder
  // by the time dir_ goes.
  void TearDown() override { stdfs::current_path(old_); }

  zt::TempDir dir_;
  stdfs::path old_;
  zorvela::sidepair::Logger log_{"sidepair_tracker"};
  std::vector<std::string> errors;
  // Declared after log_ and therefore destroyed before it, so the pointer in state.logger does not
  // outlive the logger.
  st::RunState state;
};

}  // namespace

TEST(Provenance, DefaultsWithAnEmptyConfiguration) {
  st::RunState s;
  auto values = st::school_detector_provenance_values(s);
  // The expected list below adds up to this count: 1 + 10 + 1 + 5 + 1 + 3 + 7 + 1 + 7 + 1 = 37.
  // The positions matter, since the values are matched to the column names by index.
  ASSERT_EQ(values.size(), 37u);
  ASSERT_EQ(s.SCHOOL_DETECTOR_PROVENANCE_COLUMNS.size(), 37u);
  std::vector<Value> want = {""};
  for (int i = 0; i < 10; ++i) want.emplace_back(nullptr);
  want.emplace_back("global");
  for (int i = 0; i < 5; ++i) want.emplace_back(nullptr);
  want.emplace_back("arena_crop_before_inference_v1");
  for (const char* v : {"cpu", "cpu", "CPU"}) want.emplace_back(v);
  for (int i = 0; i < 7; ++i) want.emplace_back(nullptr);
  // Position 28 holds the input shape as JSON text, so a shape that is not configured is the
  // four-letter text "null" and not a null value like its neighbours.
  want.emplace_back("null");
  for (int i = 0; i < 7; ++i) want.emplace_back(nullptr);
  // With no setting in the configuration the contour fallback counts as enabled.
  want.emplace_back(true);
  EXPECT_EQ(values, want);

  auto method = st::detector_method_provenance(s);
  ASSERT_EQ(method.size(), 15u);
  EXPECT_EQ(method.key_at(0).as_str(), "experiment_scenario_id");
  EXPECT_EQ(method.key_at(14).as_str(), "detector_contour_fallback_enabled");
  // The method provenance keeps its keys in order and leaves unset entries as None. Only the last
  // one, the contour fallback, has a default here.
  for (std::size_t i = 0; i < 14; ++i) EXPECT_TRUE(method.value_at(i).is_none());
  EXPECT_TRUE(method.value_at(14).as_bool());
}

TEST(Provenance, LookupsAndIdentity) {
  st::RunState s;
  // Mixes an empty id, an explicit null and an explicit false, to tell a key that is present from
  // one that is absent.
  s.yolo_detector_config = {{"id", ""},
                            {"model_path", "models/det.onnx"},
                            {"runtime_backend", nullptr},
                            {"allow_contour_fallback", false},
                            {"input_shape", {1, 3, 320, 320}},
                            {"fusion_profile", "прибор"}};
  auto values = st::school_detector_provenance_values(s);
  // An empty id counts as no id, so the model path identifies the detector.
  EXPECT_EQ(values[0], "models/det.onnx");
  // The default "cpu" stands in only for a missing key; a backend stored as null stays null.
  EXPECT_TRUE(values[18].is_null());
  EXPECT_EQ(values[36], false);
  EXPECT_EQ(values[28], "[1, 3, 320, 320]");
  EXPECT_EQ(values[26], "прибор");
  auto method = st::detector_method_provenance(s);
  // The same shape is JSON text in the sidecar values but remains a list in the method provenance.
  EXPECT_EQ(zorvela::pyrepr::repr(*method.find("detector_input_shape")), "[1, 3, 320, 320]");
  EXPECT_FALSE(method.find("detector_contour_fallback_enabled")->as_bool());

  // A numeric id of 0 counts as empty, as it would in a Python truth test, and without a model
  // path the result is the empty text. An id of 7 wins over the model path and is turned into
  // text.
  s.yolo_detector_config = {{"id", 0}};
  EXPECT_EQ(st::school_detector_provenance_values(s)[0], "");
  s.yolo_detector_config = {{"id", 7}, {"model_path", "x"}, {"input_shape", {{"h", 1.5}}}};
  EXPECT_EQ(st::school_detector_provenance_values(s)[0], "7");
  EXPECT_EQ(st::school_detector_provenance_values(s)[28], "{\"h\": 1.5}");
  // A configuration that is an array and not an object is refused with an exception instead of
  // being read as empty.
  s.yolo_detector_config = Value::array();
  EXPECT_THROW(st::school_detector_provenance_values(s), std::invalid_argument);
}

TEST_F(Sidecar, HeaderAndRowsMatchPythonCsv) {
  // The comma in the path and the quotes in the kind force the CSV writer to quote cells and
  // double the inner quotes, which plain joining with commas would get wrong.
  state.yolo_detector_config = {{"model_path", "models/a,b.onnx"}, {"kind", "say \"x\""},
                                {"confidence_threshold", 0.25},    {"tile_size", 320},
                                {"model_prior_enabled", true},     {"input_shape", {320, 320}}};
  testing::internal::CaptureStdout();
  std::string path = st::create_school_detections_file(state, "proj", "vid");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[INIT] Native school detections sidecar: tracks/proj/vid.detections.csv\n");
  EXPECT_EQ(path, "tracks/proj/vid.detections.csv");
  st::append_school_detection(state, 12, 100, 200, 30, 40, 0.875, std::array<double, 5>{1.5, 2.0, 3.25, 4.0, 5.125});
  // Without a signature the row still has its five signature cells, left empty, so the provenance
  // columns after them do not shift.
  st::append_school_detection(state, 12, 300, 210, 10, 10, 1.0, std::nullopt);

  std::vector<Value> header = {"frame",     "x",        "y",      "w",      "h",     "score",
                               "mean_gray", "std_gray", "mean_r", "mean_g", "mean_b"};
  for (const auto& c : state.SCHOOL_DETECTOR_PROVENANCE_COLUMNS) header.emplace_back(c);
  // Eleven columns for the detection itself plus 37 for provenance make 48.
  ASSERT_EQ(header.size(), 48u);
  auto prov = st::school_detector_provenance_values(state);
  std::vector<Value> row1 = {12, 100, 200, 30, 40, 0.875, 1.5, 2.0, 3.25, 4.0, 5.125};
  std::vector<Value> row2 = {12, 300, 210, 10, 10, 1.0, "", "", "", "", ""};
  row1.insert(row1.end(), prov.begin(), prov.end());
  row2.insert(row2.end(), prov.begin(), prov.end());
  // Compares the complete text, so quoting, number format and line ends have to match what Python
  // writes.
  EXPECT_EQ(zt::read_text(path), python_csv({header, row1, row2}));

  // A new run empties the sidecar; a write error is logged and loses only that row.
  testing::internal::CaptureStdout();
  st::create_school_detections_file(state, "proj", "vid");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(zt::read_text(path), python_csv({header}));
  // The folder does not exist, so the file cannot be opened. The append has to return normally all
  // the same, with one logged message.
  state.school_detections_file = "missing-folder/x.csv";
  st::append_school_detection(state, 1, 1, 1, 1, 1, 1.0, std::nullopt);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("school detection sidecar write error: ", 0), 0u);
  // A project named ".." would lead out of the tracks folder, so it is rejected.
  EXPECT_THROW(st::create_school_detections_file(state, "..", "vid"), std::invalid_argument);
}

TEST_F(Sidecar, NoSidecarWritesNothing) {
  // A fresh state names no sidecar file. The append then does nothing at all: it creates no folder
  // and logs no error.
  st::append_school_detection(state, 1, 1, 1, 1, 1, 1.0, std::nullopt);
  EXPECT_FALSE(stdfs::exists("tracks"));
  EXPECT_TRUE(errors.empty());
}

TEST_F(Sidecar, AppearanceSignature) {
  cv::Mat frame(100, 100, CV_8UC3, cv::Scalar(0, 0, 0));
  cv::rectangle(frame, cv::Rect(0, 0, 7, 7), cv::Scalar(30, 60, 90), -1);  // blue, green, red
  // Centre (2, 2), 10 x 10: clipped to rows and columns 0 to 6, all of the patch.
  auto sig = st::detection_appearance_signature(state, &frame, 2, 2, 10, 10);
  ASSERT_TRUE(sig);
  // The signature holds mean grey, grey deviation, then red, green and blue, while OpenCV stores
  // blue first. The pixel (30, 60, 90) therefore comes back as 90, 60, 30.
  EXPECT_EQ((*sig)[2], 90.0);
  EXPECT_EQ((*sig)[3], 60.0);
  EXPECT_EQ((*sig)[4], 30.0);
  // The deviation is zero only if the window stays inside the coloured square; one black pixel
  // from outside would raise it and lower the means.
  EXPECT_EQ((*sig)[1], 0.0);
  cv::Mat grey_patch;
  cv::cvtColor(frame(cv::Rect(0, 0, 7, 7)), grey_patch, cv::COLOR_BGR2GRAY);
  // The expected grey comes from OpenCV's own conversion, so the test follows its weights and
  // rounding.
  EXPECT_EQ((*sig)[0], grey_patch.at<uchar>(0, 0));

  // Centre 10, width 5 spans columns 7 to 11: a stripe pattern measures exactly those.
  cv::Mat stripes(20, 20, CV_8UC1);
  // Each column holds its own index as brightness, so the mean reveals which columns were
  // measured.
  for (int c = 0; c < 20; ++c) stripes.col(c).setTo(c);
  auto s2 = st::detection_appearance_signature(state, &stripes, 10, 10, 5, 5);
  ASSERT_TRUE(s2);
  EXPECT_EQ((*s2)[0], 9.0);  // mean of 7..11 on a grey frame
  // A single-channel frame reports its grey mean in the colour places as well.
  EXPECT_EQ((*s2)[2], 9.0);
  // The squared distances from 9 are 4, 1, 0, 1 and 4, so the variance is 10 / 5 = 2 and its root
  // rounds to 1.414. Dividing by 4, as for a sample, would give 1.581.
  EXPECT_EQ((*s2)[1], 1.414);  // population std of 7..11, three decimals
  auto s3 = st::detection_appearance_signature(state, &stripes, 1, 10, 5, 5);
  ASSERT_TRUE(s3);
  EXPECT_EQ((*s3)[0], 1.0);  // columns 0 to 2 (int(-1.5) is -1, raised to 0)

  // A box off the frame, a zero or negative size and a null frame each give no signature. The
  // check of errors at the end shows that none of them is logged.
  EXPECT_FALSE(st::detection_appearance_signature(state, &frame, 500, 500, 10, 10));
  EXPECT_FALSE(st::detection_appearance_signature(state, &frame, 50, 50, 0, 10));
  EXPECT_FALSE(st::detection_appearance_signature(state, &frame, 50, 50, 10, -1));
  EXPECT_FALSE(st::detection_appearance_signature(state, nullptr, 50, 50, 10, 10));

  // The fourth channel must not leak into the result: 250 appears nowhere, and red and blue are
  // still read as 30 and 10.
  cv::Mat four(10, 10, CV_8UC4, cv::Scalar(10, 20, 30, 250));
  auto s4 = st::detection_appearance_signature(state, &four, 5, 5, 4, 4);
  ASSERT_TRUE(s4);
  EXPECT_EQ((*s4)[2], 30.0);
  EXPECT_EQ((*s4)[4], 10.0);
  EXPECT_TRUE(errors.empty());
}

namespace {

// From Python, on the module's yolo_detector_config at the call.
TEST(DetectorProvenance, OnTheModuleSurface) {
  auto r = zorvela::testing::run_python(R"(
import sidepair_tracker as t
v = t.school_detector_provenance_values()
print(len(v), repr(v[0]), v[11], v[17], v[18:21], v[28], v[36])
m = t.detector_method_provenance()
print(len(m), list(m.values()).count(None), m["detector_contour_fallback_enabled"], m is not t.detector_method_provenance())
t.yolo_detector_config = {"id": "", "model_path": "/m.onnx", "input_shape": [320, 320], "allow_contour_fallback": False,
                          "runtime_backend": None}
v = t.school_detector_provenance_values()
print(v[0], v[18], v[28], v[36], t.detector_method_provenance()["detector_contour_fallback_enabled"])
# Values read as stored are the configuration's own objects.
import pathlib
shape, expected = (1, 3, "\u00e9", 0.1), [4]
t.yolo_detector_config = {"id": 0, "model_path": pathlib.PurePosixPath("/p/m.onnx"), "input_shape": shape,
                          "expected_objects": expected}
v, m = t.school_detector_provenance_values(), t.detector_method_provenance()
print(repr(v[0]), v[9] is expected, v[28], m["detector_input_shape"] is shape)
)");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // In the last line the id 0 falls back to the path object, which is turned into text, and the
  // tuple is written as a JSON list with its accented letter unescaped. The two True values show
  // that the expected_objects list and the shape tuple are handed back as the same objects, not
  // copies. Python resolves the escape in the script and C++ the one here, so both sides hold the
  // same letter.
  EXPECT_EQ(r.out,
            "37 '' global arena_crop_before_inference_v1 ['cpu', 'cpu', 'CPU'] null True\n"
            "15 14 True True\n"
            "/m.onnx None [320, 320] False False\n"
            "'/p/m.onnx' True [1, 3, \"\u00e9\", 0.1] True\n");
}

}  // namespace

namespace {

// From Python: five numbers for a box on the frame, five empty texts for no
// image, a box outside the frame, a zero size or an image of one dimension.
TEST(SchoolRows, AppearanceSignatureOnTheModuleSurface) {
  // Passed to run_python as the script's working directory, so that relative files do not land in
  // the source tree.
  zorvela::testing::TempDir dir;
  auto r = zorvela::testing::run_python(R"(
import numpy as np, sidepair_tracker as t
f = np.zeros((100, 100, 3), np.uint8); f[40:60, 40:60] = (10, 20, 30)
print(t.detection_appearance_signature(f, 50, 50, 20, 20))
for args in ((None, 1, 1, 1, 1), (f, 500, 500, 10, 10), (f, 50, 50, 0, 5), (np.zeros(10, np.uint8), 5, 5, 2, 2)):
    print(t.detection_appearance_signature(*args))
)",
                                        {}, {}, dir.str());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string empty = "('', '', '', '', '')\n";
  // The box covers columns and rows 40 to 59, exactly the coloured block, so the deviation is 0.0.
  // Grey is 0.114 * 10 + 0.587 * 20 + 0.299 * 30 = 21.85, rounded to 22.
  EXPECT_EQ(r.out, "(22.0, 0.0, 30.0, 20.0, 10.0)\n" + empty + empty + empty + empty);
  // The one-dimensional array is the case that gets logged; it still yields five empty texts and
  // does not raise.
  EXPECT_NE(r.err.find("school detection appearance signature error: "), std::string::npos) << r.err;
}

}  // namespace

namespace {

// From Python: rows go to the module's school_detections_file as the csv
// writer gives them, nothing while it is None, a failed write is logged; the
// classification reads the module's run values and books its time.
TEST(SchoolRows, AppendAndClassifyOnTheModuleSurface) {
  zorvela::testing::TempDir dir;
  auto r = zorvela::testing::run_python(R"(
import numpy as np, sidepair_functions as f, sidepair_tracker as t
print(len(t.SCHOOL_DETECTOR_PROVENANCE_COLUMNS), t.school_detections_file,
      t.append_school_detection(1, 2, 3, 4, 5, 0.5, "", "", "", "", ""))
try:
    t.append_school_detection(1, 2, 3, 4, 5, 0.5)
    print("the five signature values defaulted")
except TypeError:
    pass
t.school_detections_file = "side.csv"
t.yolo_detector_config = {"id": "m1"}
t.append_school_detection(7, 10, 20, 30, 40, 0.9, 1.5, 2.0, "a,b", None, [1])
t.append_school_detection(8, 1, 2, 3, 4, 1.0, "", "", "", "", "")
rows = open("side.csv", newline="").read().split("\r\n")
print(rows[0].split(",")[:13], rows[1].split(",")[:12], len(rows[1].split(",")), repr(rows[2]))
t.school_detections_file = "missing/folder/side.csv"
t.append_school_detection(9, 1, 2, 3, 4, 1.0, "", "", "", "", "")

class Model:
    def __init__(self, scores):
        self.scores = scores
    def __call__(self, batch, training=False):
        return np.array([self.scores], np.float32)
f.set_class_names("zorvela_fish_LR_31000.keras")  # "fiish_light_front" first, "shadow" last
import tracker_timing
t.tracker_profiler = tracker_timing.TrackerTimingProfiler(150)
t.ident_session = "run-1"
t.trackStorages["run-1"] = f.TrackStorage("run-1", project_id="p", video_id="v")
t.frame_number = 12
crop = np.full((40, 40, 3), 90, np.uint8)
# The scores are the network's logits: a fish above the minimum, a shadow, a fish below it.
for scores in ([3] + [0] * 7, [0] * 7 + [9], [0.9] + [0] * 7):
    print(t.analize_predict(Model(scores), crop, 1, 2, 40, 40, "memory"))
t.min_accuracy = 95
print(t.analize_predict(Model([3] + [0] * 7), crop, 1, 2, 40, 40, "memory")[0])
t.ident_session = "other"
try:
    t.analize_predict(Model([0.9] + [0] * 7), crop, 1, 2, 40, 40, "memory")
except KeyError as e:
    print("KeyError", e)
print(t.tracker_profiler.summary()["stage_calls"])
)",
                                        {}, {}, dir.str());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The script splits rows at every comma, so the quoted "a,b" falls into two pieces and the first
  // row needs 13 of them to reach m1. The accuracies are softmax percentages: with one logit of 3
  // and seven of 0, e^3 / (e^3 + 7) is 74.15596 %, which passes until min_accuracy is 95. The
  // centre is half of the 40-pixel crop, and adding the box's corner (1, 2) gives 21 and 22. Five
  // calls are made but four are booked, since the one with the unknown session raises KeyError.
  EXPECT_EQ(
      r.out,
      "37 None None\n"
      "['7', '10', '20', '30', '40', '0.9', '1.5', '2.0', '\"a', 'b\"', '', '[1]', 'm1'] "
      "['8', '1', '2', '3', '4', '1.0', '', '', '', '', '', 'm1'] 48 ''\n"
      "[TrackStorage] Using v2 path format: tracks/p/v.track\n"
      "(True, {'name': 'fiish_light_front', 'accuracy': '74.15596', 'cx': 20.0, 'cy': 20.0, 'x_frame': 21.0, "
      "'y_frame': 22.0, 'yoloff': 0})\n"
      "(False, {'name': 'shadow', 'accuracy': '99.91369', 'cx': 0, 'cy': 0, 'x_frame': 0, 'y_frame': 0, 'yoloff': 0})\n"
      "(False, {'name': 'fiish_light_front', 'accuracy': '26.00112', 'cx': 20.0, 'cy': 20.0, 'x_frame': 21.0, "
      "'y_frame': 22.0, 'yoloff': 0})\n"
      "False\n"
      "KeyError 'other'\n"
      "{'pose_classifier': 4}\n");
  // The write into the missing folder reaches only the log; the script runs on and exits with 0.
  EXPECT_NE(r.err.find("school detection sidecar write error: "), std::string::npos) << r.err;
}

}  // namespace

namespace {

// From Python: the contour search on the module's names, its scored
// candidates left in collectMaxCounturs, its classifier time booked.
TEST(ContourSearchModule, OnTheModuleSurface) {
  zorvela::testing::TempDir dir;
  auto r = zorvela::testing::run_python(R"(
import numpy as np, sidepair_functions as f, sidepair_tracker as t
class Model:
    def __call__(self, batch, training=False):
        return np.array([[3] + [0] * 7], np.float32)
f.set_class_names("zorvela_fish_LR_31000.keras")
import tracker_timing
t.tracker_profiler = tracker_timing.TrackerTimingProfiler(150)
t.ident_session = "r1"
t.trackStorages["r1"] = f.TrackStorage("r1")
t.img_h, t.img_w = 480, 640
t.model1 = Model()
fish = np.zeros((480, 640, 3), np.uint8)
fish[200:230, 300:360] = 255
try:
    t.check_counturs(fish, -1, -1, 0, 110)
except TypeError as e:
    print("TypeError", e)
t.frame_original = fish
print(t.check_counturs(fish, -1, -1, 0, 110))
print(t.collectMaxCounturs, t.tracker_profiler.summary()["stage_calls"])
t.frame_original = np.zeros_like(fish)
print(t.check_counturs(t.frame_original, -1, -1, 0, 110), t.collectMaxCounturs)
# The second candidate is no fish and the second classifier is unusable: the
# call fails, and the first candidate's record stays.
class FishThenShadow:
    calls = 0
    def __call__(self, batch, training=False):
        FishThenShadow.calls += 1
        return np.array([[3] + [0] * 7 if FishThenShadow.calls == 1 else [0] * 7 + [9]], np.float32)
two = fish.copy()
two[300:320, 100:140] = 255
t.frame_original, t.model1, t.collectMaxCounturs = two, FishThenShadow(), ["before"]
t.kerasmodel2 = "zorvela_fish_LR_31000.keras"
try:
    t.check_counturs(two, -1, -1, 0, 110)
except Exception as e:
    print(type(e).__name__, [c["coords"] for c in t.collectMaxCounturs])
t.kerasmodel2 = ""
# A failure before the candidate loop (OpenCV's own error) leaves the list of the last call.
t.collectMaxCounturs = ["before"]
try:
    t.check_counturs(np.zeros((480, 640), np.float64), -1, -1, 0, 110)
except Exception as e:
    print(type(e).__name__, t.collectMaxCounturs)
)",
                                        {}, {}, dir.str());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The frame position is the middle of the box: 300 + 60 / 2 = 330 and 200 + 30 / 2 = 215. The
  // position in the crop is 50 and 35, so the crop begins at (280, 180), 20 pixels outside the box
  // on the left and at the top.
  const std::string record =
      "{'name': 'fiish_light_front', 'accuracy': '74.15596', 'cx': 50.0, 'cy': 35.0, 'x_frame': 330.0, "
      "'y_frame': 215.0, 'yoloff': 0}";
  // The contour runs through the centres of the border pixels, so a block of 60 x 30 has the area
  // 59 * 29 = 1711. The first call fails because frame_original is still None, and no classifier
  // call is booked for it. A black frame empties the candidate list, whereas the failure before
  // the candidate loop leaves "before" in place; "error" is the class name of OpenCV's Python
  // exception.
  EXPECT_EQ(r.out,
            "[TrackStorage] Using v1 path format: tracks/r1/r1.track\n"
            "TypeError 'NoneType' object is not subscriptable\n"
            "(0, 300, 200, 60, 30, True, " +
                record +
                ")\n"
                "[{'area': 1711.0, 'sortkey': 0, 'accuracy': 74.0, 'json': " +
                record +
                ", 'coords': (300, 200, 60, 30), 'lenght': 0}] {'pose_classifier': 1}\n"
                "(0, 0, 0, 0, 0, False, {}) []\n"
                "RuntimeError [(300, 200, 60, 30)]\n"
                "error ['before']\n");
  // The search also leaves a log below the working directory, with the session r1 in its name.
  EXPECT_TRUE(std::filesystem::exists(dir / "log" / "counturs" / "0_r1.log"));
}

}  // namespace

namespace {

// The run's start state stands on the module before any run, and the search
// draws its debug image in the module's color_white.
TEST(ContourSearchModule, RunStartStateAndDrawingColour) {
  zorvela::testing::TempDir dir;
  auto r = zorvela::testing::run_python(R"(
import os, cv2, numpy as np, sidepair_functions as f, sidepair_tracker as t
print(t.ramka_vals, t.ramka_is_percent, t.frame_width, t.frame_height, round(t.zone_ratio, 6), t.frame,
      t.color_white, t.max_area, t.min_area)
class Model:
    def __call__(self, batch, training=False):
        return np.array([[3] + [0] * 7], np.float32)
f.set_class_names("zorvela_fish_LR_31000.keras")
import tracker_timing
t.tracker_profiler = tracker_timing.TrackerTimingProfiler(150)
t.ident_session = "r1"
t.trackStorages["r1"] = f.TrackStorage("r1")
t.img_h, t.img_w, t.model1 = 480, 640, Model()
fish = np.zeros((480, 640, 3), np.uint8)
fish[200:230, 300:360] = 255
t.frame_original = fish.copy()
t.save_step_counturs, t.color_white = True, (0, 0, 255)
os.makedirs(t.save_step_counturs_path)
t.check_counturs(fish, -1, -1, 0, 110)
demo = cv2.imread("rec_imgs/counturs/0_r1.jpg")
red = (demo[:, :, 2].astype(int) - demo[:, :, 0]) > 100
print(red.sum() > 100, red[:, :290].sum() == 0)
)",
                                        {}, {}, dir.str());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The drawing colour (0, 0, 255) is red in OpenCV's order. The white block has about equal red
  // and blue, so only drawn lines pass the difference of 100, a margin that also absorbs JPEG
  // losses. The script widens to int first, because unsigned bytes would wrap around below zero.
  // No red may appear left of column 290, as the block begins at 300.
  EXPECT_EQ(r.out,
            "None False 0 0 2.155172 None (255, 255, 255) 18125.0 18.125\n"
            "[TrackStorage] Using v1 path format: tracks/r1/r1.track\n"
            "True True\n");
}

}  // namespace
