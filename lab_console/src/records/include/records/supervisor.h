/*
 * Describes the supervisor's saved state as three nested records: the state maps each project id
 * to one batch, and a batch holds the plan it runs. The RecordTraits specializations pair each
 * JSON key with a struct member, and the codec works from those lists. The functions declared at
 * the end turn text into these records and back. A new member therefore needs both a struct
 * declaration and an entry in its field list, or it is neither saved nor loaded.
 */
#pragma once
// The runtime supervisor's durable records: a project's tracking plan, the
// batch that runs it and the whole state file.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "records/codec.h"
#include "records/runtime.h"

namespace zorvela::records {

inline constexpr std::string_view kSupervisorSchema = "zorvela-runtime-supervisor-state-v1";

struct RuntimeTrackingPlan {
  std::string projectId;
  std::string scope;
  std::uint64_t groupCount = 0;
  std::uint64_t videoCount = 0;
  std::uint64_t jobCount = 0;
  std::uint64_t skippedTrackedCount = 0;
  // Kept as raw JSON, so this header fixes no shape for a summary.
  std::vector<json::Value> groupSummaries;
  std::vector<RuntimeTrackingTarget> targets;
  std::string fingerprint;
};

struct RuntimeTrackingBatch {
  std::string batchId;
  std::string projectId;
  std::string status;
  std::uint64_t groupCount = 0;
  std::uint64_t totalVideos = 0;
  std::uint64_t totalJobs = 0;
  std::uint64_t completedJobs = 0;
  std::uint64_t failedJobs = 0;
  std::uint64_t cancelledJobs = 0;
  // In this and the other optional members an empty value means nothing is recorded, which differs
  // from a recorded 0. Code that reads them must test for presence first.
  std::optional<std::uint64_t> currentJobIndex;
  std::optional<std::string> currentFilename;
  std::optional<std::string> currentGroupName;
  std::optional<std::string> currentArenaName;
  std::optional<std::uint64_t> currentProcessedFrames;
  std::optional<std::uint64_t> currentTotalFrames;
  std::optional<double> currentProgressPercent;
  std::uint64_t skippedTrackedCount = 0;
  std::string fingerprint;
  std::string startedAt;
  std::string updatedAt;
  std::optional<std::string> finishedAt;
  std::optional<std::string> lastError;
  // Held by value: a batch owns its whole plan, so copying a batch also copies every target and
  // group summary.
  RuntimeTrackingPlan plan;
  bool cancelRequested = false;
};

struct RuntimeSupervisorData {
  // The braces matter: std::string converts from string_view only explicitly, so an initializer
  // with = would not compile. A default-constructed state thus starts with the current schema
  // text.
  std::string schema{kSupervisorSchema};
  std::uint64_t revision = 0;
  std::string updatedAt;
  // One slot per project: storing a second batch under the same id replaces the first. The map
  // iterates in id order, whatever the order of insertion.
  std::map<std::string, RuntimeTrackingBatch> batches;  // by project id
  std::vector<RuntimeEvent> events;
  std::string inventoryFingerprint;
};

template <>
struct RecordTraits<RuntimeTrackingPlan> {
  static constexpr std::string_view name = "RuntimeTrackingPlan";
  using P = RuntimeTrackingPlan;
  // Position in this tuple sets the order of the written keys, so moving an entry changes the
  // saved text even though the values stay equal.
  static constexpr auto fields = std::make_tuple(
      field("projectId", &P::projectId), field("scope", &P::scope), field("groupCount", &P::groupCount),
      field("videoCount", &P::videoCount), field("jobCount", &P::jobCount),
      field("skippedTrackedCount", &P::skippedTrackedCount), field("groupSummaries", &P::groupSummaries, kDefault),
      field("targets", &P::targets), field("fingerprint", &P::fingerprint));
};

template <>
struct RecordTraits<RuntimeTrackingBatch> {
  static constexpr std::string_view name = "RuntimeTrackingBatch";
  using B = RuntimeTrackingBatch;
  // Includes `plan` and `cancelRequested`, so this list describes the stored form and not the
  // public one.
  static constexpr auto fields = std::make_tuple(
      field("batchId", &B::batchId), field("projectId", &B::projectId), field("status", &B::status),
      field("groupCount", &B::groupCount), field("totalVideos", &B::totalVideos), field("totalJobs", &B::totalJobs),
      field("completedJobs", &B::completedJobs), field("failedJobs", &B::failedJobs),
      field("cancelledJobs", &B::cancelledJobs), field("currentJobIndex", &B::currentJobIndex),
      field("currentFilename", &B::currentFilename), field("currentGroupName", &B::currentGroupName),
      field("currentArenaName", &B::currentArenaName), field("currentProcessedFrames", &B::currentProcessedFrames),
      field("currentTotalFrames", &B::currentTotalFrames), field("currentProgressPercent", &B::currentProgressPercent),
      field("skippedTrackedCount", &B::skippedTrackedCount), field("fingerprint", &B::fingerprint),
      field("startedAt", &B::startedAt), field("updatedAt", &B::updatedAt), field("finishedAt", &B::finishedAt),
      field("lastError", &B::lastError), field("plan", &B::plan),
      field("cancelRequested", &B::cancelRequested, kDefault));
};

template <>
struct RecordTraits<RuntimeSupervisorData> {
  static constexpr std::string_view name = "RuntimeSupervisorData";
  using D = RuntimeSupervisorData;
  // The kDefault entry is still written like the others; unlike kOmitEmpty on the zone fields, it
  // is no request to leave a key out.
  static constexpr auto fields =
      std::make_tuple(field("schema", &D::schema), field("revision", &D::revision), field("updatedAt", &D::updatedAt),
                      field("batches", &D::batches), field("events", &D::events),
                      field("inventoryFingerprint", &D::inventoryFingerprint, kDefault));
};

// The state file's text: indented, keys in field order, every key written.
std::string serialize_supervisor_state(const RuntimeSupervisorData& state);
// Reads a whole state document; throws DecodeError with the reader's text.
RuntimeSupervisorData deserialize_supervisor_state(std::string_view text);
// Takes the stored form of a batch, in which `plan` is one of the keys. Output of
// serialize_tracking_batch lacks that key, so the two are not a round trip.
RuntimeTrackingBatch deserialize_tracking_batch(std::string_view text);
// Reads a plan; only white space may follow it. Throws DecodeError.
RuntimeTrackingPlan build_tracking_plan(std::string_view text);
// The public batch form: every key but `plan` and `cancelRequested`, keys sorted.
json::Value serialize_tracking_batch(const RuntimeTrackingBatch& batch);

}  // namespace zorvela::records
