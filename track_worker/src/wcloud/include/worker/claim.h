#pragma once
// The job of a cloud claim reply, read from the already parsed reply.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/record_codec.h"
#include "worker/records.h"

namespace zorvela::worker {

struct CloudClaimJob {
  std::string id;
  std::string lease_token;
  std::string source_sha256;
  VideoDescriptor video;
  json::Value task;  // any value, null included
  std::vector<SegmentDescriptor> segments;
  std::optional<std::uint64_t> total_frames;
};

// None for a null job; throws records::DecodeError naming the fault.
std::optional<CloudClaimJob> parse_cloud_claim_job(const json::Value& job);

}  // namespace zorvela::worker

namespace zorvela::records {

template <>
struct RecordTraits<worker::CloudClaimJob> {
  using R = worker::CloudClaimJob;
  static constexpr std::string_view name = "CloudClaimJob";
  static constexpr auto fields =
      std::make_tuple(field("id", &R::id), field("lease_token", &R::lease_token),
                      field("source_sha256", &R::source_sha256), field("video", &R::video), field("task", &R::task),
                      field("segments", &R::segments), field("total_frames", &R::total_frames, kDefault));
};

}  // namespace zorvela::records
