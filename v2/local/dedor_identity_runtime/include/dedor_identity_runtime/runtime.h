#pragma once
// Detection pass of the adult-shoal lane: arena gate, background body
// detection, identity embeddings, live preview and the detections sidecar.
// No identities are decided here; the group tracker links the sidecar later.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "base/json.h"

namespace cv {
class VideoCapture;
}

namespace zorvela::onnx {
class InferenceSession;
}

namespace zorvela::dedor_identity {

inline constexpr const char* RUNTIME_ID = "zorvela-adult-shoal-side-runtime-v1";
inline constexpr const char* BODY_DETECTOR_ID = "zorvela-background-body-v1-adult-shoal-side";
inline constexpr const char* RODIZA_ENCODER_ID = "zorvela-rodiza-v19-adult-shoal-side";
inline constexpr const char* ARENA_VALIDATION_SCHEMA = "zorvela-arena-validation-v2";
inline constexpr const char* ENCODER_FILE_NAME = "zorvela-rodiza-v19-adult-shoal-side.onnx";

// Error kinds the binding maps onto Python's: ValueError, OverflowError,
// TypeError, FileNotFoundError, InterruptedError; anything else is RuntimeError.
struct InvalidValue : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
  InvalidValue(const std::string& what, std::string cause) : std::invalid_argument(what), cause_(std::move(cause)) {}
  // The underlying failure that the message words, when there is one (raised as
  // the error's __cause__); empty otherwise.
  const std::string& cause() const { return cause_; }

 private:
  std::string cause_;
};
struct Overflow : std::overflow_error {
  using std::overflow_error::overflow_error;
};
struct WrongType : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};
struct FileNotFound : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct Interrupted : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ArenaRect {
  int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  friend bool operator==(const ArenaRect&, const ArenaRect&) = default;
};

// Saved arena text (task key "ramka") to a pixel rectangle of the frame.
ArenaRect arena_rect(const json::Value& task, int width, int height);
double clamp01_text(const std::string& text);

// The fail-closed check that the arena was confirmed for this video. Returns
// the record (parsed from text, or the mapping as given).
json::Value confirmed_arena_validation(const json::Value& task, int source_width, int source_height,
                                       const ArenaRect& rect);

// What the detector keeps of a body instead of its crop when the identity
// network reads the crop only through an average pool whose windows tile it:
// each window's mean of the crop's bytes, taken from the cut-out the crop
// is resized from with the weights of that resize, unrounded; and the
// cut-out itself, from which the crop can still be made.
struct CropMeans {
  int rows = 0, cols = 0;    // the pool's window
  std::vector<float> means;  // R, G, B planes of (224 / rows) x (224 / cols)
  cv::Mat cutout;            // the turned body on grey; empty: the crop is all grey
};

// A body's own pixels as the detector found them, in its box of the
// detector's working image: its outline, the strict mask and the blurred
// difference under it (all box-sized), so that a later step can still cut it.
struct BodyPixels {
  cv::Rect box;
  cv::Mat component, strict, difference;
};

struct BodyCandidate {
  double x = 0, y = 0, width = 0, height = 0;
  double center_x = 0, center_y = 0;
  double score = 0;
  cv::Mat appearance_image;  // 224 x 224 BGR; empty when crop_means stands for it
  std::shared_ptr<const CropMeans> crop_means;
  std::shared_ptr<const BodyPixels> pixels;  // none for bodies made elsewhere
  // appearance_image, or when only crop_means was kept the crop made from its cut-out.
  cv::Mat appearance() const;
};

