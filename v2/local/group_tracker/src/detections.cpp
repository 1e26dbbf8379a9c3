// The detections reader: a sidecar read into detections, whole or as it is written.
#include "group_tracker/detections.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

#include "base/atomic_file.h"
#include "base/cpu_count.h"
#include "base/lanes.h"
#include "base/pyvalue.h"
#include "base/read_error.h"
#include "base/rounding.h"
#include "base/time.h"
#include "base/utf8.h"
#include "common/csv.h"
#include "group_tracker/linking.h"

namespace zorvela::group_tracker {

namespace {

using VT = Value::value_t;

const std::vector<const char*> kFrame = {"frame", "frame_id", "frame_idx", "frame_num", "num", "n"};
const std::vector<const char*> kX = {"x", "cx", "center_x", "centroid_x", "coord_x"};
const std::vector<const char*> kY = {"y", "cy", "center_y", "centroid_y", "coord_y"};
const std::vector<const char*> kLeft = {"x1", "xmin", "left", "bbox_x"};
const std::vector<const char*> kTop = {"y1", "ymin", "top", "bbox_y"};
const std::vector<const char*> kRight = {"x2", "xmax", "right"};
const std::vector<const char*> kBottom = {"y2", "ymax", "bottom"};
const std::vector<const char*> kWidth = {"w", "width", "bbox_width"};
const std::vector<const char*> kHeight = {"h", "height", "bbox_height"};
const std::vector<const char*> kScore = {"score", "confidence", "conf", "accuracy"};
const char* const kColour[] = {"mean_gray", "std_gray", "mean_r", "mean_g", "mean_b"};

// The value as Python's str() shows it, for the numeric readers.
std::optional<std::string> number_text(const Value& v) {
  switch (v.type()) {
    case VT::string: return v.get<std::string>();
    default: return std::nullopt;
  }
}

// Whether text is a JSON number with a fraction or an exponent: what the
// reader would take as a float, not as an integer.
bool json_float_token(std::string_view t) {
  std::size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i - start;
  };
  const std::size_t whole = digits();
  if (whole == 0 || (whole > 1 && t[i - whole] == '0')) return false;
  bool fraction_or_exponent = false;
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (digits() == 0) return false;
    fraction_or_exponent = true;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (digits() == 0) return false;
    fraction_or_exponent = true;
  }
  return fraction_or_exponent && i == t.size();
}

// A JSON float -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)? (a fraction or
// an exponent, or both) with at most 15 digits and a power of ten within
// 10^22, read without the general reader: its digits k and that power are
// exact doubles, so k / 10^n or k * 10^n is the one correctly rounded
// result, the double nearest the decimal, as std::from_chars gives it. The
// runtime writes values below 1e-4 with an exponent ("5.12e-05"). False for
// any other text (more digits, larger powers), which the general reader takes.
bool short_decimal(std::string_view t, double& v) {
  static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                       1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  std::size_t i = 0;
  const bool negative = !t.empty() && t[0] == '-';
  if (negative) ++i;
  std::uint64_t k = 0;
  int digits = 0, decimals = 0;
  const std::size_t whole_at = i;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i, ++digits) k = 10 * k + std::uint64_t(t[i] - '0');
  const std::size_t whole = i - whole_at;
  if (whole == 0 || (whole > 1 && t[whole_at] == '0') || i == t.size()) return false;
  bool fraction = false;
  if (t[i] == '.') {
    fraction = true;
    for (++i; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i, ++digits, ++decimals)
      k = 10 * k + std::uint64_t(t[i] - '0');
    if (decimals == 0) return false;
  }
  int exponent = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    const bool below = i < t.size() && t[i] == '-';
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    const std::size_t exponent_at = i;
    // Three digits tell a power past those taken here; more go to the general reader.
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9' && i - exponent_at < 3; ++i)
      exponent = 10 * exponent + (t[i] - '0');
    if (i == exponent_at) return false;
    if (below) exponent = -exponent;
  } else if (!fraction) {
    return false;
  }
  if (i != t.size() || digits > 15) return false;
  const int power = exponent - decimals;
  if (power < -22 || power > 22) return false;
  const double q = power < 0 ? double(k) / kPowers[-power] : double(k) * kPowers[power];
  v = negative ? -q : q;
  return true;
}

