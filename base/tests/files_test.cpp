#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "base/atomic_file.h"
#include "base/descriptor_io.h"
#include "base/large_files.h"
#include "base/path_id.h"
#include "base/process.h"
#include "base/same_file.h"
#include "base/time.h"
#include "testing/support.h"

namespace zt = zorvela::testing;
namespace proc = zorvela::proc;

TEST(AtomicWrite, ReplacesThroughTheNamedOrAUniqueTemporary) {
  zt::TempDir dir;
  auto target = dir / "performance.json";
  zorvela::fs::atomic_write(target.string(), "old");
  zorvela::fs::AtomicWriteOptions fixed;
  fixed.temp_name = "performance.json.tmp";
  fixed.fsync = true;
  zorvela::fs::atomic_write(target.string(), "new", fixed);
  EXPECT_EQ(zt::read_text(target), "new");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  EXPECT_NE(zorvela::fs::unique_temp_sibling(target.string()), zorvela::fs::unique_temp_sibling(target.string()));
  // A target without a name, or whose name is no UTF-8 text, is stood in for.
  for (const std::string& odd : {(dir / "..").string(), (dir / "bad\xff.json").string()}) {
    const std::string name = std::filesystem::path(zorvela::fs::unique_temp_sibling(odd)).filename().string();
    EXPECT_EQ(name.substr(0, 14), ".zorvela-data.") << name;
    EXPECT_EQ(name.size(), 14 + 36 + 4) << name;
  }
  EXPECT_THROW(zorvela::fs::atomic_write((dir / "missing" / "x").string(), "x"), zorvela::fs::AtomicWriteError);
}

TEST(AtomicWrite, FailuresNameTheirStepAndLeaveNoTemporary) {
  zt::TempDir dir;
  std::filesystem::create_directory(dir / "folder");
  zt::write_text(dir / "folder" / "keep", "x");
  try {
    zorvela::fs::atomic_write((dir / "folder").string(), "data");
    ADD_FAILURE() << "a folder was replaced";
  } catch (const zorvela::fs::AtomicWriteError& e) {
    EXPECT_EQ(e.step(), zorvela::fs::AtomicWriteError::Step::Activate);
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "folder" / "keep"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  zt::write_text(dir / "real.json", "old");
  std::filesystem::create_symlink(dir / "real.json", dir / "link.json");
  zorvela::fs::atomic_write((dir / "link.json").string(), "new");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.json"));
  EXPECT_EQ(zt::read_text(dir / "real.json"), "new");

  EXPECT_EQ(zorvela::fs::atomic_copy((dir / "real.json").string(), (dir / "copy").string()), 3u);
  try {
    zorvela::fs::atomic_copy((dir / "absent").string(), (dir / "copy").string());
    ADD_FAILURE();
  } catch (const zorvela::fs::AtomicWriteError& e) {
    EXPECT_EQ(e.step(), zorvela::fs::AtomicWriteError::Step::OpenSource);
    EXPECT_EQ(e.error_code(), ENOENT);
  }
  EXPECT_EQ(zorvela::fs::os_error_text(ENOENT), "No such file or directory (os error 2)");
}

namespace {

// Descriptors of this process open on a file that has no name any more.
int unnamed_descriptors() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string to = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && to.size() > 10 && to.compare(to.size() - 10, 10, " (deleted)") == 0) ++n;
  }
  return n;
}

}  // namespace

