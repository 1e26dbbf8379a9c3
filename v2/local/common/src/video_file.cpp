#include "common/video_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <opencv2/videoio.hpp>

#include "base/cpu_count.h"

namespace zorvela::video {

bool open_video_file(cv::VideoCapture& capture, const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && capture.open(path, cv::CAP_FFMPEG) &&
         capture.isOpened();
}

int plain_reader_threads() {
  static const int count = static_cast<int>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
  return count;
}

bool seek_to_frame(cv::VideoCapture& capture, std::int64_t& position, std::int64_t frame, std::int64_t max_grabs) {
  if (position >= 0 && frame >= position && frame - position <= max_grabs) {
    while (position < frame) {
      if (!capture.grab()) {
        position = -1;
        break;
      }
      ++position;
    }
    if (position == frame) return true;
  }
  const bool ok = capture.set(cv::CAP_PROP_POS_FRAMES, static_cast<double>(frame));
  position = ok ? frame : -1;
  return ok;
}

FrameSeekCapture::FrameSeekCapture() : capture_(std::make_unique<cv::VideoCapture>()) {}
FrameSeekCapture::~FrameSeekCapture() = default;

bool FrameSeekCapture::open(const std::string& path, std::int64_t max_grabs) {
  path_ = path;
  max_grabs_ = max_grabs;
  position_ = 0;
  // FFmpeg only: a damaged file it refuses would otherwise go to GStreamer,
  // whose AVI demuxer now and then never returns from the open.
  if (later_picture_smaller(path) || !open_video_file(*capture_, path)) {
    capture_->release();
    return false;
  }
  index_lands_ = index_seeks_land(path) && index_stamps_count_frames(path, capture_->get(cv::CAP_PROP_FPS),
                                                                     capture_->get(cv::CAP_PROP_FRAME_COUNT));
  return true;
}

bool FrameSeekCapture::opened() const { return capture_->isOpened(); }

bool FrameSeekCapture::seek(std::int64_t frame) {
  if (frame < 0) return false;
  // Near the start a reader opened again reads on about as cheaply, and as
  // a plain read does: OpenCV's seek there decodes nothing before the frame,
  // so a damaged picture's concealment keeps another picture's pixels.
  const bool near_start = frame <= max_grabs_ && (position_ < 0 || frame < position_);
  if (index_lands_ && !near_start) return seek_to_frame(*capture_, position_, frame, max_grabs_);
  if (position_ < 0 || frame < position_) {
    position_ = -1;
    if (!open_video_file(*capture_, path_)) return false;
    position_ = 0;
  }
  // Read, not grabbed: the reader's conversion of a frame depends on the
  // frames it converted before.
  for (cv::Mat skipped; position_ < frame; ++position_)
    if (!capture_->read(skipped)) {
      position_ = -1;
      return false;
    }
  return true;
}

bool FrameSeekCapture::read(cv::Mat& frame) {
  const bool ok = capture_->read(frame);
  position_ = ok && position_ >= 0 ? position_ + 1 : -1;
  return ok;
}

double FrameSeekCapture::get(int property) const { return capture_->get(property); }

KeyFrames key_frames(const std::string& path) {
  KeyFrames out;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return out;
  // The packets undecoded: reading them costs a small part of a decode.
  cv::VideoCapture raw;
  if (!raw.open(path, cv::CAP_FFMPEG, {cv::CAP_PROP_FORMAT, -1}) || !raw.isOpened()) return out;
  cv::Mat packet;
  for (; raw.read(packet); ++out.packets)
    if (raw.get(cv::CAP_PROP_LRF_HAS_KEY_FRAME) != 0) out.keys.push_back(out.packets);
  return out;
}

int whole_clip_runs(const std::string& path, std::int64_t frames) {
  const KeyFrames keys = key_frames(path);
  // Runs side by side seek; where the index's seeks do not land they read
  // on from the start instead, each decoding all before its first frame.
  const bool every_key = index_seeks_land(path) && keys.packets > 0 && keys.packets >= frames &&
                         keys.keys.size() == static_cast<std::size_t>(keys.packets);
  return every_key ? key_frame_clip_runs(frames, hardware_threads()) : 1;
}

int key_frame_clip_runs(std::int64_t frames, int processors) {
  const std::int64_t most = std::min<std::int64_t>(processors - 2, frames / kLeastRunFrames);
  return static_cast<int>(std::clamp<std::int64_t>(most, 1, 9));
}

int intra_clip_runs(std::int64_t frames, int processors) {
  const std::int64_t most = std::min<std::int64_t>(processors - 2, frames / kLeastIntraRunFrames);
  return static_cast<int>(std::clamp<std::int64_t>(most, 1, 12));
}

std::int64_t seek_decodes_from(const std::vector<std::int64_t>& keys, std::int64_t frame) {
  const std::int64_t landing = std::max<std::int64_t>(0, frame - kSeekLead);
  const auto after = std::upper_bound(keys.begin(), keys.end(), landing);
  return after == keys.begin() ? 0 : *(after - 1);
}

std::vector<std::size_t> seek_run_starts(const std::vector<std::int64_t>& samples,
                                         const std::vector<std::int64_t>& keys, std::int64_t min_skip) {
  std::vector<std::size_t> starts;
  if (samples.empty()) return starts;
  starts.push_back(0);
  for (std::size_t i = 1; i < samples.size(); ++i)
    if (seek_decodes_from(keys, samples[i]) - (samples[i - 1] + 1) >= min_skip) starts.push_back(i);
  return starts;
}

}  // namespace zorvela::video
