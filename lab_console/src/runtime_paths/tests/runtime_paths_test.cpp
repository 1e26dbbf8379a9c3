#include "runtime_paths/runtime_paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/digest.h"
#include "base/process.h"
#include "testing/scoped_env.h"
#include "testing/support.h"

namespace fsys = std::filesystem;
using namespace zorvela;
using namespace zorvela::runtime;
using zorvela::testing::failure_of;
using zorvela::testing::read_text;
using zorvela::testing::ScopedEnv;
using zorvela::testing::TempDir;
using zorvela::testing::write_text;

namespace {

struct PathsFixture : ::testing::Test {
  TempDir tmp;
  ScopedEnv env;
  fsys::path root = tmp / "root";
  fsys::path data = tmp / "data";
  void SetUp() override {
    fsys::create_directories(root / "local");
    env.set("XDG_DATA_HOME", data.string());
    env.unset("ZORVELA_RUNTIME_ROOT");
  }
  fsys::path version_folder() { return data / "Zorvela" / "Dariza" / "runtime" / "python" / runtime_python_version(); }
  fsys::path make_env(const std::string& name, const std::string& fingerprint) {
    auto e = version_folder() / name;
    fsys::create_directories(e / "bin");
    write_text(e / "bin" / "python", "");
    write_text(e / ".zorvela-runtime-fingerprint", fingerprint);
    return e;
  }
};

}  // namespace

TEST_F(PathsFixture, RuntimeRootFollowsOverrideOnlyWhenItHoldsLocal) {
  env.set("ZORVELA_RUNTIME_ROOT", root.string());
  EXPECT_EQ(resolve_runtime_root(), fsys::canonical(root));

  // Without a local folder the override is ignored and the per-user root is used.
  env.set("ZORVELA_RUNTIME_ROOT", (tmp / "nothing").string());
  EXPECT_EQ(resolve_runtime_root(), data / "Zorvela" / "Dariza" / "runtime");
  env.unset("ZORVELA_RUNTIME_ROOT");
  EXPECT_EQ(resolve_runtime_root(), data / "Zorvela" / "Dariza" / "runtime");
  // Links in the data folder are resolved as the override's are.
  fsys::create_directories(tmp / "elsewhere");
  fsys::create_directory_symlink(tmp / "elsewhere", tmp / "data-link");
  env.set("XDG_DATA_HOME", (tmp / "data-link").string());
  EXPECT_EQ(resolve_runtime_root(), tmp / "data-link" / "Zorvela" / "Dariza" / "runtime");
  fsys::create_directories(tmp / "elsewhere" / "Zorvela" / "Dariza" / "runtime" / "local");
  EXPECT_EQ(resolve_runtime_root(), fsys::canonical(tmp / "elsewhere") / "Zorvela" / "Dariza" / "runtime");
  env.set("XDG_DATA_HOME", data.string());

  // A link is returned as its target.
  fsys::create_directory_symlink(root, tmp / "link");
  env.set("ZORVELA_RUNTIME_ROOT", (tmp / "link").string());
  EXPECT_EQ(resolve_runtime_root(), fsys::canonical(root));

  // A value that is no UTF-8 is ignored; an empty one is a path relative to
  // the working folder, like any other value.
  fsys::create_directories(tmp / "caf\xe9" / "local");
  env.set("ZORVELA_RUNTIME_ROOT", (tmp / "caf\xe9").string());
  EXPECT_EQ(resolve_runtime_root(), data / "Zorvela" / "Dariza" / "runtime");
  const auto cwd = fsys::current_path();
  fsys::current_path(root);
  env.set("ZORVELA_RUNTIME_ROOT", "");
  const auto empty = resolve_runtime_root();
  fsys::current_path(cwd);
  EXPECT_EQ(empty, fsys::path(""));

  // A file named local does not count.
  fsys::create_directories(tmp / "filelocal");
  write_text(tmp / "filelocal" / "local", "");
  env.set("ZORVELA_RUNTIME_ROOT", (tmp / "filelocal").string());
  EXPECT_NE(resolve_runtime_root(), fsys::canonical(tmp / "filelocal"));
}

