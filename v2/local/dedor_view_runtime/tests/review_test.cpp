/*
 * Checks the review steps that follow tracking: marking implausible jumps, summarising how well
 * fish are kept apart, reading colour profiles from a scenario, drawing the overlay and predicting
 * positions by optical flow. The tests build rows as JSON objects held by shared pointers and
 * group them into identities, so marks written by the code under test are visible through the same
 * rows afterwards. Thresholds are probed with values at and just beside the limit. Where a result
 * must agree with Python, NumPy or OpenCV, a script computes the reference in the interpreter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "base/json.h"
#include "common/py_error.h"
#include "dedor_view_runtime/review.h"
#include "testing/support.h"

namespace dv = zorvela::dedor_view_runtime;
namespace zt = zorvela::testing;
namespace json = zorvela::json;

namespace {

// Gives the error thrown by fn as Python's last traceback line, or an empty text when nothing is
// thrown, so a call that wrongly succeeds fails the comparison with its expected message.
std::string failure(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return zorvela::pyerr::last_line(e);
  }
  return "";
}

// The centre is passed apart from the box and need not lie inside it. The transition and merge
// tests vary the centre alone and leave the box at its default.
json::Value observation(double cx, double cy, double left = 0, double top = 0, double w = 10, double h = 10) {
  return {{"left", left}, {"top", top}, {"width", w}, {"height", h}, {"center_x", cx}, {"center_y", cy}};
}

// A null side, top or world stands for nothing measured there. The key order matters to the
// transition test, which expects a new flag to be appended after these keys. The per-view
// transition flags are left out on purpose of the test's absence checks, while
// world_transition_ambiguous starts as false.
dv::Row row(std::int64_t frame, const std::string& id, json::Value side, json::Value top, json::Value world = nullptr) {
  json::Value r = json::Value::object();
  r["frame"] = frame;
  r["identity_id"] = id;
  r["identity_name"] = nullptr;
  r["display_bgr"] = nullptr;
  r["side"] = std::move(side);
  r["top"] = std::move(top);
  r["identity_ambiguous"] = false;
  r["world_transition_ambiguous"] = false;
  r["world_3d_normalized"] = std::move(world);
  return std::make_shared<json::Value>(std::move(r));
}

// The mode names the camera support behind the position; the world gate of the transition test
// depends on it changing.
json::Value world(double x, double y, double z, const char* mode = "stereo") {
  return {{"x", x}, {"y_depth", y}, {"z_height", z}, {"measurement_mode", mode}};
}

dv::IdentityState identity(const std::string& id, std::vector<dv::Row> rows) {
  dv::IdentityState s;
  s.identity_id = id;
  s.rows = std::move(rows);
  return s;
}

}  // namespace

TEST(TransitionQc, ViewGateAtTheThresholdAndWorldGateOnSupportChange) {
  // A 300 x 400 view has a diagonal of 500: a step of 20 px is exactly 0.04.
  std::vector<dv::IdentityState> ids{
      identity("fish_01", {row(1, "fish_01", observation(0, 0), nullptr, world(0.1, 0.1, 0.1)),
                           row(2, "fish_01", observation(20, 0), nullptr, world(0.5, 0.1, 0.1)),  // same mode: never
                           row(3, "fish_01", observation(40.001, 0), nullptr, world(0.5, 0.1, 0.1)),  // just above
                           row(5, "fish_01", observation(400, 0), nullptr, world(0.5, 0.5, 0.1, "side_partial")),
                           row(6, "fish_01", nullptr, nullptr, world(0.5, 0.5, 0.1, "predicted_only")),
                           row(7, "fish_01", observation(0, 0), nullptr, world(0.9, 0.5, 0.1, "stereo"))}),
      identity("fish_02", {row(3, "fish_02", nullptr, observation(0, 0), world(0.2, 0.2, 0.2)),
                           row(4, "fish_02", nullptr, observation(0, 0), world(0.2, 0.2, 0.23, "top_partial"))})};
  // The sizes are the side view and then the top view. A view step is divided by the diagonal, and
  // one that equals the limit is already marked: frame 2 moves 20 / 500 = 0.04. The world gate
  // needs a change of mode as well as a large step: frame 2 moves 0.4 with stereo before and after
  // and is not listed, while frame 7 moves 0.4 from predicted_only to stereo and is.
  const auto record = dv::mark_implausible_measurement_transitions(ids, {300, 400}, {0, 0});
  EXPECT_EQ(json::dumps(record),
            R"({"side": {"ambiguous_frame_count": 2, "ambiguous_frames": [2, 3]}, )"
            R"("top": {"ambiguous_frame_count": 0, "ambiguous_frames": []}, )"
            R"("world_3d": {"ambiguous_frame_count": 2, "ambiguous_frames": [6, 7]}, )"
            R"("maximum_normalized_step": 0.04, "method": "measured_view_and_camera_support_transition_gate"})");
  const auto& r = ids[0].rows;
  // The view flag is written just on marked rows, so an unmarked row lacks the key altogether and
  // is tested with contains() rather than for false.
  EXPECT_FALSE(r[0]->contains("side_transition_ambiguous"));
  EXPECT_EQ((*r[1])["side_transition_ambiguous"], true);
  // A jump in one view also makes the identity itself ambiguous, and the row before the jump keeps
  // its false.
  EXPECT_EQ((*r[2])["identity_ambiguous"], true);
  EXPECT_EQ((*r[0])["identity_ambiguous"], false);
  EXPECT_EQ((*r[5])["world_transition_ambiguous"], true);
  EXPECT_EQ((*r[4])["world_transition_ambiguous"], true);   // predicted-only rows still compared
  EXPECT_EQ((*r[3])["world_transition_ambiguous"], false);  // two frames apart: never compared
  // A change of mode with a step of 0.03 marks nothing; the key lands after the row's own keys.
  EXPECT_EQ((*ids[1].rows[1])["world_transition_ambiguous"], false);
  EXPECT_EQ((*r[1]).items().begin().key(), "frame");
  EXPECT_EQ(std::prev((*r[1]).end()).key(), "side_transition_ambiguous");
  // Marking adds flags and leaves the measurement in place.
  EXPECT_EQ((*r[1])["side"]["center_x"], 20.0);
  // A second pass marks the same transitions.
  EXPECT_EQ(json::dumps(dv::mark_implausible_measurement_transitions(ids, {300, 400}, {0, 0})), json::dumps(record));
  // A 0 x 0 view compares raw pixels: the top chain of fish_02 moved 0 px.
  EXPECT_FALSE(ids[1].rows[1]->contains("top_transition_ambiguous"));
}

TEST(VolumetricQc, MergesCollapsesAndThePercentile) {
  // 300 x 400 views: 20 px is exactly 0.04 of the diagonal.
  auto pair_at = [](std::int64_t f, double separation, double side_px, double top_px) {
    // The first fish sits at the origin in the world and in both views, so the three arguments are
    // the distances between the two fish.
    return std::pair{row(f, "fish_01", observation(0, 0), observation(0, 0), world(0, 0, 0)),
                     row(f, "fish_02", observation(side_px, 0), observation(top_px, 0), world(separation, 0, 0))};
  };
  struct Case {
    double separation, side_px, top_px;
  };
  // Frames 1 to 5, each set around a limit. A separation of 0.015 is no collapse and 0.0149 is. In
  // the views 19.9 px is a merge (19.9 / 500 = 0.0398) and 20 px is not, so this limit is
  // exclusive, unlike the transition gate, which already marks 0.04.
  const Case cases[] = {{0.015, 19, 20}, {0.0149, 0, 100}, {0.04, 19.9, 19.9}, {0.02, 10, 30}, {0.5, 100, 100}};
  std::vector<dv::Row> a, b;
  std::int64_t f = 1;
  for (const auto& c : cases) {
    auto [l, r] = pair_at(f++, c.separation, c.side_px, c.top_px);
    a.push_back(l);
    b.push_back(r);
  }
  // No world for one of them: nothing counted, not even a side merge.
  a.push_back(row(10, "fish_01", observation(0, 0), nullptr, nullptr));
  // These two coincide in the side view and in the world, so counting them would raise the merge,
  // collapse and frame totals below.
  b.push_back(row(10, "fish_02", observation(0, 0), nullptr, world(0, 0, 0)));
  // The later row of a repeated frame wins.
  a.push_back(row(11, "fish_01", nullptr, nullptr, world(0, 0, 0)));
  a.push_back(row(11, "fish_01", nullptr, nullptr, world(0.3, 0, 0)));
  // With the later row the distance is 0.4; the earlier one would have given 0.5 and changed the
  // percentile list.
  b.push_back(row(11, "fish_02", nullptr, nullptr, world(0.3, 0.4, 0)));
  std::vector<dv::IdentityState> ids{identity("fish_01", a), identity("fish_02", b)};
  const auto qc = dv::summarize_volumetric_identity_qc(ids, {300, 400}, {300, 400});
  EXPECT_EQ(qc.size(), 14u);
  // Frames 1 to 5 and 11. Frame 10 is left out because one world position is null.
  EXPECT_EQ(qc["evaluated_frames"], 6);
  EXPECT_EQ(qc["evaluated_pair_frames"], 6);
  EXPECT_EQ(qc["minimum_identity_separation"], 0.0149);
  EXPECT_EQ(qc["volume_collapse_pair_events"], 1);
  EXPECT_EQ(qc["volume_collapse_frames"], json::Value({2}));
  EXPECT_EQ(qc["side_projection_merge_frames"], 4);               // frames 1-4
  EXPECT_EQ(qc["side_projection_merges_resolved_in_volume"], 1);  // 0.04 is resolved
  EXPECT_EQ(qc["top_projection_merge_frames"], 1);                // 19.9 px only; 20 px is not a merge
  EXPECT_EQ(qc["top_projection_merges_resolved_in_volume"], 1);
  EXPECT_EQ(qc["method"], "all_identity_pairs_orthogonal_projection_merge_vs_3d_separation");
  // p01 as NumPy computes it over the same separations.
  std::string list;
  for (const auto& c : cases) list += json::python_float_repr(c.separation) + ", ";
  list += "0.4";
  // The separations are printed so that they read back as the same doubles, and the results are
  // compared as text, so the last digit counts. With six values the 1st percentile lies at index
  // 0.01 * 5 = 0.05 of the sorted list, between 0.0149 and 0.015, at about 0.014905.
  const auto numpy = zt::run_python("import numpy\nprint(repr(float(numpy.percentile([" + list + "], 1))))");
  ASSERT_EQ(numpy.exit_code, 0) << numpy.err;
  EXPECT_EQ(json::python_float_repr(qc["p01_identity_separation"].get<double>()) + "\n", numpy.out);

  // One separation alone: p01 and the minimum are that separation; fewer than two identities: nothing.
  std::vector<dv::IdentityState> one{identity("fish_01", {row(1, "fish_01", nullptr, nullptr, world(0, 0, 0))}),
                                     identity("fish_02", {row(1, "fish_02", nullptr, nullptr, world(0.1, 0, 0))})};
  const auto single = dv::summarize_volumetric_identity_qc(one, {0, 0}, {0, 0});
  EXPECT_EQ(single["p01_identity_separation"], 0.1);
  EXPECT_EQ(single["minimum_identity_separation"], 0.1);
  // With one identity left there is no pair, so the percentile is null and the frame list is
  // empty, while the threshold is still reported.
  one.pop_back();
  const auto none = dv::summarize_volumetric_identity_qc(one, {0, 0}, {0, 0});
  EXPECT_TRUE(none["p01_identity_separation"].is_null());
  EXPECT_EQ(none["volume_collapse_frames"], json::Value::array());
  EXPECT_EQ(none["projection_merge_threshold"], 0.04);
}

TEST(ColourProfiles, ScenarioTints) {
  zt::TempDir dir;
  struct Case {
    const char* fish;
    std::int64_t expected;
    const char* result;  // dumps() of the result, or the error's last line
  };
  // A usable result needs as many profiles as expected, each with a tint amount of at least 0.5
  // (0.49 is refused), a colour that is not grey, and hues that are not too close. If one
  // condition fails, the whole result is null and not a shorter list. A tint that is malformed, by
  // contrast, raises Python's error.
  const Case cases[] = {
      {R"([{"tint": {"r": 1, "g": 0, "b": 0}, "tintAmount": 1}, {"tint": {"r": 0, "g": 0, "b": 1}, "tintAmount": 0.5, "name": "Blue"}])",
       2,
       R"([{"name": "Zoza 1", "target_bgr": [0.0, 0.0, 255.0], "display_bgr": [0, 0, 255]}, {"name": "Blue", "target_bgr": [255.0, 0.0, 0.0], "display_bgr": [255, 0, 0]}])"},
      {R"([{"tint": {"r": 0.5, "g": 0.5, "b": 0.5}, "tintAmount": 1}])", 1, "null"},  // grey
      {R"([{"tint": {"r": 1, "g": 0, "b": 0}, "tintAmount": 0.49}])", 1, "null"},
      {R"([{"tint": {"r": 1, "g": 0, "b": 0}}])", 1, "null"},
      {R"([{"tint": {"r": 1, "g": 0, "b": 0}, "tintAmount": 1}])", 2, "null"},
      {R"([[1, 2]])", 1, "null"},
      {"[]", 0, "[]"},
      // Hues 0.995 and 0.005 are 0.01 apart around the circle.
      {R"([{"tint": {"r": 1, "g": 0, "b": 0.03}, "tintAmount": 1}, {"tint": {"r": 1, "g": 0.03, "b": 0}, "tintAmount": 1}])",
       2, "null"},
      {R"([{"tint": {"r": 1, "g": 0}, "tintAmount": 1}])", 1, "KeyError: 'b'"},
      // float() of a value that is neither a number nor a text names its type.
      {R"([{"tint": {"r": null, "g": 0, "b": 0}, "tintAmount": 1}])", 1,
       "TypeError: float() argument must be a string or a real number, not 'NoneType'"},
      {R"([{"tint": {"r": 1, "g": 0, "b": 0}, "tintAmount": [1]}])", 1,
       "TypeError: float() argument must be a string or a real number, not 'list'"},
      {R"([{"tint": {"r": 2, "g": "0", "b": 0.00980392156862745}, "tintAmount": "1", "name": 7}])", 1,
       R"([{"name": "7", "target_bgr": [2.5, 0.0, 510.0], "display_bgr": [2, 0, 255]}])"},
  };
  for (const auto& c : cases) {
    zt::write_text(dir / "scenario.json", std::string(R"({"fish": )") + c.fish + "}");
    std::string got;
    try {
      // Both outcomes end up in the same text, so a case that should raise but returns null, or
      // the reverse, is caught by the one comparison. In the last case a red of 2 gives a target
      // of 2 * 255 = 510, kept as it is, while the display colour is held at 255 and 2.5 becomes
      // 2.
      got = json::dumps(dv::load_colour_identity_profiles((dir / "scenario.json").string(), c.expected));
    } catch (const std::exception& e) {
      got = zorvela::pyerr::last_line(e);
    }
    EXPECT_EQ(got, c.result) << c.fish;
  }
  // No scenario path gives null, the same answer as a scenario without usable colours, and raises
  // nothing.
  EXPECT_TRUE(dv::load_colour_identity_profiles(std::nullopt, 2).is_null());
  // The document is UTF-8 text without a byte-order mark, else json.load's errors.
  for (const auto& [bytes, error] : std::vector<std::pair<std::string, std::string>>{
           {"\xEF\xBB\xBF{}",
            "json.decoder.JSONDecodeError: Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)"},
           {"{\"fish\": [], \"\xc3\x28\": 1}",
            "UnicodeDecodeError: 'utf-8' codec can't decode byte 0xc3 in position 14: invalid continuation byte"}}) {
    // In the second document 14 characters come before the byte 0xc3, which makes its index 14.
    // The byte announces a two-byte character, but 0x28 cannot continue one.
    zt::write_text(dir / "bad.json", bytes);
    std::string got;
    try {
      dv::load_colour_identity_profiles((dir / "bad.json").string(), 0);
    } catch (const std::exception& e) {
      got = zorvela::pyerr::last_line(e);
    }
    EXPECT_EQ(got, error);
  }
}

// From Python the colours are triples, and a document that is no JSON fails
// as json.load does.
TEST(ColourProfiles, FromPythonTriplesAndJsonLoadsErrors) {
  zt::TempDir dir;
  zt::write_text(dir / "ok.json", R"({"fish": [{"tint": {"r": 1, "g": 0, "b": 0}, "tintAmount": 1}]})");
  zt::write_text(dir / "bom.json", "\xEF\xBB\xBF{}");
  zt::write_text(dir / "cut.json", "{\"fish\": [");
  // The byte 0xe9 opens a three-byte sequence in UTF-8, and the quote after it cannot continue it.
  // 17 characters come before it, hence position 17 below.
  zt::write_text(dir / "latin1.json", "{\"fish\": [], \"caf\xe9\": 1}");
  zt::write_text(dir / "list.json", "[]");
  // A directory with a file's name makes the open itself fail, before any decoding or parsing.
  std::filesystem::create_directory(dir / "folder.json");
  // The temporary path is replaced by DIR because it is not known when the expected text is
  // written. The cut document ends after 10 characters, which gives position 10.
  const auto r = zt::run_python(R"PY(
import json, sys, dedor_view_runtime as m
p = m._load_colour_identity_profiles(sys.argv[1] + "/ok.json", 1)
print(p, type(p).__name__)
for name in ("bom", "cut"):
    try:
        m._load_colour_identity_profiles(sys.argv[1] + "/" + name + ".json", 1)
    except json.JSONDecodeError as e:
        print(type(e).__name__, e.msg, e.pos)
# A file open() or the decoder refuses, and a top level that is no mapping,
# fail with the interpreter's own errors.
for name in ("latin1", "list", "folder", "missing"):
    try:
        m._load_colour_identity_profiles(sys.argv[1] + "/" + name + ".json", 0)
    except Exception as e:
        print(type(e).__name__, str(e).replace(sys.argv[1], "DIR"))
)PY",
                                {dir.str()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The colours print as tuples here, while the C++ result holds them as JSON lists.
  EXPECT_EQ(r.out,
            "[{'name': 'Zoza 1', 'target_bgr': (0.0, 0.0, 255.0), 'display_bgr': (0, 0, 255)}] list\n"
            "JSONDecodeError Unexpected UTF-8 BOM (decode using utf-8-sig) 0\n"
            "JSONDecodeError Expecting value 10\n"
            "UnicodeDecodeError 'utf-8' codec can't decode byte 0xe9 in position 17: invalid continuation byte\n"
            "AttributeError 'list' object has no attribute 'get'\n"
            "IsADirectoryError [Errno 21] Is a directory: 'DIR/folder.json'\n"
            "FileNotFoundError [Errno 2] No such file or directory: 'DIR/missing.json'\n");
}

TEST(Overlay, BoxDotLabelAndTrail) {
  // The frame is black, so a non-zero pixel in the output was drawn by the overlay.
  const cv::Mat frame(120, 160, CV_8UC3, cv::Scalar::all(0));
  dv::Trails trails;
  auto drawn = [&](json::Value side, const char* id = "fish_01") { return row(1, id, std::move(side), nullptr); };
  // A row without a side observation leaves the copy unchanged and the trails empty.
  auto out = dv::draw_overlay(frame, {drawn(nullptr)}, "side", trails);
  // countNonZero takes a single channel, so the three colour channels are laid side by side first.
  // The same step recurs for the label checks.
  EXPECT_EQ(cv::countNonZero(out.reshape(1)), 0);
  EXPECT_TRUE(trails.empty());

  // left 10.5 -> 10, 10 + 5.5 -> 16; fish_07 takes palette index 0, like fish_01.
  out = dv::draw_overlay(frame, {drawn(observation(60, 80, 10.5, 40, 5.5, 30), "fish_07")}, "side", trails);
  const cv::Vec3b yellow(33, 205, 255);
  // at() takes the row and then the column: (40, 10) is the top left corner of the box and (70,
  // 16) its bottom right one, with 40 + 30 = 70. Colours are in BGR order.
  EXPECT_EQ(out.at<cv::Vec3b>(40, 10), yellow);
  EXPECT_EQ(out.at<cv::Vec3b>(70, 16), yellow);
  EXPECT_EQ(out.at<cv::Vec3b>(80, 60), yellow);  // centre dot
  // The input frame is still black where the dot was drawn, so the overlay works on its own copy.
  EXPECT_EQ(frame.at<cv::Vec3b>(80, 60), cv::Vec3b(0, 0, 0));
  // Drawing also records the centre in the caller's trails under the identity's id. Passing the
  // same object from frame to frame is what lets a trail grow.
  ASSERT_EQ(trails["fish_07"].size(), 1u);
  // Label baseline 7 px above the box (row 33): ink just above it, none below the box top.
  const cv::Mat label = out(cv::Rect(10, 20, 80, 14));
  EXPECT_GT(cv::countNonZero(label.reshape(1)), 0);

  // A display colour list wins over the palette, truncated; an ambiguous row gets " ?".
  auto coloured = drawn(observation(30, 30, 20, 4, 20, 20));
  (*coloured)["display_bgr"] = {10.9, 20.2, 30.0};
  (*coloured)["identity_ambiguous"] = true;
  (*coloured)["identity_name"] = "Zoza 1";
  out = dv::draw_overlay(frame, {coloured}, "side", trails);
  EXPECT_EQ(out.at<cv::Vec3b>(4, 20), cv::Vec3b(10, 20, 30));
  // The baseline is held at row 18 when the box is near the top.
  EXPECT_GT(cv::countNonZero(out(cv::Rect(20, 8, 100, 10)).reshape(1)), 0);
  // Copies the JSON value and not the pointer. Sharing the row would clear the flag on the first
  // one as well.
  auto clear = std::make_shared<json::Value>(*coloured);
  (*clear)["identity_ambiguous"] = false;
  const cv::Mat plain = dv::draw_overlay(frame, {clear}, "side", trails);
  // Apart from the flag the two rows are the same, so a different number of lit pixels in the
  // label area comes from the question mark.
  cv::Mat with_mark, without;
  cv::cvtColor(out(cv::Rect(0, 0, 160, 24)), with_mark, cv::COLOR_BGR2GRAY);
  cv::cvtColor(plain(cv::Rect(0, 0, 160, 24)), without, cv::COLOR_BGR2GRAY);
  EXPECT_NE(cv::countNonZero(with_mark), cv::countNonZero(without));

  // 95 drawn rows keep the last 90 centres; a world-transition flag restarts the trail.
  trails.clear();
  // The centres run from x = 0 to 94. Dropping the oldest five leaves 5 to 94, so the front is (5,
  // 50).
  for (int i = 0; i < 95; ++i) dv::draw_overlay(frame, {drawn(observation(i, 50, i, 45, 4, 4))}, "side", trails);
  ASSERT_EQ(trails["fish_01"].size(), 90u);
  EXPECT_EQ(trails["fish_01"].front(), cv::Point(5, 50));
  // The flagged row empties the 90 points and then adds its own centre, so that no line joins
  // positions on both sides of an implausible jump.
  auto flagged = drawn(observation(100, 100, 98, 98, 4, 4));
  (*flagged)["world_transition_ambiguous"] = true;
  dv::draw_overlay(frame, {flagged}, "side", trails);
  EXPECT_EQ(trails["fish_01"], (std::vector<cv::Point>{{100, 100}}));

  // The palette index comes from the number after the underscore, so an id without a number fails
  // with the error of Python's int().
  EXPECT_EQ(failure([&] { dv::draw_overlay(frame, {drawn(observation(1, 1), "fish_x")}, "side", trails); }),
            "ValueError: invalid literal for int() with base 10: 'x'");
  // An id that is not text is read in its str() form.
  for (const auto& [id, error] : std::vector<std::pair<json::Value, std::string>>{
           {nullptr, "ValueError: invalid literal for int() with base 10: 'None'"},
           {json::Value::array({true}), "ValueError: invalid literal for int() with base 10: '[True]'"}}) {
    auto odd = drawn(observation(1, 1));
    (*odd)["identity_id"] = id;
    EXPECT_EQ(failure([&] { dv::draw_overlay(frame, {odd}, "side", trails); }), error);
  }
}

// The background is one flat grey, so the corners to follow come from the blob. The fixed seed
// makes the noise the same on each run, and the blur gives it smooth gradients that the flow can
// track.
TEST(OpticalFlow, TexturedBlobMovedAtHalfScale) {
  cv::Mat texture(240, 320, CV_8UC3, cv::Scalar::all(100));
  cv::RNG rng(3);
  cv::Mat blob(40, 60, CV_8UC3);
  rng.fill(blob, cv::RNG::UNIFORM, 0, 255);
  cv::GaussianBlur(blob, blob, {0, 0}, 1.0);
  cv::Mat first = texture.clone(), second = texture.clone();
  // (2, -1) pixels at half scale: (4, -2) at full size.
  blob.copyTo(first(cv::Rect(100, 100, 60, 40)));
  blob.copyTo(second(cv::Rect(104, 98, 60, 40)));
  // The second identity has a row but no side observation, and the third has no rows at all. Both
  // must be passed over without an error, which the size of 1 below confirms.
  std::vector<dv::IdentityState> ids{
      identity("fish_01", {row(1, "fish_01", observation(130, 120, 100, 100, 60, 40), nullptr)}),
      identity("fish_02", {row(1, "fish_02", nullptr, nullptr)}),  // nothing seen in this view
      identity("fish_03", {})};
  // The first call has no earlier image, so it predicts nothing and returns the reduced grey
  // image, which the caller hands to the next call.
  auto [gray, none] = dv::optical_flow_identity_predictions(std::nullopt, first, ids, "side", 0.5);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(gray.size(), cv::Size(160, 120));
  EXPECT_EQ(gray.type(), CV_8UC1);
  auto [next, predicted] = dv::optical_flow_identity_predictions(gray, second, ids, "side", 0.5);
  ASSERT_EQ(predicted.size(), 1u);
  // The flow is measured at half scale and divided by the scale before it is added to the last
  // centre: 130 + 2 / 0.5 = 134 and 120 - 1 / 0.5 = 118.
  EXPECT_NEAR(predicted["fish_01"].first, 134.0, 0.2);
  EXPECT_NEAR(predicted["fish_01"].second, 118.0, 0.2);
  // A box outside the image gives nothing.
  ids[0].rows[0] = row(1, "fish_01", observation(1000, 1000, 990, 990, 10, 10), nullptr);
  // No corner can be searched for around such a box. The identity is left out of the map rather
  // than returned with its old position.
  EXPECT_TRUE(dv::optical_flow_identity_predictions(gray, second, ids, "side", 0.5).second.empty());
}

// The same corners and flow as python3-opencv finds on the same two grey images.
TEST(OpticalFlow, MatchesTheInterpretersOpenCv) {
  zt::TempDir dir;
  cv::Mat texture(240, 320, CV_8UC3, cv::Scalar::all(90));
  cv::RNG rng(5);
  cv::Mat blob(50, 70, CV_8UC3);
  rng.fill(blob, cv::RNG::UNIFORM, 0, 255);
  cv::GaussianBlur(blob, blob, {0, 0}, 1.5);
  cv::Mat first = texture.clone(), second = texture.clone();
  // The blob moves by (5, -3), which is (2.5, -1.5) at half scale, so the tracker has to find a
  // fraction of a pixel.
  blob.copyTo(first(cv::Rect(80, 90, 70, 50)));
  blob.copyTo(second(cv::Rect(85, 87, 70, 50)));
  std::vector<dv::IdentityState> ids{
      identity("fish_01", {row(1, "fish_01", nullptr, observation(115, 115, 80, 90, 70, 50))})};
  auto [gray, none] = dv::optical_flow_identity_predictions(std::nullopt, first, ids, "top", 0.5);
  auto [next, predicted] = dv::optical_flow_identity_predictions(gray, second, ids, "top", 0.5);
  ASSERT_EQ(predicted.size(), 1u);
  // These are the grey images the flow itself used, and PNG keeps them exactly. Resizing again in
  // Python would add a second source of difference.
  cv::imwrite((dir / "a.png").string(), gray);
  cv::imwrite((dir / "b.png").string(), next);
  // Repeats the calculation step by step. The box grows by 8 px at full size before scaling, so
  // the mask runs from round((80 - 8) * 0.5) = 36 to round((150 + 8) * 0.5) = 79 across and from
  // 41 to 74 down. Corners that are lost or have an error of 28 or more are dropped, and the
  // median of the remaining shifts keeps a few bad tracks from moving the result.
  const auto reference = zt::run_python(R"PY(import sys
import cv2, numpy as np
a = cv2.imread(sys.argv[1], cv2.IMREAD_GRAYSCALE)
b = cv2.imread(sys.argv[2], cv2.IMREAD_GRAYSCALE)
s = 0.5
left, top = max(0, round((80 - 8.0) * s)), max(0, round((90 - 8.0) * s))
right, bottom = min(a.shape[1], round((80 + 70 + 8.0) * s)), min(a.shape[0], round((90 + 50 + 8.0) * s))
mask = np.zeros_like(a)
mask[top:bottom, left:right] = 255
p0 = cv2.goodFeaturesToTrack(a, maxCorners=28, qualityLevel=0.012, minDistance=3.0, mask=mask, blockSize=5)
p1, st, err = cv2.calcOpticalFlowPyrLK(a, b, p0, None, winSize=(25, 25), maxLevel=3,
    criteria=(cv2.TERM_CRITERIA_EPS | cv2.TERM_CRITERIA_COUNT, 24, 0.01))
ok = (st.reshape(-1) > 0) & (err.reshape(-1) < 28.0)
d = (p1.reshape(-1, 2) - p0.reshape(-1, 2))[ok]
m = np.median(d, axis=0) / max(1e-09, s)
print(len(p0), repr(115 + float(m[0])), repr(115 + float(m[1])))
)PY",
                                        {(dir / "a.png").string(), (dir / "b.png").string()});
  ASSERT_EQ(reference.exit_code, 0) << reference.err;
  std::istringstream in(reference.out);
  std::size_t corners = 0;
  double x = 0, y = 0;
  in >> corners >> x >> y;
  // Ensures that the agreement rests on several tracked corners and not on one or two.
  EXPECT_GE(corners, 3u);
  // repr() prints enough digits to read back the same double, so plain equality is meant here. The
  // looser checks below show that the agreed answer is also the true shift, 115 + 5 and 115 - 3.
  EXPECT_EQ(predicted["fish_01"].first, x);
  EXPECT_EQ(predicted["fish_01"].second, y);
  EXPECT_NEAR(x, 120.0, 0.3);
  EXPECT_NEAR(y, 112.0, 0.3);
}
