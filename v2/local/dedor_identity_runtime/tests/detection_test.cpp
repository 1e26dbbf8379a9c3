// Background, body detector, appearance crop, encoder, preview tracker and overlay.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <thread>
#include <tuple>

#include <malloc.h>
#include <sched.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "base/digest.h"
#include "common/onnx_session.h"
#include "common/video_file.h"
#include "common/wanted_frames.h"
#include "dedor_identity_runtime/runtime.h"
#include "fixture.h"
#include "testing/file_size_limit.h"
#include "testing/real_data.h"

namespace di = zorvela::dedor_identity;
using dedor_test::Material;

namespace {

// How far the nearest found body's centre lies from a point.
double nearest_centre(const std::vector<di::BodyCandidate>& found, cv::Point2d at) {
  double best = 1e9;
  for (const auto& b : found) best = std::min(best, std::hypot(b.center_x - at.x, b.center_y - at.y));
  return best;
}

// A larva seen from above, its middle at at, heading angle degrees: a grey
// body, darker eyes ahead of its middle and a faint tail behind, all size
// times a 20 px body.
void draw_larva(cv::Mat& image, cv::Point2d at, double angle, double size = 1.0) {
  const double a = angle * CV_PI / 180.0;
  const cv::Point2d dir(std::cos(a), std::sin(a));
  auto px = [](cv::Point2d p) { return cv::Point(int(std::lround(p.x * 16)), int(std::lround(p.y * 16))); };
  auto len = [size](double v) { return int(std::lround(v * size * 16)); };
  cv::line(image, px(at - 10 * size * dir), px(at - 14 * size * dir), cv::Scalar(165, 170, 165),
           std::max(2, int(std::lround(2 * size))), cv::LINE_AA, 4);
  cv::ellipse(image, px(at), cv::Size(len(10), len(2)), angle, 0, 360, cv::Scalar(110, 118, 112), -1, cv::LINE_AA, 4);
  cv::ellipse(image, px(at + 6 * size * dir), cv::Size(len(3), len(2)), angle, 0, 360, cv::Scalar(45, 50, 45), -1,
              cv::LINE_AA, 4);
}

// Fish k of a side-view clip drawn as an ellipse at centre(k, f), its heading
// in degrees.
using FishAt = std::pair<cv::Point2d, double> (*)(int k, int f);
cv::Mat fish_frame(const cv::Mat& background, FishAt centre, int fish, int f) {
  cv::Mat frame = background.clone();
  for (int k = 0; k < fish; ++k) {
    const auto [at, angle] = centre(k, f);
    cv::ellipse(frame, cv::Point(int(std::lround(at.x)), int(std::lround(at.y))), {17, 5}, angle, 0, 360,
                cv::Scalar(60, 66, 62), -1, cv::LINE_AA);
  }
  return frame;
}

// Those frames as a clip, run through the shoal run for that many fish; the
// detections file's path.
std::string fish_clip_detections(const zorvela::testing::TempDir& dir, const std::string& name,
                                 const cv::Mat& background, FishAt centre, int fish, int frames,
                                 const std::string& fish_root) {
  const std::string video = (dir / (name + ".avi")).string();
  {
    cv::VideoWriter w(video, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25.0, background.size());
    if (!w.isOpened()) throw std::runtime_error("cannot write " + video);
    for (int f = 0; f < frames; ++f) w.write(fish_frame(background, centre, fish, f));
  }
  zorvela::json::Value task = dedor_test::confirmed_task(video);
  task["expected_animal_count"] = fish;
  di::RunRequest request;
  request.task_data = task;
  request.fish_root = fish_root;
  request.detections_path = (dir / (name + ".detections.csv")).string();
  di::run_native_school_identity_video(request);
  return request.detections_path;
}

}  // namespace

// The tap gets the detections file's text as it is written: a frame's rows at
// a time, the header with the first, on the caller's thread as every other
// callback, the pieces together the file's bytes. A disk that fills up part way fails the
// run with the file's error and leaves neither the file nor a working file.
TEST_F(Material, TheTapGetsTheDetectionsFileAsWrittenAndAFullDiskLeavesNoFile) {
  zorvela::testing::TempDir dir;
  const cv::Mat background = dedor_test::clip_background(320, 240);
  constexpr int kFrames = 24;
  const FishAt centre = [](int k, int f) -> std::pair<cv::Point2d, double> {
    return {{60 + 4.0 * f + 120 * k, 80 + 80.0 * k}, 0};
  };
  const std::string video = (dir / "pair.avi").string();
  {
    cv::VideoWriter w(video, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25.0, background.size());
    ASSERT_TRUE(w.isOpened());
    for (int f = 0; f < kFrames; ++f) w.write(fish_frame(background, centre, 2, f));
  }
  zorvela::json::Value task = dedor_test::confirmed_task(video);
  task["expected_animal_count"] = 2;
  std::vector<std::string> pieces;
  std::vector<std::thread::id> tapped_on;
  di::RunRequest request;
  request.task_data = task;
  request.fish_root = fish_root();
  request.detections_path = (dir / "out" / "pair.detections.csv").string();
  request.sidecar_text = [&](std::string text) {
    pieces.push_back(std::move(text));
    tapped_on.push_back(std::this_thread::get_id());
  };
  request.progress = [&](std::int64_t, std::int64_t, double) { tapped_on.push_back(std::this_thread::get_id()); };
  request.cancelled = [&] {
    tapped_on.push_back(std::this_thread::get_id());
    return false;
  };
  request.preview_frame = [&](const std::function<cv::Mat()>&) { tapped_on.push_back(std::this_thread::get_id()); };
  di::run_native_school_identity_video(request);
  const std::string file = dedor_test::read_all(request.detections_path);
  std::string joined;
  for (const auto& p : pieces) joined += p;
  EXPECT_TRUE(joined == file);
  ASSERT_EQ(pieces.size(), std::size_t(kFrames));
  EXPECT_EQ(pieces[0].rfind("frame,x,y,w,h,score,appearance_json,", 0), 0u);
  for (int f = 0; f < kFrames; ++f) {
    // Each piece after the first holds its frame's two rows only.
    const std::string& p = f == 0 ? pieces[0].substr(pieces[0].find("\r\n") + 2) : pieces[std::size_t(f)];
    EXPECT_EQ(p.rfind(std::to_string(f + 1) + ",", 0), 0u) << "frame " << f + 1;
    std::size_t lines = 0;
    for (std::size_t at = p.find("\r\n"); at != std::string::npos; at = p.find("\r\n", at + 2)) ++lines;
    EXPECT_EQ(lines, 2u) << "frame " << f + 1;
  }
  ASSERT_EQ(tapped_on.size(), std::size_t(kFrames + (kFrames + 1) + kFrames + 3));
  for (const auto& id : tapped_on) EXPECT_EQ(id, std::this_thread::get_id());

  // The same run onto a disk that holds a few rows.
  std::filesystem::remove(request.detections_path);
  request.sidecar_text = nullptr;
  request.progress = nullptr;
  request.cancelled = nullptr;
  request.preview_frame = nullptr;
  {
    const zorvela::testing::FileSizeLimit full(8192);
    try {
      di::run_native_school_identity_video(request);
      ADD_FAILURE() << "the run succeeded on a full disk";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Cannot write the detections file: " + request.detections_path, 0), 0u)
          << e.what();
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir / "out"));
}

// A larva of a real dish's size (about 45 x 11 px, times size) on a floor
// of (200, 204, 200): its body, a darker head and a faint tail.
struct RealLarva {
  cv::Point2d at;
  double angle, contrast, size = 1.0;
};

void draw_real_larva(cv::Mat& image, const RealLarva& l) {
  const double a = l.angle * CV_PI / 180.0, k = l.size;
  const cv::Point2d dir(std::cos(a), std::sin(a));
  auto px = [](cv::Point2d p) { return cv::Point(int(std::lround(p.x * 16)), int(std::lround(p.y * 16))); };
  auto len = [k](double v) { return int(std::lround(v * k * 16)); };
  auto grey = [](double v) { return cv::Scalar(200 - v, 204 - v, 200 - v); };
  cv::line(image, px(l.at - 15 * k * dir), px(l.at - 28 * k * dir), grey(0.3 * l.contrast), 3, cv::LINE_AA, 4);
  cv::ellipse(image, px(l.at), cv::Size(len(17), len(5)), l.angle, 0, 360, grey(l.contrast), -1, cv::LINE_AA, 4);
  cv::ellipse(image, px(l.at + 11 * k * dir), cv::Size(len(5), len(4)), l.angle, 0, 360, grey(1.6 * l.contrast), -1,
              cv::LINE_AA, 4);
}

TEST(SidecarText, GoldenForms) {
  EXPECT_EQ(di::sidecar_float(di::round7(0.123456789)), "0.1234568");
  EXPECT_EQ(di::sidecar_float(di::round7(0.5)), "0.5");
  EXPECT_EQ(di::sidecar_float(di::round7(0.00001234)), "1.23e-05");
  EXPECT_EQ(di::sidecar_float(23.0), "23.0");
  EXPECT_EQ(di::sidecar_float(110.25), "110.25");
  EXPECT_EQ(di::sidecar_float(-0.0), "-0.0");
  EXPECT_EQ(di::sidecar_float(std::nan("")), "nan");
  const float row[] = {-0.0f, 3.2e-08f, -3.2e-08f, 1.2e-06f, 0.1234567f, NAN, INFINITY, -INFINITY};
  EXPECT_EQ(di::appearance_json(row, 8), "[-0.0,0.0,-0.0,1.2e-06,0.1234567,NaN,Infinity,-Infinity]");
  EXPECT_EQ(di::appearance_json(row, 0), "[]");
  EXPECT_EQ(di::csv_field("[1.0,2.0]"), "\"[1.0,2.0]\"");
  EXPECT_EQ(di::csv_field("[1.0]"), "[1.0]");
  EXPECT_EQ(di::csv_field("a\"b"), "\"a\"\"b\"");
  // Quotes first, last and side by side are each doubled.
  EXPECT_EQ(di::csv_field("\"\"x,\""), "\"\"\"\"\"x,\"\"\"");
  EXPECT_EQ(di::csv_field("\r\n"), "\"\r\n\"");
  EXPECT_EQ(di::sidecar_columns().size(), 18u);
}

TEST(Background, SamplePositions) {
  auto p88 = di::background_positions(88);
  ASSERT_EQ(p88.size(), 151u);
  EXPECT_EQ(p88[50], 28);
  EXPECT_EQ(p88.back(), 87);
  auto p100 = di::background_positions(100);
  EXPECT_EQ(std::vector<std::int64_t>(p100.begin(), p100.begin() + 12),
            (std::vector<std::int64_t>{0, 0, 1, 1, 2, 3, 3, 4, 5, 5, 6, 7}));
  int twice = 0;
  for (std::size_t i = 1; i < p100.size(); ++i) twice += p100[i] == p100[i - 1];
  EXPECT_EQ(twice, 51);
  EXPECT_EQ(di::background_positions(1), std::vector<std::int64_t>(151, 0));
  auto p2 = di::background_positions(2);
  EXPECT_EQ(std::count(p2.begin(), p2.end(), 0), 150);
  EXPECT_EQ(di::background_positions(1000)[1], 6);
  EXPECT_EQ(di::background_positions(10, 1), std::vector<std::int64_t>{0});
}

TEST(Background, MedianEvenCountTruncates) {
  std::vector<cv::Mat> crops = {
      cv::Mat(2, 2, CV_8UC3, cv::Scalar(100, 0, 7)), cv::Mat(2, 2, CV_8UC3, cv::Scalar(101, 255, 9)),
      cv::Mat(2, 2, CV_8UC3, cv::Scalar(250, 0, 8)), cv::Mat(2, 2, CV_8UC3, cv::Scalar(3, 255, 1))};
  const cv::Mat m = di::median_of(crops);
  EXPECT_EQ(m.at<cv::Vec3b>(1, 1), cv::Vec3b(100, 127, 7));
  crops.pop_back();
  EXPECT_EQ(di::median_of(crops).at<cv::Vec3b>(0, 0), cv::Vec3b(101, 0, 8));
}

TEST_F(Material, BackgroundOfTheClipAndTheReadMinimum) {
  cv::VideoCapture cap(clip(60));
  ASSERT_TRUE(cap.isOpened());
  const di::ArenaRect rect{32, 24, 288, 216};
  const cv::Mat bg = di::build_background(cap, rect, 60);
  ASSERT_EQ(bg.size(), cv::Size(256, 192));
  // The moving bodies drop out: the median is close to the empty arena.
  cv::Mat truth = dedor_test::clip_background(320, 240)(cv::Rect(32, 24, 256, 192));
  cv::Mat diff;
  cv::absdiff(bg, truth, diff);
  // Nearly every pixel: a body that crosses slowly may leave a faint trace where it lingered.
  EXPECT_LT(cv::countNonZero(diff.reshape(1) > 20), int(diff.total() * 3 / 100));
  // A truncated file: the container still claims 100 frames but the later reads fail.
  const std::string whole = file("whole100.avi");
  dedor_test::write_clip(whole, 100);
  const std::string bytes = dedor_test::read_all(whole);
  for (auto [fraction, ok] : {std::pair{0.3, false}, std::pair{0.55, true}}) {
    const std::string cut = file("cut.avi");
    std::ofstream(cut, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size() * fraction));
    cv::VideoCapture c(cut);
    ASSERT_TRUE(c.isOpened());
    const auto claimed = std::int64_t(c.get(cv::CAP_PROP_FRAME_COUNT));
    ASSERT_EQ(claimed, 100);
    if (ok) {
      EXPECT_EQ(di::build_background(c, rect, claimed).size(), cv::Size(256, 192));
    } else {
      try {
        di::build_background(c, rect, claimed);
        ADD_FAILURE() << "built from too few frames";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Insufficient readable frames to build the arena background");
      }
    }
  }
}

// With its file named, the pass seeks to the samples past a key frame
// instead of decoding up to them: the same background, byte for byte, as the
// one pass, on a clip whose every frame is a key frame and on an H.264 one
// with B-frames and a new scene every 40 frames (when the encoder is there);
// a cut file, whose packets are fewer than it claims, is read through as
// before: the same background, or the same error.
TEST_F(Material, BackgroundFromSeeksIsTheOnePassBackground) {
  const di::ArenaRect rect{32, 24, 288, 216};
  std::vector<std::string> clips = {file("seeks300.avi")};
  dedor_test::write_clip(clips[0], 300);
  {
    const std::string h264 = file("seeks300.mp4");
    cv::VideoWriter w(h264, cv::VideoWriter::fourcc('a', 'v', 'c', '1'), 25.0, cv::Size(320, 240));
    if (w.isOpened()) {
      for (int f = 0; f < 300; ++f) {
        const cv::Mat frame = dedor_test::clip_frame(f);
        w.write(f / 40 % 2 ? cv::Mat(cv::Scalar::all(255) - frame) : frame);
      }
      clips.push_back(h264);
    }
  }
  const auto one_pass = [&](const std::string& path, std::int64_t count) {
    cv::VideoCapture c(path);
    return di::build_background(c, rect, count);
  };
  for (const std::string& path : clips) {
    const zorvela::video::KeyFrames keys = zorvela::video::key_frames(path);
    ASSERT_EQ(keys.packets, 300) << path;
    // The pass seeks to some of its seven samples.
    ASSERT_GT(zorvela::video::seek_run_starts({0, 49, 99, 149, 199, 249, 299}, keys.keys).size(), 1u) << path;
    cv::VideoCapture cap(path);
    const cv::Mat bg = di::build_background(cap, path, rect, 300);
    EXPECT_EQ(cv::norm(bg, one_pass(path, 300), cv::NORM_INF), 0.0) << path;
  }
  const std::string bytes = dedor_test::read_all(clips[0]);
  for (double fraction : {0.3, 0.55}) {
    const std::string cut = file("seeks-cut.avi");
    std::ofstream(cut, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size() * fraction));
    std::string plain, seeking;
    cv::Mat plain_bg, seeking_bg;
    try {
      plain_bg = one_pass(cut, 300);
    } catch (const std::runtime_error& e) {
      plain = e.what();
    }
    try {
      cv::VideoCapture cap(cut);
      seeking_bg = di::build_background(cap, cut, rect, 300);
    } catch (const std::runtime_error& e) {
      seeking = e.what();
    }
    EXPECT_EQ(seeking, plain) << fraction;
    if (plain.empty()) {
      EXPECT_EQ(cv::norm(seeking_bg, plain_bg, cv::NORM_INF), 0.0) << fraction;
    }
  }
}

