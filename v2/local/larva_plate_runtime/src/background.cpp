#include "larva_plate_runtime/background.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <opencv2/core.hpp>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include "base/lanes.h"
#include "base/rounding.h"
#include "common/frame_median.h"
#include "common/frame_places.h"
#include "common/read_ahead.h"
#include "common/read_on_runs.h"
#include "common/sample_reads.h"
#include "common/stats.h"

namespace zorvela::larva_plate {

namespace {

// Per-pixel median of 8-bit frames, the mean of the middle two truncated for
// an even count. Outside `picture` every canvas frame is 0, and so is the
// median. in_bands: the picture goes in bands of rows side by side (each
// pixel's median is its own), else on this thread.
cv::Mat median_frame(const std::vector<cv::Mat>& frames, const cv::Rect& picture, bool in_bands = true) {
  cv::Mat out = cv::Mat::zeros(frames[0].rows, frames[0].cols, CV_8U);
  const auto band = [&](int top, int bottom) {
    const cv::Rect rows(picture.x, picture.y + top, picture.width, bottom - top);
    std::vector<cv::Mat> inside;
    inside.reserve(frames.size());
    for (const cv::Mat& f : frames) inside.push_back(f(rows));
    video::median_frame(inside).copyTo(out(rows));
  };
  // The run's OpenCV loops are serial while its frames are read, and the
  // anchors' medians one after another were most of the read's last tenth
  // of a second once the clip was decoded in runs.
  if (in_bands) in_row_bands(picture.height, band);
  else band(0, picture.height);
  return out;
}

// Median of a - b over two 8-bit crops of one size, as the float median of
// the differences would give it: these are whole numbers in [-255, 255], so
// a count of each replaces sorting a copy of every pixel.
float median_byte_difference(const cv::Mat& a8, const cv::Mat& b8) {
  std::array<std::uint32_t, 511> counts{};
  for (int y = 0; y < a8.rows; ++y) {
    const std::uint8_t* a = a8.ptr<std::uint8_t>(y);
    const std::uint8_t* b = b8.ptr<std::uint8_t>(y);
    for (int x = 0; x < a8.cols; ++x) ++counts[static_cast<std::size_t>(255 + a[x] - b[x])];
  }
  const std::size_t n = a8.total(), mid = n / 2;
  // The values at sorted places mid - 1 and mid.
  int lower = 0, upper = 0;
  std::size_t seen = 0;
  bool have_lower = mid == 0;
  for (int v = 0; v < 511; ++v) {
    const std::size_t next = seen + counts[static_cast<std::size_t>(v)];
    if (!have_lower && next > mid - 1) {
      lower = v - 255;
      have_lower = true;
    }
    if (next > mid) {
      upper = v - 255;
      break;
    }
    seen = next;
  }
  if (n % 2) return static_cast<float>(upper);
  return (static_cast<float>(lower) + static_cast<float>(upper)) / 2.0f;
}

// Median of a - b in float32 over two crops of one size.
float median_difference(const cv::Mat& a, const cv::Mat& b) {
  if (a.type() == CV_8UC1 && b.type() == CV_8UC1) return median_byte_difference(a, b);
  cv::Mat a32, b32;
  a.convertTo(a32, CV_32F);
  b.convertTo(b32, CV_32F);
  std::vector<float> d;
  d.reserve(a32.total());
  for (int y = 0; y < a32.rows; ++y)
    for (int x = 0; x < a32.cols; ++x) d.push_back(a32.at<float>(y, x) - b32.at<float>(y, x));
  return stats::median_inplace(std::span<float>(d));
}

cv::Rect region(const Box& b) { return cv::Rect(b[0], b[1], b[2] - b[0], b[3] - b[1]); }

// `source` in `r`, in float32, moved by the median of reference - source
// there and clipped to [0, 255].
cv::Mat aligned_crop(const cv::Mat& reference, const cv::Mat& source, const cv::Rect& r) {
  cv::Mat crop;
  source(r).convertTo(crop, CV_32F);
  cv::Mat moved = crop + median_difference(reference(r), source(r));
  cv::max(moved, 0.0f, moved);
  cv::min(moved, 255.0f, moved);
  return moved;
}

// The reader's next frame on the canvas, read on without a seek; empty
// when it gives none.
cv::Mat next_gray(VideoReader& reader, const FrameTransform& transform, cv::Mat& frame) {
  if (frame.u && frame.u->refcount > 1) frame.release();
  if (!reader.read(frame) || frame.empty()) return {};
  cv::Mat grey, canvas;  // fresh: the canvas is the caller's to keep
  frame_to_canvas_gray_into(frame, transform, grey, canvas);
  return canvas;
}

// The same written into `place` where it can be (see frame_to_canvas_gray_at).
cv::Mat next_gray(VideoReader& reader, const FrameTransform& transform, cv::Mat& frame, cv::Mat place) {
  if (place.empty()) return next_gray(reader, transform, frame);
  if (frame.u && frame.u->refcount > 1) frame.release();
  if (!reader.read(frame) || frame.empty()) return {};
  if (frame_to_canvas_gray_at(frame, transform, place)) return place;
  cv::Mat grey, canvas;
  frame_to_canvas_gray_into(frame, transform, grey, canvas);
  return canvas;
}

// Frames read ahead of the medians at most (about 157 MB of 960 x 640 canvas).
constexpr std::size_t kSampleFramesAhead = 256;
// Frames decoded ahead of the medians when the video is read straight through
// (they are kept anyway; this only bounds the decoder's lead).
constexpr int kStraightAhead = 8;

}  // namespace

std::vector<std::int32_t> evenly_spaced_frames(std::int64_t a, std::int64_t b, int n) {
  std::vector<std::int32_t> out;
  const double step = static_cast<double>(b - a) / static_cast<double>(n - 1);
  for (int k = 0; k < n; ++k) {
    const double value = k == n - 1 ? static_cast<double>(b) : k * step + static_cast<double>(a);
    out.push_back(static_cast<std::int32_t>(std::floor(value)));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::int32_t> background_sample_indices(std::int64_t frame, std::int64_t count, double fps, int samples) {
  const double window = BACKGROUND_WINDOW_SECONDS * fps / 2.0;
  if (!std::isfinite(window)) throw InvalidValue("cannot convert the frame rate to a half-window");
  const std::int64_t half = std::max<std::int64_t>(1, round_half_even_int(window));
  const std::int64_t first = std::max<std::int64_t>(0, frame - half);
  const std::int64_t last = std::min<std::int64_t>(count - 1, frame + half);
  std::vector<std::int32_t> spaced = evenly_spaced_frames(first, last, samples + 1);
  spaced.erase(std::remove(spaced.begin(), spaced.end(), static_cast<std::int32_t>(frame)), spaced.end());
  if (static_cast<int>(spaced.size()) > samples) spaced.resize(samples);
  if (spaced.size() < 3) throw InvalidValue("fry_plate_background_frames_unavailable");
  return spaced;
}

GhostCleaner::GhostCleaner(const std::vector<cv::Mat>& local) {
  const int rows = local[0].rows, cols = local[0].cols;
  // The float median of each pixel: the middle value, or the exact mean of
  // the middle two. Each pixel's is its own, so the rows go in bands side by
  // side: the run's first frames wait for it.
  const std::size_t n = local.size();
  median_.create(rows, cols, CV_32F);
  in_row_bands(rows, [&](int top, int bottom) {
    std::vector<cv::Mat> part;
    part.reserve(n);
    for (const cv::Mat& l : local) part.push_back(l.rowRange(top, bottom));
    const std::vector<cv::Mat> middle = video::rank_frames(part, {(n - 1) / 2, n / 2});
    for (int y = top; y < bottom; ++y) {
      const std::uint8_t* lower = middle[0].ptr<std::uint8_t>(y - top);
      const std::uint8_t* upper = middle[1].ptr<std::uint8_t>(y - top);
      float* m = median_.ptr<float>(y);
      for (int x = 0; x < cols; ++x)
        m[x] = static_cast<float>(n % 2 ? static_cast<double>(upper[x])
                                        : (static_cast<double>(lower[x]) + static_cast<double>(upper[x])) / 2.0);
    }
  });
}

namespace {

#if defined(__x86_64__)
// OpenCV's separable float filter as its AVX2 build runs it, sixteen places
// at a time: each output of a row is the taps' products summed by fused
// multiply-adds in tap order from zero; each output of a column its middle
// row times the middle tap, then each pair of rows the same distance away
// summed and fused in with their tap, nearest first. The same operations on
// each value in the same order: the same floats.
__attribute__((target("avx512f"))) void taps_along_row(const float* ext, const float* k, int taps, float* out,
                                                       int cols) {
  int x = 0;
  for (; x + 64 <= cols; x += 64) {
    __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    for (int t = 0; t < taps; ++t) {
      const __m512 f = _mm512_set1_ps(k[t]);
      const float* e = ext + x + t;
      a0 = _mm512_fmadd_ps(_mm512_loadu_ps(e), f, a0);
      a1 = _mm512_fmadd_ps(_mm512_loadu_ps(e + 16), f, a1);
      a2 = _mm512_fmadd_ps(_mm512_loadu_ps(e + 32), f, a2);
      a3 = _mm512_fmadd_ps(_mm512_loadu_ps(e + 48), f, a3);
    }
    _mm512_storeu_ps(out + x, a0);
    _mm512_storeu_ps(out + x + 16, a1);
    _mm512_storeu_ps(out + x + 32, a2);
    _mm512_storeu_ps(out + x + 48, a3);
  }
  for (; x + 16 <= cols; x += 16) {
    __m512 a = _mm512_setzero_ps();
    for (int t = 0; t < taps; ++t) a = _mm512_fmadd_ps(_mm512_loadu_ps(ext + x + t), _mm512_set1_ps(k[t]), a);
    _mm512_storeu_ps(out + x, a);
  }
  for (; x < cols; ++x) {
    float a = 0.0f;
    for (int t = 0; t < taps; ++t) a = std::fma(ext[x + t], k[t], a);
    out[x] = a;
  }
}

// rows[0 .. 2r]: the rows r above to r below the output's.
__attribute__((target("avx512f"))) void taps_down_column(const float* const* rows, const float* k, int r, float* out,
                                                         int cols) {
  const float* c = rows[r];
  int x = 0;
  for (; x + 64 <= cols; x += 64) {
    const __m512 m = _mm512_set1_ps(k[r]);
    __m512 a0 = _mm512_mul_ps(_mm512_loadu_ps(c + x), m), a1 = _mm512_mul_ps(_mm512_loadu_ps(c + x + 16), m),
           a2 = _mm512_mul_ps(_mm512_loadu_ps(c + x + 32), m), a3 = _mm512_mul_ps(_mm512_loadu_ps(c + x + 48), m);
    for (int t = 1; t <= r; ++t) {
      const float* below = rows[r + t] + x;
      const float* above = rows[r - t] + x;
      const __m512 f = _mm512_set1_ps(k[r + t]);
      a0 = _mm512_fmadd_ps(_mm512_add_ps(_mm512_loadu_ps(below), _mm512_loadu_ps(above)), f, a0);
      a1 = _mm512_fmadd_ps(_mm512_add_ps(_mm512_loadu_ps(below + 16), _mm512_loadu_ps(above + 16)), f, a1);
      a2 = _mm512_fmadd_ps(_mm512_add_ps(_mm512_loadu_ps(below + 32), _mm512_loadu_ps(above + 32)), f, a2);
      a3 = _mm512_fmadd_ps(_mm512_add_ps(_mm512_loadu_ps(below + 48), _mm512_loadu_ps(above + 48)), f, a3);
    }
    _mm512_storeu_ps(out + x, a0);
    _mm512_storeu_ps(out + x + 16, a1);
    _mm512_storeu_ps(out + x + 32, a2);
    _mm512_storeu_ps(out + x + 48, a3);
  }
  for (; x + 16 <= cols; x += 16) {
    __m512 a = _mm512_mul_ps(_mm512_loadu_ps(c + x), _mm512_set1_ps(k[r]));
    for (int t = 1; t <= r; ++t)
      a = _mm512_fmadd_ps(_mm512_add_ps(_mm512_loadu_ps(rows[r + t] + x), _mm512_loadu_ps(rows[r - t] + x)),
                          _mm512_set1_ps(k[r + t]), a);
    _mm512_storeu_ps(out + x, a);
  }
  for (; x < cols; ++x) {
    float a = c[x] * k[r];
    for (int t = 1; t <= r; ++t) a = std::fma(rows[r + t][x] + rows[r - t][x], k[r + t], a);
    out[x] = a;
  }
}

bool has_avx512f() {
  static const bool supported = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma");
  return supported;
}
#endif

}  // namespace

void gaussian_blur_as_opencv(const cv::Mat& src, cv::Mat& dst, double sigma) {
  const int taps = cvRound(sigma * 4 * 2 + 1) | 1, r = taps / 2;
#if defined(__x86_64__)
  // A picture larger than the kernel's reach, so that its mirrored border
  // goes back once (BORDER_REFLECT_101); anything else, or a processor
  // without these units, is OpenCV's own.
  if (has_avx512f() && src.type() == CV_32FC1 && src.rows > r + 1 && src.cols > r + 1 && src.isContinuous() &&
      src.data != dst.data) {
    const cv::Mat kernel = cv::getGaussianKernel(taps, sigma, CV_32F);
    const float* k = kernel.ptr<float>();
    const int rows = src.rows, cols = src.cols;
    thread_local cv::Mat along;
    thread_local std::vector<float> ext;
    along.create(rows, cols, CV_32F);
    ext.resize(static_cast<std::size_t>(cols + 2 * r));
    for (int y = 0; y < rows; ++y) {
      const float* s = src.ptr<float>(y);
      for (int x = 0; x < r; ++x) {
        ext[static_cast<std::size_t>(r - 1 - x)] = s[x + 1];
        ext[static_cast<std::size_t>(r + cols + x)] = s[cols - 2 - x];
      }
      std::copy(s, s + cols, ext.begin() + r);
      taps_along_row(ext.data(), k, taps, along.ptr<float>(y), cols);
    }
    dst.create(rows, cols, CV_32F);
    std::vector<const float*> window(static_cast<std::size_t>(taps));
    for (int y = 0; y < rows; ++y) {
      for (int t = -r; t <= r; ++t) {
        const int at = y + t < 0 ? -(y + t) : y + t >= rows ? 2 * rows - 2 - (y + t) : y + t;
        window[static_cast<std::size_t>(t + r)] = along.ptr<float>(at);
      }
      taps_down_column(window.data(), k, r, dst.ptr<float>(y), cols);
    }
    return;
  }
#endif
  cv::GaussianBlur(src, dst, cv::Size(0, 0), sigma, sigma);
}

cv::Mat GhostCleaner::clean(const cv::Mat& background, cv::Mat& residual, cv::Mat& broad) const {
  // The passes before and after the blur go in one loop each.
  const int rows = median_.rows, cols = median_.cols;
  residual.create(rows, cols, CV_32F);
  for (int y = 0; y < rows; ++y) {
    const std::uint8_t* b = background.ptr<std::uint8_t>(y);
    const float* m = median_.ptr<float>(y);
    float* r = residual.ptr<float>(y);
    for (int x = 0; x < cols; ++x) r[x] = static_cast<float>(b[x]) - m[x];
  }
  gaussian_blur_as_opencv(residual, broad, BACKGROUND_SIGMA);
  cv::Mat eight(rows, cols, CV_8U);
  for (int y = 0; y < rows; ++y) {
    const float* m = median_.ptr<float>(y);
    const float* g = broad.ptr<float>(y);
    std::uint8_t* e = eight.ptr<std::uint8_t>(y);
    for (int x = 0; x < cols; ++x) e[x] = static_cast<std::uint8_t>(std::min(std::max(m[x] + g[x], 0.0f), 255.0f));
  }
  return eight;
}

std::vector<cv::Mat> suppress_background_ghosts(const std::vector<cv::Mat>& local) {
  const GhostCleaner cleaner(local);
  // Each background is cleaned on its own, so they are cleaned side by side.
  // The float buffers are a stripe's, one stripe a thread at most: fresh
  // pages for every background otherwise.
  std::vector<cv::Mat> out(local.size());
  const int count = static_cast<int>(local.size());
  const int stripes = std::max(1, std::min(count, cv::getNumThreads()));
  cv::parallel_for_(cv::Range(0, stripes), [&](const cv::Range& range) {
    cv::Mat residual, broad;
    for (int k = count * range.start / stripes; k < count * range.end / stripes; ++k)
      out[static_cast<std::size_t>(k)] = cleaner.clean(local[static_cast<std::size_t>(k)], residual, broad);
  });
  return out;
}

cv::Mat normalized_quantile(const cv::Mat& current, const std::vector<cv::Mat>& samples, const Box& box) {
  const cv::Rect r = region(box);
  std::vector<cv::Mat> aligned;
  for (const auto& sample : samples) aligned.push_back(aligned_crop(current, sample, r));
  const std::size_t n = aligned.size();
  // Linear quantile in float32, in NumPy's two lerp forms.
  const float p = static_cast<float>(BACKGROUND_QUANTILE) * static_cast<float>(n - 1);
  const std::size_t i = static_cast<std::size_t>(std::floor(p));
  const float g = p - static_cast<float>(i);
  cv::Mat out(r.height, r.width, CV_8U);
  std::vector<float> v(n);
  for (int y = 0; y < r.height; ++y)
    for (int x = 0; x < r.width; ++x) {
      for (std::size_t k = 0; k < n; ++k) v[k] = aligned[k].at<float>(y, x);
      // Only the sorted places i and i + 1 are read: the values there are the
      // same found by selection (finite floats are totally ordered, and the
      // quantile is cast to 8 bits, so zeros of either sign give the same).
      std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
      float q = v[i];
      if (g != 0.0f && i + 1 < n) {
        const float a = v[i], b = *std::min_element(v.begin() + static_cast<std::ptrdiff_t>(i) + 1, v.end()), d = b - a;
        q = g >= 0.5f ? b - (1.0f - g) * d : a + g * d;
      }
      out.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(q);
    }
  return out;
}

Backgrounds prepare_backgrounds(VideoReader& capture, std::int64_t total, double fps, const FrameTransform& transform,
                                const std::vector<Box>& boxes, std::int64_t well_count) {
  return prepare_backgrounds(capture, {}, total, fps, transform, boxes, well_count);
}

namespace {

// prepare_backgrounds itself. With kept_in_runs a clip kept whole is read in
// runs side by side on `capture` and `more`; its frames count as kept only
// when every run read on from its first frame and each later run's seek gave
// the frame before it byte for byte (else frames_kept is false).
Backgrounds backgrounds_read(VideoReader& capture, const std::vector<VideoReader*>& more, std::int64_t total,
                             double fps, const FrameTransform& transform, const std::vector<Box>& boxes,
                             std::int64_t well_count, std::int64_t keep_up_to, bool leave_cleaning, bool kept_in_runs) {
  const int requested = well_count > 24 ? 40 : 24;
  std::int64_t first = std::max<std::int64_t>(20, total / 50);
  std::int64_t last = std::min<std::int64_t>(total - 21, (total * 49) / 50);
  if (last <= first) {
    first = 1;
    last = std::max<std::int64_t>(2, total - 2);
  }
  Backgrounds out;
  out.anchors = evenly_spaced_frames(first, last, requested);
  const cv::Rect picture =
      cv::Rect(static_cast<int>(transform.offset_x), static_cast<int>(transform.offset_y),
               static_cast<int>(transform.resized_width), static_cast<int>(transform.resized_height)) &
      cv::Rect(0, 0, static_cast<int>(transform.canvas_width), static_cast<int>(transform.canvas_height));
  // Neighbouring anchors' windows overlap, so taking each anchor's samples
  // in turn steps back (a seek, decoding from a key frame) for every anchor.
  // Every frame wanted is read once instead, all in ascending order (the
  // reader steps forward by grabs), and held while an anchor to come, or the
  // full-video samples, still need it. Frames are only read, so they are shared.
  std::vector<std::vector<std::int32_t>> wanted;
  std::exception_ptr unavailable;  // raised after the anchors before it, as each anchor came in turn
  for (const std::int32_t anchor : out.anchors) {
    try {
      wanted.push_back(background_sample_indices(anchor, total, fps));
    } catch (...) {
      unavailable = std::current_exception();
      break;
    }
  }
  if (!unavailable)
    for (const auto index : evenly_spaced_frames(0, total - 1, FULL_VIDEO_BACKGROUND_SAMPLES))
      out.sample_indices.push_back(index);
  std::map<std::int64_t, std::size_t> last_use;  // past the anchors: kept for the full-video samples
  for (std::size_t k = 0; k < wanted.size(); ++k)
    for (const auto index : wanted[k]) last_use[index] = k;
  for (const auto index : out.sample_indices) last_use[index] = wanted.size();
  std::map<std::int64_t, cv::Mat> held;
  // A short video's samples are most of its frames, and the readers step
  // over the rest by decoding them anyway: every frame is read and kept, so
  // the run need not decode the video a second time. It is read straight
  // through on `capture` alone: a further reader's seek decodes a stretch
  // before the frame it lands on, so runs side by side decode more than the
  // video.
  bool keeping = !unavailable && total > 0 && total <= keep_up_to;
  std::vector<cv::Mat> kept;
  // The kept frames' buffer (only a picture's frames are written into it,
  // see frame_to_canvas_gray_at); it outlives the straight pass below.
  std::unique_ptr<video::FramePlaces> places;
  if (keeping && canvas_is_picture(transform))
    places =
        std::make_unique<video::FramePlaces>(static_cast<std::size_t>(total), static_cast<int>(transform.canvas_height),
                                             static_cast<int>(transform.canvas_width), CV_8U);
  std::int64_t kept_count = total;
  const auto drop_kept = [&] {
    keeping = false;
    kept = {};
  };
  std::vector<std::int64_t> order;  // every frame read, ascending
  if (keeping) {
    kept.resize(static_cast<std::size_t>(total));
    for (std::int64_t index = 0; index < total; ++index) order.push_back(index);
  } else {
    for (const auto& [index, use] : last_use) order.push_back(index);
  }
  // With further readers the frames come from runs read side by side, taken
  // here in the same ascending order, so the same read fails first.
  // Declared before the runs: when a read fails, the runs' threads still
  // reading must have their readers until the runs are joined.
  std::vector<VideoReader*> readers{&capture};
  std::vector<cv::Mat> decoded;
  // When kept in runs: each run reads on into the kept frames' buffer; a
  // run's check of its seek, or a frame sought, is a canvas of its own.
  // Declared before the runs, whose threads read through it.
  std::optional<video::ReadOnRuns> read_on;
  std::optional<video::SampleReads> runs;
  // When keeping: the frames in order, decoded on a thread of its own while
  // this one takes the medians. Ended at the first frame it cannot give: the
  // frames from there come from seeks of `capture`, as without keeping.
  std::optional<video::FrameReadAhead> straight;
  if (keeping && kept_in_runs) {
    readers.insert(readers.end(), more.begin(), more.end());
    decoded.resize(readers.size());
    read_on.emplace(
        readers.size(),
        [&readers, &decoded, &transform](std::size_t r, std::int64_t index) {
          return read_padded_gray(*readers[r], index, transform, decoded[r]);
        },
        [&readers, &decoded, &transform, places = places.get()](std::size_t r) {
          const cv::Mat place = places ? places->next(static_cast<int>(transform.canvas_height),
                                                      static_cast<int>(transform.canvas_width), CV_8U)
                                       : cv::Mat();
          return next_gray(*readers[r], transform, decoded[r], place);
        });
    // Every frame is kept to the end anyway: the runs need not wait for it to be taken.
    runs.emplace(
        order, readers.size(), [&read_on](std::size_t r, std::int64_t index) { return read_on->read(r, index); },
        order.size());
  } else if (keeping) {
    straight.emplace(
        [&capture, &transform, total, places = places.get(), read = std::int64_t{0},
         bgr = cv::Mat()](cv::Mat& out) mutable {
          if (read++ >= total) return false;
          const cv::Mat place = places ? places->next(static_cast<int>(transform.canvas_height),
                                                      static_cast<int>(transform.canvas_width), CV_8U)
                                       : cv::Mat();
          out = next_gray(capture, transform, bgr, place);
          return !out.empty();
        },
        kStraightAhead);
  } else if (!more.empty()) {
    readers.insert(readers.end(), more.begin(), more.end());
    // Each reader decodes into a frame buffer of its own, again and again.
    decoded.resize(readers.size());
    const auto read = [&readers, &decoded, &transform](std::size_t r, std::int64_t index) {
      return read_padded_gray(*readers[r], index, transform, decoded[r]);
    };
    runs.emplace(order, readers.size(), read, kSampleFramesAhead);
  }
  // A frame the straight pass cannot give ends it: from there each frame
  // is sought as a sample alone would be, and the frames read through end
  // before it (the run reads the video, and meets that frame, itself).
  const auto take = [&](std::int64_t index) {
    if (straight) {
      cv::Mat frame;
      if (straight->read(frame)) return frame;
      straight.reset();
      if (index == total - 1) kept_count = index;
      else if (keeping) drop_kept();
    }
    return runs ? runs->take(index) : read_padded_gray(capture, index, transform);
  };
  std::size_t next = 0;
  auto read_through = [&](std::int64_t bound) {
    for (; next < order.size() && order[next] <= bound; ++next) {
      const std::int64_t index = order[next];
      const bool needed = last_use.count(index) > 0;
      if (!needed && !keeping) continue;  // the frames read through are no longer kept
      cv::Mat frame;
      try {
        frame = take(index);
      } catch (const std::runtime_error&) {
        // The kept frames may end one short of the metadata; a frame missing
        // before that leaves the run to read the video (and meet it) itself.
        if (index == total - 1) kept_count = index;
        else if (keeping) drop_kept();
        if (!needed) continue;
        // A video whose metadata claims one frame more than it holds (the run
        // accepts those) cannot give its last frame: the frame before stands in.
        if (index != total - 1 || index == 0) throw;
        const auto before = held.find(index - 1);
        if (before == held.end() && runs) runs->join();  // the last frame: every run has ended
        if (before != held.end()) frame = before->second;
        else if (keeping && !kept[static_cast<std::size_t>(index - 1)].empty())
          frame = kept[static_cast<std::size_t>(index - 1)];
        else frame = read_padded_gray(capture, index - 1, transform);
        held.emplace(index, frame);
        continue;
      }
      if (keeping) kept[static_cast<std::size_t>(index)] = frame;
      if (needed) held.emplace(index, frame);
    }
  };
  std::vector<cv::Mat> local;
  if (keeping && !wanted.empty()) {
    // Every frame is held to the end anyway, and with the clip read in runs
    // side by side nearly every anchor's window ends with the last of them:
    // the medians go once the frames are in, an anchor to a thread (in bands
    // each, they cost a dozen threads' start and end every anchor, more than
    // the median itself).
    std::int64_t bound = 0;
    for (const auto& w : wanted) bound = std::max<std::int64_t>(bound, *std::max_element(w.begin(), w.end()));
    read_through(bound);
    local.resize(wanted.size());
    each_side_by_side(wanted.size(), wanted.size(), [&](std::size_t k) {
      std::vector<cv::Mat> frames;
      for (const auto index : wanted[k]) frames.push_back(held.at(index));
      local[k] = median_frame(frames, picture, false);
    });
    for (auto it = held.begin(); it != held.end();) it = last_use.at(it->first) < wanted.size() ? held.erase(it) : ++it;
  }
  for (std::size_t k = local.size(); k < wanted.size(); ++k) {
    read_through(*std::max_element(wanted[k].begin(), wanted[k].end()));
    std::vector<cv::Mat> frames;
    for (const auto index : wanted[k]) frames.push_back(held.at(index));
    local.push_back(median_frame(frames, picture));
    for (const auto index : wanted[k])
      if (last_use.at(index) == k) held.erase(index);
  }
  if (unavailable) std::rethrow_exception(unavailable);
  if (!leave_cleaning) out.backgrounds = suppress_background_ghosts(local);
  read_through(total);
  std::vector<cv::Mat> samples;
  for (const auto index : out.sample_indices) samples.push_back(held.at(index));
  if (runs) runs->join();
  straight.reset();
  if (keeping && (!read_on || read_on->read_through(kept))) {
    kept.resize(static_cast<std::size_t>(kept_count));
    out.frames = std::move(kept);
    out.frames_kept = true;
  }
  if (leave_cleaning) {
    out.local = std::move(local);
    out.samples = std::move(samples);
  } else {
    out.master = master_background(out.backgrounds[0], samples, boxes);
  }
  return out;
}

}  // namespace

Backgrounds prepare_backgrounds(VideoReader& capture, const std::vector<VideoReader*>& more, std::int64_t total,
                                double fps, const FrameTransform& transform, const std::vector<Box>& boxes,
                                std::int64_t well_count, std::int64_t keep_up_to, bool leave_cleaning) {
  // A clip kept whole is decoded in runs side by side when further readers
  // are given. Whatever those runs meet that reading straight through might
  // not (a seek off its frame, a frame that does not read) sends the clip
  // back to the straight pass, so the frames and backgrounds are always that
  // pass's.
  if (!more.empty() && total > 0 && total <= keep_up_to) {
    try {
      Backgrounds out =
          backgrounds_read(capture, more, total, fps, transform, boxes, well_count, keep_up_to, leave_cleaning, true);
      if (out.frames_kept) return out;
    } catch (const std::runtime_error&) {
    }
    capture.seek(0);
  }
  return backgrounds_read(capture, more, total, fps, transform, boxes, well_count, keep_up_to, leave_cleaning, false);
}

cv::Mat master_background(const cv::Mat& first_background, const std::vector<cv::Mat>& samples,
                          const std::vector<Box>& boxes) {
  cv::Mat master = first_background.clone();
  // The wells side by side, pasted in order: where boxes overlap the later one wins.
  std::vector<cv::Mat> quantiles(boxes.size());
  cv::parallel_for_(cv::Range(0, static_cast<int>(boxes.size())), [&](const cv::Range& wells) {
    for (int w = wells.start; w < wells.end; ++w)
      quantiles[static_cast<std::size_t>(w)] =
          normalized_quantile(samples[0], samples, boxes[static_cast<std::size_t>(w)]);
  });
  for (std::size_t w = 0; w < boxes.size(); ++w) quantiles[w].copyTo(master(region(boxes[w])));
  return master;
}

BackgroundsInFlight::BackgroundsInFlight(std::vector<cv::Mat> local, std::vector<cv::Mat> samples,
                                         std::vector<Box> boxes, int threads)
    : local_(std::move(local)), samples_(std::move(samples)), boxes_(std::move(boxes)) {
  if (local_.empty() || (!boxes_.empty() && samples_.empty()))
    throw std::invalid_argument("background cleaning needs local backgrounds and, for wells, sample frames");
  // The median over every anchor comes first and on this thread: each
  // background's cleaning reads it.
  cleaner_ = std::make_unique<GhostCleaner>(local_);
  cleaned_.resize(local_.size());
  quantiles_.resize(boxes_.size());
  failures_.resize(local_.size() + boxes_.size());
  done_.assign(failures_.size(), 0);
  master_parts_left_ = 1 + boxes_.size();
  for (int t = 0; t < std::max(1, threads); ++t) threads_.emplace_back([this] { run(); });
}

BackgroundsInFlight::~BackgroundsInFlight() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (auto& t : threads_) t.join();
}

void BackgroundsInFlight::make(std::size_t task, cv::Mat& residual, cv::Mat& broad) {
  const std::size_t wells = boxes_.size();
  if (task == 0 || task > wells) {
    const std::size_t k = task == 0 ? 0 : task - wells;
    cleaned_[k] = cleaner_->clean(local_[k], residual, broad);
  } else {
    quantiles_[task - 1] = normalized_quantile(samples_[0], samples_, boxes_[task - 1]);
  }
}

void BackgroundsInFlight::run() {
  cv::Mat residual, broad;  // this thread's, for every background it cleans
  for (;;) {
    std::size_t task = 0;
    {
      std::lock_guard lock(mutex_);
      if (stopping_ || next_ >= done_.size()) return;
      task = next_++;
    }
    std::exception_ptr failure;
    try {
      make(task, residual, broad);
    } catch (...) {
      failure = std::current_exception();
    }
    bool last_master_part = false;
    {
      std::lock_guard lock(mutex_);
      failures_[task] = failure;
      done_[task] = 1;
      if (task <= boxes_.size()) last_master_part = --master_parts_left_ == 0;
    }
    if (last_master_part) {
      // The wells pasted in order over the first background: the later wins.
      std::exception_ptr pasting;
      bool whole = true;
      for (std::size_t t = 0; t <= boxes_.size(); ++t) whole = whole && !failures_[t];
      if (whole) try {
          cv::Mat master = cleaned_[0].clone();
          for (std::size_t w = 0; w < boxes_.size(); ++w) quantiles_[w].copyTo(master(region(boxes_[w])));
          master_ = std::move(master);
        } catch (...) {
          pasting = std::current_exception();
        }
      std::lock_guard lock(mutex_);
      master_failure_ = pasting;
      master_parts_left_ = static_cast<std::size_t>(-1);  // the master is made (or failed)
    }
    changed_.notify_all();
  }
}

void BackgroundsInFlight::wait_for(std::size_t first, std::size_t last) {
  std::unique_lock lock(mutex_);
  const auto ready = [&] {
    return std::all_of(done_.begin() + first, done_.begin() + last, [](char d) { return d != 0; });
  };
  changed_.wait(lock, [&] { return stopping_ || ready(); });
  if (!ready()) throw std::runtime_error("fry_plate_background_cleaning_stopped");
  for (std::size_t t = first; t < last; ++t)
    if (failures_[t]) std::rethrow_exception(failures_[t]);
}

const cv::Mat& BackgroundsInFlight::background(std::size_t k) {
  const std::size_t task = k == 0 ? 0 : boxes_.size() + k;
  wait_for(task, task + 1);
  return cleaned_.at(k);
}

const cv::Mat& BackgroundsInFlight::master() {
  wait_for(0, boxes_.size() + 1);
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return master_parts_left_ == static_cast<std::size_t>(-1); });
  if (master_failure_) std::rethrow_exception(master_failure_);
  return master_;
}

