/*
 * Finds elongated moving bodies in video frames by comparing each frame with a still background.
 * build_background samples a video into a median picture, and the detector's constructor turns
 * that picture into the Lab and grey references that the per-frame code reads. For each frame,
 * detect scales the picture, builds a foreground mask, collects colour-matched detections when
 * profiles are set, then adds ranked contour candidates that do not coincide with them. Thresholds
 * work in scaled pixels, while reported positions and sizes are converted back to the input
 * frame's pixels. The background must therefore be made at the same scale the detector is given.
 */
#include "dedor_view_runtime/view_detector.h"

#include <algorithm>
#include <cmath>

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "base/angles.h"
#include "base/pyvalue.h"
#include "base/rounding.h"
#include "common/argparse.h"
#include "common/frame_median.h"
#include "common/numpy_sum.h"
#include "common/py_error.h"
#include "common/stats.h"
#include "common/video_file.h"
#include "common/wanted_frames.h"
#include "dedor_view_runtime/appearance.h"

namespace zorvela::dedor_view_runtime {

bool open_video(cv::VideoCapture& capture, const std::string& path) { return video::open_video_file(capture, path); }

void open_video_or_throw(cv::VideoCapture& capture, const std::string& path) {
  // A picture cropped from the top or left crashes OpenCV's reader: refused before it opens.
  if (auto refusal = video::cropped_picture_refusal(path)) throw std::runtime_error(*refusal);
  if (!open_video(capture, path)) throw std::runtime_error("Cannot open video: " + path);
}

namespace {

// Releases the capture on each way out, exceptions included. It holds a reference, so it has to be
// declared after the capture: locals are destroyed in reverse order, and the capture must still
// exist when release() runs.
struct Release {
  cv::VideoCapture& c;
  ~Release() { c.release(); }
};

// Follows Python's float(): a string that does not convert raises a ValueError quoting the string,
// while another unconvertible value raises a TypeError.
double to_number(const json::Value& v) {
  if (auto f = py::to_float(v)) return *f;
  if (v.is_string())
    throw pyerr::value_error("could not convert string to float: " + argparse::python_str_repr(v.get<std::string>()));
  throw pyerr::type_error("float() argument must be a string or a real number");
}

}  // namespace

double clamp01(const json::Value& value) { return zorvela::clamp01(to_number(value)); }

// Gives the unit vector along the longer side. An axis has no direction, so opposite vectors are
// folded into one by keeping x non-negative. For example, 30 wide by 10 high at 120 degrees gives
// (-0.5, 0.87), which is returned as (0.5, -0.87). When height is the longer side, the stored
// angle belongs to the short side and 90 degrees are added.
std::pair<double, double> rectangle_axis(const RotatedRectangle& r) {
  double angle = r.angle_deg;
  if (r.height > r.width) angle += 90.0;
  const double rad = zorvela::radians(angle);
  double ax = std::cos(rad), ay = std::sin(rad);
  // The tolerance deals with vertical axes, where rounding leaves x slightly off zero. At -90
  // degrees x is about 6e-17 and y is -1, so x alone would not cause a flip; the second test turns
  // y into 1.
  if (ax < 0 || (std::abs(ax) < 1e-09 && ay < 0)) ax = -ax, ay = -ay;
  return {ax, ay};
}

// Describes a component by 64 numbers: 32 for brightness texture and 32 for mask coverage, one
// pair per tile of a 4 by 8 grid, scaled together to unit length. An empty vector means there was
// too little to describe, so callers must accept that result. The mask covers the whole frame and
// is cut with the same rectangle as the image, so both need the same size.
std::vector<double> component_texture_signature(const cv::Mat& image, const cv::Mat& component,
                                                const cv::Rect& bounds) {
  if (bounds.width < 2 || bounds.height < 2) return {};
  const cv::Rect cut = bounds & cv::Rect(0, 0, image.cols, image.rows);
  if (cut.width <= 0 || cut.height <= 0) return {};
  cv::Mat grey_full;
  cv::cvtColor(image(cut), grey_full, cv::COLOR_BGR2GRAY);
  const cv::Mat mask = component(cut);
  if (cv::countNonZero(mask) < 12) return {};
  cv::Mat grey_small, mask_small;
  // Grey is averaged over areas to suppress noise, but the mask uses nearest sampling so that no
  // in-between values appear at its edges.
  cv::resize(grey_full, grey_small, {32, 16}, 0, 0, cv::INTER_AREA);
  cv::resize(mask, mask_small, {32, 16}, 0, 0, cv::INTER_NEAREST);
  std::vector<float> values;
  values.reserve(512);
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 32; ++c)
      if (mask_small.at<std::uint8_t>(r, c) > 0)
        values.push_back(static_cast<float>(grey_small.at<std::uint8_t>(r, c)));
  // Counted again after shrinking, because nearest sampling can skip most of a thin mask that
  // passed the earlier test.
  if (values.size() < 8) return {};
  float sum = 0;
  for (float v : values) sum += v;
  const float m = sum / static_cast<float>(values.size());
  float sq = 0;
  for (float v : values) sq += (v - m) * (v - m);
  const float s = std::sqrt(sq / static_cast<float>(values.size()));
  // The floor of 6 keeps noise on a nearly flat body from being stretched into texture. With a
  // deviation of 2, a pixel 3 above the mean becomes 0.5 instead of 1.5.
  const float d = s > 6.0f ? s : 6.0f;
  float normalized[16][32] = {};
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 32; ++c)
      if (mask_small.at<std::uint8_t>(r, c) > 0) {
        const float g = static_cast<float>(grey_small.at<std::uint8_t>(r, c));
        // Clamping and then dividing by 2.5 keeps values within -1 to 1: a pixel 20 above the mean
        // with d = 10 gives 2, stored as 0.8. Cells outside the mask stay 0 and so count as
        // average brightness.
        normalized[r][c] = std::clamp((g - m) / d, -2.5f, 2.5f) / 2.5f;
      }
  float descriptor[64];
  for (int gr = 0; gr < 4; ++gr)
    for (int gc = 0; gc < 8; ++gc) {
      float texture = 0, shape = 0;
      for (int r = 4 * gr; r < 4 * gr + 4; ++r)
        for (int c = 4 * gc; c < 4 * gc + 4; ++c) {
          texture += normalized[r][c];
          shape += mask_small.at<std::uint8_t>(r, c) > 0 ? 1.0f : 0.0f;
        }
      // Divides by the full 16 cells even when the mask covers fewer, so a sparsely covered tile
      // contributes less texture. Tile row 1, column 2 writes texture to index 10 and coverage to
      // index 42.
      descriptor[8 * gr + gc] = texture / 16.0f;
      descriptor[32 + 8 * gr + gc] = shape / 16.0f;
    }
  float norm_sq = 0;
  for (float v : descriptor) norm_sq += v * v;
  const float norm = std::sqrt(norm_sq);
  // Written as a negated comparison so that a NaN norm is rejected too.
  if (!(norm > 1e-09f)) return {};
  std::vector<double> out(64);
  for (int i = 0; i < 64; ++i) out[static_cast<std::size_t>(i)] = static_cast<double>(descriptor[i] / norm);
  return out;
}

