#pragma once
// How a capture process ends: the clean-up releases what it holds in a fixed
// order (recording, tracks, preview server, capture thread, recorder, camera),
// with bounded waits on other threads. A termination signal only records
// itself and wakes the main thread, which then runs the same sequence.
#include "capture_feed/state.h"
#include "capture_feed/tracker_bridge.h"

namespace zorvela::capture_feed {

void cleanup(CaptureState& state, TrackerBridge& bridge);

// SIGINT and SIGTERM record their number and wake signal_wake_fd(). Call on
// the main thread at start.
void install_signal_handlers();
// An eventfd readable once a signal came (poll it beside other waits).
int signal_wake_fd();
// The recorded signal, or 0.
int pending_signal();

// The signal's work on the main thread: "[SIGNAL] Received <name>, ...",
// the flags cleared, the stop event set, half a second for the other threads,
// the clean-up, "[SIGNAL] Shutdown complete, exiting...". The caller exits 0.
void handle_signal(CaptureState& state, TrackerBridge& bridge, int sig);

}  // namespace zorvela::capture_feed
