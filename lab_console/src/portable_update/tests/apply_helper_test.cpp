/*
 * Runs the real apply script through /bin/sh against a throwaway program folder and checks what is
 * left afterwards. The fixture lays out an installed release, stage unpacks a new one into the
 * payload folder, and run_helper writes the script and waits for its exit status. Success is
 * status 0 with the update folder gone; a refusal or rollback is status 1 with the reason in
 * apply-error.txt. A last test covers the delayed exit request.
 */
#include "portable_update/apply_helper.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "portable_update/archive.h"
#include "testing/support.h"
#include "update_fixtures.h"

namespace fsys = std::filesystem;
using namespace zorvela;
using namespace zorvela::update;
using namespace zorvela::update::testing;
using zorvela::testing::read_text;
using zorvela::testing::TempDir;
using zorvela::testing::write_text;

namespace {

// Stands for a program that survives the helper's startup check; exec keeps the sleep under the
// pid the shell was started with.
const char* kStays = "#!/bin/sh\nexec sleep 30\n";
// Ends at once, which the startup check takes as a failed start.
const char* kQuits = "#!/bin/sh\nexit 0\n";

// A program folder of release 0.1.10 and a staged 0.2.0 payload, extracted as the update does.
struct HelperFixture : ::testing::Test {
  TempDir tmp;
  // The quotes, space and $(x) would break the script or run as shell text if the path were pasted
  // in instead of passed as a quoted argument.
  fsys::path app = tmp / "app's \"folder\" $(x)";
  fsys::path update = tmp / "updates" / "0.2.0-1";
  fsys::path payload = update / "payload";

  void SetUp() override {
    fsys::create_directories(app);
    fsys::create_directories(payload);
    write_text(app / "lab_console", kQuits);
    ::chmod((app / "lab_console").c_str(), 0755);
    write_text(app / "old.txt", "owned by 0.1.10");
    write_text(app / "user.txt", "not ours");
    // user.txt is not in the list: the helper may remove what the old manifest names, and this
    // file must outlive the update.
    write_text(
        app / "runtime-manifest.json",
        R"({"schema": "zorvela-portable-runtime-manifest-v1", "version": "0.1.10", "files": [)"
        R"({"path": "lab_console", "bytes": 1, "sha256": "x"}, {"path": "old.txt", "bytes": 1, "sha256": "x"}]})");
  }
  // The old program put back under a new inode: a started copy killed a
  // moment ago may still hold the old file for its exec on a loaded machine.
  void put_back_old_program() {
    const fsys::path fresh = app / "lab_console.test-new";
    write_text(fresh, kQuits);
    ::chmod(fresh.c_str(), 0755);
    // Rename swaps the directory entry, so a process still holding the old file keeps its inode
    // and the write cannot hit a busy executable.
    fsys::rename(fresh, app / "lab_console");
  }
  void stage(const std::string& program) {
    extract_update_archive(
        make_zip(release_entries("0.2.0", {{"lab_console", program, false, true}, {"lib/new.so", "new lib"}})),
        payload);
  }
  // Runs the helper to its end, as the program's own exit would let it.
  int run_helper() {
    // A process that has already ended supplies the pid, so the helper has no running program to
    // wait for.
    proc::SpawnOptions quick;
    quick.argv = {"true"};
    auto ended = proc::spawn(quick);
    const pid_t pid = ended.pid();
    ended.wait();
    const auto plan = write_portable_apply_script(update, payload, app, "lab_console", pid);
    proc::SpawnOptions o;
    o.argv = {"/bin/sh", plan.script.string()};
    o.argv.insert(o.argv.end(), plan.args.begin(), plan.args.end());
    o.stdout_mode = o.stderr_mode = proc::Stream::Null;
    auto helper = proc::spawn(o);
    const int status = helper.wait();
    helper.signal_group(SIGKILL);  // the started program belongs to the helper's group
    return status;
  }
};

}  // namespace

// Paths and pid travel as arguments, so the script text does not depend on them and needs no
// escaping.
TEST_F(HelperFixture, ScriptTextHoldsNoValues) {
  const auto plan = write_portable_apply_script(update, payload, app, "lab_console", 42);
  EXPECT_EQ(read_text(plan.script), portable_apply_script_text());
  EXPECT_EQ(plan.args[1], app.string());
  EXPECT_EQ(plan.args[4], "42");
}

// old.txt goes because the old manifest lists it and the new release lacks it; user.txt stays
// because neither manifest lists it.
TEST_F(HelperFixture, AppliesTheUpdate) {
  stage(kStays);
  EXPECT_EQ(run_helper(), 0);
  EXPECT_EQ(read_text(app / "lab_console"), kStays);
  EXPECT_EQ(read_text(app / "lib" / "new.so"), "new lib");
  EXPECT_FALSE(fsys::exists(app / "old.txt"));
  EXPECT_EQ(read_text(app / "user.txt"), "not ours");
  EXPECT_TRUE(fsys::exists(app / "runtime-manifest.json"));
  EXPECT_FALSE(fsys::exists(update));
}