// Goes to grey and back, which leaves three equal channels: the colour is gone, but code expecting
// a BGR image can still take the result.
cv::Mat blind_chromatic_identity_marks(const cv::Mat& image) {
  cv::Mat grey, out;
  cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
  cv::cvtColor(grey, out, cv::COLOR_GRAY2BGR);
  return out;
}

VideoMetadata video_metadata(const std::string& path) {
  cv::VideoCapture capture;
  Release release{capture};
  open_video_or_throw(capture, path);
  // Container properties come back as doubles. Zero, NaN and infinity become 0, since converting a
  // non-finite double to an integer is undefined; other values lose their fraction, so 719.9 gives
  // 719. build_background then refuses a size or frame count of 0.
  auto whole = [](double v) {
    return v == 0.0 || !std::isfinite(v) ? std::int64_t{0} : static_cast<std::int64_t>(std::trunc(v));
  };
  VideoMetadata m;
  m.width = whole(capture.get(cv::CAP_PROP_FRAME_WIDTH));
  m.height = whole(capture.get(cv::CAP_PROP_FRAME_HEIGHT));
  m.frame_count = whole(capture.get(cv::CAP_PROP_FRAME_COUNT));
  m.fps = capture.get(cv::CAP_PROP_FPS);
  return m;
}

namespace {

// OpenCV's seek backs off this many frames and decodes forward from there, so
// decoding up to this many frames forward never costs more than the seek.
constexpr std::int64_t kGrabForward = 16;

// The frames at the positions (scaled; empty where none could be read),
// from one capture. Close positions are reached by decoding
// forward (grab skips the colour conversion), far ones by seeking; the frames
// are the same. Once reading fails, every later position is sought as if
// alone.
std::vector<cv::Mat> read_positions(const std::string& path, const std::int64_t* first, const std::int64_t* last,
                                    double scale) {
  // One slot per requested position, in the same order. A slot left empty marks a failed read, so
  // results stay aligned with the positions.
  std::vector<cv::Mat> frames(static_cast<std::size_t>(last - first));
  cv::VideoCapture capture;
  Release release{capture};
  // The result is not tested here: if opening fails, the isOpened check ends the loop at once and
  // the slots stay empty.
  open_video(capture, path);
  cv::Mat frame;
  std::int64_t next = 0;  // the frame the next read returns; -1 once unknown
  for (const std::int64_t* p = first; p != last; ++p) {
    if (!capture.isOpened()) break;
    const std::int64_t pos = *p;
    const auto at = static_cast<std::size_t>(p - first);
    cv::Mat& sample = frames[at];
    // A repeated position reuses its neighbour's picture. Assigning a cv::Mat shares the pixels,
    // so the two entries must not be modified separately. If the earlier read failed, the position
    // is tried again instead.
    if (at > 0 && pos == p[-1] && !frames[at - 1].empty()) {
      sample = frames[at - 1];
      continue;
    }
    bool got = false;
    // With next at 5, position 20 needs 15 grabs and is decoded forward, while position 22 is 17
    // away and is sought. A position behind next is sought as well.
    if (next >= 0 && pos >= next && pos - next <= kGrabForward) {
      while (next < pos && capture.grab()) ++next;
      got = next == pos && capture.read(frame) && !frame.empty();
      next = got ? pos + 1 : -1;
    }
    if (!got) {
      capture.set(cv::CAP_PROP_POS_FRAMES, static_cast<double>(pos));
      got = capture.read(frame) && !frame.empty();
      // Seeking restores the running position only if it was still known. Once a read has failed
      // and next is -1 it stays -1, so the forward branch remains off for the rest of the list.
      if (next >= 0) next = got ? pos + 1 : -1;
    }
    if (!got) continue;
    // The clone is needed because frame is the buffer the next read writes into; without it,
    // earlier samples could change. The resize writes to separate storage already.
    if (scale != 1.0) cv::resize(frame, sample, cv::Size(), scale, scale, cv::INTER_AREA);
    else sample = frame.clone();
  }
  return frames;
}

}  // namespace

