#include "larva_plate_tracker/run.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>
#include <utility>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "base/cpu_count.h"
#include "base/digest.h"
#include "base/path_id.h"
#include "base/pyvalue.h"
#include "base/rounding.h"
#include "base/track_paths.h"
#include "common/onnx_session.h"
#include "common/pypath.h"
#include "common/read_ahead.h"
#include "common/track_writer.h"
#include "common/video_file.h"
#include "common/wanted_frames.h"
#include "detection_core/runtime.h"
#include "larva_plate_tracker/background.h"
#include "larva_plate_tracker/decoder_pool.h"
#include "larva_plate_tracker/entry.h"
#include "larva_plate_tracker/fast_decoder.h"
#include "larva_plate_tracker/manifest.h"
#include "larva_plate_tracker/preview.h"
#include "larva_plate_tracker/reviewed_decoder.h"
#include "larva_plate_tracker/track_record.h"
#include "larva_plate_tracker/wells.h"
#include "larva_pose_runtime/selection.h"

namespace zorvela::larva_plate_tracker {

namespace stdfs = std::filesystem;
using larva_plate::Interrupted;
using larva_plate::MissingFile;

namespace {

constexpr const char* kStage = "batched_well_pose_inference";

class Capture : public larva_plate::VideoReader {
 public:
  explicit Capture(const std::string& path) { c_.open(path); }
  bool opened() const { return c_.opened(); }
  // Background samples a few frames apart are stepped to by grabs, not seeks.
  bool seek(std::int64_t i) override { return c_.seek(i); }
  bool read(cv::Mat& bgr) override { return c_.read(bgr); }
  double frame_count() const override { return c_.get(cv::CAP_PROP_FRAME_COUNT); }
  double fps() const override { return c_.get(cv::CAP_PROP_FPS); }
  double width() const override { return c_.get(cv::CAP_PROP_FRAME_WIDTH); }
  double height() const override { return c_.get(cv::CAP_PROP_FRAME_HEIGHT); }

