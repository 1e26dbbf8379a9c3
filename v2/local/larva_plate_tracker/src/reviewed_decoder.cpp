/*
 * Turns one frame's batch of well crops into one record for each well. A first network run covers
 * the local inputs, and its logits are decoded on the calling thread or in chunks through an
 * executor. Wells whose evidence asks for it get a second run on the global inputs, and the two
 * poses are weighed against each other. The result is then oriented against the well's last found
 * keypoints, which the caller's history carries from frame to frame. Row i means the same well in
 * logits, inputs, results and history, so chunking must keep the order.
 */
#include "larva_plate_tracker/reviewed_decoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "base/pyvalue.h"
#include "common/onnx_session.h"
#include "larva_plate_tracker/entry.h"
#include "larva_pose_runtime/decoder.h"
#include "larva_pose_runtime/pose.h"
#include "larva_pose_runtime/selection.h"
#include "rows.h"

namespace zorvela::larva_plate_tracker {

using namespace batch_rows;

namespace {

using larva_pose::Planes;
using larva_pose::Record;

// Row k of the copy is row rows[k] of the batch. One stride serves both source and copy, so the
// batch must hold its rows without gaps, and each index must lie inside it.
cv::Mat selected_rows(const cv::Mat& batch, const std::vector<int>& rows) {
  std::vector<int> sizes(batch.size.p, batch.size.p + batch.dims);
  sizes[0] = static_cast<int>(rows.size());
  cv::Mat out(batch.dims, sizes.data(), batch.type());
  const std::size_t row_bytes = batch.step[0];
  for (std::size_t k = 0; k < rows.size(); ++k)
    std::memcpy(out.data + k * row_bytes, batch.data + static_cast<std::size_t>(rows[k]) * row_bytes, row_bytes);
  return out;
}

}  // namespace

cv::Mat network_logits(onnx::InferenceSession& session, const cv::Mat& inputs) {
  std::vector<cv::Mat> outputs = session.run(session.get_inputs().at(0).name, inputs);
  if (outputs.empty()) throw std::runtime_error("the pose network returned no output");
  cv::Mat logits = outputs[0];
  // Whatever depth the network returns, callers get 32-bit floats in one unbroken block.
  if (logits.depth() != CV_32F) outputs[0].convertTo(logits, CV_32F);
  if (!logits.isContinuous()) logits = logits.clone();
  return logits;
}

// Division rounded up: 10 rows for 4 workers give (10 + 3) / 4 = 3, so chunks of 3, 3, 3 and 1. No
// rows still give 1, which keeps the stepping loop in candidate_chunks from standing still.
std::int64_t chunk_size(std::int64_t rows, std::int64_t workers) {
  workers = std::max<std::int64_t>(1, workers);
  return std::max<std::int64_t>(1, (rows + workers - 1) / workers);
}

namespace {

std::vector<Chunk> candidate_chunks(const cv::Mat& logits, const cv::Mat& inputs, const DecoderExecutor& executor,
                                    bool probabilities) {
  const int rows = std::min(logits.size[0], inputs.size[0]);
  const int size = static_cast<int>(chunk_size(rows, executor.max_workers()));
  std::vector<Chunk> chunks;
  for (int start = 0; start < rows; start += size) {
    const int end = std::min(rows, start + size);
    chunks.push_back({rows_view(logits, start, end), rows_view(inputs, start, end), probabilities});
  }
  return chunks;
}

// Joins the parts in the order they came, so record i belongs to row i only while the executor
// returns its parts in chunk order.
std::vector<Record> gathered(std::vector<std::vector<Record>> parts) {
  std::vector<Record> out;
  for (auto& part : parts)
    for (auto& r : part) out.push_back(std::move(r));
  return out;
}

}  // namespace

std::vector<Record> decode_candidates(const cv::Mat& logits, const cv::Mat& inputs, DecoderExecutor* executor,
                                      bool probabilities) {
  const int rows = std::min(logits.size[0], inputs.size[0]);
  std::vector<Record> out;
  if (!executor) {
    for (int i = 0; i < rows; ++i)
      out.push_back(decode_candidate(rows_view(logits, i, i + 1), rows_view(inputs, i, i + 1), probabilities));
    return out;
  }
  // An empty batch never reaches the executor.
  if (rows == 0) return out;
  return gathered(executor->map(candidate_chunks(logits, inputs, *executor, probabilities)));
}

namespace {

// Network threads of a frame's second pass at most.
constexpr std::size_t kSecondPassThreads = 4;

// One frame from its first pass's results.
std::vector<Record> decode_frame(onnx::InferenceSession& session, const std::vector<Record>& local,
                                 const cv::Mat& inputs, History& previous, const cv::Mat* global_inputs,
                                 DecoderExecutor* executor) {
  // Holds well indices in rising order. If wells 1 and 3 need the second pass, this is {1, 3}:
  // selected row 0 is well 1, and global[1] belongs to well 3.
  std::vector<int> fallback_rows;
  for (std::size_t i = 0; i < local.size(); ++i)
    if (larva_pose::pose_requires_global_fallback(larva_pose::pose_evidence(local[i])))
      fallback_rows.push_back(static_cast<int>(i));
  // A slot left empty means the well keeps its local pose, either because it needed no second pass
  // or because no global inputs were given.
  std::vector<std::optional<Record>> fallback(local.size());
  if (global_inputs && !fallback_rows.empty()) {
    const cv::Mat selected = selected_rows(*global_inputs, fallback_rows);
    cv::Mat global_logits;
    {
      // A frame's second pass is a well or two: one thread to a well, since
      // sharing one well's rows wakes the session's idle threads at every
      // layer, which took several times the network's own work (the same floats).
      const onnx::ThreadBudget budget(
          static_cast<int>(std::min<std::size_t>(fallback_rows.size(), kSecondPassThreads)));
      // The logits are declared outside the braces so that they outlive the thread budget, which
      // ends before decoding starts.
      global_logits = network_logits(session, selected);
    }
    const std::vector<Record> global = decode_candidates(global_logits, selected, executor);
    for (std::size_t k = 0; k < global.size() && k < fallback_rows.size(); ++k) {
      const int i = fallback_rows[k];
      const Planes channels = row_planes(*global_inputs, i);
      auto reconciled = larva_pose::reconcile_closed_loop_with_local_endpoint(
          local[static_cast<std::size_t>(i)], global[k], channels, larva_pose::ORIENTATION_PROFILE);
      // Without a reconciled pose the plain global one stands as the candidate.
      fallback[static_cast<std::size_t>(i)] = reconciled ? std::move(*reconciled) : global[k];
    }
  }
  // Every network run and executor call of the frame has returned: from here on the history may change.
  if (previous.size() < local.size()) previous.resize(local.size());
  std::vector<Record> out;
  out.reserve(local.size());
  for (std::size_t i = 0; i < local.size(); ++i) {
    Record r;
    if (fallback[i]) {
      r = larva_pose::choose_local_or_global_pose(local[i], *fallback[i]);
    } else {
      r = local[i];
      r.set("background_source", "local_temporal_background");
    }
    // Null until the well has had a found pose. It points into the history slot, so it must be
    // used before that slot is replaced below.
    const cv::Mat* before = previous[i] ? &*previous[i] : nullptr;
    if (auto flipped = larva_pose::stabilize_pose_orientation(r, before)) r = std::move(*flipped);
    // A well that is lost keeps its old keypoints, so its next found pose is compared with the
    // last found one, however many frames ago.
    if (found_of(r)) {
      cv::Mat k;
      // Taken after any flip, so the next frame is compared with the corrected orientation.
      r.at("keypoints_xy").as_mat().convertTo(k, CV_32F);
      previous[i] = k.clone();
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

// If a network run or the executor throws, the history is still as it was, so the same frame can
// be decoded again from the same state.
std::vector<Record> decode_batch(onnx::InferenceSession& session, const cv::Mat& inputs, History& previous,
                                 const cv::Mat* global_inputs, DecoderExecutor* executor) {
  return decode_frame(session, decode_candidates(network_logits(session, inputs), inputs, executor), inputs, previous,
                      global_inputs, executor);
}

std::int64_t decoder_worker_count(const json::Value& task, std::int64_t well_count, unsigned logical_cpus) {
  if (task.is_object() && task.contains("fry_pose_decoder_workers") && !task.at("fry_pose_decoder_workers").is_null()) {
    const json::Value& v = task.at("fry_pose_decoder_workers");
    // Stays empty when the task's value can't be read as a number, and the choice then falls to
    // the processor count below.
    std::optional<std::int64_t> n;
    // A whole decimal text: int() alone would also read digit-group underscores.
    if (v.is_string() && v.get_ref<const std::string&>().find('_') == std::string::npos) {
      const std::string& text = v.get_ref<const std::string&>();
      n = py::parse_int(text);
      // A whole number past 64 bits is still a count, cut down below.
      if (!n && py::is_int_literal(text)) n = py::parse_float(text).value_or(0) < 0 ? INT64_MIN : INT64_MAX;
    } else if (v.is_boolean() || v.is_number()) {
      n = py::to_int(v);
      if (!n && v.is_number_unsigned()) n = INT64_MAX;
      // Finite numbers too large for 64 bits keep their sign and go to the nearest limit; infinity
      // and NaN leave the count unset.
      if (!n && v.is_number_float() && std::isfinite(v.get<double>())) n = v.get<double>() < 0 ? INT64_MIN : INT64_MAX;
    }
    // With 24 wells, a request for 40 gives 16, and 0 or -3 gives 1.
    if (n) return std::max<std::int64_t>(1, std::min<std::int64_t>({16, well_count, *n}));
  }
  // With 24 wells, 16 logical processors give 8 workers. An unknown count of 0 is raised to 1,
  // halves to 0 and ends as 1.
  const std::int64_t cpus = std::max<std::int64_t>(1, logical_cpus);
  return std::max<std::int64_t>(1, std::min<std::int64_t>({12, well_count, cpus / 2}));
}

}  // namespace zorvela::larva_plate_tracker
