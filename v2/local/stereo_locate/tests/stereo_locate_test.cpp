/*
 * Checks the projection and triangulation code with hand-built bundles, with generated two-camera
 * scenes and through the command line. The helpers build cameras and pixel arrays in memory, while
 * generate runs a Python scene script that leaves bundle, truth, scenario and video files in a
 * temporary directory for the tests to read. Numeric results are compared with NumPy, SciPy and
 * OpenCV run in a Python process, and the scene tests use the library's projection to check the
 * generator's own truth. Each test makes its own inputs, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "base/json.h"
#include "common/py_error.h"
#include "stereo_locate/stereo_locate.h"
#include "testing/support.h"

namespace sl = zorvela::stereo_locate;
namespace zt = zorvela::testing;
namespace json = zorvela::json;

namespace {

// Runs fn and returns the last line of its error, such as "ValueError: uv0 must be Nx2", or ""
// when nothing is thrown. A call that wrongly succeeds therefore shows up as a mismatch with the
// expected text.
template <class Fn>
std::string failure(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return zorvela::pyerr::last_line(e);
  }
  return "";
}

// Makes a bundle entry with focal length 800 and image centre (320, 240). The outer braces become
// a JSON object because each inner pair starts with a string. Tests vary the id and pose or erase
// members afterwards.
json::Value camera(json::Value id, json::Value rvec = {0.1, -0.2, 0.05}, json::Value tvec = {1, 2, 50}) {
  return {{"cameraId", id}, {"cameraMatrix", {800, 0, 320, 0, 800, 240, 0, 0, 1}}, {"rvec", rvec}, {"tvec", tvec}};
}

// Keeps shape and values in step: the pairs (300, 200) and (330, 250) give shape {2, 2} and the
// values 300, 200, 330, 250.
sl::Array points(std::vector<std::pair<double, double>> uv) {
  sl::Array a{{uv.size(), 2}, {}};
  for (auto [u, v] : uv) a.values.insert(a.values.end(), {u, v});
  return a;
}

sl::Mat34 mat34(const json::Value& rows) {
  sl::Mat34 P{};
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 4; ++j) P[i][j] = rows[i][j].get<double>();
  return P;
}

// Appends the extra options after the output directory and returns the JSON the script prints. The
// exit status is checked with EXPECT because ASSERT cannot be used in a function that returns a
// value; a failed run is recorded with its stderr before the parse.
json::Value generate(const zt::TempDir& dir, std::vector<std::string> extra) {
  zorvela::proc::SpawnOptions gen;
  gen.argv = {ZORVELA_TEST_PYTHON, ZORVELA_TEST_SOURCE_DIR "/tools/testing/two_view_scene.py", dir.str()};
  gen.argv.insert(gen.argv.end(), extra.begin(), extra.end());
  auto r = zorvela::proc::run(gen);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return json::loads(r.out);
}

}  // namespace

TEST(LoadProjectionMatrices, SkipsReplacesAndKeysByText) {
  // A missing member and a null one are both ways to lack a pose, and the loader must skip either.
  json::Value no_rvec = camera("c");
  no_rvec.erase("rvec");
  json::Value null_tvec = camera("d");
  null_tvec["tvec"] = nullptr;
  // Column vectors and a nested 3 x 3 matrix hold the same numbers as the flat lists of camera, so
  // they must flatten to the same projection.
  json::Value nested = camera("n", {{0.1}, {-0.2}, {0.05}}, {{1}, {2}, {50}});
  nested["cameraMatrix"] = {{800, 0, 320}, {0, 800, 240}, {0, 0, 1}};
  // Ten entries shrink to three: four have falsy ids, two lack a pose, and the last "a" replaces
  // the first.
  json::Value bundle = {{"cameras",
                         {camera("a"), camera(3), camera(""), camera(0), camera(false), camera(nullptr), no_rvec,
                          null_tvec, nested, camera("a", {0.0, 0.0, 0.0})}}};
  auto Ps = sl::load_projection_matrices(bundle);
  ASSERT_EQ(Ps.size(), 3u);
  // Order follows first appearance, so "a" stays in front although its matrix comes from the last
  // entry.
  EXPECT_EQ(Ps[0].first, "a");
  EXPECT_EQ(Ps[1].first, "3");
  EXPECT_EQ(Ps[2].first, "n");
  // The later entry of "a" (no rotation) replaced the first.
  EXPECT_EQ(Ps[0].second[0][0], 800.0);
  // Zero rotation makes R the identity, so this entry is 800 * 1 + 320 * 50 = 16800. Whole numbers
  // of this size are exact in a double, which allows plain equality.
  EXPECT_EQ(Ps[0].second[0][3], 800.0 * 1 + 320.0 * 50);
  // "m" has the same pose in flat form. Both paths do the same arithmetic on the same doubles, so
  // the matrices can be compared without a tolerance.
  const auto flat = sl::load_projection_matrices({{"cameras", {camera("m")}}})[0].second;
  EXPECT_EQ(Ps[2].second, flat);
  EXPECT_TRUE(sl::load_projection_matrices(json::Value::object()).empty());
}

TEST(StereoLocate, ErrorTable) {
  json::Value no_k = camera("x");
  no_k.erase("cameraMatrix");
  const json::Value bundle = {{"cameras", {camera("cam_0"), camera("cam_1", {0.0, 0.4, 0.0}, {-10, 0, 55})}}};
  const auto Ps = sl::load_projection_matrices(bundle);
  const sl::Mat34 P0 = Ps[0].second, P1 = Ps[1].second;
  const auto two = points({{300, 200}, {330, 250}});
  // One array has two dimensions but three columns, the other has one dimension; they reach the
  // two halves of the N x 2 check.
  sl::Array three_cols{{2, 3}, {1, 2, 3, 4, 5, 6}}, flat_two{{2}, {1, 2}};
  // With everything else zero and the world point at the origin, the homogeneous 1 picks out
  // P[2][3], so that entry alone sets the depth. 1e-12 and 9.999e-13 then lie on either side of
  // the limit.
  sl::Mat34 depth{};
  depth[2][3] = 1e-12;
  sl::Mat34 shallow = depth;
  shallow[2][3] = 9.999e-13;
  // error holds the complete last line, class included. The messages that contain single quotes
  // are wrapped in double quotes, as Python's repr does for a KeyError.
  struct Case {
    std::function<void()> call;
    std::string error;
  } cases[] = {
      {[&] { sl::triangulate_from_bundle_two_cams(bundle, "cam_0", "cam_9", two, two); },
       "KeyError: \"need rvec/tvec for both 'cam_0' and 'cam_9' in bundle\""},
      {[&] { sl::triangulate_from_bundle_two_cams(json::Value::object(), "cam_0", "cam_1", two, two); },
       "KeyError: \"need rvec/tvec for both 'cam_0' and 'cam_1' in bundle\""},
      {[&] {
         sl::load_projection_matrices({{"cameras", {camera("cam_0"), no_k}}});
       },
       "KeyError: 'cameraMatrix'"},
      {[&] {
         // The camera without a matrix is not one of the two requested, yet it still stops the
         // load.
         sl::triangulate_from_bundle_two_cams({{"cameras", {camera("cam_0"), camera("cam_1"), no_k}}}, "cam_0", "cam_1",
                                              two, two);
       },
       "KeyError: 'cameraMatrix'"},
      {[&] { sl::triangulate_stereo(P0, P1, three_cols, three_cols); }, "ValueError: uv0 must be Nx2"},
      {[&] { sl::triangulate_stereo(P0, P1, flat_two, flat_two); }, "ValueError: uv0 must be Nx2"},
      {[&] {
         // Two pixels against one: the shapes {2, 2} and {1, 2} differ, although both are N x 2.
         sl::triangulate_stereo(P0, P1, two, points({{1, 2}}));
       },
       "ValueError: uv0 and uv1 must have the same shape"},
      {[&] {
         sl::project_world_point(shallow, {0, 0, 0});
       },
       "ValueError: point behind camera"},
      {[&] {
         sl::k_from_flat({1, 2, 3});
       },
       "ValueError: cannot reshape array of size 3 into shape (3, 3)"},
      {[&] {
         // K and tvec are valid here, so the two-value rvec is the sole cause of the error.
         sl::projection_matrix_from_opencv_extrinsic(sl::k_from_flat({1, 0, 0, 0, 1, 0, 0, 0, 1}), {1, 2}, {0, 0, 0});
       },
       "ValueError: cannot reshape array of size 2 into shape (3, 1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.call), c.error);
  // The test looks at the magnitude only: exactly 1e-12 and clearly negative depths project.
  EXPECT_EQ(failure([&] { sl::project_world_point(depth, {0, 0, 0}); }), "");
  // The depth is now -2 and the first coordinate 4, so u is 4 / -2 = -2. v is 0 / -2, a negative
  // zero, which compares equal to 0.0. The fourth value of the point, 99, is not read.
  depth[2][3] = -2.0;
  depth[0][3] = 4.0;
  EXPECT_EQ(sl::project_world_point(depth, {0, 0, 0, 99}), std::make_pair(-2.0, 0.0));
}

// The bundle reader fails as json.load(open(path, encoding="utf-8")) does:
// the same exception class, text and attributes, for each way the file can be
// wrong.
TEST(StereoLocate, BundleReaderFailsAsTheInterpretersReader) {
  zt::TempDir dir;
  // 0xE9 opens a three-byte UTF-8 sequence, but a quote follows it, so decoding fails in the
  // middle of the file.
  zt::write_text(dir / "latin1.json", "{\"cameras\": [], \"caf\xe9\": 1}");
  // The first two bytes of a three-byte sequence end the file, which is a truncation rather than a
  // wrong byte.
  zt::write_text(dir / "cut.json", "{\"cameras\": [\xe2\x82");
  // A continuation byte with no lead byte before it fails at offset 0.
  zt::write_text(dir / "lone.json", "\x80{}");
  // A byte order mark is valid UTF-8, so this file decodes and fails later, in the JSON parser,
  // with another class.
  zt::write_text(dir / "bom.json", "\xEF\xBB\xBF{}");
  zt::write_text(dir / "plain.json", "{}");
  // A directory opened as a file, an absent file and a path that runs through the regular file
  // plain.json cover the operating system errors.
  std::filesystem::create_directory(dir / "folder.json");
  // outcome reduces an exception to its class, text and attributes, with None for attributes that
  // a class lacks, so whole tuples can be compared. Each printed row gives the name, our class and
  // whether the two tuples are equal.
  const auto r = zt::run_python(R"PY(
import json, os, sys, stereo_locate as m
d = sys.argv[1]
def outcome(read, path):
    try:
        return ("ok", read(path))
    except Exception as e:
        return (type(e).__name__, str(e), getattr(e, "errno", None), getattr(e, "filename", None),
                getattr(e, "start", None), getattr(e, "end", None), getattr(e, "reason", None))
def theirs(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)
for name in ("latin1.json", "cut.json", "lone.json", "bom.json", "folder.json", "missing.json",
             "plain.json/inner.json"):
    path = os.path.join(d, name)
    ours = outcome(m._load_json_path, path)
    print(name, ours[0], ours == outcome(theirs, path))
)PY",
                                {dir.str()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The class names are spelled out as well as the True, so two readers that agree on an
  // unexpected error still fail the test.
  EXPECT_EQ(r.out,
            "latin1.json UnicodeDecodeError True\n"
            "cut.json UnicodeDecodeError True\n"
            "lone.json UnicodeDecodeError True\n"
            "bom.json JSONDecodeError True\n"
            "folder.json IsADirectoryError True\n"
            "missing.json FileNotFoundError True\n"
            "plain.json/inner.json NotADirectoryError True\n");
}

// Exact projections of the generator's true centres through its pinhole pair,
// and noisy ones, against NumPy and SciPy computed by the test.
TEST(StereoLocate, GeneratedPinholePairAgainstNumpyReferences) {
  zt::TempDir dir;
  // Writes a small scene; its truth file supplies both the matrices and the 3D centres used below.
  generate(dir, {"--frames", "6", "--fish", "4"});
  const auto bundle = json::load_file((dir / "twoview.bundle.json").string());
  const auto truth = json::load_file((dir / "twoview.truth.json").string());
  const auto Ps = sl::load_projection_matrices(bundle);
  ASSERT_EQ(Ps.size(), 2u);
  const sl::Mat34 P0 = Ps[0].second, P1 = Ps[1].second;
  for (std::size_t c = 0; c < 2; ++c) {
    // The tolerance grows with the entry: 1e-9 for a zero, about 1.7e-5 for an entry of 16800.
    const auto P = mat34(truth["cameras"][c]["P"]);
    for (std::size_t i = 0; i < 3; ++i)
      for (std::size_t j = 0; j < 4; ++j) EXPECT_NEAR(Ps[c].second[i][j], P[i][j], 1e-9 * (1 + std::abs(P[i][j])));
  }
  // Centres from all frames go into one list. Its index i is shared by the pixel arrays, the
  // triangulated points and the Python reference, so nothing may be skipped or reordered later.
  json::Value world = json::Value::array();
  for (const auto& t : truth["truth"])
    for (const auto& f : t["fish"]) world.push_back(f["centre3d"]);
  const std::size_t n = world.size();

  // The fixed seed repeats the same noise on each run of a build, so a failure can be reproduced.
  std::mt19937 gen(3);
  std::normal_distribution<double> noise(0, 0.7);
  sl::Array uv0{{n, 2}, {}}, uv1{{n, 2}, {}}, noisy0{{n, 2}, {}}, noisy1{{n, 2}, {}};
  for (const auto& X : world) {
    const std::vector<double> x = X.get<std::vector<double>>();
    auto [u0, v0] = sl::project_world_point(P0, x);
    auto [u1, v1] = sl::project_world_point(P1, x);
    uv0.values.insert(uv0.values.end(), {u0, v0});
    uv1.values.insert(uv1.values.end(), {u1, v1});
    // A braced list is evaluated left to right, which fixes the order of the draws: u before v in
    // each camera.
    noisy0.values.insert(noisy0.values.end(), {u0 + noise(gen), v0 + noise(gen)});
    noisy1.values.insert(noisy1.values.end(), {u1 + noise(gen), v1 + noise(gen)});
  }
  const auto exact = sl::triangulate_from_bundle_two_cams(bundle, "cam_0", "cam_1", uv0, uv1);
  ASSERT_EQ(exact.size(), n);
  // Without noise the two rays meet in the true centre, so the result must return to it and
  // project back onto the pixels it came from.
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(exact[i][k], world[i][k].get<double>(), 1e-7) << i;  // cm
    const std::vector<double> x(exact[i].begin(), exact[i].end());
    auto [u0, v0] = sl::project_world_point(P0, x);
    auto [u1, v1] = sl::project_world_point(P1, x);
    EXPECT_NEAR(u0, uv0.values[2 * i], 1e-7);
    EXPECT_NEAR(v0, uv0.values[2 * i + 1], 1e-7);
    EXPECT_NEAR(u1, uv1.values[2 * i], 1e-7);
    EXPECT_NEAR(v1, uv1.values[2 * i + 1], 1e-7);
  }
  // Noisy rays no longer meet, and the answer depends on the method of solving. It is therefore
  // compared with a reference solution further down, not with the true centres.
  const auto rough = sl::triangulate_stereo(P0, P1, noisy0, noisy1);

  std::vector<std::vector<double>> rvecs;
  for (const auto& c : bundle["cameras"]) rvecs.push_back(c["rvec"].get<std::vector<double>>());
  // Three added rotations cover harder angles: one near zero, where dividing by the angle is
  // delicate, one of about 3.106, just below pi, and a general one of about 2.77.
  rvecs.push_back({1e-9, -2e-9, 0.5e-9});
  rvecs.push_back({0.0, 3.1, 0.2});
  rvecs.push_back({-1.2, 0.7, 2.4});
  // Turns the flat values back into a list of pairs, so the script can unpack (u, v) directly.
  auto pack = [](const sl::Array& a) {
    json::Value rows = json::Value::array();
    for (std::size_t i = 0; i < a.shape[0]; ++i) rows.push_back({a.values[2 * i], a.values[2 * i + 1]});
    return rows;
  };
  auto rows = [](const sl::Mat34& P) {
    json::Value r = json::Value::array();
    for (const auto& row : P) r.push_back({row[0], row[1], row[2], row[3]});
    return r;
  };
  // Both sides work from the same numbers, and the pixels sent are the noisy ones, since the clean
  // ones are checked through projectPoints instead.
  json::Value in = {{"P0", rows(P0)},   {"P1", rows(P1)}, {"uv0", pack(noisy0)}, {"uv1", pack(noisy1)},
                    {"bundle", bundle}, {"world", world}, {"rvecs", rvecs}};
  zt::write_text(dir / "in.json", json::dumps(in));
  // Each pixel pair gives four rows of the form u * P[2] - P[0] and v * P[2] - P[1]; the last
  // right singular vector of that matrix minimises the residual and is divided by its fourth
  // component. projectPoints receives K, rvec and tvec separately, so it checks the product P by
  // another route.
  const char* code = R"(import json, sys
import cv2
import numpy as np
from scipy.spatial.transform import Rotation
d = json.load(open(sys.argv[1]))
P0, P1 = np.array(d["P0"]), np.array(d["P1"])
dlt = []
for (u0, v0), (u1, v1) in zip(d["uv0"], d["uv1"]):
    A = np.array([u0 * P0[2] - P0[0], v0 * P0[2] - P0[1], u1 * P1[2] - P1[0], v1 * P1[2] - P1[1]])
    X = np.linalg.svd(A)[2][-1]
    dlt.append((X[:3] / X[3]).tolist())
pix = {}
for c in d["bundle"]["cameras"]:
    K = np.array(c["cameraMatrix"], float).reshape(3, 3)
    uv, _ = cv2.projectPoints(np.array(d["world"], float).reshape(-1, 1, 3), np.array(c["rvec"], float),
                              np.array(c["tvec"], float), K, None)
    pix[c["cameraId"]] = uv.reshape(-1, 2).tolist()
rot = [Rotation.from_rotvec(r).as_matrix().tolist() for r in d["rvecs"]]
print(json.dumps({"dlt": dlt, "pixels": pix, "rotations": rot}))
)";
  auto r = zt::run_python(code, {(dir / "in.json").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto ref = json::loads(r.out);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(rough[i][k], ref["dlt"][i][k].get<double>(), 1e-7) << i;
  for (std::size_t i = 0; i < n; ++i) {
    // The reference pixels come from the true centres, so they are compared with the clean arrays.
    EXPECT_NEAR(ref["pixels"]["cam_0"][i][0].get<double>(), uv0.values[2 * i], 1e-8);
    EXPECT_NEAR(ref["pixels"]["cam_0"][i][1].get<double>(), uv0.values[2 * i + 1], 1e-8);
    EXPECT_NEAR(ref["pixels"]["cam_1"][i][0].get<double>(), uv1.values[2 * i], 1e-8);
    EXPECT_NEAR(ref["pixels"]["cam_1"][i][1].get<double>(), uv1.values[2 * i + 1], 1e-8);
  }
  // With K the identity and a zero tvec, the left 3 x 3 block of P is the rotation itself and can
  // be set against SciPy's matrix.
  const sl::Mat3 I = sl::k_from_flat({1, 0, 0, 0, 1, 0, 0, 0, 1});
  for (std::size_t k = 0; k < rvecs.size(); ++k) {
    const auto P = sl::projection_matrix_from_opencv_extrinsic(I, rvecs[k], {0, 0, 0});
    for (std::size_t i = 0; i < 3; ++i)
      for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(P[i][j], ref["rotations"][k][i][j].get<double>(), 1e-12) << k;
  }
}

// The generator's truth: every true centre re-projects within a pixel of the
// body centre drawn in each view, and the body is really there in the clip.
TEST(TwoViewScene, TrueCentresLandOnTheDrawnBodiesInEveryView) {
  for (const char* rig : {"pinhole", "render"}) {
    // A new directory for each rig keeps the files of one from being read for the other, as their
    // names are the same.
    zt::TempDir dir;
    generate(dir, {"--rig", rig, "--frames", "12", "--fish", "5", "--no-flash"});
    const auto truth = json::load_file((dir / "twoview.truth.json").string());
    for (const auto& cam : truth["cameras"]) {
      const std::string id = cam["cameraId"];
      const sl::Mat34 P = mat34(cam["P"]);
      cv::VideoCapture cap((dir / ("twoview." + id + ".avi")).string());
      ASSERT_TRUE(cap.isOpened()) << id;
      // The container's frame count and the frames actually decoded are checked separately.
      EXPECT_EQ(cap.get(cv::CAP_PROP_FRAME_COUNT), 12.0);
      std::vector<cv::Mat> frames;
      // read may reuse the buffer of f, and copying a Mat shares its pixels, so each frame is
      // cloned before it is stored. Without the clone the entries could all show the last frame.
      cv::Mat f;
      while (cap.read(f)) frames.push_back(f.clone());
      ASSERT_EQ(frames.size(), 12u) << id;
      // The still background: the per-pixel median of the clip.
      std::vector<cv::Mat> grey(frames.size());
      for (std::size_t i = 0; i < frames.size(); ++i) cv::cvtColor(frames[i], grey[i], cv::COLOR_BGR2GRAY);
      // checked counts the centres fit for a pixel test and seen those where the picture differs
      // from the background.
      int checked = 0, seen = 0;
      for (const auto& t : truth["truth"]) {
        const auto frame = t["frame"].get<std::size_t>();
        for (const auto& fish : t["fish"]) {
          const auto& v = fish["views"][id];
          // w is the vertical pixel coordinate here, because v already names the view's record.
          const auto [u, w] = sl::project_world_point(P, fish["centre3d"].get<std::vector<double>>());
          EXPECT_NEAR(u, v["centre"][0].get<double>(), 1.0) << rig << " " << id;
          EXPECT_NEAR(w, v["centre"][1].get<double>(), 1.0) << rig << " " << id;
          const int x = static_cast<int>(std::lround(u)), y = static_cast<int>(std::lround(w));
          // Hidden bodies, bodies merged with another and centres within two pixels of the border
          // are left out of the pixel test, but their projections have been checked above.
          if (!v["visible"].get<bool>() || !v["mergedWith"].is_null() || x < 2 || y < 2 || x >= grey[0].cols - 2 ||
              y >= grey[0].rows - 2)
            continue;
          bool covered = false;  // another body over this one's centre is no fair check
          for (const auto& other : t["fish"]) {
            if (other["identity"] == fish["identity"]) continue;
            const auto& b = other["views"][id]["box"];
            // The box is widened by two pixels on each side: one running from 100 to 140 covers u
            // from 98 to 142.
            covered = covered || (u >= b[0].get<double>() - 2 && u <= b[2].get<double>() + 2 &&
                                  w >= b[1].get<double>() - 2 && w <= b[3].get<double>() + 2);
          }
          if (covered) continue;
          std::vector<int> column;
          for (const auto& g : grey) column.push_back(g.at<std::uint8_t>(y, x));
          // Of 12 sorted grey values this puts the seventh in place, the upper of the two middle
          // ones. It shows the background as long as bodies cover the pixel in fewer than half of
          // the frames.
          std::nth_element(column.begin(), column.begin() + 6, column.end());
          const int background = column[6];
          ++checked;
          // The 8-bit values are promoted to int before the subtraction, so a body darker than the
          // background gives a negative difference and abs handles both cases. The difference must
          // exceed 15 levels to count.
          if (std::abs(grey[frame].at<std::uint8_t>(y, x) - background) > 15) ++seen;
        }
      }
      // Without this floor, seen == checked would also hold when both are 0.
      EXPECT_GT(checked, 20) << rig << " " << id;
      EXPECT_EQ(seen, checked) << rig << " " << id;
    }
  }
}

// The render rig is framed from the scenario as the two-view runtime frames it.
TEST(TwoViewScene, RenderRigFollowsTheScenarioFraming) {
  zt::TempDir dir;
  // The test reads projections and not pictures, so one frame with one fish and no noise is
  // enough.
  const auto summary = generate(
      dir, {"--rig", "render", "--width", "1920", "--height", "1080", "--frames", "1", "--fish", "1", "--noise", "0"});
  EXPECT_NEAR(summary["standoff"].get<double>(), 30.689775, 1e-6);
  const auto truth = json::load_file((dir / "twoview.truth.json").string());
  const auto scenario = json::load_file((dir / "twoview.scenario.json").string());
  EXPECT_EQ(scenario["tank"], json::Value({{"innerX", 60.0}, {"innerY", 30.0}, {"innerZ", 40.0}}));
  EXPECT_EQ(scenario["camera"], json::Value({{"fov", 60.0}, {"sideStandoff", 10.0}}));
  const sl::Mat34 side = mat34(truth["cameras"][0]["P"]), top = mat34(truth["cameras"][1]["P"]);
  // Top image corner (0, 0) is tank point (-0.137037, 1.0375) normalised; the side
  // image corner at the near wall is (-0.025, 1.090625).
  auto [tu, tv] = sl::project_world_point(top, {(-0.137037 - 0.5) * 60.0, (1.0375 - 0.5) * 40.0, 7.0});
  // The conversion above shifts x and y to an origin at the tank's centre: (-0.137037 - 0.5) * 60
  // is about -38.222 and (1.0375 - 0.5) * 40 is 21.5.
  EXPECT_NEAR(tu, 0.0, 0.05);
  EXPECT_NEAR(tv, 0.0, 1e-6);
  // World y runs along innerZ and world z along innerY. The near wall is therefore at y = -40 / 2
  // = -20, x is -0.525 * 60 = -31.5, and the height is 1.090625 * 30 = 32.71875.
  auto [su, sv] = sl::project_world_point(side, {(-0.025 - 0.5) * 60.0, -20.0, 1.090625 * 30.0});
  EXPECT_NEAR(su, 0.0, 1e-6);
  EXPECT_NEAR(sv, 0.0, 1e-6);
  // x = 0 and z = 15, half of innerY, lie on the side camera's axis, so the point falls on the
  // middle of the 1920 x 1080 image although y is 13.
  auto [cu, cv_] = sl::project_world_point(side, {0.0, 13.0, 15.0});
  EXPECT_NEAR(cu, 960.0, 1e-9);
  EXPECT_NEAR(cv_, 540.0, 1e-9);
}

TEST(StereoLocateCommandLine, PrintsWorldPointsAndExitCodes) {
  zt::TempDir dir;
  // One id is a number and the other has a UTF-8 letter, so the run covers the text form of ids
  // and non-ASCII arguments.
  const json::Value bundle = {{"cameras", {camera(3), camera("kamera\xc3\xa9", {0.0, 0.4, 0.0}, {-10, 0, 55})}}};
  zt::write_text(dir / "bundle.json", json::dumps(bundle));
  const auto Ps = sl::load_projection_matrices(bundle);
  // A known point is projected into both cameras, and the program has to recover it from those two
  // pixels.
  const std::vector<double> X{1.5, -2.0, 3.25};
  auto [u0, v0] = sl::project_world_point(Ps[0].second, X);
  auto [u1, v1] = sl::project_world_point(Ps[1].second, X);
  const json::Value uv = {{"3", {{u0, v0}}}, {"kamera\xc3\xa9", {{u1, v1}}}};
  // The two ids are passed in the two accepted styles, "--cam0 3" and "--cam1=...".
  auto r = zt::run_module("stereo_locate", {"--bundle", (dir / "bundle.json").string(), "--cam0", "3",
                                            "--cam1=kamera\xc3\xa9", "--uv", json::dumps(uv)});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto out = json::loads(r.out);
  ASSERT_EQ(out["worldPoints"].size(), 1u);
  for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(out["worldPoints"][0][k].get<double>(), X[k], 1e-9);
  // Pins the indentation of two spaces and the nesting; the next check compares the last 13
  // characters, including the final newline.
  EXPECT_EQ(r.out.rfind("{\n  \"worldPoints\": [\n    [\n      ", 0), 0u) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - 13), "\n    ]\n  ]\n}\n");

  // With the ids left at their defaults, cam_0 is absent from the pixel object. The failure comes
  // after parsing, hence status 1 and empty stdout.
  r = zt::run_module("stereo_locate", {"--bundle", (dir / "bundle.json").string(), "--uv", json::dumps(uv)});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // The search starts before the trailing newline, so it finds the one that opens the last line.
  EXPECT_EQ(r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1), "KeyError: 'cam_0'\n");
  // A path given to --uv is parsed as JSON text and not opened.
  r = zt::run_module("stereo_locate",
                     {"--bundle", (dir / "bundle.json").string(), "--uv", (dir / "bundle.json").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("JSONDecodeError"), std::string::npos) << r.err;
  // A missing option is misuse and is answered by the parser with 2, before the bundle is read.
  r = zt::run_module("stereo_locate", {"--bundle", (dir / "bundle.json").string()});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("the following arguments are required: --uv"), std::string::npos) << r.err;
}
