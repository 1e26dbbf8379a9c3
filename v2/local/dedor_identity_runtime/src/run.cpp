#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include <opencv2/videoio.hpp>

#include "base/atomic_file.h"
#include "base/cpu_count.h"
#include "base/csv_writer.h"
#include "base/float_repr.h"
#include "base/pyvalue.h"
#include "base/rounding.h"
#include "common/onnx_session.h"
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

// Frames worked on at once besides the one the caller takes: a small arena's
// frame is a few milliseconds of work on one thread, so more of them run side
// by side; a large one's scratch images are tens of megabytes a worker.
constexpr int kFrameWorkers = 3, kSmallArenaFrameWorkers = 6;
constexpr double kSmallArenaPixels = 1 << 20;
// The background's pass decodes a short clip whole: its frames are kept for
// the frame loop, which then decodes none of them again, up to this much.
constexpr std::size_t kKeptFrameBytes = std::size_t(256) << 20;

bool small_arena(const cv::Rect& arena) { return double(arena.area()) <= kSmallArenaPixels; }

// Frames decoded ahead of the loop while the background is made: as many as
// the room for kept frames holds, but no more than a short clip's first
// ones: each frame held ahead is decoded into fresh pages (0.3 ms a crowded
// larvae frame against 0.16 into a buffer handed back) and given back at the end.
constexpr int kShortClipFramesAhead = 64;
int early_depth(int workers, std::int64_t frame_count, double frame_bytes) {
  const int room = int(double(kKeptFrameBytes) / std::max(1.0, frame_bytes));
  const bool whole_clip_fits = double(frame_count) * frame_bytes <= double(kKeptFrameBytes);
  return std::max(workers, whole_clip_fits ? std::min(room, kShortClipFramesAhead) : room);
}

int frame_workers(const cv::Rect& arena) {
  if (!small_arena(arena)) return kFrameWorkers;
  const int cores = zorvela::hardware_threads();
  return std::clamp(cores / 2, kFrameWorkers, kSmallArenaFrameWorkers);
}

// The clip's next frame; at its end the decoder is let go on the reading
// thread, beside the frames still being worked on, not after them.
bool read_closing(video::ClipFrames& frames, cv::Mat& out) {
  if (frames.read(out)) return true;
  frames.close();
  return false;
}

