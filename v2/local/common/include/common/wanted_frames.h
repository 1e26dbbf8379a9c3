#pragma once
// The frames of an H.264 clip decoded straight through FFmpeg, with the
// pixels cv::VideoCapture's read gives (the same decoder and the same colour
// conversion): a few wanted frames, or every frame in order with the colour
// conversion spread over threads. Each decoder runs on one thread: OpenCV's
// reader decodes on frame threads, whose concealment of a damaged picture
// varies from run to run and which decode some damaged streams otherwise
// than one thread, with no error told. Of a damaged stream these frames are
// the same on every read and every machine: a plain read's on one thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cv {
class Mat;
}

namespace zorvela::video {

// The wanted frames (strictly ascending places among the frames as a reader
// from the file's start numbers them), each handed once to take(i, frame), i
// its place in `wanted`; frame is valid only during the call. Every picture
// up to the IDR picture after the last wanted frame is decoded and checked,
// wanted or not: one let go undecoded could be one whose damage drops or
// shifts a plain read's frames after it. So are the packets after that IDR
// picture until the frames before it have come out: a plain read that fails
// on one of those still holds them for reordering and never gives them. The runs of frames between IDR
// pictures (none of which refers to a picture before it) are decoded side by
// side (as many as the cores), on decoders and threads of their own, so take
// may run on any of these threads, never on two at once. False when the file
// is not read this way (not H.264; not frame_count packets, each a picture
// with its own time stamp; turned for display) or when a picture decoded
// fails to decode, comes out damaged, or does not come out in its place
// among the frames (a plain read's frames after it are others). Frames may
// have been handed on before a failure: the caller keeps them only when true
// comes back.
bool read_wanted_frames(const std::string& path, std::int64_t frame_count, const std::vector<std::int64_t>& wanted,
                        const std::function<void(std::size_t, const cv::Mat&)>& take);

// The video stream's frame count and picture size as the file's header gives
// them, without decoding anything (OpenCV's reader gives the same count where
// the header has one); zeros when the file does not open or has no count.
struct StreamHeader {
  std::int64_t frames = 0;
  int width = 0, height = 0;
};
StreamHeader stream_header(const std::string& path);

// Whether the clip's first picture is shown cropped from its top or left
// (its shown part does not begin at the decoded picture's first row and
// column): OpenCV's reader converts such a picture past its planes' ends.
// False when the file is no video whose first picture decodes from its
// first packets.
bool cropped_from_top_or_left(const std::string& path);
// The refusal every lane gives such a clip before OpenCV's reader opens it:
// "Cannot read video: <path>: its picture is cropped from the top or left;
// re-encode it without cropping". None for any other file.
std::optional<std::string> cropped_picture_refusal(const std::string& path);

// The frames of a clip each coded on its own (a codec of single pictures,
// every frame a key frame in the container's index, such as MJPG in AVI),
// with the pixels cv::VideoCapture's read gives: a seek lands on its frame
// and decodes nothing before it, where OpenCV's seek decodes the frames
// before its target. Strict: a picture with an error in its stream does
// not read (a plain reader would conceal it), so a caller can go back to a
// plain reader for such a clip.
class IntraFrames {
 public:
  IntraFrames();
  ~IntraFrames();
  IntraFrames(const IntraFrames&) = delete;
  IntraFrames& operator=(const IntraFrames&) = delete;
  // False when the file is not such a clip of frame_count frames (in AVI,
  // also where its index does not name each frame's own chunk).
  bool open(const std::string& path, std::int64_t frame_count);
  // The next read gives `frame`; false (and nothing reads until a seek
  // that lands) when it cannot, and for every frame from the first picture
  // whose headers a plain reader's decoder refuses (its read drops that
  // picture or stops there, so its frames from there on are others).
  bool seek(std::int64_t frame);
  // The next frame into frame, as cv::VideoCapture::read gives it; false at
  // the end, at that first refused picture, or where the picture does not
  // decode cleanly.
  bool read(cv::Mat& frame);
  // The same as a view of the reader's own picture, without the copy: valid
  // until its next read or seek.
  bool read_view(cv::Mat& frame);
  std::int64_t frames() const;
  double fps() const;
  int width() const;
  int height() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Whether the file is such a clip of frame_count frames (its header and
// index alone are read).
bool intra_frames_clip(const std::string& path, std::int64_t frame_count);

}  // namespace zorvela::video
