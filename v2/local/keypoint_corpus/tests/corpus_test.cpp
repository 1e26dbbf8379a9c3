/*
 * Checks the data set builder from two sides: C++ calls into kc, and short Python scripts that
 * import keypoint_corpus and exercise the same kind of rules from there. Where the expected result
 * is Python's own behaviour, a script computes it at run time and the test compares text, so most
 * script tests check the exit code before reading any output. The tests follow the order of a
 * build: crop window, choice of track rows and samples, motion axis, overlay and enhancement, file
 * names, contact sheet. They share no state; those that need files make their own temporary
 * folder.
 */
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "corpus_fixture.h"
#include "keypoint_corpus/corpus.h"

namespace kc = zorvela::keypoint_corpus;
namespace zt = zorvela::testing;
namespace json = zorvela::json;
namespace fx = corpus_fixture;
using zorvela::pyrepr::Value;

// The window is a square whose side is the larger of the crop size and 2.4 times the body size,
// with 64 as the least side. A width of 100 gives 240 and beats 180, while a width of 3 with crop
// size 0 gives 7.2 and ends at 64. A size of 0.0 counts the same as no size.
TEST(PoseCorpus, CropWindows) {
  struct Case {
    std::int64_t fw, fh;
    double x, y;
    std::optional<double> w, h;
    std::int64_t crop;
    kc::CropRect want;
  };
  const std::optional<double> none;
  // Near an edge the window slides inward and keeps its side, so x = 630 in a 640 wide frame gives
  // 460 to 640. It shrinks only where the frame itself is smaller, as in the 200 by 100 case, and
  // an empty frame still yields a 1 by 1 window. Halves go to the even number: x = 320.5 starts at
  // 230, and x = 321.5 at 232. An odd side puts the spare pixel on the right: 27.1 x 2.4 = 65.04
  // gives 268 to 333.
  const std::vector<Case> cases = {
      {640, 480, 300, 200, 40, 20, 180, {210, 110, 390, 290}},
      {640, 480, 300, 200, 100, 30, 180, {180, 80, 420, 320}},
      {640, 480, 300, 200, none, none, 180, {210, 110, 390, 290}},
      {640, 480, 300, 200, 0.0, 0.0, 180, {210, 110, 390, 290}},
      {640, 480, 30, 200, 40, 20, 180, {0, 110, 180, 290}},
      {640, 480, 630, 470, 40, 20, 180, {460, 300, 640, 480}},
      {640, 480, 900, 700, 40, 20, 180, {460, 300, 640, 480}},
      {640, 480, -100, -100, 40, 20, 180, {0, 0, 180, 180}},
      {200, 100, 100, 50, 40, 20, 180, {10, 0, 190, 100}},
      {50, 40, 25, 20, 10, 5, 180, {0, 0, 50, 40}},
      {640, 480, 320, 240, 1000, none, 180, {0, 0, 640, 480}},
      {640, 480, 320.5, 240.5, 40, 20, 180, {230, 150, 410, 330}},
      {640, 480, 321.5, 241.5, 40, 20, 180, {232, 152, 412, 332}},
      {640, 480, 300, 200, 27.1, none, 60, {268, 168, 333, 233}},
      {640, 480, 300, 200, 3.0, none, 0, {268, 168, 332, 232}},
      {0, 0, 10, 10, none, none, 180, {0, 0, 1, 1}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kc::crop_rect(c.fw, c.fh, c.x, c.y, c.w, c.h, c.crop, 2.4), c.want) << c.x << "," << c.y;
}

// The picks must equal those of Python's random.Random for the same seed, so the order and number
// of draws matter as much as the rule. For n = 50 and count = 6 the spread gives 12, 24 and 37,
// the ties give 49 and 48, and the last place is drawn at random.
TEST(PoseCorpus, SamplingDrawsLikePythonRandom) {
  // Flat scores: the middle, the best (ties to the higher position), then random draws.
  auto rows_of = [](int n) {
    // Rows that differ only in num score alike, which leaves position as the sole tie-breaker; the
    // script stands in for them with 5.0 throughout.
    std::vector<Value> rows;
    for (int i = 0; i < n; ++i) rows.push_back(Value::dict({{"num", i + 1}, {"x", 5}, {"y", 5}}));
    return rows;
  };
  struct Case {
    int n, count;
    std::int64_t seed;
  };
  // The seeds cover zero, a negative number and one past the signed 32-bit range. Five rows with a
  // count of 7 take the branch that returns every index without a draw.
  for (const Case c : {Case{10, 3, 11}, Case{50, 6, 0}, Case{1000, 9, -7}, Case{5, 7, 3}, Case{40, 4, 1u << 31}}) {
    zorvela::random::PyRandom rng(c.seed);
    auto picked = kc::pick_sample_indices(rows_of(c.n), c.count, rng);
    // A space follows each index, the last one too, to match the script's closing ' '.
    std::string got;
    for (auto i : picked) got += std::to_string(i) + " ";
    const std::string program =
        "import random\n"
        "n, count, seed = " +
        std::to_string(c.n) + ", " + std::to_string(c.count) + ", " + std::to_string(c.seed) +
        "\n"
        "r = random.Random(seed)\n"
        "if count >= n:\n    sel = list(range(n))\n"
        "else:\n"
        "    s = set()\n"
        "    ec = max(1, count // 2)\n"
        "    for k in range(ec): s.add(round((k + 1) * (n - 1) / (ec + 1)))\n"
        "    for sc, i in sorted([(5.0, i) for i in range(n)], reverse=True)[:max(1, count // 3)]:\n"
        "        s.add(i)\n"
        "        if len(s) >= count: break\n"
        "    a = 0\n"
        "    while len(s) < count and a < count * 20:\n"
        "        s.add(r.randrange(0, n)); a += 1\n"
        "    sel = sorted(s)[:count]\n"
        "print(' '.join(map(str, sel)) + ' ', end='')\n";
    auto oracle = zt::run_python(program);
    ASSERT_EQ(oracle.exit_code, 0) << oracle.err;
    EXPECT_EQ(got, oracle.out) << c.n << " " << c.count;
  }
  // Speed, |z| x 10 and low accuracy raise the score.
  std::vector<Value> rows = rows_of(20);
  // The z-score is negative, so only its magnitude can lift this row above the others.
  rows[13] = Value::dict({{"num", 14}, {"x", 5}, {"y", 5}, {"z_score", -4.0}});
  zorvela::random::PyRandom rng(1);
  auto picked = kc::pick_sample_indices(rows, 2, rng);
  // With 20 rows and a count of 2, the middle is round(19 / 2) = round(9.5) = 10, halves going to
  // even, and the best row is 13. The two places are then filled, so the seed has no effect here.
  EXPECT_EQ(picked, (std::vector<std::int64_t>{10, 13}));
}

// Rows come back sorted by num, and the two with num 2 keep their file order. A None x gives way
// to coord_x, but the row whose x is 'nan' is dropped although it has a coord_x. The rows with a
// negative num or none at all are dropped too, while zero coordinates alone do not rule a row out.
TEST(PoseCorpus, TrackRowsForSampling) {
  zt::TempDir dir;
  zt::write_text(dir / "t.track",
                 "\"{'num': 3, 'x': 1, 'y': 1}\", \"{'num': 1, 'x': None, 'coord_x': 12, 'y': 0}\", "
                 "\"{'num': '17.9', 'x': 'nan', 'coord_x': 12, 'y': 1}\", \"{'num': 2, 'x': 0, 'y': 0}\", "
                 "\"{'num': -3, 'x': 1, 'y': 1}\", \"{'num': 2, 'x': '12.5', 'y': 0, 'tag': 'b'}\", "
                 "\"{'x': 1, 'y': 1}\",");
  auto rows = kc::valid_track_rows((dir / "t.track").string());
  std::vector<std::string> got;
  // Comparing each row's repr shows that values pass through as read: '12.5' is still a string and
  // None is not replaced by the coord_x that stood in for it.
  for (const auto& r : rows) got.push_back(zorvela::pyrepr::repr(r));
  EXPECT_EQ(got,
            (std::vector<std::string>{"{'num': 1, 'x': None, 'coord_x': 12, 'y': 0}", "{'num': 2, 'x': 0, 'y': 0}",
                                      "{'num': 2, 'x': '12.5', 'y': 0, 'tag': 'b'}", "{'num': 3, 'x': 1, 'y': 1}"}));
  // A second argument of 3 leaves one row of the four, as a lower bound on num does: 1, 2 and 2
  // fall below it.
  EXPECT_EQ(kc::valid_track_rows((dir / "t.track").string(), 3).size(), 1u);
}

// Integers beyond 64 bits convert as float() converts them; past the
// doubles the overflow reaches the caller.
TEST(PoseCorpus, HugeIntegersConvertOrOverflow) {
  // The default 5 passed with 10**400 must not be returned: it stands in for values that are no
  // finite number, not for an overflow. If a call returns normally, SystemExit passes the except
  // clause and makes the exit code nonzero, as a failed assert does.
  const auto run = zt::run_python(R"PY(
import keypoint_corpus as k
assert k._finite_float(10**20) == 1e20 and k._finite_float(-(2**63) - 1) == -9.223372036854775808e18
assert k._finite_int(10**18) == 10**18 and k._finite_float(2**63 - 1) == 9.223372036854775807e18
# A whole number past 64 bits comes back as int() of its double, not cut at the 64-bit limit.
assert k._finite_int(10**30) == int(1e30) and k._finite_int("-1e25") == int(-1e25)
assert k._finite_int("nan", "d") == "d"
for f in (k._finite_float, k._finite_int):
    try:
        f(10**400, 5)
        raise SystemExit("no overflow")
    except OverflowError as e:
        print(type(e).__name__, e)
)PY");
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  // One line for each of the two functions, with the same wording as Python's float().
  EXPECT_EQ(run.out,
            "OverflowError int too large to convert to float\nOverflowError int too large to convert to float\n");
}

// The crop window takes its arguments by position as well as by name.
TEST(PoseCorpus, CropRectByPositionAndByName) {
  // Here 40 x 2.4 = 96 stays below the crop size of 180, so the window starts at 321.5 - 90 =
  // 231.5, rounded to 232, and at 241.5 - 90 = 151.5, rounded to 152.
  const auto run = zt::run_python(R"PY(
import keypoint_corpus as k
named = k._crop_rect(frame_width=640, frame_height=480, x=321.5, y=241.5, w=40.0, h=None, crop_size=180, margin=2.4)
print(named, k._crop_rect(640, 480, 321.5, 241.5, 40.0, None, 180, 2.4) == named)
)PY");
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "(232, 152, 412, 332) True\n");
}