// The new program has been started when the failure shows, so this covers undoing: replaced and
// removed files return, added ones go.
TEST_F(HelperFixture, RollsBackWhenTheNewProgramDoesNotStayUp) {
  stage(kQuits);
  EXPECT_EQ(run_helper(), 1);
  EXPECT_EQ(read_text(app / "lab_console"), kQuits);
  EXPECT_EQ(read_text(app / "old.txt"), "owned by 0.1.10");
  EXPECT_FALSE(fsys::exists(app / "lib" / "new.so"));
  EXPECT_FALSE(fsys::exists(app / "lab_console.zorvela-update"));
  EXPECT_NE(read_text(app / "runtime-manifest.json").find("0.1.10"), std::string::npos);
  EXPECT_EQ(read_text(update / "apply-error.txt"), "The updated application exited during its startup health check.\n");
}

TEST_F(HelperFixture, InvalidOldManifestStopsBeforeAnyChange) {
  stage(kStays);
  write_text(app / "runtime-manifest.json", R"({"schema": "other", "files": []})");
  EXPECT_EQ(run_helper(), 1);
  EXPECT_EQ(read_text(app / "lab_console"), kQuits);
  EXPECT_EQ(read_text(app / "old.txt"), "owned by 0.1.10");
  EXPECT_FALSE(fsys::exists(app / "lib"));
  EXPECT_EQ(read_text(update / "apply-error.txt"),
            "The existing runtime manifest is invalid; use the installer to repair this application.\n");
}

TEST_F(HelperFixture, OldManifestPathOutsideTheFolderStopsTheHelper) {
  stage(kStays);
  write_text(app / "runtime-manifest.json",
             R"({"schema": "zorvela-portable-runtime-manifest-v1", "files": [{"path": "../../etc/passwd"}]})");
  EXPECT_EQ(run_helper(), 1);
  EXPECT_EQ(read_text(update / "apply-error.txt"),
            "The runtime manifest contains a path outside the application folder.\n");
  EXPECT_EQ(read_text(app / "lab_console"), kQuits);
}

TEST_F(HelperFixture, OldManifestPathsAreResolvedInsideTheFolder) {
  // The entries carry a path alone, without size or digest, and that is enough for the helper to
  // accept the list.
  const auto manifest = [&](const std::vector<std::string>& paths) {
    json::Value files = json::Value::array();
    for (const auto& p : paths) files.push_back(json::Value::object({{"path", p}}));
    write_text(app / "runtime-manifest.json",
               json::dumps(json::Value::object(
                   {{"schema", "zorvela-portable-runtime-manifest-v1"}, {"files", std::move(files)}})));
  };
  // A path that steps out and back in names the file it lands on.
  fsys::create_directories(app / "sub");
  write_text(app / "sub" / "gone.txt", "owned by 0.1.10");
  // Resolved against the folder these are lab_console, sub/gone.txt and old.txt; the backslashes
  // in the second count as separators.
  manifest({"lib/../lab_console", "sub\\..\\sub/./gone.txt", "../" + app.filename().string() + "/old.txt"});
  stage(kStays);
  EXPECT_EQ(run_helper(), 0);
  EXPECT_EQ(read_text(app / "lab_console"), kStays);
  EXPECT_FALSE(fsys::exists(app / "sub" / "gone.txt"));
  EXPECT_FALSE(fsys::exists(app / "old.txt"));
  EXPECT_EQ(read_text(app / "user.txt"), "not ours");

  // One that ends outside, or names nothing, stops the helper before anything changes.
  const std::vector<std::pair<std::string, std::string>> refused{
      {"lib/../../outside.txt", "The runtime manifest contains a path outside the application folder."},
      {"lib/..", "The runtime manifest contains a path outside the application folder."},
      {"\u3000\u2003", "The runtime manifest contains an unsafe managed path."},
      {"/etc/passwd", "The runtime manifest contains an unsafe managed path."},
  };
  // "lib/.." resolves to the application folder itself, so it names no file in it. The old program
  // is put back in each round because the successful run above replaced it.
  for (const auto& [path, text] : refused) {
    manifest({path});
    put_back_old_program();
    stage(kStays);
    EXPECT_EQ(run_helper(), 1) << path;
    EXPECT_EQ(read_text(update / "apply-error.txt"), text + "\n") << path;
    EXPECT_EQ(read_text(app / "lab_console"), kQuits) << path;
  }
}

TEST(AppExit, AsksTheShellAfterAShortDelay) {
  std::promise<std::chrono::steady_clock::time_point> asked;
  const auto start = std::chrono::steady_clock::now();
  // The callback runs later, so the future both waits for it and hands over its time; 5 seconds
  // caps the wait and 900 milliseconds is the lower bound for the delay.
  schedule_app_exit([&] {
    asked.set_value(std::chrono::steady_clock::now());
    return true;
  });
  auto when = asked.get_future();
  ASSERT_EQ(when.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_GE(when.get() - start, std::chrono::milliseconds(900));
}
