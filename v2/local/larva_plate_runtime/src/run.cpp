/*
 * Runs the tracking of a plate from its task to published track files and manifests.
 * run_fry_plate_v57_tracking checks the model, opens one network session and the detector's video,
 * sets up the wells with their writers, builds the backgrounds and hands over to FrameLoop. Frames
 * go strictly in order, because each one uses the heads, motions and flow pyramid the frame before
 * left in WellStates and FrameBuffers. Tracks are published after the last frame and the manifests
 * follow; an error during that work aborts the writers, except EndOfProcess.
 */
#include "larva_plate_runtime/run.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "base/digest.h"
#include "base/path_id.h"
#include "base/pyvalue.h"
#include "base/track_paths.h"
#include "common/onnx_session.h"
#include "common/pypath.h"
#include "common/read_ahead.h"
#include "common/track_writer.h"
#include "common/video_file.h"
#include "detection_core/runtime.h"
#include "larva_plate_runtime/background.h"
#include "larva_plate_runtime/flow.h"
#include "larva_plate_runtime/inference.h"
#include "larva_plate_runtime/manifest.h"
#include "larva_plate_runtime/motion_guard.h"
#include "larva_plate_runtime/network_input.h"
#include "larva_plate_runtime/pose.h"
#include "larva_plate_runtime/prepared_video.h"
#include "larva_plate_runtime/preview.h"
#include "larva_plate_runtime/track_record.h"

