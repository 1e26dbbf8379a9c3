#include "larva_plate_tracker/background.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "base/lanes.h"
#include "base/rounding.h"
#include "common/frame_median.h"
#include "common/frame_places.h"
#include "common/read_ahead.h"
#include "common/read_on_runs.h"
#include "common/sample_reads.h"
#include "larva_plate_tracker/entry.h"

namespace zorvela::larva_plate_tracker {

std::vector<std::int64_t> spaced(std::int64_t low, std::int64_t high, int n) {
  std::vector<std::int64_t> out;
  out.reserve(static_cast<std::size_t>(n));
  const double step = static_cast<double>(high - low) / (n - 1);
  for (int k = 0; k < n - 1; ++k)
    out.push_back(static_cast<std::int64_t>(std::floor(static_cast<double>(low) + k * step)));
  out.push_back(high);
  return out;
}

std::vector<std::int64_t> global_indices(std::int64_t total) {
  const std::int64_t low = std::max<std::int64_t>(0, round_half_even_int(static_cast<double>(total - 1) * 0.02));
  const std::int64_t high = std::max<std::int64_t>(low, round_half_even_int(static_cast<double>(total - 1) * 0.98));
  return spaced(low, high, BACKGROUND_SAMPLES);
}

std::vector<std::int64_t> indices_around(std::int64_t center, std::int64_t total, double fps) {
  const std::int64_t radius = round_half_even_int(BACKGROUND_WINDOW_SECONDS * fps);
  return spaced(std::max<std::int64_t>(0, center - radius), std::min<std::int64_t>(total - 1, center + radius),
                BACKGROUND_SAMPLES);
}

namespace {

// One sample, stepped to by a seek unless it follows the one read before
// (next: the frame the reader gives next, -1 when unknown); empty when it
// does not read. A seek costs a decode from the last key frame, and for a
// short clip or a dense window most samples follow each other.
// A colour frame goes into the next of `places` where it has one of its size.
cv::Mat read_sample(larva_plate::VideoReader& capture, std::int64_t index, std::int64_t& next, cv::Mat& bgr,
                    video::FramePlaces* places = nullptr) {
  if (index != next) capture.seek(index);
  next = index + 1;
  if (!capture.read(bgr) || bgr.empty()) {
    next = -1;
    return {};
  }
  cv::Mat grey;
  if (bgr.channels() == 3 && places) grey = places->next(bgr.rows, bgr.cols, CV_8U);
  if (bgr.channels() == 3) cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);  // of its size already: written in place
  else grey = bgr.clone();
  return grey;
}

// The reader's next frame, grey, read on without a seek; empty when it
// gives none.
cv::Mat next_sample(larva_plate::VideoReader& capture, cv::Mat& bgr, video::FramePlaces* places) {
  std::int64_t next = 0;
  return read_sample(capture, 0, next, bgr, places);
}

// The rank of every pixel, in bands of rows side by side: the run's first
// frames wait for their block's background.
cv::Mat rank_in_bands(const std::vector<cv::Mat>& frames, std::size_t rank) {
  cv::Mat out(frames[0].size(), frames[0].type());
  in_row_bands(frames[0].rows, [&](int top, int bottom) {
    std::vector<cv::Mat> part;
    part.reserve(frames.size());
    for (const auto& f : frames) part.push_back(f.rowRange(top, bottom));
    video::rank_frame(part, rank).copyTo(out.rowRange(top, bottom));
  });
  return out;
}

// The quantile of the samples that read.
cv::Mat quantile_background(const std::vector<cv::Mat>& frames) {
  if (frames.size() < 3) throw std::runtime_error("fry_plate_background_frames_unavailable");
  const int rows = frames[0].rows, cols = frames[0].cols;
  for (const auto& f : frames)
    if (f.rows != rows || f.cols != cols) throw std::runtime_error("background sample frames differ in size");
  const std::size_t k = frames.size();
  const double h = BACKGROUND_QUANTILE * static_cast<double>(k - 1);
  const std::size_t j = static_cast<std::size_t>(std::floor(h));
  const double t = h - static_cast<double>(j);
  // The j-th and (j+1)-th smallest of every pixel, as a full sort would place them.
  cv::Mat out = rank_in_bands(frames, j);
  if (t != 0.0 && j + 1 < k) {
    const cv::Mat above = rank_in_bands(frames, j + 1);
    for (int y = 0; y < rows; ++y) {
      auto* o = out.ptr<std::uint8_t>(y);
      const auto* b_row = above.ptr<std::uint8_t>(y);
      for (int x = 0; x < cols; ++x) {
        const double a = o[x], b = b_row[x], d = b - a;
        o[x] = static_cast<std::uint8_t>(t >= 0.5 ? b - d * (1.0 - t) : a + d * t);  // NumPy's linear interpolation
      }
    }
  }
  return out;
}

}  // namespace