// The run reads each frame when it comes to it: a short clip's frames, which
// its background's pass decoded on its way through, are not held for the
// frame loop. The heap before the first frame's read is not above the heap
// before the last read by more than a few frames.
TEST_F(Material, TheRunHoldsNoFramesAheadOfTheOneItWorksOn) {
  const std::string video = clip(100);
  const std::size_t frame_bytes = 320 * 240 * 3;
  std::vector<std::size_t> in_use;
  di::RunRequest request;
  request.task_data = dedor_test::confirmed_task(video);
  request.fish_root = fish_root();
  request.detections_path = file("held.detections.csv");
  request.cancelled = [&] {
    const struct mallinfo2 m = mallinfo2();
    in_use.push_back(m.uordblks + m.hblkhd);
    return false;
  };
  zorvela::json::Value result = di::run_native_school_identity_video(request);
  ASSERT_EQ(result["frames"].get<std::int64_t>(), 100);
  ASSERT_EQ(in_use.size(), 101u);
  EXPECT_LT(in_use.front(), in_use.back() + 8 * frame_bytes)
      << "held at the first read: " << (double(in_use.front()) - double(in_use.back())) / double(frame_bytes)
      << " frames more than at the last";
}

TEST(Detector, FindsTheClipBodiesAtTheirCentres) {
  const cv::Rect arena(32, 24, 256, 192);
  const di::BackgroundBodyDetector detector(dedor_test::clip_background(320, 240)(arena), 3);
  for (int f = 0; f < 36; f += 5) {
    const auto found = detector.detect(dedor_test::clip_frame(f)(arena));
    ASSERT_EQ(found.size(), 3u) << f;
    for (int k = 0; k < 3; ++k) {
      const cv::Point2d c = dedor_test::body_centre(k, f) - cv::Point2d(32, 24);
      EXPECT_LT(nearest_centre(found, c), 1.5) << "frame " << f << " body " << k;
    }
  }
}

// A body widened to a faint tail that only the soft mask sees takes the
// widened box, yet keeps the centre of its own strict outline: the widened
// outline's centre lost the real guppies IDF1 0.933 -> 0.850 (bench notes,
// "A body's centre"). A faint streak too large for the widening leaves the
// box the body's own. The outlines come from the whole-image masks.
TEST(Detector, ABodyWidenedToItsFaintTailKeepsItsOwnOutlinesCentre) {
  struct Case {
    const char* what;
    double angle;
    int tail_length, tail_width;
    bool widened;
  };
  const Case cases[] = {{"tail to the left", 0, 22, 4, true},
                        {"tail up and to the right", 120, 22, 4, true},
                        {"streak beyond the widening", 0, 110, 6, false}};
  const cv::Scalar floor(200, 204, 200);
  auto centre_of = [](const std::vector<cv::Point>& outline) {
    const cv::Moments m = cv::moments(outline);
    return cv::Point2d(m.m10 / m.m00, m.m01 / m.m00);
  };
  di::FrameMasks masks;
  for (const auto& c : cases) {
    const cv::Mat background(192, 256, CV_8UC3, floor);
    cv::Mat frame = background.clone();
    const cv::Point at(150, 96);
    const double a = c.angle * CV_PI / 180.0;
    const cv::Point2d dir(std::cos(a), std::sin(a));
    const cv::Point tail_from = cv::Point2d(at) - 14.0 * dir, tail_to = cv::Point2d(at) - (14.0 + c.tail_length) * dir;
    cv::line(frame, tail_from, tail_to, floor - cv::Scalar(9, 9, 9), c.tail_width, cv::LINE_8);
    cv::ellipse(frame, at, {16, 5}, c.angle, 0, 360, cv::Scalar(60, 66, 62), -1, cv::LINE_8);

    cv::Mat background_lab, lab, difference, blurred;
    cv::cvtColor(background, background_lab, cv::COLOR_BGR2Lab);
    di::lab_difference(frame, background_lab, lab, difference);
    cv::GaussianBlur(difference, blurred, cv::Size(5, 5), 0);
    di::frame_masks(blurred, true, masks);
    ASSERT_EQ(masks.contours.size(), 1u) << c.what;
    const cv::Point2d own = centre_of(masks.contours[0]);
    cv::Mat expanded;
    cv::compare(masks.soft_labels, masks.soft_labels.at<int>(at), expanded, cv::CMP_EQ);
    std::vector<std::vector<cv::Point>> outer;
    cv::findContours(expanded, outer, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    ASSERT_EQ(outer.size(), 1u) << c.what;
    const cv::Point2d widened = centre_of(outer[0]);
    ASSERT_GT(cv::norm(widened - own), 3.0) << c.what;

    const di::BackgroundBodyDetector detector(background, 1);
    const auto found = detector.detect(frame);
    ASSERT_EQ(found.size(), 1u) << c.what;
    const cv::Point2d got(found[0].center_x, found[0].center_y);
    EXPECT_LT(cv::norm(got - own), 1e-9) << c.what << ": at " << got << ", own outline's centre " << own << ", widened "
                                         << widened;
    // The widened box takes in the tail's end, the body's own stops short of it.
    const cv::Rect box(int(found[0].x), int(found[0].y), int(found[0].width), int(found[0].height));
    EXPECT_EQ(box.contains(tail_to), c.widened) << c.what << ": box " << box;
  }
}

TEST(Detector, EmptyDifferenceFindsNothingAndMergedBodiesGiveOne) {
  const cv::Mat bg = dedor_test::clip_background(256, 192);
  const di::BackgroundBodyDetector detector(bg, 1);
  EXPECT_EQ(detector.expected_animals(), 2);
  EXPECT_TRUE(detector.detect(bg).empty());
  cv::Mat crop = bg.clone();
  cv::ellipse(crop, {100, 90}, {16, 6}, 0, 0, 360, cv::Scalar(30, 40, 35), -1);
  cv::ellipse(crop, {118, 94}, {16, 6}, 20, 0, 360, cv::Scalar(30, 40, 35), -1);
  auto found = detector.detect(crop);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NEAR(found[0].center_x, 109, 4);
  EXPECT_EQ(found[0].appearance_image.size(), cv::Size(224, 224));
  EXPECT_GT(found[0].score, 0.3);
}

// What the detector keeps: two fish touching tip to tip are two bodies, a
// place where only the background holds a fish (it rested there while the
// background was sampled) differs from it as a fish does and is a body too,
// and a faint speck is none.
TEST(Detector, KeepsWhatDiffersLikeAFishAndNoFaintSpeck) {
  const cv::Mat clean = dedor_test::clip_background(256, 192);
  auto body = [](cv::Mat& image, cv::Point at, double angle) {
    cv::ellipse(image, at, {16, 5}, angle, 0, 360, cv::Scalar(30, 40, 35), -1);
  };
  struct Case {
    const char* name;
    std::vector<cv::Point> expected;  // centres of the bodies kept
  };
  const Case cases[] = {{"touching", {{60, 40}, {200, 150}, {100, 110}, {133, 110}}},
                        {"ghost", {{60, 40}, {200, 150}, {60, 150}, {150, 60}}},
                        {"speck", {{60, 40}, {200, 150}, {60, 150}}}};
  for (const auto& c : cases) {
    cv::Mat background = clean.clone(), frame = clean.clone();
    body(frame, {60, 40}, 10);
    body(frame, {200, 150}, 70);
    const std::string name = c.name;
    if (name == "touching") {
      body(frame, {100, 110}, 0);
      body(frame, {133, 110}, 0);
    } else {
      body(frame, {60, 150}, 30);
      if (name == "ghost") body(background, {150, 60}, 45);
      if (name == "speck") {
        const cv::Vec3b under = clean.at<cv::Vec3b>(60, 150);
        cv::circle(frame, {150, 60}, 4, cv::Scalar(under[0] - 25, under[1] - 25, under[2] - 25), -1);
      }
    }
    const di::BackgroundBodyDetector detector(background, 3);
    const auto found = detector.detect(frame);
    EXPECT_EQ(found.size(), c.expected.size()) << name;
    for (const auto& want : c.expected) {
      EXPECT_LT(nearest_centre(found, want), 4.0) << name << " body at " << want;
    }
  }
}

// A round dish inside a dark wall, larvae lying along the wall and one in
// the open: each is found at its own centre, the wall beside it making no
// body of its own. A fish that only the background holds, in the open, is
// a body like the others.
TEST(Detector, KeepsBodiesAlongADarkDishWall) {
  cv::Mat background(192, 256, CV_8UC3, cv::Scalar(25, 28, 25));
  const cv::Point centre(128, 96);
  const int radius = 85;
  cv::circle(background, centre, radius, cv::Scalar(200, 205, 200), -1, cv::LINE_AA);
  auto body = [](cv::Mat& image, cv::Point2d at, double angle) {
    cv::ellipse(image, cv::Point(int(std::lround(at.x)), int(std::lround(at.y))), {16, 5}, angle, 0, 360,
                cv::Scalar(120, 128, 122), -1, cv::LINE_AA);
  };
  cv::Mat frame = background.clone();
  std::vector<cv::Point2d> larvae;
  for (const double degrees : {0.0, 100.0, 200.0, 290.0}) {
    const double a = degrees * CV_PI / 180.0;
    // Its flank a pixel or two off the wall, lying along it.
    const cv::Point2d at(centre.x + (radius - 7) * std::cos(a), centre.y + (radius - 7) * std::sin(a));
    body(frame, at, degrees + 90.0);
    larvae.push_back(at);
  }
  body(frame, {128, 96}, 30);
  larvae.push_back({128, 96});
  body(background, {100, 60}, 0);  // rested there while the background was sampled, gone since
  const di::BackgroundBodyDetector detector(background, std::int64_t(larvae.size()));
  const auto found = detector.detect(frame);
  EXPECT_EQ(found.size(), larvae.size() + 1);
  for (const auto& at : larvae) EXPECT_LT(nearest_centre(found, at), 4.0) << "larva at " << at;
  EXPECT_LT(nearest_centre(found, {100, 60}), 4.0) << "the place only the background holds a fish";
}

// A lit patch where the floor meets the wall stands out from the floor as
// much as a larva does, but brighter: the difference from the background
// counts either way, so it is a body beside the larvae.
TEST(Detector, KeepsBodiesBrighterThanTheFloor) {
  cv::Mat background(192, 256, CV_8UC3, cv::Scalar(25, 28, 25));
  const cv::Point centre(128, 96);
  const int radius = 85;
  cv::circle(background, centre, radius, cv::Scalar(170, 175, 170), -1, cv::LINE_AA);
  cv::Mat frame = background.clone();
  const std::vector<cv::Point> larvae = {{90, 80}, {160, 120}, {128, 60}};
  for (const auto& at : larvae) cv::ellipse(frame, at, {16, 5}, 30, 0, 360, cv::Scalar(90, 96, 92), -1, cv::LINE_AA);
  const cv::Point patch(128 + radius - 12, 96);
  cv::ellipse(frame, patch, {5, 15}, 0, 0, 360, cv::Scalar(240, 245, 240), -1, cv::LINE_AA);
  for (const bool above : {false, true}) {
    di::BackgroundBodyDetector detector(background, 3);
    detector.seen_from_above(above);
    const auto found = detector.detect(frame);
    EXPECT_EQ(found.size(), 4u) << above;
    for (const auto& at : larvae) EXPECT_LT(nearest_centre(found, at), 4.0) << "larva at " << at << " " << above;
    EXPECT_LT(nearest_centre(found, patch), 4.0) << "the lit patch " << above;
  }
}

// Only a profile that films from above says the animals are darker than
// the floor.
TEST(Detector, ProfilesFromAboveSayTheAnimalsAreDarker) {
  using zorvela::json::Value;
  const std::pair<Value, bool> cases[] = {{Value{{"scientific_profile_id", "adult-top-individual-v1"}}, true},
                                          {Value{{"scientific_profile_id", "larva-top-shoal-v1"}}, true},
                                          {Value{{"scientific_profile_id", "adult-side-shoal-v1"}}, false},
                                          {Value{{"scientific_profile_id", "legacy-custom-v1"}}, false},
                                          {Value{{"scientific_profile_id", "top"}}, false},
                                          {Value{{"scientific_profile_id", "x-top"}}, false},
                                          {Value{{"scientific_profile_id", 3}}, false},
                                          {Value{{"experiment_scenario_id", "adult_dedor_side"}}, false},
                                          {Value::object(), false}};
  for (const auto& [task, darker] : cases) EXPECT_EQ(di::animals_darker_than_floor(task), darker) << task.dump();
}

// Frames of three larvae swimming apart on a floor, `light` of them lighter
// than it and the rest darker, and from frame `patch_from` on a lit patch
// lighter than the floor.
namespace shading {

const cv::Point2d kPatch(200, 90);

cv::Mat frame(int f, const cv::Scalar& floor, const cv::Scalar& dark, const cv::Scalar& light, int lighter,
              int patch_from) {
  cv::Mat image(240, 320, CV_8UC3, floor);
  const cv::Point2d at[3] = {{60 + 4.0 * f, 60}, {250 - 4.0 * f, 130}, {80 + 4.0 * f, 185}};
  for (int k = 0; k < 3; ++k)
    cv::ellipse(image, cv::Point(int(std::lround(at[k].x)), int(std::lround(at[k].y))), {17, 5}, 0, 0, 360,
                k < lighter ? light : dark, -1, cv::LINE_AA);
  if (f >= patch_from) cv::ellipse(image, cv::Point(kPatch), {5, 15}, 0, 0, 360, cv::Scalar(245, 248, 245), -1);
  return image;
}

}  // namespace shading

// A larva that rested at one place for two thirds of a clip, so that the
// background holds it there, then left; from frame `joined_from` on another
// lies end to end with that place, elsewhere before.
namespace resting {

// A little smaller than a real dish's, so that the two end to end stay
// within the size gate of the run's arena.
const RealLarva kRested{{150, 120}, 0, 80, 0.8};
const RealLarva kJoined{{176, 122}, 10, 80, 0.8};

cv::Mat frame(int f, int rested_until, int joined_from) {
  cv::Mat image(240, 320, CV_8UC3, cv::Scalar(200, 204, 200));
  if (f < rested_until) draw_real_larva(image, kRested);
  draw_real_larva(image, f >= joined_from ? kJoined : RealLarva{{80.0 + 2.0 * f, 70}, 0, 80, 0.8});
  return image;
}

}  // namespace resting

// Whatever the task's profile says of the animals, the run finds every body
// that differs from the background: dark larvae and a lit patch in the last
// frames, light animals on a dim floor, the place a larva rested while the
// background was sampled once it has left, and a larva joined to that place
// as one body centred on the whole of it.
TEST_F(Material, ARunFindsEveryBodyThatDiffersFromTheBackgroundWhateverItsProfile) {
  zorvela::testing::TempDir dir;
  const auto detections = [&](const std::string& name, const std::function<cv::Mat(int)>& draw, int animals,
                              const char* profile) {
    const std::string video = (dir / (name + ".avi")).string();
    if (!std::filesystem::exists(video)) {
      cv::VideoWriter w(video, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25.0, cv::Size(320, 240));
      EXPECT_TRUE(w.isOpened());
      for (int f = 0; f < 30; ++f) w.write(draw(f));
    }
    zorvela::json::Value task = dedor_test::confirmed_task(video);
    task["expected_animal_count"] = animals;
    if (profile) task["scientific_profile_id"] = profile;
    di::RunRequest request;
    request.task_data = task;
    request.fish_root = fish_root();
    request.detections_path = (dir / (name + (profile ? ".said" : "") + ".detections.csv")).string();
    di::run_native_school_identity_video(request);
    return dedor_test::read_all(request.detections_path);
  };
  // Each row's frame (from 1) and centre.
  const auto rows = [](const std::string& text) {
    std::vector<std::tuple<int, cv::Point2d>> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      int frame = 0;
      double x = 0, y = 0;
      if (std::sscanf(line.c_str(), "%d,%lf,%lf", &frame, &x, &y) == 3) out.emplace_back(frame, cv::Point2d(x, y));
    }
    return out;
  };
  const auto near = [&](const std::string& text, int frame, const cv::Point2d& at) {
    double best = 1e9;
    for (const auto& [f, c] : rows(text))
      if (f == frame) best = std::min(best, cv::norm(c - at));
    return best;
  };
  for (const char* profile : {static_cast<const char*>(nullptr), "larva-top-shoal-v1"}) {
    SCOPED_TRACE(profile ? profile : "no profile");
    const std::string dark = detections(
        "dark",
        [](int f) {
          return shading::frame(f, {200, 204, 200}, {110, 118, 112}, {}, 0, 26);
        },
        3, profile);
    EXPECT_EQ(rows(dark).size(), 30u * 3u + 4u);
    for (int f = 27; f <= 30; ++f) EXPECT_LT(near(dark, f, shading::kPatch), 4.0) << "the lit patch, frame " << f;

    const std::string light = detections(
        "light",
        [](int f) {
          return shading::frame(f, {50, 54, 50}, {}, {170, 176, 170}, 3, 30);
        },
        3, profile);
    EXPECT_EQ(rows(light).size(), 30u * 3u) << "light animals on a dim floor";

    const std::string rested = detections(
        "rested", [](int f) { return resting::frame(f, 20, 24); }, 2, profile);
    for (int f = 22; f <= 24; ++f)
      EXPECT_LT(near(rested, f, resting::kRested.at), 4.0) << "the place the larva rested, frame " << f;
    // The joined blob's outline centre lies between the two, not on the larva alone.
    const cv::Point2d middle = 0.5 * (resting::kRested.at + resting::kJoined.at);
    for (int f = 25; f <= 30; ++f) {
      EXPECT_LT(near(rested, f, middle), 5.0) << "the joined body, frame " << f;
      EXPECT_GT(near(rested, f, resting::kJoined.at), 8.0) << "the joined body, frame " << f;
    }
  }
}