class BackgroundBodyDetector {
 public:
  BackgroundBodyDetector(const cv::Mat& background, std::int64_t expected_animals, double scale = 1.0);
  std::vector<BodyCandidate> detect(const cv::Mat& original_crop) const;
  // Each frame's passes, and its bodies one after another, stay on the
  // thread that detects it. The same bodies either way.
  void keep_on_calling_thread(bool keep) { calling_thread_only_ = keep; }
  // Given a pool's window (rows, columns) that tiles the crop, bodies come
  // with their crop's window means (BodyCandidate::crop_means) instead of
  // the crop; nullopt (the default): with the crop.
  void keep_crop_means(std::optional<std::pair<int, int>> window);
  // Seen from above, animals that touch lie side by side, both bodies whole
  // in one blob, so it is cut along their axes at any size while animals
  // are missing. Off (the default): from the side one fish passes in front
  // of another and hides part of it; only thin animals are cut so.
  void seen_from_above(bool above) { from_above_ = above; }
  bool from_above() const { return from_above_; }
  static cv::Mat appearance_image(const cv::Mat& image, const cv::Mat& component,
                                  const std::vector<cv::Point>& contour);
  // The same body's crop window means and cut-out (see CropMeans).
  static CropMeans appearance_means(const cv::Mat& image, const cv::Mat& component,
                                    const std::vector<cv::Point>& contour, int rows, int cols);
  // Fish known to lie in one blob, each as an ellipse of its own size where
  // it is thought to be (in the crop's pixels): the ellipses are moved and
  // turned until together they cover the blob's strict pixels best, near
  // where they were thought to be, and each of the blob's pixels goes to the
  // ellipse it lies deepest in; every share becomes a candidate of its own,
  // centred on its ellipse, with its own crop. Empty unless every share is
  // fish-like; the blob must be a candidate this detector found in
  // original_crop, with its pixels. Given fitted, the ellipses as they came out.
  // Given groups (one per line, numbered from 0), the shares of the lines in
  // one group stay one candidate, centred where its pixels are.
  struct BodyLine {
    cv::Point2d centre, dir;  // dir: unit, along the body
    double half = 0;          // half its length
    double half_width = 0;
  };
  std::vector<BodyCandidate> cut_between(const cv::Mat& original_crop, const BodyCandidate& blob,
                                         const std::vector<BodyLine>& lines, std::vector<BodyLine>* fitted = nullptr,
                                         const std::vector<int>* groups = nullptr) const;
  double scale() const { return scale_; }
  std::int64_t expected_animals() const { return expected_animals_; }
  const cv::Mat& background() const { return background_; }

 private:
  double scale_;
  std::int64_t expected_animals_;
  cv::Mat background_;
  cv::Mat background_lab_;  // 8-bit Lab; differences are taken in int
  bool calling_thread_only_ = false;
  // Which detector this is: a thread's last frame stands in for the next one's
  // unchanged pixels only against the same background.
  std::uint64_t id_ = 0;
  bool from_above_ = false;
  std::optional<std::pair<int, int>> mean_window_;
};

// Follows the bodies of a clip's frames in their order, so that fish that
// went into one blob come out of it as bodies of their own: where the blob a
// frame shows holds the places two (or three) bodies of the frames before
// are heading for, the count is short and the blob is larger than either
// body was alone, it is cut between them (BackgroundBodyDetector::cut_between).
// The bodies it follows are only the detector's: no identity is decided.
class MergeFollower {
 public:
  explicit MergeFollower(std::int64_t expected_animals) : expected_(expected_animals) {}
  // A candidate's place, axis, half length and area in the crop's pixels.
  struct Measure {
    cv::Point2d centre, dir{1, 0};
    double half = 0, half_width = 0, area = 0;
  };
  // Each candidate's measure: its own pixels alone decide it.
  static std::vector<Measure> measure(const BackgroundBodyDetector& detector,
                                      const std::vector<BodyCandidate>& candidates);
  // The frame's candidates as the detector gave them, cut where that holds;
  // from: for each candidate after, the index it had before, or -1 for a
  // share of a cut blob. False (and the candidates untouched) when none was cut.
  // measured: measure(detector, candidates), made here when not given.
  bool follow(const BackgroundBodyDetector& detector, const cv::Mat& original_crop,
              std::vector<BodyCandidate>& candidates, std::vector<int>& from,
              const std::vector<Measure>* measured = nullptr);

