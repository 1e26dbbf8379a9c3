/*
 * Checks the commands that write, read, list and resolve files by a path relative to a project,
 * above all that they stay inside its folder. The fixture creates one real project in a temporary
 * data root, and the tests compare the replies with what is on disk. Most paths go in through one
 * argument helper, so the same path can be tried on several commands.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "command_harness.h"
#include "local_store/projects.h"
#include "local_store/store.h"
#include "testing/support.h"

namespace zj = zorvela::json;
namespace store = zorvela::store;
namespace fsys = std::filesystem;
using namespace zorvela::commands::testing;
using zorvela::testing::TempDir;

namespace {

// The data root is a subfolder of dir, which leaves room beside it for files that lie outside the
// project.
struct ProjectFiles : ::testing::Test {
  TempDir dir;
  std::string project;
  fsys::path folder;
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    // The variable must be set before this, as the store is opened under the data root it names.
    auto row = store::create_project_folder(store::open_local_store({}), "Files", std::string("adult_tank_top"));
    project = row.id;
    // Canonical, so that comparisons with resolved paths hold even if the temporary folder is
    // reached through a link.
    folder = fsys::canonical(row.path);
  }
  void TearDown() override { ::unsetenv("XDG_DATA_HOME"); }
  // Leaves the content member out when none is given, so one helper serves writing, reading and
  // resolving.
  zj::Value args(const std::string& path, std::optional<std::string> content = std::nullopt) {
    zj::Value a = {{"projectId", project}, {"relativePath", path}};
    if (content) a["content"] = *content;
    return a;
  }
};

TEST_F(ProjectFiles, WriteReadListAndResolveStayInsideTheProject) {
  // The leading slash and the "." are dropped, and the missing notes folder is created.
  EXPECT_EQ(ok(invoke("local_write_project_relative_file", args("/notes/./a.txt", "héllo"))), zj::Value(nullptr));
  EXPECT_EQ(zorvela::testing::read_text(folder / "notes" / "a.txt"), "héllo");
  EXPECT_EQ(ok(invoke("local_read_project_relative_file", args("notes/a.txt"))), "héllo");
  EXPECT_EQ(ok(invoke("local_resolve_project_relative_file_path", args("notes/a.txt"))),
            (folder / "notes" / "a.txt").string());
  const auto listed =
      ok(invoke("local_list_project_relative_files", {{"projectId", project}, {"relativeDir", "notes"}}));
  // Listed paths are relative to the project, not to the folder asked for.
  EXPECT_EQ(listed, zj::Value({"notes/a.txt"}));
  EXPECT_EQ(failure(invoke("local_resolve_project_relative_file_path", args("notes"))), "path is not a file");
  EXPECT_EQ(failure(invoke("local_read_project_relative_file", {{"projectId", "nope"}, {"relativePath", "a"}})),
            "project not found");
}

TEST_F(ProjectFiles, TraversalAttemptsAreRefusedAndWriteNothing) {
  const fsys::path outside = dir / "outside";
  fsys::create_directories(outside);
  zorvela::testing::write_text(outside / "secret.txt", "s");
  // A link inside the project that leads out: its path looks harmless as text, so only resolving
  // it shows the escape.
  fsys::create_directory_symlink(outside, folder / "out");
  struct Case {
    const char* path;
    const char* write_error;
    const char* resolve_error;
  };
  // Slashes and backslashes both separate, so "//\" leaves nothing. "a/../b.txt" is refused even
  // though it would stay inside, and a drive letter is noticed behind a blank or a leading
  // backslash.
  for (const Case& c :
       {Case{"", "relativePath is empty", "relativePath is empty"},
        Case{"//\\", "relativePath is empty", "relativePath is empty"},
        Case{"a/../b.txt", ".. is not allowed in relative path", ".. is not allowed in relative path"},
        Case{"../x.txt", ".. is not allowed in relative path", ".. is not allowed in relative path"},
        Case{" C:x.txt", "absolute paths are not allowed", "absolute paths are not allowed"},
        Case{"\\d:\\x.txt", "absolute paths are not allowed", "absolute paths are not allowed"},
        Case{"out/secret.txt", "path escapes project directory", "path resolves outside project directory"}}) {
    EXPECT_EQ(failure(invoke("local_write_project_relative_file", args(c.path, "x"))), c.write_error) << c.path;
    EXPECT_EQ(failure(invoke("local_resolve_project_relative_file_path", args(c.path))), c.resolve_error) << c.path;
  }
  EXPECT_EQ(zorvela::testing::read_text(outside / "secret.txt"), "s");
  EXPECT_FALSE(fsys::exists(dir / "x.txt"));
  EXPECT_EQ(failure(invoke("local_resolve_project_relative_file_path", args("\\no\\such.txt"))),
            "file not found: " + (fsys::canonical(folder) / "no" / "such.txt").string());
  EXPECT_EQ(failure(invoke("local_list_project_relative_files", {{"projectId", project}, {"relativeDir", "out"}})),
            "path resolves outside project directory");

  // Size limits: the write takes 32 MiB and refuses one byte more, before it looks for the
  // project; the read refuses anything over 2 MiB.
  EXPECT_EQ(ok(invoke("local_write_project_relative_file", args("big.txt", std::string(33554432, 'x')))),
            zj::Value(nullptr));
  EXPECT_EQ(fsys::file_size(folder / "big.txt"), 33554432u);
  zj::Value over = args("big.txt", std::string(33554433, 'x'));
  // The unknown project proves the order: were it looked up first, the error would be "project not
  // found".
  over["projectId"] = "nope";
  EXPECT_EQ(failure(invoke("local_write_project_relative_file", over)), "content too large (max 33554432 bytes)");
  EXPECT_EQ(fsys::file_size(folder / "big.txt"), 33554432u);
  // Written directly, one byte over 2 * 1024 * 1024. The write command would accept this size, so
  // a file it wrote may be too large to read back.
  zorvela::testing::write_text(folder / "large.txt", std::string(2097153, 'x'));
  EXPECT_EQ(failure(invoke("local_read_project_relative_file", args("large.txt"))),
            "file too large (max 2097152 bytes)");
}

}  // namespace
