#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include <immintrin.h>
#include <unistd.h>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "base/rounding.h"
#include "detection_core/detector.h"

namespace zorvela::detection_core {

Result make_result(std::vector<std::array<float, 4>> xywh, std::vector<float> conf,
                   const std::vector<std::optional<double>>& fishness, std::vector<std::string> sources) {
  Result r;
  r.boxes.xywh = std::move(xywh);
  r.boxes.conf = std::move(conf);
  r.boxes.fishness.reserve(fishness.size());
  for (const auto& f : fishness) {
    r.boxes.fishness.push_back(f ? static_cast<float>(*f) : std::numeric_limits<float>::quiet_NaN());
  }
  r.boxes.sources = std::move(sources);
  return r;
}

namespace {

// value / 255.0f for every 8-bit value: the same bits as the division, without dividing per pixel.
const std::array<float, 256>& unit_table() {
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (int v = 0; v < 256; ++v) t[v] = static_cast<float>(v) / 255.0f;
    return t;
  }();
  return table;
}

float unit(int v) { return unit_table()[v]; }

// Pixels [from, count) of one BGR row into the three planes' rows.
void write_row_pixels(const std::uint8_t* src, int from, int count, float* r, float* g, float* b) {
  const auto& unit = unit_table();
  for (int x = from; x < count; ++x) {
    b[x] = unit[src[3 * x]];
    g[x] = unit[src[3 * x + 1]];
    r[x] = unit[src[3 * x + 2]];
  }
}

// Eight values v / 255.0f from eight bytes: the vector division rounds as the
// scalar one does, so these are the table's bits.
__attribute__((target("avx2"))) inline void store_units(__m128i bytes, float* out) {
  const __m256 k255 = _mm256_set1_ps(255.0f);
  _mm256_storeu_ps(out, _mm256_div_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes)), k255));
}

// 16 pixels at a time: three loads split into the B, G and R bytes, each
// widened to floats; the rest of the row as write_row_pixels writes it.
__attribute__((target("avx2"))) void write_row_avx2(const std::uint8_t* src, int count, float* r, float* g, float* b) {
  const __m128i b0 = _mm_setr_epi8(0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i b1 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14, -1, -1, -1, -1, -1);
  const __m128i b2 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 4, 7, 10, 13);
  const __m128i g0 = _mm_setr_epi8(1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i g1 = _mm_setr_epi8(-1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1);
  const __m128i g2 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14);
  const __m128i r0 = _mm_setr_epi8(2, 5, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i r1 = _mm_setr_epi8(-1, -1, -1, -1, -1, 1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1);
  const __m128i r2 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15);
  int x = 0;
  for (; x + 16 <= count; x += 16) {
    const std::uint8_t* p = src + 3 * x;
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
    const __m128i vb =
        _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, b0), _mm_shuffle_epi8(m, b1)), _mm_shuffle_epi8(c, b2));
    const __m128i vg =
        _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, g0), _mm_shuffle_epi8(m, g1)), _mm_shuffle_epi8(c, g2));
    const __m128i vr =
        _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, r0), _mm_shuffle_epi8(m, r1)), _mm_shuffle_epi8(c, r2));
    store_units(vb, b + x);
    store_units(_mm_srli_si128(vb, 8), b + x + 8);
    store_units(vg, g + x);
    store_units(_mm_srli_si128(vg, 8), g + x + 8);
    store_units(vr, r + x);
    store_units(_mm_srli_si128(vr, 8), r + x + 8);
  }
  write_row_pixels(src, x, count, r, g, b);
}

// Writes an RGB CHW float tensor from a BGR region.
void write_planes(const cv::Mat& bgr, int size, int x0, int y0, float* out) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  const std::size_t plane = static_cast<std::size_t>(size) * size;
  float* r = out;
  float* g = out + plane;
  float* b = out + 2 * plane;
  for (int y = 0; y < bgr.rows; ++y) {
    const std::uint8_t* src = bgr.ptr<std::uint8_t>(y);
    std::size_t base = static_cast<std::size_t>(y + y0) * size + x0;
    if (avx2) {
      write_row_avx2(src, bgr.cols, r + base, g + base, b + base);
    } else {
      write_row_pixels(src, 0, bgr.cols, r + base, g + base, b + base);
    }
  }
}