// main() hands back 0 after a build; a usage error leaves through SystemExit(2).
TEST(PoseCorpus, MainReturnsZeroAfterABuild) {
  zt::TempDir dir;
  // A summary with no rows is still a complete build, so the status is 0 and not an error.
  zt::write_text(dir / "summary.json", R"({"rows": []})");
  // main() reads sys.argv, so the script replaces it before each call. The folder is taken from
  // the first argument before that happens.
  const auto run = zt::run_python(R"PY(
import sys, keypoint_corpus as k
folder = sys.argv[1]
sys.argv = ["keypoint_corpus", "--summary", folder + "/summary.json", "--output-dir", folder + "/out"]
status = k.main()
sys.argv = ["keypoint_corpus", "--bogus"]
try:
    k.main()
    print("no exit", file=sys.stderr)
except SystemExit as e:
    print(repr(status), e.code, file=sys.stderr)
)PY",
                                  {dir.path().string()});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  // The line is searched for and not compared whole, because other messages may share stderr with
  // it.
  EXPECT_NE(run.err.find("0 2\n"), std::string::npos) << run.err;
}

// A value that is no finite number gives the caller's default back as given.
TEST(PoseCorpus, FiniteFloatGivesItsDefaultUnchanged) {
  // The check on type matters because 1.0 == True and 7 == 7.0 in Python. With plain equality, a
  // default turned into a float or a True handed back unconverted would pass. The marker object
  // can only match by identity, which shows the default is neither copied nor converted.
  const auto run = zt::run_python(R"PY(
import keypoint_corpus as k
marker = object()
for value, default, want in (("inf", 7, 7), ("x", marker, marker), ([1], None, None), ("3", 7, 3.0),
                             (" 2.5 ", 7, 2.5), ("1_000", None, 1000.0), (True, 7, 1.0)):
    got = k._finite_float(value, default)
    assert got is want or (type(got) is type(want) and got == want), (value, default, got)
print("ok")
)PY");
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "ok\n");
}