// A large file replaced is let go off the writer's thread: whatever its
// size and however it is named, the new text is in place, the old one still
// reads through a descriptor opened before, and nothing of it stays open.
TEST(AtomicWrite, ReplacedFilesOfAnySizeAreLetGo) {
  zt::TempDir dir;
  const int before = unnamed_descriptors();
  for (const std::size_t size : {std::size_t{3}, std::size_t{9} << 20})
    for (const bool through_link : {false, true}) {
      SCOPED_TRACE(std::to_string(size) + (through_link ? " through a link" : ""));
      const auto real = dir / "track.json", named = through_link ? dir / "link.json" : real;
      std::filesystem::remove(dir / "link.json");
      zt::write_text(real, std::string(size, 'o'));
      if (through_link) std::filesystem::create_symlink(real, named);
      const int reader = ::open(real.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(reader, 0);
      zorvela::fs::AtomicWriteOptions synced;
      synced.fsync = true;
      zorvela::fs::atomic_write_pieces(
          named.string(),
          [](const zorvela::fs::AtomicPieceSink& sink) {
            sink("new");
            sink(" text");
          },
          synced);
      EXPECT_EQ(zt::read_text(real), "new text");
      EXPECT_EQ(std::filesystem::is_symlink(named), through_link);
      char first = 0;
      EXPECT_EQ(::pread(reader, &first, 1, static_cast<off_t>(size) - 1), 1);
      EXPECT_EQ(first, 'o');
      ::close(reader);
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), through_link ? 2 : 1);
    }
  // The last descriptor of a replaced file closes on a thread of its own.
  for (int i = 0; i < 200 && unnamed_descriptors() > before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(unnamed_descriptors(), before);
}

// A temporary renamed over a file of any size: the new text in place, the
// temporary gone, the old text still read through a descriptor opened
// before, and nothing of it left open; a rename that fails gives its error
// and leaves both names as they were.
TEST(RenameOver, ReplacesAndLetsTheOldFileGo) {
  zt::TempDir dir;
  const int before = unnamed_descriptors();
  const auto path = dir / "clip.detections.csv", tmp = dir / ".clip.detections.csv.tmp";
  for (const std::size_t size : {std::size_t{3}, std::size_t{9} << 20}) {
    SCOPED_TRACE(size);
    zt::write_text(path, std::string(size, 'o'));
    zt::write_text(tmp, "new text");
    const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(zorvela::fs::rename_over(tmp.string(), path.string()), 0);
    EXPECT_EQ(zt::read_text(path), "new text");
    EXPECT_FALSE(std::filesystem::exists(tmp));
    char last = 0;
    EXPECT_EQ(::pread(reader, &last, 1, static_cast<off_t>(size) - 1), 1);
    EXPECT_EQ(last, 'o');
    ::close(reader);
  }
  EXPECT_EQ(zorvela::fs::rename_over(tmp.string(), path.string()), ENOENT);
  EXPECT_EQ(zt::read_text(path), "new text");
  std::filesystem::create_directories(dir / "folder" / "inside");
  zt::write_text(tmp, std::string(std::size_t{9} << 20, 'n'));
  EXPECT_NE(zorvela::fs::rename_over(tmp.string(), (dir / "folder").string()), 0);
  EXPECT_TRUE(std::filesystem::exists(tmp));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "folder" / "inside"));
  for (int i = 0; i < 200 && unnamed_descriptors() > before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(unnamed_descriptors(), before);
}