 private:
  video::FrameSeekCapture c_;
};

bool missing(const json::Value& task, const char* key) {
  return !task.is_object() || !task.contains(key) || !py::truthy(task.at(key));
}

std::string text_or(const json::Value& task, const char* key, const std::string& fallback) {
  return missing(task, key) ? fallback : task_text(task.at(key));
}

std::int64_t truncated(double v) { return std::isfinite(v) ? static_cast<std::int64_t>(v) : 0; }

std::runtime_error unreadable_frame(std::int64_t index) {
  return std::runtime_error("Cannot decode fry plate frame " + std::to_string(index));
}

void require_every_well(std::size_t results, std::size_t wells) {
  if (results < wells) throw std::runtime_error("the pose decoder returned fewer results than wells");
}

void check_cancelled(const larva_plate::RunRequest& rq) {
  if (rq.cancelled && rq.cancelled()) throw Interrupted("Fry plate tracking cancelled");
}

}  // namespace

std::unique_ptr<larva_plate::VideoReader> open_capture(const std::string& path) {
  // A picture OpenCV's reader would convert past its planes' ends.
  if (auto refusal = video::cropped_picture_refusal(path)) throw std::runtime_error(*refusal);
  auto c = std::make_unique<Capture>(path);
  if (!c->opened()) return nullptr;
  return c;
}

std::int64_t block_frames(double fps) { return std::max<std::int64_t>(1, round_half_even_int(BLOCK_SECONDS * fps)); }

namespace {

// The source video's path, which must name a file.
std::string source_video_path(const json::Value& task) {
  const std::string video_path = text_or(task, "video_path", "");
  if (video_path.empty() || !stdfs::is_regular_file(video_path))
    throw MissingFile("Fry plate source video does not exist: " + pypath::text(video_path));
  return video_path;
}

// The model's hash, once its size and hash are the contract's.
std::string checked_model_sha256(const larva_plate::RunRequest& rq, const stdfs::path& model_path) {
  std::error_code ec;
  if (!stdfs::is_regular_file(model_path, ec) ||
      static_cast<std::int64_t>(stdfs::file_size(model_path, ec)) != rq.integrity.bytes || ec)
    throw std::runtime_error("Fry pose model is missing or has the wrong size");
  const std::string model_sha256 = sha256_file_hex(model_path.string());
  if (model_sha256 != rq.integrity.sha256)
    throw std::runtime_error("Fry pose model hash does not match the product contract");
  return model_sha256;
}

struct NetworkSession {
  onnx::SessionOptions options;
  std::shared_ptr<onnx::InferenceSession> session;
  std::string provider;
};

// The network's session on the device the task asks for.
NetworkSession open_session(const json::Value& task, const stdfs::path& model_path) {
  // The task's text as it is, lower-cased but not trimmed.
  std::string requested = text_or(task, "detector_device", "auto");
  std::transform(requested.begin(), requested.end(), requested.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::vector<std::string> offered = onnx::available_providers();
  const bool cuda_offered = std::find(offered.begin(), offered.end(), onnx::kCudaProvider) != offered.end();
  const bool explicit_gpu = requested == "gpu" || requested == "cuda" || requested == "cuda:0" || requested == "0";
  const bool wants_gpu = explicit_gpu || requested == "auto";
  if (wants_gpu) detection_core::prepare_cuda_runtime(explicit_gpu);
  if (explicit_gpu && !cuda_offered)
    throw std::runtime_error("GPU detector runtime was requested, but ONNX Runtime CUDA is unavailable");
  std::vector<std::string> providers;
  if (wants_gpu && cuda_offered) providers = {onnx::kCudaProvider, onnx::kCpuProvider};
  else providers = {onnx::kCpuProvider};
  NetworkSession n;
  n.options.log_severity_level = 3;
  // The reviewed decoder's worker processes take the cores while this thread
  // waits for them: idle network threads sleep at once instead of polling.
  const std::string mode = text_or(task, "fry_pose_decoder_mode", "reviewed_full");
  if (mode == "reviewed_full") n.options.add_session_config_entry("session.intra_op.allow_spinning", "0");
  // The fast decoder never reads the body line (channel 1): its way back to
  // the crop's resolution, a fifth of the network's last layer, is not run.
  if (mode == "fast") n.options.unread_output_channels = {1};
  // It reads the head, centre and tail maps only on the body's candidate
  // pixels (and at the crop's first pixel, where a map all NaN on the body
  // sends it): their rows away from the body are not summed either.
  if (mode == "fast") {
    n.options.gated_output_channels = {2, 3, 4};
    n.options.output_gate_channel = 0;
    n.options.output_gate_at_least = FAST_BODY_LOGIT_FLOOR;
    // It reads none of the places those leave, so they are not written either.
    n.options.unread_output_unwritten = true;
  }
  if (providers.front() == onnx::kCpuProvider)
    n.options.intra_op_num_threads = static_cast<int>(std::min(12u, std::max(1u, std::thread::hardware_concurrency())));
  n.session = onnx::InferenceSession::from_file(model_path.string(), n.options, providers);
  n.provider = n.session->get_providers().front();
  if (explicit_gpu && n.provider != onnx::kCudaProvider)
    throw std::runtime_error("GPU detector runtime was requested, but CUDA session initialization failed");
  return n;
}

struct OpenedVideo {
  std::unique_ptr<larva_plate::VideoReader> capture;
  double fps = 0.0;
  std::int64_t total = 0, width = 0, height = 0;
};

// The video's reader and its rate, frame count and size, which must all be
// positive.
OpenedVideo open_video(const larva_plate::RunRequest& rq, const std::string& video_path) {
  OpenedVideo v;
  v.capture = rq.open_video ? rq.open_video(video_path) : open_capture(video_path);
  v.fps = v.capture ? v.capture->fps() : 0.0;
  v.total = v.capture ? truncated(v.capture->frame_count()) : 0;
  v.width = v.capture ? truncated(v.capture->width()) : 0;
  v.height = v.capture ? truncated(v.capture->height()) : 0;
  if (!(v.fps > 0) || v.total <= 0 || v.width <= 0 || v.height <= 0) {
    v.capture.reset();
    throw std::runtime_error("Fry plate video metadata is invalid");
  }
  return v;
}

struct WellTracks {
  std::string source_video_id;
  std::vector<std::string> variants;  // each well's track name
  stdfs::path tracks_root;
  std::vector<std::unique_ptr<track_file::TrackWriter>> writers;
};

// The wells' track names and their writers in the project's tracks folder.
WellTracks well_tracks(const larva_plate::RunRequest& rq, const std::vector<Well>& wells,
                       const std::string& video_path) {
  const json::Value& task = rq.task;
  WellTracks t;
  const std::string project_id = text_or(task, "project_ident", "unknown");
  if (!missing(task, "source_video_ident")) t.source_video_id = task_text(task.at("source_video_ident"));
  else if (!missing(task, "video_ident")) t.source_video_id = task_text(task.at("video_ident"));
  else t.source_video_id = pypath::stem(video_path);
  // Both become path parts: nothing outside the tracks folder may be named.
  require_safe_path_component(project_id, "project id");
  require_safe_path_component(t.source_video_id, "source video id");
  std::set<std::string> distinct;
  for (const auto& w : wells) {
    t.variants.push_back(track_file::variant_id(t.source_video_id, w.id, static_cast<long long>(wells.size())));
    // Two wells on one name would share one partial file and mix their rows.
    if (!distinct.insert(t.variants.back()).second)
      throw std::invalid_argument("fry_plate_well_track_names_coincide: " + t.variants.back());
  }
  t.tracks_root = track_paths::project_folder(rq.v2_root, project_id);
  stdfs::create_directories(t.tracks_root);
  for (const auto& v : t.variants)
    t.writers.push_back(std::make_unique<track_file::TrackWriter>(track_paths::track_file_at(t.tracks_root, v)));
  return t;
}

// The pose decoder the task asks for, its pool, and what the run tells of
// it: how it executes, its pool's restarts and the first fallback reason.
struct PoseDecoder {
  bool reviewed = false;
  std::string id;
  std::int64_t workers = 1;
  std::string execution_mode;
  std::int64_t process_restarts = 0;
  std::optional<std::string> fallback_reason;
  std::unique_ptr<DecoderPool> executor;

  PoseDecoder(const json::Value& task, std::size_t wells) {
    const std::string mode = text_or(task, "fry_pose_decoder_mode", "reviewed_full");
    if (mode != "fast" && mode != "reviewed_full")
      throw std::invalid_argument("Unsupported fry pose decoder mode: " + mode);
    reviewed = mode == "reviewed_full";
    id = reviewed ? larva_pose::RUNTIME_DECODER_ID : FAST_DECODER_ID;
    workers = reviewed
                  ? decoder_worker_count(task, static_cast<std::int64_t>(wells), std::thread::hardware_concurrency())
                  : 1;
    execution_mode = workers > 1 ? "process_pool" : "sequential";
  }

  json::Value telemetry() const {
    json::Value telemetry = json::Value::object();
    telemetry["fry_pose_decoder_execution"] = execution_mode;
    telemetry["fry_pose_decoder_workers"] = workers;
    telemetry["fry_pose_decoder_process_restarts"] = process_restarts;
    telemetry["fry_pose_decoder_fallback_reason"] =
        fallback_reason ? json::Value(*fallback_reason) : json::Value(nullptr);
    return telemetry;
  }

  // One frame's decode on the reviewed decoder, through the run's executor.
  std::vector<larva_pose::Record> decode(
      const std::function<std::vector<larva_pose::Record>(DecoderExecutor*)>& frame) {
    Recovered frame_decode =
        decode_with_pool_recovery(frame, std::move(executor), static_cast<int>(workers), process_restarts);
    executor = std::move(frame_decode.executor);
    execution_mode = frame_decode.mode;
    process_restarts = frame_decode.restarts;
    // The run's first reason stays.
    if (!fallback_reason || fallback_reason->empty()) fallback_reason = frame_decode.reason;
    return std::move(frame_decode.results);
  }
};

// What the frame loop needs of the run: the run's readers and sessions, the
// frames' shape, the wells' writers and counts, and its decoder.
struct RunFrames {
  const larva_plate::RunRequest& rq;
  const std::string& video_path;
  NetworkSession& network;
  OpenedVideo& video;
  const std::vector<Well>& wells;
  const std::string& model_sha256;
  WellTracks& tracks;
  PoseDecoder& decoder;
  History& previous;
  std::vector<std::int64_t>& valid_counts;

  void report_progress(std::int64_t processed) const {
    if (!rq.progress || !(processed == 1 || processed % 5 == 0 || processed == video.total)) return;
    rq.progress(processed, video.total, video.fps, kStage, decoder.telemetry());
  }

  // The frames one at a time on the run's reader, each block's background
  // sampled before its frames.
  void one_at_a_time() {
    larva_plate::VideoReader& capture = *video.capture;
    const std::int64_t total = video.total;
    const double fps = video.fps;
    onnx::InferenceSession& session = *network.session;
    // Built in every mode; the reviewed decoder's second pass reads it.
    const cv::Mat global_background = sample_background(capture, global_indices(total));
    // A background's well crops serve every frame it is used for.
    std::vector<cv::Mat> current_crops, local_crops, global_crops;
    if (decoder.reviewed) well_crops(global_background, wells, global_crops);
    const std::int64_t per_block = block_frames(fps);
    cv::Mat frame, gray, local_inputs, global_inputs;
    std::vector<pyrepr::Value> preview_records;
    std::int64_t frame_index = 0;
    for (std::int64_t block_start = 0; block_start < total; block_start += per_block) {
      check_cancelled(rq);
      const std::int64_t block_end = std::min(total, block_start + per_block);
      const std::int64_t center = (block_start + block_end - 1) / 2;
      const cv::Mat local_background = sample_background(capture, indices_around(center, total, fps));
      well_crops(local_background, wells, local_crops);
      capture.seek(block_start);
      for (frame_index = block_start; frame_index < block_end; ++frame_index) {
        if (frame_index % 10 == 0) check_cancelled(rq);
        if (!capture.read(frame) || frame.empty()) throw unreadable_frame(frame_index);
        if (frame.channels() == 3) cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);
        else gray = frame;
        well_crops(gray, wells, current_crops);
        std::vector<larva_pose::Record> decoded;
        if (decoder.reviewed) {
          make_inputs(current_crops, local_crops, local_inputs);
          make_inputs(current_crops, global_crops, global_inputs);
          decoded = decoder.decode(
              [&](DecoderExecutor* e) { return decode_batch(session, local_inputs, previous, &global_inputs, e); });
        } else {
          // local_inputs keeps the wells' contrasts alone here.
          decoded = fast_decode_crops(session, current_crops, local_crops, local_inputs);
        }
        require_every_well(decoded.size(), wells.size());
        write_frame(frame_index, decoded, preview_records);
        if (rq.preview_frame)
          rq.preview_frame([&] { return render_track_preview(frame, wells, preview_records, frame_index); });
        report_progress(frame_index + 1);
      }
    }
  }

  // One frame's wells' records written and counted, and kept for its preview.
  void write_frame(std::int64_t frame_index, const std::vector<larva_pose::Record>& decoded,
                   std::vector<pyrepr::Value>& records) {
    records.clear();
    for (std::size_t i = 0; i < wells.size(); ++i) {
      pyrepr::Value record = track_record({frame_index, video.fps, video.width, video.height, &wells[i], &decoded[i],
                                           model_sha256, network.provider, decoder.id});
      tracks.writers[i]->write(record);
      const pyrepr::Value* valid = record.find("kinematics_valid");
      if (valid && pyrepr::truthy(*valid)) ++valid_counts[i];
      records.push_back(std::move(record));
    }
  }
};

// Each well's manifest, in well order; the first that fails ends the run.
void write_manifests(const json::Value& task, const std::vector<Well>& wells, const WellTracks& tracks,
                     const OpenedVideo& video, const std::string& provider, const std::string& model_sha256,
                     const std::vector<std::int64_t>& valid_counts, const PoseDecoder& decoder) {
  for (std::size_t i = 0; i < wells.size(); ++i)
    write_manifest(track_paths::analysis_manifest_at(tracks.tracks_root, tracks.variants[i]).string(),
                   {task, wells[i], track_paths::track_file_at(tracks.tracks_root, tracks.variants[i]).string(),
                    video.fps, video.total, provider, model_sha256, valid_counts[i], decoder.id, decoder.workers,
                    decoder.execution_mode, decoder.process_restarts, decoder.fallback_reason});
}

// The run's summary: its counts and rates, model, decoder, tracks and each
// well's valid coverage.
json::Value run_summary(const WellTracks& tracks, std::int64_t total, std::size_t wells, double fps, double elapsed,
                        const std::string& provider, const std::string& model_sha256, const PoseDecoder& decoder,
                        const std::vector<std::int64_t>& valid_counts) {
  json::Value r = json::Value::object();
  r["runtime_version"] = RUNTIME_VERSION;
  r["status"] = "completed";
  r["source_video_id"] = tracks.source_video_id;
  r["frame_count"] = total;
  r["well_count"] = static_cast<std::int64_t>(wells);
  r["inference_batches"] = total;
  r["frames_per_second"] = static_cast<double>(total) / elapsed;
  r["well_inferences_per_second"] = static_cast<double>(total * static_cast<std::int64_t>(wells)) / elapsed;
  r["elapsed_seconds"] = elapsed;
  r["source_fps"] = fps;
  r["provider"] = provider;
  r["model_id"] = MODEL_ID;
  r["model_sha256"] = model_sha256;
  r["decoder"] = decoder.id;
  r["decoder_execution"] = decoder.execution_mode;
  r["decoder_workers"] = decoder.workers;
  r["decoder_process_restarts"] = decoder.process_restarts;
  r["decoder_fallback_reason"] = decoder.fallback_reason ? json::Value(*decoder.fallback_reason) : json::Value(nullptr);
  json::Value ids = json::Value::array();
  for (const auto& v : tracks.variants) ids.push_back(v);
  r["track_ids"] = ids;
  json::Value coverage = json::Value::array();
  for (const auto c : valid_counts) coverage.push_back(static_cast<double>(c) / static_cast<double>(total) * 100.0);
  r["valid_coverage_pct_by_well"] = coverage;
  return r;
}

}  // namespace

json::Value run_v17(const larva_plate::RunRequest& rq) {
  const json::Value& task = rq.task;
  const std::string video_path = source_video_path(task);
  const stdfs::path model_path = stdfs::path(rq.fish_root) / "detectors" / MODEL_FILENAME;
  const std::string model_sha256 = checked_model_sha256(rq, model_path);
  NetworkSession network = open_session(task, model_path);
  OpenedVideo video = open_video(rq, video_path);
  const std::vector<Well> wells = parse_wells(task, video.width, video.height);
  WellTracks tracks = well_tracks(rq, wells, video_path);
  PoseDecoder decoder(task, wells.size());
  History previous(wells.size());
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::int64_t> valid_counts(wells.size(), 0);

  // Processing: every exit from here on releases the capture, aborts the
  // writers and stops the decoder pool.
  try {
    // OpenCV's own loops stay on this thread while the run goes: the
    // network's threads and the decoder's pool are the run's only helpers.
    const video::SerialOpenCv serial;
    if (decoder.workers > 1) decoder.executor = make_process_pool(static_cast<int>(decoder.workers));
    RunFrames frames{rq, video_path, network, video, wells, model_sha256, tracks, decoder, previous, valid_counts};
    frames.one_at_a_time();
    video.capture.reset();
    for (auto& w : tracks.writers) w->publish();
    write_manifests(task, wells, tracks, video, network.provider, model_sha256, valid_counts, decoder);
    if (decoder.executor) decoder.executor->shutdown();
  } catch (const larva_plate::EndOfProcess&) {
    // The process is ending: only the pool is stopped; the partial files stay.
    if (decoder.executor) decoder.executor->shutdown();
    throw;
  } catch (...) {
    video.capture.reset();
    try {
      for (auto& w : tracks.writers) w->abort();
    } catch (...) {
      if (decoder.executor) decoder.executor->shutdown();
      throw;
    }
    if (decoder.executor) decoder.executor->shutdown();
    throw;
  }
  const double elapsed =
      std::max(0.000001, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  return run_summary(tracks, video.total, wells.size(), video.fps, elapsed, network.provider, model_sha256, decoder,
                     valid_counts);
}

}  // namespace zorvela::larva_plate_tracker
