/*
 * Checks that a new state starts with an empty supervisor record and no database path, and that
 * the application-data folder follows the environment. The path test changes variables of the
 * whole process, so its steps build on each other in order.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/paths.h"
#include "app/state.h"
#include "base/json.h"
#include "base/time.h"
#include "records/supervisor.h"

namespace {

TEST(AppState, SupervisorStartsFromAFreshRecord) {
  zorvela::app::AppState state;
  auto v = zorvela::json::loads(zorvela::records::serialize_supervisor_state(state.supervisor->state));
  EXPECT_EQ(v["schema"], "zorvela-runtime-supervisor-state-v1");
  EXPECT_EQ(v["revision"], 0);
  EXPECT_TRUE(v["batches"].empty());
  EXPECT_TRUE(v["events"].empty());
  auto stamp = v["updatedAt"].get<std::string>();
  // The stamp must carry a numeric UTC offset; a trailing Z would fail.
  EXPECT_TRUE(stamp.ends_with("+00:00")) << stamp;
  EXPECT_TRUE(zorvela::time::parse_iso8601(stamp).has_value());
  EXPECT_FALSE(state.store->db_path.has_value());
}

TEST(AppPaths, AppDataFolderFollowsTheDataRoot) {
  ::setenv("XDG_DATA_HOME", "/tmp/xdg-probe", 1);
  EXPECT_EQ(zorvela::app::app_data_dir(), "/tmp/xdg-probe/org.zorvela.dariza.desktop");
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", "/home/probe", 1);
  EXPECT_EQ(zorvela::app::app_data_dir(), "/home/probe/.local/share/org.zorvela.dariza.desktop");
  // Only an absolute value counts, as for every other reader of the data home.
  for (const char* ignored : {"", "relative/data"}) {
    ::setenv("XDG_DATA_HOME", ignored, 1);
    // HOME is still /home/probe here, so a rejected value shows as the fallback path.
    EXPECT_EQ(zorvela::app::app_data_dir(), "/home/probe/.local/share/org.zorvela.dariza.desktop") << ignored;
  }
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  // With neither variable set the root is empty, which gives the working directory.
  EXPECT_EQ(zorvela::app::app_data_dir(), ".");
}

}  // namespace
