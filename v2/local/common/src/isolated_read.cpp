/*
 * Runs a file read in a separate child process and turns its standard output back into values, so
 * a crash or hang while parsing becomes an exception here. Run_program builds the command, waits
 * up to read_limit, then maps the outcome to returned bytes, ReaderError or ReadAborted. Writer
 * and Reader are the two ends of an untagged byte format, with put and get_data carrying nested
 * values over them. Since nothing in the stream names a field, both ends must handle the same
 * fields in the same order.
 */
#include "common/isolated_read.h"

#include <dlfcn.h>
#include <signal.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/process.h"

namespace zorvela::isolated_read {

namespace sfs = std::filesystem;

std::chrono::milliseconds read_limit() {
  if (const char* raw = std::getenv("ZORVELA_OUTSIDE_READ_LIMIT")) {
    char* end = nullptr;
    const double seconds = std::strtod(raw, &end);
    // The whole string must parse, so "5s" or an empty value falls through to the default.
    // Rounding up afterwards keeps a tiny limit above zero: 0.0004 becomes 1 ms.
    if (end != raw && *end == '\0' && std::isfinite(seconds) && seconds > 0 && seconds < 1e7)
      return std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000)));
  }
  return std::chrono::seconds(300);
}

namespace {

// Our programs lie beside this library, wherever the runtime was laid out.
std::string beside_library(const std::string& name) {
  Dl_info info{};
  // The address of this very function makes dladdr report the library that contains it, not the
  // main executable. If the lookup fails, the bare name is returned.
  if (dladdr(reinterpret_cast<void*>(&beside_library), &info) && info.dli_fname)
    return (sfs::path(info.dli_fname).parent_path() / name).string();
  return name;
}

}  // namespace

std::string reader_program() { return beside_library("zorvela-outside-reader"); }

namespace {

std::string seconds_text(std::chrono::milliseconds ms) {
  const long long whole = ms.count() / 1000, part = ms.count() % 1000;
  if (part == 0) return std::to_string(whole) + " s";
  // Adding 1000 keeps leading zeros: 1050 ms gives part 50, "1050", then "050", trimmed to "05"
  // and shown as "1.05 s". A nonzero part guarantees the trimming stops.
  std::string frac = std::to_string(1000 + part).substr(1);
  while (frac.back() == '0') frac.pop_back();
  return std::to_string(whole) + "." + frac + " s";
}

}  // namespace

std::string run(const std::string& verb, const sfs::path& path, const std::vector<std::string>& extra) {
  return run_program("zorvela-outside-reader", verb, path, extra);
}

std::string run_program(const std::string& program, const std::string& verb, const sfs::path& path,
                        const std::vector<std::string>& extra) {
  proc::SpawnOptions o;
  o.argv = {beside_library(program), verb, path.string()};
  o.argv.insert(o.argv.end(), extra.begin(), extra.end());
  o.stdin_mode = proc::Stream::Null;
  o.stderr_mode = proc::Stream::Null;
  const auto limit = read_limit();
  proc::RunResult r;
  try {
    r = proc::run(o, limit);
  } catch (const std::exception& e) {
    throw ReadAborted("Cannot read " + path.string() + ": " + e.what());
  }
  // Tested before the exit code, so a timeout is reported as such and not as a crash or failed
  // exit.
  if (r.timed_out)
    throw ReadAborted("Cannot read " + path.string() + ": the read ran past its limit of " + seconds_text(limit) +
                      " (ZORVELA_OUTSIDE_READ_LIMIT)");
  if (r.exit_code == 0) return std::move(r.out);
  // For these two codes the child's output is its error message, not encoded data.
  if (r.exit_code == kExitReaderError || r.exit_code == kExitKeyError) throw ReaderError(r.out, r.exit_code);
  // A negative exit code is the negated number of the signal that ended the child.
  if (r.exit_code < 0) {
    const int sig = -r.exit_code;
    const char* name = strsignal(sig);
    throw ReadAborted("Cannot read " + path.string() + ": the file's reader crashed (signal " + std::to_string(sig) +
                      (name ? std::string(", ") + name : std::string()) + ")");
  }
  throw ReadAborted("Cannot read " + path.string() + ": the file's reader failed (exit status " +
                    std::to_string(r.exit_code) + ")");
}

void Writer::u64(std::uint64_t v) {
  // One append of the eight bytes: weights cross as one value each.
  char b[8];
  // Lowest byte first whatever the host's order: 258 is written as 02 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  out_.append(b, 8);
}

void Writer::f64(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, 8);
  u64(bits);
}