 private:
  struct Followed {
    cv::Point2d centre, velocity, dir;
    double half = 0, half_width = 0, alone_area = 0;
    int unseen = 0;  // frames since it was last found
    int found = 0;   // frames it was found in
    int hidden = 0;  // frames on end it was followed inside a blob left whole
    int cut = 0;     // 1 when it was cut out of a blob in the last frame
  };
  std::int64_t expected_;
  std::vector<Followed> followed_;
  double typical_area_ = 0;
};

// Whether the task's scientific profile films its animals from above, dark
// on a lit floor: its view, the profile id's second word ("adult-top-...")
// is "top". A side view, or a task naming no profile, says nothing.
bool animals_darker_than_floor(const json::Value& task);

// The 8-bit Lab image of a BGR image (cv::cvtColor's bytes) and the largest
// of its three channels' absolute differences from background_lab, in one pass.
// Spread over OpenCV's pool unless on_calling_thread.
void lab_difference(const cv::Mat& bgr, const cv::Mat& background_lab, cv::Mat& lab, cv::Mat& difference,
                    bool on_calling_thread = false);
// The same for a frame after `previous` (bgr's size and type), lab and
// difference holding previous's results against background_lab: only the
// pixels that changed are converted again, and previous takes bgr's bytes.
// Pixels are compared and converted again in runs of kChangedRun along a
// row; given changed, it comes back 8-bit, a byte for each run of each row
// (columns kChangedRun * k on), 1 where the run was converted again, else 0.
constexpr int kChangedRun = 16;
void lab_difference_since(const cv::Mat& bgr, const cv::Mat& background_lab, cv::Mat& previous, cv::Mat& lab,
                          cv::Mat& difference, bool on_calling_thread = false, cv::Mat* changed = nullptr);

// cv::GaussianBlur(src, dst, Size(5, 5), 0)'s bytes for an 8-bit image.
// Given changed (runs of src's rows as lab_difference_since marks them),
// dst holds the blur of src as it was before those runs changed, and only
// the pixels they reach are computed again.
void blur_5x5(const cv::Mat& src, cv::Mat& dst, const cv::Mat* changed = nullptr, bool on_calling_thread = false);

// warpAffine(src, forward, mask's size, INTER_CUBIC, BORDER_CONSTANT, fill)
// computed only where mask is above 0 and written there into dst (src's
// type, mask's size); dst's other pixels stay. The library's bytes: its
// fixed-point source positions, sampled by its own remap. With an origin,
// mask and dst are the window at that point of the whole warp's output.
void warp_cubic_under_mask(const cv::Mat& src, const cv::Mat& forward, const cv::Mat& mask, const cv::Scalar& fill,
                           cv::Mat& dst, cv::Point origin = {});

// warpAffine(src, dst, forward, size, INTER_NEAREST, BORDER_CONSTANT, 0)'s
// bytes for an 8-bit one-channel src, as the library's fixed point places
// them. Given set, dst is left alone and set takes the box around the
// pixels above 0 the warp would give (empty when none). With an origin,
// dst is the window of that size at that point of the whole warp's output.
void warp_nearest_u8(const cv::Mat& src, const cv::Mat& forward, cv::Size size, cv::Mat& dst, cv::Rect* set = nullptr,
                     cv::Point origin = {});

// resize(src, size, INTER_CUBIC)'s bytes for an 8-bit image enlarged in both
// directions, computed faster where src is the uniform grey value.
void resize_cubic_over_grey(const cv::Mat& src, cv::Size size, std::uint8_t grey, cv::Mat& dst);

// NumPy's percentile(values, q) by linear interpolation over an 8-bit image;
// spread over OpenCV's pool unless on_calling_thread.
double percentile_u8(const cv::Mat& image, double q, bool on_calling_thread = false);

