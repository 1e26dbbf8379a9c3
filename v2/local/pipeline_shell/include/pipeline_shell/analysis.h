#pragma once
// The analysis subcommands: each turns its parsed options into one call of a
// neighbouring module. The argument builders are separate from the calls so
// that what reaches each neighbour can be checked on its own.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "common/argparse.h"

namespace zorvela::pipeline_shell {

// None for an empty text, else the resolved path.
std::optional<std::string> optional_path(const std::string& text);
// "tracks/a.b.track" -> "a.b".
std::string track_stem(const std::string& track);
// The truth rule: false, null, 0, "", [] and {} are false.
bool truthy_value(const json::Value& v);
// Null for an empty text.
json::Value text_or_null(const std::string& text);
template <class T>
json::Value or_null(const std::optional<T>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}
// A file's text as typed, UTF-8 with an optional byte-order mark dropped.
std::string read_text_file(const std::string& path);
// Stamps a handler's document and writes it to --output when that is set.
json::Value finish_run(const argparse::Namespace& args, const json::Value& payload, const std::string& capability);

struct SchoolLinkCall {
  std::string detections_path, output_track_path, project_id, video_id;
  std::optional<std::int64_t> expected_animal_count;
  double fps, max_assignment_distance_px;
  std::int64_t track_buffer_frames;
  double occlusion_distance_px;
  std::int64_t occlusion_lock_frames;
  double ambiguity_cost_margin;
  std::int64_t anti_swap_window_frames;
  double anti_swap_alignment_margin, appearance_weight, min_detection_score;
};
SchoolLinkCall school_track_link_call(const argparse::Namespace& args);

struct BodyStateCall {
  std::string track_path;
  std::optional<std::string> output_path, manifest_path;
  double fps_fallback;
};
BodyStateCall body_state_call(const argparse::Namespace& args);

struct IdentityQcCall {
  std::string track_path;
  std::optional<std::string> output_path;
  std::optional<std::int64_t> expected_animal_count;
  std::optional<double> occlusion_distance_px;
};
IdentityQcCall identity_qc_call(const argparse::Namespace& args);

struct IdentityResolveCall {
  std::string track_path, output_path;
  double min_stitch_confidence;
};
IdentityResolveCall identity_resolve_call(const argparse::Namespace& args);

struct IdentityApplyCall {
  std::string track_path, ledger_path, output_track_path;
  std::optional<std::string> output_report_path;
  bool approved_only;
};
IdentityApplyCall identity_apply_call(const argparse::Namespace& args);

// Label records for a request: inline JSON first, else the file.
json::Value _load_label_records(const argparse::Namespace& args);
json::Value _load_optional_label_records(const argparse::Namespace& args);

// The agent request of a behaviour subcommand (camelCase, "command" first).
json::Value behavior_request(const argparse::Namespace& args);
// (capability id, agent command word) of a behaviour subcommand, or empties.
std::pair<std::string, std::string> behavior_route(const std::string& word);

json::Value run_school_track_link(const argparse::Namespace& args);
json::Value run_body_state(const argparse::Namespace& args);
json::Value run_identity_qc(const argparse::Namespace& args);
json::Value run_identity_resolve(const argparse::Namespace& args);
json::Value run_identity_apply_corrections(const argparse::Namespace& args);
json::Value run_behavior_command(const argparse::Namespace& args);

// The run result of an analysis subcommand, or none when the word is not one.
std::optional<json::Value> run_analysis_subcommand(const argparse::Namespace& args);

}  // namespace zorvela::pipeline_shell