namespace zorvela::larva_plate {

namespace stdfs = std::filesystem;

namespace {

constexpr const char* kStageExact = "preparing_exact_detector_canvas";
constexpr const char* kStageBackground = "preparing_noncausal_background";
constexpr const char* kStageFrames = "v57_full_frame_body_and_motion_guard";

// A member that is present but false in Python's sense, such as 0, false or an empty text, counts
// as missing too, so text_or then gives its fallback.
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

// The type is tested before the text is read, so a member that is null or a number simply does not
// match instead of throwing.
bool text_member_is(const json::Value& row, const char* key, const char* value) {
  return row.is_object() && row.contains(key) && row.at(key).is_string() && row.at(key).get<std::string>() == value;
}

bool found(const json::Value& row) { return row.is_object() && row.contains("found") && py::truthy(row.at("found")); }

// 29.9 gives 29. NaN and infinity give 0, which the checks in open_detector_video then refuse as
// an invalid size or frame count.
std::int64_t truncated(double v) { return std::isfinite(v) ? static_cast<std::int64_t>(v) : 0; }

}  // namespace

// Without a setting the session takes one thread per hardware thread, up to 8; a setting may go up
// to 16. With 32 hardware threads that makes 8 by default, while a setting of 40 gives 16 and one
// of 0 gives 1.
int session_threads(const json::Value& task) {
  const unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency may answer 0 when the number is not known, which counts as 1 here.
  const std::int64_t fallback = std::min<std::int64_t>(8, std::max<std::int64_t>(1, n == 0 ? 1 : n));
  std::int64_t threads = fallback;
  if (task.is_object() && task.contains("fry_pose_v57_cpu_threads") && !task.at("fry_pose_v57_cpu_threads").is_null()) {
    const json::Value& v = task.at("fry_pose_v57_cpu_threads");
    // A text is a decimal integer: int() alone would also read digit-group underscores.
    const bool underscored = v.is_string() && v.get_ref<const std::string&>().find('_') != std::string::npos;
    if (v.is_number() || v.is_boolean() || (v.is_string() && !underscored)) {
      // A value that cannot be converted leaves the default in place; it does not end the run.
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
  // The size is compared before the file is read, so a wrong file is mostly turned away without
  // loading it. A failed file_size also sets `ec`, which the last test catches.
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
  // `provider` is what the finished session reports first, which need not be the first one asked
  // for in `providers`.
  std::string provider, input_name;
};

// "auto" uses CUDA when it is offered and the CPU otherwise. The explicit GPU names throw when
// CUDA is not to be had, and any other text runs on the CPU. Letter case does not matter.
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
  // The thread setting applies only to a session that runs on the CPU alone; with CUDA first, ONNX
  // Runtime's own default stays.
  if (d.providers.front() == onnx::kCpuProvider) d.options.intra_op_num_threads = session_threads(task);
  d.session = std::make_shared<onnx::InferenceSession>(std::move(model_bytes), d.options, d.providers);
  d.provider = d.session->get_providers().front();
  // A session can come up without CUDA although it was offered. "auto" accepts that and the result
  // names the real provider; an explicit request does not.
  if (explicit_gpu && d.provider != onnx::kCudaProvider)
    throw std::runtime_error("GPU detector runtime was requested, but CUDA session initialization failed");
  d.input_name = d.session->get_inputs().at(0).name;
  return d;
}

// The video the detector reads: the source itself, or a source off the
// canvas's size first prepared onto it; its frames, rates and transforms.
struct DetectorVideo {
  std::unique_ptr<VideoReader> capture;
  // `fps` and `source_total` describe the source, `detector_fps` and `total` the file that is
  // really decoded. The two sets are equal unless a prepared copy is read.
  double fps = 0, detector_fps = 0;
  std::int64_t source_total = 0, total = 0, width = 0, height = 0;
  // `transform` takes source pixels to the canvas and goes into records and manifests;
  // `decode_transform` applies to the frames as they are read.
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
  // The opener may give no reader. Each value below then falls to 0, and the one metadata check
  // refuses both cases.
  capture = open(video_path);
  // max(0.0, NaN) gives 0.0 because the comparison is false, so a rate that is not a number is
  // refused like a missing one.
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
  // A source at a scale of exactly 1 is read directly; any other goes through the cached FFmpeg
  // copy. The progress call comes first because the encode may take long and reports nothing
  // itself.
  if (transform.scale != 1.0) {
    if (rq.progress) {
      json::Value t = telemetry_base();
      t["detector_frame_preprocessing"] = FRAME_PREPROCESSING_ID;
      rq.progress(0, source_total, fps, kStageExact, t);
    }
    // The source's reader is let go before the encode and replaced by one on the copy.
    capture.reset();
    v.prepared = prepare_exact_detector_video({video_path, transform, task, rq.v2_root, rq.cancelled});
    capture = open(v.prepared->path);
    const std::int64_t pw = capture ? truncated(capture->width()) : 0, ph = capture ? truncated(capture->height()) : 0;
    v.total = capture ? truncated(capture->frame_count()) : 0;
    v.detector_fps = capture ? std::max(0.0, capture->fps()) : 0.0;
    // The copy must have the canvas's exact size and no more frames than the source claims. Fewer
    // are allowed, and initial_counts records the difference.
    if (pw != CANVAS_WIDTH || ph != CANVAS_HEIGHT || v.total < 4 || v.total > source_total || !(v.detector_fps > 0)) {
      capture.reset();
      throw std::runtime_error("fry_plate_v57_prepared_video_contract_invalid");
    }
    // The copy's frames already lie on the canvas, so they get the transform of a canvas-sized
    // picture; applying the source's transform again would scale them twice.
    v.decode_transform = frame_transform(CANVAS_WIDTH, CANVAS_HEIGHT);
  }
  return v;
}

// Each well's track name under the project's folder, and its writer.
struct WellTracks {
  // The lists run in the order of the wells: variants[i] and writers[i] belong to wells[i], and
  // the frame loop relies on that.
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
  // The video's id is the first of source_video_ident, video_ident and the file's stem that is
  // there and not empty.
  if (!missing(task, "source_video_ident")) source_video_id = task_text(task.at("source_video_ident"));
  else if (!missing(task, "video_ident")) source_video_id = task_text(task.at("video_ident"));
  else source_video_id = stem_of(video_path);
  // Both ids become parts of file paths, so they are checked before any path is built from them or
  // a folder is made.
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
  // Every name has passed the check for duplicates by now, so a clash throws before a folder or a
  // writer exists.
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
  // 600 frames of 24 wells in 30 seconds give 20 frames and 480 well inferences a second. The
  // caller keeps `elapsed` above zero, so the divisions are defined.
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
  // The shapes are height first, while the scale and offset further down are x first.
  r["source_shape"] = json::Value::array({height, width});
  r["resized_shape"] = json::Value::array({transform.resized_height, transform.resized_width});
  r["canvas_shape"] = json::Value::array({CANVAS_HEIGHT, CANVAS_WIDTH});
  r["preprocessing_scale"] = json::Value::array({transform.scale_x(), transform.scale_y()});
  r["preprocessing_offset"] = json::Value::array({transform.offset_x, transform.offset_y});
  r["detector_processing_fps"] = detector_fps;
  // Null in these two members means the source was read directly; a cache hit of false means a
  // copy was encoded for this run.
  r["prepared_video_sha256"] = prepared ? json::Value(prepared->prepared_sha256) : json::Value(nullptr);
  r["preprocessing_cache_hit"] = prepared ? json::Value(prepared->cache_hit) : json::Value(nullptr);
  json::Value ids = json::Value::array();
  for (const auto& v : variants) ids.push_back(v);
  r["track_ids"] = std::move(ids);
  json::Value coverage = json::Value::array();
  // 450 valid rows in 600 frames make 75.0 percent. The total cannot be 0: at least 4 frames were
  // required on opening, and the loop gives up at most one.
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
  // Each counter needs its zero here, because add_count reads the old value as an integer before
  // adding. A source that claims 1000 frames with a copy of 998 starts with an overcount of 2.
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

// What each well carries from one frame to the next, and its valid rows.
struct WellStates {
  explicit WellStates(std::size_t n) : valid_counts(n, 0), heads(n), prior_motions(n), segments(n, 0) {}
  std::vector<std::int64_t> valid_counts;
  // An unset head means the well had none in the last frame. A motion is set only when two frames
  // in a row had a head with no boundary between them.
  std::vector<Head> heads, prior_motions;
  // The segment number starts at 0 and goes up by one at each boundary.
  std::vector<std::int64_t> segments;
  bool previous = false;  // a frame was processed before
};

// The frame loop's own buffers, reused from frame to frame: the previous
// frame's canvas and flow pyramid stay while the next ones are built.
struct FrameBuffers {
  cv::Mat grey, gray[2];
  FlowPyramid pyramid[2];
  // The index of the slot for the frame in hand; the other slot, 1 - current, holds the frame
  // before. It flips between 0 and 1 after each frame.
  int current = 0;
  std::vector<cv::Mat> network_outputs;  // about 10 MB a frame, written over
};

// The plate's frames in order, one after another on the caller's thread.
struct FrameLoop {
  // The loop borrows nearly everything by reference, so the caller's objects must outlive it, and
  // its changes to `state` and `counts` show in them directly. It is filled by position in
  // run_fry_plate_v57_tracking: swapping two neighbours of one type, such as the two transforms,
  // would still compile.
  const RunRequest& rq;
  const DetectorSession& detector;
  const std::vector<Well>& wells;
  const std::vector<Box>& boxes;
  const cv::Mat& arena;
  const Backgrounds& bg;
  const FrameTransform transform, decode_transform;
  const double fps;
  const std::string &model_sha256, &scientific_profile_id;
  std::vector<std::unique_ptr<track_file::TrackWriter>>& writers;
  WellStates& state;
  json::Value& counts;
  FrameBuffers buffers{};
  // Each well's record input, with what stays the same in every frame.
  std::vector<TrackRecordInput> inputs{};

  json::Value telemetry() const {
    json::Value t = telemetry_base();
    t["fry_plate_v57_unknown_well_frames"] = counts["unknown"];
    t["fry_plate_v57_segment_breaks"] = counts["segment_breaks"];
    return t;
  }

  std::vector<json::Value> infer_rows(const cv::Mat& current, const cv::Mat& background, double exposure_shift) {
    // The outputs go into one shared buffer that the next run writes over, so the second inference
    // in dark_fallback replaces those of the first.
    const NetworkRun net = [this](const NetworkFrame& frame) {
      return run_on_frame(*detector.session, detector.input_name, frame, &buffers.network_outputs);
    };
    return infer(net, current, background, arena, boxes, exposure_shift);
  }

  // The second inference against the shifted master, where a well without a
  // body holds a dark component of 50 pixels or more. The dark test reads the
  // shifted master only in the boxes of the wells without a body.
  void dark_fallback(std::vector<json::Value>& rows, const cv::Mat& model_current, const cv::Mat& background,
                     double exposure_shift) {
    std::vector<std::size_t> missed;
    for (std::size_t i = 0; i < boxes.size(); ++i)
      if (!found(rows[i])) missed.push_back(i);
    // near_missed[k] belongs to the well missed[k], so the loop below must index the two lists
    // together and not by well.
    const std::vector<cv::Mat> near_missed =
        shifted_master_in_boxes(model_current, background, bg.master, boxes, missed);
    bool dark = false;
    for (std::size_t k = 0; k < missed.size(); ++k) {
      const auto& b = boxes[missed[k]];
      // OpenCV throws for a region that reaches outside the image, so a box checked here must lie
      // within the canvas. `whole` is that same box in the region's own coordinates, which start
      // at 0, 0.
      const cv::Rect r(b[0], b[1], b[2] - b[0], b[3] - b[1]);
      const std::array<double, 4> whole{0.0, 0.0, double(r.width), double(r.height)};
      if (dark_component_area(model_current(r), near_missed[k], whole) >= 50) dark = true;
    }
    if (!dark) return;
    // The full alternate background is built only once a dark component was seen, as the second
    // inference covers all the plate's wells and costs as much as the first.
    const cv::Mat alternate = shifted_master_background(model_current, background, bg.master, boxes);
    const auto second = infer_rows(model_current, alternate, exposure_shift);
    // The second pass answers for every well, so both sets of rows go to select_guarded_fallback,
    // and its merged rows take the place of the first set.
    auto [merged, accepted] = select_guarded_fallback(rows, second);
    rows = std::move(merged);
    add_count(counts, "background_fallbacks", static_cast<std::int64_t>(accepted));
  }

  // One well's frame: its anchor chosen against its flowed head, its record
  // written, what it carries to the next frame updated.
  void record_well(std::int64_t frame_index, std::size_t i, json::Value& row, const Propagation& flow,
                   std::vector<Head>& next_heads) {
    // state.heads still holds the heads of the frame before: the new ones gather in next_heads and
    // replace them only after the last well.
    Head& head = state.heads[i];
    Head& prior_motion = state.prior_motions[i];
    const AnchorAnswer a = choose_motion_guarded_anchor(row, flow.flowed[i], head, prior_motion);
    const Head& prior = head;
    // Each boundary opens a new segment, but it counts as a break only when the well had a head in
    // the frame before.
    if (a.boundary) {
      state.segments[i] += 1;
      if (prior) add_count(counts, "segment_breaks");
    }
    if (!a.head) add_count(counts, "unknown");
    if (text_member_is(row, "ring_guard", "rim_cut")) add_count(counts, "ring_cuts");
    if (text_member_is(row, "ring_guard", "contrast_component")) add_count(counts, "contrast_component_selections");
    if (text_member_is(row, "flash_guard", "rejected")) add_count(counts, "flash_rejections");
    // The row is lent to the record input rather than copied.
    TrackRecordInput& in = inputs[i];
    // The input is kept from frame to frame, so every member that changes with the frame must be
    // set again here or the record would carry the last frame's value.
    in.frame_index = frame_index;
    in.row = std::move(row);
    in.head = a.head;
    in.source = a.source;
    in.boundary = a.boundary;
    in.segment_id = state.segments[i];
    in.gate = a.gate;
    in.flow_error = flow.errors[i];
    const pyrepr::Value record = track_record(in);
    // The row comes back from the record input because the preview draws the rows after all the
    // wells are recorded.
    row = std::move(in.row);
    writers[i]->write(record);
    const pyrepr::Value* valid = record.find("kinematics_valid");
    if (valid && valid->as_bool()) state.valid_counts[i] += 1;
    // A head going from (100, 50) to (103, 48) leaves the motion (3, -2). After a gap or a
    // boundary the motion is cleared, so a jump between segments never serves as the next frame's
    // expected movement.
    if (a.head && prior && !a.boundary)
      prior_motion = std::array<double, 2>{(*a.head)[0] - (*prior)[0], (*a.head)[1] - (*prior)[1]};
    else prior_motion.reset();
    next_heads.push_back(a.head);
  }

  // One frame from its canvas to its wells' rows written.
  void frame(std::int64_t frame_index, const cv::Mat& raw) {
    // This frame is built in one slot while the other still holds the last frame, which the flow
    // needs to compare the two.
    const int now = buffers.current, before = 1 - now;
    cv::Mat& gray = buffers.gray[now];
    frame_to_canvas_gray_into(raw, decode_transform, buffers.grey, gray);
    flow_pyramid_into(gray, buffers.pyramid[now]);
    const std::size_t n = wells.size();
    // The first frame has nothing to flow from, so every well gets an unset head and an unset
    // error.
    const Propagation flow = state.previous
                                 ? propagate(buffers.pyramid[before], buffers.pyramid[now], state.heads, boxes)
                                 : Propagation{std::vector<Head>(n), std::vector<std::optional<double>>(n)};
    const cv::Mat& background = bg.backgrounds[nearest_anchor(frame_index, bg.anchors)];
    // The flow above uses the canvas as it was decoded, and the network gets the corrected
    // picture. Without a correction both are the same pixels, so neither may be changed in place.
    const auto [model_current, exposure_shift] = normalize_exposure(gray, background, boxes);
    std::vector<json::Value> rows = infer_rows(model_current, background, exposure_shift);
    // Exact comparison is right here, since normalize_exposure returns a literal 0.0 when it
    // corrects nothing. A frame with a corrected exposure gets no second inference.
    if (exposure_shift == 0.0 && std::any_of(rows.begin(), rows.end(), [](const json::Value& r) { return !found(r); }))
      dark_fallback(rows, model_current, background, exposure_shift);
    std::vector<Head> next_heads;
    next_heads.reserve(n);
    for (std::size_t i = 0; i < n; ++i) record_well(frame_index, i, rows[i], flow, next_heads);
    // The heads are replaced only now, as record_well reads the old one of each well for its
    // motion and its breaks.
    state.heads = std::move(next_heads);
    state.previous = true;
    buffers.current = before;
    // The callback receives a function and not a picture, so nothing is drawn unless it asks. That
    // function refers to this frame's locals and must be called before the callback returns.
    if (rq.preview_frame)
      rq.preview_frame([&] { return render_track_preview(gray, boxes, rows, state.heads, frame_index); });
  }

  // Every frame of the detector video in order. A video that gives one frame
  // fewer than it claims ends one frame early (the count and the samples
  // then say so); any other frame it cannot give ends the run.
  void run(VideoReader& capture, std::int64_t& total, std::vector<std::int64_t>& sample_indices) {
    // Fills in what stays the same for a well throughout the run. The inputs are appended, so a
    // FrameLoop serves for one run only.
    for (const Well& well : wells) {
      TrackRecordInput in;
      in.fps = fps;
      in.transform = transform;
      in.well = well;
      in.provider = detector.provider;
      in.model_sha256 = model_sha256;
      in.scientific_profile_id = scientific_profile_id;
      inputs.push_back(std::move(in));
    }
    std::int64_t processed = 0;
    cv::Mat raw;
    const std::int64_t bound = total;
    for (std::int64_t frame_index = 0; frame_index < bound; ++frame_index) {
      // Cancellation is asked for at frame 0 and then at every tenth frame, so a request can wait
      // for up to ten frames.
      if (rq.cancelled && frame_index % 10 == 0 && rq.cancelled())
        throw Interrupted("Zoza-larva plate tracking cancelled");
      if (!capture.read(raw)) {
        if (frame_index == total - 1 && processed == frame_index) {
          total = processed;
          counts["source_frame_count_metadata_overcount"] = 1;
          // With 500 frames claimed and the read of index 499 failing, the total becomes 499 and a
          // background sample at 499 is moved to 498, the last frame there is.
          for (auto& i : sample_indices) i = std::min<std::int64_t>(i, processed - 1);
          if (rq.progress) {
            json::Value t = telemetry();
            t["source_frame_count_metadata_overcount"] = 1;
            rq.progress(processed, processed, fps, kStageFrames, t);
          }
          break;
        }
        throw std::runtime_error("Cannot decode fish-larva plate frame " + std::to_string(frame_index));
      }
      frame(frame_index, raw);
      processed = frame_index + 1;
      // Progress goes out after the first frame, after every fifth and after the last, so short
      // clips report as well.
      if (rq.progress && (processed == 1 || processed % 5 == 0 || processed == total))
        rq.progress(processed, total, fps, kStageFrames, telemetry());
    }
  }
};

void write_manifests(const json::Value& task, const std::vector<Well>& wells, const WellTracks& tracks,
                     const DetectorVideo& video, std::int64_t total, const DetectorSession& detector,
                     const std::string& model_sha256, const WellStates& state, const Backgrounds& bg,
                     const json::Value& counts) {
  std::vector<std::int64_t> anchors(bg.anchors.begin(), bg.anchors.end());
  for (std::size_t i = 0; i < wells.size(); ++i) {
    // The well, its track path and its valid count are the only parts that differ from manifest to
    // manifest; the technical counts are the whole plate's.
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
  // The hash was copied out before the bytes are moved into the session, so `model` must not be
  // read after this line.
  DetectorSession detector = open_detector_session(task, std::move(model.bytes));

  DetectorVideo video = open_detector_video(rq, open, video_path);
  // A copy that the loop may lower by one when the last frame is not there; rates, coverage and
  // manifests use this value and not video.total.
  std::int64_t total = video.total;
  // The geometry needs the source's transform, so the video has to be open first. `wells` refers
  // into `geometry`, which therefore has to live to the end of the run.
  const PlateGeometry geometry = parse_geometry(task, video.transform);
  const std::vector<Well>& wells = geometry.wells;
  std::vector<Box> boxes;
  boxes.reserve(wells.size());
  for (const auto& w : wells) boxes.push_back(w.box);
  const std::size_t n = wells.size();

  WellTracks tracks = well_tracks(task, video_path, wells, rq.v2_root);
  // The clock starts after the model, the video and the writers are ready, so the reported speed
  // covers the backgrounds, the frames and the publishing but not the set-up.
  const auto started = std::chrono::steady_clock::now();
  json::Value counts = initial_counts(video.source_total, total);
  WellStates state(n);
  Backgrounds bg;

  try {
    // OpenCV's own loops stay on this thread while the run goes: the
    // network's threads are the run's only helpers.
    const video::SerialOpenCv serial;
    if (rq.progress) rq.progress(0, total, video.fps, kStageBackground, telemetry_base());
    bg = prepare_backgrounds(*video.capture, total, video.detector_fps, video.decode_transform, boxes,
                             static_cast<std::int64_t>(n));
    // The backgrounds were taken from this same reader, which has to go back to the first frame
    // before the loop reads in order.
    video.capture->seek(0);
    FrameLoop loop{rq,
                   detector,
                   wells,
                   boxes,
                   geometry.arena,
                   bg,
                   video.transform,
                   video.decode_transform,
                   video.fps,
                   model_sha256,
                   scientific_profile_id,
                   tracks.writers,
                   state,
                   counts};
    loop.run(*video.capture, total, bg.sample_indices);
    video.capture.reset();
    // All tracks are published before the first manifest is written, so a manifest of this run
    // never comes ahead of its track.
    for (auto& w : tracks.writers) w->publish();
    write_manifests(task, wells, tracks, video, total, detector, model_sha256, state, bg, counts);
  } catch (const EndOfProcess&) {
    // The process is ending: the capture and the partial files stay as they are.
    throw;
  } catch (...) {
    // A release or an abort that fails ends the clean-up there, its error in
    // place of the run's.
    video.capture.reset();
    for (auto& w : tracks.writers) w->abort();
    throw;
  }
  const double elapsed =
      std::max(1e-06, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());

  // The summary is built outside the try block, so an error here no longer aborts writers whose
  // tracks are already published.
  return run_result(video, total, elapsed, detector.provider, model_sha256, tracks, state.valid_counts, counts, bg);
}

}  // namespace zorvela::larva_plate

// The plate tracker loads this library only for a V57 task and finds the run here.
extern "C" __attribute__((visibility("default"))) void zorvela_run_fry_plate_v57_tracking(
    const zorvela::larva_plate::RunRequest* request, zorvela::json::Value* result) {
  *result = zorvela::larva_plate::run_fry_plate_v57_tracking(*request);
}
