/*
 * Checks the steps that decide whether and where the tool looks: choosing it from a task, reading
 * the zone text, turning percent into pixels and cropping the video. The zone tests feed the same
 * functions that the crop test chains together, from text to rectangle to cropped file. Videos are
 * generated into temporary folders, and one shared counter watches the atomic status writes
 * through an observer that has to be removed again after use.
 */
#include "freeswim_bridge/arena.h"
#include "base/job_folder.h"

#include <gtest/gtest.h>

#include <opencv2/videoio.hpp>

#include <atomic>

#include "base/atomic_file.h"
#include "common/py_error.h"

#include "testing/support.h"

namespace zorvela::freeswim_bridge {
namespace {

namespace sfs = std::filesystem;
using json::Value;
using testing::read_text;
using testing::TempDir;

// A null pointer leaves the key out altogether, so such cases test an absent field and not a null
// one.
Value task(const char* backend, const char* plan) {
  Value t = Value::object();
  if (backend) t["tracking_backend_id"] = backend;
  if (plan) t["external_tool_plan_json"] = plan;
  return t;
}

TEST(ZebrazoomLane, Selection) {
  // The first slot names the tool under mode "auto", which by itself is no choice; the second one
  // counts, and shows that spaces around the id are ignored.
  const char* selects = R"({"slots": [{"taskSlot": "pose_2d", "mode": "auto", "selectedToolId": "zebrazoom"},
                                       {"taskSlot": "pose_2d", "mode": "selected", "selectedToolId": " zebrazoom "}]})";
  // A backend that holds text decides alone: "sidepair" wins over a plan that selects the tool,
  // and "ZebraZoom" fails on its case. A blank or absent backend leaves the decision to the plan.
  struct Case {
    const char* backend;
    const char* plan;
    bool selected;
  } cases[] = {
      {" zebrazoom ", nullptr, true},
      {"ZebraZoom", nullptr, false},
      {"sidepair", selects, false},
      {"  ", selects, true},
      {nullptr, selects, true},
      {nullptr, R"({"slots": [{"taskSlot": "pose_3d", "mode": "selected", "selectedToolId": "zebrazoom"}]})", false},
      {nullptr, R"({"other": 1})", false},
      {nullptr, "[1]", false},
      {nullptr, R"({"slots": "pose_2d"})", false},
      {nullptr, R"({"slots": {"taskSlot": "pose_2d"}})", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zebrazoom_selected(task(c.backend, c.plan)), c.selected) << (c.plan ? c.plan : "-");
  // The one failure: a "slots" value that cannot be walked.
  for (const auto& [plan, text] : {std::pair{R"({"slots": null})", "'NoneType' object is not iterable"},
                                   std::pair{R"({"slots": 3})", "'int' object is not iterable"},
                                   std::pair{R"({"slots": false})", "'bool' object is not iterable"}}) {
    try {
      zebrazoom_selected(task(nullptr, plan));
      // Reached only when no error was thrown, which is itself a failure here.
      ADD_FAILURE() << plan;
    } catch (const pyerr::Error& e) {
      EXPECT_EQ(e.kind(), "TypeError") << plan;
      EXPECT_EQ(std::string(e.what()), text) << plan;
    }
  }
  Value decoded = Value::object();
  decoded["external_tool_plan_json"] = json::loads(selects);
  // The plan is accepted as JSON text; the same plan already decoded into an object selects
  // nothing.
  EXPECT_FALSE(zebrazoom_selected(decoded));
}

TEST(ZebrazoomLane, ZoneText) {
  auto z = _parse_zone_rect(" 10 : 20:30 :40 ");
  ASSERT_TRUE(z);
  EXPECT_EQ(to_json(*z).dump(), R"({"x":10.0,"y":20.0,"width":30.0,"height":40.0})");
  // Parsing sets no limits: a negative start and a width above 100 pass through, and are dealt
  // with when pixels are computed.
  EXPECT_EQ(to_json(*_parse_zone_rect("-5:0:120:100")).dump(), R"({"x":-5.0,"y":0.0,"width":120.0,"height":100.0})");
  // Number spellings that Python's float() takes are accepted, such as an exponent, a bare point
  // at either end and a plus sign.
  EXPECT_EQ(to_json(*_parse_zone_rect("1e1:2.:.5:+4")).dump(), R"({"x":10.0,"y":2.0,"width":0.5,"height":4.0})");
  // Refused are a wrong number of parts, an empty part, letters, a space inside a number and
  // underscores between digits.
  for (const char* bad :
       {"10:20:30", "1:2:3:4:5", "10::30:40", "a:20:30:40", "", "1 2:3:4:5", "1_0:20:30:40", "10:20:30:4_0"})
    EXPECT_FALSE(_parse_zone_rect(bad)) << bad;
  EXPECT_FALSE(_parse_zone_rect(nullptr));
  EXPECT_FALSE(_parse_zone_rect(5));
}