// Two fish that swim across each other make one blob for a few frames, which
// the frame alone does not cut (its count is short, but fish seen from the
// side are not cut along their axes). The run, which saw them apart before,
// cuts it between them: each fish keeps a row at its own body, with its own
// embedding, except while they lie within a quarter of a length of each
// other, where the pixels cannot tell them apart and one row stands for both.
TEST_F(Material, FishCrossingInOneBlobKeepARowEach) {
  zorvela::testing::TempDir dir;
  const cv::Mat background = dedor_test::clip_background(320, 240);
  constexpr int kFrames = 28;
  // The crossing pair (one swims right, one down; they meet near frame 14)
  // and two more apart, each with its heading in degrees. None lies at one
  // place for most of the clip, where the background would hold it.
  const FishAt centre = [](int k, int f) -> std::pair<cv::Point2d, double> {
    switch (k) {
      case 0: return {{40 + 8.0 * f, 120}, 0};
      case 1: return {{150, 30 + 6.5 * f}, 90};
      case 2: return {{140 - 3.0 * f, 200}, 0};
      default: return {{50, 40 + 4.0 * f}, 90};
    }
  };
  // A frame where they touch, their middles 18 px apart, is one blob for the detector alone.
  const cv::Point2d meet = (centre(0, 12).first + centre(1, 12).first) / 2;
  int alone_near = 0;
  for (const auto& b : di::BackgroundBodyDetector(background, 4).detect(fish_frame(background, centre, 4, 14)))
    alone_near += std::hypot(b.center_x - meet.x, b.center_y - meet.y) < 20;
  EXPECT_EQ(alone_near, 1);

  const std::string detections = fish_clip_detections(dir, "crossing", background, centre, 4, kFrames, fish_root());
  std::map<int, std::vector<std::pair<cv::Point2d, std::string>>> rows;
  std::istringstream in(dedor_test::read_all(detections));
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    int frame = 0;
    double x = 0, y = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%d,%lf,%lf", &frame, &x, &y), 3) << line;
    const auto open = line.find('['), close = line.find(']');
    rows[frame].emplace_back(cv::Point2d(x, y), line.substr(open, close - open));
  }
  int crossed = 0;
  for (int f = 0; f < kFrames; ++f) {
    const auto& here = rows[f + 1];
    const cv::Point2d a = centre(0, f).first, b = centre(1, f).first;
    // A quarter of the bodies' 34 px.
    if (cv::norm(a - b) < 8.5) {
      EXPECT_GE(here.size(), 3u) << "frame " << f;
      EXPECT_LE(here.size(), 4u) << "frame " << f;
      continue;
    }
    EXPECT_EQ(here.size(), 4u) << "frame " << f;
    const auto nearest = [&](const cv::Point2d& p) {
      std::size_t best = 0;
      for (std::size_t i = 1; i < here.size(); ++i)
        if (cv::norm(here[i].first - p) < cv::norm(here[best].first - p)) best = i;
      return best;
    };
    if (here.empty()) continue;
    const std::size_t ra = nearest(a), rb = nearest(b);
    // Within a quarter of a body's length; the first frames' fish lie on the arena's edge.
    if (f >= 2) {
      EXPECT_LT(cv::norm(here[ra].first - a), 8.0) << "frame " << f;
      EXPECT_LT(cv::norm(here[rb].first - b), 8.0) << "frame " << f;
    }
    if (cv::norm(a - b) < 25) {
      ++crossed;
      EXPECT_NE(ra, rb) << "frame " << f;
      EXPECT_NE(here[ra].second, here[rb].second) << "frame " << f;
    }
  }
  EXPECT_GE(crossed, 3);

  // The frames' workers measure the bodies for the follower: handed those,
  // it cuts the same shares as when it measures them itself.
  const di::BackgroundBodyDetector detector(background, 4);
  di::MergeFollower itself(4), handed(4);
  int cut_frames = 0;
  for (int f = 0; f < kFrames; ++f) {
    const cv::Mat frame = fish_frame(background, centre, 4, f);
    std::vector<di::BodyCandidate> a = detector.detect(frame), b = a;
    const std::vector<di::MergeFollower::Measure> measures = di::MergeFollower::measure(detector, b);
    std::vector<int> from_a, from_b;
    const bool cut = itself.follow(detector, frame, a, from_a);
    ASSERT_EQ(handed.follow(detector, frame, b, from_b, &measures), cut) << "frame " << f;
    cut_frames += cut;
    EXPECT_EQ(from_a, from_b) << "frame " << f;
    ASSERT_EQ(a.size(), b.size()) << "frame " << f;
    for (std::size_t i = 0; i < a.size(); ++i)
      EXPECT_TRUE(a[i].center_x == b[i].center_x && a[i].center_y == b[i].center_y && a[i].score == b[i].score)
          << "frame " << f << " body " << i;
  }
  EXPECT_GT(cut_frames, 0);
}

// Two fish that close in side by side, heading the same way, and swim on
// touching flank to flank: their shares of the blob would say nothing of
// which is which, so it is left whole (one row) until they part.
TEST_F(Material, FishAbreastInOneBlobAreNotCut) {
  zorvela::testing::TempDir dir;
  const cv::Mat background = dedor_test::clip_background(320, 240);
  constexpr int kFrames = 24;
  // The pair swims right, the second sliding down onto the first's flank
  // from frame 7 on, 9 px from it; two more apart, none lying at one place
  // for most of the clip.
  const FishAt centre = [](int k, int f) -> std::pair<cv::Point2d, double> {
    switch (k) {
      case 0: return {{40 + 6.0 * f, 120}, 0};
      case 1: return {{40 + 6.0 * f, 90 + 3.0 * std::min(f, 7)}, 0};
      case 2: return {{60 + 4.0 * f, 200}, 0};
      default: return {{265, 40 + 4.0 * f}, 90};
    }
  };
  const std::string detections = fish_clip_detections(dir, "abreast", background, centre, 4, kFrames, fish_root());
  std::map<int, int> rows;
  std::istringstream in(dedor_test::read_all(detections));
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    int frame = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%d,", &frame), 1) << line;
    ++rows[frame];
  }
  int touching = 0;
  for (int f = 0; f < kFrames; ++f) {
    const double gap = centre(0, f).first.y - centre(1, f).first.y;
    if (gap > 12) {
      EXPECT_EQ(rows[f + 1], 4) << "frame " << f;
    } else if (gap <= 10) {
      ++touching;
      EXPECT_EQ(rows[f + 1], 3) << "frame " << f;
    }
  }
  EXPECT_GE(touching, 8);
}

// A crowded dish of thin larvae where most blobs are touching pairs: the
// median blob is then a pair, yet each pair is still two larvae, each found
// at its own body (a tip on a flank, tips together, a crossing, end to end).
TEST(Detector, SplitsTouchingLarvaeWhenMostBlobsArePairs) {
  const cv::Mat background(192, 256, CV_8UC3, cv::Scalar(200, 205, 200));
  struct Larva {
    cv::Point2d at;
    double angle;
  };
  const std::vector<Larva> larvae = {{{60, 50}, 0},    {{73, 50}, 90},    // tip on a flank
                                     {{150, 50}, 60},  {{162, 50}, 120},  // tips together
                                     {{60, 140}, 20},  {{67, 136}, 110},  // crossing
                                     {{100, 100}, 0},  {{124, 100}, 0},   // end to end
                                     {{200, 140}, 45}, {{215, 60}, 0}};   // alone
  cv::Mat frame = background.clone();
  for (const auto& l : larvae)
    cv::ellipse(frame, cv::Point(int(l.at.x), int(l.at.y)), {12, 2}, l.angle, 0, 360, cv::Scalar(60, 70, 65), -1);
  const di::BackgroundBodyDetector detector(background, std::int64_t(larvae.size()));
  const auto found = detector.detect(frame);
  EXPECT_EQ(found.size(), larvae.size());
  for (const auto& l : larvae) EXPECT_LT(nearest_centre(found, l.at), 3.0) << "larva at " << l.at;
}

// Larger fish with dark heads and paler bodies, as a tank seen from above:
// two touching head to tail make a blob well short of two bodies' area, and
// two side by side whose heads overlap leave only small dark cores. While
// the count says fish are missing, each pair is two fish, each found at its
// own body; with the count met, nothing is cut. Specks count for no fish.
TEST(Detector, SplitsTouchingFishWhileTheCountIsShort) {
  const cv::Mat background(240, 320, CV_8UC3, cv::Scalar(180, 182, 180));
  struct Fish {
    cv::Point2d at;  // the body's middle
    double angle;    // degrees, heading
    double length;   // half the body's length
  };
  const std::vector<Fish> fish = {
      {{50, 40}, 10, 18},   {{250, 40}, 80, 20}, {{60, 190}, 150, 17}, {{260, 200}, 30, 19},
      {{120, 110}, 0, 19},  {{152, 112}, 0, 18},    // head to tail: the second's tail under the first's head
      {{200, 120}, 95, 19}, {{211, 118}, 75, 18}};  // side by side, heads overlapping
  auto head_of = [](const Fish& f) {
    const double a = f.angle * CV_PI / 180.0;
    return cv::Point2d(f.at.x + 0.7 * f.length * std::cos(a), f.at.y + 0.7 * f.length * std::sin(a));
  };
  cv::Mat frame = background.clone();
  for (const auto& f : fish)
    cv::ellipse(frame, cv::Point(int(f.at.x), int(f.at.y)), cv::Size(int(f.length), 5), f.angle, 0, 360,
                cv::Scalar(120, 122, 120), -1, cv::LINE_AA);
  for (const auto& f : fish) {
    const cv::Point2d h = head_of(f);
    cv::ellipse(frame, cv::Point(int(h.x), int(h.y)), cv::Size(6, 4), f.angle, 0, 360, cv::Scalar(45, 48, 45), -1,
                cv::LINE_AA);
  }
  // Two faint specks, no fish, must not hide the two fish missing.
  for (const cv::Point at : {cv::Point(150, 200), cv::Point(40, 120)})
    cv::circle(frame, at, 7, cv::Scalar(160, 162, 160), -1);
  cv::GaussianBlur(frame, frame, cv::Size(3, 3), 0);
  const di::BackgroundBodyDetector counted(background, std::int64_t(fish.size()));
  const auto found = counted.detect(frame);
  EXPECT_EQ(found.size(), fish.size());
  // Every fish is found on its own axis and nearer its middle than its head
  // (a cut fish keeps its share of the blob, not only its dark head).
  for (const auto& f : fish) {
    const cv::Point2d h = head_of(f), axis = h - f.at;
    double best = 1e9;
    for (const auto& b : found) {
      const cv::Point2d p(b.center_x - f.at.x, b.center_y - f.at.y);
      if (cv::norm(p) > 0.6 * cv::norm(axis)) continue;
      const double t = std::clamp(p.dot(axis) / axis.dot(axis), 0.0, 1.0);
      best = std::min(best, cv::norm(p - t * axis));
    }
    EXPECT_LT(best, 3.0) << "fish at " << f.at;
  }
  // Six blobs for six fish: each pair is then one fish.
  const di::BackgroundBodyDetector met(background, 6);
  EXPECT_EQ(met.detect(frame).size(), 6u);
}

// Two small larvae lying end to end in a dish of larger ones: their blob is
// little larger than one big larva, yet each dark head stands apart, and
// while the count says larvae are missing they are two.
TEST(Detector, SplitsSmallLarvaeEndToEndWhileTheCountIsShort) {
  const cv::Mat background(192, 256, CV_8UC3, cv::Scalar(200, 205, 200));
  struct Larva {
    cv::Point2d at;
    double angle, length;  // degrees; half the body's length
  };
  const std::vector<Larva> larvae = {{{40, 40}, 0, 13},    {{120, 30}, 30, 13},  {{200, 40}, 80, 13},
                                     {{40, 150}, 120, 13}, {{200, 150}, 10, 13}, {{130, 160}, 60, 13},
                                     {{30, 95}, 90, 13},   {{110, 95}, 0, 9},    {{129, 95}, 0, 9}};  // end to end
  cv::Mat frame = background.clone();
  for (const auto& l : larvae) {
    const double a = l.angle * CV_PI / 180.0;
    cv::ellipse(frame, cv::Point(int(l.at.x), int(l.at.y)), cv::Size(int(l.length), 2), l.angle, 0, 360,
                cv::Scalar(125, 135, 130), -1, cv::LINE_AA);
    const cv::Point head(int(l.at.x + 0.6 * l.length * std::cos(a)), int(l.at.y + 0.6 * l.length * std::sin(a)));
    cv::ellipse(frame, head, cv::Size(3, 2), l.angle, 0, 360, cv::Scalar(50, 55, 50), -1, cv::LINE_AA);
  }
  const di::BackgroundBodyDetector detector(background, std::int64_t(larvae.size()));
  const auto found = detector.detect(frame);
  EXPECT_EQ(found.size(), larvae.size());
  for (const auto& l : larvae) EXPECT_LT(nearest_centre(found, l.at), 0.5 * l.length) << "larva at " << l.at;
}

// Larvae that cross, meet head to head or tail to tail at an angle, touch a
// flank with the head, lie side by side over each other or in line, one
// ahead of the other: each found where it is found alone (its dark eyes pull
// no part onto its head, and no part sits between two bodies). Of two lying
// over each other only the outer flanks show, so each is placed only within
// about half a body's width; of two in line only the ends show.
TEST(Detector, PlacesTouchingLarvaeWhereEachIsFoundAlone) {
  const cv::Mat background(240, 360, CV_8UC3, cv::Scalar(200, 205, 200));
  struct Larva {
    cv::Point2d at;       // the body's middle
    double angle;         // degrees, heading
    double within = 2.0;  // how near its place alone it is found, pixels
  };
  auto draw = [](cv::Mat& image, const Larva& l) { draw_larva(image, l.at, l.angle); };
  // The middle of a larva whose head (its eyes) lies at head.
  auto behind = [](cv::Point2d head, double angle) {
    const double a = angle * CV_PI / 180.0;
    return head - 6.0 * cv::Point2d(std::cos(a), std::sin(a));
  };
  const std::vector<Larva> larvae = {{{60, 60}, 20},
                                     {{63, 58}, 110},  // crossing
                                     {behind({170, 60}, 30), 30},
                                     {behind({172, 60}, 150), 150},  // heads together
                                     {behind({270, 60}, -150), -150},
                                     {behind({272, 60}, -30), -30},  // tails' ends together
                                     {{60, 160}, 0},
                                     {behind({62, 150}, 80), 80},  // head on a flank
                                     {{250, 115}, 10, 3.5},
                                     {{253, 120}, 10, 3.5},  // over each other
                                     {{120, 105}, 0, 3.0},
                                     {{131, 105}, 0, 3.0},  // in line, one ahead
                                     {{300, 145}, 180, 3.0},
                                     {{313, 145}, 0, 3.0},  // in line, tails over
                                     {{170, 170}, 40},
                                     {{260, 160}, 100},
                                     {{320, 200}, 10},
                                     {{120, 215}, 160},  // alone
                                     {{320, 110}, 70},
                                     {{220, 215}, 0}};
  cv::Mat frame = background.clone();
  for (const auto& l : larvae) draw(frame, l);
  const di::BackgroundBodyDetector detector(background, std::int64_t(larvae.size()));
  const auto found = detector.detect(frame);
  EXPECT_EQ(found.size(), larvae.size());
  const di::BackgroundBodyDetector one(background, 1);
  for (const auto& l : larvae) {
    cv::Mat alone = background.clone();
    draw(alone, l);
    const auto itself = one.detect(alone);
    ASSERT_EQ(itself.size(), 1u) << "larva at " << l.at;
    EXPECT_LT(nearest_centre(found, {itself[0].center_x, itself[0].center_y}), l.within) << "larva at " << l.at;
  }
}

