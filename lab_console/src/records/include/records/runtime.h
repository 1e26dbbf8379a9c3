#pragma once
// The jobs of a tracking plan and the supervisor's event log, and the two
// single entries that the supervisor's views carry.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/codec.h"

namespace zorvela::records {

struct RuntimeTrackingTarget {
  std::string groupId;
  std::string groupName;
  std::string sourceVideoId;
  std::string trackingVideoId;
  std::string filename;
  std::string arenaName;
  json::Value taskData;  // any JSON; null is a present value
};

struct RuntimeEvent {
  std::uint64_t revision = 0;
  std::string occurredAt;
  std::string eventType;
  std::optional<std::string> projectId;
  std::optional<std::string> batchId;
  std::optional<std::string> jobId;
  std::optional<std::string> status;
  std::optional<std::string> message;
};

template <>
struct RecordTraits<RuntimeTrackingTarget> {
  static constexpr std::string_view name = "RuntimeTrackingTarget";
  static constexpr auto fields = std::make_tuple(
      field("groupId", &RuntimeTrackingTarget::groupId), field("groupName", &RuntimeTrackingTarget::groupName),
      field("sourceVideoId", &RuntimeTrackingTarget::sourceVideoId),
      field("trackingVideoId", &RuntimeTrackingTarget::trackingVideoId),
      field("filename", &RuntimeTrackingTarget::filename), field("arenaName", &RuntimeTrackingTarget::arenaName),
      field("taskData", &RuntimeTrackingTarget::taskData));
};

template <>
struct RecordTraits<RuntimeEvent> {
  static constexpr std::string_view name = "RuntimeEvent";
  static constexpr auto fields =
      std::make_tuple(field("revision", &RuntimeEvent::revision), field("occurredAt", &RuntimeEvent::occurredAt),
                      field("eventType", &RuntimeEvent::eventType), field("projectId", &RuntimeEvent::projectId),
                      field("batchId", &RuntimeEvent::batchId), field("jobId", &RuntimeEvent::jobId),
                      field("status", &RuntimeEvent::status), field("message", &RuntimeEvent::message));
};

// The `targets` of a plan and the `events` of the state file, read where the
// source stands (the value of that key); the first fault fails the list.
std::vector<RuntimeTrackingTarget> decode_tracking_targets(Source& source);
std::vector<RuntimeEvent> decode_runtime_events(Source& source);

}  // namespace zorvela::records
