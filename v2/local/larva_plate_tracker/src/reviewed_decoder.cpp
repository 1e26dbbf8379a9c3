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

namespace zorvela::larva_plate_tracker {

namespace {

using larva_pose::Planes;
using larva_pose::Record;

// The channel planes of one row of an N x C x S x S float32 array (views).
Planes row_planes(const cv::Mat& batch, int row) {
  const int channels = batch.size[1], s = batch.size[2], w = batch.size[3];
  Planes out;
  out.reserve(static_cast<std::size_t>(channels));
  for (int c = 0; c < channels; ++c) {
    const float* data = batch.ptr<float>() + (static_cast<std::size_t>(row) * channels + c) * static_cast<std::size_t>(s) * w;
    out.emplace_back(s, w, CV_32F, const_cast<float*>(data));
  }
  return out;
}

// Rows [begin, end) of an N x ... array, as a view: the rows are contiguous
// and every reader only reads them while the batch is alive.
cv::Mat rows_view(const cv::Mat& batch, int begin, int end) {
  std::vector<cv::Range> ranges(static_cast<std::size_t>(batch.dims), cv::Range::all());
  ranges[0] = cv::Range(begin, end);
  return batch(ranges);
}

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
  if (logits.depth() != CV_32F) outputs[0].convertTo(logits, CV_32F);
  if (!logits.isContinuous()) logits = logits.clone();
  return logits;
}

namespace {

bool found_of(const Record& r) {
  const auto* f = r.find("found");
  return f && f->truthy();
}

double number(const Record& r, const char* key) {
  const auto* v = r.find(key);
  return v ? v->as_double() : 0.0;
}

// The candidates of a well that was refused only for want of contrast and
// that the block's background holds (none when it was found, or refused
// for anything else).
std::vector<const Record*> held_candidates(const Record& r) {
  std::vector<const Record*> out;
  if (found_of(r)) return out;
  const auto* reason = r.find("rejection_reason");
  if (!reason || reason->as_text() != "insufficient_fixed_background_difference") return out;
  const auto* candidates = r.find("component_candidates");
  if (!candidates || !candidates->is_list()) return out;
  for (const auto& c : candidates->as_list())
    if (c.is_record() && held_by_background(c.as_record())) out.push_back(&c.as_record());
  return out;
}

// The first pass's record of the body a second pass chose (the same
// component: same source and label), if the background held it.
const Record* same_body(const std::vector<const Record*>& held, const Record& chosen) {
  const auto* label = chosen.find("label");
  if (!label) return nullptr;
  for (const Record* c : held)
    if (c->at("label").as_int() == label->as_int() && c->at("source").as_text() == chosen.at("source").as_text())
      return c;
  return nullptr;
}

}  // namespace

bool held_by_background(const Record& candidate) {
  const auto* source = candidate.find("source");
  if (!source || source->as_text() != "neural_body") return false;
  // No contrast over it at all, not merely a weak one: what moved a little
  // keeps its guard.
  if (number(candidate, "foreground_mean") >= STILL_CONTRAST_AT_MOST) return false;
  // Shown plainly: body and body line as strong as the selection asks of a
  // neural body that overrides, key points at least as sure as a pose that
  // needs no second look, and clear of the well's rim.
  return number(candidate, "body_mean") >= 0.9 && number(candidate, "centerline_peak") >= 0.65 &&
         number(candidate, "semantic_owner_score") >= 0.55 && number(candidate, "rim_fraction") < 0.15;
}

Record decode_candidate(const cv::Mat& logits_row, const cv::Mat& input_row, bool probabilities) {
  // Rows arrive as 1 x C x S x S arrays.
  const Planes channels = row_planes(input_row, 0);
  const cv::Mat head_appearance = larva_pose::head_appearance_from_channel(channels[1]);
  larva_pose::DecodeOptions o;
  o.body_threshold = BODY_THRESHOLD;
  o.foreground_evidence = &channels[2];
  o.head_appearance_evidence = &head_appearance;
  o.current_intensity = &channels[0];
  o.orientation_profile = larva_pose::ORIENTATION_PROFILE;
  o.enable_appearance_recovery = true;
  o.enable_independent_appearance_candidates = true;
  o.enable_neural_axis_pruning = false;
  cv::Mat stack;
  auto decode = [&](const larva_pose::DecodeOptions& options) {
    if (!probabilities) return larva_pose::decode_pose(row_planes(logits_row, 0), options);
    if (stack.empty()) {
      const cv::Mat row = logits_row.isContinuous() ? logits_row : logits_row.clone();
      stack = row.reshape(1, {row.size[1], row.size[2], row.size[3]});
    }
    return larva_pose::decode_pose_probabilities(stack, options);
  };
  Record result = decode(o);
  if (const auto held = held_candidates(result); !held.empty()) {
    // A larva that rested through the block is part of its background, so
    // there is no difference to weigh: the network's own body decides, and
    // only its own candidates compete (the appearance ones need contrast).
    // The body chosen must be one the first pass saw held, contrast and all.
    larva_pose::DecodeOptions still = o;
    still.foreground_evidence = nullptr;
    still.enable_appearance_recovery = false;
    still.enable_independent_appearance_candidates = false;
    Record again = decode(still);
    const auto* chosen = again.find("selected_component");
    const Record* first = found_of(again) && chosen && chosen->is_record() ? same_body(held, chosen->as_record()) : nullptr;
    if (first) {
      again.set("foreground_support", number(*first, "foreground_mean"));
      again.set("background_held_body", true);
      result = std::move(again);
    }
  }
  auto refined =
      larva_pose::refine_pose_with_dark_foreground(result, channels, larva_pose::ORIENTATION_PROFILE, &head_appearance);
  return refined ? std::move(*refined) : result;
}

std::vector<Record> decode_candidate_chunk(const Chunk& chunk) {
  std::vector<Record> out;
  const int rows = chunk.logits.size[0];
  out.reserve(static_cast<std::size_t>(rows));
  for (int i = 0; i < rows; ++i)
    out.push_back(
        decode_candidate(rows_view(chunk.logits, i, i + 1), rows_view(chunk.inputs, i, i + 1), chunk.probabilities));
  return out;
}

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
  if (rows == 0) return out;
  return gathered(executor->map(candidate_chunks(logits, inputs, *executor, probabilities)));
}