// The body detector's masks of one frame's blurred difference, each the
// bytes of its whole-image passes: the strict mask (at or above `threshold`,
// from the 96th percentile, border cleared, opened 3 x 3 then closed 7 x 5)
// with its outer contours, and the soft mask's (at or above the soft
// threshold, border cleared, closed 5 x 5) components with their stats.
// Only the boxes around blocks of the frame that reach a threshold are
// worked, so the buffers are kept from call to call: each call leaves the
// previous one's results overwritten.
struct FrameMasks {
  double threshold = 0, soft_threshold = 0;
  cv::Mat mask;  // 255 / 0
  std::vector<std::vector<cv::Point>> contours;
  cv::Mat soft_labels, soft_stats;  // CV_32S, as connectedComponentsWithStats gives them
  int label_count = 0;
  // Where the last call wrote, cleared by the next one; the rest is 0.
  cv::Mat soft_mask;
  std::vector<cv::Rect> mask_boxes, soft_boxes, next_boxes, label_boxes;
  std::vector<std::vector<cv::Point>> box_contours;
  std::vector<std::uint8_t> block_max, column_max;
};
void frame_masks(const cv::Mat& blurred, bool on_calling_thread, FrameMasks& out);

// The sample positions a background is spread over unless told otherwise.
inline constexpr int kBackgroundSampleCount = 151;

// Per-pixel median of the arena over a few frames spread over the sample
// positions (at most seven, each once), read in one pass (seeking only over
// long stretches); fails when fewer of the sample_count positions than a
// third of it (at least 15) lie within the frames that could be read. A few
// frames rather than every position counted as often as it is named: on the
// real guppies the shoal lane's IDF1 is 0.933 this way and 0.853 the other
// (bench_group_tracker, BM_ShoalLaneVsThresholdRealGuppies).
cv::Mat build_background(cv::VideoCapture& capture, const ArenaRect& rect, std::int64_t frame_count,
                         int sample_count = kBackgroundSampleCount);
// The same, where `video` is the capture's file: the pass seeks to a sample
// wherever the clip's key frames let the seek skip decoding frames before it
// (OpenCV's seek gives the frames reading through gives, so the background is
// the same). Given samples, it comes back with the arena crops of a few of
// those frames spread over the clip, whose bodies tell the animals' shade.
cv::Mat build_background(cv::VideoCapture& capture, const std::string& video, const ArenaRect& rect,
                         std::int64_t frame_count, std::vector<cv::Mat>* samples = nullptr,
                         int sample_count = kBackgroundSampleCount);
// The sample positions build_background spreads its frames over.
std::vector<std::int64_t> background_positions(std::int64_t frame_count, int sample_count = kBackgroundSampleCount);
// Median of the kept crops (even count: mean of the middle two, truncated).
cv::Mat median_of(const std::vector<cv::Mat>& crops);

class RodiZaOnnxEncoder {
 public:
  explicit RodiZaOnnxEncoder(const std::string& model_path, const std::string& compute_mode = "auto");
  ~RodiZaOnnxEncoder();
  // N x 256 float32, one row per candidate; one inference for the whole batch.
  cv::Mat encode(const std::vector<BodyCandidate>& candidates);
  const std::vector<std::string>& providers() const { return providers_; }
  const std::string& sha256() const { return sha256_; }
  const std::string& model_path() const { return model_path_; }
  // The name of the session's first input, which each batch is fed under.
  const std::string& input_name() const { return input_name_; }
  bool require_cuda() const { return require_cuda_; }
  std::size_t network_count() const;
  // Whether the network runs on the project's executor (on the CPU) rather
  // than on OpenCV's DNN module.
  bool on_executor() const;
  // Whether crops go in as the network's first average pool's output,
  // computed straight from their bytes (a network on the executor whose
  // input only such a pool reads, its windows tiling the crop), rather than
  // as whole normalised planes. Off: always whole planes (the same
  // embeddings; for comparing the two).
  bool pools_crops() const { return pooler_ != nullptr && pool_crops_; }
  void set_pool_crops(bool on) { pool_crops_ = on; }
  // The pool's window (rows, columns) while crops go in pooled: a body
  // whose crop_means has that window goes in from its means, without its
  // crop; any other body from its crop (made from its cut-out if need be).
  std::optional<std::pair<int, int>> crop_means_window() const;

