#include "larva_plate_runtime/run.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "base/atomic_file.h"
#include "base/digest.h"
#include "base/path_id.h"
#include "base/pyvalue.h"
#include "base/track_paths.h"
#include "common/onnx_session.h"
#include "common/pypath.h"
#include "common/read_ahead.h"
#include "common/track_writer.h"
#include "common/video_file.h"
#include "common/wanted_frames.h"
#include "detection_core/runtime.h"
#include "larva_plate_runtime/background.h"
#include "larva_plate_runtime/flow.h"
#include "larva_plate_runtime/inference.h"
#include "larva_plate_runtime/manifest.h"
#include "larva_plate_runtime/motion_guard.h"
#include "larva_plate_runtime/network_input.h"
#include "larva_plate_runtime/network_places.h"
#include "larva_plate_runtime/pose.h"
#include "larva_plate_runtime/prepared_video.h"
#include "larva_plate_runtime/preview.h"
#include "larva_plate_runtime/track_record.h"
#include "larva_plate_runtime/well_parts.h"

namespace zorvela::larva_plate {

namespace stdfs = std::filesystem;

namespace {

constexpr const char* kStageExact = "preparing_exact_detector_canvas";
constexpr const char* kStageBackground = "preparing_noncausal_background";
constexpr const char* kStageFrames = "v57_full_frame_body_and_motion_guard";
// Threads that clean the anchors' backgrounds beside the first frames.
constexpr int kCleaningThreads = 6;

bool missing(const json::Value& task, const char* key) {
  return !task.is_object() || !task.contains(key) || !py::truthy(task.at(key));
}

std::string text_or(const json::Value& task, const char* key, const std::string& fallback) {
  return missing(task, key) ? fallback : task_text(task.at(key));
}

std::string path_text(const std::string& p) { return pypath::text(p); }
std::string stem_of(const std::string& p) { return pypath::stem(p); }

json::Value telemetry_base() {
  json::Value t = json::Value::object();
  t["fry_plate_detector_profile_id"] = detection_core::FRY_PLATE_POSE_V57_ID;
  return t;
}

bool text_member_is(const json::Value& row, const char* key, const char* value) {
  return row.is_object() && row.contains(key) && row.at(key).is_string() && row.at(key).get<std::string>() == value;
}

bool found(const json::Value& row) { return row.is_object() && row.contains("found") && py::truthy(row.at("found")); }

std::int64_t truncated(double v) { return std::isfinite(v) ? static_cast<std::int64_t>(v) : 0; }

}  // namespace

int session_threads(const json::Value& task) {
  const unsigned n = std::thread::hardware_concurrency();
  const std::int64_t fallback = std::min<std::int64_t>(8, std::max<std::int64_t>(1, n == 0 ? 1 : n));
  std::int64_t threads = fallback;
  if (task.is_object() && task.contains("fry_pose_v57_cpu_threads") && !task.at("fry_pose_v57_cpu_threads").is_null()) {
    const json::Value& v = task.at("fry_pose_v57_cpu_threads");
    // A text is a decimal integer: int() alone would also read digit-group underscores.
    const bool underscored = v.is_string() && v.get_ref<const std::string&>().find('_') != std::string::npos;
    if (v.is_number() || v.is_boolean() || (v.is_string() && !underscored)) {
      if (const auto converted = py::to_int(v)) threads = *converted;
    }
  }
  return static_cast<int>(std::max<std::int64_t>(1, std::min<std::int64_t>(16, threads)));
}

namespace {

// The model file, checked against the product's size and hash; hashed and
// built from the same bytes, so the file is read once.
struct VerifiedModel {
  std::string bytes, sha256;
};

VerifiedModel verified_model(const RunRequest& rq) {
  const stdfs::path model_path =
      stdfs::path(rq.fish_root) / "detectors" / detection_core::FRY_PLATE_POSE_V57_MODEL_FILE;
  std::error_code ec;
  if (!stdfs::is_regular_file(model_path, ec) ||
      static_cast<std::int64_t>(stdfs::file_size(model_path, ec)) != rq.integrity.bytes || ec)
    throw std::runtime_error("Zoza-larva Plate V57 model is missing or has the wrong size");
  VerifiedModel model;
  model.bytes = fs::read_file(model_path.string());
  model.sha256 = sha256_hex(model.bytes);
  if (model.sha256 != rq.integrity.sha256)
    throw std::runtime_error("Zoza-larva Plate V57 model hash does not match the product contract");
  return model;
}

// The run's one network session on the device the task asks for: every
// frame's network runs on it.
struct DetectorSession {
  std::vector<std::string> providers;
  onnx::SessionOptions options;
  std::shared_ptr<onnx::InferenceSession> session;
  std::string provider, input_name;
};

DetectorSession open_detector_session(const json::Value& task, std::string model_bytes) {
  DetectorSession d;
  std::string requested = text_or(task, "detector_device", "auto");
  std::transform(requested.begin(), requested.end(), requested.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::vector<std::string> offered = onnx::available_providers();
  const std::set<std::string> available(offered.begin(), offered.end());
  const bool explicit_gpu = requested == "gpu" || requested == "cuda" || requested == "cuda:0" || requested == "0";
  const bool wants_gpu = explicit_gpu || requested == "auto";
  if (wants_gpu) detection_core::prepare_cuda_runtime(explicit_gpu);
  const bool cuda_offered = available.count(onnx::kCudaProvider) > 0;
  if (explicit_gpu && !cuda_offered)
    throw std::runtime_error("GPU detector runtime was requested, but ONNX Runtime CUDA is unavailable");
  if (wants_gpu && cuda_offered) d.providers = {onnx::kCudaProvider, onnx::kCpuProvider};
  else d.providers = {onnx::kCpuProvider};
  d.options.log_severity_level = 3;
  // The run keeps other threads of its own busy while the network runs (reading
  // ahead, the other frames' stages, the wells' records): idle helpers of the
  // session sleep at once rather than poll for the next step.
  d.options.add_session_config_entry("session.intra_op.allow_spinning", "0");
  if (d.providers.front() == onnx::kCpuProvider) d.options.intra_op_num_threads = session_threads(task);
  d.session = std::make_shared<onnx::InferenceSession>(std::move(model_bytes), d.options, d.providers);
  d.provider = d.session->get_providers().front();
  if (explicit_gpu && d.provider != onnx::kCudaProvider)
    throw std::runtime_error("GPU detector runtime was requested, but CUDA session initialization failed");
  d.input_name = d.session->get_inputs().at(0).name;
  return d;
}

// The video the detector reads: the source itself, or a source off the
// canvas's size first prepared onto it; its frames, rates and transforms.
struct DetectorVideo {
  std::unique_ptr<VideoReader> capture;
  double fps = 0, detector_fps = 0;
  std::int64_t source_total = 0, total = 0, width = 0, height = 0;
  FrameTransform transform, decode_transform;
  std::optional<PreparedVideo> prepared;
};

DetectorVideo open_detector_video(const RunRequest& rq, const OpenVideoFn& open, const std::string& video_path) {
  const json::Value& task = rq.task;
  DetectorVideo v;
  std::unique_ptr<VideoReader>& capture = v.capture;
  // A caller's own reader is kept from a clip that would crash it, as ours is.
  if (rq.open_video)
    if (auto refusal = video::cropped_picture_refusal(video_path)) throw std::runtime_error(*refusal);
  capture = open(video_path);
  const double fps = capture ? std::max(0.0, capture->fps()) : 0.0;
  const std::int64_t source_total = capture ? truncated(capture->frame_count()) : 0;
  const std::int64_t width = capture ? truncated(capture->width()) : 0;
  const std::int64_t height = capture ? truncated(capture->height()) : 0;
  if (!(fps > 0) || source_total < 4 || width <= 0 || height <= 0) {
    capture.reset();
    throw std::runtime_error("Zoza-larva plate video metadata is invalid");
  }
  v.fps = fps, v.source_total = source_total, v.width = width, v.height = height;
  const FrameTransform transform = frame_transform(width, height);
  v.transform = transform;
  v.decode_transform = transform;
  v.detector_fps = fps;
  v.total = source_total;
  if (transform.scale != 1.0) {
    if (rq.progress) {
      json::Value t = telemetry_base();
      t["detector_frame_preprocessing"] = FRAME_PREPROCESSING_ID;
      rq.progress(0, source_total, fps, kStageExact, t);
    }
    capture.reset();
    v.prepared = prepare_exact_detector_video({video_path, transform, task, rq.v2_root, rq.cancelled});
    capture = open(v.prepared->path);
    const std::int64_t pw = capture ? truncated(capture->width()) : 0, ph = capture ? truncated(capture->height()) : 0;
    v.total = capture ? truncated(capture->frame_count()) : 0;
    v.detector_fps = capture ? std::max(0.0, capture->fps()) : 0.0;
    if (pw != CANVAS_WIDTH || ph != CANVAS_HEIGHT || v.total < 4 || v.total > source_total || !(v.detector_fps > 0)) {
      capture.reset();
      throw std::runtime_error("fry_plate_v57_prepared_video_contract_invalid");
    }
    v.decode_transform = frame_transform(CANVAS_WIDTH, CANVAS_HEIGHT);
  }
  return v;
}

// Each well's track name under the project's folder, and its writer.
struct WellTracks {
  std::string source_video_id;
  std::vector<std::string> variants;
  stdfs::path root;
  std::vector<std::unique_ptr<track_file::TrackWriter>> writers;
};

WellTracks well_tracks(const json::Value& task, const std::string& video_path, const std::vector<Well>& wells,
                       const std::string& v2_root) {
  WellTracks t;
  const std::size_t n = wells.size();
  const std::string project_id = text_or(task, "project_ident", "unknown");
  std::string& source_video_id = t.source_video_id;
  if (!missing(task, "source_video_ident")) source_video_id = task_text(task.at("source_video_ident"));
  else if (!missing(task, "video_ident")) source_video_id = task_text(task.at("video_ident"));
  else source_video_id = stem_of(video_path);
  require_safe_path_component(project_id, "project id");
  require_safe_path_component(source_video_id, "source video id");
  std::vector<std::string>& variants = t.variants;
  std::set<std::string> distinct;
  for (const auto& w : wells) {
    variants.push_back(track_file::variant_id(source_video_id, w.id, static_cast<long long>(n)));
    // Two wells on one name would share one partial file and mix their rows.
    if (!distinct.insert(variants.back()).second)
      throw InvalidValue("fry_plate_v57_well_track_names_coincide: " + variants.back());
  }
  t.root = track_paths::project_folder(v2_root, project_id);
  stdfs::create_directories(t.root);
  for (const auto& v : variants)
    t.writers.push_back(std::make_unique<track_file::TrackWriter>(track_paths::track_file_at(t.root, v)));
  return t;
}

// The run's summary for its caller.
json::Value run_result(const DetectorVideo& video, std::int64_t total, double elapsed, const std::string& provider,
                       const std::string& model_sha256, const WellTracks& tracks,
                       const std::vector<std::int64_t>& valid_counts, const json::Value& counts,
                       const Backgrounds& bg) {
  const std::size_t n = tracks.variants.size();
  const double fps = video.fps, detector_fps = video.detector_fps;
  const std::int64_t width = video.width, height = video.height;
  const FrameTransform& transform = video.transform;
  const std::optional<PreparedVideo>& prepared = video.prepared;
  const std::string& source_video_id = tracks.source_video_id;
  const std::vector<std::string>& variants = tracks.variants;
  json::Value r = json::Value::object();
  r["runtime_version"] = RUNTIME_VERSION;
  r["status"] = "completed";
  r["source_video_id"] = source_video_id;
  r["frame_count"] = total;
  r["well_count"] = static_cast<std::int64_t>(n);
  r["inference_batches"] = total;
  r["frames_per_second"] = static_cast<double>(total) / elapsed;
  r["well_inferences_per_second"] = static_cast<double>(total * static_cast<std::int64_t>(n)) / elapsed;
  r["elapsed_seconds"] = elapsed;
  r["source_fps"] = fps;
  r["provider"] = provider;
  r["model_id"] = detection_core::FRY_PLATE_POSE_V57_ID;
  r["model_sha256"] = model_sha256;
  r["decoder"] = DECODER_ID;
  r["frame_preprocessing"] = FRAME_PREPROCESSING_ID;
  r["source_shape"] = json::Value::array({height, width});
  r["resized_shape"] = json::Value::array({transform.resized_height, transform.resized_width});
  r["canvas_shape"] = json::Value::array({CANVAS_HEIGHT, CANVAS_WIDTH});
  r["preprocessing_scale"] = json::Value::array({transform.scale_x(), transform.scale_y()});
  r["preprocessing_offset"] = json::Value::array({transform.offset_x, transform.offset_y});
  r["detector_processing_fps"] = detector_fps;
  r["prepared_video_sha256"] = prepared ? json::Value(prepared->prepared_sha256) : json::Value(nullptr);
  r["preprocessing_cache_hit"] = prepared ? json::Value(prepared->cache_hit) : json::Value(nullptr);
  json::Value ids = json::Value::array();
  for (const auto& v : variants) ids.push_back(v);
  r["track_ids"] = std::move(ids);
  json::Value coverage = json::Value::array();
  for (const auto v : valid_counts) coverage.push_back(static_cast<double>(v) / static_cast<double>(total) * 100.0);
  r["valid_coverage_pct_by_well"] = std::move(coverage);
  r["technical_counts"] = counts;
  r["background_anchor_count"] = static_cast<std::int64_t>(bg.anchors.size());
  json::Value samples = json::Value::array();
  for (const auto s : bg.sample_indices) samples.push_back(s);
  r["full_video_background_samples"] = std::move(samples);
  return r;
}

// The run's technical counts by name: none yet, but the frames the source's
// count claims beyond the detector video's.
json::Value initial_counts(std::int64_t source_total, std::int64_t total) {
  json::Value counts = json::Value::object();
  for (const char* key : {"unknown", "segment_breaks", "ring_cuts", "contrast_component_selections", "flash_rejections",
                          "background_fallbacks"})
    counts[key] = 0;
  counts["source_frame_count_metadata_overcount"] = std::max<std::int64_t>(0, source_total - total);
  return counts;
}

void add_count(json::Value& counts, const char* key, std::int64_t by = 1) {
  counts[key] = counts[key].get<std::int64_t>() + by;
}

// The run's session warmed while the backgrounds are read, and the frames'
// output sets it writes.
struct SessionWarming {
  // The plain frame is let go only at the end: freed this early, a block
  // its size would lift the allocator's bound for fresh mappings, and the
  // run's frames would then stay in its heaps after they go.
  std::shared_ptr<const cv::Mat> plain;
  // The frames' outputs, first written by the warming runs.
  NetworkOutputs outputs;
  // Before the jobs: they may still be at it while the jobs end.
  std::optional<std::latch> together;
  std::vector<std::unique_ptr<video::SideJob>> warming;
};

// The session is run on a plain frame of the canvas's shape while the
// backgrounds are read, as the frames' runs go: `side_by_side` runs at once
// on one thread each, so each of the session's executors the frames will
// run on has its programs, buffers and first outputs in place. A warming
// that failed is left to the first frame, which meets the failure as before.
void start_warming(SessionWarming& warm, const DetectorSession& detector, int side_by_side) {
  warm.plain = std::make_shared<const cv::Mat>(CANVAS_HEIGHT, CANVAS_WIDTH, CV_8UC1, cv::Scalar(0));
  // Every job's thread made before any starts: a started one waits for the rest.
  for (int k = 0; k < side_by_side; ++k) warm.warming.push_back(std::make_unique<video::SideJob>());
  warm.together.emplace(side_by_side);
  for (auto& job : warm.warming) {
    job->start([&warm, &detector, side_by_side] {
      // Started together, the runs overlap and each takes an executor of its own.
      warm.together->arrive_and_wait();
      try {
        std::optional<onnx::ThreadBudget> budget;
        if (side_by_side > 1) budget.emplace(1);
        run_on_frame(*detector.session, detector.input_name, NetworkFrame{*warm.plain, *warm.plain, *warm.plain},
                     &warm.outputs);
      } catch (...) {
      }
    });
  }
}

// The backgrounds' samples. A clip whose canvas frames fit the request's
// bound is kept whole from here, each frame decoded once. A longer one's sample frames are read by more readers of the
// same file side by side, each its share (the frames are most of the video, and nothing else runs yet): eight more, or
// one for each further processor but two, up to thirteen more; they are closed on `tidy`.
Backgrounds read_backgrounds(const RunRequest& rq, const OpenVideoFn& open, const DetectorVideo& video,
                             const std::string& video_path, const std::vector<Box>& boxes, video::SideJob& tidy) {
  const std::int64_t keep_up_to =
      static_cast<std::int64_t>(rq.kept_frame_bytes / (std::size_t{CANVAS_WIDTH} * CANVAS_HEIGHT));
  const std::string source = video.prepared ? video.prepared->path : video_path;
  std::vector<std::unique_ptr<VideoReader>> readers;
  std::vector<VideoReader*> more;
  const int processors = static_cast<int>(std::thread::hardware_concurrency());
  int more_readers = std::clamp(processors - 2, 8, 13);
  // The further readers of a clip kept whole whose frames are each coded on
  // their own seek without decoding the frames before: more runs, each
  // shorter, and none decoding a stretch twice.
  const bool intra = !rq.open_video && video.total <= keep_up_to && video::intra_frames_clip(source, video.total);
  if (intra) more_readers = video::intra_clip_runs(video.total, processors) - 1;
  else if (video.total <= keep_up_to) {
    // A clip kept whole is decoded once, in runs side by side when its
    // frames are all key frames.
    more_readers = video::whole_clip_runs(source, video.total) - 1;
  }
  for (int k = 0; k < more_readers; ++k)
    if (auto reader = intra ? open_intra_video(source, video.total) : open(source)) {
      more.push_back(reader.get());
      readers.push_back(std::move(reader));
    }
  Backgrounds bg = prepare_backgrounds(*video.capture, more, video.total, video.detector_fps, video.decode_transform,
                                       boxes, static_cast<std::int64_t>(boxes.size()), keep_up_to, true);
  auto closing = std::make_shared<std::vector<std::unique_ptr<VideoReader>>>(std::move(readers));
  tidy.start([closing] { closing->clear(); });
  return bg;
}

// A frame as its worker left it for the run's thread: its canvas and flow
// pyramid, the wells' rows, and the failures met on the way, which come
// back at their frame, before or after its flow as they arose.
struct Detected {
  cv::Mat grey, gray;
  FlowPyramid pyramid;
  std::exception_ptr gray_failure, detect_failure;
  std::vector<json::Value> rows;
  std::size_t fallbacks = 0;
};

// What a frame's detection needs is the frame alone (its anchor's
// background, the master, the boxes): the next frames are read and detected
// ahead on a few workers while the run's thread follows the heads in frame
// order.
struct FrameDetector {
  std::vector<Detected>& detected;
  const bool frames_kept;
  const FrameTransform decode_transform;
  NetworkPlaces& turns;
  const bool side_by_side;
  NetworkOutputs& outputs;
  const DetectorSession& detector;
  BackgroundsInFlight& cleaning;
  const std::vector<std::int32_t>& anchors;
  const cv::Mat& arena;
  const std::vector<Box>& boxes;

  void operator()(int /*worker*/, int slot, long long index, const cv::Mat& raw) const {
    Detected& d = detected[static_cast<std::size_t>(slot)];
    d.gray_failure = d.detect_failure = nullptr;
    d.rows.clear();
    d.fallbacks = 0;
    try {
      if (frames_kept) d.gray = raw;  // already on the canvas
      else frame_to_canvas_gray_into(raw, decode_transform, d.grey, d.gray);
      flow_pyramid_into(d.gray, d.pyramid);
    } catch (...) {
      d.gray_failure = std::current_exception();
      return;
    }
    try {
      detect_rows(d, network(index), index);
    } catch (...) {
      d.detect_failure = std::current_exception();
    }
  }

  // The frame's network on the run's session: side by side with other
  // frames' on one thread each, as many at once as the session has threads
  // (none then waits on its helpers at a barrier), or else one at a time on
  // all of them. The earliest frame waiting goes next, as the run follows
  // the frames in order.
  NetworkRun network(long long index) const {
    return [this, index](const NetworkFrame& frame) {
      const NetworkPlaces::Held turn(turns, index);
      std::optional<onnx::ThreadBudget> budget;
      if (side_by_side) budget.emplace(1);
      return run_on_frame(*detector.session, detector.input_name, frame, &outputs);
    };
  }

  void detect_rows(Detected& d, const NetworkRun& net, long long index) const {
    const cv::Mat& background = cleaning.background(nearest_anchor(index, anchors));
    const auto [model_current, exposure_shift] = normalize_exposure(d.gray, background, boxes);
    d.rows = infer(net, model_current, background, arena, boxes, exposure_shift);
    if (exposure_shift == 0.0 &&
        std::any_of(d.rows.begin(), d.rows.end(), [](const json::Value& r) { return !found(r); }))
      dark_fallback(d, net, model_current, background, exposure_shift);
  }

  // The dark test reads the shifted master only in the boxes of the wells
  // without a body: only the wells reaching those are shifted for it, and
  // all of them only for a second inference.
  void dark_fallback(Detected& d, const NetworkRun& net, const cv::Mat& model_current, const cv::Mat& background,
                     double exposure_shift) const {
    std::vector<std::size_t> missed;
    for (std::size_t i = 0; i < boxes.size(); ++i)
      if (!found(d.rows[i])) missed.push_back(i);
    const std::vector<cv::Mat> near_missed =
        shifted_master_in_boxes(model_current, background, cleaning.master(), boxes, missed);
    bool dark = false;
    for (std::size_t k = 0; k < missed.size(); ++k) {
      const auto& b = boxes[missed[k]];
      const cv::Rect r(b[0], b[1], b[2] - b[0], b[3] - b[1]);
      const std::array<double, 4> whole{0.0, 0.0, double(r.width), double(r.height)};
      if (dark_component_area(model_current(r), near_missed[k], whole) >= 50) dark = true;
    }
    if (!dark) return;
    const cv::Mat alternate = shifted_master_background(model_current, background, cleaning.master(), boxes);
    const auto second = infer(net, model_current, alternate, arena, boxes, exposure_shift);
    auto [merged, accepted] = select_guarded_fallback(d.rows, second);
    d.rows = std::move(merged);
    d.fallbacks = accepted;
  }
};

// What each well carries from one frame to the next, and its valid rows.
struct WellStates {
  explicit WellStates(std::size_t n) : valid_counts(n, 0), heads(n), prior_motions(n), segments(n, 0) {}
  std::vector<std::int64_t> valid_counts;
  std::vector<Head> heads, prior_motions;
  std::vector<std::int64_t> segments;
  // Whether a frame was processed before (its canvas itself is not kept, so
  // its slot's next frame is converted into the same buffer).
  bool previous = false;
  FlowPyramid previous_pyramid;
};

// Segment breaks, unknown heads, rim cuts, contrast components, flash
// rejections: what one well's record of a frame raised.
using Raised = std::array<std::int64_t, 5>;

// The frame-order stage: each frame's heads followed from the previous one
// and each well's record written.
struct FrameFollower {
  const std::vector<Well>& wells;
  const std::vector<Box>& boxes;
  std::vector<std::unique_ptr<track_file::TrackWriter>>& writers;
  WellParts& parts;
  WellStates& state;
  json::Value& counts;
  const double fps;
  const FrameTransform transform;
  const std::string &provider, &model_sha256, &scientific_profile_id;
  // Each well's record input, with what stays the same in every frame.
  std::vector<TrackRecordInput> inputs;

  void prepare() {
    inputs.clear();
    for (const Well& well : wells) {
      TrackRecordInput in;
      in.fps = fps;
      in.transform = transform;
      in.well = well;
      in.provider = provider;
      in.model_sha256 = model_sha256;
      in.scientific_profile_id = scientific_profile_id;
      inputs.push_back(std::move(in));
    }
  }

  // The wells in parts, one here and the others on side threads: each head
  // is followed on its own (the flow of a point does not depend on the
  // others'), and each well's record depends on that well's own state alone
  // and goes to its own file; the counts are summed afterwards. The flow's
  // failure still comes before the frame's, and that before any well's.
  void frame(std::int64_t frame_index, Detected& d) {
    const std::size_t n = wells.size();
    std::vector<Propagation> flows(static_cast<std::size_t>(parts.count()));
    const auto follow = [&](int part) { flows[static_cast<std::size_t>(part)] = follow_part(part, d); };
    if (d.detect_failure) {
      parts.across(follow);
      std::rethrow_exception(d.detect_failure);
    }
    add_count(counts, "background_fallbacks", static_cast<std::int64_t>(d.fallbacks));
    std::vector<Head> next_heads(n);
    std::vector<Raised> raised(n);
    std::vector<std::exception_ptr> well_failures(n);
    // Each part follows its heads, then records its wells, in one go: a
    // part's records need its own heads' flow alone.
    std::vector<std::exception_ptr> flow_failures(static_cast<std::size_t>(parts.count()));
    parts.across([&](int part) {
      try {
        follow(part);
      } catch (...) {
        flow_failures[static_cast<std::size_t>(part)] = std::current_exception();
        return;
      }
      const Propagation& flow = flows[static_cast<std::size_t>(part)];
      for (std::size_t i = parts.first_of(part); i < parts.end_of(part); ++i) try {
          raised[i] = record_well(frame_index, i, d.rows[i], flow, next_heads[i]);
        } catch (...) {
          well_failures[i] = std::current_exception();
        }
    });
    // The lowest part's flow failure, then the first well's, as when the
    // flow came first and the wells went one after another (the run then
    // ends and its partial files go).
    for (const auto& f : flow_failures)
      if (f) std::rethrow_exception(f);
    for (const auto& f : well_failures)
      if (f) std::rethrow_exception(f);
    for (const auto& up : raised) {
      add_count(counts, "segment_breaks", up[0]);
      add_count(counts, "unknown", up[1]);
      add_count(counts, "ring_cuts", up[2]);
      add_count(counts, "contrast_component_selections", up[3]);
      add_count(counts, "flash_rejections", up[4]);
    }
    state.heads = std::move(next_heads);
    state.previous = true;
    // The slot's next frame builds its pyramid over the one now done with.
    std::swap(state.previous_pyramid, d.pyramid);
  }

  // The part's heads carried by the flow from the previous frame.
  Propagation follow_part(int part, const Detected& d) const {
    const std::size_t n = wells.size();
    if (!state.previous) return {std::vector<Head>(n), std::vector<std::optional<double>>(n)};
    std::vector<Head> part_heads(n);
    for (std::size_t i = parts.first_of(part); i < parts.end_of(part); ++i) part_heads[i] = state.heads[i];
    return propagate(state.previous_pyramid, d.pyramid, part_heads, boxes);
  }

  // One well's frame: its anchor chosen against its flowed head, its record
  // written, what it carries to the next frame updated.
  Raised record_well(std::int64_t frame_index, std::size_t i, json::Value& row, const Propagation& flow,
                     Head& next_head) {
    Raised up{};
    Head& head = state.heads[i];
    Head& prior_motion = state.prior_motions[i];
    const AnchorAnswer a = choose_motion_guarded_anchor(row, flow.flowed[i], head, prior_motion);
    const Head& prior = head;
    if (a.boundary) {
      state.segments[i] += 1;
      if (prior) up[0] += 1;
    }
    if (!a.head) up[1] += 1;
    if (text_member_is(row, "ring_guard", "rim_cut")) up[2] += 1;
    if (text_member_is(row, "ring_guard", "contrast_component")) up[3] += 1;
    if (text_member_is(row, "flash_guard", "rejected")) up[4] += 1;
    // The well's record input is kept from frame to frame: only what the
    // frame changes is set, and the row is lent to it rather than copied.
    TrackRecordInput& in = inputs[i];
    in.frame_index = frame_index;
    in.row = std::move(row);
    in.head = a.head;
    in.source = a.source;
    in.boundary = a.boundary;
    in.segment_id = state.segments[i];
    in.gate = a.gate;
    in.flow_error = flow.errors[i];
    const pyrepr::Value record = track_record(in);
    row = std::move(in.row);
    writers[i]->write(record);
    const pyrepr::Value* valid = record.find("kinematics_valid");
    if (valid && valid->as_bool()) state.valid_counts[i] += 1;
    if (a.head && prior && !a.boundary)
      prior_motion = std::array<double, 2>{(*a.head)[0] - (*prior)[0], (*a.head)[1] - (*prior)[1]};
    else prior_motion.reset();
    next_head = a.head;
    return up;
  }
};

// How many frame workers detect ahead: as many as the session has threads,
// their frames' networks side by side, and up to half as many again (where
// processors are spare beside this thread and the reader's) that prepare
// and decode frames while those run. On a GPU the session has no thread count:
// a fixed few.
int detect_workers_for(bool on_cpu, int network_threads) {
  constexpr int kGpuSessionWorkers = 6;
  const int spare = static_cast<int>(std::thread::hardware_concurrency()) - 2;
  return on_cpu ? std::max(network_threads, std::min(network_threads + (network_threads + 1) / 2, spare))
                : kGpuSessionWorkers;
}

// The run's frames in order, as the workers leave them, each followed and
// recorded; the progress told every few frames. A video that gives one
// frame fewer than it claims ends one frame early (the count and the
// samples then say so); any other frame it cannot give ends the run.
void follow_frames(const RunRequest& rq, video::FramesInFlight& in_flight, std::vector<Detected>& detected,
                   FrameFollower& follower, track_file::WriteOutAhead& write_out, std::int64_t& total, Backgrounds& bg,
                   const std::function<json::Value()>& telemetry) {
  const double fps = follower.fps;
  json::Value& counts = follower.counts;
  std::int64_t processed = 0;
  cv::Mat raw;
  const std::int64_t bound = total;
  for (std::int64_t frame_index = 0; frame_index < bound; ++frame_index) {
    if (rq.cancelled && frame_index % 10 == 0 && rq.cancelled())
      throw Interrupted("Zoza-larva plate tracking cancelled");
    int slot = -1;
    std::exception_ptr unused;
    if (!in_flight.next(raw, slot, unused)) {
      if (frame_index == total - 1 && processed == frame_index) {
        total = processed;
        counts["source_frame_count_metadata_overcount"] = 1;
        for (auto& i : bg.sample_indices) i = std::min<std::int64_t>(i, processed - 1);
        if (rq.progress) {
          json::Value t = telemetry();
          t["source_frame_count_metadata_overcount"] = 1;
          rq.progress(processed, processed, fps, kStageFrames, t);
        }
        break;
      }
      throw std::runtime_error("Cannot decode fish-larva plate frame " + std::to_string(frame_index));
    }
    Detected& d = detected[static_cast<std::size_t>(slot)];
    if (d.gray_failure) std::rethrow_exception(d.gray_failure);
    const cv::Mat gray = d.gray;
    follower.frame(frame_index, d);
    processed = frame_index + 1;
    if (processed % 20 == 0) write_out.start();
    if (rq.preview_frame) {
      rq.preview_frame(
          [&] { return render_track_preview(gray, follower.boxes, d.rows, follower.state.heads, frame_index); });
    }
    if (rq.progress && (processed == 1 || processed % 5 == 0 || processed == total))
      rq.progress(processed, total, fps, kStageFrames, telemetry());
  }
}

// Each file's sync waits on the disk alone, so they wait side by side; the
// files are published in order here, and the first failing one stops the
// run where its publish would have.
void publish_tracks(std::vector<std::unique_ptr<track_file::TrackWriter>>& writers) {
  const std::size_t n = writers.size();
  std::vector<std::exception_ptr> sync_failures(n);
  cv::parallel_for_(cv::Range(0, static_cast<int>(n)), [&](const cv::Range& range) {
    for (int w = range.start; w < range.end; ++w) try {
        writers[static_cast<std::size_t>(w)]->sync();
      } catch (...) {
        sync_failures[static_cast<std::size_t>(w)] = std::current_exception();
      }
  });
  for (std::size_t i = 0; i < n; ++i) {
    if (sync_failures[i]) std::rethrow_exception(sync_failures[i]);
    writers[i]->publish();
  }
}

void write_manifests(const json::Value& task, const std::vector<Well>& wells, const WellTracks& tracks,
                     const DetectorVideo& video, std::int64_t total, const DetectorSession& detector,
                     const std::string& model_sha256, const WellStates& state, const Backgrounds& bg,
                     const json::Value& counts) {
  std::vector<std::int64_t> anchors(bg.anchors.begin(), bg.anchors.end());
  for (std::size_t i = 0; i < wells.size(); ++i) {
    ManifestInput m{task,
                    wells[i],
                    track_paths::track_file_at(tracks.root, tracks.variants[i]).string(),
                    video.fps,
                    total,
                    detector.provider,
                    model_sha256,
                    state.valid_counts[i],
                    anchors,
                    bg.sample_indices,
                    counts,
                    video.transform,
                    video.prepared,
                    video.detector_fps};
    write_manifest(track_paths::analysis_manifest_at(tracks.root, tracks.variants[i]).string(), m);
  }
}

}  // namespace

json::Value run_fry_plate_v57_tracking(const RunRequest& rq) {
  const json::Value& task = rq.task;
  const OpenVideoFn open =
      rq.open_video ? rq.open_video : OpenVideoFn([](const std::string& p) { return open_video(p); });

  // Set-up.
  const std::string scientific_profile_id = text_or(task, "scientific_profile_id", SCIENTIFIC_PROFILE_ID);
  const std::string video_path = missing(task, "video_path") ? std::string() : task_text(task.at("video_path"));
  if (video_path.empty() || !stdfs::is_regular_file(video_path))
    throw MissingFile("Zoza-larva plate source video does not exist: " + path_text(video_path));
  VerifiedModel model = verified_model(rq);
  const std::string model_sha256 = model.sha256;
  DetectorSession detector = open_detector_session(task, std::move(model.bytes));

  DetectorVideo video = open_detector_video(rq, open, video_path);
  std::int64_t total = video.total;
  const PlateGeometry geometry = parse_geometry(task, video.transform);
  const std::vector<Well>& wells = geometry.wells;
  std::vector<Box> boxes;
  boxes.reserve(wells.size());
  for (const auto& w : wells) boxes.push_back(w.box);
  const std::size_t n = wells.size();

  WellTracks tracks = well_tracks(task, video_path, wells, rq.v2_root);
  const auto started = std::chrono::steady_clock::now();
  json::Value counts = initial_counts(video.source_total, total);
  WellStates state(n);
  Backgrounds bg;
  // Closes what the run is done with (the further readers, then the frame
  // workers' sessions and buffers) beside the run's own next steps.
  video::SideJob tidy;

  const int network_threads = std::max(1, detector.options.intra_op_num_threads);
  // The executor runs frames side by side on the one session; OpenCV and a
  // GPU take them one at a time.
  const bool side_by_side = detector.session->executor() == onnx::kOneDnnExecutor && network_threads > 1;
  SessionWarming warm;
  start_warming(warm, detector, side_by_side ? network_threads : 1);

  try {
    if (rq.progress) rq.progress(0, total, video.fps, kStageBackground, telemetry_base());
    // From the backgrounds' read to the last frame each OpenCV call runs on
    // its caller's thread: the read's conversions are a fraction of a
    // millisecond each, and shared out the pool's threads spent more polling
    // for the next than converting; the cleaning and the frames' stages run
    // on threads of their own.
    std::optional<video::SerialOpenCv> serial_stages;
    serial_stages.emplace();
    bg = read_backgrounds(rq, open, video, video_path, boxes, tidy);
    // The anchors' backgrounds are cleaned (and the master taken) on a few
    // threads while the first frames go: a frame waits only for its own
    // anchor's, the first anchor's comes first.
    // It holds the last of the kept frames (the full-video samples): let go
    // with the run's other buffers beside the files' syncs.
    std::optional<BackgroundsInFlight> cleaning_slot;
    cleaning_slot.emplace(std::move(bg.local), std::move(bg.samples), boxes, kCleaningThreads);
    BackgroundsInFlight& cleaning = *cleaning_slot;
    // The frames the backgrounds kept are the run's: none is decoded again.
    std::vector<cv::Mat> kept = std::move(bg.frames);
    const bool frames_kept = bg.frames_kept;
    if (!frames_kept) video.capture->seek(0);
    auto telemetry = [&] {
      json::Value t = telemetry_base();
      t["fry_plate_v57_unknown_well_frames"] = counts["unknown"];
      t["fry_plate_v57_segment_breaks"] = counts["segment_breaks"];
      return t;
    };
    // The frames' own stages run one frame to a worker, each stage on its
    // worker's thread alone (OpenCV runs one parallel loop of a process at
    // a time anyway; its pool's threads only waited in turn, polling, beside
    // the network's), so the next frames' inputs are ready while the
    // networks run. A few slots beyond the workers let a worker go on while
    // an earlier frame is still on its way to this thread.
    const int detect_workers = detect_workers_for(detector.provider == onnx::kCpuProvider, network_threads);
    const int detect_slots = detect_workers + 4;
    std::vector<Detected> detected(static_cast<std::size_t>(detect_slots));
    // The session warmed (or, where that failed, left to the first frames).
    for (auto& job : warm.warming) job->wait();
    NetworkPlaces turns(side_by_side ? network_threads : 1);
    const FrameDetector detect{
        detected, frames_kept, video.decode_transform, turns, side_by_side, warm.outputs, detector,
        cleaning, bg.anchors,  geometry.arena,         boxes};
    track_file::WriteOutAhead write_out(track_file::partial_paths(tracks.writers));
    // The wells' parts of a frame beyond the first go to side threads.
    WellParts well_parts(n);
    std::optional<video::FrameReadAhead> ahead;
    std::size_t next_kept = 0;
    ahead.emplace(
        [&](cv::Mat& frame) {
          if (!frames_kept) return video.capture->read(frame);
          if (next_kept >= kept.size()) return false;
          frame = std::move(kept[next_kept++]);  // held by its slot alone from here
          return true;
        },
        3);
    std::optional<video::FramesInFlight> in_flight;
    in_flight.emplace(*ahead, detect_workers, detect, nullptr, detect_slots);
    FrameFollower follower{wells,
                           boxes,
                           tracks.writers,
                           well_parts,
                           state,
                           counts,
                           video.fps,
                           video.transform,
                           detector.provider,
                           model_sha256,
                           scientific_profile_id,
                           {}};
    follower.prepare();
    follow_frames(rq, *in_flight, detected, follower, write_out, total, bg, telemetry);
    // Every frame is through: no worker runs OpenCV's loops any more, and the
    // files' syncs below share theirs out again.
    serial_stages.reset();
    // Ending the frame workers and the reader (their buffers unmapped as
    // their threads end), closing the capture and unmapping the run's session
    // and the frames' buffers take a while: they go on while the files are
    // synced, published and described. Whatever ends the run from here
    // waits for them before the objects they end go.
    struct AwaitTidy {
      video::SideJob& job;
      ~AwaitTidy() {
        try {
          job.wait();
        } catch (...) {
        }
      }
    } await_tidy{tidy};
    tidy.start([&in_flight, &ahead, &capture = video.capture, &session = detector.session, &detected,
                plain = std::move(warm.plain), &cleaning_slot, &outputs = warm.outputs]() mutable {
      // The frames' output sets (about 120 MB) are unmapped beside the rest.
      video::SideJob sets;
      sets.start([&outputs] { outputs.let_go(); });
      in_flight.reset();  // the readers stop before the capture closes
      ahead.reset();
      capture.reset();
      session.reset();
      decltype(detected)().swap(detected);
      plain.reset();
      cleaning_slot.reset();
      sets.wait();
    });
    write_out.stop();
    publish_tracks(tracks.writers);
    write_manifests(task, wells, tracks, video, total, detector, model_sha256, state, bg, counts);
    tidy.wait();
  } catch (...) {
    video.capture.reset();
    for (auto& w : tracks.writers) w->abort();
    throw;
  }
  const double elapsed =
      std::max(1e-06, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());

  return run_result(video, total, elapsed, detector.provider, model_sha256, tracks, state.valid_counts, counts, bg);
}

}  // namespace zorvela::larva_plate

// The plate tracker loads this library only for a V57 task and finds the run here.
extern "C" __attribute__((visibility("default"))) void zorvela_run_fry_plate_v57_tracking(
    const zorvela::larva_plate::RunRequest* request, zorvela::json::Value* result) {
  *result = zorvela::larva_plate::run_fry_plate_v57_tracking(*request);
}
