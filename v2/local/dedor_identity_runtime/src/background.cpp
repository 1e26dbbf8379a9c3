// The arena's background: the median of frames spread over the clip.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "common/frame_median.h"
#include "common/video_file.h"
#include "common/wanted_frames.h"
#include "dedor_identity_runtime/runtime.h"

namespace zorvela::dedor_identity {

std::vector<std::int64_t> background_positions(std::int64_t frame_count, int sample_count) {
  const std::int64_t last = std::max<std::int64_t>(0, frame_count - 1);
  std::vector<std::int64_t> out;
  if (sample_count <= 0) return out;
  if (sample_count == 1) return {0};
  const double step = double(last) / double(sample_count - 1);
  out.reserve(std::size_t(sample_count));
  for (int i = 0; i < sample_count; ++i) out.push_back(std::int64_t(std::floor(i * step)));
  out.back() = last;
  return out;
}

cv::Mat median_of(const std::vector<cv::Mat>& crops) {
  const cv::Mat& first = crops.front();
  for (const auto& c : crops)
    if (c.size() != first.size() || c.type() != first.type())
      throw std::invalid_argument("Arena crops of different sizes cannot be combined");
  return video::median_frame(crops);
}

namespace {

// Crops held at once: the median of this many frames spread over the clip
// keeps moving fish out as well as the full sample does.
constexpr std::size_t kKeptCrops = 7;
// Further apart than this, seeking is cheaper than decoding the frames between.
constexpr std::int64_t kSeekGap = 300;

}  // namespace

namespace {

// The crops of the wanted frames (ascending) through one reader, stepping on
// between them and seeking over long stretches or after a frame that does not
// read; a frame that does not read leaves its crop empty. reached: the
// furthest frame read.
void read_samples(cv::VideoCapture& capture, const std::vector<std::int64_t>& wanted, const cv::Rect& want,
                  std::vector<cv::Mat>& crops, std::int64_t& reached) {
  std::int64_t at = -1;  // index of the frame the next read returns; -1 when unknown
  cv::Mat frame;
  for (const std::int64_t target : wanted) {
    if (at < 0 || at > target || target - at > kSeekGap) {
      capture.set(cv::CAP_PROP_POS_FRAMES, double(target));
      at = target;
    }
    while (at < target && capture.grab()) reached = at++;
    frame = cv::Mat();
    if (at < target || !capture.read(frame) || frame.empty()) {
      at = -1;
      crops.emplace_back();
      continue;
    }
    reached = at++;
    // Slicing semantics: a frame smaller than the arena gives a smaller crop, which then cannot be combined.
    crops.push_back(frame(want & cv::Rect(0, 0, frame.cols, frame.rows)).clone());
  }
}

// Whether enough of the sample positions lie within the frames read (every
// position up to the furthest frame read counts as read) to make a background.
bool enough_read(const std::vector<std::int64_t>& positions, int sample_count, std::int64_t reached,
                 const std::vector<cv::Mat>& crops) {
  const auto readable = std::count_if(positions.begin(), positions.end(), [&](std::int64_t p) { return p <= reached; });
  return !crops.empty() && std::size_t(readable) >= std::size_t(std::max(15, sample_count / 3));
}

constexpr const char* kTooFewFrames = "Insufficient readable frames to build the arena background";

// The wanted frames' crops read in runs, each started by a seek, where the
// clip's key frames let a seek skip decoding frames that reading on from the
// sample before would decode. False (nothing read) when the clip offers no
// such seek; the crops come in the wanted frames' order, empty where a frame
// did not read.
bool read_samples_seeking(cv::VideoCapture& capture, const std::string& video, const std::vector<std::int64_t>& wanted,
                          std::int64_t frame_count, const cv::Rect& want, std::vector<cv::Mat>& crops,
                          std::int64_t& reached) {
  if (wanted.size() < 2 || capture.getBackendName() != "FFMPEG") return false;
  // Samples further apart than the long-stretch gap are sought anyway: the
  // packets of a clip that long are not worth reading for it.
  bool near = false;
  for (std::size_t i = 1; i < wanted.size(); ++i) near = near || wanted[i] - wanted[i - 1] <= kSeekGap;
  if (!near) return false;
  const video::KeyFrames keys = video::key_frames(video);
  // A file whose packets are not its frames one for one is read straight through.
  if (keys.packets != frame_count || keys.keys.empty() || keys.keys.front() != 0) return false;
  const std::vector<std::size_t> starts = video::seek_run_starts(wanted, keys.keys);
  if (starts.size() < 2) return false;
  for (std::size_t r = 0; r < starts.size(); ++r) {
    const std::size_t end = r + 1 < starts.size() ? starts[r + 1] : wanted.size();
    read_samples(capture, {wanted.begin() + std::ptrdiff_t(starts[r]), wanted.begin() + std::ptrdiff_t(end)}, want,
                 crops, reached);
  }
  return true;
}

// The frames the median is made of: at most kKeptCrops of the sample
// positions, spread over them, ascending.
std::vector<std::int64_t> median_frames(const std::vector<std::int64_t>& positions) {
  std::vector<std::int64_t> wanted;
  const std::size_t n = positions.size(), k = std::min(kKeptCrops, n);
  for (std::size_t i = 0; i < k; ++i) {
    const std::int64_t p = positions[k == 1 ? 0 : i * (n - 1) / (k - 1)];
    if (wanted.empty() || wanted.back() != p) wanted.push_back(p);
  }
  return wanted;
}

cv::Mat background_pass(cv::VideoCapture& capture, const std::string* video, const ArenaRect& rect,
                        std::int64_t frame_count, int sample_count) {
  const auto positions = background_positions(frame_count, sample_count);
  const std::vector<std::int64_t> wanted = median_frames(positions);
  std::vector<cv::Mat> crops;
  crops.reserve(wanted.size());
  const cv::Rect want(rect.x1, rect.y1, rect.x2 - rect.x1, rect.y2 - rect.y1);
  std::int64_t reached = -1;  // the furthest frame read
  if (!video || !read_samples_seeking(capture, *video, wanted, frame_count, want, crops, reached))
    read_samples(capture, wanted, want, crops, reached);
  crops.erase(std::remove_if(crops.begin(), crops.end(), [](const cv::Mat& c) { return c.empty(); }), crops.end());
  if (!enough_read(positions, sample_count, reached, crops)) throw std::runtime_error(kTooFewFrames);
  return median_of(crops);
}

}  // namespace

cv::Mat build_background(cv::VideoCapture& capture, const ArenaRect& rect, std::int64_t frame_count, int sample_count) {
  return background_pass(capture, nullptr, rect, frame_count, sample_count);
}

cv::Mat build_background(cv::VideoCapture& capture, const std::string& video, const ArenaRect& rect,
                         std::int64_t frame_count, int sample_count) {
  return background_pass(capture, &video, rect, frame_count, sample_count);
}

}  // namespace zorvela::dedor_identity