// One BGR row as RGB bytes: five pixels a shuffle, the rest one by one (a
// shuffle writes a byte past its five pixels, which the next one rewrites).
__attribute__((target("ssse3"))) void rgb_row_ssse3(const std::uint8_t* src, int count, std::uint8_t* dst) {
  const __m128i order = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, -1);
  int x = 0;
  for (; x + 6 <= count; x += 5)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 3 * x),
                     _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 3 * x)), order));
  for (; x < count; ++x) {
    dst[3 * x] = src[3 * x + 2];
    dst[3 * x + 1] = src[3 * x + 1];
    dst[3 * x + 2] = src[3 * x];
  }
}

void rgb_rows(const cv::Mat& bgr, int size, int x0, int y0, std::uint8_t* out) {
  // A tile's rows lie a frame's width apart, and the hardware's prefetch
  // does not follow from one to the next: the row after next is asked for
  // while this one is written (measured a quarter less time a tile).
  constexpr int kAhead = 2, kLine = 64;
  const std::size_t row_bytes = static_cast<std::size_t>(bgr.cols) * 3;
  for (int y = 0; y < bgr.rows; ++y) {
    if (y + kAhead < bgr.rows) {
      const auto* ahead = reinterpret_cast<const char*>(bgr.ptr<std::uint8_t>(y + kAhead));
      for (std::size_t b = 0; b < row_bytes; b += kLine) __builtin_prefetch(ahead + b, 0, 3);
      __builtin_prefetch(ahead + row_bytes - 1, 0, 3);
    }
    rgb_row_ssse3(bgr.ptr<std::uint8_t>(y), bgr.cols, out + (static_cast<std::size_t>(y + y0) * size + x0) * 3);
  }
}

// An area shrink's cells along one side, as OpenCV weighs them: for each
// output position in turn, the source positions it covers (the first and
// last in part) with their shares of its cell.
struct AreaTap {
  int d, s;
  float w;
};

std::vector<AreaTap> area_taps(int ssize, int dsize, int cn, double scale) {
  std::vector<AreaTap> tab;
  tab.reserve(static_cast<std::size_t>(ssize) * 2);
  for (int dx = 0; dx < dsize; ++dx) {
    const double fsx1 = dx * scale;
    const double fsx2 = fsx1 + scale;
    const double cell = std::min(scale, ssize - fsx1);
    int sx1 = static_cast<int>(std::ceil(fsx1)), sx2 = static_cast<int>(std::floor(fsx2));
    sx2 = std::min(sx2, ssize - 1);
    sx1 = std::min(sx1, sx2);
    if (sx1 - fsx1 > 1e-3) tab.push_back({dx * cn, (sx1 - 1) * cn, static_cast<float>((sx1 - fsx1) / cell)});
    for (int sx = sx1; sx < sx2; ++sx) tab.push_back({dx * cn, sx * cn, static_cast<float>(1.0 / cell)});
    if (fsx2 - sx2 > 1e-3)
      tab.push_back({dx * cn, sx2 * cn, static_cast<float>(std::min(std::min(fsx2 - sx2, 1.0), cell) / cell)});
  }
  return tab;
}

// Two output pixels' taps side by side: the source offsets of the first's
// and the second's, with their weights in lanes 0-2 and 4-6 of a vector of
// eight. A pixel with fewer taps than its neighbour repeats its last with
// weight 0 (a sum of non-negative terms plus 0 is itself).
struct TapPair {
  int a, b;
};

struct PairedTaps {
  std::vector<TapPair> taps;
  std::vector<float> weights;  // eight a tap pair
  std::vector<int> first;      // each pair's first tap pair, and the end
};