TEST(ZebrazoomLane, ZonePixels) {
  const VideoInfo frame{30.0, 640, 480, 1000};
  // Zones are percentages of the frame. For 10, 20, 30, 40 on 640x480, x is 64, y is 96, and width
  // and height are both 192. At 95, 95 the size 50, 50 is cut to the 32 by 24 pixels left. A start
  // at 150 is pulled back to column 639, and a size never falls below one pixel. The full frame
  // gives no rectangle, and neither does 0.1 to 99.9.
  struct Case {
    ZoneRect zone;
    std::optional<std::array<std::int64_t, 4>> px;
  } cases[] = {
      {{10, 20, 30, 40}, {{64, 96, 192, 192}}}, {{95, 95, 50, 50}, {{608, 456, 32, 24}}},
      {{150, 0, 10, 10}, {{639, 0, 1, 48}}},    {{-10, -10, 0, 0}, {{0, 0, 1, 1}}},
      {{0, 0, 100, 100}, std::nullopt},         {{0.1, 0.1, 99.9, 99.9}, std::nullopt},
      {{0, 0, 100, 50}, {{0, 0, 640, 240}}},
  };
  for (const auto& c : cases) {
    auto r = _zone_rect_to_pixels(c.zone, frame);
    ASSERT_EQ(r.has_value(), c.px.has_value()) << c.zone.x;
    if (r) {
      EXPECT_EQ((std::array<std::int64_t, 4>{r->x, r->y, r->width, r->height}), *c.px) << c.zone.x;
    }
  }
  // Halves go to the even number, as in Python's round: 960.5 becomes 960 and 961.5 becomes 962.
  EXPECT_EQ(_zone_rect_to_pixels(ZoneRect{50, 0, 10, 10}, VideoInfo{30, 1921, 100, 1})->x, 960);
  EXPECT_EQ(_zone_rect_to_pixels(ZoneRect{50, 0, 10, 10}, VideoInfo{30, 1923, 100, 1})->x, 962);
  // A frame without width, an absent zone and an absent video description each give no rectangle
  // instead of an error.
  EXPECT_FALSE(_zone_rect_to_pixels(ZoneRect{1, 1, 1, 1}, VideoInfo{30, 0, 480, 1}));
  EXPECT_FALSE(_zone_rect_to_pixels(std::nullopt, frame));
  EXPECT_FALSE(_zone_rect_to_pixels(ZoneRect{1, 1, 1, 1}, std::nullopt));
  // "nan" passes as a number in the text and fails only when it has to become a pixel.
  EXPECT_THROW(_zone_rect_to_pixels(_parse_zone_rect("nan:0:10:10"), frame), zorvela::pyerr::Error);
}

// Writes a short clip whose first colour channel changes with the frame number. The writer closes
// the file when it goes out of scope at the return, so the clip is complete for the caller.
sfs::path make_video(const sfs::path& path, int frames, int w = 640, int h = 480, double fps = 25.0) {
  cv::VideoWriter out(path.string(), cv::VideoWriter::fourcc('m', 'p', '4', 'v'), fps, cv::Size(w, h));
  cv::Mat frame(h, w, CV_8UC3);
  for (int i = 0; i < frames; ++i) {
    frame.setTo(cv::Scalar(i % 256, 80, 160));
    out.write(frame);
  }
  return path;
}

// The observer is a plain function with no state of its own, so its count has to live outside the
// test.
std::atomic<int> g_renames{0};
void count_renames(const char* point) {
  if (std::string(point) == "before_rename") ++g_renames;
}

