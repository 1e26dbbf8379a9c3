/*
 * Leaves a trace of a fatal failure in one log file, reached by two separate paths that share a
 * text layout. Ordinary code comes through panic() or the terminate handler, which build strings
 * freely and also print a report. A fatal signal comes through on_fatal_signal, which fills stack
 * buffers from texts prepared in a SignalLogPlan and makes plain system calls.
 * install_crash_hook() builds that plan and stores it in g_plan before it registers the signal
 * handlers. Both paths write to the same target, so a later failure replaces the earlier log.
 */
#include "main/crash_log.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <string_view>
#include <vector>

#include "app/identity.h"
#include "app/paths.h"
#include "base/atomic_file.h"
#include "base/data_home.h"
#include "base/digest.h"
#include "base/time.h"

namespace zorvela::shell {

namespace stdfs = std::filesystem;

// Asked anew for each ordinary failure, while the signal plan keeps the answer from start-up. If
// the data root changes in between, the two paths log to different folders.
stdfs::path crash_log_path() {
  stdfs::path base = app::user_data_root();
  if (base.empty()) base = folders::temp_folder();
  return base / std::string(app::kProductName) / "logs" / "last-native-crash.txt";
}

// make_signal_log_plan() cuts this text apart around its arguments, so each must appear exactly
// once and the time must stay ahead of location and message.
std::string crash_log_content(const std::string& location, const std::optional<std::string>& message,
                              const std::string& time_text) {
  std::string out;
  out.append(app::kProductName).append(" ").append(app::kAppVersion).append("\n");
  out.append("Time: ").append(time_text).append("\n");
  out.append("Location: ").append(location).append("\n");
  out.append("Message: ").append(message ? *message : "Native panic without a string payload").append("\n");
  return out;
}

void write_native_crash_log(const std::string& location, const std::optional<std::string>& message) {
  try {
    std::string content = crash_log_content(location, message, time::utc_rfc3339());
    stdfs::path path = crash_log_path();
    std::error_code ec;
    // A failure here does not throw; the write below then meets the missing folder itself.
    stdfs::create_directories(path.parent_path(), ec);
    fs::AtomicWriteOptions opts;
    // The fresh UUID keeps two failures logged at the same moment from sharing a temporary file.
    opts.temp_name = "." + path.filename().string() + "." + uuid4() + ".tmp";
    opts.fsync = true;
    opts.replace_link = true;  // as the fatal-signal path's plain rename does
    fs::atomic_write(path.string(), content, opts);
  } catch (...) {
    // Nothing is retried and nothing is written elsewhere.
  }
}

std::string standard_report_text(const std::string& location, const std::string& message) {
  return "lab_console: fatal error at " + location + ": " + message + "\n";
}

namespace {
std::string location_text(const std::source_location& where) {
  return std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" + std::to_string(where.column());
}

void standard_report(const std::string& location, const std::string& message) {
  std::cerr << standard_report_text(location, message) << std::flush;
}

// Without a current exception, or with one not derived from std::exception, message stays empty
// and the fallback text is used. A Panic is not logged again, as that would replace its real
// location with "<unknown>:0:0".
void on_terminate() {
  std::optional<std::string> message;
  bool logged = false;
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const Panic&) {
      logged = true;  // panic() already wrote the log and the report
    } catch (const std::exception& ex) {
      message = ex.what();
    } catch (...) {
    }
  }
  if (!logged) {
    write_native_crash_log("<unknown>:0:0", message);
    standard_report("<unknown>:0:0", message.value_or("Native panic without a string payload"));
  }
  // Ends without destructors or exit handlers. An abort here would raise SIGABRT, and its handler
  // would overwrite the log just written.
  std::_Exit(kPanicExitCode);
}

// A fatal signal may arrive while the allocator's lock is held (a corrupted
// heap aborts inside malloc), so its handler allocates nothing and calls only
// what is safe in a signal handler. What it needs is made at start-up.
constexpr std::array<int, 5> kFatalSignals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// tails and previous run parallel to kFatalSignals: one index picks the signal, its text and its
// former handler.
struct SignalLogPlan {
  std::vector<std::string> folders;  // every folder down to "logs", outermost first
  std::string target;
  std::string temp_prefix;                              // the folder, a dot, the file name and a dot
  std::string head;                                     // the first line and "Time: "
  std::array<std::string, kFatalSignals.size()> tails;  // "\nLocation: ...\nMessage: ...\n" per signal
  std::array<struct sigaction, kFatalSignals.size()> previous{};
};

// Set before the handlers are registered and not freed here, since a signal may need it at any
// later moment.
SignalLogPlan* g_plan = nullptr;
std::atomic<unsigned> g_signal_log_count{0};

