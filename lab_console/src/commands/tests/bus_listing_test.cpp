/*
 * Checks that stepping through a directory with next_json_file yields just the entries with the
 * exact extension .json, and nothing for an empty folder.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "commands/agent_bus_commands.h"
#include "testing/support.h"

namespace t = zorvela::testing;
namespace fs = std::filesystem;

TEST(BusListing, GivesTheJsonEntriesOnly) {
  t::TempDir dir;
  // A name that is only ".json" counts as a stem without an extension, so it is left out, while
  // "e..json" still ends in the extension .json.
  for (const char* name : {"a.json", "b.JSON", ".json", "c.json.bak", "d.", "e..json"}) t::write_text(dir / name, "{}");
  fs::create_directories(dir / "f.json");  // a folder named like a message is given too
  fs::create_directories(dir / "empty");
  fs::directory_iterator listing(dir.path());
  std::vector<std::string> found;
  while (auto p = zorvela::commands::next_json_file(listing)) found.push_back(p->filename().string());
  // Directory iteration has no fixed order.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"a.json", "e..json", "f.json"}));
  fs::directory_iterator empty(dir / "empty");
  EXPECT_FALSE(zorvela::commands::next_json_file(empty));
}