// The detections file's own form of an embedding, "[f,f,...]" of plain
// floats, read straight to doubles with the JSON reader's rounding into out;
// false for any other text (spaces, integers, tokens, nesting), which is left
// to the JSON reader.
bool plain_float_list(std::string_view t, std::vector<double>& out) {
  out.clear();
  if (t.size() < 3 || t.front() != '[' || t.back() != ']') return false;
  out.reserve(t.size() / 8);
  for (std::size_t i = 1;;) {
    // A scan of its own: find_first_of looks each character up in the set.
    std::size_t end = i;
    while (t[end] != ',' && t[end] != ']') ++end;  // the text ends in ']'

    const std::string_view token = t.substr(i, end - i);
    double v = 0;
    if (!short_decimal(token, v)) {
      if (!json_float_token(token)) return false;
      const auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
      if (ec != std::errc() || ptr != token.data() + token.size() || !std::isfinite(v)) return false;
    }
    out.push_back(v);
    if (t[end] == ']') return end + 1 == t.size();
    i = end + 1;
  }
}

// A row's "appearance_json" text read ahead as plain_float_list reads it:
// `read` says whether it was, `plain` whether it is that form, `values` its
// values when it is.
struct ReadAhead {
  bool read = false, plain = false;
  std::vector<double> values;
};