// Larvae of mixed sizes where the larger ones lie alone and smaller ones
// touch in pairs: the median blob is then a large larva, about an adult
// body's area at this scale, yet the dish's area shared among its larvae is
// a larva's, and the pairs are cut as larvae are.
TEST(Detector, CutsTouchingLarvaeWhereTheLargerOnesLieAlone) {
  const cv::Mat background(240, 360, CV_8UC3, cv::Scalar(200, 205, 200));
  struct Larva {
    cv::Point2d at;
    double angle, size;
  };
  std::vector<Larva> larvae;
  for (int i = 0; i < 6; ++i) larvae.push_back({{40.0 + 55 * i, 40}, 30.0 * i, 1.15});
  for (int i = 0; i < 3; ++i) {
    larvae.push_back({{40.0 + 110 * i, 130}, 0, 1.0});
    larvae.push_back({{53.0 + 110 * i, 130}, 0, 1.0});
  }
  cv::Mat frame = background.clone();
  for (const auto& l : larvae) draw_larva(frame, l.at, l.angle, l.size);
  const di::BackgroundBodyDetector detector(background, std::int64_t(larvae.size()));
  const auto found = detector.detect(frame);
  EXPECT_EQ(found.size(), larvae.size());
  // Each within a fifth of its body of where it is found alone: of two in
  // line only the ends show, and each end is measured by the larger larvae.
  const di::BackgroundBodyDetector one(background, 1);
  for (const auto& l : larvae) {
    cv::Mat alone = background.clone();
    draw_larva(alone, l.at, l.angle, l.size);
    const auto itself = one.detect(alone);
    ASSERT_EQ(itself.size(), 1u) << "larva at " << l.at;
    EXPECT_LT(nearest_centre(found, {itself[0].center_x, itself[0].center_y}), 4.0) << "larva at " << l.at;
  }
}

// While the count is short, a blob little larger than a larva may be two
// lying mostly over each other, or one larger larva: a larger one alone,
// which a cut would halve, stays one, found where it is found alone.
TEST(Detector, KeepsALargerLarvaWholeWhileTheCountIsShort) {
  const cv::Mat background(240, 360, CV_8UC3, cv::Scalar(200, 205, 200));
  struct Larva {
    cv::Point2d at;
    double angle, size = 1.0;
  };
  const std::vector<Larva> larvae = {{{40, 40}, 0},    {{110, 40}, 60},      {{180, 40}, 120}, {{250, 40}, 20},
                                     {{320, 40}, 90},  {{40, 200}, 150},     {{110, 200}, 45}, {{320, 200}, 170},
                                     {{180, 120}, 10}, {{250, 200}, 30, 1.2}};
  cv::Mat frame = background.clone();
  for (const auto& l : larvae) draw_larva(frame, l.at, l.angle, l.size);
  // One larva more than the dish shows (one hidden, or out of view).
  const di::BackgroundBodyDetector detector(background, std::int64_t(larvae.size()) + 1);
  const auto found = detector.detect(frame);
  EXPECT_EQ(found.size(), larvae.size());
  const di::BackgroundBodyDetector one(background, 1);
  for (const auto& l : larvae) {
    cv::Mat alone = background.clone();
    draw_larva(alone, l.at, l.angle, l.size);
    const auto itself = one.detect(alone);
    ASSERT_EQ(itself.size(), 1u) << "larva at " << l.at;
    EXPECT_LT(nearest_centre(found, {itself[0].center_x, itself[0].center_y}), 1.0) << "larva at " << l.at;
  }
}

// Larvae of a real dish's size (about 45 x 11 px), far darker than the
// floor, so that the threshold sits far below them and their faint tails
// join two that touch into one blob short of two bodies' area; one of each
// pair paler than the other. A dark thread on the floor passes for a body,
// so the count is met and no pass for missing animals runs: each pair is
// still two larvae, each found at its own body, and a larva alone stays one.
TEST(Detector, SplitsTouchingLarvaeOfRealSizeJoinedByFaintTails) {
  const cv::Mat background(240, 360, CV_8UC3, cv::Scalar(200, 204, 200));
  using Larva = RealLarva;
  const auto draw = draw_real_larva;
  const std::vector<Larva> larvae = {
      {{50, 40}, 10, 80},   {{150, 40}, 100, 75},  {{250, 40}, 200, 85}, {{320, 120}, 60, 80},  // alone
      {{60, 130}, 0, 80},   {{113, 134}, 170, 50},                                              // tails crossed
      {{200, 130}, 90, 85}, {{213, 133}, 265, 50},                                              // side by side
      {{80, 200}, 20, 75},  {{130, 208}, 210, 55},                                              // tails crossed
  };
  cv::Mat frame = background.clone();
  for (const auto& l : larvae) draw(frame, l);
  cv::line(frame, {270, 200}, {310, 212}, cv::Scalar(110, 112, 110), 5, cv::LINE_AA);  // a dark thread
  const di::BackgroundBodyDetector detector(background, std::int64_t(larvae.size()));
  const auto found = detector.detect(frame);
  EXPECT_EQ(found.size(), larvae.size() + 1);
  for (const auto& l : larvae) EXPECT_LT(nearest_centre(found, l.at), 6.0) << "larva at " << l.at;
}

// Larvae of a real dish's size lying head to tail along a wall make one
// blob longer than 0.28 of the frame's height: the size gate takes it for no
// body, narrow as it is, and each larva elsewhere is found at its body. The
// same larvae with a larva's gap between them are found one by one.
TEST(Detector, ABlobLongerThanTheSizeGateIsNoBodyNarrowAsItIs) {
  const cv::Mat background(240, 360, CV_8UC3, cv::Scalar(200, 204, 200));
  const std::vector<RealLarva> apart = {
      {{150, 60}, 10, 80}, {{250, 60}, 100, 75}, {{200, 170}, 200, 85}, {{300, 180}, 60, 80}};
  for (const double step : {42.0, 60.0}) {
    std::vector<RealLarva> wall;
    for (int k = 0; k < 3; ++k) wall.push_back({{30, 40 + step * k}, 90, 80});
    cv::Mat frame = background.clone();
    for (const auto& l : wall) draw_real_larva(frame, l);
    for (const auto& l : apart) draw_real_larva(frame, l);
    const di::BackgroundBodyDetector detector(background, std::int64_t(wall.size() + apart.size()));
    const auto found = detector.detect(frame);
    const bool joined = step < 50;
    EXPECT_EQ(found.size(), apart.size() + (joined ? 0 : wall.size())) << step;
    for (const auto& l : apart) EXPECT_LT(nearest_centre(found, l.at), 6.0) << "larva at " << l.at << " " << step;
    for (const auto& l : wall) {
      if (joined) EXPECT_GT(nearest_centre(found, l.at), 20.0) << "larva at " << l.at;
      else EXPECT_LT(nearest_centre(found, l.at), 6.0) << "larva at " << l.at;
    }
  }
}

// Larvae of a real dish's size that lie flank to flank, or one across the
// other's middle, make one blob whose dark cores never part at any level,
// so no cut at its cores finds them. With the count short, each such blob
// is cut along the bodies' axes, as thinner larvae are, when seen from
// above, and each larva is found at its own body.
TEST(Detector, CutsLarvaeOfRealSizeLyingFlankToFlankWhileTheCountIsShort) {
  const cv::Mat background(240, 360, CV_8UC3, cv::Scalar(200, 204, 200));
  const std::vector<RealLarva> larvae = {
      {{50, 40}, 10, 80},   {{150, 40}, 100, 75}, {{250, 40}, 200, 85}, {{320, 120}, 60, 80},  // alone
      {{70, 125}, 10, 80},  {{74, 136}, 5, 78},                                                // flank to flank
      {{200, 130}, 30, 80}, {{205, 141}, 25, 80},                                              // side by side
      {{100, 200}, 0, 80},  {{104, 204}, 90, 80},                                              // across
  };
  cv::Mat frame = background.clone();
  for (const auto& l : larvae) draw_real_larva(frame, l);
  di::BackgroundBodyDetector detector(background, std::int64_t(larvae.size()));
  detector.seen_from_above(true);
  const auto found = detector.detect(frame);
  EXPECT_EQ(found.size(), larvae.size());
  const di::BackgroundBodyDetector one(background, 1);
  for (const auto& l : larvae) {
    cv::Mat alone = background.clone();
    draw_real_larva(alone, l);
    const auto itself = one.detect(alone);
    ASSERT_EQ(itself.size(), 1u) << "larva at " << l.at;
    // Within a fifth of its length of where it is found alone.
    EXPECT_LT(nearest_centre(found, {itself[0].center_x, itself[0].center_y}), 9.0) << "larva at " << l.at;
  }
}

// Larvae of a real dish's size seen from above, two lying flank to flank,
// and besides them a lit patch or a place only the background holds a
// larva that has left: either is a body like a larva, through the cuts of
// touching larvae as well.
TEST(Detector, ALitPatchOrAPlaceOnlyTheBackgroundHoldsIsABodyThroughTheCuts) {
  const cv::Mat floor(240, 360, CV_8UC3, cv::Scalar(200, 204, 200));
  const std::vector<RealLarva> larvae = {
      {{50, 40}, 10, 80},   {{150, 40}, 100, 75},  {{250, 40}, 200, 85}, {{320, 120}, 60, 80},  // alone
      {{70, 125}, 10, 80},  {{74, 136}, 5, 78},                                                 // flank to flank
      {{100, 200}, 30, 80}, {{200, 190}, 150, 80},                                              // alone
  };
  const cv::Point2d away(300, 200);
  for (const bool lit : {true, false}) {
    cv::Mat background = floor.clone(), frame = floor.clone();
    for (const auto& l : larvae) draw_real_larva(frame, l);
    if (lit) cv::ellipse(frame, cv::Point(away), {15, 5}, 20, 0, 360, cv::Scalar(250, 254, 250), -1, cv::LINE_AA);
    else draw_real_larva(background, {away, 20, 80});  // rested there while the background was sampled
    di::BackgroundBodyDetector detector(background, std::int64_t(larvae.size()));
    detector.seen_from_above(true);
    const auto found = detector.detect(frame);
    // The pair (4 and 5) may stay one body now that the count is met.
    for (std::size_t i = 0; i < larvae.size(); ++i) {
      if (i == 4 || i == 5) continue;
      EXPECT_LT(nearest_centre(found, larvae[i].at), 9.0) << "larva at " << larvae[i].at << " " << lit;
    }
    EXPECT_LT(nearest_centre(found, away), 4.0) << (lit ? "a lit patch" : "a larva only the background holds");
  }
}

// A larva passing the place another rested while the background was sampled
// joins that place into one blob: one body, centred on the blob's outline,
// end to end, flank to flank, or crossing it.
TEST(Detector, ALarvaPassingWhereAnotherRestedMakesOneBodyWithThatPlace) {
  const cv::Mat floor(240, 360, CV_8UC3, cv::Scalar(200, 204, 200));
  const RealLarva rested{{180, 120}, 0, 80};
  const struct {
    const char* name;
    RealLarva passing;
  } cases[] = {
      {"end to end", {{212, 122}, 10, 80}},
      {"flank to flank", {{178, 130}, 5, 80}},
      {"crossing", {{186, 126}, 60, 80}},
  };
  for (const auto& c : cases) {
    cv::Mat background = floor.clone(), frame = floor.clone();
    draw_real_larva(background, rested);
    draw_real_larva(frame, c.passing);
    const di::BackgroundBodyDetector detector(background, 1);
    const auto found = detector.detect(frame);
    ASSERT_EQ(found.size(), 1u) << c.name;
    // The outline's centre, from the strict mask the detector makes.
    cv::Mat background_lab, lab, difference, blurred;
    cv::cvtColor(background, background_lab, cv::COLOR_BGR2Lab);
    di::lab_difference(frame, background_lab, lab, difference);
    cv::GaussianBlur(difference, blurred, cv::Size(5, 5), 0);
    di::FrameMasks masks;
    di::frame_masks(blurred, true, masks);
    ASSERT_EQ(masks.contours.size(), 1u) << c.name;
    const cv::Moments m = cv::moments(masks.contours[0]);
    EXPECT_NEAR(found[0].center_x, m.m10 / m.m00, 1e-9) << c.name;
    EXPECT_NEAR(found[0].center_y, m.m01 / m.m00, 1e-9) << c.name;
  }
}

// Larvae of one real dish differ in size by about a third. While the count
// is short (a larva hidden), a larger one alone is over a body's area yet
// no longer and no wider than a larger larva: it stays one, where a pair
// lying flank to flank is still cut in two.
TEST(Detector, KeepsALargerLarvaOfRealSizeWholeWhileTheCountIsShort) {
  const cv::Mat background(240, 360, CV_8UC3, cv::Scalar(200, 204, 200));
  const std::vector<RealLarva> larvae = {
      {{50, 40}, 10, 80},         {{150, 40}, 100, 75}, {{250, 40}, 200, 85}, {{320, 120}, 60, 80},
      {{180, 120}, 90, 80},       {{40, 200}, 150, 78}, {{110, 200}, 45, 82},  // alone
      {{70, 125}, 10, 80},        {{74, 136}, 5, 78},                          // flank to flank
      {{270, 200}, 30, 80, 1.18},                                              // larger, alone
  };
  cv::Mat frame = background.clone();
  for (const auto& l : larvae) draw_real_larva(frame, l);
  di::BackgroundBodyDetector detector(background, std::int64_t(larvae.size()) + 1);
  detector.seen_from_above(true);
  const auto found = detector.detect(frame);
  EXPECT_EQ(found.size(), larvae.size());
  for (const auto& l : larvae) EXPECT_LT(nearest_centre(found, l.at), 9.0) << "larva at " << l.at;
}

// Cutting touching larvae keeps buffers on each thread from one frame to the
// next: a frame of another size and other blobs in between, on the calling
// thread or spread over the pool, leaves a frame's bodies as they were.
TEST(Detector, CutsOfTouchingLarvaeDoNotDependOnTheFramesBefore) {
  struct Larva {
    cv::Point2d at;
    double angle;
  };
  struct Scene {
    cv::Size size;
    std::vector<Larva> larvae;
  };
  const Scene scenes[] = {{{360, 240},
                           {{{60, 60}, 20},
                            {{63, 58}, 110},
                            {{160, 60}, 30},
                            {{168, 62}, 150},
                            {{60, 160}, 0},
                            {{62, 150}, 80},
                            {{250, 115}, 10},
                            {{253, 120}, 10},
                            {{170, 170}, 40},
                            {{300, 60}, 0},
                            {{318, 60}, 0},
                            {{120, 215}, 160}}},
                          {{256, 192},
                           {{{60, 50}, 0},
                            {{73, 50}, 90},
                            {{150, 50}, 60},
                            {{162, 50}, 120},
                            {{60, 140}, 20},
                            {{67, 136}, 110},
                            {{100, 100}, 0},
                            {{124, 100}, 0},
                            {{200, 140}, 45}}}};
  const cv::Scalar floor(200, 205, 200);
  auto frame_of = [&](const Scene& scene) {
    cv::Mat frame(scene.size, CV_8UC3, floor);
    for (const auto& l : scene.larvae)
      cv::ellipse(frame, cv::Point(int(l.at.x), int(l.at.y)), {11, 2}, l.angle, 0, 360, cv::Scalar(80, 88, 84), -1,
                  cv::LINE_AA);
    return frame;
  };
  auto same = [](const std::vector<di::BodyCandidate>& a, const std::vector<di::BodyCandidate>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (a[i].x != b[i].x || a[i].y != b[i].y || a[i].width != b[i].width || a[i].height != b[i].height ||
          a[i].center_x != b[i].center_x || a[i].center_y != b[i].center_y || a[i].score != b[i].score ||
          cv::norm(a[i].appearance_image, b[i].appearance_image, cv::NORM_INF) != 0)
        return false;
    return true;
  };
  std::vector<di::BackgroundBodyDetector> detectors;
  std::vector<cv::Mat> frames;
  for (const auto& scene : scenes) {
    detectors.emplace_back(cv::Mat(scene.size, CV_8UC3, floor), std::int64_t(scene.larvae.size()));
    frames.push_back(frame_of(scene));
  }
  std::vector<std::vector<di::BodyCandidate>> first;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    first.push_back(detectors[i].detect(frames[i]));
    // Touching pairs are cut, so there are more bodies than blobs.
    EXPECT_GT(first.back().size(), scenes[i].larvae.size() / 2 + 1) << "scene " << i;
  }
  for (const bool calling_thread : {false, true})
    for (int round = 0; round < 2; ++round)
      for (std::size_t i = frames.size(); i-- > 0;) {
        detectors[i].keep_on_calling_thread(calling_thread);
        EXPECT_TRUE(same(detectors[i].detect(frames[i]), first[i]))
            << "scene " << i << (calling_thread ? " on the calling thread" : " over the pool") << ", round " << round;
      }
}

