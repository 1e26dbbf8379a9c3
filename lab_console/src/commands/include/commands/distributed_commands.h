#pragma once
// Distributed tracking on the page's side: a source video prepared as
// digested segments with its probe values, and the workers this computer runs.
#include <chrono>

#include "distributed_tracking/network_tracking.h"

namespace zorvela::commands {

class CommandTable;

void register_distributed_commands(CommandTable& table);

// A video that hangs the decoder must not hold the command for ever.
inline std::chrono::milliseconds source_probe_limit{std::chrono::minutes(2)};

// The configured cloud tracking service (tests point it at their own server).
inline dtrack::CloudSettings cloud_tracking_settings;
// Transfer pauses and time limits (tests shorten the pauses).
inline dtrack::TransferOptions transfer_options;

}  // namespace zorvela::commands
