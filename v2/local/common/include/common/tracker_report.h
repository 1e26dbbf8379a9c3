#pragma once
// The two-sided tracker's report of how its run ended, in the lines it prints:
// one line for each track it published, then its last line. The job script
// that started it learns the run's result from these lines; the status file
// carries the same result for its other readers.
#include <string>
#include <string_view>
#include <vector>

namespace zorvela::tracker_report {

inline constexpr std::string_view kTrackPublished = "[VIDEO TRACKER] Track published: ";
inline constexpr std::string_view kRunEnded = "[VIDEO TRACKER] Exiting normally";

// What the lines of one run said.
struct RunReport {
  std::vector<std::string> published;  // the published tracks' paths
  bool ended = false;                  // the run reached its end and said so

  // One output line without its line end or surrounding blanks.
  void note(std::string_view line) {
    if (line.starts_with(kTrackPublished)) published.emplace_back(line.substr(kTrackPublished.size()));
    else if (line == kRunEnded) ended = true;
  }
};

}  // namespace zorvela::tracker_report