TEST(Detector, FindsEveryVisibleBodyOfAGeneratedScene) {
  zorvela::testing::TempDir dir;
  zorvela::proc::SpawnOptions gen;
  gen.argv = {ZORVELA_TEST_PYTHON,
              ZORVELA_TEST_SOURCE_DIR "/tools/testing/school_scene.py",
              dir.str(),
              "--fish",
              "4",
              "--frames",
              "40"};
  auto r = zorvela::proc::run(gen);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto truth = zorvela::json::load_file((dir / "school.truth.json").string());
  cv::VideoCapture cap((dir / "school.mp4").string());
  ASSERT_TRUE(cap.isOpened());
  const int w = truth["width"], h = truth["height"];
  const di::ArenaRect rect{0, 0, w, h};
  const cv::Mat bg = di::build_background(cap, rect, 40);
  const di::BackgroundBodyDetector detector(bg, 4);
  cap.set(cv::CAP_PROP_POS_FRAMES, 0);
  cv::Mat frame;
  int checked = 0, found = 0;
  double worst = 0;
  for (const auto& t : truth["truth"]) {
    ASSERT_TRUE(cap.read(frame));
    const auto candidates = detector.detect(frame);
    for (const auto& e : t["fish"]) {
      const auto& box = e["box"];
      // Bodies cut by the frame's edge or merged with another are not a fair check of the centre.
      if (!e["visible"].get<bool>() || !e["merged_with"].is_null() || box[0].get<double>() < 8 ||
          box[1].get<double>() < 8 || box[2].get<double>() > w - 8 || box[3].get<double>() > h - 8)
        continue;
      bool touching = false;
      for (const auto& o : t["fish"])
        if (&o != &e && o["visible"].get<bool>() && o["box"][0].get<double>() < box[2].get<double>() + 4 &&
            box[0].get<double>() < o["box"][2].get<double>() + 4 &&
            o["box"][1].get<double>() < box[3].get<double>() + 4 &&
            box[1].get<double>() < o["box"][3].get<double>() + 4)
          touching = true;
      if (touching) continue;  // overlapping bodies are one blob to a background detector
      ++checked;
      const double x = e["x"], y = e["y"];
      const double length =
          std::hypot(box[2].get<double>() - box[0].get<double>(), box[3].get<double>() - box[1].get<double>());
      double best = 1e9;
      for (const auto& c : candidates) best = std::min(best, std::hypot(c.center_x - x, c.center_y - y));
      // The generator's centre is the middle of body and tail; the body's mass lies a fifth of a length nearer the head
      // (length: the box diagonal).
      worst = std::max(worst, best / length);
      if (best <= 0.25 * length) ++found;
    }
  }
  ASSERT_GT(checked, 40);
  EXPECT_EQ(found, checked) << "worst centre distance " << worst;
  std::printf("scene bodies checked %d, worst centre distance %.3f body lengths\n", checked, worst);
}

// A generated scene run on one core and on four: the lane's detections of
// the same seed must be the same bytes. The scene's encoder once took its
// thread count from the cores, and its frames (so every detection) with it.
TEST_F(Material, DetectionsOfAGeneratedSceneDoNotDependOnTheCoresItWasMadeOn) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  if (CPU_COUNT(&allowed) < 4) GTEST_SKIP() << "needs four cores to run on";
  zorvela::testing::TempDir dir;
  // The generator pinned to the first `cores` cores it may use, its encoder with it.
  const char* pinned =
      "import os, runpy, sys\n"
      "os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:int(sys.argv[1])])\n"
      "sys.argv = sys.argv[2:]\n"
      "runpy.run_path(sys.argv[0], run_name='__main__')\n";
  std::vector<std::string> detections;
  for (const std::string cores : {"1", "4"}) {
    const std::string out = (dir / ("cores" + cores)).string();
    zorvela::proc::SpawnOptions gen;
    gen.argv = {ZORVELA_TEST_PYTHON,
                "-c",
                pinned,
                cores,
                ZORVELA_TEST_SOURCE_DIR "/tools/testing/school_scene.py",
                out,
                "--name",
                "dish",
                "--dish",
                "--fish",
                "14",
                "--frames",
                "40",
                "--width",
                "524",
                "--height",
                "338",
                "--merge-px",
                "5",
                "--seed",
                "2"};
    const auto r = zorvela::proc::run(gen);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const zorvela::json::Value record = {{"schema", "zorvela-arena-validation-v2"},
                                         {"status", "confirmed"},
                                         {"confirmed_by", "researcher"},
                                         {"method", "researcher_whole_video_review"},
                                         {"confirmed_at", "2026-12-01T10:00:00Z"},
                                         {"source_geometry", {{"width_px", 524}, {"height_px", 338}}},
                                         {"arena_rect_percent", {{"x", 0}, {"y", 0}, {"width", 100}, {"height", 100}}}};
    const zorvela::json::Value task = {{"video_path", out + "/dish.mp4"},
                                       {"expected_animal_count", 14},
                                       {"ramka", "0:0:100:100"},
                                       {"tracking_arena_validation_json", record},
                                       {"scientific_profile_id", "larva-top-shoal-v1"}};
    di::RunRequest request;
    request.task_data = task;
    request.fish_root = fish_root();
    request.detections_path = out + "/dish.detections.csv";
    const auto summary = di::run_native_school_identity_video(request);
    ASSERT_GT(summary["detections"].get<std::int64_t>(), 40 * 10);
    detections.push_back(dedor_test::read_all(request.detections_path));
  }
  EXPECT_TRUE(detections[0] == detections[1]) << "the detections differ with the cores the scene was made on";
}

TEST(AppearanceImage, LongSideHorizontalOnGrey) {
  const cv::Mat image(200, 200, CV_8UC3, cv::Scalar(20, 200, 90));
  cv::Mat empty = cv::Mat::zeros(200, 200, CV_8U);
  const std::vector<cv::Point> dot{{50, 50}};
  const cv::Mat grey = di::BackgroundBodyDetector::appearance_image(image, empty, dot);
  EXPECT_EQ(grey.size(), cv::Size(224, 224));
  EXPECT_EQ(cv::countNonZero(grey.reshape(1) != 127), 0);
  for (bool upright : {true, false}) {
    cv::Mat mask = cv::Mat::zeros(200, 200, CV_8U);
    cv::Rect body = upright ? cv::Rect(95, 60, 10, 60) : cv::Rect(60, 95, 60, 10);
    mask(body).setTo(255);
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(mask.clone(), contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    const cv::Mat out = di::BackgroundBodyDetector::appearance_image(image, mask, contours[0]);
    cv::Mat body_px;
    cv::inRange(out, cv::Scalar(10, 190, 80), cv::Scalar(30, 210, 100), body_px);
    const cv::Rect b = cv::boundingRect(body_px);
    EXPECT_GT(b.width, 3 * b.height) << upright;
    EXPECT_NEAR(b.x, 14 + 38, 3) << upright;  // a 19 px margin of a 98 px cut-out scaled by 2
  }
}

TEST_F(Material, EncoderBatchesAndRefusals) {
  try {
    di::RodiZaOnnxEncoder e(file("not-there.onnx"), "gpu");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "RodiZA GPU requested but ONNX Runtime CUDA provider is unavailable");
  }
  EXPECT_ANY_THROW(di::RodiZaOnnxEncoder(file("corrupt.onnx")));
  di::RodiZaOnnxEncoder enc(file("identity.onnx"), "GPU");
  EXPECT_FALSE(enc.require_cuda());
  EXPECT_EQ(enc.providers(), std::vector<std::string>{"CPUExecutionProvider"});
  EXPECT_EQ(enc.sha256(), zorvela::sha256_file_hex(file("identity.onnx")));
  const cv::Mat none = enc.encode({});
  EXPECT_EQ(none.rows, 0);
  EXPECT_EQ(none.cols, 256);
  std::vector<di::BodyCandidate> two(2);
  two[0].appearance_image = cv::Mat(224, 224, CV_8UC3, cv::Scalar(127, 127, 127));
  two[1].appearance_image = cv::Mat(224, 224, CV_8UC3, cv::Scalar(0, 0, 255));
  const cv::Mat out = enc.encode(two);
  ASSERT_EQ(out.rows, 2);
  ASSERT_EQ(out.cols, 256);
  EXPECT_GT(cv::norm(out.row(0) - out.row(1)), 1.0);
  const cv::Mat again = enc.encode({two[1]});
  EXPECT_LT(cv::norm(again.row(0) - out.row(1)), 1e-4);
  EXPECT_EQ(enc.network_count(), 1u);  // the executor runs a batch item by item: one per item shape
  two[1].appearance_image = cv::Mat(10, 10, CV_8UC3);
  EXPECT_ANY_THROW(enc.encode(two));
}

TEST(PreviewTracker, NumbersGatesAndMisses) {
  EXPECT_EQ(di::LivePreviewIdentityTracker({0, 0, 640, 480}, 2).distance_gate(), 88.0);
  EXPECT_EQ(di::LivePreviewIdentityTracker({0, 0, 400, 300}, 2).distance_gate(), 55.0);
  EXPECT_EQ(di::LivePreviewIdentityTracker({0, 0, 300, 200}, 2).distance_gate(), 48.0);
  di::LivePreviewIdentityTracker floor({0, 0, 300, 200}, 1, 0, 5);
  EXPECT_EQ(floor.expected_animals(), 2);
  EXPECT_EQ(floor.max_missed(), 2);
  EXPECT_EQ(floor.trail_length(), 8);

  di::LivePreviewIdentityTracker t({0, 0, 640, 480}, 2);
  std::vector<di::BodyCandidate> c(3);
  cv::Mat emb = cv::Mat::zeros(3, 4, CV_32F);
  for (int i = 0; i < 3; ++i) {
    c[i].center_x = 100.0 * (i + 1);
    c[i].center_y = 50;
    emb.at<float>(i, i) = 2.0f;
  }
  auto a = t.update(c, emb, {10, 20});
  ASSERT_EQ(a.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(a[i].first, &c[i]);
    EXPECT_EQ(a[i].second->track_id, i + 1);
    EXPECT_EQ(a[i].second->trail, std::vector<cv::Point>{cv::Point(110 + 100 * i, 70)});
    EXPECT_FLOAT_EQ(a[i].second->embedding[i], 1.0f);
  }
  // Moved 100 px: beyond the 88 px gate, yet paired through the widened gate of a close appearance.
  c.resize(1);
  c[0].center_x = 100;  // observation at (110, 170), track 1 predicted at (110, 70)
  c[0].center_y = 150;
  a = t.update(c, emb.rowRange(0, 1), {10, 20});
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].second->track_id, 1);
  EXPECT_DOUBLE_EQ(a[0].second->velocity.y, 55.0);
  // Nothing for 18 frames keeps the unmatched tracks; the 19th removes them.
  for (int k = 0; k < 17; ++k) t.update({}, cv::Mat(), {0, 0});
  EXPECT_EQ(t.tracks().size(), 3u);  // tracks 2 and 3 have missed 18 frames, track 1 17
  t.update({}, cv::Mat(), {0, 0});
  EXPECT_EQ(t.tracks().size(), 1u);
  t.update({}, cv::Mat(), {0, 0});
  EXPECT_EQ(t.tracks().size(), 0u);
  EXPECT_EQ(t.next_track_id(), 4);
  EXPECT_EQ(di::LivePreviewIdentityTracker::color(9), di::LivePreviewIdentityTracker::color(1));
  EXPECT_EQ(di::LivePreviewIdentityTracker::color(0), cv::Scalar(255, 196, 32));
  EXPECT_EQ(di::LivePreviewIdentityTracker::color(8), cv::Scalar(232, 220, 72));
}

TEST(PreviewOverlay, BannerBoxesLabelsAndTrail) {
  const cv::Mat frame(240, 320, CV_8UC3, cv::Scalar(90, 90, 90));
  di::BodyCandidate cand;
  cand.x = 100;
  cand.y = 100;
  cand.width = 40;
  cand.height = 20;
  cand.center_x = 120;
  cand.center_y = 110;
  auto track = std::make_shared<di::PreviewTrack>();
  track->track_id = 1;
  track->trail = {{20, 200}, {60, 200}};
  const cv::Mat out = di::draw_live_preview(frame, {10, 5, 300, 230}, {{&cand, track}}, 7);
  EXPECT_EQ(cv::countNonZero(frame.reshape(1) != 90), 0);  // the frame itself is untouched
  const cv::Vec3b colour(255, 196, 32);
  EXPECT_EQ(out.at<cv::Vec3b>(20, 12), cv::Vec3b(18, 24, 38));   // banner box
  EXPECT_EQ(out.at<cv::Vec3b>(115, 131), colour);                // centre dot at (130, 115), radius 4
  EXPECT_EQ(out.at<cv::Vec3b>(115, 110), colour);                // box edge at x 110
  EXPECT_EQ(out.at<cv::Vec3b>(200, 40), colour);                 // trail, drawn as stored
  EXPECT_EQ(out.at<cv::Vec3b>(88, 141), colour);                 // label background right of the text
  EXPECT_EQ(out.at<cv::Vec3b>(150, 5), cv::Vec3b(90, 90, 90));   // left of the arena outline
  EXPECT_NE(out.at<cv::Vec3b>(150, 10), cv::Vec3b(90, 90, 90));  // arena outline
}

TEST(ShippedIdentityNetwork, TellsHeldOutIndividualsApartBetterThanRawPixels) {
  // Individuals the recipe never saw, rendered with a configuration it never used: fish
  // from the side, and groups of one kind of small fish from above as the shoal lane films them.
  struct Case {
    const char* view;
    const char* config;
    double at_least;  // identification the embeddings must reach
  };
  for (const Case& c : {Case{"side", "heldout", 0.0}, Case{"top", "top_heldout", 0.0}}) {
    SCOPED_TRACE(c.view);
    zorvela::testing::TempDir dir;
    zorvela::proc::SpawnOptions gen;
    gen.argv = {ZORVELA_TEST_PYTHON,
                ZORVELA_TEST_SOURCE_DIR "/tools/models/identity_crops.py",
                dir.str(),
                "--config",
                c.config,
                "--view",
                c.view,
                "--individuals",
                "12",
                "--per",
                "8",
                "--seed",
                "500"};
    auto r = zorvela::proc::run(gen);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const cv::Mat stack = cv::imread((dir / "crops.png").string(), cv::IMREAD_COLOR);
    const auto labels = zorvela::json::load_file((dir / "crops.json").string())["labels"].get<std::vector<int>>();
    ASSERT_EQ(stack.rows, int(labels.size()) * 224);
    std::vector<di::BodyCandidate> crops(labels.size());
    for (std::size_t i = 0; i < crops.size(); ++i)
      crops[i].appearance_image = stack.rowRange(int(i) * 224, int(i + 1) * 224).clone();
    di::RodiZaOnnxEncoder enc(ZORVELA_TEST_SOURCE_DIR "/models/detectors/zorvela-rodiza-v19-adult-shoal-side.onnx");
    const cv::Mat emb = enc.encode(crops);
    ASSERT_EQ(emb.rows, int(crops.size()));
    ASSERT_EQ(emb.cols, 256);
    // The first two crops of each individual are the gallery, the other six the queries.
    auto accuracy = [&](const std::function<double(std::size_t, std::size_t)>& distance) {
      int right = 0, total = 0;
      for (std::size_t q = 0; q < crops.size(); ++q) {
        if (q % 8 < 2) continue;
        std::size_t best = 0;
        double best_d = 1e300;
        for (std::size_t g = 0; g < crops.size(); ++g)
          if (g % 8 < 2 && distance(q, g) < best_d) best_d = distance(q, g), best = g;
        right += labels[best] == labels[q];
        ++total;
      }
      return double(right) / total;
    };
    const double embedded = accuracy([&](std::size_t a, std::size_t b) {
      return 1.0 - emb.row(int(a)).dot(emb.row(int(b))) / (cv::norm(emb.row(int(a))) * cv::norm(emb.row(int(b))));
    });
    const double raw = accuracy([&](std::size_t a, std::size_t b) {
      return cv::norm(crops[a].appearance_image, crops[b].appearance_image, cv::NORM_L2);
    });
    std::printf("held-out identification, %s view: embeddings %.3f, raw pixels %.3f (12 individuals, 72 queries)\n",
                c.view, embedded, raw);
    EXPECT_GT(embedded, raw);
    EXPECT_GE(embedded, c.at_least);
  }
}