// Only a regular file reads: a folder or a device is an error, never an empty text.
TEST(ReadFile, RegularFilesOnly) {
  zt::TempDir dir;
  zt::write_text(dir / "a.txt", "abc");
  std::filesystem::create_directory(dir / "folder");
  EXPECT_EQ(zorvela::fs::read_file((dir / "a.txt").string()), "abc");
  const struct {
    std::string path, message;
  } refused[] = {
      {(dir / "folder").string(), "cannot read " + (dir / "folder").string() + ": Is a directory (os error 21)"},
      {"/dev/null", "cannot read /dev/null: not a regular file"},
      {(dir / "missing").string(), "cannot read " + (dir / "missing").string()},
  };
  for (const auto& c : refused) {
    try {
      zorvela::fs::read_file(c.path);
      ADD_FAILURE() << c.path << " was read";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// A pipe without a writer blocks whoever opens it, and a socket is no file:
// both are refused before they are opened.
TEST(ReadFile, PipesAndSocketsAreRefusedUnopened) {
  zt::TempDir dir;
  const std::string fifo = (dir / "track.csv").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string sock = (dir / "track.sock").string();
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  for (const std::string& path : {fifo, sock}) {
    auto read = std::async(std::launch::async, [&] {
      try {
        zorvela::fs::read_file(path);
        return std::string("read");
      } catch (const std::runtime_error& e) {
        return std::string(e.what());
      }
    });
    if (read.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      // Release the blocked open so that the test ends.
      const int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
      ADD_FAILURE() << path << " blocked the read";
    }
    EXPECT_EQ(read.get(), "cannot read " + path + ": not a regular file");
  }
  ::close(s);
}

// The quiet form reads what read_file reads and refuses what it refuses,
// with the reason as an errno; a pipe never blocks it.
TEST(ReadFile, TryReadGivesNothingWithTheReason) {
  zt::TempDir dir;
  zt::write_text(dir / "a.txt", "abc");
  zt::write_text(dir / "empty", "");
  std::filesystem::create_directory(dir / "folder");
  const std::string fifo = (dir / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path;
    std::optional<std::string> text;
    int error;
  } cases[] = {
      {(dir / "a.txt").string(), "abc", 0},
      {(dir / "empty").string(), "", 0},
      {(dir / "missing").string(), std::nullopt, ENOENT},
      {(dir / "folder").string(), std::nullopt, EISDIR},
      {"/dev/null", std::nullopt, EINVAL},
      {fifo, std::nullopt, EINVAL},
  };
  for (const auto& c : cases) {
    int error = -1;
    EXPECT_EQ(zorvela::fs::try_read_file(c.path, &error), c.text) << c.path;
    EXPECT_EQ(error, c.error) << c.path;
    EXPECT_EQ(zorvela::fs::try_read_file(c.path), c.text) << c.path;
  }
}

namespace {
void ignore_signal(int) {}
}  // namespace

// A pipe takes a few KiB at a time and a signal interrupts the blocked
// writer again and again: every byte still arrives, in order.
TEST(WriteAll, GoesOnAfterShortAndInterruptedWrites) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  std::string data(1 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  struct sigaction quiet {
  }, before{};
  quiet.sa_handler = ignore_signal;  // no SA_RESTART: the write returns EINTR or short
  ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &before), 0);
  const pthread_t writer_thread = ::pthread_self();
  std::atomic<bool> done{false};
  std::thread poker([&] {
    while (!done) {
      ::pthread_kill(writer_thread, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::string got;
  std::thread reader([&] {
    char buf[1000];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;)
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
  });
  const int error = zorvela::fs::write_all(fds[1], data);
  done = true;
  poker.join();
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  ::sigaction(SIGUSR1, &before, nullptr);
  EXPECT_EQ(error, 0);
  EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes";

  // A descriptor that cannot take the bytes gives its errno.
  const int ro = ::open("/dev/null", O_RDONLY);
  EXPECT_EQ(zorvela::fs::write_all(ro, "x"), EBADF);
  ::close(ro);
  EXPECT_EQ(zorvela::fs::write_all(-1, ""), 0);
}

// Pieces arrive as one stream; a peer that went away is a false, never SIGPIPE.
TEST(WriteAll, SocketSendsPiecesAndSurvivesAGonePeer) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  const std::string body(300000, 'b');
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(sv[1], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  });
  EXPECT_TRUE(zorvela::fs::send_all(sv[0], "head;", body, ";tail"));
  EXPECT_TRUE(zorvela::fs::send_all(sv[0], "", "", "!"));
  ::shutdown(sv[0], SHUT_WR);
  reader.join();
  EXPECT_TRUE(got == "head;" + body + ";tail!") << got.size();
  ::close(sv[1]);
  EXPECT_FALSE(zorvela::fs::send_all(sv[0], "after the peer left"));
  ::close(sv[0]);
}

// An output that names an input under any of its names is refused.
TEST(SameFile, NamesOfOneFile) {
  zt::TempDir dir;
  zt::write_text(dir / "side.avi", "x");
  zt::write_text(dir / "other.avi", "x");
  std::filesystem::create_directory(dir / "sub");
  std::filesystem::create_symlink(dir / "side.avi", dir / "link.avi");
  std::filesystem::create_hard_link(dir / "side.avi", dir / "hard.avi");
  const auto side = dir / "side.avi";
  const struct {
    std::filesystem::path other;
    bool same;
  } cases[] = {
      {side, true},
      {dir / "sub" / ".." / "side.avi", true},
      {dir / "link.avi", true},
      {dir / "hard.avi", true},
      {dir / "other.avi", false},
      {dir / "new.avi", false},
  };
  for (const auto& c : cases) EXPECT_EQ(zorvela::fs::same_file(c.other, side), c.same) << c.other;
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  EXPECT_TRUE(zorvela::fs::same_file("side.avi", side));
  EXPECT_TRUE(zorvela::fs::same_file("./sub/../new.avi", dir / "new.avi"));
  std::filesystem::current_path(cwd);
  try {
    zorvela::fs::refuse_output_over_input({{"--side-overlay", dir / "link.avi"}},
                                          {{"--top", dir / "other.avi"}, {"--side", side}});
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "--side-overlay is the same file as --side: " + (dir / "link.avi").string());
  }
  EXPECT_NO_THROW(zorvela::fs::refuse_output_over_input({{"--output", dir / "new.json"}}, {{"--side", side}}));
  // Two outputs on one file, by the same name or another one.
  for (const auto& overlay : {dir / "o.json", dir / "sub" / ".." / "o.json"}) {
    try {
      zorvela::fs::refuse_output_over_input({{"--output", dir / "o.json"}, {"--side-overlay", overlay}},
                                            {{"--side", side}});
      ADD_FAILURE() << overlay;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "--side-overlay is the same file as --output: " + overlay.string());
    }
  }
  EXPECT_NO_THROW(
      zorvela::fs::refuse_output_over_input({{"--output", dir / "o.json"}, {"--side-overlay", dir / "o.avi"}}, {}));
}

