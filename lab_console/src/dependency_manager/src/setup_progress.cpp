/*
 * Records the progress of a runtime repair for the whole process and guards that one repair runs
 * at a time. A reporter carries an emitter, an operation id and a start instant; each emit builds
 * one progress record, stores it as the latest snapshot and then sends it out as JSON. The
 * snapshot sits behind a mutex, while the repair flag is a separate atomic.
 */
#include "dependency_manager/setup_progress.h"

#include <atomic>
#include <mutex>

#include "base/digest.h"

namespace zorvela::runtime {

namespace {

std::mutex g_snapshot_mutex;
std::optional<RuntimeSetupProgress> g_snapshot;
std::atomic<bool> g_repair_running{false};

// Absent figures become null, so their keys stay in the payload.
json::Value opt_u64(bool present, std::uint64_t v) { return present ? json::Value(v) : json::Value(nullptr); }

}  // namespace

SetupProgressReporter make_setup_progress_reporter(EventEmitter emit) {
  return {std::move(emit), uuid4(), std::chrono::steady_clock::now()};
}

void emit_setup_progress(const SetupProgressReporter& reporter, const std::string& phase, std::uint8_t phase_index,
                         std::optional<std::uint8_t> percent, std::optional<std::string> detail,
                         std::optional<TransferFigures> transfer) {
  const auto now = std::chrono::steady_clock::now();
  RuntimeSetupProgress p;
  p.operation_id = reporter.operation_id;
  p.phase = phase;
  p.phase_index = phase_index;
  p.percent = percent;
  p.detail = std::move(detail);
  p.transfer = transfer;
  // A start later than now gives 0; casting a negative count to unsigned would give a huge number.
  p.elapsed_ms = now < reporter.started
                     ? 0
                     : static_cast<std::uint64_t>(
                           std::chrono::duration_cast<std::chrono::milliseconds>(now - reporter.started).count());
  {
    // The lock ends before the emitter runs, so an emitter may call latest_setup_progress without
    // deadlock, and a throwing one leaves the snapshot stored.
    std::lock_guard lock(g_snapshot_mutex);
    g_snapshot = p;
  }
  try {
    if (reporter.emit)
      reporter.emit("runtime-setup-progress", json::dumps(serialize_setup_progress(p), json::compact()));
  } catch (...) {
    // A window that cannot take the event does not stop the repair.
  }
}

json::Value serialize_setup_progress(const RuntimeSetupProgress& p) {
  json::Value v = json::Value::object();
  v["operation_id"] = p.operation_id;
  v["phase"] = p.phase;
  v["phase_index"] = p.phase_index;
  v["phase_count"] = p.phase_count;
  v["percent"] = p.percent ? json::Value(*p.percent) : json::Value(nullptr);
  v["detail"] = p.detail ? json::Value(*p.detail) : json::Value(nullptr);
  const bool t = p.transfer.has_value();
  v["downloaded_bytes"] = opt_u64(t, t ? p.transfer->downloaded_bytes : 0);
  v["total_bytes"] = opt_u64(t, t ? p.transfer->total_bytes : 0);
  v["bytes_per_second"] = opt_u64(t, t ? p.transfer->bytes_per_second : 0);
  v["elapsed_ms"] = p.elapsed_ms;
  return v;
}

std::optional<RuntimeSetupProgress> latest_setup_progress() {
  std::lock_guard lock(g_snapshot_mutex);
  return g_snapshot;
}

bool is_runtime_repair_running() { return g_repair_running.load(std::memory_order_acquire); }

// Only the caller that turns false into true gets true, and it owes the matching
// end_runtime_repair.
bool try_begin_runtime_repair() {
  bool expected = false;
  return g_repair_running.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
}

void end_runtime_repair() { g_repair_running.store(false, std::memory_order_release); }

}  // namespace zorvela::runtime
