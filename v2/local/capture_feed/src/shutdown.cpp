/*
 * Turns SIGINT and SIGTERM into a stored number and a wake-up on a descriptor, and takes a running
 * capture down in a fixed order. The signal handler only stores and writes; handle_signal, which
 * takes locks and sleeps, does the rest outside it. It lowers the flags, gives other threads a
 * moment, and calls cleanup. cleanup finishes the recording and the tracks first, then stops the
 * server, the capture thread, the writer and the camera. The waits for the server and the capture
 * thread are limited to two seconds each, and what outlasts them is left to the process exit.
 */
#include "capture_feed/shutdown.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <iostream>
#include <thread>

#include "base/stop_signal.h"
#include "capture_feed/preview.h"
#include "capture_feed/recording.h"
#include "common/loopback_http.h"
#include "live_tracker/live_tracker.h"
#include "recording_health/recording_health.h"

namespace zorvela::capture_feed {

namespace {

// Zero means that no signal has come; a later signal overwrites an earlier one.
std::atomic<int> g_signal{0};
int g_wake_fd = -1;

// Runs in signal context, hence only an atomic store and write(), which is async-signal-safe. The
// number is stored first, so a thread woken through the descriptor finds it already set.
extern "C" void record_signal(int sig) {
  g_signal.store(sig);
  if (g_wake_fd >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(g_wake_fd, &one, sizeof one);
  }
}

// The error_code overload answers false for a path that cannot be examined. The last call in
// cleanup stands outside a try block, where a throwing form could escape.
bool file_exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// Runs fn on a thread of its own and waits at most `seconds` for it; a thread
// that outlives the wait is left to end with the process.
template <class Fn>
void run_bounded(Fn fn, double seconds) {
  // Shared ownership, because a detached worker may set the promise after this function has
  // returned.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread worker([fn = std::move(fn), done] {
    fn();
    done->set_value();
  });
  if (finished.wait_for(std::chrono::duration<double>(seconds)) == std::future_status::ready) worker.join();
  else worker.detach();
}

}  // namespace

void cleanup(CaptureState& state, TrackerBridge& bridge) {
  std::cout << "[CLEANUP] Starting graceful cleanup..." << std::endl;
  try {
    // The decision is made under the writer lock, but stop_recording is called after its release,
    // since a stop function may take that lock itself. A path with neither a writer nor a file
    // behind it leaves nothing to finalize.
    bool finalize = false;
    {
      std::lock_guard lock(state._writer_lock);
      finalize = state._recording_path && (state._writer || file_exists(*state._recording_path));
    }
    if (finalize) state.stop_recording(state._active_status_file);
  } catch (const std::exception& e) {
    std::cout << "[CLEANUP] Recording finalization error: " << e.what() << std::endl;
  }
  try {
    finalize_tracking(bridge);
  } catch (const std::exception& e) {
    std::cout << "[CLEANUP] Track publication error: " << e.what() << std::endl;
  }
  state._streaming = false;
  {
    std::lock_guard lock(state._writer_lock);
    state._recording = false;
  }
  state._tracking = false;
  if (state._mjpeg_server) {
    // The worker gets a plain pointer, because the owning one is moved away below while the worker
    // may still be using the object.
    loopback_http::Server* server = state._mjpeg_server.get();
    try {
      std::cout << "[CLEANUP] Stopping HTTP server..." << std::endl;
      run_bounded([server] { shutdown_server(*server); }, 2.0);
      std::cout << "[CLEANUP] HTTP server stopped" << std::endl;
    } catch (const std::exception& e) {
      std::cout << "[CLEANUP] HTTP server error: " << e.what() << std::endl;
    }
    // The server counts as gone, but its object stays alive for a stop that
    // may still be running; the process exit ends both.
    state._stopped_mjpeg_server = std::move(state._mjpeg_server);
  }
  bool capture_still_running = false;
  if (state._capture_thread.joinable()) {
    // A thread join has no time limit, so the thread's own flag is polled instead, every 5 ms for
    // up to two seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (state.capture_thread_alive && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (state.capture_thread_alive) {
      capture_still_running = true;
      // Left joinable, the thread would be joined by ~CaptureState, which waits without limit.
      state._capture_thread.detach();
    } else {
      state._capture_thread.join();
    }
  }
  {
    std::lock_guard lock(state._writer_lock);
    // A writer is still here when the finalization above did not take it. The reset follows the
    // catch, so it happens even if release throws.
    if (state._writer) {
      try {
        std::cout << "[CLEANUP] Closing video writer..." << std::endl;
        state._writer->release();
        std::cout << "[CLEANUP] Video writer closed" << std::endl;
      } catch (const std::exception& e) {
        std::cout << "[CLEANUP] Video writer error: " << e.what() << std::endl;
      }
      state._writer.reset();
    }
  }
  if (state._cap) {
    if (capture_still_running) {
      // Never release a device under a read in progress: the exit closes it.
      std::cout << "[CLEANUP] Camera left to the process exit: the capture thread is still reading" << std::endl;
      (void)state._cap.release();
    } else {
      try {
        std::cout << "[CLEANUP] Releasing camera..." << std::endl;
        state._cap->release();
        std::cout << "[CLEANUP] Camera released successfully" << std::endl;
      } catch (const std::exception& e) {
        std::cout << "[CLEANUP] Camera release error: " << e.what() << std::endl;
      }
      state._cap.reset();
    }
  }
  {
    std::lock_guard lock(state._writer_lock);
    if (state._recording_path && file_exists(*state._recording_path) && !state._recording_paused)
      std::cout << "[CLEANUP] Recording saved to: " << *state._recording_path << std::endl;
  }
  std::cout << "[CLEANUP] Cleanup completed" << std::endl;
}

void install_signal_handlers() {
  // The live tracker runs in this process; loaded later on the main thread it
  // must not take these signals from us.
  live_tracker::leave_signals_to_host();
  // Created before the handlers are installed, so the first signal already has a descriptor to
  // write to; a repeated call keeps the existing one. EFD_NONBLOCK keeps the handler's write from
  // blocking.
  if (g_wake_fd < 0) g_wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The braces leave sa_flags at 0. Without SA_RESTART, a blocking system call may return EINTR
  // when one of these signals arrives.
  struct sigaction action {};
  action.sa_handler = record_signal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

int signal_wake_fd() { return g_wake_fd; }
int pending_signal() { return g_signal.load(); }

void handle_signal(CaptureState& state, TrackerBridge& bridge, int sig) {
  std::cout << "\n[SIGNAL] Received " << stop_signal::signal_name(sig) << ", initiating graceful shutdown..."
            << std::endl;
  // Must be read before the flags are lowered below, or the request would be lost. A tracker still
  // loading counts as requested.
  state._tracking_requested_at_signal = state._tracking || state._tracker_initializing;
  state._streaming = false;
  {
    std::lock_guard lock(state._writer_lock);
    state._recording = false;
  }
  state._tracking = false;
  state._stop_event.set();
  // Gives threads that watch the flags or the stop event half a second to finish by themselves
  // before cleanup starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  cleanup(state, bridge);
  std::cout << "[SIGNAL] Shutdown complete, exiting..." << std::endl;
}

}  // namespace zorvela::capture_feed
