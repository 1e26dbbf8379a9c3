// The identity import of a one-hour, 30 fps trajectory file of 10 fish, as a
// ratio to writing the same track document with the base JSON writer in the
// same run, with the resident peak of each.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <fstream>

#include "base/job_folder.h"
#include "base/json.h"
#include "identity_import_bridge/identity_import.h"
#include "testing/support.h"

namespace {

namespace iib = zorvela::identity_import_bridge;
namespace json = zorvela::json;
constexpr std::size_t kFrames = 30 * 3600, kFish = 10;

// The .npy file goes to disk first and is then parsed back, so the document behind the write
// baseline holds the same rows that the timed import reads.
struct Fixture {
  zorvela::testing::TempDir dir;
  std::filesystem::path npy = dir / "videos" / "hour.npy";
  std::filesystem::path video = dir / "videos" / "hour.mp4";
  json::Value document;
  Fixture() {
    std::filesystem::create_directories(npy.parent_path());
    zorvela::testing::write_text(video, "not a video");  // the frame rate falls back to 30
    std::string header = "{'descr': '<f8', 'fortran_order': False, 'shape': (" + std::to_string(kFrames) + ", " +
                         std::to_string(kFish) + ", 2), }";
    // Pads so that the 10 bytes before the header, the header and its newline fill a multiple of
    // 64 bytes. Here the text is 68 characters: 10 + 68 + 1 = 79 and 79 % 64 = 15, so 49 spaces
    // bring the total to 128. A remainder of 0 adds 64 spaces, which is still aligned.
    header.append(64 - (10 + header.size() + 1) % 64, ' ');
    header.push_back('\n');
    std::ofstream out(npy, std::ios::binary);
    // The length is given explicitly because the last byte is a NUL, which writing it as a C
    // string would drop. Format version 1.0 then takes the header length as two bytes, low byte
    // first: 118 goes out as 0x76, 0x00.
    out.write("\x93NUMPY\x01\x00", 8);
    const auto len = static_cast<std::uint16_t>(header.size());
    out.put(static_cast<char>(len & 0xFF)).put(static_cast<char>(len >> 8));
    out << header;
    std::vector<double> values(kFrames * kFish * 2);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = std::fmod(static_cast<double>(i) * 0.37, 640.0);
    out.write(reinterpret_cast<const char*>(values.data()),
              static_cast<std::streamsize>(values.size() * sizeof(double)));
    // Flushes the buffered tail before the parser opens the same path.
    out.close();
    auto parsed = iib::_parse_identity_rows(npy);
    auto primary = iib::_select_primary_identity(parsed.rows);
    document = iib::_build_multi_identity_artifact("p", "hour", "idtrackerai", "numpy_trajectories", 30.0,
                                                   primary.identity_id, parsed.rows, primary.counts)
                   .document;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The kernel reports this figure in kB, so dividing by 1024 gives MiB; std::stod skips the blanks
// and stops at the unit. With no such line the result is 0.
double peak_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0.0;
}

// Writing 5 sets the peak back to what is resident now, so memory the fixture still holds counts
// in both peaks.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_IdentityImportAgainstWrite(benchmark::State& state) {
  auto& f = fixture();
  iib::IdentityImportArgs args;
  args.task_data = {
      {"video_path", f.video.string()},
      {"video_ident", "hour"},
      {"project_ident", "p"},
      {"external_tool_plan_json",
       R"({"slots": [{"taskSlot": "identity_tracking", "mode": "selected", "selectedToolId": "idtrackerai"}]})"},
      {"external_tool_config_json",
       json::dumps(json::Value{
           {"toolSettings", json::Value::array({{{"toolId", "idtrackerai"}, {"importPath", f.npy.string()}}})}})}};
  args.status_file = f.dir / zorvela::job_folder::kStatusFile;
  args.control_file = f.dir / zorvela::job_folder::kControlFile;
  args.v2_root = f.dir / "v2";
  args.analysis_manifest_path = f.dir / "manifest.json";
  double write_s = 0, import_s = 0, write_peak = 0, import_peak = 0;
  // The library's own time per iteration covers the write and the import together; only the
  // counters tell them apart.
  for (auto _ : state) {
    reset_peak();
    auto t0 = std::chrono::steady_clock::now();
    {
      std::ofstream out(f.dir / "plain.track", std::ios::binary);
      out << json::dumps(f.document, json::indented(2, false));
    }
    write_s += seconds_since(t0);
    write_peak = std::max(write_peak, peak_mib());
    reset_peak();
    t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(iib::run_external_identity_import(args));
    import_s += seconds_since(t0);
    import_peak = std::max(import_peak, peak_mib());
  }
  state.counters["ratio_to_write"] = import_s / write_s;
  state.counters["write_peak_mib"] = write_peak;
  state.counters["import_peak_mib"] = import_peak;
}
BENCHMARK(BM_IdentityImportAgainstWrite)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
