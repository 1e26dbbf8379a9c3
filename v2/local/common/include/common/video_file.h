#pragma once
// Opening a recorded video the way the trackers do.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace cv {
class Mat;
class VideoCapture;
}  // namespace cv

namespace zorvela::video {

// Only an existing regular file reaches the decoder, and only through the
// FFmpeg back end: left to OpenCV's choice, a device or a folder goes to
// GStreamer or the image-sequence reader.
bool open_video_file(cv::VideoCapture& capture, const std::string& path);

// The threads OpenCV's reader gives its FFmpeg decoder: the processors
// online, whatever the process's affinity. A damaged H.264 picture's
// concealment depends on the decoder's frame threads, so a reader that must
// give a plain read's pixels decodes with as many.
int plain_reader_threads();

// Makes `frame` the one capture's next read gives. position is the frame the
// next read gives (-1 when unknown) and is kept up to date. OpenCV's seek
// lands before the frame and decodes forward to it, so a step of at most
// max_grabs frames forward is taken as plain grabs from where the reader is;
// a grab that fails falls back to the seek. Returns what the seek (or the
// grabs) reported.
bool seek_to_frame(cv::VideoCapture& capture, std::int64_t& position, std::int64_t frame, std::int64_t max_grabs = 24);

// Whether a seek through the container's index lands where a plain read
// from the start gives that frame. An AVI file's frames after a seek are
// numbered by its index's entries, so one whose index does not name one for
// one the frame chunks a walk of its `movi` list finds (an entry or a chunk
// header damaged, a chunk the index leaves out) does not; nor does a clip
// of pictures each coded on its own with one a plain reader's decoder
// refuses by its headers (the plain read drops it or stops there, a seek
// past it lands by its timestamp), nor a stream with no index at all. Any
// other file does as far as its container tells. Each file (its identity, size and change time) is looked
// at once a process: every reader of it asks.
bool index_seeks_land(const std::string& path);

// Whether a clip of pictures each coded on its own holds, after its first,
// one narrower or shorter than the first: OpenCV's reader converts every
// picture at the first one's size, reading past that one's planes' ends, so
// no read through it is sound. False for any other file.
bool later_picture_smaller(const std::string& path);

// Whether a reader that numbers an AVI file's frames by their time stamps at
// `fps` frames a second, and counts `frames` of them, numbers them as its
// index does: one tick a frame from 0, as many as the index's entries (a
// damaged rate, start or length in the headers makes its seeks land
// elsewhere). True for any other file.
bool index_stamps_count_frames(const std::string& path, double fps, double frames);

// A cv::VideoCapture, opened as open_video_file opens it, whose seek makes
// the next read give the frame a plain read from the start gives there:
// seek_to_frame where its index seeks land, else reading on from where the
// reader is, or from its start opened again. A clip later_picture_smaller
// names does not open.
class FrameSeekCapture {
 public:
  FrameSeekCapture();
  ~FrameSeekCapture();
  FrameSeekCapture(const FrameSeekCapture&) = delete;
  FrameSeekCapture& operator=(const FrameSeekCapture&) = delete;
  bool open(const std::string& path, std::int64_t max_grabs = 24);
  bool opened() const;
  bool seek(std::int64_t frame);
  bool read(cv::Mat& frame);
  double get(int property) const;

 private:
  std::string path_;
  std::unique_ptr<cv::VideoCapture> capture_;
  std::int64_t position_ = 0;  // the frame the next read gives; -1 when unknown
  std::int64_t max_grabs_ = 24;
  bool index_lands_ = true;
};

// A file's video packets as the demuxer gives them, without decoding: their
// count and the places of the key frames among them, in decoding order (a key
// frame that starts a closed group of pictures has the same place among the
// frames). Empty when the file does not open that way.
struct KeyFrames {
  std::int64_t packets = 0;
  std::vector<std::int64_t> keys;
};
KeyFrames key_frames(const std::string& path);

// OpenCV's seek to a frame first lands this many frames before it, then
// decodes forward: the decoding starts at the last key frame at or before
// that place (0 when none is known).
inline constexpr std::int64_t kSeekLead = 16;
std::int64_t seek_decodes_from(const std::vector<std::int64_t>& keys, std::int64_t frame);

// The runs side by side a short clip of `frames` frames read whole is
// decoded in. When every packet is a key frame, up to nine: all the
// processors but two, at least one (the runs' callers do little else
// meanwhile; more than nine were no faster here), each at least
// kLeastRunFrames long, as each run after the first also decodes the
// kSeekLead frames its seek lands before its first and the frame before
// that (its seek's check): nine runs of a 300-frame clip decoded it about
// 1.5 times, five were faster in processor and wall time. Otherwise one,
// straight through, as a further run's seek would decode a stretch from the
// key frame before it.
inline constexpr std::int64_t kLeastRunFrames = 3 * (kSeekLead + 1);
int whole_clip_runs(const std::string& path, std::int64_t frames);
// The same for a clip whose frames are all key frames, on `processors`.
int key_frame_clip_runs(std::int64_t frames, int processors);

// The runs side by side a short clip of `frames` frames each coded on its
// own (see IntraFrames, whose seeks decode nothing before their frame) is
// decoded in: all the processors but two, at most twelve, each at least
// kLeastIntraRunFrames long (a run's seek and the frame before its first,
// its check, cost about one frame's decoding).
inline constexpr std::int64_t kLeastIntraRunFrames = 24;
int intra_clip_runs(std::int64_t frames, int processors);

// Ascending sample frames read by one reader that steps on from each to the
// next or seeks: the samples it seeks to (their places; the first, always).
// A seek is taken only where it decodes from a key frame at least min_skip
// frames past the frame after the sample before, so that it skips more
// decoding than it costs.
std::vector<std::size_t> seek_run_starts(const std::vector<std::int64_t>& samples,
                                         const std::vector<std::int64_t>& keys, std::int64_t min_skip = 8);

}  // namespace zorvela::video
