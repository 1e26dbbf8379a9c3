/*
 * Maps field names of job records to their positions and converts records between JSON text and
 * trees. Each lookup is a linear search through a fixed list, and the position found is the
 * result, so list order matters as much as the names. Trees built here go through sorted_tree
 * before they are returned.
 */
#include "worker/records.h"

#include <array>

namespace zorvela::worker {

namespace {

template <std::size_t N>
std::optional<std::size_t> position_of(std::string_view name, const std::array<std::string_view, N>& names) {
  // The comparison is exact and case-sensitive. An unknown name gives nullopt, which differs from
  // position 0.
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == name) return i;
  return std::nullopt;
}

}  // namespace

std::optional<std::size_t> job_manifest_field(std::string_view name) {
  // "contract" is 0 and "video" is 4. Inserting or moving a name shifts the numbers that callers
  // receive.
  static constexpr std::array<std::string_view, 7> names = {
      "contract", "target_id", "client_instance_id", "idempotency_key", "video", "task", "segments"};
  return position_of(name, names);
}

std::optional<std::size_t> video_descriptor_field(std::string_view name) {
  static constexpr std::array<std::string_view, 10> names = {
      "desktop_project_id", "cloud_project_id", "source_video_id", "source_filename", "source_bytes",
      "source_sha256",      "frame_count",      "frame_width",     "frame_height",    "duration_ms"};
  return position_of(name, names);
}

std::optional<std::size_t> segment_descriptor_field(std::string_view name) {
  static constexpr std::array<std::string_view, 9> names = {"index",       "byte_length",    "sha256",
                                                            "start_frame", "end_frame",      "start_pts_ms",
                                                            "duration_ms", "overlap_frames", "independently_decodable"};
  return position_of(name, names);
}

JobManifest parse_job_manifest_body(std::string_view body) { return records::from_body_text<JobManifest>(body); }

json::Value video_descriptor_json(const VideoDescriptor& video) {
  return records::sorted_tree(records::to_tree(video));
}

json::Value serialize_artifacts(const std::vector<ArtifactDescriptor>& artifacts) {
  json::Value out = json::Value::array();
  // Sorting applies within each descriptor; the artifacts keep the order of the input, and an
  // empty list gives an empty array.
  for (const auto& a : artifacts) out.push_back(records::sorted_tree(records::to_tree(a)));
  return out;
}

}  // namespace zorvela::worker
