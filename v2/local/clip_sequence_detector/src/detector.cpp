/*
 * Turns each frame of a stream into a result holding zero or one box. prepare_one builds a
 * six-plane network input from the frame, the stored grey history and the fusion's predicted
 * position; the session runs it; finish_one decodes heat-map peaks, lets the fusion decide and
 * only then adds the frame to the history. The two halves share history_, fusion_ and
 * last_profile_, so they must alternate in frame order, one finish for each prepare. predict_one
 * chains them for a single stream, while predict_batch prepares several detectors first and shares
 * session runs between them.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <stdexcept>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "clip_sequence_detector/clip_sequence_detector.h"
#include "clip_sequence_detector/frames.h"
#include "common/onnx_session.h"
#include "common/py_error.h"
#include "numeric.h"

namespace zorvela::clip_sequence_detector {

using detail::elapsed_ms;
using detail::round_even;
using Clock = std::chrono::steady_clock;

// ---- input preparation ----

std::pair<int, int> choose_shape(int width, int height) {
  // Both sides are raised to at least 1, so a zero width or height can neither divide by zero nor
  // reach the logarithm as 0.
  const double ratio = static_cast<double>(std::max(1, width)) / static_cast<double>(std::max(1, height));
  std::size_t best = 0;
  double best_distance = 0.0;
  for (std::size_t i = 0; i < MODEL_SHAPES.size(); ++i) {
    const auto [w, h] = MODEL_SHAPES[i];
    // The log makes the distance symmetric: twice as wide and half as wide count the same. For
    // 1920x1080 (ratio 1.778) the distances are about 0.454, 0.118 and 0.219, so 704x352 wins.
    const double d = std::fabs(std::log((static_cast<double>(w) / h) / ratio));
    // The strict comparison leaves a tie with the earlier entry, which is what gives MODEL_SHAPES
    // its order of preference.
    if (i == 0 || d < best_distance) {
      best = i;
      best_distance = d;
    }
  }
  return MODEL_SHAPES[best];
}

// The geometry returned here is the single link between frame and network pixels: residual_canvas
// and prior_canvas place their planes with it, and decode_candidates inverts it. A 1920x1080 frame
// in 704x352 gets scale 0.3259, a 626x352 picture, pad_x 39 and pad_y 0.
std::pair<cv::Mat, Geometry> prepare_image_shape(const cv::Mat& image, int width, int height) {
  const int source_height = image.rows;
  const int source_width = image.cols;
  const double scale = std::min(static_cast<double>(width) / source_width, static_cast<double>(height) / source_height);
  Geometry g;
  g.scale = scale;
  // The floor of 1 keeps very thin images valid for cv::resize: a 10000x1 image scaled to width
  // 704 would otherwise round to height 0.
  g.resized_width = static_cast<int>(std::max<long long>(1, round_even(source_width * scale)));
  g.resized_height = static_cast<int>(std::max<long long>(1, round_even(source_height * scale)));
  // An odd leftover puts its extra pixel on the right or bottom: 79 spare columns give 39 on the
  // left and 40 on the right.
  g.pad_x = static_cast<int>(std::floor((width - g.resized_width) / 2.0));
  g.pad_y = static_cast<int>(std::floor((height - g.resized_height) / 2.0));
  const int interpolation = scale < 1.0 ? cv::INTER_AREA : cv::INTER_LINEAR;
  cv::Mat resized;
  cv::resize(image, resized, cv::Size(g.resized_width, g.resized_height), 0, 0, interpolation);
  cv::Mat canvas(height, width, CV_8UC3, cv::Scalar(114, 114, 114));
  resized.copyTo(canvas(cv::Rect(g.pad_x, g.pad_y, g.resized_width, g.resized_height)));
  // Converting after padding is harmless to the border, since 114 is the same in all three
  // channels and swapping them changes nothing.
  cv::cvtColor(canvas, canvas, cv::COLOR_BGR2RGB);
  return {canvas, g};
}

// Uses the geometry of the colour canvas, so a residual pixel lands on the same network pixel as
// the image content it came from. The zero border reads as no change.
cv::Mat residual_canvas(const cv::Mat& residual, const Geometry& g, int width, int height) {
  const int interpolation = residual.cols > g.resized_width ? cv::INTER_AREA : cv::INTER_LINEAR;
  cv::Mat resized;
  cv::resize(residual, resized, cv::Size(g.resized_width, g.resized_height), 0, 0, interpolation);
  cv::Mat canvas = cv::Mat::zeros(height, width, CV_8U);
  resized.copyTo(canvas(cv::Rect(g.pad_x, g.pad_y, g.resized_width, g.resized_height)));
  return canvas;
}

// An absent point, or one that maps outside the canvas, yields an all-zero plane, so the network
// sees "no prior" and not a spot clamped to an edge.
cv::Mat prior_canvas(const std::optional<Point>& point, const Geometry& g, int width, int height, double sigma) {
  cv::Mat canvas = cv::Mat::zeros(height, width, CV_32F);
  if (!point) return canvas;
  const double center_x = (*point)[0] * g.scale + g.pad_x;
  const double center_y = (*point)[1] * g.scale + g.pad_y;
  // Written so that NaN fails too.
  if (!(center_x >= 0.0 && center_x < width && center_y >= 0.0 && center_y < height)) return canvas;
  // sigma arrives in frame pixels and is scaled like the picture; the floor of 2 keeps the spot
  // several pixels wide when the frame is shrunk strongly.
  const double scaled_sigma = std::max(2.0, sigma * g.scale);
  // The spot is cut at three sigma, where its value has dropped to about exp(-4.5) = 0.011, so
  // only a small window is computed and the rest stays 0.
  const long long radius = std::max<long long>(4, round_even(scaled_sigma * 3.0));
  const long long cx = static_cast<long long>(center_x);
  const long long cy = static_cast<long long>(center_y);
  // The window is centred on the truncated pixel and clipped to the canvas, with right and bottom
  // exclusive. Distances below still use the unrounded centre, so a centre at 100.5 gives pixels
  // 100 and 101 equal weight and the peak stays slightly under 1.
  const long long left = std::max(0LL, cx - radius);
  const long long right = std::min<long long>(width, cx + radius + 1);
  const long long top = std::max(0LL, cy - radius);
  const long long bottom = std::min<long long>(height, cy + radius + 1);
  const double denominator = 2.0 * scaled_sigma * scaled_sigma;
  for (long long r = top; r < bottom; ++r) {
    float* row = canvas.ptr<float>(static_cast<int>(r));
    const double dy = static_cast<double>(r) - center_y;
    for (long long c = left; c < right; ++c) {
      const double dx = static_cast<double>(c) - center_x;
      row[c] = static_cast<float>(std::exp(-(dx * dx + dy * dy) / denominator));
    }
  }
  return canvas;
}

// ---- decoding ----

namespace {

// The four axes of an output (1 x C x H x W); other ranks are refused.
void require_maps(const cv::Mat& m, const char* what, int channels) {
  // Channels are checked as a minimum and the batch axis only for being non-empty. The decoder
  // reads the first batch row and the leading channels, so extra ones pass and are ignored. The
  // depth check matters because the data is read through float pointers.
  if (m.dims != 4 || m.size[0] < 1 || m.size[1] < channels || m.depth() != CV_32F) {
    throw std::invalid_argument(std::string("Temporal detector ") + what + " output must be float32 of shape (1, " +
                                std::to_string(channels) + ", H, W)");
  }
}

}  // namespace

// Finds heat-map peaks, takes the strongest top_k and maps them back to frame pixels, strongest
// first. It may return fewer than top_k, or none, because centres outside the frame are dropped. A
// fourth output is accepted here but not read; finish_one evaluates it.
std::vector<FishCandidate> decode_candidates(const std::vector<cv::Mat>& outputs, const Geometry& geometry,
                                             int frame_rows, int frame_cols, std::int64_t top_k) {
  if (outputs.size() != 3 && outputs.size() != 4) {
    throw std::invalid_argument("Temporal detector expected 3 or 4 outputs, received " +
                                std::to_string(outputs.size()));
  }
  const cv::Mat& heat = outputs[0];
  const cv::Mat& offset = outputs[1];
  const cv::Mat& size = outputs[2];
  require_maps(heat, "heatmap", 1);
  require_maps(offset, "offset", 2);
  require_maps(size, "size", 2);
  const int H = heat.size[2];
  const int W = heat.size[3];
  const std::size_t cells = static_cast<std::size_t>(H) * static_cast<std::size_t>(W);
  // A map without cells has nothing to select.
  if (cells == 0) return {};
  // Offset and size are looked up at heat-map cells, so a smaller map would be read past its end.
  // Larger maps are fine, as each is indexed with its own row width.
  if (offset.size[2] < H || offset.size[3] < W || size.size[2] < H || size.size[3] < W) {
    throw std::invalid_argument("Temporal detector offset and size maps must cover the heat map");
  }
  cv::Mat probability(H, W, CV_32F);
  const float* logits = heat.ptr<float>();
  float* p = probability.ptr<float>();
  for (std::size_t i = 0; i < cells; ++i) {
    // The clip keeps exp within float range. The argument order also matters: std::max returns its
    // first argument when the comparison fails, so a NaN logit becomes -30 and ranks near zero,
    // where a NaN in ranked would break the ordering used by the sort.
    const float logit = std::min(30.0f, std::max(-30.0f, logits[i]));
    p[i] = 1.0f / (1.0f + std::exp(-logit));
  }
  cv::Mat dilated;
  static const cv::Mat kernel = cv::Mat::ones(3, 3, CV_8U);
  // A 3x3 dilation replaces each cell by the maximum of its neighbourhood, so a cell that equals
  // its dilated value is a local peak.
  cv::dilate(probability, dilated, kernel);
  const float* d = dilated.ptr<float>();
  std::vector<float> ranked(cells);
  // Cells on a plateau, equal within the tolerance, all survive. Suppressed cells get rank 0 but
  // are not removed, so they can fill the last places when there are fewer peaks than top_k.
  for (std::size_t i = 0; i < cells; ++i) ranked[i] = p[i] >= d[i] - 1e-07f ? p[i] : 0.0f;

  // count lies between 1 and cells, which keeps the position count - 1 used below valid even for a
  // top_k of zero or less.
  const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(std::max<std::int64_t>(1, top_k)), cells);
  std::vector<std::size_t> order(cells);
  for (std::size_t i = 0; i < cells; ++i) order[i] = i;
  auto greater = [&](std::size_t a, std::size_t b) { return ranked[a] > ranked[b]; };
  // Partial selection moves the best count cells to the front in no particular order, and only
  // those are then sorted. For a 176x88 map and top_k 12 that means sorting 12 entries and not
  // 15488.
  std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(count - 1), order.end(), greater);
  order.resize(count);
  std::sort(order.begin(), order.end(), greater);

  const std::size_t plane = cells;  // offset and size planes share the heat map's grid
  // The second channel starts after one full plane of that map's own size, which may exceed the
  // heat map's.
  const std::size_t offset_plane = static_cast<std::size_t>(offset.size[2]) * offset.size[3];
  const std::size_t size_plane = static_cast<std::size_t>(size.size[2]) * size.size[3];
  (void)plane;
  const float* ox = offset.ptr<float>();
  const float* oy = ox + offset_plane;
  const float* sw = size.ptr<float>();
  const float* sh = sw + size_plane;
  const int offset_w = offset.size[3];
  const int size_w = size.size[3];
  std::vector<FishCandidate> out;
  out.reserve(count);
  for (std::size_t flat : order) {
    const int py = static_cast<int>(flat / static_cast<std::size_t>(W));
    const int px = static_cast<int>(flat % static_cast<std::size_t>(W));
    const std::size_t oi = static_cast<std::size_t>(py) * offset_w + px;
    const std::size_t si = static_cast<std::size_t>(py) * size_w + px;
    // Inverts the letterbox: a heat-map cell spans 4 network pixels, then padding is removed
    // before dividing by the scale. With scale 0.3259 and pad_x 39, column 100 with offset 0.5 is
    // network x 402 and frame x 1113.75.
    const double center_x = ((px + static_cast<double>(ox[oi])) * 4.0 - geometry.pad_x) / geometry.scale;
    const double center_y = ((py + static_cast<double>(oy[oi])) * 4.0 - geometry.pad_y) / geometry.scale;
    // Drops peaks that fall in the letterbox border, and through the negated form also centres
    // that are NaN.
    if (!(center_x >= 0.0 && center_x < frame_cols && center_y >= 0.0 && center_y < frame_rows)) continue;
    FishCandidate c;
    c.center_xy = {center_x, center_y};
    // Sizes are differences, so they need scaling but no padding correction. The floor is 4 frame
    // pixels, which also covers zero or negative network sizes.
    c.box_wh = {std::max(4.0, static_cast<double>(sw[si]) * 4.0 / geometry.scale),
                std::max(4.0, static_cast<double>(sh[si]) * 4.0 / geometry.scale)};
    c.neural_confidence = static_cast<double>(p[flat]);
    out.push_back(std::move(c));
  }
  return out;
}

double presence_probability(double logit) {
  // Each bound stands unless the logit compares past it, so not a number takes the upper one.
  const double upper = logit < 30.0 ? logit : 30.0;
  const double c = upper > -30.0 ? upper : -30.0;
  return 1.0 / (1.0 + std::exp(-c));
}

// ---- the detector ----

struct ZezivoDuridazeRoziDetector::History {
  // Between frames, sum is the pixelwise total of images and previous is the newest of them.
  // prepare_one only reads these; finish_one updates all three together, and the mean is wrong if
  // one changes alone.
  explicit History(std::size_t capacity) : images(capacity) {}
  Bounded<cv::Mat> images;
  cv::Mat sum;  // float64
  cv::Mat previous;
};

namespace {
// Runs in the initialiser list, before history_frames is cast to an unsigned capacity, where a
// negative value would become a huge one.
TemporalFusionConfig checked(std::optional<TemporalFusionConfig> config) {
  TemporalFusionConfig c = config.value_or(TemporalFusionConfig{});
  // A history that keeps nothing has no oldest image to subtract.
  if (c.history_frames < 1) throw std::invalid_argument("history_frames must be at least 1");
  return c;
}
}  // namespace

// Members initialise in declaration order, so config_ must stay declared before fusion_ and
// history_, which are built from it. A top_k below 1 is raised to 1.
ZezivoDuridazeRoziDetector::ZezivoDuridazeRoziDetector(std::shared_ptr<onnx::InferenceSession> session,
                                                       std::optional<int> cpu_intra_op_threads, std::int64_t top_k,
                                                       std::optional<TemporalFusionConfig> config,
                                                       std::optional<std::pair<int, int>> input_shape,
                                                       std::string source_code)
    : session_(std::move(session)),
      cpu_intra_op_threads_(cpu_intra_op_threads),
      top_k_(std::max<std::int64_t>(1, top_k)),
      config_(checked(config)),
      input_shape_(input_shape),
      source_code_(std::move(source_code)),
      fusion_(config_),
      history_(std::make_unique<History>(static_cast<std::size_t>(config_.history_frames))) {
  if (!session_) throw std::invalid_argument("ZezivoDuridazeRoziDetector needs an inference session");
  const auto& providers = session_->get_providers();
  // front() on an empty list is undefined, so the empty case is refused first; the first listed
  // provider is the one reported.
  if (providers.empty()) throw std::out_of_range("list index out of range");
  provider_ = providers.front();
}

ZezivoDuridazeRoziDetector::~ZezivoDuridazeRoziDetector() = default;

std::size_t ZezivoDuridazeRoziDetector::history_size() const { return history_->images.size(); }
const cv::Mat& ZezivoDuridazeRoziDetector::history_sum() const { return history_->sum; }
const cv::Mat& ZezivoDuridazeRoziDetector::previous() const { return history_->previous; }

// Drops the trajectory and the image history together, since both are in the pixels of one frame
// size. The configuration and the session are kept.
void ZezivoDuridazeRoziDetector::reset() {
  fusion_ = TemporalFishFusion(config_);
  history_ = std::make_unique<History>(static_cast<std::size_t>(config_.history_frames));
}

// Reads the history and the trajectory but adds nothing to them, so the residuals and the prior
// describe earlier frames only. The current frame enters the history in finish_one.
PreparedTemporalFrame ZezivoDuridazeRoziDetector::prepare_one(const cv::Mat& frame) {
  const std::pair<int, int> shape{frame.rows, frame.cols};
  // A new frame size makes stored positions meaningless and stored images unusable, since absdiff
  // needs equal sizes, so the stream starts afresh.
  if (frame_shape_ && *frame_shape_ != shape) reset();
  frame_shape_ = shape;
  const auto started = Clock::now();

  cv::Mat gray;
  cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);
  // Blurring before the differences lowers the weight of single-pixel noise in both residuals. The
  // blurred image is also what the history stores, so like is compared with like.
  cv::GaussianBlur(gray, gray, cv::Size(3, 3), 0.0, 0.0);

  const History& h = *history_;
  cv::Mat long_residual;
  // The long residual compares the frame with the mean of the stored images and shows slower
  // change, while the short one below compares it with the previous frame alone. On a stream's
  // first frame both are zero.
  if (!h.images.empty() && !h.sum.empty()) {
    const double n = static_cast<double>(h.images.size());
    cv::Mat mean8(gray.size(), CV_8U);
    for (int r = 0; r < gray.rows; ++r) {
      const double* s = h.sum.ptr<double>(r);
      auto* m = mean8.ptr<std::uint8_t>(r);
      // With three images summing to 302 at a pixel, the mean 100.67 becomes 100.
      for (int c = 0; c < gray.cols; ++c) m[c] = static_cast<std::uint8_t>(s[c] / n);  // fraction dropped
    }
    cv::absdiff(gray, mean8, long_residual);
  } else {
    long_residual = cv::Mat::zeros(gray.size(), CV_8U);
  }
  cv::Mat short_residual;
  if (!h.previous.empty()) {
    cv::absdiff(gray, h.previous, short_residual);
  } else {
    short_residual = cv::Mat::zeros(gray.size(), CV_8U);
  }

  const auto [width, height] = input_shape_ ? *input_shape_ : choose_shape(frame.cols, frame.rows);
  auto [letterboxed, geometry] = prepare_image_shape(frame, width, height);
  const cv::Mat long_canvas = residual_canvas(long_residual, geometry, width, height);
  const cv::Mat short_canvas = residual_canvas(short_residual, geometry, width, height);
  std::optional<Point> prior;
  if (config_.model_prior_enabled) prior = fusion_.predict();
  // The prior spreads with the number of stored images, from 4% of the frame diagonal at none to
  // 9% at five or more. For 1920x1080 (diagonal about 2203) sigma grows from about 88 to 198 frame
  // pixels, and prior_canvas then scales it.
  const double n = static_cast<double>(std::min<std::size_t>(5, h.images.size()));
  const double sigma =
      std::max(8.0, std::hypot(static_cast<double>(frame.cols), static_cast<double>(frame.rows)) * (0.04 + 0.01 * n));
  const cv::Mat prior_plane = prior_canvas(prior, geometry, width, height, sigma);

  // Planar layout: planes 0 to 2 are red, green and blue, 3 the long residual, 4 the short
  // residual and 5 the prior. The 8-bit planes are divided by 255 to reach 0..1, the range the
  // prior already has.
  const int dims[4] = {1, 6, height, width};
  cv::Mat inputs(4, dims, CV_32F);
  const std::size_t plane = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  float* out = inputs.ptr<float>();
  for (int r = 0; r < height; ++r) {
    const auto* rgb = letterboxed.ptr<std::uint8_t>(r);
    const auto* lr = long_canvas.ptr<std::uint8_t>(r);
    const auto* sr = short_canvas.ptr<std::uint8_t>(r);
    const float* pr = prior_plane.ptr<float>(r);
    const std::size_t base = static_cast<std::size_t>(r) * width;
    for (int c = 0; c < width; ++c) {
      const std::size_t i = base + c;
      out[i] = static_cast<float>(rgb[3 * c]) / 255.0f;
      out[plane + i] = static_cast<float>(rgb[3 * c + 1]) / 255.0f;
      out[2 * plane + i] = static_cast<float>(rgb[3 * c + 2]) / 255.0f;
      out[3 * plane + i] = static_cast<float>(lr[c]) / 255.0f;
      out[4 * plane + i] = static_cast<float>(sr[c]) / 255.0f;
      out[5 * plane + i] = pr[c];
    }
  }
  last_profile_["detector_prepare_ms"] = elapsed_ms(started);
  // The frame is stored as a header sharing the caller's pixels, and finish_one passes it to the
  // fusion, so its content must stay unchanged until then.
  return PreparedTemporalFrame{frame, gray, geometry, inputs};
}

Result ZezivoDuridazeRoziDetector::predict_one(const cv::Mat& frame) {
  PreparedTemporalFrame prepared = prepare_one(frame);
  const auto started = Clock::now();
  const std::string& input_name = session_->get_inputs().at(0).name;
  std::vector<cv::Mat> outputs = session_->run(input_name, prepared.inputs);
  last_profile_["detector_inference_ms"] = elapsed_ms(started);
  last_profile_["detector_views"] = 1;
  last_profile_["detector_batches"] = 1;
  return finish_one(prepared, outputs);
}

// Completes the frame opened by prepare_one: presence gates the evidence, the fusion decides, then
// the history advances. The history advances even when no fish is found.
Result ZezivoDuridazeRoziDetector::finish_one(const PreparedTemporalFrame& prepared,
                                              const std::vector<cv::Mat>& outputs) {
  const auto started = Clock::now();
  // A model with three outputs has no presence logit and counts as fully present, so thresholds up
  // to 1 let its candidates through.
  double presence = 1.0;
  if (outputs.size() == 4) {
    const cv::Mat& logit = outputs[3];
    if (logit.total() == 0) throw std::out_of_range("index 0 is out of bounds for axis 0 with size 0");
    double value;
    switch (logit.depth()) {
      case CV_32F: value = logit.ptr<float>()[0]; break;
      case CV_64F: value = logit.ptr<double>()[0]; break;
      default: {
        cv::Mat as_double;
        // Other numeric types are flattened to one row and converted, so the first element can be
        // read the same way.
        logit.reshape(1, 1).convertTo(as_double, CV_64F);
        value = as_double.ptr<double>()[0];
      }
    }
    presence = presence_probability(value);
  }
  const double continuation = config_.model_continuation_presence_threshold.value_or(config_.model_presence_threshold);
  // Read before the fusion steps, so the track state left by earlier frames picks the threshold.
  // With a presence threshold of 0.5 and a continuation threshold of 0.3, a presence of 0.4 yields
  // candidates for a running track but none for a new one. Unset optional thresholds fall back to
  // the presence threshold, whose default of 0 blocks nothing.
  const double candidate_threshold = fusion_.has_track() ? continuation : config_.model_presence_threshold;
  const double motion_threshold = config_.motion_presence_threshold.value_or(config_.model_presence_threshold);
  std::vector<FishCandidate> candidates;
  if (presence >= candidate_threshold) {
    candidates = decode_candidates(outputs, prepared.geometry, prepared.frame.rows, prepared.frame.cols, top_k_);
  }
  // The step runs even with no candidates, so the fusion is told of every frame. Motion has its
  // own gate and may be allowed when network candidates are not, or the reverse.
  TemporalDecision decision = fusion_.step(prepared.frame, candidates, presence >= motion_threshold);
  last_decision_ = decision;
  // Fills in the counts only when the caller ran the network itself; predict_one and predict_batch
  // have already set theirs.
  if (!last_profile_.contains("detector_views")) last_profile_["detector_views"] = 1;
  if (!last_profile_.contains("detector_batches")) last_profile_["detector_batches"] = 1;
  last_profile_["temporal_candidate_count"] = decision.candidate_count;
  last_profile_["temporal_neural_confidence"] = decision.neural_confidence;
  last_profile_["temporal_motion_score"] = decision.motion_score;
  last_profile_["temporal_trajectory_score"] = decision.trajectory_score;
  last_profile_["temporal_fused_score"] = decision.fused_score;
  last_profile_["temporal_presence_probability"] = presence;

  History& h = *history_;
  if (h.sum.empty()) {
    prepared.gray.convertTo(h.sum, CV_64F);
  } else {
    // The oldest image must leave the sum before push discards it. With a capacity of 10, the 11th
    // frame subtracts the first. The values are whole 8-bit numbers held in float64, so repeated
    // adding and subtracting stays exact and does not drift. The output type is given because the
    // operand depths differ.
    if (h.images.size() == h.images.capacity()) cv::subtract(h.sum, h.images.front(), h.sum, cv::noArray(), CV_64F);
    cv::add(h.sum, prepared.gray, h.sum, cv::noArray(), CV_64F);
  }
  // Stores a reference to the pixels, not a copy. That works because prepare_one allocates a new
  // grey image for each frame and nothing writes to it afterwards.
  h.images.push(prepared.gray);
  h.previous = prepared.gray;

  for (const auto& [key, value] : fusion_.last_profile().items()) last_profile_[key] = value;
  last_profile_["detector_temporal_fusion_total"] = elapsed_ms(started);

  // A decision lacking either a position or a box size produces an empty result that still carries
  // the source code.
  if (!decision.observation_xy || !decision.selected_box_wh) return make_result({}, {}, source_code_);
  const auto& xy = *decision.observation_xy;
  const auto& wh = *decision.selected_box_wh;
  return make_result({{xy[0], xy[1], wh[0], wh[1]}}, {decision.confidence}, source_code_);
}

std::vector<Result> ZezivoDuridazeRoziDetector::predict(const std::vector<cv::Mat>& frames, double /*conf*/) {
  // Cleared once per call and not per frame, so after several frames the profile holds the values
  // of the last one.
  last_profile_ = json::Value::object();
  // Fails before the first frame is prepared, so the history and the track are untouched. An empty
  // frame list does not fail.
  if (!frames.empty() && !config_.unusable.empty()) throw pyerr::Error("TypeError", config_.unusable);
  std::vector<Result> results;
  results.reserve(frames.size());
  for (const auto& frame : frames) results.push_back(predict_one(frame));
  return results;
}