PairedTaps pair_taps(const std::vector<AreaTap>& xtab, int width, int cn) {
  std::vector<int> first(static_cast<std::size_t>(width) + 1, 0);  // each output pixel's first tap
  for (std::size_t k = 0; k < xtab.size(); ++k)
    first[static_cast<std::size_t>(xtab[k].d / cn + 1)] = static_cast<int>(k + 1);
  for (int dx = 1; dx <= width; ++dx) first[dx] = std::max(first[dx], first[dx - 1]);
  PairedTaps out;
  const int pairs = (width + 1) / 2;
  out.first.assign(static_cast<std::size_t>(pairs) + 1, 0);
  for (int p = 0; p < pairs; ++p) {
    const int d0 = 2 * p, d1 = 2 * p + 1;
    const int n0 = first[d0 + 1] - first[d0], n1 = d1 < width ? first[d1 + 1] - first[d1] : 0;
    for (int t = 0; t < std::max(n0, n1); ++t) {
      const AreaTap* x0 = n0 > 0 ? &xtab[static_cast<std::size_t>(first[d0] + std::min(t, n0 - 1))] : nullptr;
      const AreaTap* x1 = n1 > 0 ? &xtab[static_cast<std::size_t>(first[d1] + std::min(t, n1 - 1))] : x0;
      if (!x0) x0 = x1;
      const float w0 = t < n0 ? x0->w : 0.0f, w1 = t < n1 ? x1->w : 0.0f;
      out.taps.push_back({x0->s, x1->s});
      out.weights.insert(out.weights.end(), {w0, w0, w0, 0.0f, w1, w1, w1, 0.0f});
    }
    out.first[static_cast<std::size_t>(p) + 1] = static_cast<int>(out.taps.size());
  }
  return out;
}

// A pixel's three bytes and the next one's first (dropped), without reading past the row.
inline std::int32_t four_bytes(const std::uint8_t* s, int at, int row_bytes) {
  std::int32_t four;
  if (at + 4 <= row_bytes) {
    std::memcpy(&four, s + at, 4);
  } else {
    four = s[at] | s[at + 1] << 8 | s[at + 2] << 16;
  }
  return four;
}

// One source row's sums along x, two output pixels a vector, each sum
// taken over its cell in the table's order as OpenCV's loop takes it, a
// product and a sum at a time (no fused multiply-add: the same roundings).
// buf has room for a pair's values past the row's last.
__attribute__((target("avx2"))) void area_row_avx2(const std::uint8_t* s, int row_bytes, const PairedTaps& paired,
                                                   float* buf) {
  const int pairs = static_cast<int>(paired.first.size()) - 1;
  for (int p = 0; p < pairs; ++p) {
    __m256 acc = _mm256_setzero_ps();
    for (int k = paired.first[p]; k < paired.first[p + 1]; ++k) {
      const TapPair& t = paired.taps[static_cast<std::size_t>(k)];
      const __m128i two =
          _mm_insert_epi32(_mm_cvtsi32_si128(four_bytes(s, t.a, row_bytes)), four_bytes(s, t.b, row_bytes), 1);
      const __m256 v = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(two));
      acc = _mm256_add_ps(acc,
                          _mm256_mul_ps(v, _mm256_loadu_ps(paired.weights.data() + 8 * static_cast<std::size_t>(k))));
    }
    // The first pixel's fourth lane is overwritten by the second's values.
    _mm_storeu_ps(buf + 6 * p, _mm256_castps256_ps128(acc));
    _mm_storeu_ps(buf + 6 * p + 3, _mm256_extractf128_ps(acc, 1));
  }
}

// sum = beta * buf for an output row's first source row, sum += beta * buf after.
__attribute__((target("avx2"))) void area_add_avx2(float* sum, const float* buf, float b, int count, bool first) {
  const __m256 beta = _mm256_set1_ps(b);
  int o = 0;
  for (; o + 8 <= count; o += 8) {
    const __m256 p = _mm256_mul_ps(beta, _mm256_loadu_ps(buf + o));
    _mm256_storeu_ps(sum + o, first ? p : _mm256_add_ps(_mm256_loadu_ps(sum + o), p));
  }
  for (; o < count; ++o) sum[o] = first ? b * buf[o] : sum[o] + b * buf[o];
}

