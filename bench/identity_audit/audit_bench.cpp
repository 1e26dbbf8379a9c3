// The identity audit on a long multi-identity track, beside reading the same
// document with the base JSON reader in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <string>

#include "base/json.h"
#include "identity_audit/identity_audit.h"

namespace ia = zorvela::identity_audit;
using zorvela::json::Value;

namespace {

// Ten fish on circles of different radii and speeds, so that their paths
// cross now and then; every 97th frame of a fish is a gap row.
std::string document_text(std::int64_t frames, int fish) {
  // The tree follows the artifact's nesting: document, then identities, then one row per frame.
  // With ten fish and 18000 frames that makes 180000 rows.
  Value doc = Value::object();
  doc["schema"] = "zorvela-track-v1-multi";
  doc["recordingId"] = "bench";
  doc["trackingConfig"] = Value::object({{"expectedAnimalCount", fish}, {"occlusionDistancePx", 24.0}});
  Value ids = Value::array();
  for (int i = 0; i < fish; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "fish_%02d", i + 1);
    Value rows = Value::array();
    const double radius = 120.0 + 25.0 * i, speed = 0.01 + 0.002 * i, phase = 0.7 * i;
    for (std::int64_t f = 0; f < frames; ++f) {
      // The 13-frame shift staggers the gaps: fish 0 misses frames 0 and 97, fish 1 misses frame
      // 84 because 84 + 13 = 97. With ten fish no two gaps share a frame.
      const bool gap = (f + 13 * i) % 97 == 0;
      const double a = phase + speed * static_cast<double>(f);
      // A gap row keeps its frame number but sits at 0, 0, so the status fields below are what
      // tell it from a real position.
      const double x = gap ? 0.0 : 640.0 + radius * std::cos(a), y = gap ? 0.0 : 360.0 + radius * std::sin(a);
      Value r = Value::object();
      r["frame"] = f;
      r["num"] = f;
      r["time"] = static_cast<double>(f) / 30.0;
      r["x"] = x;
      r["y"] = y;
      r["coord_x"] = x;
      r["coord_y"] = y;
      r["identity_id"] = name;
      r["track_id"] = name;
      r["animal_id"] = name;
      r["qc_status"] = gap ? "missing" : "valid";
      r["coordinate_source"] = gap ? "missing" : "raw_measurement";
      r["detection"] = gap ? "none" : "zorvela_native_school";
      r["kinematics_valid"] = !gap;
      r["assignment_cost"] = gap ? 0.0 : 0.05 + 0.01 * ((f + i) % 7);
      r["identity_ambiguity"] = false;
      r["occlusion_lock_active"] = false;
      r["kinematic_uncertainty"] = 0.0;
      r["occlusion_risk"] = false;
      r["swap_risk"] = false;
      // Appearance values repeat every five fish, so fish 0 and fish 5 look identical. Gap rows
      // omit these keys entirely.
      if (!gap)
        for (int k = 0; k < 4; ++k) r["appearance_" + std::to_string(k)] = 0.1 * (i % 5) + 0.01 * k;
      rows.push_back(std::move(r));
    }
    Value e = Value::object();
    e["identityId"] = name;
    e["track_data"] = std::move(rows);
    e["qc"] = Value::object();
    ids.push_back(std::move(e));
  }
  doc["identities"] = std::move(ids);
  return zorvela::json::dumps(doc, zorvela::json::indented(2, false));
}

// Resident-set high-water mark in MiB since the last reset.
double peak_mib() {
  // The kernel reports this line in kB, and stod skips the padding and stops at the unit: 204800
  // kB gives 200.0. If the file or line is absent the result is 0.0.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0.0;
}

// Writing 5 lowers the high-water mark to the current resident size, not to zero, so memory still
// held counts towards the next peak.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_AnalyzeAgainstRead(benchmark::State& state) {
  // Built before the loop, so generating the text stays out of both timings.
  const std::string text = document_text(state.range(0), 10);
  double read_s = 0, audit_s = 0, read_peak = 0, audit_peak = 0;
  for (auto _ : state) {
    reset_peak();
    auto t0 = std::chrono::steady_clock::now();
    Value doc = zorvela::json::loads(text);
    // The clock is read before peak_mib, which keeps the /proc parsing out of the measured time.
    read_s += seconds_since(t0);
    read_peak = std::max(read_peak, peak_mib());
    // Without this second reset the audit would inherit the parser's peak. The text and doc are
    // still alive here, so the audit's figure includes them.
    reset_peak();
    t0 = std::chrono::steady_clock::now();
    Value report = ia::analyze_identity_artifact(doc);
    audit_s += seconds_since(t0);
    audit_peak = std::max(audit_peak, peak_mib());
    benchmark::DoNotOptimize(report);
  }
  // Times are summed and averaged over iterations, while peaks keep the maximum.
  const double n = static_cast<double>(state.iterations());
  state.counters["rows"] = static_cast<double>(state.range(0) * 10);
  state.counters["text_MiB"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
  state.counters["read_s"] = read_s / n;
  state.counters["audit_s"] = audit_s / n;
  state.counters["audit_over_read"] = audit_s / read_s;
  state.counters["peak_read_MiB"] = read_peak;
  state.counters["peak_audit_MiB"] = audit_peak;
}

}  // namespace

// Ten minutes and one hour at 30 fps.
BENCHMARK(BM_AnalyzeAgainstRead)->Arg(18000)->Arg(108000)->Iterations(1)->Unit(benchmark::kSecond);
