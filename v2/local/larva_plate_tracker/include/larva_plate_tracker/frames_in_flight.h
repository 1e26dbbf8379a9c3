#pragma once
// The frame loop with frames in flight. The next frames are read, cropped
// and run through the network on a few workers while the run's thread works
// on the current one; the backgrounds are sampled on readers of their own
// beside the frames.
//
// - The fast decoder's frame needs that frame and its block's background
//   alone, so the workers (each with a session of its own) decode it too and
//   the run's thread only writes the records, previews and progress.
// - The reviewed decoder's frame reads the wells' history of the frame
//   before, so the workers stop at the frame's network output through the
//   decoder's logistic (and its second-pass inputs against the whole video's
//   background); the run's thread decodes the frames one after another in
//   frame order.
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "larva_plate_runtime/run.h"
#include "larva_plate_tracker/wells.h"
#include "larva_pose_runtime/record.h"

namespace zorvela::onnx {
class InferenceSession;
}
namespace zorvela::track_file {
class TrackWriter;
}

namespace zorvela::larva_plate_tracker {

struct InFlightRun {
  const larva_plate::RunRequest* request = nullptr;
  // The run's reader, at the video's start; the frames are read from it in order.
  larva_plate::VideoReader* capture = nullptr;
  // Another reader of the same video (nullptr when it does not open).
  std::function<std::unique_ptr<larva_plate::VideoReader>()> open_reader;
  // The video's file, whose packets tell how a clip kept whole is read.
  std::string video_path;
  // The first worker's session (the run's own, which the reviewed decoder's
  // workers leave to its second pass), and a maker of one more for each
  // further worker.
  onnx::InferenceSession* session = nullptr;
  std::function<std::shared_ptr<onnx::InferenceSession>()> make_session;
  int workers = 1;         // frames worked on side by side
  int worker_threads = 1;  // each worker's network threads (0: the session's own)
  const std::vector<Well>* wells = nullptr;
  std::int64_t total = 0, width = 0, height = 0, per_block = 1;
  double fps = 0.0;
  std::string model_sha256, provider, decoder_id;
  std::vector<std::unique_ptr<track_file::TrackWriter>>* writers = nullptr;
  std::vector<std::int64_t>* valid_counts = nullptr;
  std::function<void(std::int64_t processed)> report_progress;  // after each frame
  std::function<void()> check_cancelled;                        // throws when the run is cancelled
  // The reviewed decoder, when set: called on the run's thread for each
  // frame in order with the frame's network output put through the
  // decoder's logistic (larva_pose::to_pose_probabilities), its inputs and
  // its inputs against the whole video's background. It calls
  // first_pass_done once the frame's first pass is decoded (again on a
  // decode made again: only the first call counts).
  std::function<std::vector<larva_pose::Record>(const cv::Mat& probabilities, const cv::Mat& inputs,
                                                const cv::Mat& global_inputs,
                                                const std::function<void()>& first_pass_done)>
      decode_reviewed;
  // Optional, with decode_reviewed: called on the run's thread before a
  // frame is decoded, with the next frame's (of the same block)
  // probabilities and inputs, so that its decode starts behind this one's.
  // Every failure of that frame still comes at that frame.
  std::function<void(const cv::Mat& probabilities, const cv::Mat& inputs)> start_reviewed;
};

// The failures of a frame, in either loop's words.
std::runtime_error unreadable_frame(std::int64_t index);
// Throws unless there is a result for every well.
void require_every_well(std::size_t results, std::size_t wells);

// The whole frame loop: the records, previews, progress and cancellation
// checks, and the first failure at the same frame, as the one-frame-at-a-time
// loop gives them (the whole-video background first, then per block its own
// background and its frames). False, with nothing done, when the further
// readers do not open: the caller then runs its own loop.
bool track_frames_in_flight(const InFlightRun& run);

}  // namespace zorvela::larva_plate_tracker