// The sums rounded to the nearest byte (ties to even, as cvRound), clamped.
__attribute__((target("avx2"))) void area_store_avx2(const float* sum, int count, std::uint8_t* d) {
  int o = 0;
  for (; o + 16 <= count; o += 16) {
    const __m256i a = _mm256_cvtps_epi32(_mm256_loadu_ps(sum + o));
    const __m256i b = _mm256_cvtps_epi32(_mm256_loadu_ps(sum + o + 8));
    const __m256i words = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xd8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + o),
                     _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1)));
  }
  for (; o < count; ++o) d[o] = cv::saturate_cast<std::uint8_t>(sum[o]);
}

}  // namespace

void area_shrink(const cv::Mat& src, cv::Mat& dst, int width, int height) {
  const cv::Size size(width, height);
  static const bool simd = __builtin_cpu_supports("avx2");
  // OpenCV's own ratios, and the cases it takes another way: whole-number
  // ratios (its fast path), enlarging, other pixel types.
  const double scale_x = 1.0 / (static_cast<double>(size.width) / src.cols);
  const double scale_y = 1.0 / (static_cast<double>(size.height) / src.rows);
  const bool whole = std::abs(scale_x - std::lround(scale_x)) < std::numeric_limits<double>::epsilon() &&
                     std::abs(scale_y - std::lround(scale_y)) < std::numeric_limits<double>::epsilon();
  if (!simd || src.type() != CV_8UC3 || src.empty() || size.width <= 0 || size.height <= 0 || scale_x < 1 ||
      scale_y < 1 || whole || src.data == dst.data) {
    cv::resize(src, dst, size, 0, 0, cv::INTER_AREA);
    return;
  }
  constexpr int cn = 3;
  const std::vector<AreaTap> xtab = area_taps(src.cols, size.width, cn, scale_x);
  const std::vector<AreaTap> ytab = area_taps(src.rows, size.height, 1, scale_y);
  const PairedTaps paired = pair_taps(xtab, size.width, cn);
  dst.create(size, src.type());
  const int count = size.width * cn;
  std::vector<float> buf(static_cast<std::size_t>(count) + 8), sum(static_cast<std::size_t>(count));
  int have = -1;  // the source row in buf: a row two output rows share is summed once
  std::size_t j = 0;
  for (int dy = 0; dy < size.height; ++dy) {
    for (bool started = false; j < ytab.size() && ytab[j].d == dy; ++j, started = true) {
      if (ytab[j].s != have) {
        area_row_avx2(src.ptr<std::uint8_t>(ytab[j].s), src.cols * cn, paired, buf.data());
        have = ytab[j].s;
      }
      area_add_avx2(sum.data(), buf.data(), ytab[j].w, count, !started);
    }
    area_store_avx2(sum.data(), count, dst.ptr<std::uint8_t>(dy));
  }
}