std::size_t nearest_anchor(std::int64_t frame, const std::vector<std::int32_t>& anchors) {
  const auto position = static_cast<std::size_t>(
      std::lower_bound(anchors.begin(), anchors.end(), frame, [](std::int32_t a, std::int64_t f) { return a < f; }) -
      anchors.begin());
  if (position == 0) return 0;
  if (position == anchors.size()) return anchors.size() - 1;
  return frame - anchors[position - 1] <= anchors[position] - frame ? position - 1 : position;
}

cv::Mat shifted_master_background(const cv::Mat& current, const cv::Mat& baseline, const cv::Mat& master,
                                  const std::vector<Box>& boxes) {
  std::vector<std::size_t> all(boxes.size());
  for (std::size_t w = 0; w < boxes.size(); ++w) all[w] = w;
  return shifted_master_background(current, baseline, master, boxes, all);
}

namespace {

// A well's box of the master moved to the frame's level, 8-bit.
cv::Mat shifted_crop(const cv::Mat& current, const cv::Mat& master, const cv::Rect& r) {
  const cv::Mat moved = aligned_crop(current, master, r);
  cv::Mat eight(r.height, r.width, CV_8U);
  for (int y = 0; y < r.height; ++y) {
    const float* m = moved.ptr<float>(y);
    std::uint8_t* e = eight.ptr<std::uint8_t>(y);
    for (int x = 0; x < r.width; ++x) e[x] = static_cast<std::uint8_t>(m[x]);
  }
  return eight;
}

}  // namespace