// Takes evenly spread frames and merges them by median, so a passing animal vanishes from a pixel
// it covers in fewer than half of the samples. The picture comes out at the given scale, which has
// to match the detector's processing scale.
cv::Mat build_background(const std::string& path, std::int64_t sample_count, double scale) {
  const VideoMetadata meta = video_metadata(path);
  if (meta.width <= 0 || meta.height <= 0 || meta.frame_count <= 0)
    throw std::runtime_error("Video metadata is incomplete: " + path);
  if (sample_count < 0)
    throw pyerr::value_error("Number of samples, " + std::to_string(sample_count) + ", must be non-negative.");
  std::vector<std::int64_t> positions;
  // Positions run from the first frame to the last and are truncated: 100 frames and 5 samples
  // give 0, 24, 49, 74 and 99. A single sample is handled apart because the formula would divide
  // by zero. Short videos can yield the same position several times.
  for (std::int64_t k = 0; k < sample_count; ++k)
    positions.push_back(sample_count == 1 ? 0
                                          : static_cast<std::int64_t>(static_cast<double>(k) *
                                                                      static_cast<double>(meta.frame_count - 1) /
                                                                      static_cast<double>(sample_count - 1)));
  std::vector<cv::Mat> read = read_positions(path, positions.data(), positions.data() + positions.size(), scale);
  // Frames unlike the first one read are left out.
  std::vector<cv::Mat> samples;
  for (cv::Mat& sample : read) {
    if (sample.empty()) continue;
    if (!samples.empty() && (sample.size() != samples[0].size() || sample.type() != samples[0].type())) continue;
    samples.push_back(std::move(sample));
  }
  // At least half of the requested samples must be usable, and never fewer than 15: asking for 60
  // requires 30, asking for 20 requires 15. A request for fewer than 15 therefore always ends in
  // this error.
  if (static_cast<std::int64_t>(samples.size()) < std::max<std::int64_t>(15, sample_count / 2))
    throw std::runtime_error("Not enough frames to estimate a background: " + path);
  return video::median_frame(samples);
}

// Checks the arguments in Python's manner and prepares the reference images once, so that the
// const detection methods only read them.
RobustFishViewDetector::RobustFishViewDetector(cv::Mat background_image, const std::string& view_name,
                                               const json::Value& expected, const json::Value& scale,
                                               const json::Value& profiles) {
  if (view_name != "side" && view_name != "top") throw pyerr::value_error("view must be side or top");
  view = view_name;
  auto animals = py::to_int(expected);
  if (!animals) {
    if (expected.is_string())
      throw pyerr::value_error("invalid literal for int() with base 10: " +
                               argparse::python_str_repr(expected.get<std::string>()));
    throw pyerr::type_error("int() argument must be a string, a bytes-like object or a real number");
  }
  expected_animals = std::max<std::int64_t>(1, *animals);
  processing_scale = to_number(scale);
  // Shares pixels with the caller's image, so later changes made to that image in place would show
  // here while the converted references below stayed as they were.
  background = background_image;
  // A background the colour conversions cannot take fails in them, with
  // OpenCV's own error; one they take but the detector cannot (not 8-bit) after.
  cv::Mat lab, grey;
  cv::cvtColor(background, lab, cv::COLOR_BGR2Lab);
  cv::cvtColor(background, grey, cv::COLOR_BGR2GRAY);
  if (background.type() != CV_8UC3)
    CV_Error(cv::Error::StsUnsupportedFormat, "the background must be an 8-bit three-channel image");
  // The grey reference is kept in two depths: foreground_into reads the 8-bit one, while detect
  // averages the 16-bit one to measure body darkness. The element type named at each read has to
  // match the depth.
  lab.convertTo(background_lab, CV_16SC3);
  grey.convertTo(background_gray, CV_16S);
  background_lab8 = lab;
  background_gray8 = grey;
  // Anything but a non-empty array counts as having no profiles. The hue list then stays empty
  // and, as expected_animals is at least 1, colour detection is skipped.
  identity_profiles = profiles.is_array() && !profiles.empty() ? profiles : json::Value::array();
  for (const auto& profile : identity_profiles) {
    if (!profile.is_object() || !profile.contains("target_bgr")) throw pyerr::key_error("target_bgr");
    const json::Value& target = profile["target_bgr"];
    std::vector<double> bgr;
    if (target.is_array())
      for (const auto& c : target) bgr.push_back(to_number(c));
    else throw pyerr::type_error("target_bgr must be three numbers");
    // Multiplying by 180 puts the hue on the scale of OpenCV's 8-bit HSV images, where 180 steps
    // make the full circle: 0.5 becomes 90. The colour matching subtracts the two directly.
    profile_hues.push_back(static_cast<float>(hsv_signature(bgr)[0] * 180.0));
  }
}