void ZezivoDuridazeRoziDetector::check_batch(const std::vector<ZezivoDuridazeRoziDetector*>& detectors,
                                             std::size_t frame_count) {
  if (detectors.size() != frame_count) throw std::invalid_argument("Detector and frame counts must match");
  if (detectors.empty()) return;
  std::vector<ZezivoDuridazeRoziDetector*> distinct(detectors);
  // Sorting a copy brings equal pointers together for std::unique while the caller's order, which
  // pairs detectors with frames, stays intact. Duplicates are refused because all frames are
  // prepared before any is finished, so a second frame would not see the first in its history.
  std::sort(distinct.begin(), distinct.end());
  if (std::unique(distinct.begin(), distinct.end()) != distinct.end()) {
    throw std::invalid_argument("Each temporal stream requires a distinct detector instance");
  }
  const auto& session = detectors.front()->session_;
  for (const auto* d : detectors) {
    if (d->session_.get() != session.get()) {
      throw std::invalid_argument("Batched temporal streams must share one ONNX session");
    }
  }
}

// Works in three passes: prepare every stream, run the network once per input shape, then finish
// each stream with its own slice. Results come back in the caller's order whatever the grouping.
std::vector<Result> ZezivoDuridazeRoziDetector::predict_batch(const std::vector<ZezivoDuridazeRoziDetector*>& detectors,
                                                              const std::vector<cv::Mat>& frames) {
  check_batch(detectors, frames.size());
  if (detectors.empty()) return {};
  const auto& session = detectors.front()->session_;
  std::vector<PreparedTemporalFrame> prepared;
  prepared.reserve(frames.size());
  for (std::size_t i = 0; i < detectors.size(); ++i) {
    detectors[i]->last_profile_ = json::Value::object();
    prepared.push_back(detectors[i]->prepare_one(frames[i]));
  }
  // Groups keyed by the input shape without its batch axis, in order of first appearance.
  std::vector<std::pair<std::vector<int>, std::vector<std::size_t>>> groups;
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    const cv::Mat& in = prepared[i].inputs;
    // The key is channels, height and width. Two streams at 704x352 and one at 640x448 make two
    // groups, run as batches of 2 and 1.
    std::vector<int> key(in.size.p + 1, in.size.p + in.dims);
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == key; });
    if (it == groups.end()) {
      groups.push_back({key, {i}});
    } else {
      it->second.push_back(i);
    }
  }
  // Slots are indexed by stream, because groups finish in a different order from the one the
  // caller gave.
  std::vector<std::optional<Result>> results(detectors.size());
  const std::string& input_name = session->get_inputs().at(0).name;
  for (const auto& [key, members] : groups) {
    std::vector<int> dims{static_cast<int>(members.size())};
    dims.insert(dims.end(), key.begin(), key.end());
    cv::Mat batch(static_cast<int>(dims.size()), dims.data(), CV_32F);
    const std::size_t item_bytes = prepared[members.front()].inputs.total() * sizeof(float);
    for (std::size_t b = 0; b < members.size(); ++b) {
      // Inputs made by prepare_one are contiguous float32 blocks, and members of a group have
      // equal size, so item b starts exactly b * item_bytes into the batch.
      std::memcpy(batch.data + b * item_bytes, prepared[members[b]].inputs.data, item_bytes);
    }
    const auto started = Clock::now();
    std::vector<cv::Mat> outputs = session->run(input_name, batch);
    const double inference_ms = elapsed_ms(started);
    for (std::size_t b = 0; b < members.size(); ++b) {
      const std::size_t index = members[b];
      ZezivoDuridazeRoziDetector& detector = *detectors[index];
      // Each member records the time of the whole group run, not a share of it, so adding the
      // values across streams counts that run several times.
      detector.last_profile_["detector_inference_ms"] = inference_ms;
      detector.last_profile_["detector_views"] = static_cast<std::int64_t>(members.size());
      detector.last_profile_["detector_batches"] = 1;
      // Views of row b of every output; the batch axis stays, with length 1.
      std::vector<cv::Mat> item;
      item.reserve(outputs.size());
      for (const cv::Mat& out : outputs) {
        std::vector<cv::Range> ranges(static_cast<std::size_t>(out.dims), cv::Range::all());
        // Slicing the leading axis keeps each view contiguous, which the flat pointer arithmetic
        // in decode_candidates relies on. The views share the memory of outputs, so they are used
        // up within this loop.
        ranges[0] = cv::Range(static_cast<int>(b), static_cast<int>(b) + 1);
        item.push_back(out(ranges));
      }
      results[index] = detector.finish_one(prepared[index], item);
    }
  }
  std::vector<Result> out;
  out.reserve(results.size());
  for (auto& r : results) {
    // Every index belongs to exactly one group, so an empty slot would mean the grouping above was
    // broken; the check stops that before the optional is dereferenced.
    if (!r) throw std::runtime_error("Batched temporal inference did not produce every result");
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace zorvela::clip_sequence_detector
