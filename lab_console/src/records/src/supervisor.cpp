/*
 * Converts supervisor state, tracking batches and plans between JSON and records; writing first
 * replaces NaN and infinities by null, as JSON can't hold them.
 */
#include "records/supervisor.h"

#include <cmath>

namespace zorvela::records {

namespace {

// A non-finite progress value is written as null rather than refused.
json::Value finite_or_null(json::Value tree) {
  if (tree.is_object()) {
    // The copy returned by the recursive call is assigned back through the reference, so a
    // non-finite number is replaced at whatever depth it sits.
    for (auto& [key, value] : tree.items()) value = finite_or_null(value);
  } else if (tree.is_array()) {
    for (auto& value : tree) value = finite_or_null(value);
  } else if (tree.is_number_float() && !std::isfinite(tree.get<double>())) {
    tree = nullptr;
  }
  return tree;
}

}  // namespace

std::string serialize_supervisor_state(const RuntimeSupervisorData& state) {
  return write_indented(finite_or_null(to_tree(state)));
}

RuntimeSupervisorData deserialize_supervisor_state(std::string_view text) {
  return from_text<RuntimeSupervisorData>(text);
}

RuntimeTrackingBatch deserialize_tracking_batch(std::string_view text) { return from_text<RuntimeTrackingBatch>(text); }

RuntimeTrackingPlan build_tracking_plan(std::string_view text) { return from_text<RuntimeTrackingPlan>(text); }

json::Value serialize_tracking_batch(const RuntimeTrackingBatch& batch) {
  json::Value tree = finite_or_null(to_tree(batch));
  // The two keys are removed from the written tree only; `batch` itself keeps its values.
  tree.erase("plan");
  tree.erase("cancelRequested");
  return sorted_tree(tree);
}

}  // namespace zorvela::records