namespace {

// Takes a high percentile of the evidence, scales it down and keeps it within limits for the view.
// From above, a percentile of 40 gives 18.4, 10 gives 4.6 and is raised to 12, and 100 gives 46
// and is cut to 30. The values vector is scratch space: it is refilled on each call and left
// partly reordered.
double evidence_threshold(const cv::Mat& evidence, bool top, std::vector<float>& values) {
  values.clear();
  values.reserve(evidence.total());
  for (int r = 0; r < evidence.rows; ++r) {
    const float* e = evidence.ptr<float>(r);
    values.insert(values.end(), e, e + evidence.cols);
  }
  // NumPy's linear percentile needs only the two ranks around its index: select
  // them instead of sorting the whole frame.
  double p = std::nan("");
  if (!values.empty()) {
    // In the side view 1000 values give index 991.008, so the result lies 0.008 of the way from
    // rank 991 to rank 992.
    const double index = (static_cast<double>(values.size()) - 1.0) * ((top ? 99.1 : 99.2) / 100.0);
    const auto lo = static_cast<std::size_t>(std::floor(index));
    // After this call nothing to the right of lo is smaller than values[lo], which is why the
    // minimum of that tail is the next rank.
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(lo), values.end());
    const double a = values[lo];
    const double b =
        lo + 1 < values.size()
            ? static_cast<double>(*std::min_element(values.begin() + static_cast<std::ptrdiff_t>(lo) + 1, values.end()))
            : a;
    p = stats::lerp_numpy(a, b, index - static_cast<double>(lo));
  }
  const double floor = top ? 12.0 : 10.0, ceiling = top ? 30.0 : 26.0;
  return std::max(floor, std::min(ceiling, p * (top ? 0.46 : 0.42)));
}

}  // namespace

// Convenience form with its own scratch vector. Any view name other than "top" gets the side
// figures.
double evidence_threshold(const cv::Mat& evidence, const std::string& view) {
  std::vector<float> values;
  return evidence_threshold(evidence, view == "top", values);
}

// The buffers are local, but the returned matrices share ownership of their pixels, so the data
// outlives this function. The frame must already have the background's size.
std::pair<cv::Mat, cv::Mat> RobustFishViewDetector::foreground_mask(const cv::Mat& frame) const {
  DetectionBuffers buffers;
  foreground_into(frame, buffers);
  return {buffers.mask, buffers.blurred};
}

