#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include <opencv2/videoio.hpp>

#include "base/atomic_file.h"
#include "base/csv_writer.h"
#include "base/float_repr.h"
#include "base/pyvalue.h"
#include "base/rounding.h"
#include "common/read_ahead.h"
#include "common/wanted_frames.h"
#include "dedor_identity_runtime/runtime.h"
#include "internal.h"

namespace zorvela::dedor_identity {

namespace stdfs = std::filesystem;

std::string sidecar_float(double value) { return json::python_float_repr(value); }

double round7(double value) { return round_half_even(value, 7); }

std::string appearance_json(const float* row, std::size_t n) {
  // Written into room made once: a frame's rows hold thousands of values.
  std::string out(2 + n * (1 + json::kPythonFloatReprMax), '\0');
  char* p = out.data();
  *p++ = '[';
  for (std::size_t i = 0; i < n; ++i) {
    if (i) *p++ = ',';
    // round7 keeps a value finite or not finite; a finite one is written
    // straight from its rounding's whole number.
    if (std::isfinite(row[i])) {
      p = json::put_python_float_repr_of_round7(p, double(row[i]));
      continue;
    }
    const std::string_view named = std::isnan(row[i]) ? "NaN" : row[i] > 0 ? "Infinity" : "-Infinity";
    p = std::copy(named.begin(), named.end(), p);
  }
  *p++ = ']';
  out.resize(static_cast<std::size_t>(p - out.data()));
  return out;
}

std::string csv_field(const std::string& text) { return csv::cell(text); }

const std::vector<std::string>& sidecar_columns() {
  static const std::vector<std::string> columns = {"frame",
                                                   "x",
                                                   "y",
                                                   "w",
                                                   "h",
                                                   "score",
                                                   "appearance_json",
                                                   "detector_model_id",
                                                   "detector_model_sha256",
                                                   "detector_kind",
                                                   "detector_expected_objects",
                                                   "detector_runtime_backend",
                                                   "detector_runtime_device",
                                                   "detector_validated_scope",
                                                   "detector_validation_warning_code",
                                                   "experiment_scenario_id",
                                                   "rodiza_encoder_id",
                                                   "rodiza_encoder_sha256"};
  return columns;
}

namespace {

// Python's str(pathlib.Path(text)): "." for the empty text, no trailing slash, no doubled ones.
std::string path_text(const std::string& text) {
  if (text.empty()) return ".";
  std::string out;
  for (char c : text) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  while (out.size() > 2 && out.compare(out.size() - 2, 2, "/.") == 0) out.resize(out.size() - 2);
  if (out.size() > 1 && out.compare(0, 2, "./") == 0) out.erase(0, 2);
  return out.empty() ? "." : out;
}

std::int64_t expected_animals(const json::Value& task) {
  const json::Value& v = json::member(task, "expected_animal_count");
  if (!py::truthy(v)) return 2;
  const double d = detail::checked_integral(detail::to_double(v));
  return std::int64_t(std::max(2.0, std::min(100.0, std::trunc(d))));
}

// The sidecar: written to a temporary sibling and renamed on success, so a failed
// or cancelled run leaves an older complete file in place. A frame's rows
// go to the file together, after its preview.
class SidecarWriter {
 public:
  explicit SidecarWriter(const std::string& path) : path_(path), temp_(fs::unique_temp_sibling(path)) {
    out_.rdbuf()->pubsetbuf(buffer_, sizeof buffer_);
    out_.open(temp_, std::ios::binary | std::ios::trunc);
    if (!out_) throw std::runtime_error("Cannot write the detections file: " + path);
    std::string header;
    for (const auto& c : sidecar_columns()) {
      if (!header.empty()) header += ',';
      header += c;
    }
    row(header);
  }
  ~SidecarWriter() {
    if (!done_) {
      out_.close();
      std::error_code ec;
      stdfs::remove(temp_, ec);
    }
  }
  void row(const std::string& text) { frame_.append(text).append("\r\n"); }
  // The rows since the last call, to the file.
  void hand_on() {
    if (frame_.empty()) return;
    std::string text;
    text.swap(frame_);
    out_.write(text.data(), std::streamsize(text.size()));
    if (!out_) throw std::runtime_error("Cannot write the detections file: " + path_);
  }
  void commit() {
    hand_on();
    out_.close();
    if (out_.fail()) throw std::runtime_error("Cannot write the detections file: " + path_);
    // A plain rename: the run starts no thread to let go of an older file.
    std::error_code ec;
    stdfs::rename(temp_, path_, ec);
    if (ec) throw std::runtime_error("Cannot write the detections file: " + path_ + ": " + ec.message());
    done_ = true;
  }

