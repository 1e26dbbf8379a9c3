// Frame extraction on a generated video whose grey level encodes the frame index.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "agent_entry/agent.h"
#include "base/json.h"
#include "testing/support.h"

namespace eth = zorvela::ethology;
namespace json = zorvela::json;
namespace zt = zorvela::testing;
namespace stdfs = std::filesystem;
using json::Value;

namespace {

// Frame 59 is the brightest at 59 * 4 = 236, inside the 8-bit range. With more than 65 frames at
// this step the last greys would saturate at 255 and read back as one and the same index.
constexpr int kFrames = 60;
// Rounding in decoded_index absorbs a drift of just under two grey levels, which leaves room for
// the loss in the MJPG clip and the JPEG still. A smaller step narrows that margin.
constexpr int kStep = 4;  // grey level = index * kStep

std::string write_video(const stdfs::path& path) {
  // Size takes the width first and Mat takes the rows first, so (64, 48) here and (48, 64) below
  // describe the same picture; the two have to agree for the frames to be stored. At 25 frames per
  // second the clip lasts 2.4 seconds.
  cv::VideoWriter writer(path.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25.0, cv::Size(64, 48), true);
  if (!writer.isOpened()) throw std::runtime_error("cannot write test video");
  for (int i = 0; i < kFrames; ++i) writer.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar::all(i * kStep)));
  writer.release();
  return path.string();
}

std::string write_picture(const stdfs::path& path) {
  cv::imwrite(path.string(), cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(90)));
  return path.string();
}

// Averages the whole picture so that compression noise evens out, then divides by the step and
// rounds: frame 38 is written as grey 152, and a mean of 151.2 gives 37.8, hence 38. A missing or
// undecodable file gives -1, which no case expects.
int decoded_index(const std::string& image_path) {
  const cv::Mat image = cv::imread(image_path, cv::IMREAD_GRAYSCALE);
  if (image.empty()) return -1;
  return static_cast<int>(std::lround(cv::mean(image)[0] / kStep));
}

}  // namespace

TEST(FrameExtraction, IndexTimeClampAndDefaultName) {
  zt::TempDir dir;
  const std::string video = write_video(dir / "clip.avi");
  const std::string project = (dir / "project").string();
  stdfs::create_directories(project);

  struct Case {
    Value request;
    std::int64_t frame;
    const char* file;  // relative to the project, or empty when outputPath is given
  };
  // A time becomes an index at 25 frames per second, ties go to the even number, and the result is
  // clamped to 0..59: 1.5 s is 37.5 and gives 38, 0.5 s is 12.5 and gives 12. A given frameIndex
  // wins over timeSec, null counts as not given, and the text "x" gives frame 0. The default name
  // keeps the request as it was before clamping, so 10000 stands in the name although frame 59 is
  // written.
  const std::vector<Case> cases = {
      {{{"timeSec", 1.5}}, 38, ".zorvela/agent/frames/frame-0-1500ms.jpg"},
      {{{"timeSec", "1.5"}, {"frameIndex", nullptr}}, 38, ".zorvela/agent/frames/frame-0-1500ms.jpg"},
      {{{"timeSec", 0.5}}, 12, ".zorvela/agent/frames/frame-0-500ms.jpg"},
      {{{"frameIndex", 7.5}}, 8, ".zorvela/agent/frames/frame-8-0ms.jpg"},
      {{{"frameIndex", 6.5}, {"timeSec", 2.0}}, 6, ".zorvela/agent/frames/frame-6-2000ms.jpg"},
      {{{"frameIndex", 10000}}, kFrames - 1, ".zorvela/agent/frames/frame-10000-0ms.jpg"},
      {{{"frameIndex", "x"}}, 0, ".zorvela/agent/frames/frame-0-0ms.jpg"},
      {{{"timeSec", -2}}, 0, ".zorvela/agent/frames/frame-0--2000ms.jpg"},
      {{{"frameIndex", 3}, {"outputPath", (dir / "out" / "deep" / "three.png").string()}}, 3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json::dumps(c.request));
    Value request = c.request;
    request["command"] = "video.extract_frame";
    request["videoPath"] = video;
    request["projectPath"] = project;
    const Value reply = eth::run_agent_command(request);
    const Value& doc = reply["result"];
    std::vector<std::string> keys;
    for (const auto& [k, v] : doc.items()) keys.push_back(k);
    // Compared as a vector, so the order of the keys in the reply counts as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"videoPath", "framePath", "frameIndex", "timeSec", "width", "height",
                                              "fps", "totalFrames"}));
    EXPECT_EQ(doc["frameIndex"], c.frame);
    // The reply gives the time of the frame that was taken, rounded to milliseconds, not the time
    // asked for: a request for 1.5 s lands on frame 38 and reports 1.52.
    EXPECT_DOUBLE_EQ(doc["timeSec"].get<double>(), std::round(c.frame / 25.0 * 1000) / 1000);
    EXPECT_EQ(doc["width"], 64);
    EXPECT_EQ(doc["height"], 48);
    EXPECT_EQ(doc["fps"], 25.0);
    EXPECT_EQ(doc["totalFrames"], kFrames);
    const std::string expected =
        *c.file ? (stdfs::path(project) / c.file).string() : request["outputPath"].get<std::string>();
    EXPECT_EQ(doc["framePath"], expected);
    // Reads the picture itself, so a reply with the right index over the wrong frame fails too.
    EXPECT_EQ(decoded_index(expected), c.frame);
  }
  const Value first = eth::run_agent_command(
      {{"command", "video.extract_frame"}, {"videoPath", video}, {"projectPath", project}, {"timeSec", 1.5}});
  EXPECT_EQ(first["result"]["timeSec"], 1.52);
}

