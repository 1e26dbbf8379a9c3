/*
 * Checks that stored data survives a process killed in the middle of a write. A separate writer
 * program is told at which point to die, and the tests then inspect the files or the database it
 * left behind.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

#include "base/process.h"
#include "local_store/data_files.h"
#include "local_store/store.h"
#include "testing/support.h"

using namespace zorvela::store;
namespace zt = zorvela::testing;
namespace stdfs = std::filesystem;
namespace proc = zorvela::proc;

namespace {
// The writer must be its own process, since the kill would otherwise end the test run. A death by
// signal shows up as the negated signal number, hence the comparisons with -SIGKILL.
int run_writer(const std::vector<std::string>& args) {
  proc::SpawnOptions o;
  o.argv = {ZORVELA_TEST_CRASH_WRITER};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  return proc::run(o, std::chrono::minutes(1)).exit_code;
}
std::vector<stdfs::path> temporaries(const stdfs::path& dir) {
  std::vector<stdfs::path> out;
  for (const auto& e : stdfs::directory_iterator(dir))
    if (e.path().extension() == ".tmp") out.push_back(e.path());
  return out;
}
}  // namespace

TEST(CrashSafety, AKilledWriterLeavesTheOldOrTheNewFile) {
  zt::TempDir dir;
  auto target = dir / "project.json";
  // The texts differ in both length and letter, so a truncated or mixed file equals neither of
  // them.
  const std::string old_text = std::string(50000, 'o');
  const std::string new_text = std::string(80000, 'n');
  for (const char* point : {"created", "partial", "written", "before_rename"}) {
    write_file_atomic(target, old_text);
    EXPECT_EQ(run_writer({"file", target.string(), point, new_text}), -SIGKILL) << point;
    EXPECT_EQ(zt::read_text(target), old_text) << point;
    EXPECT_EQ(temporaries(dir.path()).size(), 1u) << point;
    // The leftover stays beside the target, however old, through later writes.
    for (const auto& t : temporaries(dir.path()))
      stdfs::last_write_time(t, stdfs::file_time_type::clock::now() - std::chrono::minutes(5));
    write_file_atomic(target, old_text);
    EXPECT_EQ(temporaries(dir.path()).size(), 1u) << point;
    // Clears the leftover so that the next kill point again starts from zero and can expect
    // exactly one.
    for (const auto& t : temporaries(dir.path())) stdfs::remove(t);
  }
  // Control run without a kill: it shows that the writer does replace the file when left to
  // finish.
  EXPECT_EQ(run_writer({"file", target.string(), "never", new_text}), 0);
  EXPECT_EQ(zt::read_text(target), new_text);
}

TEST(CrashSafety, AKilledTransactionLeavesAnIntactDatabase) {
  zt::TempDir dir;
  auto store = open_local_store_at(dir / "app");
  // Opens a fresh connection for each count, so the result reflects what the database holds after
  // the kill.
  auto count = [&]() {
    auto c = local_store_connection(store);
    auto st = c.prepare("SELECT COUNT(*) FROM audit_log");
    st.step();
    return st.integer(0);
  };
  auto integrity = [&]() {
    auto c = local_store_connection(store);
    auto st = c.prepare("PRAGMA integrity_check");
    st.step();
    return st.text(0);
  };
  for (const char* point : {"mid_transaction", "before_commit"}) {
    EXPECT_EQ(run_writer({"db", (dir / "app").string(), point}), -SIGKILL) << point;
    EXPECT_EQ(integrity(), "ok") << point;
    // The store is reused for both points, so zero also shows that nothing piled up from the
    // earlier kill.
    EXPECT_EQ(count(), 0) << point;
  }
  EXPECT_EQ(run_writer({"db", (dir / "app").string(), "after_commit"}), -SIGKILL);
  EXPECT_EQ(integrity(), "ok");
  // The kill comes after the commit here, so all 2000 rows must be present.
  EXPECT_EQ(count(), 2000);
}