// The encoder writes each row's grey ends as one value; the embeddings must be
// those of the crops' every pixel normalised and run through the same network.
TEST(ShippedIdentityNetwork, CropsEncodeAsTheirPixelsDo) {
  const std::string model = ZORVELA_TEST_SOURCE_DIR "/models/detectors/zorvela-rodiza-v19-adult-shoal-side.onnx";
  cv::RNG rng(7);
  const cv::Scalar grey(127, 127, 127);
  std::vector<di::BodyCandidate> crops(4);
  for (auto& c : crops) c.appearance_image = cv::Mat(224, 224, CV_8UC3, grey);
  // A body laid on grey, as the detector cuts it.
  rng.fill(crops[1].appearance_image(cv::Rect(14, 60, 196, 100)), cv::RNG::UNIFORM, 0, 256);
  // Grey in two channels only, at either end of a row: not the crop's grey.
  crops[2].appearance_image.at<cv::Vec3b>(0, 0) = {127, 127, 128};
  crops[2].appearance_image.at<cv::Vec3b>(5, 223) = {126, 127, 127};
  crops[2].appearance_image.at<cv::Vec3b>(223, 100) = {127, 0, 127};
  rng.fill(crops[3].appearance_image, cv::RNG::UNIFORM, 0, 256);
  di::RodiZaOnnxEncoder enc(model);
  const cv::Mat got = enc.encode(crops);
  const float mean[3] = {0.485f, 0.456f, 0.406f}, dev[3] = {0.229f, 0.224f, 0.225f};
  const int dims[4] = {int(crops.size()), 3, 224, 224};
  cv::Mat blob(4, dims, CV_32F);
  for (int i = 0; i < dims[0]; ++i)
    for (int ch = 0; ch < 3; ++ch)  // planes in R, G, B order
      for (int r = 0; r < 224; ++r)
        for (int c = 0; c < 224; ++c) {
          const float v = crops[std::size_t(i)].appearance_image.at<cv::Vec3b>(r, c)[2 - ch];
          blob.ptr<float>(i, ch, r)[c] = (v / 255.0f - mean[ch]) / dev[ch];
        }
  auto session =
      zorvela::onnx::InferenceSession::from_file(model, zorvela::onnx::SessionOptions{}, {zorvela::onnx::kCpuProvider});
  cv::Mat want = session->run(session->get_inputs().front().name, blob).front();
  want = want.reshape(1, dims[0]);
  ASSERT_EQ(got.rows, want.rows);
  ASSERT_EQ(got.cols, want.cols);
  for (int i = 0; i < dims[0]; ++i) {
    SCOPED_TRACE(i);
    EXPECT_LT(cv::norm(got.row(i), want.row(i), cv::NORM_INF), 1e-5);
  }
  EXPECT_GT(cv::norm(got.row(0), got.row(2), cv::NORM_INF), 1e-5);  // the off-grey pixels count
}

namespace {

// Crops that put the pooled route's grey shortcuts to the test: the body's
// first pixel at a window's first or last column, off-grey pixels alone in a
// window, whole grey windows, crops of no grey at all.
std::vector<di::BodyCandidate> awkward_crops() {
  cv::RNG rng(23);
  const cv::Scalar grey(127, 127, 127);
  std::vector<di::BodyCandidate> crops(9);
  for (auto& c : crops) c.appearance_image = cv::Mat(224, 224, CV_8UC3, grey);
  rng.fill(crops[1].appearance_image(cv::Rect(14, 56, 196, 112)), cv::RNG::UNIFORM, 0, 256);  // on the windows' edges
  rng.fill(crops[2].appearance_image(cv::Rect(5, 61, 203, 97)), cv::RNG::UNIFORM, 0, 256);    // across them
  crops[3].appearance_image.at<cv::Vec3b>(0, 0) = {127, 127, 128};
  crops[3].appearance_image.at<cv::Vec3b>(13, 13) = {0, 127, 127};
  crops[3].appearance_image.at<cv::Vec3b>(14, 27) = {127, 255, 127};
  crops[3].appearance_image.at<cv::Vec3b>(223, 223) = {127, 127, 126};
  crops[3].appearance_image.at<cv::Vec3b>(100, 111) = {3, 4, 5};
  rng.fill(crops[4].appearance_image, cv::RNG::UNIFORM, 0, 256);
  // A body with grey inside it, and rows whose body lies in one window only.
  rng.fill(crops[5].appearance_image(cv::Rect(30, 90, 160, 40)), cv::RNG::UNIFORM, 0, 256);
  crops[5].appearance_image(cv::Rect(60, 100, 40, 10)).setTo(grey);
  rng.fill(crops[5].appearance_image(cv::Rect(110, 150, 3, 30)), cv::RNG::UNIFORM, 0, 256);
  crops[6].appearance_image.setTo(cv::Scalar(0, 0, 0));
  crops[7].appearance_image.setTo(cv::Scalar(255, 255, 255));
  rng.fill(crops[8].appearance_image(cv::Rect(0, 0, 224, 1)), cv::RNG::UNIFORM, 0, 256);
  rng.fill(crops[8].appearance_image(cv::Rect(223, 0, 1, 224)), cv::RNG::UNIFORM, 0, 256);
  return crops;
}

// Bodies the detector cuts from the real guppies (against the clip's first
// frame as background): real crops, enlarged and laid on grey.
std::vector<di::BodyCandidate> real_crops() {
  const auto video = zorvela::testing::real_data_dir() / "guppies-8" / "guppies-8.mp4";
  cv::VideoCapture capture(video.string());
  EXPECT_TRUE(capture.isOpened()) << video.string();
  cv::Mat first, later;
  std::vector<di::BodyCandidate> crops;
  if (!capture.read(first)) return crops;
  const di::BackgroundBodyDetector detector(first, 8);
  for (double at : {40.0, 90.0, 150.0, 250.0}) {
    capture.set(cv::CAP_PROP_POS_FRAMES, at);
    if (!capture.read(later)) break;
    for (auto& c : detector.detect(later)) crops.push_back(std::move(c));
  }
  return crops;
}

// Every batch from one crop up (each item's route through the executor's
// lanes and teams depends on the batch's size), pooled and whole, bit for bit.
void expect_pooled_as_whole(di::RodiZaOnnxEncoder& enc, const std::vector<di::BodyCandidate>& crops) {
  ASSERT_TRUE(enc.pools_crops());
  for (std::size_t n = 1; n <= crops.size(); n += n < 12 ? 1 : 5) {
    SCOPED_TRACE(n);
    const std::vector<di::BodyCandidate> batch(crops.begin(), crops.begin() + std::ptrdiff_t(n));
    enc.set_pool_crops(true);
    const cv::Mat pooled = enc.encode(batch).clone();
    enc.set_pool_crops(false);
    ASSERT_FALSE(enc.pools_crops());
    const cv::Mat whole = enc.encode(batch).clone();
    ASSERT_EQ(pooled.size(), whole.size());
    ASSERT_EQ(pooled.type(), CV_32F);
    for (int i = 0; i < pooled.rows; ++i)
      EXPECT_EQ(std::memcmp(pooled.ptr(i), whole.ptr(i), pooled.cols * sizeof(float)), 0) << "crop " << i;
  }
  enc.set_pool_crops(true);
}

}  // namespace

// The shipped network's first step is a 14 x 14 average pool: its windows
// come straight from the crops' bytes, with the whole planes' embeddings.
TEST(ShippedIdentityNetwork, PooledCropsGiveTheWholePlanesEmbeddings) {
  di::RodiZaOnnxEncoder enc(ZORVELA_TEST_SOURCE_DIR "/models/detectors/zorvela-rodiza-v19-adult-shoal-side.onnx");
  const auto real = real_crops();
  ASSERT_GE(real.size(), 12u);
  const auto awkward = awkward_crops();
  for (const auto* crops : {&real, &awkward}) expect_pooled_as_whole(enc, *crops);
  // On a few threads, as the lane's frame workers run it.
  const zorvela::onnx::ThreadBudget budget(3);
  expect_pooled_as_whole(enc, real);
}

namespace {

// A small identity network in dir: an average pool of kernel and stride
// ("pool") or a strided 8 x 8 convolution ("conv") over the crop, then one
// projection to 16 values. Its path.
std::string small_network(const std::filesystem::path& dir, const std::string& first, int kernel, int stride) {
  const char* script = R"PY(import sys
import numpy as np
from onnx import TensorProto, helper, numpy_helper, save
path, first, k, s = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
rng = np.random.default_rng(k * 31 + s)
nodes, inits = [], []
if first == "pool":
    nodes.append(helper.make_node("AveragePool", ["images"], ["pooled"], kernel_shape=[k, k], strides=[s, s]))
    side = (224 - k) // s + 1
    width = 3 * side * side
else:
    inits.append(numpy_helper.from_array(rng.normal(size=(2, 3, 8, 8)).astype(np.float32), "w"))
    nodes.append(helper.make_node("Conv", ["images", "w"], ["pooled"], kernel_shape=[8, 8], strides=[8, 8]))
    width = 2 * 28 * 28
inits += [numpy_helper.from_array(rng.normal(size=(16, width)).astype(np.float32), "projection"),
          numpy_helper.from_array(rng.normal(size=(16,)).astype(np.float32), "bias")]
nodes += [helper.make_node("Flatten", ["pooled"], ["flat"], axis=1),
          helper.make_node("Gemm", ["flat", "projection", "bias"], ["embedding"], transB=1)]
graph = helper.make_graph(nodes, "identity",
    [helper.make_tensor_value_info("images", TensorProto.FLOAT, ["N", 3, 224, 224])],
    [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, ["N", 16])], inits)
save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), path)
)PY";
  const auto model = (dir / (first + std::to_string(kernel) + "-" + std::to_string(stride) + ".onnx")).string();
  const auto r = zorvela::testing::run_python(script, {model, first, std::to_string(kernel), std::to_string(stride)});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return model;
}

}  // namespace

// Networks of other windows pool crops their own way; one whose input a
// pool does not tile, or that starts with anything else, takes whole planes.
TEST(IdentityEncoder, PoolsCropsOnlyForWindowsThatTileThem) {
  zorvela::testing::TempDir dir;
  struct Case {
    const char* first;
    int kernel, stride;
    bool pools;
  };
  const auto crops = awkward_crops();
  for (const Case& c : {Case{"pool", 7, 7, true}, Case{"pool", 16, 16, true}, Case{"pool", 32, 32, true},
                        Case{"pool", 14, 7, false}, Case{"pool", 3, 3, false}, Case{"conv", 8, 8, false}}) {
    SCOPED_TRACE(std::string(c.first) + " " + std::to_string(c.kernel) + "/" + std::to_string(c.stride));
    di::RodiZaOnnxEncoder enc(small_network(dir.path(), c.first, c.kernel, c.stride));
    EXPECT_EQ(enc.pools_crops(), c.pools);
    if (c.pools) {
      expect_pooled_as_whole(enc, crops);
    } else {
      const cv::Mat out = enc.encode(crops);
      EXPECT_EQ(out.rows, int(crops.size()));
      EXPECT_EQ(out.cols, 16);
    }
  }
  // On OpenCV's module the whole planes go in, to the same embeddings but for rounding.
  const std::string shipped = ZORVELA_TEST_SOURCE_DIR "/models/detectors/zorvela-rodiza-v19-adult-shoal-side.onnx";
  ::setenv(zorvela::onnx::kExecutorVariable, zorvela::onnx::kOpenCvExecutor, 1);
  di::RodiZaOnnxEncoder on_opencv(shipped);
  ::unsetenv(zorvela::onnx::kExecutorVariable);
  EXPECT_FALSE(on_opencv.on_executor());
  EXPECT_FALSE(on_opencv.pools_crops());
  di::RodiZaOnnxEncoder on_executor(shipped);
  ASSERT_TRUE(on_executor.pools_crops());
  const cv::Mat a = on_opencv.encode(crops), b = on_executor.encode(crops);
  ASSERT_EQ(a.size(), b.size());
  EXPECT_LT(cv::norm(a, b, cv::NORM_INF), 1e-3);
}

// Bodies kept as their crops' window means, taken from the frame, encode as
// their crops do within rounding, and the crops are still there to be made:
// bodies enlarged a lot or a little, shrunk, cut off by the frame's corner,
// and none at all; networks that read the crop otherwise take the crop.
TEST(IdentityEncoder, CropMeansFromTheFrameEncodeAsTheirCrops) {
  cv::RNG rng(41);
  cv::Mat frame(240, 320, CV_8UC3);
  for (int r = 0; r < frame.rows; ++r)
    for (int c = 0; c < frame.cols; ++c)
      frame.at<cv::Vec3b>(r, c) = {std::uint8_t(150 + c / 8), 170, std::uint8_t(120 + r / 6)};
  cv::Mat noise(frame.size(), CV_8UC3);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 12);
  frame += noise;
  struct Body {
    const char* what;
    cv::Point centre;
    cv::Size axes;
    double angle;
  };
  const Body bodies[] = {{"small, much enlarged", {60, 60}, {12, 3}, 30},
                         {"thin and steep", {200, 110}, {40, 6}, -70},
                         {"long, shrunk", {160, 200}, {150, 14}, 0},
                         {"at the corner", {4, 6}, {20, 6}, 45},
                         {"none", {0, 0}, {0, 0}, 0}};
  std::vector<di::BodyCandidate> as_crops, as_means;
  for (const Body& b : bodies) {
    SCOPED_TRACE(b.what);
    cv::Mat mask = cv::Mat::zeros(frame.size(), CV_8U);
    std::vector<cv::Point> contour{{b.centre}};
    if (b.axes.width > 0) {
      cv::ellipse(mask, b.centre, b.axes, b.angle, 0, 360, cv::Scalar(255), -1);
      cv::Mat texture(frame.size(), CV_8UC3);
      rng.fill(texture, cv::RNG::UNIFORM, 40, 100);
      texture.copyTo(frame, mask);  // a dark, mottled body
      std::vector<std::vector<cv::Point>> contours;
      cv::findContours(mask.clone(), contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
      ASSERT_EQ(contours.size(), 1u);
      contour = contours[0];
    }
    di::BodyCandidate crop, means;
    crop.appearance_image = di::BackgroundBodyDetector::appearance_image(frame, mask, contour);
    means.crop_means = std::make_shared<const di::CropMeans>(
        di::BackgroundBodyDetector::appearance_means(frame, mask, contour, 14, 14));
    // The crop a caller reads is the one made without the means.
    const cv::Mat made = means.appearance();
    ASSERT_EQ(made.size(), cv::Size(224, 224));
    EXPECT_EQ(cv::norm(made, crop.appearance_image, cv::NORM_INF), 0);
    // Each window's mean of the crop's bytes, but for their rounding (a body
    // this far from black and white is not clipped where the enlargement
    // overshoots its edges).
    cv::Mat exact;
    crop.appearance_image.convertTo(exact, CV_32FC3);
    double worst = 0;
    for (int oy = 0; oy < 16; ++oy)
      for (int ox = 0; ox < 16; ++ox) {
        const cv::Scalar m = cv::mean(exact(cv::Rect(14 * ox, 14 * oy, 14, 14)));
        for (int ch = 0; ch < 3; ++ch)  // the means are R, G, B planes
          worst = std::max(worst, std::abs(m[2 - ch] - means.crop_means->means[std::size_t(ch * 256 + oy * 16 + ox)]));
      }
    EXPECT_LT(worst, 0.1);
    as_crops.push_back(crop);
    as_means.push_back(means);
  }
  di::RodiZaOnnxEncoder shipped(ZORVELA_TEST_SOURCE_DIR "/models/detectors/zorvela-rodiza-v19-adult-shoal-side.onnx");
  ASSERT_EQ(shipped.crop_means_window(), std::make_pair(14, 14));
  const cv::Mat from_crops = shipped.encode(as_crops).clone(), from_means = shipped.encode(as_means).clone();
  ASSERT_EQ(from_means.size(), from_crops.size());
  EXPECT_LT(cv::norm(from_means, from_crops, cv::NORM_INF), 2e-3 * cv::norm(from_crops, cv::NORM_INF));
  // Crops and means in one batch: each row as it comes alone.
  std::vector<di::BodyCandidate> mixed{as_crops[0], as_means[1], as_crops[2], as_means[3]};
  const cv::Mat both = shipped.encode(mixed).clone();
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(cv::norm(both.row(i), (i % 2 ? from_means : from_crops).row(i), cv::NORM_INF), 0) << i;
  // Whole planes asked for: the means are not used, the crops are made.
  shipped.set_pool_crops(false);
  EXPECT_FALSE(shipped.crop_means_window());
  EXPECT_EQ(cv::norm(shipped.encode(as_means), shipped.encode(as_crops), cv::NORM_INF), 0);
  // A network without a leading pool, or with a pool of other windows, takes the crops.
  zorvela::testing::TempDir dir;
  for (const auto& [first, side] : {std::pair<const char*, int>{"conv", 8}, {"pool", 7}}) {
    SCOPED_TRACE(first);
    di::RodiZaOnnxEncoder other(small_network(dir.path(), first, side, side));
    EXPECT_EQ(other.crop_means_window().has_value(), std::string(first) == "pool");
    EXPECT_EQ(cv::norm(other.encode(as_means), other.encode(as_crops), cv::NORM_INF), 0);
  }
  EXPECT_THROW(di::BackgroundBodyDetector(frame, 1).keep_crop_means(std::make_pair(14, 15)), std::invalid_argument);
}

