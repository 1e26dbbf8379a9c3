// bench/sidepair_tracker/threshold_tracker.py run over a clip: the plain
// threshold tracker as one writes it with OpenCV's Python binding, which
// the benchmarks' own threshold baselines are measured against.
#pragma once

#include <array>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"

namespace zorvela::bench {

struct PythonThresholdRun {
  double fps = 0;  // opening the clip to its last frame, as the baselines are timed
  std::vector<std::vector<std::array<double, 2>>> blobs, tracks;  // per frame
};

// input is a clip, or with frames_folder a folder of images read before the
// timing starts. Nothing when the script failed (its output on stderr).
inline std::optional<PythonThresholdRun> run_python_threshold_tracker(const std::string& input, int block,
                                                                      double offset, double min_area, double max_area,
                                                                      bool frames_folder = false) {
  proc::SpawnOptions run;
  run.argv = {ZORVELA_TEST_PYTHON, ZORVELA_TEST_SOURCE_DIR "/bench/sidepair_tracker/threshold_tracker.py"};
  if (frames_folder) run.argv.push_back("--frames");
  for (std::string arg :
       {input, std::to_string(block), json::dumps(offset), json::dumps(min_area), json::dumps(max_area)})
    run.argv.push_back(arg);
  const auto r = proc::run(run);
  if (r.exit_code != 0) {
    std::cerr << "threshold_tracker.py: " << r.err << r.out << "\n";
    return std::nullopt;
  }
  try {
    const json::Value out = json::loads(r.out);
    auto points = [](const json::Value& list) {
      std::vector<std::array<double, 2>> v;
      for (const auto& p : list) v.push_back({p.at(0).get<double>(), p.at(1).get<double>()});
      return v;
    };
    PythonThresholdRun got;
    got.fps = out.at("fps").get<double>();
    for (const auto& frame : out.at("per_frame")) {
      got.blobs.push_back(points(frame.at("blobs")));
      got.tracks.push_back(points(frame.at("tracks")));
    }
    return got;
  } catch (const std::exception& e) {
    std::cerr << "threshold_tracker.py: " << e.what() << "\n";
    return std::nullopt;
  }
}

}  // namespace zorvela::bench
