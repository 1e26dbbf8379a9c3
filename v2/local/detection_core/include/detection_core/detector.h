#pragma once
// Detection records, letterboxing, peak decoding, the single-frame fish
// detector with its tiled mode and fishness verifier, and the loader.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

namespace cv {
class Mat;
}

namespace zorvela::onnx {
class InferenceSession;
}

namespace zorvela::detection_core {

using Box = std::array<double, 4>;  // corner form x1, y1, x2, y2 (or centre form where said)

struct Geometry {
  double scale = 1.0;
  int pad_x = 0;
  int pad_y = 0;
  int resized_width = 0;
  int resized_height = 0;
};

// The detections of one frame; row i of xywh, conf[i] and (when given)
// fishness[i] and sources[i] describe one detection.
struct Boxes {
  std::vector<std::array<float, 4>> xywh;  // centre x, centre y, width, height
  std::vector<float> conf;
  std::vector<float> fishness;  // NaN where not scored; empty when no list was given
  std::vector<std::string> sources;
};

struct Result {
  Boxes boxes;
};

// Builds a result as the records' constructor does: fishness entries that are
// absent become NaN, and a missing or empty fishness list gives no fishness.
Result make_result(std::vector<std::array<float, 4>> xywh, std::vector<float> conf,
                   const std::vector<std::optional<double>>& fishness = {}, std::vector<std::string> sources = {});

// Letterboxes an 8-bit BGR image into a 3 x size x size RGB float tensor in
// [0, 1] at out (the caller's slot, size*size*3 floats), padding with grey 114.
Geometry prepare_image(const cv::Mat& image, int size, float* out);
// prepare_image in its steps, for callers that resize views themselves first:
// the geometry (with prepare_image's errors), whether the view is resized at
// all, the resize, and the tensor (resized: the resize's result, or null to
// resize here).
Geometry letterbox_geometry(const cv::Mat& image, int size);
bool letterbox_resizes(const cv::Mat& image, int size);
void letterbox_resize(const cv::Mat& image, const Geometry& geometry, cv::Mat& resized, bool on_helpers = false);
void write_letterbox(const cv::Mat& image, const Geometry& geometry, int size, float* out, const cv::Mat* resized);
// write_letterbox as size x size x 3 RGB bytes, channels last (the bytes whose / 255 the floats are).
void write_letterbox_bytes(const cv::Mat& image, const Geometry& geometry, int size, std::uint8_t* out,
                           const cv::Mat* resized);

// cv::resize, cut into stripes resized side by side where that gives the
// same bytes (area shrinking by a row ratio in whole eighths); else one call.
// The stripes go to an OpenCV loop, or with on_helpers to threads kept for
// this alone: OpenCV's loops run one at a time in a process, so beside a
// tracker's background model an OpenCV loop here would take one core.
void resize_in_stripes(const cv::Mat& src, cv::Mat& dst, int width, int height, int interpolation,
                       bool on_helpers = false);

// resize_in_stripes' stripes one at a time, for callers that spread them
// over threads of their own: each stripe (stripe_rows rows of dst, a multiple
// of 8) gives one cv::resize's bytes there on its own, in any order and on
// any thread. count() is 0 where the ratio does not stripe (dst untouched);
// otherwise dst is sized (width x height, src's type) here. src and dst
// outlive the stripes.
class ResizeStripes {
 public:
  ResizeStripes(const cv::Mat& src, cv::Mat& dst, int width, int height, int interpolation, int stripe_rows);
  int count() const { return count_; }
  void run(int stripe) const;

