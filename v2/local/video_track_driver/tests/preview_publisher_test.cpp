/*
 * Drives TrackPreviewStatusPublisher against a TrackPreview reached over HTTP and a status file on
 * disk, with a clock that the tests move by hand. A frame goes from a producer callback through
 * the publisher to the transport, and the status file may change only once the transport has taken
 * it. Pulling the frame URL is what makes frames wanted, so both tests pull before they expect a
 * frame to be accepted.
 */
#include "video_track_driver/preview_publisher.h"
#include "base/job_folder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "http_get.h"
#include "testing/support.h"
#include "video_track_driver/status_file.h"

namespace zorvela::video_track_driver {
namespace {

namespace tp = track_preview;
using testing_support::http_get;
using zorvela::testing::read_text;
using zorvela::testing::TempDir;
using zorvela::testing::write_text;

std::shared_ptr<const cv::Mat> overlay() {
  return std::make_shared<const cv::Mat>(48, 64, CV_8UC3, cv::Scalar(10, 200, 30));
}

// Member order matters: the preview's clock reads now, and status is built from dir, so both must
// be declared first. Destruction runs in reverse, which keeps now alive until the preview is gone.
// now is atomic because the concurrent test uses it from several threads.
struct Fixture {
  std::atomic<double> now{500.0};
  tp::TrackPreview preview{8.0, 960, [this] { return now.load(); }};
  TempDir dir;
  std::string status = (dir / zorvela::job_folder::kStatusFile).string();
  tp::PreviewUrls urls;
  Fixture() {
    urls = preview.start();
    write_text(status, R"({"status": "running", "mjpeg_url": ")" + urls.mjpeg_url +
                           R"(", "preview_kind": "waiting_for_detector_overlay"})");
  }
  // The first test closes the preview itself, so closing a second time has to work.
  ~Fixture() { preview.close(); }
  json::Value record() const { return json::loads(read_text(status)); }
  // Past the 8 frames a second limit, well inside the 2 s a pull keeps frames wanted.
  void tick(double seconds = 0.2) { now = now.load() + seconds; }
};

TEST(TrackPreviewStatusPublisher, RecordsOnlyFramesTheTransportEncoded) {
  Fixture f;
  set_console([](const std::string&) {});
  TrackPreviewStatusPublisher publisher(f.preview, f.status);
  const std::string before = read_text(f.status);
  int made = 0;
  // Counts its calls, to show whether the publisher asked for a picture at all.
  auto counted = [&] {
    ++made;
    return overlay();
  };

  // Nobody watches yet: the producer is not even called.
  EXPECT_FALSE(publisher.publish_lazy(counted));
  EXPECT_EQ(made, 0);

  // A viewer asks for a frame before one exists; from now on frames are wanted.
  EXPECT_EQ(http_get(f.urls.frame_url), 503);
  struct Declined {
    const char* what;
    tp::MakeFrame maker;
  };
  for (const auto& c : std::vector<Declined>{
           {"no image", [] { return std::shared_ptr<const cv::Mat>(); }},
           {"one channel", [] { return std::make_shared<const cv::Mat>(8, 8, CV_8UC1, cv::Scalar(1)); }},
           {"producer raised", []() -> std::shared_ptr<const cv::Mat> { throw std::runtime_error("render failed"); }},
       }) {
    // Moves past the rate limit first, so that the refusal comes from the producer's result and
    // not from the clock. A producer that throws must end in false, without the exception reaching
    // the caller.
    f.tick();
    EXPECT_FALSE(publisher.publish_lazy(c.maker)) << c.what;
    EXPECT_EQ(publisher.published_frames(), 0) << c.what;
    EXPECT_EQ(read_text(f.status), before) << c.what;
  }

  f.tick();
  EXPECT_TRUE(publisher.publish_lazy(counted));
  auto r = f.record();
  EXPECT_EQ(r["preview_kind"], "detector_overlay");
  // The three refused frames used up no number, so the first accepted one is 1.
  EXPECT_EQ(r["preview_frame_sequence"], 1);
  EXPECT_TRUE(r["preview_frame_published_at"].is_string());
  EXPECT_EQ(r["mjpeg_url"], f.urls.mjpeg_url);
  EXPECT_EQ(r["status"], "running");
  std::string jpeg;
  EXPECT_EQ(http_get(f.urls.frame_url, &jpeg), 200);
  // FF D8 is the marker that opens a JPEG stream.
  EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");

  // Inside the rate limit: declined, and the next accepted frame has no gap.
  EXPECT_FALSE(publisher.publish_lazy(counted));
  EXPECT_EQ(f.record()["preview_frame_sequence"], 1);
  f.tick();
  EXPECT_TRUE(publisher.publish_lazy(counted));
  EXPECT_EQ(f.record()["preview_frame_sequence"], 2);
  EXPECT_EQ(publisher.published_frames(), 2);

  // A closed transport takes nothing more.
  f.preview.close();
  f.tick();
  EXPECT_FALSE(publisher.publish_lazy(counted));
  EXPECT_EQ(publisher.published_frames(), 2);
  set_console({});
}

TEST(TrackPreviewStatusPublisher, ConcurrentPublishersGetDistinctGaplessNumbers) {
  Fixture f;
  set_console([](const std::string&) {});
  TrackPreviewStatusPublisher publisher(f.preview, f.status);
  // Without this pull no frame would be wanted and the threads would publish nothing. The 503 says
  // that no frame exists yet.
  ASSERT_EQ(http_get(f.urls.frame_url), 503);
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // Four threads with 25 steps of 0.01 s move the clock by about 1 s at most, so the one pull
      // above stays recent enough throughout.
      for (int i = 0; i < 25; ++i) {
        f.tick(0.01);
        if (publisher.publish_lazy(overlay)) ++accepted;
      }
    });
  for (auto& t : threads) t.join();
  ASSERT_GT(accepted.load(), 1);
  EXPECT_EQ(publisher.published_frames(), accepted.load());
  auto r = f.record();
  EXPECT_EQ(r["preview_kind"], "detector_overlay");
  // Nothing here fixes which thread writes the record last, so the stored number is checked by its
  // bounds, 1 to the accepted count.
  const auto last = r["preview_frame_sequence"].get<std::int64_t>();
  EXPECT_GE(last, 1);
  EXPECT_LE(last, accepted.load());
  set_console({});
}

}  // namespace
}  // namespace zorvela::video_track_driver