namespace {

// Threads kept for the process's life that share a call's stripes with its
// caller. OpenCV's parallel loops run one at a time in a process (a loop
// started while another runs goes on one thread), and a tracker's background
// model keeps one running beside the detector: the letterbox's resize would
// then take a single core while the others wait for its view. One call at a
// time uses the helpers; a call while they are busy runs on its own thread.
class StripeHelpers {
 public:
  static StripeHelpers& shared() {
    static StripeHelpers* helpers = new StripeHelpers(  // never ended: threads may still sleep at exit
        static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u)) - 1);
    return *helpers;
  }

  void run(int count, const std::function<void(int)>& body) {
    std::unique_lock<std::mutex> owner(owner_, std::try_to_lock);
    // A forked child has none of the helpers: it runs every part itself.
    if (!owner.owns_lock() || threads_.empty() || count < 2 || ::getpid() != pid_) {
      for (int i = 0; i < count; ++i) body(i);
      return;
    }
    const auto job = std::make_shared<Job>();
    job->body = &body;
    job->count = count;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job_ = job;
      ++generation_;
    }
    // Helpers enough for the stripes beside this thread's.
    const int wanted = std::min(count - 1, static_cast<int>(threads_.size()));
    for (int k = 0; k < wanted; ++k) wake_.notify_one();
    take(*job);
    // The stripes done, not the helpers: one the scheduler wakes late finds
    // none left and leaves without holding this call up.
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return job->done == job->count; });
    job_.reset();
    if (job->failure) std::rethrow_exception(job->failure);
  }

 private:
  // One call's stripes. A helper touches body only while a stripe is left,
  // and the caller waits for them all; the job itself outlives the call for
  // a helper still holding it.
  struct Job {
    const std::function<void(int)>* body = nullptr;
    int count = 0;
    std::atomic<int> next{0};
    int done = 0;  // under mutex_
    std::exception_ptr failure;
  };

  explicit StripeHelpers(int helpers) : pid_(::getpid()) {
    for (int k = 0; k < helpers; ++k) threads_.emplace_back([this] { serve(); });
    for (auto& t : threads_) t.detach();
  }

  void take(Job& job) {
    for (int i = job.next++; i < job.count; i = job.next++) {
      std::exception_ptr failure;
      try {
        (*job.body)(i);
      } catch (...) {
        failure = std::current_exception();
      }
      std::lock_guard<std::mutex> lock(mutex_);
      if (failure && !job.failure) job.failure = failure;
      if (++job.done == job.count) done_.notify_all();
    }
  }

  void serve() {
    std::uint64_t seen = 0;
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return generation_ != seen; });
        seen = generation_;
        job = job_;
      }
      if (job) take(*job);
    }
  }

  std::mutex owner_, mutex_;
  std::condition_variable wake_, done_;
  std::shared_ptr<Job> job_;  // under mutex_
  std::uint64_t generation_ = 0;
  const pid_t pid_;
  std::vector<std::thread> threads_;
};

}  // namespace

ResizeStripes::ResizeStripes(const cv::Mat& src, cv::Mat& dst, int width, int height, int interpolation,
                             int stripe_rows)
    : src_(&src), dst_(&dst), height_(height), rows_(stripe_rows), interpolation_(interpolation) {
  // Area shrinking where the row ratio is a whole number of eighths: every
  // stripe of 8k output rows starts on a whole source row and sees the very
  // ratio and cell weights of the whole image, so resizing the stripes on
  // their own gives the same bytes.
  const std::int64_t eighths = 8 * static_cast<std::int64_t>(src.rows);
  const bool exact = stripe_rows > 0 && stripe_rows % 8 == 0 && interpolation == cv::INTER_AREA &&
                     height > stripe_rows && src.rows > height && src.cols >= width && eighths % height == 0;
  if (!exact) return;
  dst.create(cv::Size(width, height), src.type());
  step_ = eighths / height;  // source rows per output row, in eighths
  count_ = (height + stripe_rows - 1) / stripe_rows;
}

void ResizeStripes::run(int stripe) const {
  const int d0 = stripe * rows_;
  const int d1 = std::min(height_, d0 + rows_);
  const int s0 = static_cast<int>(d0 * step_ / 8);
  const int s1 = static_cast<int>(d1 * step_ / 8);
  cv::Mat part = dst_->rowRange(d0, d1);
  if (interpolation_ == cv::INTER_AREA) {
    area_shrink(src_->rowRange(s0, s1), part, part.cols, part.rows);
  } else {
    cv::resize(src_->rowRange(s0, s1), part, part.size(), 0, 0, interpolation_);
  }
}

void resize_in_stripes(const cv::Mat& src, cv::Mat& dst, int width, int height, int interpolation, bool on_helpers) {
  // Area shrinking of a large frame is the letterbox's longest step, and
  // OpenCV splits it into a few stripes only.
  const ResizeStripes stripes(src, dst, width, height, interpolation, 32);
  if (stripes.count() == 0) {
    if (interpolation == cv::INTER_AREA) {
      area_shrink(src, dst, width, height);
    } else {
      cv::resize(src, dst, cv::Size(width, height), 0, 0, interpolation);
    }
    return;
  }
  const auto stripe = [&](int i) { stripes.run(i); };
  if (on_helpers) {
    StripeHelpers::shared().run(stripes.count(), stripe);
    return;
  }
  cv::parallel_for_(cv::Range(0, stripes.count()), [&](const cv::Range& r) {
    for (int i = r.start; i < r.end; ++i) stripe(i);
  });
}