cv::Mat sample_background(larva_plate::VideoReader& capture, const std::vector<std::int64_t>& indices) {
  return sample_background(std::vector<larva_plate::VideoReader*>{&capture}, indices);
}

cv::Mat sample_background(const std::vector<larva_plate::VideoReader*>& readers,
                          const std::vector<std::int64_t>& indices) {
  const std::set<std::int64_t> unique(indices.begin(), indices.end());
  std::vector<cv::Mat> frames;
  if (readers.size() <= 1) {
    std::int64_t next = -1;
    cv::Mat bgr;
    for (const auto index : unique)
      if (cv::Mat grey = read_sample(*readers.at(0), index, next, bgr); !grey.empty())
        frames.push_back(std::move(grey));
    return quantile_background(frames);
  }
  // The samples in ascending order, taken from runs read side by side.
  std::vector<std::int64_t> next(readers.size(), -1);
  std::vector<cv::Mat> bgr(readers.size());
  const std::vector<std::int64_t> ordered(unique.begin(), unique.end());
  video::SampleReads runs(
      ordered, readers.size(),
      [&](std::size_t r, std::int64_t index) { return read_sample(*readers[r], index, next[r], bgr[r]); },
      ordered.size());
  for (const auto index : ordered)
    if (cv::Mat grey = runs.take(index); !grey.empty()) frames.push_back(std::move(grey));
  return quantile_background(frames);
}