// Appends into a fixed buffer; ok() is false once anything did not fit.
class FixedText {
 public:
  FixedText(char* buf, std::size_t cap) : buf_(buf), cap_(cap) {}
  // A piece goes in whole or not at all, and shorter pieces may still fit after one was dropped.
  // The text can thus have gaps, so ok() must be checked before it is used. len_ never passes
  // cap_, which keeps the subtraction from wrapping.
  void put(std::string_view s) {
    if (s.size() > cap_ - len_) {
      fits_ = false;
      return;
    }
    std::memcpy(buf_ + len_, s.data(), s.size());
    len_ += s.size();
  }
  // Collects digits from the lowest up, pads with zeros to width, then emits them in reverse: 7 at
  // width 2 gives "07". Twenty places hold the largest 64-bit value; a number wider than width is
  // not cut.
  void digits(std::uint64_t v, int width) {
    char d[20];
    int n = 0;
    do {
      d[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0 && n < 20);
    for (int i = n; i < width; ++i) put("0");
    while (n > 0) put(std::string_view(&d[--n], 1));
  }
  void terminate() {
    if (len_ < cap_) buf_[len_] = '\0';
    else fits_ = false;
  }
  std::size_t size() const { return len_; }
  bool ok() const { return fits_; }

 private:
  char* buf_;
  std::size_t cap_;
  std::size_t len_ = 0;
  bool fits_ = true;
};

void put_rfc3339(FixedText& out, std::int64_t seconds, long nanos) {
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  // Division truncates toward zero, so times before 1970 need a step back: -1 second becomes day
  // -1 with 86399 seconds left, which prints as 1969-12-31T23:59:59+00:00.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Days since 1970-01-01 to the civil date (proleptic Gregorian).
  const std::int64_t z = days + 719468;
  // Eras are 400-year blocks of 146097 days, counted from 1 March of year 0 so that a leap day
  // ends its year. The correction for negative z rounds down: z = -1 gives era -1, not 0.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, so 9 is December and 10 is January; January and February
  // therefore belong to the next calendar year. Day 0 gives doy 306, mp 10, and so 1 January 1970.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  if (year < 0) out.put("-");
  out.digits(static_cast<std::uint64_t>(year < 0 ? -year : year), 4);
  out.put("-");
  out.digits(static_cast<std::uint64_t>(month), 2);
  out.put("-");
  out.digits(static_cast<std::uint64_t>(day), 2);
  out.put("T");
  out.digits(static_cast<std::uint64_t>(rest / 3600), 2);
  out.put(":");
  out.digits(static_cast<std::uint64_t>(rest / 60 % 60), 2);
  out.put(":");
  out.digits(static_cast<std::uint64_t>(rest % 60), 2);
  // The shortest exact form of 3, 6 or 9 digits: 120000000 gives ".120", 5000 gives ".000005",
  // 1500 gives ".000001500", and zero gives no fraction.
  if (nanos != 0) {
    out.put(".");
    if (nanos % 1000000 == 0) out.digits(static_cast<std::uint64_t>(nanos / 1000000), 3);
    else if (nanos % 1000 == 0) out.digits(static_cast<std::uint64_t>(nanos / 1000), 6);
    else out.digits(static_cast<std::uint64_t>(nanos), 9);
  }
  out.put("+00:00");
}

// A version 4 UUID in the usual lower-case form; the kernel's random bytes,
// else the clock, the thread and a count mixed, as names only need to differ.
void put_uuid4(FixedText& out) {
  unsigned char b[16];
  // GRND_NONBLOCK makes the call fail rather than wait when the kernel has no random bytes ready;
  // a short answer also takes the fallback.
  if (::getrandom(b, sizeof b, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof b)) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    std::uint64_t x = static_cast<std::uint64_t>(now.tv_sec) * 1000000007u + static_cast<std::uint64_t>(now.tv_nsec);
    x ^= static_cast<std::uint64_t>(::syscall(SYS_gettid)) << 32;
    x += g_signal_log_count.fetch_add(1, std::memory_order_relaxed);
    for (int i = 0; i < 16; ++i) {
      x += 0x9E3779B97F4A7C15ull;
      std::uint64_t m = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
      m = (m ^ (m >> 27)) * 0x94D049BB133111EBull;
      b[i] = static_cast<unsigned char>(m ^ (m >> 31));
    }
  }
  // Sets the version and variant bits whichever source filled the bytes: 0xFF becomes 0x4F here
  // and 0xBF in byte 8.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.put("-");
    const char pair[2] = {kHex[b[i] >> 4], kHex[b[i] & 0xF]};
    out.put(std::string_view(pair, 2));
  }
}