cv::Mat shifted_master_background(const cv::Mat& current, const cv::Mat& baseline, const cv::Mat& master,
                                  const std::vector<Box>& boxes, const std::vector<std::size_t>& wells) {
  cv::Mat background = baseline.clone();
  // Wells are shifted side by side and pasted in order, so where boxes
  // overlap the later one still wins.
  std::vector<cv::Mat> shifted(wells.size());
  cv::parallel_for_(cv::Range(0, static_cast<int>(wells.size())), [&](const cv::Range& range) {
    for (int k = range.start; k < range.end; ++k)
      shifted[static_cast<std::size_t>(k)] =
          shifted_crop(current, master, region(boxes[wells[static_cast<std::size_t>(k)]]));
  });
  for (std::size_t k = 0; k < wells.size(); ++k) shifted[k].copyTo(background(region(boxes[wells[k]])));
  return background;
}

std::vector<cv::Mat> shifted_master_in_boxes(const cv::Mat& current, const cv::Mat& baseline, const cv::Mat& master,
                                             const std::vector<Box>& boxes, const std::vector<std::size_t>& wells) {
  // Each well reaching one of these is shifted once; its part inside each
  // box is pasted over the baseline's in well order, the later winning as
  // in the whole.
  const std::vector<std::size_t> reaching = wells_reaching(boxes, wells);
  std::vector<cv::Mat> shifted(reaching.size());
  for (std::size_t k = 0; k < reaching.size(); ++k)
    shifted[k] = shifted_crop(current, master, region(boxes[reaching[k]]));
  std::vector<cv::Mat> out;
  out.reserve(wells.size());
  for (const std::size_t i : wells) {
    const cv::Rect r = region(boxes[i]);
    cv::Mat crop = baseline(r).clone();
    for (std::size_t k = 0; k < reaching.size(); ++k) {
      const cv::Rect from = region(boxes[reaching[k]]), common = from & r;
      if (common.area() > 0) shifted[k](common - from.tl()).copyTo(crop(common - r.tl()));
    }
    out.push_back(crop);
  }
  return out;
}

std::vector<std::size_t> wells_reaching(const std::vector<Box>& boxes, const std::vector<std::size_t>& wells) {
  std::vector<std::size_t> out;
  for (std::size_t j = 0; j < boxes.size(); ++j) {
    const cv::Rect rj = region(boxes[j]);
    for (const std::size_t i : wells)
      if (i == j || (rj & region(boxes[i])).area() > 0) {
        out.push_back(j);
        break;
      }
  }
  return out;
}

}  // namespace zorvela::larva_plate