TEST(PathId, PurePathTextAsPythonWritesIt) {
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{{"", "."},
                                                                                {"./", "."},
                                                                                {"dé/", "dé"},
                                                                                {"a//b/./c/", "a/b/c"},
                                                                                {"./a/../b", "a/../b"},
                                                                                {"/", "/"},
                                                                                {"//a//", "//a"},
                                                                                {"///a", "/a"},
                                                                                {"/tmp//ceo/./", "/tmp/ceo"}})
    EXPECT_EQ(zorvela::pure_path_text(in), out) << in;
}

TEST(PathId, RefusesComponentsThatLeaveTheirFolder) {
  for (const char* bad : {"", ".", "..", "a/b", "/abs", "a\\b"}) EXPECT_FALSE(zorvela::is_safe_path_component(bad));
  for (const char* good : {"project-1", "vidéo", "..x", "a.b"}) EXPECT_TRUE(zorvela::is_safe_path_component(good));
  for (const char* bad : {"/a", "\\share\\a", "C:a", "c:\\a", "..", "a/../b", "a\\..\\b", "a/.."})
    EXPECT_FALSE(zorvela::is_safe_relative_path(bad)) << bad;
  for (const char* good : {"", "a/b", "./a", "a\\b.dll", "..a/b..", "1:a", "a b/c"})
    EXPECT_TRUE(zorvela::is_safe_relative_path(good)) << good;
  EXPECT_FALSE(zorvela::is_safe_relative_path(std::string_view("a\0b", 3)));
  zt::TempDir dir;
  std::filesystem::create_directories(dir / "root" / "sub");
  std::filesystem::create_directory_symlink("/tmp", dir / "root" / "link");
  EXPECT_TRUE(zorvela::is_within(dir / "root", dir / "root" / "sub" / "new.json"));
  EXPECT_FALSE(zorvela::is_within(dir / "root", dir / "root" / ".." / "x"));
  EXPECT_FALSE(zorvela::is_within(dir / "root", dir / "root" / "link" / "x"));
}

TEST(Process, RunsCapturesAndReportsStatus) {
  proc::SpawnOptions o;
  o.argv = {"sh", "-c", "echo out; echo err >&2; echo $ZV_X; pwd; exit 3"};
  o.env["ZV_X"] = "value";
  o.cwd = "/tmp";
  auto r = proc::run(o);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "out\nvalue\n/tmp\n");
  EXPECT_EQ(r.err, "err\n");

  proc::SpawnOptions t;
  t.argv = {"sleep", "30"};
  auto timed = proc::run(t, std::chrono::milliseconds(200));
  EXPECT_TRUE(timed.timed_out);
  EXPECT_EQ(timed.exit_code, -SIGKILL);

  proc::SpawnOptions missing;
  missing.argv = {"/nonexistent/program"};
  EXPECT_THROW(proc::spawn(missing), std::runtime_error);
}

