/*
 * Covers the store's file helpers: atomic writes and copies, agent request ids and folders, paths
 * relative to a project, output tails and track file names. Failures are compared by their exact
 * text, which error_of turns into a string, with "(no error)" when nothing was thrown. The tests
 * use real files and symbolic links in temporary folders, because much of what they check is how
 * links, missing parents and leftovers on disk are treated.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "local_store/agent_bus.h"
#include "local_store/data_files.h"
#include "local_store/relative_files.h"
#include "local_store/sqlite.h"
#include "local_store/track_names.h"
#include "store_test_util.h"
#include "testing/support.h"

using namespace zorvela::store;
namespace zt = zorvela::testing;
using zorvela::store::testing::error_of;
namespace stdfs = std::filesystem;

TEST(DataFiles, WritesCopiesAndWordsFailuresByStep) {
  zt::TempDir dir;
  auto target = dir / "a" / "b" / "project.json";
  write_file_atomic(target, "");
  EXPECT_TRUE(stdfs::exists(target));
  EXPECT_EQ(stdfs::file_size(target), 0u);
  write_file_atomic(target, "{}");
  EXPECT_EQ(zt::read_text(target), "{}");
  stdfs::create_directories(dir / "folder");
  zt::write_text(dir / "folder" / "inner", "x");
  // Only the prefix is pinned, as the rest is the system's own wording. A file cannot replace a
  // folder, so the final step fails, and the folder must keep its contents.
  EXPECT_EQ(error_of([&] { write_file_atomic(dir / "folder", "x"); }).rfind("Cannot activate the saved data file: ", 0),
            0u);
  EXPECT_TRUE(stdfs::exists(dir / "folder" / "inner"));
  EXPECT_EQ(error_of([&] { write_file_atomic("/", "x"); }), "The target file has no parent directory.");
  EXPECT_EQ(error_of([&] { copy_file_atomic(dir / "absent", dir / "c"); }),
            "Cannot open the source file: No such file or directory (os error 2)");
  // The result is the number of bytes copied, 2 for "{}".
  EXPECT_EQ(copy_file_atomic(target, dir / "copy.json"), 2u);
  // The failed write onto the folder above must have removed its temporary file too. The iterator
  // does not descend, so this looks at direct children only.
  for (const auto& e : stdfs::directory_iterator(dir.path())) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  // The temporary file is a hidden sibling of the target, which keeps the final rename on one file
  // system. For x.json the name is ".x.json." (8 characters), a 36-character unique part and
  // ".tmp" (4), 48 in all.
  auto tmp = temp_sibling_path(dir / "x.json").filename().string();
  EXPECT_EQ(tmp.substr(0, 8), ".x.json.");
  EXPECT_EQ(tmp.size(), 8 + 36 + 4);
  // A bare root has no folder to hold a temporary file.
  EXPECT_EQ(error_of([&] { temp_sibling_path("/"); }), "The target file has no parent directory.");
  // A link at the target survives: the file it resolves to gets the new
  // contents.
  for (const char* name : {"written.json", "copied.json"}) {
    const auto pointed = dir / (std::string("pointed-") + name);
    zt::write_text(pointed, "old");
    stdfs::create_symlink(pointed, dir / name);
    if (std::string(name) == "written.json") write_file_atomic(dir / name, "new");
    else copy_file_atomic(target, dir / name);
    // Both halves matter: the link must still be a link, and the file behind it must hold the new
    // text. Renaming over the link itself would fail the first check and leave "old" in the
    // second.
    EXPECT_TRUE(stdfs::is_symlink(stdfs::symlink_status(dir / name))) << name;
    EXPECT_EQ(zt::read_text(pointed), std::string(name) == "written.json" ? "new" : "{}") << name;
  }
  for (const auto& e : stdfs::directory_iterator(dir.path())) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

TEST(AgentBus, RequestIdsAndFolders) {
  struct Case {
    std::string id;
    std::string error;
  };
  // Trimming comes first, then the length limit of 120, then the character check. The order shows
  // in the 121 slashes, which are reported as too long and not as unsupported characters.
  std::vector<Case> cases = {{"  job-7.a_b ", ""},
                             {"   ", "agent request id is empty"},
                             // Unicode white space is trimmed too (no-break and ideographic spaces).
                             {"\xc2\xa0job-7\xe3\x80\x80", ""},
                             {"\xc2\xa0\xe3\x80\x80", "agent request id is empty"},
                             {std::string(120, 'a'), ""},
                             {std::string(121, 'a'), "agent request id is too long"},
                             {std::string(121, '/'), "agent request id is too long"},
                             {"../x", "agent request id contains unsupported characters"},
                             {"a b", "agent request id contains unsupported characters"},
                             {"caf\xc3\xa9", "agent request id contains unsupported characters"}};
  for (const auto& c : cases) {
    std::string got = error_of([&] { validate_agent_bus_id(c.id); });
    EXPECT_EQ(got, c.error.empty() ? "(no error)" : c.error) << c.id;
  }
  // The trimmed id is also written back into the object, so both returned values agree.
  auto [id, obj] = parse_agent_request(zorvela::json::loads(R"({"id": " job-7.a_b ", "x": 1})"));
  EXPECT_EQ(id, "job-7.a_b");
  EXPECT_EQ(obj["id"], "job-7.a_b");
  // An id that is not a string is replaced by a generated one of 36 characters, again in both
  // places.
  auto [id2, obj2] = parse_agent_request(zorvela::json::loads(R"({"id": 42})"));
  EXPECT_EQ(id2.size(), 36u);
  EXPECT_EQ(obj2["id"], id2);
  EXPECT_EQ(error_of([] { parse_agent_request(zorvela::json::Value::array()); }),
            "agent request must be a JSON object");

  zt::TempDir dir;
  ::setenv("XDG_DATA_HOME", dir.str().c_str(), 1);
  // The folders are removed and asked for again to show that each call creates what is missing,
  // not just the first in the process.
  auto d = agent_control_dirs();
  stdfs::remove_all(d.root);
  d = agent_control_dirs();
  for (const auto& p : {d.inbox, d.processing, d.outbox, d.instances}) EXPECT_TRUE(stdfs::is_directory(p)) << p;
  EXPECT_EQ(d.root, (dir / "org.zorvela.dariza.desktop" / "agent-control").string());
}

TEST(RelativeFiles, CleaningRules) {
  struct Case {
    std::string in, out;
  };
  // The second field holds either the cleaned path or the error text. Outer white space and
  // leading separators of both kinds go, while an inner backslash and a leading "./" are left as
  // they are.
  for (const auto& c : std::vector<Case>{{"/reports\\a.csv", "reports\\a.csv"},
                                         {" reports/a.csv ", "reports/a.csv"},
                                         {"  //\\/  ", "relativePath is empty"},
                                         {"C:x", "absolute paths are not allowed"},
                                         {"C:\\x", "absolute paths are not allowed"},
                                         {"a/../b", ".. is not allowed in relative path"},
                                         {"./a", "./a"}}) {
    std::string got;
    try {
      got = clean_relative_path(c.in);
    } catch (const StoreError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.out) << c.in;
  }
}

TEST(RelativeFiles, ListReadWriteStayInsideTheProject) {
  zt::TempDir dir;
  auto project = dir / "proj";
  stdfs::create_directories(project / ".zorvela");
  stdfs::create_directories(dir / "outside");
  zt::write_text(project / ".zorvela" / "project-manifest.json", "{}");
  // The folders reports/new do not exist yet; the write creates them.
  write_project_relative_file(project, "reports/new/summary.md", "# hi");
  write_project_relative_file(project, "\\reports\\empty.txt", "");
  // Backslashes count as separators when the path is resolved, so this mixed spelling reaches the
  // file written above.
  EXPECT_EQ(read_project_relative_file(project, "/reports\\new/summary.md"), "# hi");
  // The listing is sorted, uses forward slashes and includes hidden folders.
  EXPECT_EQ(
      list_project_relative_files(project, "."),
      (std::vector<std::string>{".zorvela/project-manifest.json", "reports/empty.txt", "reports/new/summary.md"}));
  // A link to another folder of the project is skipped; one leading out fails the listing.
  stdfs::create_directory_symlink(project / "reports", project / "alias");
  // Following alias would list the two files under reports twice and give 5 entries.
  EXPECT_EQ(list_project_relative_files(project, ".").size(), 3u);
  stdfs::create_directory_symlink(dir / "outside", project / "escape");
  EXPECT_EQ(error_of([&] { list_project_relative_files(project, "."); }), "path resolves outside project directory");
  EXPECT_EQ(error_of([&] { write_project_relative_file(project, "escape/x.txt", "x"); }),
            "path escapes project directory");
  EXPECT_FALSE(stdfs::exists(dir / "outside" / "x.txt"));
  // The refusal has to come before missing parents are created, or a folder named deeper would
  // appear outside the project.
  EXPECT_EQ(error_of([&] { write_project_relative_file(project, "escape/deeper/x.txt", "x"); }),
            "path escapes project directory");
  EXPECT_FALSE(stdfs::exists(dir / "outside" / "deeper"));
  // A link at the target resolves out of the project: refused, and what it
  // points to is not touched.
  stdfs::create_directories(dir / "outside");
  zt::write_text(dir / "outside" / "notes.txt", "outside");
  stdfs::create_symlink(dir / "outside" / "notes.txt", project / "notes.txt");
  EXPECT_EQ(error_of([&] { write_project_relative_file(project, "notes.txt", "inside"); }),
            "path escapes project directory");
  EXPECT_TRUE(stdfs::is_symlink(stdfs::symlink_status(project / "notes.txt")));
  EXPECT_EQ(zt::read_text(dir / "outside" / "notes.txt"), "outside");
  stdfs::remove(project / "notes.txt");
  // A link to nothing names no place outside: the new file takes its name.
  stdfs::create_symlink(dir / "outside" / "gone.txt", project / "notes.txt");
  write_project_relative_file(project, "notes.txt", "inside");
  EXPECT_FALSE(stdfs::is_symlink(stdfs::symlink_status(project / "notes.txt")));
  EXPECT_EQ(zt::read_text(project / "notes.txt"), "inside");
  EXPECT_FALSE(stdfs::exists(dir / "outside" / "gone.txt"));
  stdfs::remove(project / "notes.txt");
  EXPECT_EQ(error_of([&] { read_project_relative_file(project, "escape"); }),
            "path resolves outside project directory");
  EXPECT_EQ(error_of([&] { read_project_relative_file(project, "reports"); }), "path is not a file");
  // The message holds the canonical path, so the expected text is built from canonical(project);
  // the temporary folder may itself be reached through a link.
  EXPECT_EQ(error_of([&] { read_project_relative_file(project, "nope.txt"); }),
            "file not found: " + (stdfs::canonical(project) / "nope.txt").string());
  // A link whose target is gone names nothing either.
  stdfs::create_symlink(project / "gone.txt", project / "dangling");
  EXPECT_EQ(error_of([&] { read_project_relative_file(project, "dangling"); }),
            "file not found: " + (stdfs::canonical(project) / "dangling").string());
  stdfs::remove(project / "dangling");

  // The limit is inclusive: 2097152 bytes (2 MiB) can be read, one byte more cannot.
  zt::write_text(project / "exact.bin", std::string(2097152, 'a'));
  EXPECT_EQ(read_project_relative_file(project, "exact.bin").size(), 2097152u);
  zt::write_text(project / "big.bin", std::string(2097153, 'a'));
  EXPECT_EQ(error_of([&] { read_project_relative_file(project, "big.bin"); }), "file too large (max 2097152 bytes)");
  // In UTF-8 the byte e9 opens a three-byte sequence, and nothing follows it here, so the text is
  // invalid. Just the failure is pinned, not its wording.
  zt::write_text(project / "latin1.txt", "caf\xe9");
  EXPECT_NE(error_of([&] { read_project_relative_file(project, "latin1.txt"); }), "(no error)");
  // One byte above the write limit of 32 MiB, which is sixteen times the read limit.
  EXPECT_EQ(error_of([&] { write_project_relative_file(project, "x", std::string(33554433, 'a')); }),
            "content too large (max 33554432 bytes)");
}

TEST(RelativeFiles, OutputTails) {
  std::string out(4000, 'x');
  out = "  \r\n" + out + std::string(1000, 'y') + "\r\n  ";
  // Trimming happens before the cut. It leaves 4000 x and 1000 y, and the last 1200 of those are
  // 200 x and 1000 y; cutting first would spend four places on the trailing line break and spaces.
  auto tail = output_tail_text(out);
  EXPECT_EQ(tail.size(), 1200u);
  EXPECT_EQ(tail, std::string(200, 'x') + std::string(1000, 'y'));
  // A byte that is not UTF-8 becomes U+FFFD instead of failing the call.
  EXPECT_EQ(output_tail_text("\xff ok"), "\xef\xbf\xbd ok");
}

TEST(TrackNames, StemsZoneKeysAndListing) {
  struct Case {
    std::string stem, base;
    std::optional<std::string> zone, variant;
  };
  // The zone key starts after the first zone marker, so a second marker stays inside the key,
  // while the variant is what follows the last tracker marker. With x and y as variants, y is kept
  // and x lands in neither field. A tracker marker with nothing after it is no marker, and the
  // whole stem stays the base.
  for (const auto& c : std::vector<Case>{{"vid", "vid", {}, {}},
                                         {"vid__zone__A1", "vid", "A1", {}},
                                         {"vid__zone__A1__tracker__sleap", "vid", "A1", "sleap"},
                                         {"vid__tracker__", "vid__tracker__", {}, {}},
                                         {"vid__zone__a__zone__b", "vid", "a__zone__b", {}},
                                         {"vid__tracker__x__tracker__y", "vid", {}, "y"}}) {
    auto s = parse_track_stem(c.stem);
    EXPECT_EQ(s.base, c.base) << c.stem;
    EXPECT_EQ(s.zone_key, c.zone) << c.stem;
    EXPECT_EQ(s.variant, c.variant) << c.stem;
  }
  EXPECT_TRUE(zone_key_matches("Well 1", "Well_1"));
  // Replacement goes by character, not by byte: the two-byte é gives one underscore.
  EXPECT_EQ(sanitize_zone_key("W\xc3\xa9ll 1"), "W_ll_1");

  zt::TempDir rt;
  // A missing tracks folder means no tracks, not an error.
  EXPECT_TRUE(list_video_track_files(rt.path(), "p", "vid").empty());
  auto folder = rt / "tracks" / "p";
  stdfs::create_directories(folder);
  // Decoys among the names: vid2 shares the prefix but has another base, .TRACK differs in case,
  // and the JSON file has another extension.
  for (const char* name : {"vid.track", "vid__zone__A1.track", "vid.TRACK", "vid.analysis.json", "vid2.track",
                           "vid__zone__B__tracker__sleap.track"})
    zt::write_text(folder / name, "");
  std::set<std::string> got;
  for (const auto& p : list_video_track_files(rt.path(), "p", "vid")) got.insert(p.filename().string());
  EXPECT_EQ(got, (std::set<std::string>{"vid.track", "vid__zone__A1.track", "vid__zone__B__tracker__sleap.track"}));
}
