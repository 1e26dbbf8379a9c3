/*
 * Turns a claim's job value into a typed record, null meaning no job.
 */
#include "worker/claim.h"

namespace zorvela::worker {

std::optional<CloudClaimJob> parse_cloud_claim_job(const json::Value& job) {
  if (job.is_null()) return std::nullopt;
  return records::from_tree<CloudClaimJob>(job);
}

}  // namespace zorvela::worker
