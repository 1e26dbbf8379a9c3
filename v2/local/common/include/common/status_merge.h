#pragma once
// The one merge of a job's status file, shared by every writer of it: read the
// JSON object, change keys, write it back whole through a unique temporary
// sibling and one rename. Merges of one process are serialised by a
// process-wide lock, and merges of different processes by an advisory lock on
// a sibling "<name>.lock" file, so no writer's keys are lost between another
// writer's read and write.
#include <functional>
#include <optional>
#include <string>

#include "base/json.h"

namespace zorvela::status_merge {

struct MergeOptions {
  bool allow_bom = false;  // accept (and drop) a leading UTF-8 byte-order mark
};

// nullopt when nothing exists at path (no file is created). Otherwise the
// merged object as written: indented by 2, UTF-8 as is, no final line break.
// Throws std::runtime_error (or json::ParseError) when the file cannot be read,
// is not JSON, is not an object, or cannot be written; the file is then unchanged.
std::optional<json::Value> merge_json_object(const std::string& path, const std::function<void(json::Value&)>& update,
                                             const MergeOptions& options = {});

}  // namespace zorvela::status_merge