void Writer::str(std::string_view s) {
  u64(s.size());
  out_.append(s);
}

void Reader::need(std::size_t n) const {
  // Comparing against the remainder avoids the overflow that at_ + n could hit with a huge decoded
  // length. It relies on at_ never passing the end, so call need before advancing.
  if (in_.size() - at_ < n) throw std::runtime_error("the reader's answer ends early");
}

std::uint8_t Reader::u8() {
  need(1);
  return static_cast<std::uint8_t>(in_[at_++]);
}

std::uint64_t Reader::u64() {
  need(8);
  std::uint64_t v = 0;
  // Going through unsigned char stops bytes of 0x80 and above from sign-extending over the higher
  // bits.
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(in_[at_ + i])) << (8 * i);
  at_ += 8;
  return v;
}

double Reader::f64() {
  const std::uint64_t bits = u64();
  double v;
  std::memcpy(&v, &bits, 8);
  return v;
}

std::string Reader::str() {
  const std::uint64_t n = u64();
  need(n);
  std::string s(in_.substr(at_, n));
  at_ += n;
  return s;
}

std::size_t Reader::count(std::size_t min_bytes) {
  const std::uint64_t n = u64();
  // Bounds a count before callers resize to it: with 20 bytes left and min_bytes 8, a count of 3
  // is refused. A min_bytes of 0 skips the check.
  if (min_bytes && n > (in_.size() - at_) / min_bytes) throw std::runtime_error("the reader's answer ends early");
  return static_cast<std::size_t>(n);
}

namespace {

void put_array(Writer& w, const ndarray::Array& a) {
  w.u8(static_cast<std::uint8_t>(a.kind));
  w.str(a.dtype);
  w.u64(a.shape.size());
  for (std::size_t s : a.shape) w.u64(s);
  w.u64(a.numbers.size());
  for (double x : a.numbers) w.f64(x);
  w.u64(a.texts.size());
  for (const auto& t : a.texts) w.str(t);
  w.u64(a.items.size());
  for (const auto& d : a.items) put(w, d);
}

ndarray::Data get(Reader& r, int depth);

ndarray::Array get_array(Reader& r, int depth) {
  ndarray::Array a;
  const auto kind = r.u8();
  // Checked before the cast; a kind added after Generic would be refused until this bound moves.
  if (kind > static_cast<std::uint8_t>(ndarray::Kind::Generic))
    throw std::runtime_error("the reader's answer is damaged");
  a.kind = static_cast<ndarray::Kind>(kind);
  a.dtype = r.str();
  a.shape.resize(r.count(8));
  for (auto& s : a.shape) s = r.u64();
  a.numbers.resize(r.count(8));
  for (auto& x : a.numbers) x = r.f64();
  a.texts.resize(r.count(8));
  for (auto& t : a.texts) t = r.str();
  a.items.resize(r.count(1));
  for (auto& d : a.items) d = get(r, depth + 1);
  return a;
}

ndarray::Data get(Reader& r, int depth) {
  // Get and get_array both add a level, so an array nested in an array's items costs two of the
  // 64.
  if (depth > 64) throw std::runtime_error("the reader's answer nests too deeply");
  ndarray::Data d;
  const auto type = r.u8();
  if (type > static_cast<std::uint8_t>(ndarray::Data::Type::Opaque))
    throw std::runtime_error("the reader's answer is damaged");
  d.type = static_cast<ndarray::Data::Type>(type);
  d.number = r.f64();
  d.dtype = r.str();
  d.text = r.str();
  d.keys.resize(r.count(8));
  for (auto& k : d.keys) k = r.str();
  d.items.resize(r.count(1));
  for (auto& item : d.items) item = get(r, depth + 1);
  if (r.u8()) d.array = std::make_shared<const ndarray::Array>(get_array(r, depth + 1));
  return d;
}

}  // namespace

// Any change to the fields or their order here must be mirrored in get, and likewise between
// put_array and get_array.
void put(Writer& w, const ndarray::Data& d) {
  w.u8(static_cast<std::uint8_t>(d.type));
  w.f64(d.number);
  w.str(d.dtype);
  w.str(d.text);
  w.u64(d.keys.size());
  for (const auto& k : d.keys) w.str(k);
  w.u64(d.items.size());
  for (const auto& item : d.items) put(w, item);
  w.u8(d.array ? 1 : 0);
  if (d.array) put_array(w, *d.array);
}

// Decodes one value and leaves any bytes after it unread; callers check done() to reject
// leftovers.
ndarray::Data get_data(Reader& r) { return get(r, 0); }

}  // namespace zorvela::isolated_read