bool has_provider(const std::vector<std::string>& list, const char* name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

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
// or cancelled run leaves an older complete file in place. A frame's rows go
// to the file and to the tap on a thread of their own: on the frames' thread,
// which takes the frames in order, writing a many-fish clip's rows (some
// 3 KB a row) was a third of its time. A failure to write is thrown at the
// next hand_on() or commit().
class SidecarWriter {
 public:
  SidecarWriter(const std::string& path, std::function<void(std::string)> tap)
      : path_(path), temp_(fs::unique_temp_sibling(path)), tap_(std::move(tap)) {
    out_.rdbuf()->pubsetbuf(buffer_, sizeof buffer_);
    out_.open(temp_, std::ios::binary | std::ios::trunc);
    if (!out_) throw std::runtime_error("Cannot write the detections file: " + path);
    std::string header;
    for (const auto& c : sidecar_columns()) {
      if (!header.empty()) header += ',';
      header += c;
    }
    row(header);
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread to be had: each frame's rows are written as they are handed on.
    }
  }
  ~SidecarWriter() {
    stop(true);
    if (!done_) {
      out_.close();
      std::error_code ec;
      stdfs::remove(temp_, ec);
    }
  }
  void row(const std::string& text) { frame_.append(text).append("\r\n"); }
  // The rows since the last call, to the file and the tap.
  void hand_on() {
    if (!thread_.joinable()) {
      if (!frame_.empty()) put(std::move(frame_));
      frame_.clear();
      return;
    }
    std::unique_lock lock(mutex_);
    if (failure_) std::rethrow_exception(failure_);
    if (frame_.empty()) return;
    room_.wait(lock, [&] { return failure_ || queued_bytes_ < kQueuedBytes; });
    if (failure_) std::rethrow_exception(failure_);
    queued_bytes_ += frame_.size();
    queue_.push_back(std::move(frame_));
    frame_.clear();
    lock.unlock();
    wake_.notify_one();
  }
  void commit() {
    hand_on();
    stop(false);
    if (failure_) std::rethrow_exception(failure_);
    out_.close();
    if (out_.fail()) throw std::runtime_error("Cannot write the detections file: " + path_);
    // An older file replaced is freed beside the run, not inside the rename
    // (5 ms for the crowded larvae's 12 MB).
    if (const int error = fs::rename_over(temp_, path_))
      throw std::runtime_error("Cannot write the detections file: " + path_ + ": " +
                               std::error_code(error, std::system_category()).message());
    done_ = true;
  }

 private:
  // Text handed on and not yet written, at most: the frames wait for the disk beyond it.
  static constexpr std::size_t kQueuedBytes = std::size_t(32) << 20;
  void put(std::string text) {
    out_.write(text.data(), std::streamsize(text.size()));
    if (!out_) throw std::runtime_error("Cannot write the detections file: " + path_);
    if (tap_) tap_(std::move(text));
  }
  void run() {
    std::deque<std::string> taken;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty() || abandoned_) return;
        taken.swap(queue_);
      }
      try {
        for (auto& text : taken) {
          const std::size_t bytes = text.size();
          put(std::move(text));
          {
            std::lock_guard lock(mutex_);
            queued_bytes_ -= bytes;
          }
          room_.notify_one();
        }
      } catch (...) {
        std::lock_guard lock(mutex_);
        failure_ = std::current_exception();
        room_.notify_all();
        return;
      }
      taken.clear();
    }
  }
  // Every frame handed on is written first, unless abandoned.
  void stop(bool abandon) {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      abandoned_ = abandon;
    }
    wake_.notify_one();
    thread_.join();
  }

  std::string path_, temp_;
  std::function<void(std::string)> tap_;
  std::string frame_;  // the rows since the last hand_on()
  char buffer_[1 << 16];
  std::ofstream out_;
  bool done_ = false;
  std::mutex mutex_;
  std::condition_variable wake_, room_;
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  bool stopping_ = false, abandoned_ = false;
  std::exception_ptr failure_;
  std::thread thread_;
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

  // A clip too long for its frames to be kept has its background's samples
  // decoded on decoders of their own (which convert a cropped picture
  // safely) while the clip is checked and OpenCV's reader opens it: on a
  // 2304 x 2304 clip those two took 0.07 s before the samples' 0.3 s began.
  // Taken only when the reader's frame count is the header's.
  std::future<BackgroundSamples> samples_ahead;
  if (const video::StreamHeader header = video::stream_header(video);
      double(header.frames) * double(header.width) * double(header.height) * 3 > double(kKeptFrameBytes)) {
    try {
      samples_ahead = std::async(std::launch::async, [video, frames = header.frames] {
        try {
          return read_background_samples(video, frames);
        } catch (...) {
          return BackgroundSamples{};  // the pass reads them itself
        }
      });
    } catch (const std::system_error&) {
      // No thread to be had: the pass reads them itself.
    }
  }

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
  // A small arena's frames already fill the cores side by side: the
  // library's own loops inside each (blur, morphology, remap) then stay on
  // the frame's thread rather than waking its pool for a few rows. Set
  // before any of the run's threads start, so none is inside the library's
  // pool when its count changes.
  std::optional<video::SerialOpenCv> serial;
  if (small_arena(arena)) serial.emplace();
  // OpenCV fills its Lab tables on the process's first Lab conversion, a
  // fifth of a second on one thread: done beside the background's frames,
  // which need no Lab, instead of after them.
  std::future<void> lab_ready = std::async(std::launch::async, [] { warm_lab_conversion(); });

  const json::Value& mode_value = json::member(task, "tracking_compute_mode");
  const std::string mode = py::truthy(mode_value) ? detail::display_text(mode_value) : "auto";
  // On the CPU each frame worker has a session of its own and runs it on its
  // own thread: one shared session made the workers queue for it, and its
  // pool's threads woke for a few crops at a time. A GPU session is shared.
  // The sessions are made while the background's frames are read.
  const int workers = frame_workers(arena);
  struct Sessions {
    std::unique_ptr<RodiZaOnnxEncoder> shared;
    std::vector<std::unique_ptr<RodiZaOnnxEncoder>> own;
  };
  // A small arena's workers' sessions are made side by side: one after
  // another, they took twice as long as its background pass. A large
  // arena's pass, which decodes on every core, outlasts them made in turn.
  const bool sessions_side_by_side = small_arena(arena);
  std::future<Sessions> sessions_ready =
      std::async(std::launch::async, [&model, &mode, workers, sessions_side_by_side] {
        Sessions s;
        s.shared = std::make_unique<RodiZaOnnxEncoder>(model, mode);
        if (!s.shared->on_executor() || has_provider(s.shared->providers(), onnx::kCudaProvider)) return s;
        auto make = [&model, &mode] { return std::make_unique<RodiZaOnnxEncoder>(model, mode); };
        std::vector<std::future<std::unique_ptr<RodiZaOnnxEncoder>>> making;
        for (int w = 0; w < workers; ++w) {
          try {
            making.push_back(std::async(sessions_side_by_side ? std::launch::async : std::launch::deferred, make));
          } catch (const std::system_error&) {
            making.push_back(std::async(std::launch::deferred, make));  // no thread to be had: made here
          }
        }
        for (auto& m : making) m.wait();
        for (auto& m : making) s.own.push_back(m.get());
        return s;
      });
  // A clip too long to keep, or a small arena's, read through FFmpeg straight
  // (the same pixels, its colour conversion spread over threads instead of on
  // the reading thread alone): the background pass reads its samples on
  // decoders of its own, so the frame loop's first frames are decoded
  // meanwhile, as many as the room for kept frames holds. A small arena's
  // frames are quick to work on: decoding the whole clip for the pass before
  // the first of them took as long as the frame loop itself.
  const double frame_bytes = double(width) * double(height) * 3;
  video::ClipFrames clip_frames;
  bool direct = (double(frame_count) * frame_bytes > double(kKeptFrameBytes) || small_arena(arena)) &&
                clip_frames.open(video, frame_count);
  std::optional<video::FrameReadAhead> early_frames;
  if (direct)
    early_frames.emplace([&clip_frames](cv::Mat& out) { return read_closing(clip_frames, out); },
                         early_depth(workers, frame_count, frame_bytes));
  // Each side task is waited for on every path, so none outlives what it reads.
  cv::Mat background;
  std::vector<cv::Mat> kept_frames, samples;
  std::exception_ptr background_failure;
  try {
    BackgroundSamples read_before = samples_ahead.valid() ? samples_ahead.get() : BackgroundSamples{};
    // Frames read straight are not kept by the pass as well.
    background = build_background(capture, video, rect, frame_count, kept_frames, direct ? 0 : kKeptFrameBytes,
                                  &samples, kBackgroundSampleCount, &read_before);
  } catch (...) {
    background_failure = std::current_exception();
  }
  lab_ready.wait();
  sessions_ready.wait();
  if (background_failure) std::rethrow_exception(background_failure);
  lab_ready.get();
  Sessions sessions = sessions_ready.get();
  RodiZaOnnxEncoder& encoder = *sessions.shared;
  const bool own_sessions = !sessions.own.empty();
  std::vector<std::unique_ptr<RodiZaOnnxEncoder>>& worker_encoders = sessions.own;
  BackgroundBodyDetector detector(background, n);
  // A small arena's frames already run side by side, several per core: the
  // detector's passes stay on each frame's thread instead of waking OpenCV's
  // pool, whose idle threads spin. A large one's passes are worth the pool.
  detector.keep_on_calling_thread(small_arena(arena));
  // A network that reads its crops only through a pool takes each body's
  // window means, sampled from the frame, and no crop is made.
  detector.keep_crop_means(encoder.crop_means_window());
  // A profile that films from above says the animals are dark on a lit
  // floor; where it says nothing, the bodies of the background's frames tell.
  const bool said_darker = animals_darker_than_floor(task);
  detector.seen_from_above(said_darker);
  detector.keep_darker_bodies_only(said_darker || detector.bodies_darker_in(samples));
  samples.clear();
  const stdfs::path sidecar_path(request.detections_path);
  if (sidecar_path.has_parent_path()) stdfs::create_directories(sidecar_path.parent_path());
  // Any other clip none of whose frames is kept is read again from its start.
  if (!direct && kept_frames.empty()) direct = clip_frames.open(video, frame_count);
  if (kept_frames.empty() && !direct) capture.set(cv::CAP_PROP_POS_FRAMES, 0);
  // Frames read straight need OpenCV's reader no more: it is closed (its
  // decoder's threads joined, a few milliseconds) beside the frame loop
  // rather than after it. Waited for on every way out, before the reader goes.
  std::future<void> capture_closed;
  if (direct) try {
      capture_closed = std::async(std::launch::async, [&capture] { capture.release(); });
    } catch (const std::system_error&) {
      // No thread to be had: closed at the end.
    }
  std::int64_t detection_count = 0, processed = 0;
  LivePreviewIdentityTracker preview_tracker(rect, n);

  const std::string provenance = std::string(",") + BODY_DETECTOR_ID + ",owned-runtime-source," +
                                 "zorvela_robust_background_multi_body_v1," + std::to_string(n) +
                                 ",opencv,cpu,reviewed_vokt_recording_preview,cross_laboratory_holdout_required," +
                                 "adult_dedor_side," + RODIZA_ENCODER_ID + "," + encoder.sha256();
  const cv::Rect crop_rect(rect.x1, rect.y1, rect.x2 - rect.x1, rect.y2 - rect.y1);
  {
    SidecarWriter sidecar(request.detections_path, request.sidecar_text);
    // Each frame's bodies, embeddings and row text depend on that frame
    // alone, so a few frames are worked on side by side (decoded ahead on a
    // thread of their own); the live preview, the rows and the progress then
    // follow the frames one by one in their order.
    struct Frame {
      std::vector<BodyCandidate> candidates;
      cv::Mat embeddings;
      std::vector<std::string> lines;                // its sidecar rows
      std::vector<MergeFollower::Measure> measures;  // its candidates', for the follower
    };
    // Twice the workers' frames in flight besides the caller's, and as many
    // decoded ahead as there are workers: with one each and two decoded, a
    // frame slower than its neighbours (more bodies, or its thread
    // descheduled on a busy machine) left the workers done with the frames
    // after it waiting for a slot until the caller had taken it, and workers
    // that run ahead then wait for the decoder.
    const int in_flight = 2 * workers + 1;
    std::vector<Frame> slots(static_cast<std::size_t>(in_flight));
    std::vector<PreviewAssignment> assignments;
    // The network's session runs one batch at a time.
    std::mutex encoder_mutex;
    // The caller's thread budget holds for the workers too.
    const int budget = onnx::ThreadBudget::current();
    std::function<void(Frame&, long long)> write_lines;
    auto work = [&](int worker, int slot, long long index, const cv::Mat& image) {
      std::optional<onnx::ThreadBudget> held;
      if (budget > 0) held.emplace(budget);
      Frame& f = slots[std::size_t(slot)];
      f.candidates = detector.detect(image(crop_rect & cv::Rect(0, 0, image.cols, image.rows)));
      // Seen from above, the follower cuts nothing and measures nothing.
      if (detector.from_above()) f.measures.clear();
      else f.measures = MergeFollower::measure(detector, f.candidates);
      cv::Mat& embeddings = f.embeddings;
      if (own_sessions) {
        const onnx::ThreadBudget one(1);
        embeddings = worker_encoders.at(std::size_t(worker))->encode(f.candidates);
      } else {
        std::lock_guard lock(encoder_mutex);
        embeddings = encoder.encode(f.candidates);
      }
      if (!embeddings.empty() && embeddings.type() != CV_32F) embeddings.convertTo(embeddings, CV_32F);
      write_lines(f, index);
    };
    // The frame's rows, after its bodies and their embeddings.
    write_lines = [&](Frame& f, long long index) {
      const cv::Mat& embeddings = f.embeddings;
      const std::size_t rows = std::min(f.candidates.size(), std::size_t(embeddings.empty() ? 0 : embeddings.rows));
      const std::size_t dims = embeddings.empty() ? 0 : embeddings.total() / std::size_t(embeddings.rows);
      f.lines.resize(rows);
      for (std::size_t i = 0; i < rows; ++i) {
        const auto& c = f.candidates[i];
        std::string& line = f.lines[i];
        line = std::to_string(index + 1);
        line += ',' + sidecar_float(c.center_x + rect.x1);
        line += ',' + sidecar_float(c.center_y + rect.y1);
        line += ',' + sidecar_float(c.width);
        line += ',' + sidecar_float(c.height);
        line += ',' + sidecar_float(round7(c.score));
        line += ',';
        csv::append_cell(line, appearance_json(embeddings.ptr<float>(int(i)), dims));
        line += provenance;
      }
    };
    // The kept frames first, each let go as it is handed on, then the
    // capture from the frame after them.
    std::size_t next_kept = 0;
    const auto read_frame = [&](cv::Mat& out) {
      if (next_kept < kept_frames.size()) {
        out = std::move(kept_frames[next_kept++]);
        return true;
      }
      return direct ? read_closing(clip_frames, out) : capture.read(out);
    };
    std::optional<video::FrameReadAhead> own_frames;
    video::FrameReadAhead& frames = early_frames ? *early_frames : own_frames.emplace(read_frame, workers);
    // A worker's own session is let go on its thread once it takes no more
    // frames, beside the last frames rather than after them.
    const auto finished = [&worker_encoders, own_sessions](int worker) {
      if (own_sessions) worker_encoders.at(std::size_t(worker)).reset();
    };
    video::FramesInFlight flight(frames, workers, work, nullptr, in_flight, finished);
    cv::Mat image;
    MergeFollower follower(n);
    std::vector<int> from;
    for (;;) {
      if (request.cancelled && request.cancelled()) throw Interrupted("Tracking cancelled");
      int slot = -1;
      std::exception_ptr failure;
      if (!flight.next(image, slot, failure)) break;
      if (failure) std::rethrow_exception(failure);
      Frame& done = slots[std::size_t(slot)];
      // Fish the frames before saw apart that went into one blob are cut
      // out of it again, in the frames' order; only the shares are encoded.
      if (follower.follow(detector, image(crop_rect & cv::Rect(0, 0, image.cols, image.rows)), done.candidates, from,
                          &done.measures)) {
        std::vector<BodyCandidate> shares;
        for (std::size_t i = 0; i < from.size(); ++i)
          if (from[i] < 0) shares.push_back(done.candidates[i]);
        cv::Mat made;
        {
          const onnx::ThreadBudget one(1);
          std::lock_guard lock(encoder_mutex);
          made = encoder.encode(shares);
        }
        if (!made.empty() && made.type() != CV_32F) made.convertTo(made, CV_32F);
        cv::Mat joined;
        if (!done.embeddings.empty() && !made.empty() && made.cols == done.embeddings.cols) {
          joined.create(int(from.size()), made.cols, CV_32F);
          int next_share = 0;
          for (std::size_t i = 0; i < from.size(); ++i)
            (from[i] < 0 ? made.row(next_share++) : done.embeddings.row(from[i])).copyTo(joined.row(int(i)));
        }
        done.embeddings = joined;
        write_lines(done, processed);
      }
      // The preview's identities are only drawn: a run without a preview does not follow them.
      if (request.preview_frame) {
        assignments = preview_tracker.update(done.candidates, done.embeddings, {rect.x1, rect.y1});
        const std::function<cv::Mat()> make_preview = [&] {
          return draw_live_preview(image, rect, assignments, processed + 1);
        };
        request.preview_frame(make_preview);
      }
      for (const auto& line : done.lines) {
        sidecar.row(line);
        ++detection_count;
      }
      sidecar.hand_on();
      ++processed;
      if (request.progress && (processed == 1 || processed % 10 == 0)) request.progress(processed, frame_count, fps);
    }
    sidecar.hand_on();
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
  if (capture_closed.valid()) capture_closed.get();
  capture.release();
  return result;
}

}  // namespace zorvela::dedor_identity