namespace {

// Network threads of a frame's second pass at most.
constexpr std::size_t kSecondPassThreads = 4;

// One frame from its first pass's results.
std::vector<Record> decode_frame(onnx::InferenceSession& session, const std::vector<Record>& local,
                                 const cv::Mat& inputs, History& previous, const cv::Mat* global_inputs,
                                 DecoderExecutor* executor, const std::function<void()>& first_pass_done = {}) {
  if (first_pass_done) first_pass_done();
  std::vector<int> fallback_rows;
  for (std::size_t i = 0; i < local.size(); ++i)
    if (larva_pose::pose_requires_global_fallback(larva_pose::pose_evidence(local[i])))
      fallback_rows.push_back(static_cast<int>(i));
  std::vector<std::optional<Record>> fallback(local.size());
  if (global_inputs && !fallback_rows.empty()) {
    const cv::Mat selected = selected_rows(*global_inputs, fallback_rows);
    cv::Mat global_logits;
    {
      // A frame's second pass is a well or two: one thread to a well, since
      // sharing one well's rows wakes the session's idle threads at every
      // layer, which took several times the network's own work (the same floats).
      const onnx::ThreadBudget budget(static_cast<int>(std::min<std::size_t>(fallback_rows.size(), kSecondPassThreads)));
      global_logits = network_logits(session, selected);
    }
    const std::vector<Record> global = decode_candidates(global_logits, selected, executor);
    for (std::size_t k = 0; k < global.size() && k < fallback_rows.size(); ++k) {
      const int i = fallback_rows[k];
      const Planes channels = row_planes(*global_inputs, i);
      auto reconciled = larva_pose::reconcile_closed_loop_with_local_endpoint(local[static_cast<std::size_t>(i)], global[k],
                                                                             channels, larva_pose::ORIENTATION_PROFILE);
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
    const cv::Mat* before = previous[i] ? &*previous[i] : nullptr;
    if (auto flipped = larva_pose::stabilize_pose_orientation(r, before)) r = std::move(*flipped);
    if (found_of(r)) {
      cv::Mat k;
      r.at("keypoints_xy").as_mat().convertTo(k, CV_32F);
      previous[i] = k.clone();
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

std::vector<Record> decode_batch(onnx::InferenceSession& session, const cv::Mat& inputs, History& previous,
                                 const cv::Mat* global_inputs, DecoderExecutor* executor) {
  return decode_frame(session, decode_candidates(network_logits(session, inputs), inputs, executor), inputs, previous,
                      global_inputs, executor);
}

std::vector<Record> decode_batch_probabilities(onnx::InferenceSession& session, const cv::Mat& probabilities,
                                               const cv::Mat& inputs, History& previous,
                                               const cv::Mat* global_inputs, DecoderExecutor* executor,
                                               const std::function<void()>& first_pass_done) {
  return decode_frame(session, decode_candidates(probabilities, inputs, executor, true), inputs, previous,
                      global_inputs, executor, first_pass_done);
}

bool submit_batch_probabilities(const cv::Mat& probabilities, const cv::Mat& inputs, DecoderExecutor& executor) {
  if (std::min(probabilities.size[0], inputs.size[0]) == 0) return false;
  executor.submit(candidate_chunks(probabilities, inputs, executor, true));
  return true;
}

std::vector<Record> decode_batch_submitted(onnx::InferenceSession& session, const cv::Mat& inputs, History& previous,
                                           const cv::Mat* global_inputs, DecoderExecutor& executor,
                                           const std::function<void()>& first_pass_done) {
  return decode_frame(session, gathered(executor.collect()), inputs, previous, global_inputs, &executor,
                      first_pass_done);
}

std::int64_t decoder_worker_count(const json::Value& task, std::int64_t well_count, unsigned logical_cpus) {
  if (task.is_object() && task.contains("fry_pose_decoder_workers") && !task.at("fry_pose_decoder_workers").is_null()) {
    const json::Value& v = task.at("fry_pose_decoder_workers");
    std::optional<std::int64_t> n;
    if (v.is_string()) n = py::parse_int(v.get<std::string>());
    else if (v.is_boolean() || v.is_number()) n = py::to_int(v);
    if (n) return std::max<std::int64_t>(1, std::min<std::int64_t>({16, well_count, *n}));
  }
  const std::int64_t cpus = std::max<std::int64_t>(1, logical_cpus);
  return std::max<std::int64_t>(1, std::min<std::int64_t>({12, well_count, cpus / 2}));
}

}  // namespace zorvela::larva_plate_tracker