 private:
  std::string path_, temp_;
  std::string frame_;  // the rows since the last hand_on()
  char buffer_[1 << 16];
  std::ofstream out_;
  bool done_ = false;
};

}  // namespace

bool animals_darker_than_floor(const json::Value& task) {
  const json::Value& profile = json::member(task, "scientific_profile_id");
  if (!profile.is_string()) return false;
  const std::string id = profile.get<std::string>();
  const auto first = id.find('-');
  if (first == std::string::npos) return false;
  const auto second = id.find('-', first + 1);
  return second != std::string::npos && id.compare(first + 1, second - first - 1, "top") == 0;
}

json::Value run_native_school_identity_video(const RunRequest& request) {
  const json::Value& task = request.task_data;
  const json::Value& video_value = json::member(task, "video_path");
  const std::string video = path_text(py::truthy(video_value) ? detail::display_text(video_value) : "");
  if (!stdfs::is_regular_file(video)) throw FileNotFound("Video does not exist: " + video);
  const std::string model = path_text(request.fish_root + "/detectors/" + ENCODER_FILE_NAME);
  if (!stdfs::is_regular_file(model)) throw FileNotFound("RodiZA encoder is missing: " + model);
  const std::int64_t n = expected_animals(task);

  // OpenCV's reader, which reads the clip's properties and some of its
  // frames, converts such a picture past its planes' ends and crashes.
  if (const auto refusal = video::cropped_picture_refusal(video)) throw std::runtime_error(*refusal);
  cv::VideoCapture capture(video);
  if (!capture.isOpened()) throw std::runtime_error("Cannot open video: " + video);
  const auto frame_count = std::int64_t(capture.get(cv::CAP_PROP_FRAME_COUNT));
  double fps = capture.get(cv::CAP_PROP_FPS);
  if (fps == 0) fps = 30.0;
  const int width = int(capture.get(cv::CAP_PROP_FRAME_WIDTH));
  const int height = int(capture.get(cv::CAP_PROP_FRAME_HEIGHT));

  const ArenaRect rect = arena_rect(task, width, height);
  json::Value arena_validation = confirmed_arena_validation(task, width, height, rect);
  const auto started = std::chrono::steady_clock::now();
  const cv::Rect arena(rect.x1, rect.y1, rect.x2 - rect.x1, rect.y2 - rect.y1);
  // The run works on one thread: OpenCV's own loops stay on it too.
  const video::SerialOpenCv serial;

  const cv::Mat background = build_background(capture, video, rect, frame_count);
  BackgroundBodyDetector detector(background, n);
  detector.keep_on_calling_thread(true);
  const json::Value& mode_value = json::member(task, "tracking_compute_mode");
  const std::string mode = py::truthy(mode_value) ? detail::display_text(mode_value) : "auto";
  RodiZaOnnxEncoder encoder(model, mode);
  // A network that reads its crops only through a pool takes each body's
  // window means, sampled from the frame, and no crop is made.
  detector.keep_crop_means(encoder.crop_means_window());
  // A profile that films from above says touching animals lie side by side.
  detector.seen_from_above(animals_darker_than_floor(task));
  const stdfs::path sidecar_path(request.detections_path);
  if (sidecar_path.has_parent_path()) stdfs::create_directories(sidecar_path.parent_path());
  // The frame loop reads the clip again from its first frame, one frame at a time.
  capture.set(cv::CAP_PROP_POS_FRAMES, 0);
  std::int64_t detection_count = 0, processed = 0;
  LivePreviewIdentityTracker preview_tracker(rect, n);

  const std::string provenance = std::string(",") + BODY_DETECTOR_ID + ",owned-runtime-source," +
                                 "zorvela_robust_background_multi_body_v1," + std::to_string(n) +
                                 ",opencv,cpu,reviewed_vokt_recording_preview,cross_laboratory_holdout_required," +
                                 "adult_dedor_side," + RODIZA_ENCODER_ID + "," + encoder.sha256();
  const auto encode = [&encoder](const std::vector<BodyCandidate>& bodies) {
    cv::Mat made = encoder.encode(bodies);
    if (!made.empty() && made.type() != CV_32F) made.convertTo(made, CV_32F);
    return made;
  };
  {
    SidecarWriter sidecar(request.detections_path);
    std::vector<PreviewAssignment> assignments;
    MergeFollower follower(n);
    std::vector<int> from;
    cv::Mat image;
    for (;;) {
      if (request.cancelled && request.cancelled()) throw Interrupted("Tracking cancelled");
      if (!capture.read(image) || image.empty()) break;
      const cv::Mat region = image(arena & cv::Rect(0, 0, image.cols, image.rows));
      std::vector<BodyCandidate> candidates = detector.detect(region);
      // Seen from above, the follower cuts nothing and measures nothing.
      std::vector<MergeFollower::Measure> measures;
      if (!detector.from_above()) measures = MergeFollower::measure(detector, candidates);
      cv::Mat embeddings = encode(candidates);
      // Fish the frames before saw apart that went into one blob are cut
      // out of it again, in the frames' order; only the shares are encoded.
      if (follower.follow(detector, region, candidates, from, &measures)) {
        std::vector<BodyCandidate> shares;
        for (std::size_t i = 0; i < from.size(); ++i)
          if (from[i] < 0) shares.push_back(candidates[i]);
        const cv::Mat made = encode(shares);
        cv::Mat joined;
        if (!embeddings.empty() && !made.empty() && made.cols == embeddings.cols) {
          joined.create(int(from.size()), made.cols, CV_32F);
          int next_share = 0;
          for (std::size_t i = 0; i < from.size(); ++i)
            (from[i] < 0 ? made.row(next_share++) : embeddings.row(from[i])).copyTo(joined.row(int(i)));
        }
        embeddings = joined;
      }
      // The preview's identities are only drawn: a run without a preview does not follow them.
      if (request.preview_frame) {
        assignments = preview_tracker.update(candidates, embeddings, {rect.x1, rect.y1});
        const std::function<cv::Mat()> make_preview = [&] {
          return draw_live_preview(image, rect, assignments, processed + 1);
        };
        request.preview_frame(make_preview);
      }
      const std::size_t rows = std::min(candidates.size(), std::size_t(embeddings.empty() ? 0 : embeddings.rows));
      const std::size_t dims = embeddings.empty() ? 0 : embeddings.total() / std::size_t(embeddings.rows);
      std::string line;
      for (std::size_t i = 0; i < rows; ++i) {
        const auto& c = candidates[i];
        line = std::to_string(processed + 1);
        line += ',' + sidecar_float(c.center_x + rect.x1);
        line += ',' + sidecar_float(c.center_y + rect.y1);
        line += ',' + sidecar_float(c.width);
        line += ',' + sidecar_float(c.height);
        line += ',' + sidecar_float(round7(c.score));
        line += ',';
        csv::append_cell(line, appearance_json(embeddings.ptr<float>(int(i)), dims));
        line += provenance;
        sidecar.row(line);
        ++detection_count;
      }
      sidecar.hand_on();
      ++processed;
      if (request.progress && (processed == 1 || processed % 10 == 0)) request.progress(processed, frame_count, fps);
    }
    sidecar.commit();
  }
  const double elapsed =
      std::max(1e-09, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  json::Value result = json::Value::object();
  result["runtime_id"] = RUNTIME_ID;
  result["frames"] = processed;
  result["source_frames"] = frame_count;
  result["source_fps"] = fps;
  result["effective_fps"] = double(processed) / elapsed;
  result["detections"] = detection_count;
  result["expected_animals"] = n;
  result["arena_rect_xyxy"] = json::Value::array({rect.x1, rect.y1, rect.x2, rect.y2});
  result["arena_validation"] = std::move(arena_validation);
  result["rodiza_encoder_id"] = RODIZA_ENCODER_ID;
  result["rodiza_encoder_sha256"] = encoder.sha256();
  result["onnx_providers"] = encoder.providers();
  result["identity_scope"] = "local identities inside this recording";
  result["cross_experiment_identity_validated"] = false;
  capture.release();
  return result;
}

}  // namespace zorvela::dedor_identity
