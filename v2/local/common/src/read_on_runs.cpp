/*
 * Lets several readers each take a run of consecutive frames, seeking at the start of a run and
 * wherever reading on fails. A run that starts past frame 0 first fetches the frame before it,
 * which read_through later compares with the collected frames to tell whether the runs join up
 * like one pass.
 */
#include "common/read_on_runs.h"

#include <stdexcept>

namespace zorvela::video {

ReadOnRuns::ReadOnRuns(std::size_t readers, Seek seek, Next next)
    : seek_(std::move(seek)), next_(std::move(next)), runs_(readers) {}

cv::Mat ReadOnRuns::read(std::size_t reader, std::int64_t index) {
  Run& run = runs_.at(reader);
  if (run.first < 0) {
    run.first = index;
    if (index > 0) try {
        run.check = seek_(reader, index - 1);
        if (!run.check.empty()) run.next = index;
      } catch (const std::runtime_error&) {
        // Left empty: it matches nothing, so the runs do not count as read through.
      }
  }
  if (run.next == index) {
    cv::Mat frame = next_(reader);
    if (!frame.empty()) {
      run.next = index + 1;
      return frame;
    }
  }
  // Reset before the seek, so that if it throws, the next read seeks again.
  run.next = -1;
  cv::Mat frame = seek_(reader, index);  // what fails here is the frame's failure
  // Seeking to frame 0 is the normal start of a run beginning there, so it does not count against
  // it.
  if (index > 0 || run.first != 0) run.astray = true;
  if (!frame.empty()) run.next = index + 1;
  return frame;
}

bool ReadOnRuns::read_through(const std::vector<cv::Mat>& frames) const {
  for (const Run& run : runs_) {
    if (run.first < 0) continue;  // a reader without a run
    if (run.astray) return false;
    if (run.first == 0) continue;
    // A run starting at 100 is checked against frames[99].
    const auto before = static_cast<std::size_t>(run.first - 1);
    if (run.check.empty() || before >= frames.size() || frames[before].empty() ||
        !same_pixels(run.check, frames[before]))
      return false;
  }
  return true;
}

bool ReadOnRuns::seek_gives(std::size_t reader, std::int64_t index, const cv::Mat& frame) const {
  try {
    const cv::Mat got = seek_(reader, index);
    return !got.empty() && same_pixels(got, frame);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace zorvela::video