void sample_backgrounds(const std::vector<larva_plate::VideoReader*>& readers,
                        const std::vector<std::vector<std::int64_t>>& sets, std::size_t held,
                        const SampledBackground& done, KeptFrames* keep) {
  // Each set's distinct samples, and the sets in the order their last sample comes.
  std::vector<std::vector<std::int64_t>> unique(sets.size());
  std::vector<std::size_t> order(sets.size());
  for (std::size_t k = 0; k < sets.size(); ++k) {
    const std::set<std::int64_t> u(sets[k].begin(), sets[k].end());
    unique[k].assign(u.begin(), u.end());
    order[k] = k;
  }
  const auto last = [&](std::size_t k) { return unique[k].empty() ? std::int64_t{-1} : unique[k].back(); };
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return last(a) < last(b); });
  // Per sample: the place in `order` of the last set that reads it.
  std::map<std::int64_t, std::size_t> last_use;
  for (std::size_t place = 0; place < order.size(); ++place)
    for (const auto index : unique[order[place]]) last_use[index] = place;
  std::vector<std::int64_t> ordered;
  ordered.reserve(last_use.size());
  for (const auto& [index, place] : last_use) ordered.push_back(index);
  std::vector<cv::Mat> kept;
  // The kept frames' buffer, of the size the video claims; outlives the runs
  // below. Room too for the frames read only to be compared: each later run's
  // first (its seek's check) and the seeks checked on a run's reader.
  std::unique_ptr<video::FramePlaces> places;
  if (keep) {
    keep->frames.clear();
    if (keep->total > 0) {
      std::set<std::int64_t> every(ordered.begin(), ordered.end());
      for (std::int64_t index = 0; index < keep->total; ++index) every.insert(index);
      ordered.assign(every.begin(), every.end());
      kept.resize(static_cast<std::size_t>(keep->total));
      places = std::make_unique<video::FramePlaces>(ordered.size() + readers.size() + keep->seeks.size(), keep->rows,
                                                    keep->cols, CV_8U);
    }
  }
  bool keeping = !kept.empty();
  std::map<std::int64_t, cv::Mat> frames;
  std::map<std::int64_t, std::exception_ptr> failures;
  std::size_t place = 0;
  // The sets whose last sample is at or before `through`, each as its own
  // sample_background would have given it (the first failing sample's
  // failure, else the quantile of the frames that read).
  const auto finish = [&](std::int64_t through) {
    for (; place < order.size() && last(order[place]) <= through; ++place) {
      const std::size_t k = order[place];
      std::exception_ptr failure;
      cv::Mat background;
      std::vector<cv::Mat> read;
      for (const auto index : unique[k]) {
        if (const auto f = failures.find(index); f != failures.end()) {
          failure = f->second;
          break;
        }
        if (const auto f = frames.find(index); f != frames.end()) read.push_back(f->second);
      }
      if (!failure) try {
          background = quantile_background(read);
        } catch (...) {
          failure = std::current_exception();
        }
      for (const auto index : unique[k])
        if (last_use.at(index) == place) {
          frames.erase(index);
          failures.erase(index);
        }
      done(k, background, failure);
    }
  };
  finish(-1);
  if (ordered.empty()) return;
  std::vector<std::int64_t> next(readers.size(), -1);
  std::vector<cv::Mat> bgr(readers.size());
  const auto seek_read = [&](std::size_t r, std::int64_t index) {
    std::int64_t unknown = -1;
    return read_sample(*readers[r], index, unknown, bgr[r], places.get());
  };
  std::optional<video::ReadOnRuns> read_on;
  if (keeping)
    read_on.emplace(readers.size(), seek_read,
                    [&](std::size_t r) { return next_sample(*readers[r], bgr[r], places.get()); });
  // The seeks, the latest first: from a reader past them each is a seek
  // back, not a step on.
  std::vector<std::int64_t> seeks;
  if (keeping)
    for (const auto index : keep->seeks)
      if (index >= 0 && index < keep->total) seeks.push_back(index);
  std::sort(seeks.rbegin(), seeks.rend());
  std::vector<cv::Mat> sought(seeks.size());
  std::optional<video::SideJob> seeking;
  if (!seeks.empty() && keep->seek_reader) {
    seeking.emplace();
    seeking->start([&] {
      cv::Mat own;
      for (std::size_t k = 0; k < seeks.size(); ++k) try {
          std::int64_t unknown = -1;
          sought[k] = read_sample(*keep->seek_reader, seeks[k], unknown, own);
        } catch (const std::exception&) {
          // Left empty: it matches nothing.
        }
    });
  }
  // Kept frames are all held to the end anyway: the runs need not wait for
  // the pass to take them (which leaves one frame at a time read).
  video::SampleReads runs(
      ordered, readers.size(),
      [&](std::size_t r, std::int64_t index) {
        return read_on ? read_on->read(r, index) : read_sample(*readers[r], index, next[r], bgr[r]);
      },
      keeping ? ordered.size() : held);
  for (const auto index : ordered) {
    const bool sample = last_use.count(index) > 0;
    cv::Mat grey;
    try {
      grey = runs.take(index);
    } catch (...) {
      if (sample) failures.emplace(index, std::current_exception());
    }
    // A frame missing leaves the run to read the video (and meet it) itself.
    if (keeping && index < keep->total) {
      if (grey.empty()) {
        keeping = false;
        kept = {};
      } else {
        kept[static_cast<std::size_t>(index)] = grey;
      }
    }
    if (sample && !grey.empty()) frames.emplace(index, std::move(grey));
    finish(index);
  }
  if (seeking) seeking->wait();
  if (!keeping) return;
  runs.join();
  if (!read_on->read_through(kept)) return;
  // Without a reader of their own the seeks are made on the last run's,
  // which has ended past every frame.
  const std::size_t checking = std::min(readers.size(), ordered.size()) - 1;
  for (std::size_t k = 0; k < seeks.size(); ++k) {
    const cv::Mat& frame = kept[static_cast<std::size_t>(seeks[k])];
    if (seeking ? !video::same_pixels(sought[k], frame) : !read_on->seek_gives(checking, seeks[k], frame)) return;
  }
  keep->frames = std::move(kept);
}