Geometry letterbox_geometry(const cv::Mat& image, int size) {
  const int height = image.rows;
  const int width = image.cols;
  if (width <= 0 || height <= 0) throw std::invalid_argument("image has no pixels");
  if (image.type() != CV_8UC3) throw std::invalid_argument("image must be an 8-bit three-channel array");
  Geometry g;
  g.scale = std::min(static_cast<double>(size) / width, static_cast<double>(size) / height);
  g.resized_width = static_cast<int>(std::max<std::int64_t>(1, round_half_even_int(width * g.scale)));
  g.resized_height = static_cast<int>(std::max<std::int64_t>(1, round_half_even_int(height * g.scale)));
  g.pad_x = (size - g.resized_width) / 2;
  g.pad_y = (size - g.resized_height) / 2;
  return g;
}

bool letterbox_resizes(const cv::Mat& image, int size) { return image.cols != size || image.rows != size; }

void letterbox_resize(const cv::Mat& image, const Geometry& g, cv::Mat& resized, bool on_helpers) {
  int interpolation = g.scale < 1.0 ? cv::INTER_AREA : cv::INTER_LINEAR;
  resize_in_stripes(image, resized, g.resized_width, g.resized_height, interpolation, on_helpers);
}

void write_letterbox(const cv::Mat& image, const Geometry& g, int size, float* out, const cv::Mat* resized) {
  if (!letterbox_resizes(image, size)) {
    write_planes(image, size, 0, 0, out);
    return;
  }
  // Grey 114 for the padding only, then the resized image.
  const float grey = unit(114);
  const std::size_t plane = static_cast<std::size_t>(size) * size;
  for (int c = 0; c < 3; ++c) {
    float* p = out + c * plane;
    std::fill(p, p + static_cast<std::size_t>(g.pad_y) * size, grey);
    for (int y = g.pad_y; y < g.pad_y + g.resized_height; ++y) {
      float* row = p + static_cast<std::size_t>(y) * size;
      std::fill(row, row + g.pad_x, grey);
      std::fill(row + g.pad_x + g.resized_width, row + size, grey);
    }
    std::fill(p + static_cast<std::size_t>(g.pad_y + g.resized_height) * size, p + plane, grey);
  }
  if (resized == nullptr) {
    thread_local cv::Mat own;
    letterbox_resize(image, g, own);
    resized = &own;
  }
  write_planes(*resized, size, g.pad_x, g.pad_y, out);
}

void write_letterbox_bytes(const cv::Mat& image, const Geometry& g, int size, std::uint8_t* out,
                           const cv::Mat* resized) {
  if (!letterbox_resizes(image, size)) {
    rgb_rows(image, size, 0, 0, out);
    return;
  }
  const std::size_t row = static_cast<std::size_t>(size) * 3;
  std::fill(out, out + static_cast<std::size_t>(g.pad_y) * row, std::uint8_t{114});
  for (int y = g.pad_y; y < g.pad_y + g.resized_height; ++y) {
    std::uint8_t* line = out + static_cast<std::size_t>(y) * row;
    std::fill(line, line + static_cast<std::size_t>(g.pad_x) * 3, std::uint8_t{114});
    std::fill(line + static_cast<std::size_t>(g.pad_x + g.resized_width) * 3, line + row, std::uint8_t{114});
  }
  std::fill(out + static_cast<std::size_t>(g.pad_y + g.resized_height) * row,
            out + static_cast<std::size_t>(size) * row, std::uint8_t{114});
  if (resized == nullptr) {
    thread_local cv::Mat own;
    letterbox_resize(image, g, own);
    resized = &own;
  }
  rgb_rows(*resized, size, g.pad_x, g.pad_y, out);
}