const std::string kCropped = std::string(ZORVELA_HOSTILE_FILES_5_DIR) + "/video_cropped_from_the_top_1024x112.mp4";

TEST(FrameExtraction, RefusalsCreateNothing) {
  zt::TempDir dir;
  // The project folder is named but not created here, so the check after the loop can tell whether
  // one of the refused commands made its output folders.
  const std::string project = (dir / "project").string();
  // A folder with a video's extension exists on disk, yet it has to be refused with the same words
  // as a path that is missing.
  stdfs::create_directories(dir / "folder.avi");
  zt::write_text(dir / "not-a-video.avi", "plain text, no frames");
  const std::pair<std::string, std::string> cases[] = {
      {(dir / "folder.avi").string(), "video file not found: " + (dir / "folder.avi").string()},
      {(dir / "missing.avi").string(), "video file not found: " + (dir / "missing.avi").string()},
      {(dir / "not-a-video.avi").string(), "failed to open video: " + (dir / "not-a-video.avi").string()},
      // A picture OpenCV's reader would convert past its planes' ends.
      {kCropped, "Cannot read video: " + kCropped +
                     ": its picture is cropped from the top or left; re-encode it without cropping"},
  };
  for (const auto& [video, message] : cases) {
    EXPECT_EQ(
        zt::failure_of([&] {
          eth::run_agent_command({{"command", "video.extract_frame"}, {"videoPath", video}, {"projectPath", project}});
        }),
        message);
  }
  EXPECT_FALSE(stdfs::exists(dir / "project" / ".zorvela"));
}

TEST(FrameExtraction, AnEncoderErrorReachesPythonAsTheImageLibrarysOwn) {
  zt::TempDir dir;
  const std::string video = write_video(dir / "clip.avi");
  const std::string script = R"(
import os, sys
import cv2
import ethology_engine as m
video, out = sys.argv[1], os.path.join(sys.argv[2], "frames", "shot.nosuch")
try:
    m.extract_video_frame(video, out, None, 3)
    raise SystemExit("an unknown extension was written")
except cv2.error as e:
    # what cv2.imwrite itself raises for it
    try:
        cv2.imwrite(out + ".probe.nosuch", cv2.imread(sys.argv[3]))
        raise SystemExit("cv2 wrote an unknown extension")
    except cv2.error as own:
        assert (str(e), e.func, e.code) == (str(own), own.func, own.code), (e, own)
assert not os.path.exists(out)
doc = m.extract_video_frame(video, os.path.join(sys.argv[2], "frames", "shot.png"), None, 3)
assert doc["frameIndex"] == 3 and doc["width"] == 64, doc
)";
  // The script reads these by position: argv[1] is the clip, argv[2] the scratch folder, argv[3]
  // the still picture.
  const auto r = zt::run_python(script, {video, dir.str(), write_picture(dir / "still.png")});
  EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
}
