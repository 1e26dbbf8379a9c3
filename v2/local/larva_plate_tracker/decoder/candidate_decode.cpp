// The reviewed decoder's work on one well, which the pool's worker processes run.
#include <vector>

#include "larva_plate_tracker/entry.h"
#include "larva_plate_tracker/reviewed_decoder.h"
#include "larva_pose_runtime/decoder.h"
#include "larva_pose_runtime/pose.h"
#include "larva_pose_runtime/selection.h"
#include "rows.h"

namespace zorvela::larva_plate_tracker {

using larva_pose::Planes;
using larva_pose::Record;
using namespace batch_rows;

namespace {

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
    const Record* first =
        found_of(again) && chosen && chosen->is_record() ? same_body(held, chosen->as_record()) : nullptr;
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

}  // namespace zorvela::larva_plate_tracker