// The track reader is the enrichment module's, bound by its name; a summary
// that cannot be read fails with Python's own error for it.
TEST(PoseCorpus, TrackReaderBoundAndSummaryFileErrorsArePythons) {
  zt::TempDir dir;
  // Both paths fail on opening: the first does not exist (errno 2), and the second is the folder
  // itself (errno 21 on Linux). The file name on the error must be the path as the caller gave it.
  const auto run = zt::run_python(R"PY(
import sys, keypoint_corpus as k, posture_annotate
print(k.load_track_rows is posture_annotate.load_track_rows)
for path in (sys.argv[1] + "/missing.json", sys.argv[1]):
    try:
        k.build_fish_pose_dataset(summary_path=path, output_dir=sys.argv[1] + "/out")
    except OSError as e:
        print(type(e).__name__, e.errno, e.filename == path)
# Bytes that are not UTF-8, or text that is not JSON (a byte-order mark included), are bad values.
for i, data in enumerate((b"\xff{}", b'{"rows": [', b'\xef\xbb\xbf{"rows": []}')):
    path = sys.argv[1] + "/bad%d.json" % i
    open(path, "wb").write(data)
    try:
        k.build_fish_pose_dataset(summary_path=path, output_dir=sys.argv[1] + "/out")
    except ValueError as e:
        print(type(e).__name__)
)PY",
                                  {dir.path().string()});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  // The script prints the exact type name, so a subclass such as UnicodeDecodeError or
  // JSONDecodeError would fail here even though the except clause catches it.
  EXPECT_EQ(run.out, "True\nFileNotFoundError 2 True\nIsADirectoryError 21 True\nValueError\nValueError\nValueError\n");
}