// A detector told the network's window keeps each body's means and no crop;
// the bodies and their crops, made when read, are the detector's without it.
TEST(Detector, KeepsCropMeansInsteadOfCropsWhenTold) {
  const cv::Rect arena(32, 24, 256, 192);
  const cv::Mat background = dedor_test::clip_background(320, 240)(arena);
  const di::BackgroundBodyDetector cropping(background, 3);
  di::BackgroundBodyDetector sampling(background, 3);
  sampling.keep_crop_means(std::make_pair(14, 14));
  for (int f = 0; f < 36; f += 7) {
    SCOPED_TRACE(f);
    const cv::Mat image = dedor_test::clip_frame(f)(arena);
    const auto crops = cropping.detect(image), means = sampling.detect(image);
    ASSERT_EQ(means.size(), crops.size());
    ASSERT_FALSE(means.empty());
    for (std::size_t i = 0; i < means.size(); ++i) {
      EXPECT_EQ(means[i].center_x, crops[i].center_x);
      EXPECT_EQ(means[i].score, crops[i].score);
      EXPECT_TRUE(means[i].appearance_image.empty());
      ASSERT_TRUE(means[i].crop_means);
      EXPECT_EQ(means[i].crop_means->means.size(), 3u * 16 * 16);
      EXPECT_EQ(cv::norm(means[i].appearance(), crops[i].appearance_image, cv::NORM_INF), 0);
    }
  }
}

TEST(ShippedIdentityNetwork, RecipeWithoutTorchStopsAndWritesNothing) {
  // The trained network's recipe with torch, a development package: an interpreter
  // without it gets a clear word and the shipped files stay as they were.
  zorvela::testing::TempDir dir;
  const auto model = dir / "net.onnx", reference = dir / "net.reference.json";
  zorvela::testing::write_text(model, "shipped network");
  zorvela::testing::write_text(reference, "shipped reference");
  zorvela::proc::SpawnOptions o;
  o.argv = {ZORVELA_TEST_PYTHON, "-c",
            "import runpy, sys\n"
            "sys.modules['torch'] = None\n"  // an import of torch now fails, as where it is not installed
            "sys.argv = sys.argv[1:]\n"
            "runpy.run_path(sys.argv[0], run_name='__main__')\n",
            ZORVELA_TEST_SOURCE_DIR "/tools/models/train_identity_net.py", model.string()};
  const auto r = zorvela::proc::run(o);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("python3-torch"), std::string::npos) << r.err;
  EXPECT_EQ(zorvela::testing::read_text(model), "shipped network");
  EXPECT_EQ(zorvela::testing::read_text(reference), "shipped reference");
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left.size(), 2u);
}

namespace {

// The crop computed from frame-sized rotations, step by step, as the reference for the windowed one.
cv::Mat appearance_full_frame(const cv::Mat& image, const cv::Mat& component, const std::vector<cv::Point>& contour) {
  const cv::RotatedRect rr = cv::minAreaRect(contour);
  cv::Point2f p[4];
  rr.points(p);
  cv::Mat corners;
  cv::boxPoints(rr, corners);
  cv::Point2f best;
  double best_len = -1;
  for (int i = 0; i < 4; ++i) {
    const cv::Point2f a(corners.at<float>(i, 0), corners.at<float>(i, 1));
    const cv::Point2f b(corners.at<float>((i + 1) % 4, 0), corners.at<float>((i + 1) % 4, 1));
    const float dx = b.x - a.x, dy = b.y - a.y;
    const float len = std::sqrt(dx * dx + dy * dy);
    if (double(len) > best_len) best_len = len, best = {dx, dy};
  }
  const cv::Mat m = cv::getRotationMatrix2D(rr.center, std::atan2(double(best.y), double(best.x)) * 180.0 / M_PI, 1.0);
  cv::Mat img, msk;
  cv::warpAffine(image, img, m, image.size(), cv::INTER_CUBIC, cv::BORDER_CONSTANT, cv::Scalar(127, 127, 127));
  cv::warpAffine(component, msk, m, component.size(), cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar(0));
  cv::Mat target(224, 224, CV_8UC3, cv::Scalar(127, 127, 127));
  std::vector<cv::Point> pts;
  cv::findNonZero(msk, pts);
  if (pts.empty()) return target;
  const cv::Rect b = cv::boundingRect(pts);
  const int pad = std::max(6, int(std::nearbyint(std::max(b.width, b.height) * 0.32)));
  const cv::Rect window =
      cv::Rect(b.x - pad, b.y - pad, b.width + 2 * pad, b.height + 2 * pad) & cv::Rect(0, 0, image.cols, image.rows);
  cv::Mat canvas(window.size(), CV_8UC3, cv::Scalar(127, 127, 127));
  img(window).copyTo(canvas, msk(window));
  const double s = std::min(196.0 / canvas.cols, 196.0 / canvas.rows);
  const int nw = std::max(1, int(std::nearbyint(canvas.cols * s))),
            nh = std::max(1, int(std::nearbyint(canvas.rows * s)));
  cv::Mat resized;
  cv::resize(canvas, resized, {nw, nh}, 0, 0, s > 1 ? cv::INTER_CUBIC : cv::INTER_AREA);
  resized.copyTo(target(cv::Rect((224 - nw) / 2, (224 - nh) / 2, nw, nh)));
  return target;
}

}  // namespace

TEST(AppearanceImage, WindowedRotationMatchesTheFrameSizedOne) {
  const cv::Mat frame = dedor_test::clip_frame(7, 640, 480);
  cv::RNG rng(3);
  int compared = 0;
  for (int k = 0; k < 60; ++k) {
    cv::Mat mask = cv::Mat::zeros(480, 640, CV_8U);
    const cv::Point c(rng.uniform(0, 640), rng.uniform(0, 480));  // near the edges too
    cv::ellipse(mask, c, {rng.uniform(6, 40), rng.uniform(3, 12)}, rng.uniform(-180.0, 180.0), 0, 360, cv::Scalar(255),
                -1);
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(mask.clone(), contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    if (contours.empty()) continue;
    const cv::Mat got = di::BackgroundBodyDetector::appearance_image(frame, mask, contours[0]);
    const cv::Mat want = appearance_full_frame(frame, mask, contours[0]);
    // The window is sampled where the frame-sized turn samples it: the same bytes.
    ASSERT_EQ(cv::norm(got, want, cv::NORM_INF), 0.0) << "case " << k;
    ++compared;
  }
  ASSERT_GT(compared, 40);
}

// The turned image sampled under a mask only: the library's whole warp's bytes
// there, for turns about points inside and outside the image, sub-pixel
// shifts, windows reaching past the image's edges and masks of any shape.
TEST(AppearanceImage, CubicTurnUnderAMaskGivesTheWholeWarpsBytes) {
  const cv::Mat frame = dedor_test::clip_frame(5, 320, 240);
  cv::RNG rng(11);
  int pixels = 0;
  for (int k = 0; k < 300; ++k) {
    const cv::Point2f centre(float(rng.uniform(-20.0, 340.0)), float(rng.uniform(-20.0, 260.0)));
    cv::Mat forward = cv::getRotationMatrix2D(centre, rng.uniform(-180.0, 180.0), 1.0);
    forward.at<double>(0, 2) -= rng.uniform(-40.0, 300.0);
    forward.at<double>(1, 2) -= rng.uniform(-40.0, 220.0);
    const cv::Size size(rng.uniform(1, 90), rng.uniform(1, 70));
    cv::Mat mask = cv::Mat::zeros(size, CV_8U);
    cv::ellipse(mask, {rng.uniform(0, size.width), rng.uniform(0, size.height)},
                {rng.uniform(1, 40), rng.uniform(1, 20)}, rng.uniform(0.0, 180.0), 0, 360, cv::Scalar(255), -1);
    if (k % 7 == 0) rng.fill(mask, cv::RNG::UNIFORM, 0, 2);  // scattered single pixels
    cv::Mat whole;
    cv::warpAffine(frame, whole, forward, size, cv::INTER_CUBIC, cv::BORDER_CONSTANT, cv::Scalar(127, 127, 127));
    cv::Mat want(size, CV_8UC3, cv::Scalar(127, 127, 127)), got = want.clone();
    whole.copyTo(want, mask);
    di::warp_cubic_under_mask(frame, forward, mask, cv::Scalar(127, 127, 127), got);
    ASSERT_EQ(cv::norm(got, want, cv::NORM_INF), 0.0) << "case " << k;
    pixels += cv::countNonZero(mask);
  }
  EXPECT_GT(pixels, 100000);
}

// The nearest-pixel turn of a mask gives the library's warp byte for byte,
// and the box around its pixels that warp's: turns about points inside and
// outside the mask, general and flat (no inverse) matrices, windows
// reaching past the mask's edges or missing it entirely.
TEST(AppearanceImage, NearestTurnOfAMaskGivesTheLibrarysWarpAndItsBox) {
  cv::RNG rng(23);
  int set = 0;
  for (int k = 0; k < 400; ++k) {
    cv::Mat mask = cv::Mat::zeros(rng.uniform(1, 60), rng.uniform(1, 60), CV_8U);
    cv::ellipse(mask, {rng.uniform(0, mask.cols), rng.uniform(0, mask.rows)}, {rng.uniform(1, 30), rng.uniform(1, 8)},
                rng.uniform(0.0, 180.0), 0, 360, cv::Scalar(255), -1);
    if (k % 5 == 0) rng.fill(mask, cv::RNG::UNIFORM, 0, 2);  // scattered single pixels
    cv::Mat forward;
    switch (k % 4) {
      case 0:
      case 1:
        forward = cv::getRotationMatrix2D(cv::Point2f(float(rng.uniform(-10.0, 70.0)), float(rng.uniform(-10.0, 70.0))),
                                          rng.uniform(-180.0, 180.0), 1.0);
        break;
      case 2:
        forward.create(2, 3, CV_64F);
        for (int i = 0; i < 6; ++i) forward.at<double>(i / 3, i % 3) = rng.uniform(-2.0, 2.0) * (i % 3 == 2 ? 30 : 1);
        break;
      default: forward = (cv::Mat_<double>(2, 3) << 1, 2, 3, 2, 4, 1);  // flat: every pixel from one line
    }
    forward.at<double>(0, 2) -= rng.uniform(-30.0, 30.0);
    forward.at<double>(1, 2) -= rng.uniform(-30.0, 30.0);
    const cv::Size size(rng.uniform(1, 90), rng.uniform(1, 90));
    cv::Mat want, got;
    cv::warpAffine(mask, want, forward, size, cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar(0));
    di::warp_nearest_u8(mask, forward, size, got);
    ASSERT_EQ(cv::norm(got, want, cv::NORM_INF), 0.0) << "case " << k;
    std::vector<cv::Point> on;
    cv::findNonZero(want, on);
    cv::Rect box(1, 2, 3, 4);
    cv::Mat untouched;
    di::warp_nearest_u8(mask, forward, size, untouched, &box);
    EXPECT_EQ(box, on.empty() ? cv::Rect() : cv::boundingRect(on)) << "case " << k;
    EXPECT_TRUE(untouched.empty()) << "case " << k;
    set += !on.empty();
  }
  // Both kinds of window are met often.
  EXPECT_GT(set, 60);
  EXPECT_LT(set, 340);
}

// The enlargement over grey gives the library's cubic resize byte for byte:
// cut-outs of a body on grey, all-grey ones, noise to the edges, sizes from
// one pixel up, one and three channels, scales up to far past the crops'.
TEST(AppearanceImage, CubicEnlargementOverGreyGivesTheLibrarysBytes) {
  cv::RNG rng(19);
  long long values = 0;
  for (int k = 0; k < 600; ++k) {
    const int channels = k % 5 == 4 ? 1 : 3;
    const cv::Size from(rng.uniform(1, 70), rng.uniform(1, 70));
    cv::Mat src(from, CV_8UC(channels), cv::Scalar::all(127));
    switch (k % 4) {
      case 0:  // a body: an ellipse of texture on grey
      {
        cv::Mat body(from, CV_8UC(channels));
        rng.fill(body, cv::RNG::UNIFORM, 0, 256);
        cv::Mat mask = cv::Mat::zeros(from, CV_8U);
        cv::ellipse(mask, {rng.uniform(0, from.width), rng.uniform(0, from.height)},
                    {rng.uniform(1, 30), rng.uniform(1, 12)}, rng.uniform(0.0, 180.0), 0, 360, cv::Scalar(255), -1);
        body.copyTo(src, mask);
        break;
      }
      case 1:  // noise to every edge, extremes included
        rng.fill(src, cv::RNG::UNIFORM, 0, 256);
        if (k % 8 == 1) src.setTo(cv::Scalar::all(255), src > 128);
        break;
      case 2:  // one off-grey pixel, maybe in one channel only
        src.ptr<std::uint8_t>(rng.uniform(0, from.height))[rng.uniform(0, from.width) * channels] = 128;
        break;
      default:  // all grey
        break;
    }
    const double scale = std::min(196.0 / from.width, 196.0 / from.height) * (k % 3 == 0 ? 1.0 : rng.uniform(0.2, 1.0));
    const cv::Size to(std::max(from.width + 1, int(std::nearbyint(from.width * scale))),
                      std::max(from.height + 1, int(std::nearbyint(from.height * scale))));
    cv::Mat want, got;
    cv::resize(src, want, to, 0, 0, cv::INTER_CUBIC);
    di::resize_cubic_over_grey(src, to, 127, got);
    ASSERT_EQ(got.size(), want.size()) << "case " << k;
    ASSERT_EQ(cv::norm(got, want, cv::NORM_INF), 0.0) << "case " << k << " " << from << " to " << to;
    values += (long long)want.total() * channels;
  }
  EXPECT_GT(values, 10000000);
}

namespace {

// cv::cvtColor's Lab and the per-pixel largest channel difference, the plain way.
void lab_difference_reference(const cv::Mat& bgr, const cv::Mat& background_lab, cv::Mat& lab, cv::Mat& difference) {
  cv::cvtColor(bgr, lab, cv::COLOR_BGR2Lab);
  cv::Mat d;
  cv::absdiff(lab, background_lab, d);
  std::vector<cv::Mat> ch;
  cv::split(d, ch);
  cv::max(ch[0], ch[1], difference);
  cv::max(difference, ch[2], difference);
}

void expect_same_bytes(const cv::Mat& bgr, const cv::Mat& background_bgr, cv::Mat& lab, cv::Mat& difference,
                       const std::string& what) {
  cv::Mat background_lab, want_lab, want_difference;
  cv::cvtColor(background_bgr, background_lab, cv::COLOR_BGR2Lab);
  lab_difference_reference(bgr, background_lab, want_lab, want_difference);
  di::lab_difference(bgr, background_lab, lab, difference);
  ASSERT_EQ(lab.size(), bgr.size()) << what;
  ASSERT_EQ(lab.type(), CV_8UC3) << what;
  ASSERT_EQ(difference.type(), CV_8U) << what;
  EXPECT_EQ(cv::norm(lab, want_lab, cv::NORM_INF), 0.0) << what;
  EXPECT_EQ(cv::norm(difference, want_difference, cv::NORM_INF), 0.0) << what;
}

}  // namespace

// The banded conversion gives the library's bytes on every size (bands and
// vector tails), on cut-outs whose rows are not contiguous, into buffers
// kept from a differently sized call, and on the real guppies' frames.
TEST(Detector, LabDifferenceMatchesTheLibraryByteForByte) {
  cv::RNG rng(11);
  cv::Mat lab, difference;  // reused across calls, as the detector does
  const std::vector<cv::Size> sizes{{1, 1}, {37, 1}, {5, 17}, {31, 16}, {524, 338}, {1000, 33}, {65, 47}};
  for (const cv::Size& size : sizes) {
    cv::Mat frame(size, CV_8UC3), background(size, CV_8UC3);
    rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
    rng.fill(background, cv::RNG::UNIFORM, 0, 256);
    expect_same_bytes(frame, background, lab, difference,
                      std::to_string(size.width) + "x" + std::to_string(size.height));
  }
  // Every one of the 2^24 colours once, so no table entry or rounding case is missed.
  cv::Mat every(4096, 4096, CV_8UC3);
  for (int r = 0; r < every.rows; ++r)
    for (int c = 0; c < every.cols; ++c) {
      const int v = r * every.cols + c;
      every.at<cv::Vec3b>(r, c) = cv::Vec3b(std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16));
    }
  expect_same_bytes(every, cv::Mat(every.size(), CV_8UC3, cv::Scalar(90, 120, 150)), lab, difference, "every colour");
  // Colours met before come from the detector's table: all of them again,
  // and a four-channel frame.
  expect_same_bytes(every, cv::Mat(every.size(), CV_8UC3, cv::Scalar(90, 120, 150)), lab, difference,
                    "every colour, met before");
  cv::Mat bgra(47, 65, CV_8UC4), bgra_background(47, 65, CV_8UC3);
  rng.fill(bgra, cv::RNG::UNIFORM, 0, 256);
  rng.fill(bgra_background, cv::RNG::UNIFORM, 0, 256);
  expect_same_bytes(bgra, bgra_background, lab, difference, "four channels");

  const auto video = zorvela::testing::real_data_dir() / "guppies-8" / "guppies-8.mp4";
  ASSERT_TRUE(std::filesystem::is_regular_file(video)) << "the real guppies are missing: " << video.string();
  cv::VideoCapture capture(video.string());
  ASSERT_TRUE(capture.isOpened()) << video.string();
  cv::Mat first, later;
  ASSERT_TRUE(capture.read(first));
  capture.set(cv::CAP_PROP_POS_FRAMES, 40.0);
  ASSERT_TRUE(capture.read(later));
  expect_same_bytes(later, first, lab, difference, "real frame");
  const cv::Rect cut(3, 5, 523, 337);
  expect_same_bytes(later(cut), first(cut), lab, difference, "real cut-out");
}

