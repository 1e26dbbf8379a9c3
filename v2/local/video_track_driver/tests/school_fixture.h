#pragma once
// Test-only: a detections sidecar of three fish swimming apart, as the
// tracker writes it for a multi-animal run.
#include <string>

namespace zorvela::video_track_driver::testing_support {

inline std::string three_fish_detections(int frames) {
  std::string csv = "frame,x,y,score\n";
  for (int f = 0; f < frames; ++f)
    for (int fish = 0; fish < 3; ++fish)
      csv += std::to_string(f) + "," + std::to_string(100 + 200 * fish + 2 * f) + "," + std::to_string(80 + 40 * fish) +
             ",0.9\n";
  return csv;
}

}  // namespace zorvela::video_track_driver::testing_support