// A write may take only part of the data, so the rest is offered again. An interrupted call is
// repeated; a result of zero counts as failure, which keeps the loop from spinning.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void write_signal_log(const SignalLogPlan& plan, std::size_t which) {
  char content[4096];
  FixedText text(content, sizeof content);
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  text.put(plan.head);
  put_rfc3339(text, now.tv_sec, now.tv_nsec);
  text.put(plan.tails[which]);
  char temp[4096];
  FixedText temp_name(temp, sizeof temp);
  temp_name.put(plan.temp_prefix);
  put_uuid4(temp_name);
  temp_name.put(".tmp");
  temp_name.terminate();
  // Checked before the disk is touched, so a text or path too long for its buffer leaves the
  // earlier log as it was.
  if (!text.ok() || !temp_name.ok()) return;
  // Results are ignored because the folders usually exist already; the open below shows whether
  // the last one is usable.
  for (const auto& folder : plan.folders) ::mkdir(folder.c_str(), 0777);
  int fd = ::open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // The content is flushed before the rename, so the target name is not moved onto data still
  // waiting to reach the disk.
  const bool written = write_all(fd, content, text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(temp, plan.target.c_str()) != 0) {
    ::unlink(temp);
    return;
  }
  // Flushing the folder makes the rename itself last; a failure here still leaves the new log in
  // place.
  int dir = ::open(plan.folders.back().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

void on_fatal_signal(int sig) {
  const SignalLogPlan* plan = g_plan;
  std::size_t which = 0;
  while (which < kFatalSignals.size() && kFatalSignals[which] != sig) ++which;
  // With no prepared text for this signal, the default action is restored and the signal sent
  // again. It is blocked while its handler runs, so it takes effect on return.
  if (plan == nullptr || which == kFatalSignals.size()) {
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    return;
  }
  write_signal_log(*plan, which);
  // The handler that was there before ours: the system's default, which ends
  // the process by this signal once the handler returns.
  ::sigaction(sig, &plan->previous[which], nullptr);
  ::raise(sig);
}

SignalLogPlan* make_signal_log_plan() {
  auto plan = std::make_unique<SignalLogPlan>();
  const stdfs::path path = crash_log_path();
  // Each parent goes in at the front, so mkdir can later run from the top down. A relative path
  // ends at the empty parent, but the root is its own parent and needs the break.
  for (stdfs::path p = path.parent_path(); !p.empty(); p = p.parent_path()) {
    plan->folders.insert(plan->folders.begin(), p.string());
    if (p == p.root_path()) break;
  }
  plan->target = path.string();
  plan->temp_prefix = (path.parent_path() / ("." + path.filename().string() + ".")).string();
  // Control characters hold the places of location, message and time, so the signal log follows
  // crash_log_content()'s layout without building it in the handler.
  const std::string whole = crash_log_content("\x01", std::string("\x02"), "\x03");
  const auto time_at = whole.find('\x03');
  plan->head = whole.substr(0, time_at);
  const std::string tail = whole.substr(time_at + 1);
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    const int sig = kFatalSignals[i];
    std::string t = tail;
    t.replace(t.find('\x01'), 1, "<signal>:0:0");
    // strsignal() is not safe in a signal handler, so the name is looked up now.
    t.replace(t.find('\x02'), 1, "fatal signal " + std::to_string(sig) + " (" + ::strsignal(sig) + ")");
    plan->tails[i] = t;
  }
  return plan.release();
}
}  // namespace

// Log and report come before the throw, so they exist even if a caller catches the Panic; if
// nobody does, on_terminate() sees the type and adds nothing.
void panic(const std::string& message, const std::source_location& where) {
  std::string location = location_text(where);
  write_native_crash_log(location, message);
  standard_report(location, message);
  throw Panic(message);
}

// The length leaves out the terminator, but the buffer must hold it: "1970-01-01T00:00:00+00:00"
// is 25 characters and needs a size of 26.
std::size_t signal_safe_utc_rfc3339(std::int64_t seconds, long nanos, char* out, std::size_t size) {
  FixedText text(out, size);
  put_rfc3339(text, seconds, nanos);
  text.terminate();
  return text.ok() ? text.size() : 0;
}

void install_crash_hook() {
  std::set_terminate(on_terminate);
  // A second pass would save our own handler as the previous one, and the raise in
  // on_fatal_signal() would then come back to it instead of ending the process.
  if (g_plan != nullptr) return;
  try {
    g_plan = make_signal_log_plan();
  } catch (...) {
    return;  // no plan, no log: the signals keep their default
  }
  // A stack that overflowed has no room for the handler: the main thread's
  // faults are handled on a stack of their own (the log's buffers take 8 KiB).
  constexpr std::size_t kAltStack = 64 * 1024;
  void* alt = ::mmap(nullptr, kAltStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  bool on_alt = false;
  if (alt != MAP_FAILED) {
    stack_t ss{};
    ss.ss_sp = alt;
    ss.ss_size = kAltStack;
    on_alt = ::sigaltstack(&ss, nullptr) == 0;
  }
  struct sigaction ours {};
  ours.sa_handler = on_fatal_signal;
  // Without a registered alternate stack the handlers run on the ordinary one, which still serves
  // faults other than an overflow.
  ours.sa_flags = on_alt ? SA_ONSTACK : 0;
  sigemptyset(&ours.sa_mask);
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    auto& previous = g_plan->previous[i];
    ::sigaction(kFatalSignals[i], &ours, &previous);
    // An ignored fault would only come back: the default ends the process.
    if (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler == SIG_IGN) previous.sa_handler = SIG_DFL;
  }
}

}  // namespace zorvela::shell