// A shoal track's gap rows (placeholder zeros) and a fish hidden in a merged
// body (at the body's centre) are declared missing: no sample is cut there.
TEST(PoseCorpus, RowsDeclaredMissingAreNoSamples) {
  zt::TempDir dir;
  // Row 3 has plausible coordinates and is still left out, so qc_status decides and not the
  // position. A suspect row is kept.
  zt::write_text(dir / "t.track", R"({"track_data": [{"num": 1, "x": 40, "y": 30, "qc_status": "valid"},
    {"num": 2, "x": 0.0, "y": 0.0, "qc_status": "missing", "coordinate_source": "missing", "detection": "none"},
    {"num": 3, "x": 52, "y": 31, "qc_status": "missing", "coordinate_source": "raw_measurement", "merged_body": true},
    {"num": 4, "x": 44, "y": 33, "qc_status": "suspect"}]})");
  std::vector<std::int64_t> nums;
  for (const auto& r : kc::valid_track_rows((dir / "t.track").string())) nums.push_back(kc::finite_int(*r.find("num")));
  EXPECT_EQ(nums, (std::vector<std::int64_t>{1, 4}));
}

// The axis is a unit vector from an earlier position to a later one. Along the line each step is
// (3, 4), of length 5, hence (0.6, 0.8). The first and last rows have a neighbour on one side only
// and must give the same direction.
TEST(PoseCorpus, MotionAxisHint) {
  auto at = [](double x, double y) { return Value::dict({{"x", x}, {"y", y}}); };
  std::vector<Value> line = {at(10, 10), at(13, 14), at(16, 18)};
  for (std::size_t i = 0; i < 3; ++i) {
    auto a = kc::movement_axis(line, i);
    ASSERT_TRUE(a);
    EXPECT_NEAR(a->first, 0.6, 1e-12);
    EXPECT_NEAR(a->second, 0.8, 1e-12);
  }
  // The search passes over empty rows on both sides of index 2 and takes the line from (0, 0) to
  // (6, 8), which is (0.6, 0.8). Measuring from (5, 5) itself would give another direction on
  // either side.
  std::vector<Value> gaps = {at(0, 0), Value::dict(), at(5, 5), Value::dict(), at(6, 8)};
  auto g = kc::movement_axis(gaps, 2);
  ASSERT_TRUE(g);
  EXPECT_NEAR(g->first, 0.6, 1e-12);
  // No axis exists for a lone row, nor for a row that has no position of its own, even with good
  // neighbours.
  EXPECT_FALSE(kc::movement_axis({at(1, 1)}, 0));
  EXPECT_FALSE(kc::movement_axis(gaps, 1));
}

