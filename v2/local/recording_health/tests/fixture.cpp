/*
 * Supplies the recorder tests with a video facility whose writer opens can be refused on demand,
 * and with small file helpers. Opens that are not refused go to the real OpenCV facility.
 */
#include "fixture.h"

#include <algorithm>

#include "testing/support.h"

namespace zorvela::recording_health::testing {

namespace {
class RefusedWriter final : public VideoWriter {
 public:
  bool isOpened() const override { return false; }
  void write(const cv::Mat&) override {}
  void release() override {}
};
}  // namespace

std::unique_ptr<VideoWriter> ScriptedFacility::open_writer(const std::string& path, int code, double fps, int w,
                                                           int h) {
  // Recorded before the decision, so open numbers start at 1 and refused opens count too.
  opened.push_back(path);
  // A refusal is a writer that reports itself not open, not a null pointer.
  if (fail_open && fail_open(static_cast<int>(opened.size()), path)) return std::make_unique<RefusedWriter>();
  return opencv_video_facility()->open_writer(path, code, fps, w, h);
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code, a missing folder yields an empty list instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

void write_script(const std::filesystem::path& path, const std::string& body) {
  zorvela::testing::write_text(path, "#!/bin/sh\n" + body + "\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec);
}

}  // namespace zorvela::recording_health::testing