TEST(Process, PassesChosenDescriptorsOnly) {
  // Both ends close on exec here; only the one passed stays open in the child.
  int passed[2], other[2];
  ASSERT_EQ(::pipe2(passed, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(other, O_CLOEXEC), 0);
  proc::SpawnOptions o;
  o.argv = {"sh", "-c", "echo kept >&" + std::to_string(passed[1]) + " && echo leaked >&" + std::to_string(other[1])};
  o.pass_fds = {passed[1]};
  auto r = proc::run(o);
  ::close(passed[1]);
  ::close(other[1]);
  char text[16] = {};
  EXPECT_EQ(::read(passed[0], text, sizeof text - 1), 5);
  EXPECT_STREQ(text, "kept\n");
  EXPECT_NE(r.exit_code, 0);  // the other descriptor is not there
  EXPECT_EQ(::read(other[0], text, sizeof text), 0);
  ::close(passed[0]);
  ::close(other[0]);
}

// A socket as the networking library opens it (inherited by default) stays
// out of a spawned child once kept from children; a plain one does not.
TEST(Process, KeptSocketsStayOutOfChildren) {
  for (const bool kept : {false, true}) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    if (kept) proc::keep_from_children(fd);
    proc::SpawnOptions o;
    o.argv = {"sh", "-c", "test -e /proc/self/fd/" + std::to_string(fd)};
    const auto r = proc::run(o);
    ::close(fd);
    EXPECT_EQ(r.exit_code == 0, !kept) << (kept ? "kept" : "plain");
  }
}

TEST(Process, TerminateTreeEndsGrandchildren) {
  zt::TempDir dir;
  auto pidfile = dir / "grandchild.pid";
  proc::SpawnOptions o;
  // The grandchild leaves the group; the tree walk must still find it.
  o.argv = {"sh", "-c", "setsid sleep 60 & echo $! > " + pidfile.string() + "; sleep 60"};
  o.stdout_mode = proc::Stream::Null;
  o.stderr_mode = proc::Stream::Null;
  auto child = proc::spawn(o);
  for (int i = 0; i < 100 && !std::filesystem::exists(pidfile); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  pid_t grandchild = std::stoi(zt::read_text(pidfile));
  EXPECT_TRUE(proc::alive(grandchild));
  ASSERT_TRUE(proc::start_time(child.pid()).has_value());
  proc::terminate_tree(child.pid());
  EXPECT_EQ(child.wait(), -SIGKILL);
  for (int i = 0; i < 100 && proc::alive(grandchild); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(proc::alive(grandchild));
}

TEST(Time, UtcForms) {
  auto t = zorvela::time::Clock::from_time_t(1766099724) + std::chrono::microseconds(123456);
  EXPECT_EQ(zorvela::time::utc_iso_seconds(t), "2025-12-18T23:15:24Z");
  EXPECT_EQ(zorvela::time::utc_iso_millis(t), "2025-12-18T23:15:24.123Z");
  EXPECT_EQ(zorvela::time::utc_iso_python(t), "2025-12-18T23:15:24.123456+00:00");
  auto back = zorvela::time::parse_iso8601("2025-12-18T23:15:24.123456+00:00");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
  EXPECT_FALSE(zorvela::time::parse_iso8601("2025-12-18 23:15"));
  // Past what the clock's nanoseconds hold (a damaged ledger's year): no
  // time, rather than one wrapped round (the sanitizers caught the overflow).
  EXPECT_FALSE(zorvela::time::parse_iso8601("7570-12-31T11:00:00.000000+00:00"));
  EXPECT_FALSE(zorvela::time::parse_iso8601("1600-01-01T00:00:00+00:00"));
  EXPECT_TRUE(zorvela::time::parse_iso8601("2262-01-01T00:00:00+00:00"));
}
