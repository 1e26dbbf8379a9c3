#pragma once
// The analysis manifest that a job's lanes, post-steps, bridges, ledgers and
// telemetry each merge their block into: read whole, changed in memory, and
// replaced whole through a unique temporary sibling and a rename.
#include <filesystem>
#include <optional>
#include <string>

#include "base/json.h"

namespace zorvela::manifest {

struct Loaded {
  json::Value document = json::Value::object();
  // The file held bytes that are not a UTF-8 JSON object; they are kept
  // beside it when the manifest is written again.
  std::optional<std::string> unreadable_bytes;
};

// A missing file reads as an empty object; a leading byte-order mark is
// skipped; NaN/Infinity tokens are accepted. An operating-system error while
// reading reaches the caller.
Loaded load(const std::filesystem::path& path);

// Indent 2, ": " after keys, non-ASCII as is, NaN tokens kept, no final
// line break.
std::string text(const json::Value& document);

// Creates the parent folders, first keeps unreadable old bytes under
// "<name>.unreadable-<UTC stamp>", then replaces the file atomically.
// Returns the path of the kept copy when one was written.
std::optional<std::filesystem::path> save(const std::filesystem::path& path, const Loaded& loaded);

// Sets key to value when the key does not occur (a present null stays).
void seed(json::Value& document, const std::string& key, const json::Value& value);

}  // namespace zorvela::manifest
