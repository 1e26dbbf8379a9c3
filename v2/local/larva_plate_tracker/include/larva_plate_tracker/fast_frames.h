#pragma once
// The fast decoder's frame loop, with frames in flight: a frame's decode
// needs that frame and its block's background alone, so the next frames are
// read, cropped, run through the network and decoded on a few workers (each
// with a session of its own) while the run's thread writes the records,
// previews and progress in frame order. The backgrounds are sampled on
// readers of their own beside the frames.
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "larva_plate_runtime/run.h"
#include "larva_plate_tracker/wells.h"

namespace zorvela::onnx {
class InferenceSession;
}
namespace zorvela::track_file {
class TrackWriter;
}

namespace zorvela::larva_plate_tracker {

struct FastFrames {
  const larva_plate::RunRequest* request = nullptr;
  // The run's reader, at the video's start; the frames are read from it in order.
  larva_plate::VideoReader* capture = nullptr;
  // Another reader of the same video (nullptr when it does not open).
  std::function<std::unique_ptr<larva_plate::VideoReader>()> open_reader;
  // The first worker's session, and a maker of one more for each further worker.
  onnx::InferenceSession* session = nullptr;
  std::function<std::shared_ptr<onnx::InferenceSession>()> make_session;
  int workers = 1;         // frames worked on side by side
  int worker_threads = 1;  // each worker's network threads
  const std::vector<Well>* wells = nullptr;
  std::int64_t total = 0, width = 0, height = 0, per_block = 1;
  double fps = 0.0;
  std::string model_sha256, provider, decoder_id;
  std::vector<std::unique_ptr<track_file::TrackWriter>>* writers = nullptr;
  std::vector<std::int64_t>* valid_counts = nullptr;
  std::function<void(std::int64_t processed)> report_progress;  // after each frame
  std::function<void()> check_cancelled;   // throws when the run is cancelled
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
bool track_fast_frames(const FastFrames& run);

}  // namespace zorvela::larva_plate_tracker
