/*
 * Checks the update code from version strings and path rules through archive extraction to
 * manifest verification, and last the clipboard fallback. Extraction tests build archives in
 * memory with make_zip and unpack them into temporary folders, then look at both the error text
 * and what was left on disk. Manifest tests write a payload folder and a JSON text by hand and
 * compare the verifier's message. Failures are compared as strings through failure_of, so
 * rewording a message in the update code breaks these tests.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "portable_update/archive.h"
#include "portable_update/clipboard_fallback.h"
#include "portable_update/versions.h"
#include "testing/support.h"
#include "update_fixtures.h"

namespace fsys = std::filesystem;
using namespace zorvela;
using namespace zorvela::update;
using namespace zorvela::update::testing;
using zorvela::testing::failure_of;
using zorvela::testing::read_text;
using zorvela::testing::TempDir;
using zorvela::testing::write_text;

TEST(ReleaseVersion, Rule) {
  // 18446744073709551615 is the largest unsigned 64-bit value. The list of bad versions holds the
  // next number up, which has to be refused and not wrap to 0.
  for (const char* ok : {"1.2.3", "0.0.0", "18446744073709551615.0.1", "0.10.0"})
    EXPECT_TRUE(is_release_version(ok)) << ok;
  for (const char* bad : {"1.2", "1.2.3.4", "01.2.3", "1.2.03", "1..3", "+1.2.3", "1.2.3-rc1", " 1.2.3",
                          "18446744073709551616.0.0", "", "1.2.3 "})
    EXPECT_FALSE(is_release_version(bad)) << bad;
}

TEST(ReleaseVersion, ComparedNumericallyWithTheProgramsOwn) {
  // The comparisons below only make sense against this version, so a mismatch stops the test here.
  // Raising the program's version means revisiting them.
  ASSERT_EQ(desktop_version(), "0.1.10");
  EXPECT_EQ(compare_with_current_version("0.1.10"), 0);
  // As text "0.1.9" sorts after "0.1.10"; by number 9 is below 10, so the result is negative.
  EXPECT_LT(compare_with_current_version("0.1.9"), 0);
  EXPECT_GT(compare_with_current_version("0.2.0"), 0);
  EXPECT_GT(compare_with_current_version("1.0.0"), 0);
  EXPECT_EQ(failure_of([] { compare_with_current_version("1.2"); }), "Desktop version must use MAJOR.MINOR.PATCH.");
  EXPECT_EQ(portable_archive_name("0.2.0"), "Zorvela-Dariza-v0.2.0-windows-x64.zip");
  EXPECT_EQ(installer_name("0.2.0"), "Zorvela-Dariza-Setup-v0.2.0-windows-x64.exe");
}

TEST(SafeRelativePath, Table) {
  // "a/../b" would stay inside the folder but is refused all the same: a ".." component is enough.
  // Backslashes count as separators, and "C:x" is refused although it has no slash.
  for (const char* bad :
       {"../x", "a/../../x", "a/../b", "C:/x", "C:x", "/x", "\\\\server\\share\\x", "\\x", "a\\..\\b"})
    EXPECT_FALSE(is_safe_relative_path(bad)) << bad;
  for (const char* ok : {"./a/b", "a/./b", "", "bin\\a.dll", "a b/c"}) EXPECT_TRUE(is_safe_relative_path(ok)) << ok;
  // The length is given because building a string from the bare literal would stop at the NUL and
  // test only "a".
  EXPECT_FALSE(is_safe_relative_path(std::string("a\0b", 3)));
}

TEST(Extraction, WritesFilesAndFolders) {
  TempDir dest;
  // The backslash in "w\\x.txt" has to produce a folder w on every platform, and the leading "./"
  // has to vanish.
  const auto zip = make_zip({{"a/b.txt", "hello"}, {"empty/", ""}, {"w\\x.txt", "win"}, {"./c.txt", "c"}});
  extract_update_archive(zip, dest.path());
  EXPECT_EQ(read_text(dest / "a" / "b.txt"), "hello");
  EXPECT_TRUE(fsys::is_directory(dest / "empty"));
  EXPECT_EQ(read_text(dest / "w" / "x.txt"), "win");
  EXPECT_EQ(read_text(dest / "c.txt"), "c");
  // An archive without entries is valid: extraction must not throw, even into a folder that
  // already has files.
  extract_update_archive(make_zip({}), dest.path());
}

TEST(Extraction, Refusals) {
  struct Case {
    std::vector<ZipEntry> entries;
    std::string text;
  } cases[] = {
      {{{"ok.txt", "1"}, {"../x", "evil"}}, "The update archive contains an unsafe path."},
      {{{"a/../../x", "evil"}}, "The update archive contains an unsafe path."},
      {{{"/abs", "evil"}}, "The update archive contains an unsafe path."},
      {{{"C:x", "evil"}}, "The update archive contains an unsafe path."},
      {{{"link", "target", true}}, "Symbolic links are not allowed in update archives."},
  };
  for (const auto& c : cases) {
    TempDir root;
    // The destination lies one level below the temporary root, so both "../x" and "a/../../x"
    // would land on root/x, where the check below can see them.
    const auto dest = root / "payload";
    fsys::create_directories(dest);
    EXPECT_EQ(failure_of([&] { extract_update_archive(make_zip(c.entries), dest); }), c.text) << c.entries.back().name;
    EXPECT_FALSE(fsys::exists(root / "x"));
  }
  // A NUL inside a name the archive stores whole is refused, not read up to the NUL.
  std::string nul = make_zip({{"aXb.txt", "evil"}});
  // make_zip passes names as C strings and can't store a NUL, so the finished bytes are patched.
  // The name occurs in the local header and again in the central directory; the loop changes each
  // occurrence so that the two still agree.
  for (auto at = nul.find("aXb.txt"); at != std::string::npos; at = nul.find("aXb.txt", at)) nul[at + 1] = '\0';
  TempDir root;
  EXPECT_EQ(failure_of([&] { extract_update_archive(nul, root.path()); }),
            "The update archive contains an unsafe path.");
  EXPECT_TRUE(fsys::is_empty(root.path()));
  // rfind with position 0 tests for a prefix: it returns 0 only if the text starts with it. The
  // rest of the message is left open.
  EXPECT_EQ(failure_of([] {
              extract_update_archive("not a zip", "/nonexistent");
            }).rfind("The update archive cannot be opened: ", 0),
            0u);
}

// Only stored and deflated entries are read; another method or an encrypted
// entry is a damaged archive, and nothing of that entry is written.
TEST(Extraction, EntriesOtherThanStoredOrDeflatedAreDamaged) {
  const std::string data(4000, 'z');
  TempDir ok;
  extract_update_archive(
      make_zip({{"s.txt", data, false, false, ZIP_CM_STORE}, {"d.txt", data, false, false, ZIP_CM_DEFLATE}}),
      ok.path());
  EXPECT_EQ(read_text(ok / "s.txt"), data);
  EXPECT_EQ(read_text(ok / "d.txt"), data);
  // The second entry keeps the default method, so encryption is the only thing that sets it apart
  // from a readable one.
  const ZipEntry refused[] = {{"b.txt", data, false, false, ZIP_CM_BZIP2},
                              {"e.txt", data, false, false, ZIP_CM_DEFAULT, "secret"}};
  for (const auto& entry : refused) {
    TempDir dest;
    const std::string text = failure_of([&] {
      extract_update_archive(make_zip({{"first.txt", "1"}, entry}), dest.path());
    });
    EXPECT_EQ(text.rfind("The update archive is damaged: ", 0), 0u) << entry.name << ": " << text;
    // Entries are written in order and not rolled back: the file before the refused entry stays on
    // disk, so callers can't take a failed extraction to mean an empty folder.
    EXPECT_EQ(read_text(dest / "first.txt"), "1") << entry.name;
    EXPECT_FALSE(fsys::exists(dest / entry.name)) << entry.name;
  }
}

TEST(Extraction, EntryCountLimit) {
  std::vector<ZipEntry> many;
  // The names f0 to f20000 are all different, so make_zip's overwrite flag merges none of them and
  // the archive really holds 20001 entries.
  for (int i = 0; i < 20001; ++i) many.push_back({"f" + std::to_string(i), ""});
  TempDir dest;
  EXPECT_EQ(failure_of([&] { extract_update_archive(make_zip(many), dest.path()); }),
            "The update archive contains too many files.");
  // The empty folder shows that the count is checked before the first entry is written.
  EXPECT_TRUE(fsys::is_empty(dest.path()));
}

// Each test gets its own payload folder. entry builds one JSON item, check wraps items in a
// manifest, writes it and runs the verifier, returning "" when verification passes.
struct ManifestFixture : ::testing::Test {
  TempDir payload;
  void manifest(const std::string& body) { write_text(payload / "runtime-manifest.json", body); }
  // The path is pasted into the JSON unescaped, so callers must escape backslashes themselves. An
  // empty digest means "compute it from data", so this helper can't produce an item with an empty
  // checksum.
  std::string entry(const std::string& path, const std::string& data, std::string digest = "") {
    if (digest.empty()) digest = sha256_hex(data);
    return R"({"path": ")" + path + R"(", "bytes": )" + std::to_string(data.size()) + R"(, "sha256": ")" + digest +
           "\"}";
  }
  // version is the one asked for; the manifest always declares 0.2.0, so passing "0.2.1" creates a
  // mismatch.
  std::string check(const std::string& files, const std::string& version = "0.2.0") {
    manifest(R"({"schema": "zorvela-portable-runtime-manifest-v1", "version": "0.2.0", "files": [)" + files + "]}");
    return failure_of([&] { verify_runtime_manifest(payload.path(), version); });
  }
};

TEST_F(ManifestFixture, Checks) {
  fsys::create_directories(payload / "bin");
  write_text(payload / "bin" / "a.dll", "abc");
  write_text(payload / "Bin.txt", "x");
  // Checksums must match regardless of letter case, so the same digest is tried in upper case too.
  std::string upper = sha256_hex("abc");
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));

  EXPECT_EQ(check(entry("bin/a.dll", "abc")), "");
  EXPECT_EQ(check(entry("bin/a.dll", "abc", upper)), "");
  // Four backslashes here are two in the JSON and one in the decoded path. bin\a.dll then names
  // the same file as bin/a.dll and counts as a duplicate.
  EXPECT_EQ(check(entry("bin/a.dll", "abc") + "," + entry("bin\\\\a.dll", "abc")),
            "The signed runtime manifest contains an unsafe or duplicate path.");
  EXPECT_EQ(check(entry("../a.dll", "abc")), "The signed runtime manifest contains an unsafe or duplicate path.");
  EXPECT_EQ(check(entry("bin/a.dll", "abc", "xyz")), "The signed runtime manifest contains an invalid file checksum.");
  EXPECT_EQ(check(entry("bin/b.dll", "abc")), "The signed runtime file is missing: bin/b.dll");
  // The item claims 4 bytes while the file on disk has 3, so the size is reported and not the
  // checksum.
  EXPECT_EQ(check(entry("bin/a.dll", "abcd")), "The signed runtime file size is invalid: bin/a.dll");
  // An empty path passes the path rule and is not reported as missing; the size check is what
  // stops it, with nothing after the colon.
  EXPECT_EQ(check(entry("", "")), "The signed runtime file size is invalid: ");
  // "y" is as long as the "x" on disk, so the size check passes and only the checksum can differ.
  EXPECT_EQ(check(entry("Bin.txt", "y")), "The signed runtime file checksum is invalid: Bin.txt");
  EXPECT_EQ(check(""), "The signed runtime manifest contains no files.");
  EXPECT_EQ(check(entry("bin/a.dll", "abc"), "0.2.1"),
            "The signed runtime manifest does not match the requested version.");

  // The version is right and the list is empty, yet the mismatch message comes back: a wrong
  // schema shares that message and is noticed before the missing files.
  manifest(R"({"schema": "other", "version": "0.2.0", "files": []})");
  EXPECT_EQ(failure_of([&] { verify_runtime_manifest(payload.path(), "0.2.0"); }),
            "The signed runtime manifest does not match the requested version.");
  manifest("{\"schema\": ");
  EXPECT_EQ(failure_of([&] {
              verify_runtime_manifest(payload.path(), "0.2.0");
            }).rfind("The signed runtime manifest is invalid: ", 0),
            0u);
  // A manifest that does not decode is named by the record reader, with the position.
  manifest(R"({"schema":"zorvela-portable-runtime-manifest-v1","files":[]})");
  // Column 60 is the closing brace: a missing field is known only once the object ends.
  EXPECT_EQ(failure_of([&] { verify_runtime_manifest(payload.path(), "0.2.0"); }),
            "The signed runtime manifest is invalid: missing field `version` at line 1 column 60");
  manifest(
      R"({"schema":"zorvela-portable-runtime-manifest-v1","version":"0.2.0","files":[{"path":"a","bytes":-1,"sha256":""}]})");
  // Column 98 is the last character of -1, where the number has been read in full.
  EXPECT_EQ(failure_of([&] { verify_runtime_manifest(payload.path(), "0.2.0"); }),
            "The signed runtime manifest is invalid: invalid value: integer `-1`, expected u64 at line 1 column 98");
  // Bytes that are not UTF-8 are no manifest text at all.
  manifest("{\"schema\": \"\xff\"}");
  EXPECT_EQ(failure_of([&] {
              verify_runtime_manifest(payload.path(), "0.2.0");
            }).rfind("The signed artifact has no runtime manifest: ", 0),
            0u);
  fsys::remove(payload / "runtime-manifest.json");
  EXPECT_EQ(failure_of([&] {
              verify_runtime_manifest(payload.path(), "0.2.0");
            }).rfind("The signed artifact has no runtime manifest: ", 0),
            0u);
}

TEST(ClipboardFallback, KeepsTheLastText) {
  // This holds only if nothing in the same process has remembered a text before, since the
  // fallback is reached through free functions and outlives a single test.
  EXPECT_EQ(clipboard_fallback_text(), std::nullopt);
  // An empty text is a remembered text, distinct from nullopt, which means none was ever stored.
  remember_clipboard_text("");
  EXPECT_EQ(clipboard_fallback_text(), std::optional<std::string>(""));
  remember_clipboard_text("first");
  remember_clipboard_text("second");
  EXPECT_EQ(clipboard_fallback_text(), std::optional<std::string>("second"));
}
