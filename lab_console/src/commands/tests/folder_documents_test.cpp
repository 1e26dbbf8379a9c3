/*
 * Reads a folder's JSON documents one by one through next, which skips whatever is not a whole,
 * readable .json file and then answers nothing.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "commands/folder_documents.h"
#include "testing/support.h"

namespace zt = zorvela::testing;

TEST(FolderJsonDocuments, PassesOverEverythingButWholeJsonFiles) {
  zt::TempDir dir;
  zt::write_text(dir / "a.json", R"({"id": "a"})");
  zt::write_text(dir / "b.json", R"({"id": )");
  zt::write_text(dir / "c.txt", "{}");
  zt::write_text(dir / "d.JSON", "{}");
  zt::write_text(dir / ".json", "{}");
  zt::write_text(dir / "f.tmp.json", "[1]");
  zt::write_text(dir / "g.json", "\xff");
  std::filesystem::create_directories(dir / "e.json");
  zorvela::commands::FolderJsonDocuments docs(dir.path());
  std::vector<zorvela::json::Value> got;
  while (auto d = docs.next()) got.push_back(*d);
  // Only a.json and f.tmp.json are left: the extension is case-sensitive, and a file named just
  // ".json" has none.
  ASSERT_EQ(got.size(), 2u);
  // A folder is listed in no fixed order, so both orders are accepted.
  EXPECT_TRUE((got[0] == zorvela::json::Value({{"id", "a"}}) && got[1] == zorvela::json::loads("[1]")) ||
              (got[1] == zorvela::json::Value({{"id", "a"}}) && got[0] == zorvela::json::loads("[1]")));
  EXPECT_FALSE(docs.next());

  zt::TempDir empty;
  EXPECT_FALSE(zorvela::commands::FolderJsonDocuments(empty.path()).next());
  // A missing folder reads like an empty one and does not throw.
  EXPECT_FALSE(zorvela::commands::FolderJsonDocuments(empty / "missing").next());
}