Geometry prepare_image(const cv::Mat& image, int size, float* out) {
  const Geometry g = letterbox_geometry(image, size);
  write_letterbox(image, g, size, out, nullptr);
  return g;
}

double iou(const Box& a, const Box& b) {
  double x1 = std::max(a[0], b[0]);
  double y1 = std::max(a[1], b[1]);
  double x2 = std::min(a[2], b[2]);
  double y2 = std::min(a[3], b[3]);
  double inter = std::max(0.0, x2 - x1) * std::max(0.0, y2 - y1);
  double la = std::max(0.0, a[2] - a[0]) * std::max(0.0, a[3] - a[1]);
  double lb = std::max(0.0, b[2] - b[0]) * std::max(0.0, b[3] - b[1]);
  return inter / std::max(la + lb - inter, 1e-09);
}

namespace {

// A cell's score: the logistic of its clamped logit, in the maps' own precision.
template <class T>
inline T cell_score(T logit) {
  const T v = std::min(std::max(logit, T(-30)), T(30));
  return T(1) / (T(1) + std::exp(-v));
}

// Boxes from the peaks, best first: kept where no better kept box overlaps
// them by nms_iou or more.
template <class T>
std::vector<ScoredBox> boxes_from_peaks(const int* order, int count, const T* s, const T* offset, const T* size,
                                        int width, std::size_t plane, double confidence, int max_detections, int stride,
                                        double nms_iou) {
  std::vector<ScoredBox> kept;
  for (int k = 0; k < count; ++k) {
    const int index = order[k];
    const double score = static_cast<double>(s[index]);
    if (score < confidence) continue;
    const int y = index / width;
    const int x = index % width;
    const double cx = (x + static_cast<double>(offset[index])) * stride;
    const double cy = (y + static_cast<double>(offset[plane + index])) * stride;
    const double w = static_cast<double>(size[index]) * stride;
    const double h = static_cast<double>(size[plane + index]) * stride;
    Box box{cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2};
    bool clear = std::all_of(kept.begin(), kept.end(), [&](const ScoredBox& k) { return iou(box, k.box) < nms_iou; });
    if (clear) kept.push_back({box, score});
    if (static_cast<int>(kept.size()) >= max_detections) break;
  }
  return kept;
}

// The logit below which a cell's score stays under confidence, with room to
// spare for the rounding of the score; nullopt where no such room is sure
// (a confidence of zero or less lets every cell through, one near 1 only the
// saturated ones).
template <class T>
std::optional<T> logit_floor(double confidence) {
  if (!(confidence > 0.0) || !(confidence < 0.999)) return std::nullopt;
  T t = static_cast<T>(std::log(confidence / (1.0 - confidence)) - 0.05);
  for (int tries = 0; tries < 64 && !(static_cast<double>(cell_score(t)) < confidence); ++tries) t -= T(0.05);
  if (!(static_cast<double>(cell_score(t)) < confidence)) return std::nullopt;
  return t;
}

template <class T>
std::vector<ScoredBox> decode_peaks(const T* heatmap, const T* offset, const T* size, int height, int width,
                                    double confidence, int max_detections, int stride, double nms_iou) {
  const int cells = height * width;
  const std::size_t plane = static_cast<std::size_t>(cells);
  const int count = std::min(std::max(4 * max_detections, max_detections), cells);
  // Only a cell scoring at least confidence can give a box, and only one
  // that is the highest of its 3 x 3 neighbours. Where confidence leaves
  // most cells out, the logits of those that can pass are found first and
  // only they and their neighbours are scored: the same peaks, in the same
  // order, as scoring every cell.
  if (const auto floor = logit_floor<T>(confidence); floor && count > 0) {
    thread_local std::vector<int> candidates;
    candidates.clear();
    bool plain = true;
    for (int i = 0; i < cells; ++i) {
      const T v = heatmap[i];
      if (v >= *floor) {
        candidates.push_back(i);
      } else if (!(v < *floor)) {
        plain = false;  // NaN: every cell goes the whole way
        break;
      }
    }
    if (plain) {
      thread_local std::vector<T> score;
      if (score.size() < plane) score.resize(plane);
      T* s = score.data();
      thread_local std::vector<int> peaks;
      peaks.clear();
      for (const int i : candidates) {
        const int y = i / width, x = i % width;
        const T own = cell_score(heatmap[i]);
        T most = own;
        for (int yy = std::max(0, y - 1); yy <= std::min(height - 1, y + 1); ++yy)
          for (int xx = std::max(0, x - 1); xx <= std::min(width - 1, x + 1); ++xx)
            most = std::max(most, cell_score(heatmap[yy * width + xx]));
        if (!(own >= most) || static_cast<double>(own) < confidence) continue;
        s[i] = own;
        peaks.push_back(i);
      }
      auto higher = [s](int a, int b) { return s[a] > s[b] || (s[a] == s[b] && a < b); };
      const int taken = std::min(count, static_cast<int>(peaks.size()));
      std::partial_sort(peaks.begin(), peaks.begin() + taken, peaks.end(), higher);
      return boxes_from_peaks(peaks.data(), taken, s, offset, size, width, plane, confidence, max_detections, stride,
                              nms_iou);
    }
  }
  constexpr int kType = std::is_same_v<T, double> ? CV_64F : CV_32F;
  cv::Mat scores(height, width, kType);
  T* s = scores.ptr<T>();
  for (int i = 0; i < cells; ++i) s[i] = cell_score(heatmap[i]);
  cv::Mat local_max;
  cv::dilate(scores, local_max, cv::Mat::ones(3, 3, CV_8U));
  const T* m = local_max.ptr<T>();
  for (int i = 0; i < cells; ++i) {
    if (!(s[i] >= m[i])) s[i] = T(0);
  }
  if (count <= 0) return {};
  thread_local std::vector<int> order;
  order.resize(cells);
  std::iota(order.begin(), order.end(), 0);
  auto higher = [s](int a, int b) { return s[a] > s[b] || (s[a] == s[b] && a < b); };
  std::nth_element(order.begin(), order.begin() + (count - 1), order.end(), higher);
  std::sort(order.begin(), order.begin() + count, higher);
  return boxes_from_peaks(order.data(), count, s, offset, size, width, plane, confidence, max_detections, stride,
                          nms_iou);
}

}  // namespace

