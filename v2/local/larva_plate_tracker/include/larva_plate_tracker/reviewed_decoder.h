#pragma once
// The reviewed decoder of the older plate lane: the pose runtime's full
// anatomical decoder per well, a second pass on the whole-video background for
// doubtful wells, and head/tail orientation kept against each well's history.
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "base/json.h"
#include "larva_pose_runtime/record.h"

namespace zorvela::onnx {
class InferenceSession;
}

namespace zorvela::larva_plate_tracker {

// A run of consecutive wells: their logits rows and input rows, each copied
// into one contiguous N x C x S x S array. The logits may have been put
// through the decoder's logistic already (larva_pose::pose_probabilities).
struct Chunk {
  cv::Mat logits, inputs;
  bool probabilities = false;
};

// Decodes chunks, keeping their order; the run's executors implement it.
class DecoderExecutor {
 public:
  virtual ~DecoderExecutor() = default;
  virtual int max_workers() const = 0;
  virtual std::vector<std::vector<larva_pose::Record>> map(const std::vector<Chunk>& chunks) = 0;
};

// Last found keypoints of each well (float32 3 x 2), empty until the first.
using History = std::vector<std::optional<cv::Mat>>;

// The unsigned contrast's mean over a body below which the block's
// background holds it (the selection's bar for a body is 0.2).
inline constexpr double STILL_CONTRAST_AT_MOST = 0.1;

// Whether a candidate record is a larva the block's background holds: a
// neural body the network shows plainly with no contrast over it.
bool held_by_background(const larva_pose::Record& candidate);

// One well: decode_pose with the lane's options, then the dark-foreground
// refinement (the row's probabilities when `probabilities`, else its logits).
// A well whose every candidate failed only for want of contrast, one of them
// held_by_background, is decoded again on the network's own candidates
// without the contrast (its record then has background_held_body true).
larva_pose::Record decode_candidate(const cv::Mat& logits_row, const cv::Mat& input_row, bool probabilities = false);
// Every row of a chunk, in order (the job a worker runs).
std::vector<larva_pose::Record> decode_candidate_chunk(const Chunk& chunk);
// Every row, in the calling thread (executor null) or in chunks of
// ceil(rows / workers) through the executor.
std::vector<larva_pose::Record> decode_candidates(const cv::Mat& logits, const cv::Mat& inputs,
                                                  DecoderExecutor* executor, bool probabilities = false);
// The chunk sizes decode_candidates uses: ceil(rows / workers), at least 1.
std::int64_t chunk_size(std::int64_t rows, std::int64_t workers);

// The network's first output for a batch, float32 and contiguous.
cv::Mat network_logits(onnx::InferenceSession& session, const cv::Mat& inputs);

// One frame. `previous` changes only after every network run and executor
// call of the frame returned, so a frame decoded again is exact.
std::vector<larva_pose::Record> decode_batch(onnx::InferenceSession& session, const cv::Mat& inputs, History& previous,
                                             const cv::Mat* global_inputs, DecoderExecutor* executor);
// Decoder workers of a task: fry_pose_decoder_workers by int() rules (1..16,
// at most one per well), else half the processors (at most 12 and the wells).
std::int64_t decoder_worker_count(const json::Value& task, std::int64_t well_count, unsigned logical_cpus);

}  // namespace zorvela::larva_plate_tracker
