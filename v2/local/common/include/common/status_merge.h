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
  // The job script's writer: a missing file (and its folder) is created, and
  // a file that cannot be read or holds no JSON counts as an empty object.
  bool create_missing = false;
  bool unreadable_as_empty = false;
  // Start from an empty object: the file's content is replaced whole.
  bool replace = false;
};

// nullopt when nothing exists at path (no file is created) and create_missing
// is off. Otherwise the merged object as written: indented by 2, UTF-8 as is,
// no final line break, and null where a number is not finite (the desktop
// reads the file strictly). Throws std::runtime_error (or json::ParseError)
// when the file cannot be read, is not JSON, is not an object, or cannot be
// written; the file is then unchanged.
std::optional<json::Value> merge_json_object(const std::string& path, const std::function<void(json::Value&)>& update,
                                             const MergeOptions& options = {});

// The text form of the merged file.
json::WriteOptions status_write_options();

// Python's dict.update on ordered objects: existing keys keep their place, new ones follow.
void update_object(json::Value& target, const json::Value& updates);

}  // namespace zorvela::status_merge