// Points are in crop pixels: the centroid less the crop origin (210, 110), with halves going to
// even, so 100.5 becomes 100 and 101.5 becomes 102. The caption sits 6 right and 6 up, but not
// above y = 14, so that it stays readable at the top edge.
TEST(PoseCorpus, OverlayPointsAndEnhancementMap) {
  struct Case {
    std::pair<double, double> centroid;
    std::optional<std::pair<double, double>> axis;
    double body;
    std::array<int, 2> c, caption;
    std::optional<std::array<int, 2>> head, tail;
  };
  // Head and tail lie half a body length along the axis on either side. For body 48 and axis (0.6,
  // 0.8) the offset is (14.4, 19.2), giving a head at (104, 109) and a tail at (76, 71). A body of
  // 10 is drawn with a half length of 12, not 5: the offset (7.2, 9.6) gives (97, 100).
  const std::vector<Case> cases = {
      {{300, 200}, std::nullopt, 48, {90, 90}, {96, 84}, std::nullopt, std::nullopt},
      {{210, 110}, std::nullopt, 48, {0, 0}, {6, 14}, std::nullopt, std::nullopt},
      {{310.5, 160.5}, std::nullopt, 48, {100, 50}, {106, 44}, std::nullopt, std::nullopt},
      {{311.5, 161.5}, std::nullopt, 48, {102, 52}, {108, 46}, std::nullopt, std::nullopt},
      {{300, 200}, std::pair{0.6, 0.8}, 48, {90, 90}, {96, 84}, std::array{104, 109}, std::array{76, 71}},
      {{300, 200}, std::pair{1.0, 0.0}, 60, {90, 90}, {96, 84}, std::array{120, 90}, std::array{60, 90}},
      {{300, 200}, std::pair{0.0, -1.0}, 100, {90, 90}, {96, 84}, std::array{90, 40}, std::array{90, 140}},
      {{300, 200}, std::pair{0.6, 0.8}, 10, {90, 90}, {96, 84}, std::array{97, 100}, std::array{83, 80}},
  };
  for (const auto& c : cases) {
    auto p = kc::overlay_points(c.centroid, c.axis, {210, 110}, c.body);
    EXPECT_EQ(p.centroid, c.c);
    EXPECT_EQ(p.caption, c.caption);
    EXPECT_EQ(p.head, c.head);
    EXPECT_EQ(p.tail, c.tail);
  }
  // The enhancement's last step maps 0 to 8, 100 to 133, 197 and above to 254 and 255.
  cv::Mat values = (cv::Mat_<uchar>(1, 5) << 0, 100, 197, 198, 255);
  cv::Mat mapped;
  // The result saturates at 255: 197 x 1.25 + 8 = 254.25 still fits, but 198 gives 255.5.
  cv::convertScaleAbs(values, mapped, 1.25, 8);
  EXPECT_EQ(std::vector<uchar>(mapped.begin<uchar>(), mapped.end<uchar>()),
            (std::vector<uchar>{8, 133, 254, 255, 255}));
  cv::Mat crop(30, 50, CV_8UC3, cv::Scalar(40, 90, 140));
  // A clone is needed because copying a cv::Mat shares its pixels, and a shared copy would hide
  // any change to the input.
  const cv::Mat before = crop.clone();
  cv::Mat e = kc::enhance_crop(crop);
  EXPECT_EQ(e.size(), crop.size());
  EXPECT_EQ(e.type(), CV_8UC3);
  EXPECT_EQ(cv::norm(crop, before, cv::NORM_INF), 0.0);
  cv::Mat o = kc::draw_overlay(e, {25, 15}, std::pair{1.0, 0.0}, {0, 0}, 48);
  EXPECT_GT(cv::norm(o, e, cv::NORM_INF), 0.0);
  // The overlay must be drawn on its own image. Enhancing the crop again gives a fresh reference,
  // so this also fails if enhancement is not repeatable.
  EXPECT_EQ(cv::norm(e, kc::enhance_crop(crop), cv::NORM_INF), 0.0);
}