cv::Mat make_inputs(const cv::Mat& current_gray, const cv::Mat& background_gray, const std::vector<Well>& wells) {
  cv::Mat batch;
  make_inputs(current_gray, background_gray, wells, batch);
  return batch;
}

void make_inputs(const cv::Mat& current_gray, const cv::Mat& background_gray, const std::vector<Well>& wells,
                 cv::Mat& batch) {
  // No well leaves nothing to stack, as NumPy's stacking refuses it.
  if (wells.empty()) throw std::invalid_argument("need at least one array to stack");
  std::vector<cv::Mat> current, background;
  well_crops(current_gray, wells, current);
  well_crops(background_gray, wells, background);
  make_inputs(current, background, batch);
}

void well_crops(const cv::Mat& gray, const std::vector<Well>& wells, std::vector<cv::Mat>& crops) {
  crops.resize(wells.size());
  for (std::size_t w = 0; w < wells.size(); ++w) crop(gray, wells[w], crops[w]);
}

namespace {

// One row of a well's three input planes, in plain float32 steps the
// compiler runs several pixels at a time (no multiply feeds an addition, so
// nothing is fused, whatever the instructions).
inline __attribute__((always_inline)) void input_row(const std::uint8_t* cr, const std::uint8_t* br, float* grey,
                                                     float* sd, float* ad) {
  for (int x = 0; x < INPUT_SIZE; ++x) {
    const float g = static_cast<float>(cr[x]) / 255.0f;
    const float d = g - static_cast<float>(br[x]) / 255.0f;
    const float s2 = d * 2.5f, a4 = std::fabs(d) * 4.0f;
    grey[x] = g;
    sd[x] = s2 < -1.0f ? -1.0f : (s2 > 1.0f ? 1.0f : s2);
    ad[x] = a4 > 1.0f ? 1.0f : a4;
  }
}

// The same eight at a time where the processor has them (the divisions
// are most of the work); the same bits, as each step is one exact float
// operation either way.
#if defined(__x86_64__)
__attribute__((target("avx2"))) void input_row_avx2(const std::uint8_t* cr, const std::uint8_t* br, float* grey,
                                                    float* sd, float* ad) {
  input_row(cr, br, grey, sd, ad);
}
#endif

}  // namespace

void make_inputs(const std::vector<cv::Mat>& current_crops, const std::vector<cv::Mat>& background_crops,
                 cv::Mat& batch) {
  if (current_crops.size() != background_crops.size())
    throw std::invalid_argument("the frame and its background have different numbers of well crops");
  const int sizes[] = {static_cast<int>(current_crops.size()), 3, INPUT_SIZE, INPUT_SIZE};
  batch.create(4, sizes, CV_32F);
  const std::size_t plane = static_cast<std::size_t>(INPUT_SIZE) * INPUT_SIZE;
  for (std::size_t w = 0; w < current_crops.size(); ++w)
    make_input(current_crops[w], background_crops[w], batch.ptr<float>() + w * 3 * plane);
}

void make_input(const cv::Mat& current_crop, const cv::Mat& background_crop, float* out) {
  const std::size_t plane = static_cast<std::size_t>(INPUT_SIZE) * INPUT_SIZE;
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
#endif
  for (int y = 0; y < INPUT_SIZE; ++y) {
    const auto* cr = current_crop.ptr<std::uint8_t>(y);
    const auto* br = background_crop.ptr<std::uint8_t>(y);
    float* grey = out + static_cast<std::size_t>(y) * INPUT_SIZE;
    float* sd = grey + plane;
    float* ad = sd + plane;
#if defined(__x86_64__)
    if (avx2) {
      input_row_avx2(cr, br, grey, sd, ad);
      continue;
    }
#endif
    input_row(cr, br, grey, sd, ad);
  }
}

}  // namespace zorvela::larva_plate_tracker
