#include "base/job_folder.h"

#include <gtest/gtest.h>

namespace zorvela::job_folder {
namespace {

// The names are what the job scripts, the worker and older desktops look for:
// they are pinned here, letter for letter, once.
TEST(JobFolder, NamesTheFilesOfAFolder) {
  const std::filesystem::path job = "/a/tracking/v1";
  EXPECT_EQ(task_file(job), "/a/tracking/v1/task.json");
  EXPECT_EQ(status_file(job), "/a/tracking/v1/status.json");
  EXPECT_EQ(control_file(job), "/a/tracking/v1/control.json");
  EXPECT_EQ(stdout_log(job), "/a/tracking/v1/stdout.log");
  EXPECT_EQ(stderr_log(job), "/a/tracking/v1/stderr.log");
  EXPECT_EQ(status_file_beside("/a/tracking/v1/task.json"), "/a/tracking/v1/status.json");
  EXPECT_EQ(control_file_beside("/a/tracking/v1/task.json"), "/a/tracking/v1/control.json");
  // A task file given by a bare name has its folder in the working directory.
  EXPECT_EQ(status_file_beside("task.json"), "status.json");
}

}  // namespace
}  // namespace zorvela::job_folder