 private:
  bool require_cuda_ = false;
  class CropPooler;
  std::shared_ptr<const CropPooler> pooler_;
  std::pair<int, int> pool_window_{0, 0};
  bool pool_crops_ = true;
  std::shared_ptr<onnx::InferenceSession> session_;
  std::string input_name_;
  std::vector<std::string> providers_;
  std::string model_path_;
  std::string sha256_;
};

struct PreviewTrack {
  std::int64_t track_id = 0;
  cv::Point2d center;
  cv::Point2d velocity;
  std::vector<float> embedding;
  std::vector<cv::Point> trail;
  std::int64_t missed = 0;
  // What a binding keeps beside the fields (its scripts' own objects for them).
  std::shared_ptr<void> held;
};

using PreviewAssignment = std::pair<const BodyCandidate*, std::shared_ptr<PreviewTrack>>;

class LivePreviewIdentityTracker {
 public:
  static const std::array<cv::Scalar, 8> COLORS;
  LivePreviewIdentityTracker(const ArenaRect& arena_rect, std::int64_t expected_animals, std::int64_t max_missed = 18,
                             std::int64_t trail_length = 90);
  // embeddings: one row per candidate (float32, any row count).
  std::vector<PreviewAssignment> update(const std::vector<BodyCandidate>& candidates, const cv::Mat& embeddings,
                                        cv::Point offset);
  static cv::Scalar color(std::int64_t track_id);
  static std::vector<float> normalise_embedding(const float* row, std::size_t n);

  double distance_gate() const { return distance_gate_; }
  std::int64_t expected_animals() const { return expected_animals_; }
  std::int64_t max_missed() const { return max_missed_; }
  std::int64_t trail_length() const { return trail_length_; }
  const std::map<std::int64_t, std::shared_ptr<PreviewTrack>>& tracks() const { return tracks_; }
  // For a holder that keeps the mapping itself and hands it back before each update.
  std::map<std::int64_t, std::shared_ptr<PreviewTrack>>& tracks() { return tracks_; }
  std::int64_t next_track_id() const { return next_track_id_; }
  // A track numbered next, at center (source pixels), its embedding normalised.
  std::shared_ptr<PreviewTrack> new_track(cv::Point2d center, std::vector<float> embedding);

 private:
  double distance_gate_;
  std::int64_t expected_animals_, max_missed_, trail_length_;
  std::map<std::int64_t, std::shared_ptr<PreviewTrack>> tracks_;
  std::int64_t next_track_id_ = 1;
};

cv::Mat draw_live_preview(const cv::Mat& frame, const ArenaRect& rect,
                          const std::vector<PreviewAssignment>& assignments, std::int64_t frame_number);

// Sidecar text forms: Python's float repr, round(x, 7), the compact embedding array.
std::string sidecar_float(double value);
double round7(double value);
std::string appearance_json(const float* row, std::size_t n);
std::string csv_field(const std::string& text);
const std::vector<std::string>& sidecar_columns();

struct RunRequest {
  json::Value task_data;
  std::string fish_root;
  std::string detections_path;
  std::function<void(std::int64_t processed, std::int64_t frame_count, double fps)> progress;
  std::function<bool()> cancelled;
  // Gets a producer of the overlay image, valid only during the call.
  std::function<void(const std::function<cv::Mat()>& make_preview)> preview_frame;
  // Gets the detections file's text as it is written, a frame's rows at a
  // time (the header with the first), in the file's order, on the caller's
  // thread.
  std::function<void(std::string text)> sidecar_text;
};

// The 14-key summary in its fixed order.
json::Value run_native_school_identity_video(const RunRequest& request);

}  // namespace zorvela::dedor_identity
