#pragma once
// The worker state file "state.json" and the single-file replacement used for
// the identity files.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "worker/records.h"

namespace zorvela::worker {

// Compact text: records in declaration order, map keys in byte order.
std::string serialize_persisted_state(const PersistedState& state);
// Writes "state.<uuid>.partial", flushes it to the device and renames it over
// "state.json". Throws WorkerError (the file error).
void save_persisted_state(const std::string& data_root, const PersistedState& state);
// Throws records::DecodeError with the reader's message and position.
PersistedState parse_persisted_state(std::string_view bytes);

// Replaces path with bytes unless it already holds exactly them: a ".partial"
// sibling, the old file moved to a ".backup" sibling, the new one renamed in,
// the backup removed. New files get mode. Throws WorkerError.
void write_file_atomically(const std::string& path, std::string_view bytes, mode_t mode = 0644);
// Creates (or truncates) path with mode and writes all of data, optionally
// flushed to the device. Throws WorkerError (the system error, no path).
void write_whole_file(const std::string& path, std::string_view data, mode_t mode, bool flush);
// Writes data to temp and renames it over target; after a failure temp stays.
void write_replacement(const std::string& temp, const std::string& target, std::string_view data, mode_t mode,
                       bool flush);

// The sibling of path with its extension replaced by text ("a.pem" -> "a.<text>").
std::string replaced_extension(const std::string& path, std::string_view text);
// When path is missing and exactly one ".backup" sibling of it exists (a
// replacement interrupted between its two renames), renames that backup back
// to path. True when it restored one.
bool restore_interrupted_replacement(const std::string& path);

// Test hook: called at "backup_made" (the old file moved aside, the new one not yet in).
using ReplacementObserver = void (*)(const char* point);
void set_replacement_observer(ReplacementObserver observer);

}  // namespace zorvela::worker