TEST_F(PathsFixture, DataFoldersComeFromTheDataHome) {
  EXPECT_EQ(local_data_folder(), data / "Zorvela" / "Dariza");
  EXPECT_EQ(runtime_cache_dir(), data / "Zorvela" / "Dariza" / "cache");
  EXPECT_EQ(installed_app_root(), data / "Programs" / "Zorvela Dariza");
  EXPECT_EQ(shared_runtime_folder(root), data / "Zorvela" / "Dariza" / "runtime");

  env.unset("XDG_DATA_HOME");
  env.set("HOME", (tmp / "home").string());
  EXPECT_EQ(local_data_folder(), tmp / "home" / ".local" / "share" / "Zorvela" / "Dariza");

  env.unset("HOME");
  const std::string text = "Cannot resolve the Windows local application data directory.";
  EXPECT_EQ(failure_of([] { local_data_folder(); }), text);
  EXPECT_EQ(failure_of([] { runtime_cache_dir(); }), text);
  EXPECT_EQ(failure_of([] { installed_app_root(); }), text);
  EXPECT_EQ(failure_of([&] { python_runtime_paths(root); }), text);
  EXPECT_EQ(shared_runtime_folder(root), root);
  env.set("ZORVELA_RUNTIME_ROOT", root.string());
  EXPECT_EQ(resolve_runtime_root(), fsys::canonical(root));
}

// A program started by hand, without the variable and far from the build,
// finds the runtime that scripts/install-runtime laid into the user's home.
TEST(RuntimeRootProbe, AProgramStartedByHandFindsTheInstalledRuntime) {
  TempDir tmp;
  fsys::create_directories(tmp / "built" / "local");
  write_text(tmp / "built" / "local" / "module.py", "# module\n");
  fsys::create_directories(tmp / "home");
  fsys::create_directories(tmp / "bin");
  fsys::copy_file(ZORVELA_TEST_RUNTIME_ROOT_PROBE, tmp / "bin" / "probe");
  auto started = [&](std::vector<std::string> argv) {
    proc::SpawnOptions o;
    o.argv = std::move(argv);
    o.unset_env = {"ZORVELA_RUNTIME_ROOT", "XDG_DATA_HOME"};
    o.env = {{"HOME", (tmp / "home").string()}};
    o.cwd = tmp.str();
    o.stdout_mode = o.stderr_mode = proc::Stream::Pipe;
    return proc::run(o);
  };
  auto installed =
      started({"bash", std::string(ZORVELA_TEST_SOURCE_DIR) + "/scripts/install-runtime", (tmp / "built").string()});
  ASSERT_EQ(installed.exit_code, 0) << installed.err;
  const auto root = fsys::canonical(tmp / "home" / ".local" / "share" / "Zorvela" / "Dariza" / "runtime");
  EXPECT_EQ(installed.out, root.string() + "\n");
  auto probe = started({(tmp / "bin" / "probe").string()});
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  EXPECT_EQ(probe.out, root.string() + "\n");
  // The build's own copy of the program answers the same: the build folder is no user's runtime.
  probe = started({ZORVELA_TEST_RUNTIME_ROOT_PROBE});
  EXPECT_EQ(probe.out, root.string() + "\n");
}

TEST_F(PathsFixture, PortableFolderIsTheExecutablesFolder) {
  EXPECT_EQ(portable_app_dir(), fsys::canonical("/proc/self/exe").parent_path());
}

TEST_F(PathsFixture, ContractKeyCoversTheContractBytesOrMissing) {
  std::string missing = "local/requirements.txt";
  missing += '\0';
  missing += "missing";
  missing += '\0';
  EXPECT_EQ(contract_key(root), sha256_hex(missing).substr(0, 16));
  EXPECT_EQ(python_runtime_paths(root), version_folder() / sha256_hex(missing).substr(0, 16));

  write_text(root / "local" / "requirements.txt", "numpy\n");
  std::string present = "local/requirements.txt";
  present += '\0';
  present += "numpy\n";
  present += '\0';
  EXPECT_EQ(contract_key(root), sha256_hex(present).substr(0, 16));
}