std::vector<ScoredBox> decode_zfd1(const float* heatmap, const float* offset, const float* size, int height, int width,
                                   double confidence, int max_detections, int stride, double nms_iou) {
  return decode_peaks(heatmap, offset, size, height, width, confidence, max_detections, stride, nms_iou);
}

std::vector<ScoredBox> decode_zfd1(const double* heatmap, const double* offset, const double* size, int height,
                                   int width, double confidence, int max_detections, int stride, double nms_iou) {
  return decode_peaks(heatmap, offset, size, height, width, confidence, max_detections, stride, nms_iou);
}

namespace {
std::vector<int> starts(int length, int window, int step) {
  std::vector<int> out;
  const int bound = std::max(1, length - window + 1);
  for (int v = 0; v < bound; v += step) out.push_back(v);
  const int last = std::max(0, length - window);
  if (out.empty() || out.back() != last) out.push_back(last);
  return out;
}
}  // namespace

std::vector<Window> tile_windows(int width, int height, int tile_size, double overlap) {
  const int tw = std::min(width, tile_size);
  const int th = std::min(height, tile_size);
  const int sx = static_cast<int>(std::max<std::int64_t>(1, round_half_even_int(tw * (1.0 - overlap))));
  const int sy = static_cast<int>(std::max<std::int64_t>(1, round_half_even_int(th * (1.0 - overlap))));
  std::vector<Window> windows;
  for (int top : starts(height, th, sy)) {
    for (int left : starts(width, tw, sx)) windows.push_back({left, top, left + tw, top + th});
  }
  return windows;
}

}  // namespace zorvela::detection_core