TEST(ArenaCrop, CropsEveryFrameWithProgress) {
  TempDir dir;
  auto video = make_video(dir / "fish.mp4", 1000);
  auto status = dir / "job" / zorvela::job_folder::kStatusFile;
  auto rect = _zone_rect_to_pixels(_parse_zone_rect("10:20:30:40"), _read_video_info(video));
  ASSERT_TRUE(rect);
  // The counter is shared by the process and must start at zero before the observer is set.
  g_renames = 0;
  fs::set_atomic_write_observer(count_renames);
  auto [path, summary] =
      _prepare_arena_crop_video(video, dir.path(), "trial-3", "20260301T080509004211Z", rect, status);
  // Removed before the checks, so that later atomic writes are not counted.
  fs::set_atomic_write_observer(nullptr);
  EXPECT_EQ(g_renames.load(), 4);  // merges at 0, 300, 600 and 900 frames, none at 1000
  EXPECT_EQ(path, dir / "trial-3.zebrazoom.20260301T080509004211Z.arena-crop.mp4");
  EXPECT_EQ(summary["frames"], 1000);
  EXPECT_EQ(summary["width"], 192);
  EXPECT_EQ(summary["height"], 192);
  EXPECT_EQ(summary["fps"], 25.0);
  EXPECT_EQ(summary["source_path"], video.string());
  Value last = json::loads(read_text(status));
  // The last merge came at frame 900, so the file still says 900 of 1000, or 90 percent, while the
  // returned summary has all 1000.
  EXPECT_EQ(last["frames"], 900);
  EXPECT_EQ(last["progress_percent"], 90.0);
  EXPECT_EQ(last["total_frames"], 1000);
  EXPECT_EQ(last["message"], "Preparing selected arena crop for fish pose enrichment...");
  cv::VideoCapture crop(path.string());
  ASSERT_TRUE(crop.isOpened());
  EXPECT_EQ(crop.get(cv::CAP_PROP_FRAME_WIDTH), 192);
  EXPECT_EQ(crop.get(cv::CAP_PROP_FRAME_HEIGHT), 192);
  EXPECT_EQ(crop.get(cv::CAP_PROP_FRAME_COUNT), 1000);
}

TEST(ArenaCrop, NoRectangleBadSourceAndRectanglesOutsideTheFrame) {
  TempDir dir;
  auto status = dir / zorvela::job_folder::kStatusFile;
  // Without a rectangle the source path comes back unread: the file does not even exist here, and
  // no status is written.
  auto [same, none] = _prepare_arena_crop_video(dir / "v.mp4", dir.path(), "v", "T", std::nullopt, status);
  EXPECT_EQ(same, dir / "v.mp4");
  EXPECT_TRUE(none.is_null());
  EXPECT_FALSE(sfs::exists(status));
  try {
    _prepare_arena_crop_video(dir / "v.mp4", dir.path(), "v", "T", ArenaRect{0, 0, 10, 10}, status);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Failed to open source video for fish pose arena crop: " + (dir / "v.mp4").string());
  }
  EXPECT_FALSE(sfs::exists(dir / "v.zebrazoom.T.arena-crop.mp4"));
  // A picture OpenCV's reader would convert past its planes' ends.
  const std::string cropped = std::string(ZORVELA_HOSTILE_FILES_5_DIR) + "/video_cropped_from_the_top_1024x112.mp4";
  try {
    _prepare_arena_crop_video(cropped, dir.path(), "c", "T", ArenaRect{0, 0, 10, 10}, status);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot read video: " + cropped +
                  ": its picture is cropped from the top or left; re-encode it without cropping");
  }
  EXPECT_FALSE(sfs::exists(dir / "c.zebrazoom.T.arena-crop.mp4"));

  auto small = make_video(dir / "small.mp4", 5, 64, 48);
  // Columns 60 to 69 do not fit into a frame 64 wide. No frame is written, the summary counts 0,
  // and the status stays at its first progress value.
  auto [crop, summary] = _prepare_arena_crop_video(small, dir.path(), "s", "T", ArenaRect{60, 0, 10, 10}, status);
  EXPECT_EQ(summary["frames"], 0);
  EXPECT_EQ(json::loads(read_text(status))["progress_percent"], 0);
}

}  // namespace
}  // namespace zorvela::freeswim_bridge