 private:
  const cv::Mat* src_;
  cv::Mat* dst_;
  int height_, rows_, interpolation_;
  std::int64_t step_ = 0;
  int count_ = 0;
};

// cv::resize(src, dst, cv::Size(width, height), 0, 0, cv::INTER_AREA)'s bytes, in about half its
// time where an 8-bit three-channel image shrinks by a ratio that is not a
// whole number (the whole frame's view); other cases go to cv::resize.
void area_shrink(const cv::Mat& src, cv::Mat& dst, int width, int height);

// The view to write next from order[from ..]: order[from] when ready, else
// the first ready one after it, moved to order[from] with the views it
// passes one place later, in their order; order[from] when none is ready.
int take_next_ready(std::vector<int>& order, int from, const std::function<bool(int)>& ready);

double iou(const Box& left, const Box& right);

struct ScoredBox {
  Box box;  // corner form, network-input pixels
  double score;
};

// Peaks of one image's heat map (channel 0 of C x H x W), with offsets and
// sizes (2 x H x W each). Among equal scores the lower cell index comes first.
std::vector<ScoredBox> decode_zfd1(const float* heatmap, const float* offset, const float* size, int height, int width,
                                   double confidence, int max_detections, int stride = 4, double nms_iou = 0.5);
// The same on double-precision maps, scored in double precision.
std::vector<ScoredBox> decode_zfd1(const double* heatmap, const double* offset, const double* size, int height,
                                   int width, double confidence, int max_detections, int stride = 4,
                                   double nms_iou = 0.5);

// A window (left, top, right, bottom), right and bottom exclusive.
using Window = std::array<int, 4>;
std::vector<Window> tile_windows(int width, int height, int tile_size, double overlap);

// One detection of one view, in frame pixels (corner form); source "global" or "tile:<i>".
struct ViewDetection {
  Box box;
  double score;
  std::string source;
};
// A fused candidate: centre-form box, best member score, sorted distinct tags joined by "+".
struct Candidate {
  Box xywh;
  double score;
  std::string source;
};

// True when a tile-local corner box lies within margin of one of the tile's
// sides that is not a frame border (such detections are cut by the seam).
bool near_inner_tile_edge(const Box& local, const Window& window, int frame_width, int frame_height, double margin);

// Clusters detections of different views that overlap a higher-scoring head by
// at least duplicate_iou, fuses each cluster by score-weighted corners, and
// keeps the proposal_limit best. A detection that overlaps a head of another
// view by less, but at least same_fish_iou, with each box holding the other's
// centre, is the same fish cut differently by the two views: it joins the
// best such cluster that has no detection of its own view yet.
inline constexpr double kSameFishIou = 0.4;
std::vector<Candidate> fuse_view_detections(std::vector<ViewDetection> entries, double duplicate_iou,
                                            std::int64_t proposal_limit, double same_fish_iou = kSameFishIou);

// What both detector kinds answer.
class Detector {
 public:
  virtual ~Detector() = default;
  virtual std::vector<Result> predict(const std::vector<cv::Mat>& frames, double conf) = 0;
  // Durations in ms under keys ending "_ms", counts under the others; emptied by every predict.
  virtual const json::Value& last_profile() const = 0;
  // Counts of the work the last predict shared or saved (views that really
  // ran, views whose peaks were kept or taken from a shared run), kept apart
  // from the profile, whose counters count every view asked for; emptied by
  // every predict. None for a detector that saves no work.
  virtual const json::Value& last_view_counts() const {
    static const json::Value none = json::Value::object();
    return none;
  }
  virtual const std::string& provider() const = 0;
  virtual std::optional<int> cpu_intra_op_threads() const = 0;
  // Most detections per image (the temporal detector's top_k).
  virtual std::int64_t proposal_limit() const = 0;
};

// Frames from one full pass of every view to the next in the tiled mode (the
// configuration's "full_pass_interval"; a fish that appears away from the
// fish already found is seen within this many frames). The defaults give
// every frame all its views and a result no earlier frame changes: callers
// hand frames that do not follow one another, and a fish found late is a
// wrong track; a caller that wants the saving sets both values itself.
inline constexpr std::int64_t kDefaultFullPassInterval = 1;
inline constexpr double kDefaultViewChangeTolerance = 0.0;

struct FishDetectorOptions {
  std::int64_t expected_objects = 1;
  std::string device = "auto";
  std::optional<std::int64_t> proposal_limit;
  std::string inference_mode = "global";
  std::int64_t tile_size = 512;
  double tile_overlap = 0.3;
  double duplicate_iou = 0.72;
  double tile_edge_margin = 4.0;
  double nms_iou = 0.5;
  std::optional<std::string> verifier_model_path;
  double fishness_threshold = 0.0;
  std::int64_t verifier_input_size = 224;
  double verifier_context_scale = 2.4;
  std::string verifier_policy = "disabled";
  // Tiled mode: every this many frames all views run; on the frames between,
  // only the tiles that hold where the last frames' fish were (1: every view
  // of every frame).
  std::int64_t full_pass_interval = kDefaultFullPassInterval;
  // Tiled mode: a view whose 8 x 8 blocks' mean grey levels all lie within
  // this of the frame its peaks came from keeps those peaks (a camera's noise
  // moves a block's mean far less, a fish's edge far more); 0: only views
  // whose pixels are byte for byte the same.
  double view_change_tolerance = kDefaultViewChangeTolerance;
  // Bytes already read (and hashed) by the loader; else the files are read here.
  std::optional<std::string> model_bytes;
  std::optional<std::string> verifier_bytes;
};

class ZorvelaFishDetector : public Detector {
 public:
  static constexpr int input_size = 512;
  static constexpr int output_stride = 4;

