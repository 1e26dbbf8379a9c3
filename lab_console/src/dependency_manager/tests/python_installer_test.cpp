/*
 * Tests the download, verification, caching and launch of the Python installer against a local
 * HTTPS server. The served file is itself a shell script, so the same bytes can be fetched, hashed
 * and then run. Each test starts from matching settings and changes one or more of them, or the
 * cached copy, to reach a refusal.
 */
#include "dependency_manager/python_installer.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>

#include "../../portable_update/tests/update_fixtures.h"
#include "base/digest.h"
#include "dependency_manager/repair.h"
#include "testing/scoped_env.h"
#include "testing/support.h"

namespace fsys = std::filesystem;
using namespace zorvela;
using namespace zorvela::runtime;
using zorvela::testing::read_text;
using zorvela::testing::ScopedEnv;
using zorvela::testing::TempDir;
using zorvela::testing::write_text;

namespace {

struct InstallerFixture : ::testing::Test {
  TempDir tmp;
  ScopedEnv env;
  fsys::path www = tmp / "www";
  std::unique_ptr<update::testing::HttpsServer> server;
  // The script echoes its arguments and exits before the long comment line, which only adds bulk:
  // over 200,000 bytes, far above the 4,096-byte limit set in the write failure test.
  std::string body = "#!/bin/sh\necho installed \"$@\"\nexit 0\n#" + std::string(200000, 'i') + "\n";
  PythonInstallerSettings settings;
  std::vector<json::Value> events;
  // The callback holds this and appends to events, which is declared earlier and therefore exists
  // before the reporter.
  SetupProgressReporter reporter = make_setup_progress_reporter(
      [this](const std::string&, const std::string& payload) { events.push_back(json::loads(payload)); });

  void SetUp() override {
    // Moves the installer cache under the temporary folder, away from the user's own data.
    env.set("XDG_DATA_HOME", (tmp / "data").string());
    fsys::create_directories(www);
    server = std::make_unique<update::testing::HttpsServer>(www);
    write_text(www / "installer.sh", body);
    // Built last because the port and the CA file come from the running server. Size and digest
    // are taken from the body, so the unchanged settings verify.
    settings = {"https://localhost:" + std::to_string(server->port()) + "/installer.sh",
                "installer.sh",
                body.size(),
                sha256_hex(body),
                server->ca_file(),
                "python.org"};
  }
  // Gives the exception text, or an empty string on success, so an unexpected success fails the
  // comparison with a message.
  std::string failure() {
    try {
      ensure_python_installer(reporter, settings);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
};

}  // namespace

TEST_F(InstallerFixture, DownloadsVerifiesAndKeepsOneCopy) {
  const auto location = ensure_python_installer(reporter, settings);
  EXPECT_EQ(location, tmp / "data" / "Zorvela" / "Dariza" / "cache" / ".bootstrap" / "installer.sh");
  EXPECT_EQ(read_text(location), body);
  ASSERT_GE(events.size(), 2u);
  // The download covers the 4 to 18 percent part of the whole repair's scale.
  EXPECT_EQ(events.front()["percent"], 4);
  EXPECT_EQ(events.front()["downloaded_bytes"], 0);
  EXPECT_EQ(events.back()["percent"], 18);
  EXPECT_EQ(events.back()["downloaded_bytes"], body.size());
  EXPECT_EQ(events.back()["total_bytes"], body.size());
  // One entry means that no temporary file remains beside the finished installer.
  EXPECT_EQ(std::distance(fsys::directory_iterator(location.parent_path()), fsys::directory_iterator()), 1);

  // A verified copy is used as it is.
  events.clear();
  EXPECT_EQ(ensure_python_installer(reporter, settings), location);
  // No progress events shows that nothing was downloaded.
  EXPECT_TRUE(events.empty());

  // A copy of the right size with one byte changed is fetched again.
  auto damaged = body;
  damaged[0] = 'X';
  write_text(location, damaged);
  ensure_python_installer(reporter, settings);
  EXPECT_EQ(read_text(location), body);

  const auto output = run_python_installer(location);
  // The echoed arguments reveal the exact switches passed to the installer.
  EXPECT_EQ(output,
            "installed /quiet InstallAllUsers=0 PrependPath=0 Include_launcher=1 InstallLauncherAllUsers=0 "
            "Include_test=0 Include_doc=0\n");
}

TEST_F(InstallerFixture, Refusals) {
  const auto location = python_installer_location(settings);
  fsys::create_directories(location.parent_path());
  // This text fails verification too, so each call below goes on to download, and a refused
  // download must leave it untouched.
  write_text(location, "older copy");

  settings.sha256 = std::string(64, '0');
  EXPECT_EQ(failure(), "Python installer failed SHA-256 verification.");
  EXPECT_EQ(read_text(location), "older copy");

  // The wrong digest is still set, so getting the size message shows that the size is checked
  // before the hash.
  settings.size = body.size() + 1;
  EXPECT_EQ(failure(), "Python installer declared an invalid size: " + std::to_string(body.size()) + " bytes.");

  settings.size = body.size();
  settings.url += ".missing";
  EXPECT_EQ(failure(), "Python installer download failed: HTTP status 404 Not Found");

  settings.url.clear();
  // Only the prefix is compared, as the rest is the client's own wording.
  EXPECT_EQ(failure().rfind("Cannot create the Python download client: ", 0), 0u);
  EXPECT_EQ(read_text(location), "older copy");
}

TEST_F(InstallerFixture, AFailedWriteKeepsTheOldCopyAndTheTemporaryFile) {
  const auto location = python_installer_location(settings);
  fsys::create_directories(location.parent_path());
  write_text(location, "older copy");
  // A file size limit below the body makes the temporary file's write fail.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  // By default SIGXFSZ ends the process; with it ignored, the write fails with an error instead.
  // Only the soft limit is lowered, so it can be raised again without privileges, and that happens
  // before the checks so their own output is not limited.
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string text = failure();
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(text, "Cannot write temporary Python installer: File too large");
  EXPECT_EQ(read_text(location), "older copy");
  std::vector<std::string> left;
  for (const auto& e : fsys::directory_iterator(location.parent_path()))
    if (e.path() != location) left.push_back(e.path().filename().string());
  // The partial download stays behind under its temporary name, and nothing else does.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].rfind(".python-installer-", 0), 0u) << left[0];
  EXPECT_TRUE(left[0].ends_with(".download")) << left[0];
}
