/*
 * Defines the plain value structs that make up the worker's persisted and exchanged data, together
 * with tables that pair each JSON member name with a struct member. The structs nest by value: a
 * PersistedState holds clients and jobs, a job holds its manifest and artifacts, and a manifest
 * holds the video and segments. The RecordTraits specialisations in the second half describe the
 * same structs to the codec in base/record_codec.h. A new member therefore needs two edits, one in
 * the struct and one in its table. The structs do no locking or checking themselves; JobStore
 * holds the shared PersistedState behind its lock.
 */
#pragma once
// The job contract records, the local job and client records and the state
// file's root. Read strictly from JSON text (members in any order, repeated
// members refused, a record also as an array of its values), written with
// every member, absent ones as null.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/record_codec.h"

namespace zorvela::worker {

using Stamp = records::u128;  // milliseconds since the Unix epoch

// Being inline, this is one shared constant across all translation units. Nothing in JobManifest
// ties its contract member to it, since that member accepts any string.
inline constexpr std::string_view kWorkerContract = "zorvela-fish-tracking-worker-v1";

struct VideoDescriptor {
  std::string desktop_project_id;
  std::optional<std::string> cloud_project_id;
  std::string source_video_id;
  std::string source_filename;
  std::uint64_t source_bytes = 0;
  std::string source_sha256;
  // An empty optional means the figure was not given, which stays distinct from a given 0; test
  // for presence before using the value.
  std::optional<std::uint64_t> frame_count;
  std::optional<std::uint32_t> frame_width;
  std::optional<std::uint32_t> frame_height;
  std::optional<std::uint64_t> duration_ms;
  bool operator==(const VideoDescriptor&) const = default;
};

struct SegmentDescriptor {
  std::uint32_t index = 0;
  std::uint64_t byte_length = 0;
  std::string sha256;
  std::optional<std::uint64_t> start_frame;
  std::optional<std::uint64_t> end_frame;
  std::optional<std::uint64_t> start_pts_ms;
  std::optional<std::uint64_t> duration_ms;
  // Plain values, unlike the optionals above, though their table entries are kDefault too. Once
  // read, an absent overlap cannot be told from an explicit 0, nor an absent flag from false.
  std::uint32_t overlap_frames = 0;
  bool independently_decodable = false;
  bool operator==(const SegmentDescriptor&) const = default;
};

struct ArtifactDescriptor {
  std::string name;
  std::string media_type;
  std::uint64_t byte_length = 0;
  std::string sha256;
  bool operator==(const ArtifactDescriptor&) const = default;
};

struct JobManifest {
  std::string contract;
  std::string target_id;
  std::string client_instance_id;
  std::string idempotency_key;
  VideoDescriptor video;
  json::Value task;  // null when absent
  // A vector, so order and repeats are kept and both count in the comparison: the same segments in
  // another order make an unequal manifest. Nothing here requires a segment's position to match
  // its index member.
  std::vector<SegmentDescriptor> segments;
  bool operator==(const JobManifest&) const = default;
};

// The manifest is held by value, so copying a job copies its whole segment list and task value
// too. Equality covers every member, including updated_at_ms, so two snapshots that differ only in
// that stamp are unequal.
struct LocalJob {
  std::string id;
  std::string client_id;
  // Free text rather than an enum, so the compiler does not catch a misspelt status.
  std::string status;
  JobManifest manifest;
  // A set keeps each number once and in ascending order, so adding a segment twice changes
  // nothing: after 0, 1 and 1 the size is 2.
  std::set<std::uint32_t> received_segments;
  double progress_percent = 0;
  std::uint64_t processed_frames = 0;
  std::optional<std::string> error;
  std::vector<ArtifactDescriptor> artifacts;
  std::uint64_t compute_ms = 0;
  std::optional<std::string> detector_id;
  std::optional<std::string> runtime_device;
  json::Value diagnostics;
  Stamp created_at_ms = 0;
  Stamp updated_at_ms = 0;
  bool operator==(const LocalJob&) const = default;
};

struct ClientRecord {
  std::string id;
  std::string name;
  std::string token_sha256;
  std::optional<std::string> previous_token_sha256;
  // Separate from previous_token_sha256: the struct does not force the two to be set or cleared
  // together, so code changing one must consider the other.
  std::optional<Stamp> token_rotation_deadline_ms;
  Stamp paired_at_ms = 0;
  Stamp last_seen_at_ms = 0;
  std::uint64_t submitted_jobs = 0;
  std::uint64_t source_bytes = 0;
  std::uint64_t processed_frames = 0;
  bool is_owner = false;
  // Presence carries meaning apart from the number: a stamp of 0 is a possible clock result, so
  // test has_value() and do not compare with 0.
  std::optional<Stamp> revoked_at_ms;
  bool operator==(const ClientRecord&) const = default;
};

// Both maps iterate in byte order of their keys, whatever the insertion order. The key is stored
// apart from the id inside each record, and the struct does not keep the two equal.
struct PersistedState {
  std::map<std::string, ClientRecord> clients;
  std::map<std::string, LocalJob> jobs;
  bool operator==(const PersistedState&) const = default;
};

// Which member of the record a name is (exact bytes), or none.
std::optional<std::size_t> job_manifest_field(std::string_view name);
// The result is an optional index, so test it for presence; a comparison with zero would confuse a
// position with a missing name.
std::optional<std::size_t> video_descriptor_field(std::string_view name);
std::optional<std::size_t> segment_descriptor_field(std::string_view name);

// A job submission body, its faults prefixed with the path of the faulty value.
// Throws records::DecodeError.
JobManifest parse_job_manifest_body(std::string_view body);

// The members of the records as the job view shows them (name order).
json::Value video_descriptor_json(const VideoDescriptor& video);
json::Value serialize_artifacts(const std::vector<ArtifactDescriptor>& artifacts);

}  // namespace zorvela::worker