// Fills the buffers step by step: Lab and grey, evidence, blurred evidence, then the binary mask.
// detect later reads grey, blurred and mask, so they must stay untouched until it is done. Rows
// are compared with the background by pointer without a size check, so the caller has to ensure
// equal dimensions.
void RobustFishViewDetector::foreground_into(const cv::Mat& frame, DetectionBuffers& b) const {
  const bool top = view == "top";
  cv::cvtColor(frame, b.lab, cv::COLOR_BGR2Lab);
  cv::cvtColor(frame, b.grey, cv::COLOR_BGR2GRAY);
  const int rows = frame.rows, cols = frame.cols;
  b.evidence.create(rows, cols, CV_32F);
  // Evidence is the larger of weighted colour change and weighted darkening. For a colour change
  // of 30 and a darkening of 20, the top view gives max(18.6, 23.6) = 23.6 and the side view
  // max(30, 15.2) = 30.
  const float w_chrom = top ? 0.62f : 1.0f, w_dark = top ? 1.18f : 0.76f;
  // Both sides in 8 bits: the absolute differences and the darkening clipped
  // at 0 are what 16 bits give, and the float products are the same.
  for (int r = 0; r < rows; ++r) {
    const auto* a = b.lab.ptr<std::uint8_t>(r);
    const auto* bl = background_lab8.ptr<std::uint8_t>(r);
    const auto* g = b.grey.ptr<std::uint8_t>(r);
    const auto* bg = background_gray8.ptr<std::uint8_t>(r);
    auto* e = b.evidence.ptr<float>(r);
    int c = 0;
#if CV_SIMD128
    const cv::v_float32x4 wc = cv::v_setall_f32(w_chrom), wd = cv::v_setall_f32(w_dark);
    const auto to_float = [](const cv::v_uint32x4& v) { return cv::v_cvt_f32(cv::v_reinterpret_as_s32(v)); };
    // Handles 16 pixels at a time; the scalar loop below finishes the remainder, or the whole row
    // without SIMD. Both compute the same formula, so a change to one must be made in the other,
    // or results would depend on the column.
    for (; c + 16 <= cols; c += 16) {
      cv::v_uint8x16 l0, l1, l2, b0, b1, b2;
      cv::v_load_deinterleave(a + 3 * c, l0, l1, l2);
      cv::v_load_deinterleave(bl + 3 * c, b0, b1, b2);
      const cv::v_uint8x16 chromatic =
          cv::v_max(cv::v_absdiff(l0, b0), cv::v_max(cv::v_absdiff(l1, b1), cv::v_absdiff(l2, b2)));
      const cv::v_uint8x16 darker = cv::v_load(bg + c) - cv::v_load(g + c);  // saturating
      cv::v_uint16x8 ch[2], dk[2];
      cv::v_expand(chromatic, ch[0], ch[1]);
      cv::v_expand(darker, dk[0], dk[1]);
      for (int h = 0; h < 2; ++h) {
        cv::v_uint32x4 cq[2], dq[2];
        cv::v_expand(ch[h], cq[0], cq[1]);
        cv::v_expand(dk[h], dq[0], dq[1]);
        // Each store writes four floats: the second half of the block (h = 1) with q = 1 lands at
        // c + 12.
        for (int q = 0; q < 2; ++q)
          cv::v_store(e + c + 8 * h + 4 * q, cv::v_max(wc * to_float(cq[q]), wd * to_float(dq[q])));
      }
    }
#endif
    for (; c < cols; ++c) {
      const int d0 = std::abs(a[3 * c] - bl[3 * c]), d1 = std::abs(a[3 * c + 1] - bl[3 * c + 1]),
                d2 = std::abs(a[3 * c + 2] - bl[3 * c + 2]);
      const float chromatic = static_cast<float>(std::max(d0, std::max(d1, d2)));
      const float darker = static_cast<float>(std::max(0, bg[c] - g[c]));
      e[c] = std::max(w_chrom * chromatic, w_dark * darker);
    }
  }
  // The threshold comes from the unblurred evidence but is applied to the blurred one. Blurring
  // lowers isolated peaks, so a lone noisy pixel is less likely to pass.
  const double threshold = evidence_threshold(b.evidence, top, b.ranked);
  cv::GaussianBlur(b.evidence, b.blurred, {5, 5}, 0);
  cv::compare(b.blurred, threshold, b.mask, cv::CMP_GE);
  // Opening comes first to remove specks; closing then bridges small gaps in what is left. In the
  // reverse order, closing could join specks to a body before they were removed.
  cv::morphologyEx(b.mask, b.mask, cv::MORPH_OPEN, cv::getStructuringElement(cv::MORPH_ELLIPSE, {3, 3}));
  cv::morphologyEx(b.mask, b.mask, cv::MORPH_CLOSE,
                   cv::getStructuringElement(cv::MORPH_ELLIPSE, top ? cv::Size(5, 3) : cv::Size(7, 5)));
}

}  // namespace zorvela::dedor_view_runtime

