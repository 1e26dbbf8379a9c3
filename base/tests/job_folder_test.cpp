#include "base/job_folder.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/support.h"

namespace zorvela::job_folder {
namespace {

// The names themselves are pinned beside them in the header; here, the paths
// built from them.
TEST(JobFolder, NamesTheFilesOfAFolder) {
  const std::filesystem::path job = tracking_jobs_folder("/a") / "v1";
  EXPECT_EQ(job.parent_path().parent_path(), "/a");
  EXPECT_EQ(status_file_beside(task_file(job)), status_file(job));
  EXPECT_EQ(control_file_beside(task_file(job)), control_file(job));
  EXPECT_EQ(status_file(job).parent_path(), job);
  EXPECT_EQ(stdout_log(job).parent_path(), job);
  EXPECT_EQ(stderr_log(job).parent_path(), job);
  EXPECT_EQ(worker_logs_folder(job).parent_path(), job);
  // A task file given by a bare name has its folder in the working directory.
  EXPECT_EQ(status_file_beside(kTaskFile), kStatusFile);
}

// The tests' Python stand-ins read the names out of the header; a header
// written another way must not leave them with other names, or none.
TEST(JobFolder, PythonStandInsReadTheHeadersNames) {
  const std::string module = testing::job_folder_names_module().parent_path().string();
  const auto r = testing::run_python(
      "import sys\nsys.path.insert(0, sys.argv[1])\nimport job_folder_names as n\n"
      "print(n.TASK_FILE, n.STATUS_FILE, n.CONTROL_FILE, n.STDOUT_LOG, n.STDERR_LOG, "
      "n.TRACKING_JOBS_FOLDER)",
      {module});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string want;
  for (std::string_view name : {kTaskFile, kStatusFile, kControlFile, kStdoutLog, kStderrLog, kTrackingJobsFolder})
    want += std::string(want.empty() ? "" : " ") + std::string(name);
  EXPECT_EQ(r.out, want + "\n");
}

}  // namespace
}  // namespace zorvela::job_folder