std::optional<std::vector<double>> appearance_of(const Value& row, const ReadAhead* ahead) {
  std::vector<double> out;
  auto it = row.find("appearance_json");
  if (it != row.end() && !it->is_null() && !(it->is_string() && it->get_ref<const std::string&>().empty())) {
    if (it->is_string()) {
      if (ahead && ahead->read) {
        if (ahead->plain) return ahead->values;
      } else if (plain_float_list(it->get_ref<const std::string&>(), out)) {
        return out;
      }
      out.clear();
    }
    if (it->is_string()) {
      Value parsed;
      bool ok = true;
      try {
        parsed = json::loads(it->get_ref<const std::string&>());
      } catch (const std::exception&) {
        ok = false;
      }
      if (ok && parsed.is_array()) {
        for (const Value& e : parsed) {
          std::optional<double> v;
          if (e.is_boolean()) v = e.get<bool>() ? 1.0 : 0.0;
          else if (e.is_number()) v = e.get<double>();
          else if (e.is_string()) v = py::parse_float(e.get_ref<const std::string&>());
          if (!v) {
            out.clear();
            break;
          }
          out.push_back(*v);
        }
      }
    } else if (it->is_array() &&
               std::all_of(it->begin(), it->end(), [](const Value& e) { return e.is_number() || e.is_boolean(); })) {
      for (const Value& e : *it) out.push_back(e.is_boolean() ? (e.get<bool>() ? 1.0 : 0.0) : e.get<double>());
    }
  }
  if (out.empty()) {
    for (const char* key : kColour) {
      auto c = row.find(key);
      auto v = c == row.end() ? std::nullopt : to_float(*c);
      if (!v) continue;
      out.push_back(*v > 1.0 ? *v / 255.0 : *v);
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string lower_extension(const std::string& path) {
  std::string name = std::filesystem::path(path).filename().string();
  std::size_t start = name.find_first_not_of('.');
  if (start == std::string::npos) return {};
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot < start) return {};
  std::string ext = name.substr(dot);
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

// The usual words for the driver's status, and the errno and the bytes beside
// them, so that from Python the file fails as open() and its decoder fail.
fs::ReadError read_failure(const std::string& path, int error) {
  return fs::ReadError("cannot read detections file " + path + ": " + fs::os_error_text(error), path, error);
}

csv::Utf8Error not_utf8(const std::string& path, std::string_view bytes) {
  return csv::Utf8Error("detections file " + path + " is not valid UTF-8", std::string(bytes));
}

std::string read_all(const std::string& path) {
  int error = 0;
  auto text = fs::try_read_file(path, &error);
  if (!text) throw read_failure(path, error);
  return std::move(*text);
}

}  // namespace

class EmbeddingStore {
 public:
  // The store new embeddings go to; none when no file can be made.
  static std::shared_ptr<EmbeddingStore> current() {
    static std::mutex mutex;
    static std::weak_ptr<EmbeddingStore> open;
    static std::uint64_t serials = 0;
    std::lock_guard lock(mutex);
    // A forked child appends to a file of its own: the parent goes on
    // appending where the child would.
    if (auto s = open.lock(); s && s->pid_ == ::getpid()) return s;
    const int fd = scratch_file();
    if (fd < 0) return nullptr;
    auto s = std::shared_ptr<EmbeddingStore>(new EmbeddingStore(fd, ++serials));
    open = s;
    return s;
  }
  ~EmbeddingStore() { ::close(fd_); }
  EmbeddingStore(const EmbeddingStore&) = delete;
  EmbeddingStore& operator=(const EmbeddingStore&) = delete;
  // Where the counts now lie, or none when the file would not take them (a
  // full disk): then they stay in memory.
  std::optional<std::uint64_t> append(const std::vector<std::int32_t>& counts) {
    const std::size_t bytes = counts.size() * sizeof(std::int32_t);
    const std::uint64_t at = end_.fetch_add(bytes);
    const char* p = reinterpret_cast<const char*>(counts.data());
    for (std::size_t done = 0; done < bytes;) {
      const ssize_t n = ::pwrite(fd_, p + done, bytes - done, static_cast<off_t>(at + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      done += static_cast<std::size_t>(n);
    }
    return at;
  }
  void read(std::uint64_t at, std::int32_t* out, std::size_t count) const {
    char* p = reinterpret_cast<char*>(out);
    const std::size_t bytes = count * sizeof(std::int32_t);
    for (std::size_t done = 0; done < bytes;) {
      const ssize_t n = ::pread(fd_, p + done, bytes - done, static_cast<off_t>(at + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        throw std::runtime_error("cannot read back a detection's embedding from its scratch file: " +
                                 (n < 0 ? fs::os_error_text(errno) : std::string("the file ends early")));
      done += static_cast<std::size_t>(n);
    }
  }
  const std::uint64_t serial;

 private:
  EmbeddingStore(int fd, std::uint64_t s) : serial(s), fd_(fd), pid_(::getpid()) {}
  // A file no other process can open, removed when closed.
  static int scratch_file() {
    const char* env = std::getenv("TMPDIR");
    const std::string dir = env && *env ? env : "/tmp";
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    std::string name = dir + "/zorvela-embeddings-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
    return fd;
  }
  int fd_;
  pid_t pid_;
  std::atomic<std::uint64_t> end_{0};
};

Embedding::Embedding(std::vector<double> values) {
  std::vector<std::int32_t> counts;
  counts.reserve(values.size());
  for (const double v : values) {
    // Only a count that gives back the same bits: NaN and values with more
    // decimals keep the whole list as doubles.
    if (!(std::fabs(v) < 200.0)) break;
    if (v == 0.0 && std::signbit(v)) {
      counts.push_back(kNegativeZero);
      continue;
    }
    // Any nearby whole number serves: the count is kept only if it reads back as v.
    const auto n = static_cast<std::int32_t>(nearest_whole_below_2p52(v * kScale));
    const double back = static_cast<double>(n) / kScale;
    if (std::bit_cast<std::uint64_t>(back) != std::bit_cast<std::uint64_t>(v)) break;
    counts.push_back(n);
  }
  size_ = static_cast<std::uint32_t>(values.size());
  if (values.size() > std::numeric_limits<std::uint32_t>::max())
    throw std::length_error("an embedding of more than 2^32 values");
  if (values.empty() || counts.size() != values.size()) {
    held_ = std::make_shared<const std::vector<double>>(std::move(values));
    return;
  }
  compact_ = true;
  if (auto store = EmbeddingStore::current())
    if (const auto at = store->append(counts)) {
      held_ = std::move(store);
      stored_ = true;
      stored_at_ = *at;
      return;
    }
  held_ = std::make_shared<const std::vector<std::int32_t>>(std::move(counts));
}

const std::int32_t* Embedding::stored_counts() const {
  // The last few embeddings this thread read: a pass reads one or two at a
  // time value by value (a distance between two reads both in turn).
  struct Held {
    std::uint64_t serial = 0, at = 0;
    std::vector<std::int32_t> counts;
  };
  constexpr std::size_t kHeld = 4;
  thread_local std::array<Held, kHeld> held;
  thread_local std::size_t next = 0;
  const auto* store = static_cast<const EmbeddingStore*>(held_.get());
  for (auto& h : held)
    if (h.serial == store->serial && h.at == stored_at_ && h.counts.size() == size_) return h.counts.data();
  Held& h = held[next];
  next = (next + 1) % kHeld;
  h.counts.resize(size_);
  h.serial = 0;
  store->read(stored_at_, h.counts.data(), size_);
  h.serial = store->serial;
  h.at = stored_at_;
  return h.counts.data();
}

std::vector<double> Embedding::values() const {
  if (!compact()) return held_ ? *static_cast<const std::vector<double>*>(held_.get()) : std::vector<double>();
  std::vector<double> out(size_);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = (*this)[i];
  return out;
}

std::optional<double> Detection::area() const {
  if (!width || !height || *width <= 0 || *height <= 0) return std::nullopt;
  return *width * *height;
}

Value first_present(const Value& row, const std::vector<const char*>& names) {
  for (const char* name : names) {
    auto it = row.find(name);
    if (it == row.end() || it->is_null()) continue;
    if (it->is_string() && it->get_ref<const std::string&>().empty()) continue;
    return *it;
  }
  return Value();
}

std::optional<double> to_float(const Value& value, std::optional<double> fallback) {
  if (value.is_null()) return fallback;
  if (value.is_number()) return value.get<double>();
  auto text = number_text(value);
  if (!text) return fallback;
  std::replace(text->begin(), text->end(), ',', '.');
  auto v = py::parse_float(*text);
  return v ? v : fallback;
}

std::optional<std::int64_t> to_int(const Value& value, std::optional<std::int64_t> fallback) {
  auto f = to_float(value);
  if (!f || !std::isfinite(*f)) return fallback;
  const double t = std::trunc(*f);
  if (t < -9.2233720368547758e18 || t >= 9.2233720368547758e18) return fallback;
  return static_cast<std::int64_t>(t);
}

std::string utc_now() { return time::utc_iso_python(); }

namespace {
// The row is kept as the detection's own: a reader's row is moved in whole.
// A frame number a row gives that no frame can have; the reader names its file.
struct FrameOutOfRange : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

std::int64_t frame_of_row(const Value& row, std::int64_t ordinal) {
  const Value given = first_present(row, kFrame);
  const auto f = to_float(given);
  // Not a number, NaN or an infinity (no frame at all): the row's place in the file.
  if (!f || !std::isfinite(*f)) return ordinal;
  // A double holds -2^63 exactly, but the text that rounds to it may lie
  // below the range: the bound itself counts as beyond it.
  const double t = std::trunc(*f);
  if (t <= -9.2233720368547758e18 || t >= 9.2233720368547758e18)
    throw FrameOutOfRange("gives frame " + (given.is_string() ? given.get<std::string>() : json::dumps(given)) +
                          ", beyond any frame number");
  return static_cast<std::int64_t>(t);
}

std::optional<Detection> normalize_owned_row(Value row, std::int64_t ordinal, const ReadAhead* ahead = nullptr) {
  Detection d;
  d.frame = frame_of_row(row, ordinal);
  auto x = to_float(first_present(row, kX));
  auto y = to_float(first_present(row, kY));
  std::optional<double> width, height;
  if (!x || !y) {
    auto left = to_float(first_present(row, kLeft)), top = to_float(first_present(row, kTop));
    auto right = to_float(first_present(row, kRight)), bottom = to_float(first_present(row, kBottom));
    width = to_float(first_present(row, kWidth));
    height = to_float(first_present(row, kHeight));
    if (left && top) {
      if (!width && right) width = std::max(0.0, *right - *left);
      if (!height && bottom) height = std::max(0.0, *bottom - *top);
      if (width && height) {
        x = *left + *width / 2.0;
        y = *top + *height / 2.0;
      }
    }
  } else {
    width = to_float(first_present(row, kWidth));
    height = to_float(first_present(row, kHeight));
  }
  // A "nan" or "inf" centre would pass the motion gate as a finite cost and
  // reach the published rows; such a row has no usable centre.
  if (!x || !y || !std::isfinite(*x) || !std::isfinite(*y)) return std::nullopt;
  d.x = *x;
  d.y = *y;
  // Likewise a "nan" or "inf" size: it would reach the rows' box keys.
  d.width = width && std::isfinite(*width) ? width : std::nullopt;
  d.height = height && std::isfinite(*height) ? height : std::nullopt;
  const double score = *to_float(first_present(row, kScore), 1.0);
  d.score = std::max(0.0, std::min(1.0, score));  // NaN keeps 1.0
  if (auto a = appearance_of(row, ahead)) d.appearance = std::make_shared<const Embedding>(std::move(*a));
  d.raw = std::move(row);
  return d;
}
}  // namespace

std::optional<Detection> normalize_detection_row(const Value& row, std::int64_t ordinal) {
  return normalize_owned_row(row, ordinal);
}

Value Detection::row() const {
  Value out = raw;
  if (columns)
    for (auto it = columns->begin(); it != columns->end(); ++it) out[it.key()] = it.value();
  return out;
}

namespace {
// Each record in turn, so that a long sidecar is never held as records; the
// text may come in pieces, cut anywhere.
class CsvRecords {
 public:
  using OnRecord = std::function<void(std::vector<std::string>&)>;
  explicit CsvRecords(OnRecord on_record) : on_record_(std::move(on_record)) {}

  void feed(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      const char c = s[i];
      if (state_ == Quoted) {
        if (c == '"') {
          state_ = QuoteInQuoted;
          continue;
        }
        // The run up to the next quote at once: an embedding is a long field.
        const std::size_t quote = s.find('"', i);
        const std::size_t stop = quote == std::string_view::npos ? s.size() : quote;
        field_.append(s.substr(i, stop - i));
        i = stop - 1;
        continue;
      }
      if (state_ == QuoteInQuoted && c == '"') {
        field_.push_back('"');
        state_ = Quoted;
        continue;
      }
      if (c == ',') {
        any_ = true;
        end_field();
      } else if (c == '\r' || c == '\n') {
        // "\r\n" ends one record: the "\n" ends an empty one, which is none.
        end_record();
      } else if (state_ == Start && c == '"') {
        any_ = true;
        state_ = Quoted;
      } else {
        any_ = true;
        std::size_t stop = i + 1;
        while (stop < s.size() && s[stop] != ',' && s[stop] != '\r' && s[stop] != '\n') ++stop;
        field_.append(s.substr(i, stop - i));
        i = stop - 1;
        state_ = Plain;
      }
    }
  }

  void finish() {
    if (any_ || state_ == Quoted) end_record();
  }

 private:
  void end_field() {
    record_.push_back(std::move(field_));
    field_.clear();
    state_ = Start;
  }
  void end_record() {
    if (any_) {
      end_field();
      on_record_(record_);
    }
    record_.clear();
    field_.clear();
    any_ = false;
    state_ = Start;
  }

  OnRecord on_record_;
  std::vector<std::string> record_;
  std::string field_;
  enum { Start, Plain, Quoted, QuoteInQuoted } state_ = Start;
  bool any_ = false;  // the current record has begun
};

template <class OnRecord>
void for_each_csv_record(std::string_view s, OnRecord&& on_record) {
  CsvRecords records(std::forward<OnRecord>(on_record));
  records.feed(s);
  records.finish();
}

// A file's bytes a piece at a time, each piece cut before the lead byte of a
// character the piece does not hold whole, so that each can be checked as
// UTF-8 on its own. False from `on_piece` stops the reading.
void for_each_file_piece(const std::string& path, const std::function<void(std::string_view)>& on_piece) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) throw read_failure(path, errno);
  constexpr std::size_t kPiece = std::size_t{4} << 20;
  std::string raw;
  std::string piece(kPiece, '\0');
  for (bool done = false; !done;) {
    const std::size_t n = std::fread(piece.data(), 1, piece.size(), file.get());
    if (std::ferror(file.get())) throw read_failure(path, errno);
    done = n < piece.size();
    raw.append(piece.data(), n);
    std::size_t cut = raw.size();
    if (!done)
      for (std::size_t k = 0; k < 4 && k < raw.size(); ++k) {
        const auto b = static_cast<unsigned char>(raw[raw.size() - 1 - k]);
        if ((b & 0xC0) != 0x80) {
          cut = b < 0x80 ? raw.size() : raw.size() - 1 - k;
          break;
        }
      }
    on_piece(std::string_view(raw.data(), cut));
    raw.erase(0, cut);
  }
}
}  // namespace

std::vector<std::vector<std::string>> parse_csv_records(std::string_view s) {
  std::vector<std::vector<std::string>> records;
  for_each_csv_record(s, [&](std::vector<std::string>& r) { records.push_back(std::move(r)); });
  return records;
}

namespace {

// A row made ready on its own, before the rows are put in order: its
// detector columns moved out of it, its embedding read.
struct PreparedRow {
  std::optional<Detection> detection;
  Value columns;
};

PreparedRow prepare_row(Value&& row, std::int64_t ordinal, bool whole_rows, const ReadAhead* ahead = nullptr) {
  PreparedRow p;
  if (!row.is_object()) return p;
  auto d = normalize_owned_row(std::move(row), ordinal, ahead);
  if (!d) return p;
  p.columns = Value::object();
  if (whole_rows) {
    p.detection = std::move(d);
    return p;
  }
  // The detector columns repeat on every line: held once for the run of
  // rows that share them (below), with their provenance.
  for (const auto& key : DETECTOR_PROVENANCE_FIELDS) {
    auto it = d->raw.find(key);
    if (it == d->raw.end()) continue;
    p.columns[key] = std::move(*it);
    d->raw.erase(key);
  }
  if (d->appearance) d->raw.erase("appearance_json");
  // The room the reader made for every column is more than is left.
  d->raw.get_ref<Value::object_t&>().shrink_to_fit();
  p.detection = std::move(d);
  return p;
}

// Records read at once, made rows on this thread in the file's order. Not
// side by side: what helper threads free of the rows as read stays in their
// own heaps, where the link's rows, made on this thread, never reuse it (a
// tenth of a long session's peak).
constexpr std::size_t kRecordBatch = 1024;
// The embeddings' texts are most of the rows' reading, and need no room of
// the rows: they are read side by side ahead, into buffers this thread keeps
// from batch to batch, in lanes of at least this many records.
constexpr std::size_t kReadAheadLanes = 4, kLeastReadAheadRecords = 128;

// Each record's text in `column` (a record without it is left unread) read
// ahead into ahead[k], side by side.
void read_embeddings_ahead(const std::vector<std::vector<std::string>>& records, std::size_t column,
                           std::vector<ReadAhead>& ahead) {
  if (ahead.size() < records.size()) ahead.resize(records.size());
  const std::size_t lanes =
      std::clamp<std::size_t>(records.size() / kLeastReadAheadRecords, 1,
                              std::min<std::size_t>(kReadAheadLanes, std::size_t(std::max(1, hardware_threads()))));
  const std::size_t per = (records.size() + lanes - 1) / lanes;
  auto read = [&](std::size_t lane) {
    for (std::size_t k = lane * per, end = std::min(records.size(), k + per); k < end; ++k) {
      ReadAhead& a = ahead[k];
      a.read = column < records[k].size();
      a.plain = a.read && plain_float_list(records[k][column], a.values);
    }
  };
  side_by_side_lanes(lanes, read);
}

// Prepared rows into `out` in their order, each run of rows with the same
// detector columns sharing one copy of them and of their provenance.
class RowTaker {
 public:
  RowTaker(std::vector<Detection>& out, bool keep_raw) : out_(out), keep_raw_(keep_raw) {}
  void operator()(PreparedRow&& p) {
    if (!p.detection) return;
    Detection& d = *p.detection;
    if (!last_columns_ || *last_columns_ != p.columns) {
      last_columns_ = std::make_shared<const Value>(std::move(p.columns));
      last_provenance_.reset();
    }
    d.columns = last_columns_;
    if (!last_provenance_) last_provenance_ = std::make_shared<const Value>(detector_provenance_from_detection(d));
    d.provenance = last_provenance_;
    if (!keep_raw_) d.raw = Value();
    out_.push_back(std::move(d));
  }

 private:
  std::vector<Detection>& out_;
  bool keep_raw_;
  std::shared_ptr<const Value> last_columns_, last_provenance_;
};

// A CSV detections file's text a piece at a time (each piece whole
// characters), its records made rows a batch at a time: a long sidecar is
// never held as records and rows beside its text.
class CsvDetectionsReader {
 public:
  CsvDetectionsReader(const std::string& path, RowTaker& take, bool whole_rows, std::size_t batch = kRecordBatch)
      : path_(path),
        take_(take),
        whole_rows_(whole_rows),
        batch_size_(batch),
        records_([this](std::vector<std::string>& record) { on_record(record); }) {}
  void piece(std::string_view piece) {
    if (first_piece_ && piece.substr(0, 3) == "\xEF\xBB\xBF") piece.remove_prefix(3);
    first_piece_ = false;
    if (!utf8::valid(piece)) throw not_utf8(path_, piece);
    records_.feed(piece);
  }
  // The rows the text held, the dropped ones included.
  std::int64_t finish() {
    records_.finish();
    if (!batch_.empty()) flush();
    return ordinal_;
  }

 private:
  void on_record(std::vector<std::string>& record) {
    if (first_) {
      header_ = std::move(record);
      std::vector<std::string_view> names(header_.begin(), header_.end());
      std::sort(names.begin(), names.end());
      distinct_header_ = std::adjacent_find(names.begin(), names.end()) == names.end();
      appearance_column_ = std::size_t(std::find(header_.begin(), header_.end(), "appearance_json") - header_.begin());
      first_ = false;
      return;
    }
    batch_.push_back(std::move(record));
    if (batch_.size() == batch_size_) flush();
  }
  void flush() {
    const bool read_ahead = distinct_header_ && appearance_column_ < header_.size();
    if (read_ahead) read_embeddings_ahead(batch_, appearance_column_, ahead_);
    for (std::size_t k = 0; k < batch_.size(); ++k) {
      std::vector<std::string>& record = batch_[k];
      Value row = Value::object();
      if (distinct_header_) {
        // Each name once: appended in order, not searched for among those before it.
        auto& members = row.get_ref<Value::object_t&>();
        members.reserve(header_.size());
        for (std::size_t c = 0; c < header_.size(); ++c)
          members.emplace_back(header_[c], c < record.size() ? Value(std::move(record[c])) : Value());
      } else {
        for (std::size_t c = 0; c < header_.size(); ++c)
          row[header_[c]] = c < record.size() ? Value(std::move(record[c])) : Value();
      }
      take_(
          prepare_row(std::move(row), ordinal_ + std::int64_t(k) + 1, whole_rows_, read_ahead ? &ahead_[k] : nullptr));
    }
    ordinal_ += std::int64_t(batch_.size());
    batch_.clear();
  }

  std::string path_;
  RowTaker& take_;
  const bool whole_rows_;
  const std::size_t batch_size_;
  std::vector<std::string> header_;
  bool distinct_header_ = false;  // no name given twice
  bool first_ = true, first_piece_ = true;
  std::int64_t ordinal_ = 0;
  std::vector<std::vector<std::string>> batch_;
  std::vector<ReadAhead> ahead_;
  std::size_t appearance_column_ = 0;  // when distinct_header_; header_.size() if none
  CsvRecords records_;
};

// The rows put in order and checked for a frame number beyond the video.
void order_detections(std::vector<Detection>& out, const std::string& path) {
  // Centres are finite here, so the key is a total order. The detection
  // pass writes its rows in this order: sorting them anyway made room for a
  // copy of every one.
  const auto before = [](const Detection& a, const Detection& b) {
    if (a.frame != b.frame) return a.frame < b.frame;
    if (a.x != b.x) return a.x < b.x;
    return a.y < b.y;
  };
  if (!std::is_sorted(out.begin(), out.end(), before)) std::stable_sort(out.begin(), out.end(), before);
  // Frames far apart would have the linker make room for every frame between.
  if (!out.empty() && static_cast<std::uint64_t>(out.back().frame) - static_cast<std::uint64_t>(out.front().frame) >=
                          static_cast<std::uint64_t>(kMaxFrameSpan))
    throw std::invalid_argument("detections file " + path + " jumps from frame " + std::to_string(out.front().frame) +
                                " to frame " + std::to_string(out.back().frame) +
                                "; a frame number that far beyond the rest of the video is taken as corrupt");
}

std::vector<Detection> load_detections_of(const std::string& path, std::int64_t* rows_read, bool keep_rows,
                                          bool whole_rows) {
  if (rows_read) *rows_read = 0;
  std::vector<Detection> out;
  RowTaker take(out, keep_rows);
  if (lower_extension(path) == ".json") {
    std::string text = read_all(path);
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
      throw std::invalid_argument("detections file " + path +
                                  " is not valid JSON: it begins with a byte-order mark; save it without one");
    if (!utf8::valid(text)) throw not_utf8(path, text);
    Value doc;
    try {
      doc = json::loads(text);
    } catch (const json::ParseError& e) {
      throw std::invalid_argument("detections file " + path + " is not valid JSON: " + e.what() + " (line " +
                                  std::to_string(e.line()) + ", column " + std::to_string(e.column()) + ")");
    }
    std::string().swap(text);
    Value* list = nullptr;
    if (doc.is_object()) {
      for (const char* key : {"detections", "rows", "track_data"}) {
        auto it = doc.find(key);
        if (it != doc.end() && (py::truthy(*it) || std::string(key) == "track_data")) {
          list = &*it;
          break;
        }
      }
    } else if (doc.is_array()) {
      list = &doc;
    }
    if (list && list->is_array()) {
      out.reserve(list->size());
      std::int64_t ordinal = 0;
      for (Value& row : *list) take(prepare_row(std::move(row), ++ordinal, whole_rows));
      if (rows_read) *rows_read = ordinal;
    }
  } else {
    CsvDetectionsReader reader(path, take, whole_rows);
    // Read a piece at a time: a long sidecar's text is never held whole.
    for_each_file_piece(path, [&](std::string_view piece) { reader.piece(piece); });
    const std::int64_t rows = reader.finish();
    if (rows_read) *rows_read = rows;
  }
  order_detections(out, path);
  return out;
}
}  // namespace

std::vector<Detection> load_detections(const std::string& path, std::int64_t* rows_read, bool keep_rows,
                                       bool whole_rows) {
  try {
    return load_detections_of(path, rows_read, keep_rows, whole_rows);
  } catch (const FrameOutOfRange& e) {
    throw std::invalid_argument("detections file " + path + " " + e.what());
  }
}

}  // namespace zorvela::group_tracker
