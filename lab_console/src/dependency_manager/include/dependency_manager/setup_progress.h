#pragma once
// "runtime-setup-progress" events of a runtime repair and the last one sent.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/json.h"

namespace zorvela::runtime {

// Delivers one event (name, JSON payload text) to every window of the program.
using EventEmitter = std::function<void(const std::string& event, const std::string& payload)>;

struct SetupProgressReporter {
  EventEmitter emit;
  std::string operation_id;
  std::chrono::steady_clock::time_point started;
};

struct TransferFigures {
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t bytes_per_second = 0;
};

struct RuntimeSetupProgress {
  std::string operation_id;
  std::string phase;
  std::uint8_t phase_index = 0;
  std::uint8_t phase_count = 8;
  std::optional<std::uint8_t> percent;
  std::optional<std::string> detail;
  std::optional<TransferFigures> transfer;
  std::uint64_t elapsed_ms = 0;
};

SetupProgressReporter make_setup_progress_reporter(EventEmitter emit);
void emit_setup_progress(const SetupProgressReporter& reporter, const std::string& phase, std::uint8_t phase_index,
                         std::optional<std::uint8_t> percent, std::optional<std::string> detail = std::nullopt,
                         std::optional<TransferFigures> transfer = std::nullopt);
json::Value serialize_setup_progress(const RuntimeSetupProgress& progress);
std::optional<RuntimeSetupProgress> latest_setup_progress();
bool is_runtime_repair_running();

// Admission of one repair at a time (compare-and-swap); release when it ends.
bool try_begin_runtime_repair();
void end_runtime_repair();

}  // namespace zorvela::runtime
