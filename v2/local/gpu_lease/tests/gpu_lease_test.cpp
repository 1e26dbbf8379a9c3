/*
 * Tests the lease on three levels: the C++ class inside one process, a second process competing
 * for the same folder, and the Python interface. Every lock taken lives in a temporary folder, so
 * the tests do not meet a real lease on the machine. The two-process test steers its child through
 * pipes: the child prints a line at each step and keeps the lease until it is sent one.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>

#include "base/json.h"
#include "base/process.h"
#include "gpu_lease/gpu_lease.h"
#include "testing/support.h"

namespace gl = zorvela::gpu_lease;
namespace zt = zorvela::testing;
namespace json = zorvela::json;
namespace proc = zorvela::proc;

namespace {

// Puts the named variables back at the end of the scope, also when an assertion leaves the test
// early.
class EnvGuard {
 public:
  explicit EnvGuard(std::vector<std::string> names) : names_(std::move(names)) {
    for (const auto& n : names_) {
      const char* v = std::getenv(n.c_str());
      // An unset variable is saved as nullopt, distinct from an empty one, so that it is unset
      // again and not set to "".
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~EnvGuard() {
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (saved_[i]) ::setenv(names_[i].c_str(), saved_[i]->c_str(), 1);
      else ::unsetenv(names_[i].c_str());
    }
  }

 private:
  std::vector<std::string> names_;
  std::vector<std::optional<std::string>> saved_;
};

int mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Keeps just the permission bits. If the file is missing the zeroed struct gives 0, which
  // matches none of the expected modes.
  return st.st_mode & 0777;
}

// Reads one line from fd within the deadline; nullopt at EOF or time-out.
std::optional<std::string> read_line(int fd, std::string& buffer,
                                     std::chrono::seconds limit = std::chrono::seconds(60)) {
  // One deadline covers the whole call, however many reads the line takes.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (auto nl = buffer.find('\n'); nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      // A read may bring several lines, and the rest stays in the buffer; callers must pass the
      // same buffer for the same pipe each time.
      buffer.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

TEST(GpuLease, DefaultLockDirectory) {
  EnvGuard env({"ZORVELA_SCIENTIFIC_GPU_LOCK_DIR", "XDG_DATA_HOME", "HOME"});
  ::setenv("ZORVELA_SCIENTIFIC_GPU_LOCK_DIR", "/srv/locks/../x", 1);
  // The override comes back unchanged, with its ".." still in it.
  EXPECT_EQ(gl::default_lock_directory(), "/srv/locks/../x");
  ::setenv("ZORVELA_SCIENTIFIC_GPU_LOCK_DIR", "", 1);
  ::setenv("XDG_DATA_HOME", "/data", 1);
  EXPECT_EQ(gl::default_lock_directory(), "/data/Zorvela/Zoza/runtime/locks");
  ::setenv("HOME", "/home/u", 1);
  // An empty or relative data folder is passed over in favour of the one under HOME.
  for (const char* ignored : {"", "relative/data"}) {
    ::setenv("XDG_DATA_HOME", ignored, 1);
    EXPECT_EQ(gl::default_lock_directory(), "/home/u/.local/share/Zorvela/Zoza/runtime/locks") << ignored;
  }
  ::unsetenv("HOME");
  // Without HOME the result depends on the account running the test, so only its tail is checked.
  // Three steps up from locks lead past runtime and fish to .zorvela.
  EXPECT_EQ(gl::default_lock_directory().filename(), "locks");
  EXPECT_EQ(gl::default_lock_directory().parent_path().parent_path().parent_path().filename(), ".zorvela");
  ::setenv("ZORVELA_SCIENTIFIC_GPU_LOCK_DIR", "/chosen", 1);
  // A lease built without a folder follows the same rule.
  EXPECT_EQ(gl::GpuLease("j").lock_directory(), "/chosen");
}

TEST(GpuLease, FirstAttemptCreatesFilesOthersCanShareAndKeepsContent) {
  zt::TempDir dir;
  // Processes of other accounts pointed at one lock folder must open the same file.
  const mode_t old_mask = ::umask(022);
  // Neither a nor b exists yet, so both have to be created.
  const auto locks = dir / "a" / "b";
  gl::GpuLease lease("job-1", locks);
  EXPECT_EQ(lease.lock_path(), locks / "authoritative-tracking-gpu.lock");
  EXPECT_EQ(lease.owner_path(), locks / "authoritative-tracking-gpu.owner.json");
  // Kept in a variable so that the umask is restored before an assertion can end the test.
  const bool held = lease.try_lock();
  ::umask(old_mask);
  ASSERT_TRUE(held);
  EXPECT_EQ(zt::read_text(lease.lock_path()), "0");
  // Under the umask 022 set above, 0777 becomes 0755 for folders and 0666 becomes 0644 for files.
  EXPECT_EQ(mode_of(dir / "a"), 0755);
  EXPECT_EQ(mode_of(locks), 0755);
  EXPECT_EQ(mode_of(lease.lock_path()), 0644);
  EXPECT_EQ(mode_of(lease.owner_path()), 0644);
  EXPECT_FALSE(std::filesystem::exists(locks / "authoritative-tracking-gpu.owner.tmp"));
  lease.release();
  EXPECT_FALSE(std::filesystem::exists(lease.owner_path()));
  // The owner file goes on release, but the lock file stays for the next holder.
  EXPECT_TRUE(std::filesystem::exists(lease.lock_path()));

  zt::write_text(lease.lock_path(), "held before");
  ASSERT_TRUE(lease.acquire());
  lease.release();
  // The "0" is written into an empty file only, so existing content is neither replaced nor added
  // to.
  EXPECT_EQ(zt::read_text(lease.lock_path()), "held before");
}

TEST(GpuLease, OwnerRecordText) {
  EXPECT_EQ(
      gl::owner_record_text("vid-\xc3\xa4", 4242, 1700000000.9996),
      "{\n  \"schema\": \"zorvela-gpu-lease-v1\",\n  \"job_id\": \"vid-\\u00e4\",\n  \"pid\": 4242,\n"
      "  \"acquired_at_unix_ms\": 1700000000999,\n  \"policy\": \"one_authoritative_tracker_per_accelerator\"\n}");
  zt::TempDir dir;
  gl::GpuLease lease("7", dir.path());
  ASSERT_TRUE(lease.acquire());
  auto record = json::loads(zt::read_text(lease.owner_path()));
  EXPECT_EQ(record["pid"], ::getpid());
  EXPECT_EQ(record["job_id"], "7");
  EXPECT_EQ(record["acquired_at_unix_ms"].get<std::int64_t>(),
            static_cast<std::int64_t>(std::trunc(*lease.acquired_at() * 1000.0)));
  lease.release();
  EXPECT_TRUE(lease.acquired_at().has_value());  // release keeps the time of the last success
}

// Matters because classic POSIX record locks belong to the process and would let a second object
// in the same process through.
TEST(GpuLease, TwoObjectsInOneProcessExcludeEachOther) {
  zt::TempDir dir;
  gl::GpuLease a("a", dir.path()), b("b", dir.path());
  ASSERT_TRUE(a.try_lock());
  EXPECT_FALSE(b.try_lock());
  EXPECT_TRUE(b.has_handle());  // kept open for the next attempt
  EXPECT_FALSE(b.try_lock());
  a.release();
  // Succeeds on the handle kept from the refused attempts, and the owner record then names b.
  EXPECT_TRUE(b.try_lock());
  EXPECT_EQ(json::load_file(b.owner_path().string())["job_id"], "b");
  b.release();
}

TEST(GpuLease, CancelAndReleaseEdges) {
  zt::TempDir dir;
  const auto locks = dir / "never";
  gl::GpuLease lease("j", locks);
  int waits = 0;
  EXPECT_FALSE(lease.acquire([] { return true; }, [&](double) { ++waits; }));
  // Cancellation is tested before the first attempt, so the folder is not even created and no wait
  // is reported.
  EXPECT_FALSE(std::filesystem::exists(locks));
  EXPECT_EQ(waits, 0);
  // Releasing a lease that was never taken, and doing so twice, must do nothing.
  lease.release();
  lease.release();

  // Cancelled while waiting: the handle is closed, the holder's record stays.
  gl::GpuLease holder("holder", dir.path()), waiter("waiter", dir.path());
  ASSERT_TRUE(holder.try_lock());
  int tests = 0;
  // The callback says stop on its third call, after two refused attempts. The poll time of 0.0 is
  // raised to 50 ms, so this takes about a tenth of a second.
  EXPECT_FALSE(waiter.acquire([&] { return ++tests > 2; }, {}, 0.0));
  EXPECT_FALSE(waiter.has_handle());
  EXPECT_TRUE(std::filesystem::exists(holder.owner_path()));

  // A record rewritten by a later holder is not deleted; a garbled one is left alone.
  zt::write_text(holder.owner_path(), gl::owner_record_text("someone-else", ::getpid(), 1.0));
  // The record has this process's pid but another job id, and one match is not enough to delete
  // it.
  holder.release();
  EXPECT_TRUE(std::filesystem::exists(holder.owner_path()));
  // Taking the lease again writes a fresh record, which is then spoilt on purpose.
  ASSERT_TRUE(holder.try_lock());
  zt::write_text(holder.owner_path(), "{not json");
  holder.release();
  EXPECT_EQ(zt::read_text(holder.owner_path()), "{not json");
  ASSERT_TRUE(holder.try_lock());
  std::filesystem::remove(holder.owner_path());
  // A record that has already gone must not make release() throw.
  holder.release();
}

TEST(GpuLease, SecondProcessWaitsReportsAndTakesOver) {
  zt::TempDir dir;
  gl::GpuLease first("first-job", dir.path());
  ASSERT_TRUE(first.acquire());

  proc::SpawnOptions o;
  // Each print is flushed, since output to a pipe is otherwise held back and the parent would wait
  // for lines already printed.
  o.argv = {zt::python_executable(), "-c", R"PY(
import json, sys, gpu_lease
lease = gpu_lease.GpuLease("second-job", sys.argv[1])
ok = lease.acquire(on_wait=lambda s: print("wait", repr(s), flush=True), poll_seconds=0.1)
print("acquired", ok, flush=True)
print(json.dumps(list(json.loads(lease.owner_path.read_text()).items())), flush=True)
sys.stdin.readline()
lease.release()
print("released", lease.owner_path.exists(), flush=True)
)PY",
            dir.str()};
  o.env["PYTHONPATH"] = zt::runtime_local_dir();
  // The child blocks reading stdin while it holds the lease, so the parent decides when it lets
  // go.
  o.stdin_mode = proc::Stream::Pipe;
  auto child = proc::spawn(o);
  std::string buffer;
  std::vector<double> waits;
  // Three reports fall in seconds 0, 1 and 2 at the earliest, so this loop lasts about two
  // seconds.
  while (waits.size() < 3) {
    auto line = read_line(child.stdout_fd(), buffer);
    ASSERT_TRUE(line) << "no wait report";
    // rfind with position 0 is a prefix test; the five characters of "wait " are then cut off
    // before the number is parsed.
    ASSERT_EQ(line->rfind("wait ", 0), 0u) << *line;
    waits.push_back(std::stod(line->substr(5)));
  }
  // Refused while the first process holds it: the first report at once, then one per whole second.
  EXPECT_LT(waits[0], 1.0);
  for (std::size_t i = 1; i < waits.size(); ++i) EXPECT_GT(std::floor(waits[i]), std::floor(waits[i - 1]));
  first.release();

  auto line = read_line(child.stdout_fd(), buffer);
  // More reports may arrive before the child notices the release, so they are read and checked
  // here instead of being taken for the result.
  while (line && line->rfind("wait ", 0) == 0) {
    waits.push_back(std::stod(line->substr(5)));
    EXPECT_GT(std::floor(waits.back()), std::floor(waits[waits.size() - 2]));
    line = read_line(child.stdout_fd(), buffer);
  }
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "acquired True");
  // The child sends the record as a list of key and value pairs, so the order of keys can be
  // checked too. The time at index 3 varies and is not compared.
  auto items = json::loads(read_line(child.stdout_fd(), buffer).value_or("[]"));
  ASSERT_EQ(items.size(), 5u);
  std::vector<std::string> keys;
  for (const auto& kv : items) keys.push_back(kv[0].get<std::string>());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "job_id", "pid", "acquired_at_unix_ms", "policy"}));
  EXPECT_EQ(items[0][1], "zorvela-gpu-lease-v1");
  EXPECT_EQ(items[1][1], "second-job");
  EXPECT_EQ(items[2][1], child.pid());
  EXPECT_EQ(items[4][1], "one_authoritative_tracker_per_accelerator");

  // While the second process holds it, this one is refused.
  gl::GpuLease third("third", dir.path());
  EXPECT_FALSE(third.try_lock());
  // The line the child is waiting for; it then releases and reports that its owner file is gone.
  ASSERT_EQ(::write(child.stdin_fd(), "\n", 1), 1);
  EXPECT_EQ(read_line(child.stdout_fd(), buffer).value_or(""), "released False");
  EXPECT_EQ(child.wait(), 0);
  // The refused object succeeds on a later attempt, once the child has released the lease and
  // exited.
  EXPECT_TRUE(third.try_lock());
  third.release();
}

TEST(GpuLease, PythonInterface) {
  zt::TempDir dir;
  // The script covers what the binding adds: the job id turned into text, callbacks accepted by
  // keyword only, and the with statement giving back the same object. The last part raises inside
  // a callback during acquire() and expects the same Python exception to come out, with release()
  // still working afterwards.
  auto r = zt::run_python(R"PY(
import sys, gpu_lease
assert gpu_lease.__all__ == ("GpuLease", "default_lock_directory")
lease = gpu_lease.GpuLease(42, sys.argv[1])
assert lease.job_id == "42" and lease.acquired_at is None
try:
    lease.acquire(lambda: True)
    raise SystemExit("positional accepted")
except TypeError:
    pass
with lease as held:
    assert held is lease and lease.owner_path.exists()
    assert not gpu_lease.GpuLease("other", sys.argv[1])._try_lock()
assert not lease.owner_path.exists()
try:
    lease.acquire(cancelled=lambda: 1 / 0)
except ZeroDivisionError:
    pass
lease.release()
print("ok")
)PY",
                          {dir.str()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
}