namespace zorvela::dedor_view_runtime {

namespace {

// Mean of a float32 image over a mask, in float32 as NumPy sums it, then widened.
double masked_float_mean(const cv::Mat& values, const cv::Mat& mask) {
  // Values are collected row by row because float32 rounding depends on the order of summation.
  std::vector<float> picked;
  for (int r = 0; r < mask.rows; ++r) {
    const auto* m = mask.ptr<std::uint8_t>(r);
    const auto* v = values.ptr<float>(r);
    for (int c = 0; c < mask.cols; ++c)
      if (m[c]) picked.push_back(v[c]);
  }
  if (picked.empty()) return std::nan("");
  return static_cast<double>(stats::numpy_mean(picked.data(), picked.size()));
}

// An empty mask yields black, the same as a truly black region; the optional count lets the caller
// tell them apart.
Bgr masked_bgr_mean(const cv::Mat& image, const cv::Mat& mask, std::int64_t* count = nullptr) {
  double sum[3] = {0, 0, 0};
  std::int64_t n = 0;
  for (int r = 0; r < mask.rows; ++r) {
    const auto* m = mask.ptr<std::uint8_t>(r);
    const auto* p = image.ptr<cv::Vec3b>(r);
    for (int c = 0; c < mask.cols; ++c)
      if (m[c]) {
        for (int k = 0; k < 3; ++k) sum[k] += p[c][k];
        ++n;
      }
  }
  if (count) *count = n;
  if (n == 0) return {0.0, 0.0, 0.0};
  return {sum[0] / static_cast<double>(n), sum[1] / static_cast<double>(n), sum[2] / static_cast<double>(n)};
}

// T must be the matrix's real element type, as rows are read through a typed pointer. An empty
// mask, or one with no set pixel, gives NaN.
template <class T>
double masked_mean(const cv::Mat& values, const cv::Mat& mask) {
  if (mask.empty()) return std::nan("");
  double sum = 0;
  std::int64_t n = 0;
  for (int r = 0; r < mask.rows; ++r) {
    const auto* m = mask.ptr<std::uint8_t>(r);
    const auto* v = values.ptr<T>(r);
    for (int c = 0; c < mask.cols; ++c)
      if (m[c]) sum += static_cast<double>(v[c]), ++n;
  }
  return n ? sum / static_cast<double>(n) : std::nan("");
}

}  // namespace

// Returns at most one detection per profile, in profile order, and none unless there is exactly
// one profile for each expected animal. Colour and strength are measured on the raw matching
// pixels, whereas shape, position and texture come from the closed and widened mask, so filled
// gaps do not dilute the mean colour.
std::vector<ViewDetection> RobustFishViewDetector::colour_detections(const cv::Mat& image, const cv::Mat& foreground,
                                                                     const cv::Mat& evidence,
                                                                     std::int64_t frame_number) const {
  std::vector<ViewDetection> detections;
  if (static_cast<std::int64_t>(profile_hues.size()) != expected_animals) return detections;
  cv::Mat hsv;
  cv::cvtColor(image, hsv, cv::COLOR_BGR2HSV);
  const int rows = image.rows, cols = image.cols;
  // The nearest profile of every pixel (the lowest index on ties) and its distance.
  cv::Mat nearest(rows, cols, CV_32S), nearest_distance(rows, cols, CV_32F);
  for (int r = 0; r < rows; ++r) {
    const auto* h = hsv.ptr<cv::Vec3b>(r);
    auto* ni = nearest.ptr<int>(r);
    auto* nd = nearest_distance.ptr<float>(r);
    for (int c = 0; c < cols; ++c) {
      const float hue = static_cast<float>(h[c][0]);
      int best = 0;
      float best_d = 0;
      for (std::size_t k = 0; k < profile_hues.size(); ++k) {
        // Hue is circular: 175 and 5 differ by 170 directly but by 10 around the end, and the
        // smaller distance counts.
        const float diff = std::abs(hue - profile_hues[k]);
        const float d = std::min(diff, 180.0f - diff);
        if (k == 0 || d < best_d) best = static_cast<int>(k), best_d = d;
      }
      ni[c] = best;
      nd[c] = best_d;
    }
  }
  // A 1920 by 1080 picture requires about 12.4 pixels; at 640 by 480 the share would be 1.8, so
  // the minimum of 10 applies.
  const double minimum_coloured_area =
      std::max(10.0, static_cast<double>(static_cast<std::int64_t>(rows) * cols) * 6e-06);
  const cv::Mat close_kernel =
      cv::getStructuringElement(cv::MORPH_ELLIPSE, view == "side" ? cv::Size(9, 5) : cv::Size(7, 5));
  const cv::Mat dilate_kernel = cv::getStructuringElement(cv::MORPH_ELLIPSE, {3, 3});
  for (std::int64_t profile = 0; profile < expected_animals; ++profile) {
    cv::Mat raw = cv::Mat::zeros(rows, cols, CV_8U);
    for (int r = 0; r < rows; ++r) {
      const auto* f = foreground.ptr<std::uint8_t>(r);
      const auto* h = hsv.ptr<cv::Vec3b>(r);
      const auto* ni = nearest.ptr<int>(r);
      const auto* nd = nearest_distance.ptr<float>(r);
      auto* out = raw.ptr<std::uint8_t>(r);
      // Weakly saturated pixels are left out because their hue is mostly noise. Each pixel has a
      // single nearest profile, so the raw masks of different profiles never overlap.
      for (int c = 0; c < cols; ++c)
        if (f[c] > 0 && h[c][1] >= 20 && ni[c] == profile && nd[c] <= 18.0f) out[c] = 255;
    }
    const std::int64_t coloured_area = cv::countNonZero(raw);
    if (static_cast<double>(coloured_area) < minimum_coloured_area) continue;
    cv::Mat component;
    cv::morphologyEx(raw, component, cv::MORPH_CLOSE, close_kernel);
    cv::dilate(component, component, dilate_kernel);
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(component.clone(), contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    // Points into contours, which must not change while it is in use. The largest outline wins,
    // and the first one found wins a tie.
    const std::vector<cv::Point>* contour = nullptr;
    double best_area = 0;
    for (const auto& c : contours) {
      const double a = cv::contourArea(c);
      if (a < minimum_coloured_area) continue;
      if (!contour || a > best_area) contour = &c, best_area = a;
    }
    if (!contour) continue;
    const cv::Rect box = cv::boundingRect(*contour);
    const cv::Moments mo = cv::moments(*contour);
    if (std::abs(mo.m00) <= 1e-09) continue;
    const Bgr mean_bgr = masked_bgr_mean(image, raw);
    const double strength = masked_float_mean(evidence, raw);
    const cv::RotatedRect rect = cv::minAreaRect(*contour);
    const double long_axis = std::max(rect.size.width, rect.size.height);
    const double short_axis = std::max(1.0, static_cast<double>(std::min(rect.size.width, rect.size.height)));
    const auto [ax, ay] = rectangle_axis({rect.size.width, rect.size.height, rect.angle});
    const double back = 1.0 / processing_scale;
    ViewDetection d;
    d.frame = frame_number;
    d.center_x = (mo.m10 / mo.m00) * back;
    d.center_y = (mo.m01 / mo.m00) * back;
    d.left = box.x * back;
    d.top = box.y * back;
    d.width = box.width * back;
    d.height = box.height * back;
    // Area scales with the square of back: at scale 0.5, back is 2 and 50 pixels become 200. The
    // pixel count can exceed the contour area, because the outline runs through pixel centres; a
    // solid 10 by 10 block has a contour area of 81.
    d.area = (std::max(static_cast<double>(coloured_area), best_area) * back) * back;
    // The base is high because the colour already matched a profile. A strength of 24 and a long
    // axis of 40 scaled pixels give 0.72 + 0.1 + 0.05 = 0.87.
    d.score = std::min(0.995, (0.72 + strength / 240.0) + long_axis / 800.0);
    d.mean_bgr = mean_bgr;
    d.view = view;
    d.profile_index = profile;
    d.axis_x = ax;
    d.axis_y = ay;
    d.long_axis = long_axis * back;
    d.short_axis = short_axis * back;
    d.texture_signature = component_texture_signature(image, component, box);
    detections.push_back(std::move(d));
  }
  return detections;
}

// Allocates fresh buffers for each call. Code that works through many frames can pass its own to
// the other overload and reuse the memory, but must not share one set between simultaneous calls.
std::vector<ViewDetection> RobustFishViewDetector::detect(const cv::Mat& frame, std::int64_t frame_number) const {
  DetectionBuffers buffers;
  return detect(frame, frame_number, buffers);
}

// Returns the colour detections first, then the best remaining contours. The buffers are
// overwritten on each call.
std::vector<ViewDetection> RobustFishViewDetector::detect(const cv::Mat& frame, std::int64_t frame_number,
                                                          DetectionBuffers& b) const {
  cv::Mat image;
  if (processing_scale != 1.0) {
    cv::resize(frame, b.image, cv::Size(), processing_scale, processing_scale, cv::INTER_AREA);
    image = b.image;
  } else {
    image = frame;
  }
  if (image.rows != background.rows || image.cols != background.cols)
    throw pyerr::value_error("Frame dimensions do not match the detector background");
  foreground_into(image, b);
  const cv::Mat& mask = b.mask;
  const cv::Mat& evidence = b.blurred;
  // Runs before the contour loop, which needs the colour results to drop repeated finds.
  std::vector<ViewDetection> colour = colour_detections(image, mask, evidence, frame_number);
  std::vector<std::vector<cv::Point>>& contours = b.contours;
  // The contour search leaves its input as it was (it works on a bordered copy).
  cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
  const double frame_area = static_cast<double>(mask.total());
  // At 1920 by 1080 the accepted contour area runs from 45 to about 45,600 scaled pixels; the
  // proportional minimum would be 37.3, so the fixed one applies.
  const double minimum_area = std::max(45.0, frame_area * 1.8e-05), maximum_area = frame_area * 0.022;
  const bool top = view == "top";
  // The grey image of the working frame, as the foreground mask made it.
  const cv::Mat& grey = b.grey;
  const double back = 1.0 / processing_scale;
  std::vector<std::pair<double, ViewDetection>> candidates;
  // The scratch mask is wiped in full once here. After that each contour clears its own box, which
  // keeps the cost per contour small.
  b.component.create(mask.size(), CV_8U);
  b.component.setTo(0);
  cv::Mat& component = b.component;
  for (std::size_t index = 0; index < contours.size(); ++index) {
    const auto& contour = contours[index];
    const double area = cv::contourArea(contour);
    if (area < minimum_area || area > maximum_area) continue;
    const cv::Rect box = cv::boundingRect(contour);
    if (box.width < 7 || box.height < 3) continue;
    const cv::RotatedRect rect = cv::minAreaRect(contour);
    const double s1 = rect.size.width, s2 = rect.size.height;
    // The lower limit of 1 on the short side avoids dividing by zero for a contour that is a
    // straight line.
    const double long_axis = std::max(s1, s2), short_axis = std::max(1.0, std::min(s1, s2));
    const double elongation = long_axis / short_axis;
    if (long_axis < 18 || elongation < 1.25) continue;
    // The filled contour lies inside its box: only the box is drawn, read and cleared.
    cv::drawContours(component, contours, static_cast<int>(index), cv::Scalar(255), cv::FILLED);
    // Wipes the box when the iteration ends, including through the continue statements below.
    // Without this, an overlapping box of a later contour would pick up the earlier contour's
    // pixels. The region shares pixels with component, so clearing it clears the scratch mask.
    struct Clear {
      cv::Mat region;
      ~Clear() { region.setTo(0); }
    } clear{component(box)};
    const cv::Mat in_box = component(box);
    std::int64_t count = 0;
    const Bgr mean_bgr = masked_bgr_mean(image(box), in_box, &count);
    const double strength = count ? masked_float_mean(evidence(box), in_box) : 0.0;
    const double mean_luma = mean_bgr[0] * 0.114 + mean_bgr[1] * 0.587 + mean_bgr[2] * 0.299;
    const double fill = area / std::max(1.0, static_cast<double>(box.width * box.height));
    // Distance to the nearest picture edge. A box less than 2 pixels away is probably cut off, and
    // its score loses 12 percent.
    const int border = std::min({box.x, box.y, image.cols - (box.x + box.width), image.rows - (box.y + box.height)});
    const double border_penalty = border < 2 ? 0.88 : 1.0;
    double view_score;
    if (top) {
      const double body_darkness =
          masked_mean<std::int16_t>(background_gray(box), in_box) - masked_mean<std::uint8_t>(grey(box), in_box);
      // A NaN darkness (no pixels) fails neither comparison, as the gate is written.
      if (body_darkness < 11.0 || mean_luma >= 175.0) continue;
      view_score = zorvela::clamp01(body_darkness / 70.0);
    } else {
      view_score = zorvela::clamp01(strength / 55.0);
    }
    // Ranges from 0.3 to 1. An elongation of 2.75 earns 0.225 and a fill of 0.24 earns 0.125,
    // giving 0.65 in total.
    const double shape_score =
        zorvela::clamp01((elongation - 1.0) / 3.5) * 0.45 + zorvela::clamp01(fill / 0.48) * 0.25 + 0.3;
    const double size_score = zorvela::clamp01(long_axis / (top ? 58.0 : 72.0));
    // The cube root turns the product of three factors into their geometric mean, so one poor
    // factor pulls the score down strongly. The tiny lower limit keeps the score above zero.
    double score = std::pow(std::max(1e-08, (shape_score * view_score) * size_score), 0.3333333333333333);
    score *= border_penalty;
    const cv::Moments mo = cv::moments(contour);
    double cx, cy;
    if (std::abs(mo.m00) > 1e-09) {
      cx = mo.m10 / mo.m00;
      cy = mo.m01 / mo.m00;
    } else {
      cx = box.x + box.width / 2.0;
      cy = box.y + box.height / 2.0;
    }
    const auto [ax, ay] = rectangle_axis({s1, s2, rect.angle});
    ViewDetection d;
    d.frame = frame_number;
    d.center_x = cx * back;
    d.center_y = cy * back;
    d.left = box.x * back;
    d.top = box.y * back;
    d.width = box.width * back;
    d.height = box.height * back;
    d.area = area * back * back;
    d.score = score;
    d.mean_bgr = mean_bgr;
    d.view = view;
    d.axis_x = ax;
    d.axis_y = ay;
    d.long_axis = long_axis * back;
    d.short_axis = short_axis * back;
    d.texture_signature = component_texture_signature(image, component, box);
    bool duplicate = false;
    // A contour close to a colour detection is taken as the same animal. The colour detection is
    // kept, since it carries the profile index.
    for (const auto& c : colour) {
      const double radius = std::max(18.0, 0.45 * std::max(d.width, d.height)) / processing_scale;
      if (std::hypot(d.center_x - c.center_x, d.center_y - c.center_y) < radius) {
        duplicate = true;
        break;
      }
    }
    if (duplicate) continue;
    // The ranking favours larger bodies: a score of 0.6 with area 400 gives 12 and beats 0.9 with
    // area 100, which gives 9. The reported score itself is unchanged.
    candidates.emplace_back(score * std::sqrt(std::max(1.0, area)), std::move(d));
  }
  // A stable sort keeps equal candidates in contour order, so repeated runs return the same list.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  // Two detections beyond the expected number are allowed. With 3 expected and 2 found by colour,
  // 3 places remain. This has to be computed before colour is moved from below.
  const std::int64_t room = std::max<std::int64_t>(0, expected_animals + 2 - static_cast<std::int64_t>(colour.size()));
  std::vector<ViewDetection> out = std::move(colour);
  for (std::size_t i = 0; i < candidates.size() && static_cast<std::int64_t>(i) < room; ++i)
    out.push_back(std::move(candidates[i].second));
  return out;
}

}  // namespace zorvela::dedor_view_runtime