  ZorvelaFishDetector(const std::string& model_path, FishDetectorOptions options = {});
  ~ZorvelaFishDetector() override;

  std::vector<Result> predict(const std::vector<cv::Mat>& frames, double conf) override;
  const json::Value& last_profile() const override { return last_profile_; }
  const json::Value& last_view_counts() const override { return last_view_counts_; }
  const std::string& provider() const override { return provider_; }
  std::optional<int> cpu_intra_op_threads() const override { return cpu_intra_op_threads_; }
  // The last predict's wall by stage, summed over its frames (the profile's
  // entries share work done side by side out over the threads instead): up
  // to the views' pass, the pass itself, and from the pass's end on (fusion
  // and the verifier).
  struct Walls {
    double before_views_ms = 0, views_ms = 0, after_views_ms = 0;
  };
  const Walls& last_walls() const { return last_walls_; }

  // The passes, public for their own tests. known[i], where given and not
  // null, holds view i's peaks from an earlier run on the same pixels: that
  // view is not run again. view_written, where given, is called with view i on
  // the thread that wrote view i's input, right after it did.
  std::vector<Result> predict_global(const std::vector<cv::Mat>& frames, double conf,
                                     const std::vector<const std::vector<ScoredBox>*>* known = nullptr,
                                     std::vector<std::vector<ScoredBox>>* peaks_out = nullptr,
                                     const std::function<void(int)>* view_written = nullptr);
  Result predict_multiscale(const cv::Mat& frame, double conf);
  using Candidate = detection_core::Candidate;
  struct Verified {
    Box xywh;
    double score;
    std::string source;
    std::optional<double> fishness;
  };
  std::vector<Verified> verify_candidates(const cv::Mat& frame, const std::vector<Candidate>& candidates);
  // A view into frame, or a grey verifier_input_size square when nothing is left.
  cv::Mat proposal_context_crop(const cv::Mat& frame, const Box& box) const;
  // Whether the verifier policy asks for a candidate's fishness.
  bool wants_fishness(const Candidate& candidate) const;
  void profile_add(const std::string& key, double elapsed_seconds);

  const std::string& model_path() const { return model_path_; }
  bool explicit_gpu() const { return explicit_gpu_; }
  const std::shared_ptr<onnx::InferenceSession>& session() const { return session_; }
  const std::shared_ptr<onnx::InferenceSession>& verifier_session() const { return verifier_session_; }
  std::int64_t expected_objects() const { return expected_objects_; }
  std::int64_t proposal_limit() const override { return proposal_limit_; }
  const std::string& inference_mode() const { return inference_mode_; }
  std::int64_t tile_size() const { return tile_size_; }
  double tile_overlap() const { return tile_overlap_; }
  double duplicate_iou() const { return duplicate_iou_; }
  double tile_edge_margin() const { return tile_edge_margin_; }
  double nms_iou() const { return nms_iou_; }
  const std::string& verifier_policy() const { return verifier_policy_; }
  double fishness_threshold() const { return fishness_threshold_; }
  std::int64_t verifier_input_size() const { return verifier_input_size_; }
  double verifier_context_scale() const { return verifier_context_scale_; }
  const std::optional<std::string>& verifier_model_path() const { return verifier_model_path_; }
  std::int64_t full_pass_interval() const { return full_pass_interval_; }
  // Whether tiles may come from one run of the network over the frame.
  bool shares_tiles() const { return shared_grid_ > 0; }
  double view_change_tolerance() const { return view_change_tolerance_; }
  // Whether each view's first layer runs on its pixels where they are in
  // the frame (an 8-bit network whose first layer the executor's own kernel
  // runs), instead of on a copy of them in the network's order; the
  // detections are the same either way.
  bool first_layer_in_place() const;
  // Whether tiles of one frame at even places take that first layer's
  // output from one run of it over the frame, made block by block as the
  // tiles need it, with only the row and column a tile's own edge decides
  // made per tile (the layer steps by 2, so such tiles sample the frame on
  // one grid): the same bytes as each tile's own run. By default only where
  // the layer's kernel sums with AVX2's pairs of byte products.
  bool first_layer_shared() const { return first_layer_in_place() && first_layer_shared_; }
  // Every view of every frame, only byte for byte unchanged views kept: each
  // result exactly a fresh detector's, whatever frames came before (for
  // callers that share frames out among detectors, whose tracks must not
  // depend on which detector took which frame).
  void keep_results_exact();
  // A detector of the same checked model files and settings for another
  // thread: its sessions are twins of this one's (nothing read, hashed or
  // parsed again; packed weights shared), its verifier's made only when it
  // first has a crop to score, and its own buffers and memory of earlier frames.
  std::unique_ptr<ZorvelaFishDetector> twin() const;