TEST_F(PathsFixture, EnvironmentLookupOrder) {
  write_text(root / "local" / "requirements.txt", "numpy\n");
  const auto digest = *contract_digest(root);
  const auto keyed = version_folder() / contract_key(root);

  // No environment at all: the keyed folder, not yet created.
  EXPECT_EQ(python_runtime_paths(root), keyed);

  // Fingerprinted siblings: the newest wins; spaces and letter case are tolerated.
  auto older = make_env("older", runtime_fingerprint_text(digest));
  auto newer = make_env(
      "newer", "schema=x\nrequirements.txt = " + [&] {
        std::string d = digest;
        for (auto& c : d) c = static_cast<char>(std::tolower(c));
        return d;
      }() + " \n");
  make_env("other", runtime_fingerprint_text(std::string(64, 'A')));
  // Not UTF-8 text: skipped, however new, whatever its digest line says.
  auto binary = make_env("binary", "schema=\xff\xfe\nrequirements.txt=" + digest + "\n");
  fsys::last_write_time(binary, fsys::file_time_type::clock::now() + std::chrono::hours(1));
  // White space around the "=" is Unicode white space (here a no-break space).
  auto spaced = make_env("spaced", "requirements.txt\xc2\xa0=\xc2\xa0" + digest + "\n");
  fsys::last_write_time(spaced, fsys::file_time_type::clock::now() - std::chrono::hours(3));
  fsys::last_write_time(older, fsys::file_time_type::clock::now() - std::chrono::hours(2));
  fsys::last_write_time(newer, fsys::file_time_type::clock::now() - std::chrono::hours(1));
  EXPECT_EQ(python_runtime_paths(root), newer);
  fsys::last_write_time(older, fsys::file_time_type::clock::now());
  EXPECT_EQ(python_runtime_paths(root), older);
  fsys::last_write_time(spaced, fsys::file_time_type::clock::now() + std::chrono::hours(2));
  EXPECT_EQ(python_runtime_paths(root), spaced);

  // An existing keyed folder, even empty, stops the search.
  fsys::create_directories(keyed);
  EXPECT_EQ(python_runtime_paths(root), keyed);

  // A .venv entry of any kind takes precedence.
  write_text(root / ".venv", "");
  EXPECT_EQ(python_runtime_paths(root), root / ".venv");
}

TEST_F(PathsFixture, FingerprintIsExactAndRewritable) {
  const auto e = tmp / "env";
  fsys::create_directories(e);
  EXPECT_EQ(failure_of([&] { write_runtime_fingerprint(root, e); }),
            "Cannot fingerprint the dependency contract: " + (root / "local" / "requirements.txt").string());
  write_text(root / "local" / "requirements.txt", "a\n");
  write_runtime_fingerprint(root, e);
  const auto first = read_text(e / ".zorvela-runtime-fingerprint");
  EXPECT_EQ(first, "schema=zorvela-python-runtime-v1\npython=" + runtime_python_version() +
                       "\nrequirements.txt=" + *contract_digest(root) + "\n");
  write_runtime_fingerprint(root, e);
  EXPECT_EQ(read_text(e / ".zorvela-runtime-fingerprint"), first);
  // No temporary sibling is left behind.
  EXPECT_EQ(std::distance(fsys::directory_iterator(e), fsys::directory_iterator()), 1);

  // The system's words alone, as for any other failed write of the file.
  EXPECT_EQ(failure_of([&] { write_runtime_fingerprint(root, tmp / "absent" / "env"); }),
            "Cannot record the Python runtime contract: No such file or directory (os error 2)");
}

TEST_F(PathsFixture, WriteProbe) {
  EXPECT_TRUE(probe_folder_writable(tmp.path()));
  EXPECT_EQ(std::distance(fsys::directory_iterator(tmp.path()), fsys::directory_iterator()),
            1);  // only root, no probe left
  EXPECT_FALSE(probe_folder_writable(tmp / "absent"));
  // A probe file of the same name left behind makes the folder count as not writable.
  write_text(tmp / (".zorvela-runtime-write-test-" + std::to_string(::getpid())), "");
  EXPECT_FALSE(probe_folder_writable(tmp.path()));
}

TEST_F(PathsFixture, FreeSpaceOfTheHoldingVolume) {
  const auto free_tmp = drive_free_space(tmp.path());
  ASSERT_TRUE(free_tmp.has_value());
  EXPECT_GT(*free_tmp, 0u);
  // /proc is its own volume with nothing available.
  EXPECT_EQ(drive_free_space("/proc/self"), std::optional<std::uint64_t>(0));
}