namespace {

// The detector's masks the plain way: every pass over the whole image, the
// library's own labelling and contours.
struct WholeMasks {
  double threshold = 0;
  cv::Mat mask, labels, stats;
  int label_count = 0;
  std::vector<std::vector<cv::Point>> contours;
};

WholeMasks whole_image_masks(const cv::Mat& blurred) {
  WholeMasks w;
  w.threshold = std::max(9.0, std::min(18.0, di::percentile_u8(blurred, 0.96) * 0.72));
  const int border = std::max(4, int(std::nearbyint(std::min(blurred.rows, blurred.cols) * 0.012)));
  const auto clear = [&](cv::Mat& m) {
    const int br = std::min(border, m.rows), bc = std::min(border, m.cols);
    m.rowRange(0, br).setTo(0);
    m.rowRange(m.rows - br, m.rows).setTo(0);
    m.colRange(0, bc).setTo(0);
    m.colRange(m.cols - bc, m.cols).setTo(0);
  };
  const auto ellipse = [](int w, int h) { return cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(w, h)); };
  cv::compare(blurred, w.threshold, w.mask, cv::CMP_GE);
  clear(w.mask);
  cv::morphologyEx(w.mask, w.mask, cv::MORPH_OPEN, ellipse(3, 3));
  cv::morphologyEx(w.mask, w.mask, cv::MORPH_CLOSE, ellipse(7, 5));
  cv::findContours(w.mask, w.contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
  cv::Mat soft, centroids;
  cv::compare(blurred, std::max(4.0, w.threshold * 0.48), soft, cv::CMP_GE);
  clear(soft);
  cv::morphologyEx(soft, soft, cv::MORPH_CLOSE, ellipse(5, 5));
  w.label_count = cv::connectedComponentsWithStats(soft, w.labels, w.stats, centroids, 8, CV_32S);
  return w;
}

// A blurred difference: faint noise, and bodies of several strengths (some
// only the soft threshold sees), here and there or where a case puts them.
cv::Mat difference_with_bodies(cv::RNG& rng, cv::Size size, int bodies, const std::vector<cv::Point>& at = {}) {
  cv::Mat d(size, CV_8U);
  rng.fill(d, cv::RNG::UNIFORM, 0, 4);
  const auto body = [&](cv::Point c) {
    const int strength = rng.uniform(6, 60);
    cv::ellipse(d, c, cv::Size(rng.uniform(2, 14), rng.uniform(1, 5)), rng.uniform(0, 180), 0, 360,
                cv::Scalar(strength), -1);
  };
  for (int i = 0; i < bodies; ++i) body({rng.uniform(0, size.width), rng.uniform(0, size.height)});
  for (const cv::Point& c : at) body(c);
  cv::GaussianBlur(d, d, cv::Size(5, 5), 0);
  return d;
}

void expect_whole_image_masks(const cv::Mat& blurred, di::FrameMasks& got, bool on_calling_thread,
                              const std::string& what) {
  const WholeMasks want = whole_image_masks(blurred);
  di::frame_masks(blurred, on_calling_thread, got);
  EXPECT_EQ(got.threshold, want.threshold) << what;
  ASSERT_EQ(got.mask.size(), blurred.size()) << what;
  EXPECT_EQ(cv::norm(got.mask, want.mask, cv::NORM_INF), 0.0) << what;
  EXPECT_EQ(got.contours, want.contours) << what;
  ASSERT_EQ(got.label_count, want.label_count) << what;
  ASSERT_EQ(got.soft_labels.size(), blurred.size()) << what;
  EXPECT_EQ(cv::norm(got.soft_labels, want.labels, cv::NORM_INF), 0.0) << what;
  EXPECT_EQ(cv::norm(got.soft_stats, want.stats.colRange(0, cv::CC_STAT_MAX), cv::NORM_INF), 0.0) << what;
}

}  // namespace

// Worked only around the blocks that reach a threshold, the masks, labels,
// stats and contours are the whole-image passes' on every kind of frame, one
// after another into the same buffers: sizes that are no multiple of a
// block, bodies at the edges and in the cleared border, bodies a box gap
// apart, none at all, every block set, specks past the most boxes merged
// one by one, and a real frame.
namespace {

// A named change of a frame: the rectangles refilled with new values.
struct FrameChange {
  std::string what;
  std::vector<cv::Rect> where;
};

// A random frame, a random background's Lab and the frame with `where`
// refilled, drawn from rng in that order.
struct ChangedFrame {
  cv::Mat before, background_lab, after;
};
ChangedFrame changed_frame(cv::RNG& rng, cv::Size size, int type, const std::vector<cv::Rect>& where) {
  ChangedFrame f;
  f.before.create(size, type);
  cv::Mat background(size, CV_8UC3);
  rng.fill(f.before, cv::RNG::UNIFORM, 0, 256);
  rng.fill(background, cv::RNG::UNIFORM, 0, 256);
  cv::cvtColor(background, f.background_lab, cv::COLOR_BGR2Lab);
  f.after = f.before.clone();
  for (const cv::Rect& r : where) {
    cv::Mat part = f.after(r);
    rng.fill(part, cv::RNG::UNIFORM, 0, 256);
  }
  return f;
}

}  // namespace

// A frame converted after another, only its changed pixels converted again,
// gets the bytes of a whole conversion: changes of one pixel, at a row's
// ends, across the runs compared at once, whole rows, none at all, and a
// four-channel frame; the previous frame takes the new one's bytes.
TEST(Detector, LabDifferenceOfOnlyTheChangedPixelsMatchesAWholeOne) {
  const cv::Size size(61, 9);
  const std::vector<FrameChange> changes{{"nothing", {}},
                                         {"one pixel inside a run", {{5, 2, 1, 1}}},
                                         {"a run's last pixel and the next one's first", {{15, 0, 2, 1}}},
                                         {"a row's first and last pixels", {{0, 3, 1, 1}, {60, 3, 1, 1}}},
                                         {"a pixel before one left alone", {{30, 4, 1, 1}, {32, 4, 1, 1}}},
                                         {"runs side by side", {{10, 5, 40, 2}}},
                                         {"whole rows", {{0, 7, 61, 2}}},
                                         {"everything", {{0, 0, 61, 9}}}};
  cv::RNG rng(5);
  for (const int type : {CV_8UC3, CV_8UC4})
    for (const bool on_calling_thread : {true, false})
      for (const FrameChange& change : changes) {
        const std::string what =
            change.what + (type == CV_8UC4 ? ", four channels" : "") + (on_calling_thread ? "" : ", on the pool");
        const auto [before, background_lab, after] = changed_frame(rng, size, type, change.where);
        cv::Mat previous = before.clone(), lab, difference;
        di::lab_difference(before, background_lab, lab, difference);
        di::lab_difference_since(after, background_lab, previous, lab, difference, on_calling_thread);
        cv::Mat want_lab, want_difference, after_bgr = after;
        if (type == CV_8UC4) cv::cvtColor(after, after_bgr, cv::COLOR_BGRA2BGR);
        lab_difference_reference(after_bgr, background_lab, want_lab, want_difference);
        EXPECT_EQ(cv::norm(lab, want_lab, cv::NORM_INF), 0.0) << what;
        EXPECT_EQ(cv::norm(difference, want_difference, cv::NORM_INF), 0.0) << what;
        EXPECT_EQ(cv::norm(previous, after, cv::NORM_INF), 0.0) << what;
      }
}

// The 5 x 5 blur gets the library's bytes on images of every small size
// (mirrored edges reaching past the other side) and with faint or full
// values; blurred again after a frame changed only in the runs the Lab
// pass marks, it gets the whole blur of the new difference: one pixel, a
// run at each row end, the first and last rows, the last run cut short,
// everything, nothing.
TEST(Detector, BlurOfTheChangedRunsMatchesTheLibrarysWholeBlur) {
  cv::RNG rng(9);
  for (const cv::Size size : {cv::Size(1, 1), cv::Size(1, 6), cv::Size(7, 1), cv::Size(2, 3), cv::Size(3, 2),
                              cv::Size(4, 4), cv::Size(5, 5), cv::Size(19, 6), cv::Size(40, 33)})
    for (const int top : {256, 12}) {
      cv::Mat image(size, CV_8U), want, got;
      rng.fill(image, cv::RNG::UNIFORM, 0, top);
      cv::GaussianBlur(image, want, cv::Size(5, 5), 0);
      di::blur_5x5(image, got);
      EXPECT_EQ(cv::norm(got, want, cv::NORM_INF), 0.0) << size << " values below " << top;
    }
  const cv::Size size(53, 12);  // the last run of a row is 5 wide
  const std::vector<FrameChange> changes{{"nothing", {}},
                                         {"one pixel", {{20, 6, 1, 1}}},
                                         {"a row's first and last runs", {{0, 4, 3, 1}, {50, 4, 3, 1}}},
                                         {"the first and last rows", {{10, 0, 30, 1}, {5, 11, 40, 1}}},
                                         {"a corner", {{52, 11, 1, 1}}},
                                         {"everything", {{0, 0, 53, 12}}}};
  for (const bool on_calling_thread : {true, false})
    for (const FrameChange& change : changes) {
      const std::string what = change.what + (on_calling_thread ? "" : ", on the pool");
      const auto [before, background_lab, after] = changed_frame(rng, size, CV_8UC3, change.where);
      cv::Mat previous = before.clone(), lab, difference, blurred, changed;
      di::lab_difference(before, background_lab, lab, difference);
      di::blur_5x5(difference, blurred);
      di::lab_difference_since(after, background_lab, previous, lab, difference, on_calling_thread, &changed);
      di::blur_5x5(difference, blurred, &changed, on_calling_thread);
      cv::Mat want;
      cv::GaussianBlur(difference, want, cv::Size(5, 5), 0);
      EXPECT_EQ(cv::norm(blurred, want, cv::NORM_INF), 0.0) << what;
      EXPECT_EQ(changed.size(), cv::Size((size.width + di::kChangedRun - 1) / di::kChangedRun, size.height)) << what;
      // A run marked holds a changed pixel, and every changed pixel lies in one.
      for (int r = 0; r < size.height; ++r)
        for (int k = 0; k < changed.cols; ++k) {
          const cv::Rect run(k * di::kChangedRun, r, std::min(di::kChangedRun, size.width - k * di::kChangedRun), 1);
          const bool moved = cv::norm(before(run), after(run), cv::NORM_INF) > 0;
          EXPECT_EQ(changed.at<std::uint8_t>(r, k), moved ? 1 : 0) << what << " row " << r << " run " << k;
        }
    }
}

// A detector that saw the frames before finds in each frame what one that
// sees only that frame finds, over the pool and on the calling thread, and
// a second detector of another background between its frames changes nothing.
TEST(Detector, BodiesDoNotDependOnTheFramesSeenBefore) {
  const cv::Mat background = dedor_test::clip_background(320, 240);
  const cv::Mat other_background(240, 320, CV_8UC3, cv::Scalar(200, 205, 200));
  auto same = [](const std::vector<di::BodyCandidate>& a, const std::vector<di::BodyCandidate>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (a[i].x != b[i].x || a[i].y != b[i].y || a[i].width != b[i].width || a[i].height != b[i].height ||
          a[i].center_x != b[i].center_x || a[i].center_y != b[i].center_y || a[i].score != b[i].score ||
          cv::norm(a[i].appearance_image, b[i].appearance_image, cv::NORM_INF) != 0)
        return false;
    return true;
  };
  for (const bool calling_thread : {false, true}) {
    di::BackgroundBodyDetector seeing(background, 3);
    di::BackgroundBodyDetector other(other_background, 3);
    seeing.keep_on_calling_thread(calling_thread);
    // Frames that repeat, so that whole frames come out unchanged too.
    auto frame_at = [](int f) { return dedor_test::clip_frame(f < 6 ? f : f / 2); };
    std::vector<std::vector<di::BodyCandidate>> seen;
    for (int f = 0; f < 12; ++f) {
      seen.push_back(seeing.detect(frame_at(f)));
      if (f == 8) other.detect(frame_at(f));
    }
    for (int f = 0; f < 12; ++f) {
      di::BackgroundBodyDetector alone(background, 3);
      alone.keep_on_calling_thread(calling_thread);
      EXPECT_FALSE(seen[std::size_t(f)].empty()) << "frame " << f;
      EXPECT_TRUE(same(seen[std::size_t(f)], alone.detect(frame_at(f))))
          << "frame " << f << (calling_thread ? " on the calling thread" : " over the pool");
    }
  }
}

TEST(Detector, FrameMasksAreTheWholeImagePasses) {
  cv::RNG rng(5);
  struct Case {
    std::string what;
    cv::Size size;
    int bodies;
    std::vector<cv::Point> at;
  };
  const std::vector<Case> cases{
      {"scattered", {524, 338}, 14, {}},
      {"scattered again, elsewhere", {524, 338}, 14, {}},
      {"crowded", {524, 338}, 60, {}},
      {"odd size", {97, 45}, 3, {}},
      {"wide strip", {1000, 33}, 9, {}},
      {"tall strip", {33, 1000}, 9, {}},
      {"at the corners and edges", {200, 120}, 0, {{0, 0}, {199, 0}, {0, 119}, {199, 119}, {100, 1}, {2, 60}}},
      {"a box gap apart", {256, 128}, 0, {{40, 40}, {40 + 32 + 9, 40}, {40, 40 + 16 + 9}, {150, 90}, {168, 90}}},
      {"none", {524, 338}, 0, {}},
      {"one pixel", {1, 1}, 0, {}},
      {"every block", {160, 96}, 400, {}},
      {"specks everywhere", {1280, 720}, 1500, {}},
      {"after the specks", {1280, 720}, 8, {}},
  };
  di::FrameMasks masks;
  for (const Case& c : cases)
    for (const bool on_calling_thread : {true, false})
      expect_whole_image_masks(difference_with_bodies(rng, c.size, c.bodies, c.at), masks, on_calling_thread,
                               c.what + (on_calling_thread ? "" : ", on the pool"));

  const auto video = zorvela::testing::real_data_dir() / "guppies-8" / "guppies-8.mp4";
  cv::VideoCapture capture(video.string());
  ASSERT_TRUE(capture.isOpened()) << video.string();
  cv::Mat first, later, first_lab, lab, difference, blurred;
  ASSERT_TRUE(capture.read(first));
  capture.set(cv::CAP_PROP_POS_FRAMES, 60.0);
  ASSERT_TRUE(capture.read(later));
  cv::cvtColor(first, first_lab, cv::COLOR_BGR2Lab);
  di::lab_difference(later, first_lab, lab, difference);
  cv::GaussianBlur(difference, blurred, cv::Size(5, 5), 0);
  expect_whole_image_masks(blurred, masks, false, "real frame");
}