// Dashes and dots are stripped before the cut to 96 characters, so a cut can leave a dash at the
// end. The pattern ignores case even after lower(), since Python then counts 'ſ' as a letter of
// a-z and keeps it.
TEST(PoseCorpus, SlugsMatchPythonsRule) {
  const std::vector<std::string> values = {"  Пример Видео №1.avi ",
                                           "--Fish  A!!",
                                           "a__b..c",
                                           "0",
                                           "  ",
                                           "-._-",
                                           "Tank A",
                                           "fish 01.mp4",
                                           "Ünïcode ſtraße",
                                           std::string(100, 'a'),
                                           std::string(95, 'b') + " cd",
                                           "ёЁ і",
                                           "x</script>y"};
  for (const auto& v : values) {
    std::string py = zt::python_print(
        "(lambda s: s if s else 'item')(__import__('re').sub(r'-+', '-', __import__('re').sub("
        "r'[^a-z0-9\u0430-\u044f\u0451._-]+', '-', " +
        json::dumps(v) + ".strip().lower(), flags=__import__('re').I)).strip('-._')[:96])");
    EXPECT_EQ(kc::slug(v), py) << v;
  }
  EXPECT_EQ(kc::slug(nullptr), "item");
  // The number 0 counts as empty and takes the fallback, while the string "0" in the list above is
  // a name in its own right.
  EXPECT_EQ(kc::slug(0, "group"), "group");
  EXPECT_EQ(kc::slug(true), "true");
  EXPECT_EQ(kc::slug(std::string(96, 'a') + "-b"), std::string(96, 'a'));
  // 95 letters and "-b" make 97 characters, and the cut drops only the b.
  EXPECT_EQ(kc::slug(std::string(95, 'a') + "-b"), std::string(95, 'a') + "-");
}

// The sheet has 8 columns of 160 pixels, 1280 wide, and each row is 186 high, so nine samples need
// two rows, 372. Each crop is scaled to fit 160 by 160, up or down, keeping its proportions and
// centred. For 120 by 180 the width is 106.67, cut to 106, with a left margin of 54 / 2 = 27.
TEST(PoseCorpus, ContactSheetSizes) {
  zt::TempDir dir;
  std::filesystem::create_directories(dir / "enhanced");
  struct Crop {
    int w, h;
    cv::Rect want;  // where the thumbnail lands in its cell
  };
  const std::vector<Crop> crops = {{180, 180, {0, 0, 160, 160}},
                                   {64, 64, {0, 0, 160, 160}},
                                   {180, 90, {0, 40, 160, 80}},
                                   {120, 180, {27, 0, 106, 160}},
                                   {181, 97, {0, 37, 160, 85}}};
  json::Value samples = json::Value::array();
  for (int i = 0; i < 9; ++i) {
    const Crop& c = crops[i % crops.size()];
    const std::string rel = "enhanced/s" + std::to_string(i) + ".jpg";
    // Sample 4 is listed but has no file, to show that one unreadable crop does not stop the
    // sheet.
    if (i != 4) cv::imwrite((dir / rel).string(), cv::Mat(c.h, c.w, CV_8UC3, cv::Scalar(255, 255, 255)));
    samples.push_back({{"enhanced_image", rel}, {"group", "ungrouped"}, {"frame_num", 1520}});
  }
  auto path = kc::write_contact_sheet(dir.path(), samples);
  ASSERT_TRUE(path);
  cv::Mat sheet = cv::imread(path->string());
  EXPECT_EQ(sheet.cols, 1280);
  EXPECT_EQ(sheet.rows, 372);
  for (int i = 0; i < 4; ++i) {
    const cv::Rect r = crops[i].want + cv::Point(i * 160, 0);
    // The 3 pixel inset keeps blended edge pixels out of the mean.
    cv::Mat inside = sheet(cv::Rect(r.x + 3, r.y + 3, r.width - 6, r.height - 6));
    EXPECT_GT(cv::mean(inside)[0], 240) << i;
    // Of the crops checked here only the 180 by 90 one starts below the top of its cell, at y =
    // 40.
    if (r.y > 3) {
      EXPECT_LT(cv::mean(sheet(cv::Rect(r.x + 3, i * 0, r.width - 6, r.y - 3)))[0], 40) << i;
    }
  }
  // The missing crop leaves its cell to the background.
  EXPECT_LT(cv::mean(sheet(cv::Rect(4 * 160 + 10, 10, 140, 140)))[0], 40);
  EXPECT_FALSE(kc::write_contact_sheet(dir.path(), json::Value::array()));
  json::Value many = json::Value::array();
  for (int i = 0; i < 100; ++i) many.push_back(samples[0]);
  // A hundred samples would need 13 rows; 12 rows show that the sheet stops at 96.
  EXPECT_EQ(cv::imread(kc::write_contact_sheet(dir.path(), many)->string()).rows, 12 * 186);
}