namespace zorvela::records {

// These specialisations must be visible before any code instantiates the codec for their record,
// which is why they sit in the same header as the structs.
template <>
struct RecordTraits<worker::VideoDescriptor> {
  using R = worker::VideoDescriptor;
  static constexpr std::string_view name = "VideoDescriptor";
  // The tuple follows the struct's declaration order. Since a record may also be read as an array
  // of values, which carries no names, moving an entry changes which member an array element
  // fills. kDefault marks members that may be absent, and here these are exactly the optional
  // ones.
  static constexpr auto fields = std::make_tuple(
      field("desktop_project_id", &R::desktop_project_id), field("cloud_project_id", &R::cloud_project_id, kDefault),
      field("source_video_id", &R::source_video_id), field("source_filename", &R::source_filename),
      field("source_bytes", &R::source_bytes), field("source_sha256", &R::source_sha256),
      field("frame_count", &R::frame_count, kDefault), field("frame_width", &R::frame_width, kDefault),
      field("frame_height", &R::frame_height, kDefault), field("duration_ms", &R::duration_ms, kDefault));
};

template <>
struct RecordTraits<worker::SegmentDescriptor> {
  using R = worker::SegmentDescriptor;
  static constexpr std::string_view name = "SegmentDescriptor";
  static constexpr auto fields = std::make_tuple(
      field("index", &R::index), field("byte_length", &R::byte_length), field("sha256", &R::sha256),
      field("start_frame", &R::start_frame, kDefault), field("end_frame", &R::end_frame, kDefault),
      field("start_pts_ms", &R::start_pts_ms, kDefault), field("duration_ms", &R::duration_ms, kDefault),
      field("overlap_frames", &R::overlap_frames, kDefault),
      field("independently_decodable", &R::independently_decodable, kDefault));
};

template <>
struct RecordTraits<worker::ArtifactDescriptor> {
  using R = worker::ArtifactDescriptor;
  static constexpr std::string_view name = "ArtifactDescriptor";
  static constexpr auto fields = std::make_tuple(field("name", &R::name), field("media_type", &R::media_type),
                                                 field("byte_length", &R::byte_length), field("sha256", &R::sha256));
};

template <>
struct RecordTraits<worker::JobManifest> {
  using R = worker::JobManifest;
  static constexpr std::string_view name = "JobManifest";
  // Only task may be absent, and it then stays a null JSON value; segments has no kDefault, so
  // even an empty list has to be given.
  static constexpr auto fields = std::make_tuple(
      field("contract", &R::contract), field("target_id", &R::target_id),
      field("client_instance_id", &R::client_instance_id), field("idempotency_key", &R::idempotency_key),
      field("video", &R::video), field("task", &R::task, kDefault), field("segments", &R::segments));
};

template <>
struct RecordTraits<worker::LocalJob> {
  using R = worker::LocalJob;
  static constexpr std::string_view name = "LocalJob";
  // compute_ms is kDefault without being optional, so a job stored without it falls back to 0. The
  // artifacts member lacks the mark although its neighbours have it.
  static constexpr auto fields = std::make_tuple(
      field("id", &R::id), field("client_id", &R::client_id), field("status", &R::status),
      field("manifest", &R::manifest), field("received_segments", &R::received_segments),
      field("progress_percent", &R::progress_percent), field("processed_frames", &R::processed_frames),
      field("error", &R::error, kDefault), field("artifacts", &R::artifacts),
      field("compute_ms", &R::compute_ms, kDefault), field("detector_id", &R::detector_id, kDefault),
      field("runtime_device", &R::runtime_device, kDefault), field("diagnostics", &R::diagnostics, kDefault),
      field("created_at_ms", &R::created_at_ms), field("updated_at_ms", &R::updated_at_ms));
};

template <>
struct RecordTraits<worker::ClientRecord> {
  using R = worker::ClientRecord;
  static constexpr std::string_view name = "ClientRecord";
  // A record without is_owner falls back to the struct's false, so ownership has to be stated
  // explicitly.
  static constexpr auto fields =
      std::make_tuple(field("id", &R::id), field("name", &R::name), field("token_sha256", &R::token_sha256),
                      field("previous_token_sha256", &R::previous_token_sha256, kDefault),
                      field("token_rotation_deadline_ms", &R::token_rotation_deadline_ms, kDefault),
                      field("paired_at_ms", &R::paired_at_ms), field("last_seen_at_ms", &R::last_seen_at_ms),
                      field("submitted_jobs", &R::submitted_jobs), field("source_bytes", &R::source_bytes),
                      field("processed_frames", &R::processed_frames), field("is_owner", &R::is_owner, kDefault),
                      field("revoked_at_ms", &R::revoked_at_ms, kDefault));
};

template <>
struct RecordTraits<worker::PersistedState> {
  using R = worker::PersistedState;
  static constexpr std::string_view name = "PersistedState";
  // Neither map is kDefault, so a state text has to name both, even when they are empty.
  static constexpr auto fields = std::make_tuple(field("clients", &R::clients), field("jobs", &R::jobs));
};

}  // namespace zorvela::records