 private:
  ZorvelaFishDetector(const ZorvelaFishDetector&) = default;
  // Each tile's peaks (in its own network-input pixels) from one run of a
  // fully convolutional network over the whole frame, each tile decoded from
  // its window of the frame's maps; none where that run is not possible.
  std::optional<std::vector<std::vector<ScoredBox>>> shared_tile_peaks(const cv::Mat& frame,
                                                                       const std::vector<Window>& windows, double conf);
  // For a fully convolutional network (decided from the loaded graph), the
  // product of its strides: tiles the size of its input whose corners lie on
  // that grid come from one run over the frame; 0 for other networks. With
  // shared_off_grid_, the other tiles do too. And the frame size the
  // executor last refused for that run.
  int shared_grid_ = 0;
  bool shared_off_grid_ = false;
  std::pair<int, int> shared_refused_{0, 0};
  // The network's first layer where views may run it themselves (null:
  // none), made with the session.
  struct FirstLayer;
  static std::shared_ptr<FirstLayer> make_first_layer(const onnx::InferenceSession& session);
  std::shared_ptr<FirstLayer> first_layer_;
  bool first_layer_in_place_ = true;
  bool first_layer_shared_ = true;
  // The frame's first-layer output the tiles share, kept from call to call.
  std::shared_ptr<std::vector<std::uint8_t>> first_layer_map_;
  // The verifier's output for each box's context crop (centre form boxes);
  // run_seconds: the run's time without the crops' preparation.
  cv::Mat score_crops(const cv::Mat& frame, const std::vector<const Box*>& boxes, double& run_seconds);
  std::string model_path_;
  bool explicit_gpu_ = false;
  std::optional<int> cpu_intra_op_threads_;
  std::shared_ptr<onnx::InferenceSession> session_;
  std::string provider_;
  std::int64_t expected_objects_ = 1;
  std::int64_t proposal_limit_ = 1;
  std::string inference_mode_;
  std::int64_t tile_size_ = 512;
  double tile_overlap_ = 0.3;
  double duplicate_iou_ = 0.72;
  double tile_edge_margin_ = 4.0;
  double nms_iou_ = 0.5;
  std::string verifier_policy_;
  double fishness_threshold_ = 0.0;
  std::int64_t verifier_input_size_ = 224;
  double verifier_context_scale_ = 2.4;
  std::optional<std::string> verifier_model_path_;
  std::shared_ptr<onnx::InferenceSession> verifier_session_;
  // A twin's verifier session is made from this one when first needed.
  std::shared_ptr<onnx::InferenceSession> verifier_origin_;
  json::Value last_profile_ = json::Value::object();
  json::Value last_view_counts_ = json::Value::object();
  Walls last_walls_;
  // Resized views kept from call to call, so a steady run allocates none.
  std::shared_ptr<std::vector<cv::Mat>> resized_views_;
  // The last frame of the tiled mode and its views' peaks: a view whose
  // pixels are byte for byte the same gives the same peaks without a run.
  struct ViewMemory;
  std::shared_ptr<ViewMemory> view_memory_;
  std::int64_t full_pass_interval_ = kDefaultFullPassInterval;
  double view_change_tolerance_ = kDefaultViewChangeTolerance;
};

// What the loader hands the temporal clip detector.
struct TemporalDetectorRequest {
  std::shared_ptr<onnx::InferenceSession> session;
  std::optional<int> cpu_intra_op_threads;
  std::int64_t top_k = 12;
  json::Value fusion_config = json::Value::object();  // only keys that are fusion-settings fields
  std::optional<std::pair<int, int>> input_shape;
  std::string source_code = "mobile_temporal";
};
struct TemporalDetectorModule {
  std::vector<std::string> fusion_fields;  // the fusion settings' field names, in declaration order
  std::function<std::unique_ptr<Detector>(TemporalDetectorRequest)> make;
};
// The temporal detector's library registers itself here when it is loaded.
void register_temporal_detector(TemporalDetectorModule module);

// Checks the model files of a resolved configuration, builds the detector and
// writes what was loaded back into config (only on success).
std::unique_ptr<Detector> load_detection_core(json::Value& config);

}  // namespace zorvela::detection_core
