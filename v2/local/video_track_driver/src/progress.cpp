/*
 * Turns frame counts into the progress fields of a status record: counts, percent, rates, times
 * and an estimate of the time left. The meter's observe() keeps a sliding window of (time, frame)
 * samples and takes the current rate from its two ends, while the average runs from the first
 * report above zero frames. The meter has no lock of its own, so threads that share one must take
 * turns. Apart from this, parse_last_number pulls the last decimal number out of a text.
 */
#include "video_track_driver/progress.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "base/pyvalue.h"
#include "base/rounding.h"
#include "base/text.h"
#include "video_track_driver/status_file.h"

namespace zorvela::video_track_driver {

// The clock's zero point is arbitrary, so only the difference of two readings means anything;
// changes to the wall clock do not disturb it.
double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

namespace {

// Throws on NaN and infinity. Fractions are cut off, so 12.9 gives 12, and a count of -3 gives 0.
std::int64_t to_count(double v) {
  if (!std::isfinite(v))
    throw std::invalid_argument("cannot convert float " + json::python_float_repr(v) + " to integer");
  // Past 64 bits the count is held at the largest one, never wrapped.
  if (v >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
  return std::max<std::int64_t>(0, static_cast<std::int64_t>(std::trunc(v)));
}

// First code points of the runs of ten decimal digits (Unicode category Nd).
constexpr char32_t kDigitZeros[] = {
    0x30,    0x660,   0x6f0,   0x7c0,   0x966,   0x9e6,   0xa66,   0xae6,   0xb66,   0xbe6,   0xc66,
    0xce6,   0xd66,   0xde6,   0xe50,   0xed0,   0xf20,   0x1040,  0x1090,  0x17e0,  0x1810,  0x1946,
    0x19d0,  0x1a80,  0x1a90,  0x1b50,  0x1bb0,  0x1c40,  0x1c50,  0xa620,  0xa8d0,  0xa900,  0xa9d0,
    0xa9f0,  0xaa50,  0xabf0,  0xff10,  0x104a0, 0x10d30, 0x11066, 0x110f0, 0x11136, 0x111d0, 0x112f0,
    0x11450, 0x114d0, 0x11650, 0x116c0, 0x11730, 0x118e0, 0x11950, 0x11c50, 0x11d50, 0x11da0, 0x16a60,
    0x16ac0, 0x16b50, 0x1d7ce, 0x1d7d8, 0x1d7e2, 0x1d7ec, 0x1d7f6, 0x1e140, 0x1e2f0, 0x1e950, 0x1fbf0};

// Gives -1 for anything but a listed digit. U+0663 lies 3 past the zero at 0x660, so it yields 3.
int digit_value(char32_t cp) {
  for (char32_t z : kDigitZeros)
    if (cp >= z && cp < z + 10) return static_cast<int>(cp - z);
  return -1;
}

// One code point (0xFFFD for broken bytes) and its length in bytes.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  std::size_t next = i;
  char32_t cp = text::next_replacing(s, next);
  len = next - i;
  return cp;
}

}  // namespace

json::Value tracking_progress_payload(double frame_count, double total_frames) {
  json::Value r = json::Value::object();
  r["frames"] = to_count(frame_count);
  r["total_frames"] = to_count(total_frames);
  // With a total of zero or less the percent field is left out rather than written as 0.
  if (total_frames > 0) {
    double p = frame_count / total_frames * 100.0;
    // A header may promise too few frames: 130 done of 120 is held at 100.
    p = std::min(100.0, std::max(0.0, p));
    r["progress_percent"] = round_half_even(p, 1);
  }
  return r;
}

TrackingProgressMeter::TrackingProgressMeter(std::optional<double> started_at, double window_seconds)
    : started_at_(started_at ? *started_at : monotonic_seconds()), window_seconds_(std::max(2.0, window_seconds)) {}

// An absent, zero or negative rate keeps the earlier one, so a report without a rate does not drop
// the realtime factor.
void TrackingProgressMeter::set_source_fps(std::optional<double> source_fps) {
  if (source_fps && *source_fps > 0) source_fps_ = *source_fps;
}

json::Value TrackingProgressMeter::observe(double frame_count, double total_frames, std::optional<double> now) {
  double t = now ? *now : monotonic_seconds();
  std::int64_t f = to_count(frame_count);
  // Startup ends at the first count above zero. Until then startup grows with elapsed and
  // processing stays 0.
  if (!first_frame_at_ && f > 0) first_frame_at_ = t;
  last_frame_at_ = t;
  last_frame_ = f;
  samples_.emplace_back(t, f);
  // Old samples leave from the front, but two are kept whatever their age, so reports further
  // apart than the window still give a rate.
  double cutoff = t - window_seconds_;
  while (samples_.size() > 2 && samples_.front().first < cutoff) samples_.pop_front();
  double elapsed = std::max(0.0, t - started_at_);
  double processing = first_frame_at_ ? std::max(0.0, t - *first_frame_at_) : 0.0;
  double startup = first_frame_at_ ? std::max(0.0, *first_frame_at_ - started_at_) : elapsed;
  double rate = 0.0;
  if (samples_.size() >= 2) {
    // With (10 s, 100) in front and 220 frames at 14 s, the rate is 120 / 4 = 30; for a total of
    // 520 the remaining 300 frames give an estimate of 10 s.
    auto [t0, f0] = samples_.front();
    double span = t - t0;
    if (span > 0) rate = std::max(0.0, static_cast<double>(f - f0) / span);
  }
  double average = processing > 0 ? static_cast<double>(f) / processing : 0.0;
  if (std::isnan(total_frames)) throw std::invalid_argument("total_frames is not a number");
  std::optional<double> eta;
  if (total_frames > static_cast<double>(f) && rate > 0) eta = (total_frames - static_cast<double>(f)) / rate;

  json::Value r = tracking_progress_payload(static_cast<double>(f), total_frames);
  r["phase"] = "processing";
  r["elapsed_seconds"] = round_half_even(elapsed, 1);
  r["startup_seconds"] = round_half_even(startup, 1);
  r["processing_seconds"] = round_half_even(processing, 1);
  r["fps"] = round_half_even(rate, 2);
  r["average_fps"] = round_half_even(average, 2);
  r["last_frame_at"] = utc_now_iso();
  if (eta) r["eta_seconds"] = round_half_even(*eta, 1);
  if (source_fps_) {
    r["source_fps"] = round_half_even(*source_fps_, 3);
    // Only positive rates are ever stored in source_fps_, so this never divides by zero.
    r["realtime_factor"] = round_half_even(rate / *source_fps_, 3);
  }
  return r;
}

// A dot counts only with a digit after it, and exponents are not read: "1.5 then -2.x" gives -2,
// and "1e5" gives 5.
std::optional<double> parse_last_number(std::string_view text) {
  // Scan for matches left to right; keep the last one as ASCII text.
  std::optional<std::string> last;
  std::size_t i = 0;
  auto digit_at = [&](std::size_t at, std::size_t& len) -> int {
    if (at >= text.size()) return -1;
    return digit_value(decode_at(text, at, len));
  };
  while (i < text.size()) {
    std::size_t j = i;
    std::string m;
    if (text[j] == '+' || text[j] == '-') {
      m += text[j];
      ++j;
    }
    std::size_t len = 0;
    int d = digit_at(j, len);
    if (d < 0) {
      // No number starts here, so the scan moves on by a whole code point, not a byte; a sign
      // without a digit is passed over alone.
      std::size_t step;
      decode_at(text, i, step);
      i += step;
      continue;
    }
    while ((d = digit_at(j, len)) >= 0) {
      m += static_cast<char>('0' + d);
      j += len;
    }
    if (j < text.size() && text[j] == '.') {
      std::size_t k = j + 1;
      std::string frac;
      while ((d = digit_at(k, len)) >= 0) {
        frac += static_cast<char>('0' + d);
        k += len;
      }
      if (!frac.empty()) {
        m += "." + frac;
        j = k;
      }
    }
    last = m;
    i = j;
  }
  if (!last) return std::nullopt;
  return py::parse_float(*last);
}

}  // namespace zorvela::video_track_driver
