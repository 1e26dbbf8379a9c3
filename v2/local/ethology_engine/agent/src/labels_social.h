/*
 * Lets code that names these operations compile and link while calling them fails at once. Each
 * operation passes its own name to one shared helper, which throws std::runtime_error with that
 * name at the end of its message. The arguments are not looked at, which is why the parameters
 * have no names, and nothing is read or written before the throw.
 */
#pragma once
// Label, ethogram and school operations of the engine that this build does not
// have yet: their commands fail with a clear message instead of a wrong answer.
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/json.h"

namespace zorvela::ethology {

// The noreturn mark is what lets the functions below promise a Value or a pair and still end
// without a return statement. Being inline, the helper and its callers can be defined in a header
// that several source files include.
[[noreturn]] inline void engine_operation_missing(const char* name) {
  throw std::runtime_error(std::string("behavior engine operation is not available in this build: ") + name);
}

inline json::Value train_supervised_behavior_label_model(const json::Value&) {
  engine_operation_missing("train_supervised_behavior_label_model");
}
inline std::pair<json::Value, std::string> read_supervised_behavior_label_model(const std::optional<std::string>&,
                                                                                const std::optional<std::string>&,
                                                                                const std::optional<std::string>&) {
  engine_operation_missing("read_supervised_behavior_label_model");
}
inline json::Value detect_supervised_behavior_labels(const std::string&, const json::Value&,
                                                     const std::optional<std::string>&, double) {
  engine_operation_missing("detect_supervised_behavior_labels");
}
inline json::Value read_ethogram_ledger_command(const json::Value&) {
  engine_operation_missing("read_ethogram_ledger_command");
}
inline json::Value write_ethogram_ledger(const json::Value&) { engine_operation_missing("write_ethogram_ledger"); }
inline json::Value build_active_learning_queue(const json::Value&) {
  engine_operation_missing("build_active_learning_queue");
}
inline json::Value build_behavior_qc_dashboard(const json::Value&) {
  engine_operation_missing("build_behavior_qc_dashboard");
}
inline json::Value build_social_metrics_report(const json::Value&) {
  engine_operation_missing("build_social_metrics_report");
}
inline json::Value build_social_cohort_report(const json::Value&) {
  engine_operation_missing("build_social_cohort_report");
}

}  // namespace zorvela::ethology
