/*
 * Starts a capture feed and lets other code in the process read it or work on it. The command line
 * becomes a FeedArgs, the names that end up in file names are checked, and run_stream then works
 * on a Feed made for that run. A registration object publishes this feed while the run lasts and
 * leaves a snapshot of its last values behind. Between runs, callers work on a separate feed that
 * belongs to the process. One mutex guards the published pointer, the snapshot and the flag that
 * chooses between them.
 */
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>

#include "base/path_id.h"
#include "capture_feed/feed.h"
#include "capture_feed/shutdown.h"
#include "common/argparse.h"
#include "recording_health/recording_health.h"

namespace zorvela::capture_feed {

namespace {

std::mutex surface_mutex;
std::shared_ptr<Feed> surface_feed;  // surface_mutex
// Holds default values until a first run has ended; the end of each later run overwrites it.
FeedSurface surface_last;            // surface_mutex
// The process's own feed was worked on since the last run ended: its values
// are read as they are now, since a set-up thread may still be changing them.
bool own_feed_used = false;  // surface_mutex

// Callers hold surface_mutex, so the lock order is surface_mutex first, then handle_mutex. Code
// that holds handle_mutex must not ask for the surface, or the two threads can block each other.
FeedSurface surface_of(const Feed& feed) {
  FeedSurface s;
  {
    std::lock_guard lock(feed.bridge.handle_mutex);
    s.tracker_bound = static_cast<bool>(feed.bridge.live_tracker);
    s.tracker_available = feed.bridge.TRACKER_AVAILABLE;
  }
  s.mjpeg_port = feed.mjpeg_port.load();
  return s;
}

// Shows the feed on the module for as long as it lives.
class SurfaceRegistration {
 public:
  explicit SurfaceRegistration(std::shared_ptr<Feed> feed) : feed_(std::move(feed)) {
    std::lock_guard lock(surface_mutex);
    surface_feed = feed_;
  }
  // The snapshot is taken and the pointer dropped under one lock, so a reader sees either the live
  // feed or its final values, with no gap between. Clearing own_feed_used lets those final values
  // win over earlier work on the process's own feed.
  ~SurfaceRegistration() {
    std::lock_guard lock(surface_mutex);
    surface_last = surface_of(*feed_);
    surface_feed.reset();
    own_feed_used = false;
  }
  // A copy would take the feed off the module when it was destroyed, while the first registration
  // still stood for a running feed.
  SurfaceRegistration(const SurfaceRegistration&) = delete;
  SurfaceRegistration& operator=(const SurfaceRegistration&) = delete;

 private:
  std::shared_ptr<Feed> feed_;
};

// Never destroyed: a recording started on it outlives nothing it needs.
const std::shared_ptr<Feed>& own_feed() {
  // Built once, on first use. The empty deleter keeps the Feed in place even when static objects
  // are destroyed at exit.
  static const std::shared_ptr<Feed> own(new Feed(), [](Feed*) {});
  return own;
}

argparse::ArgumentParser feed_parser(const std::string& prog) {
  namespace ap = argparse;
  ap::ArgumentParser p(prog, "Capture feed worker");
  auto text = [&](const char* flag, const char* help) {
    p.add_argument(ap::Argument::option({flag}).required_option().with_help(help));
  };
  p.add_argument(
      ap::Argument::option({"--camera-index"}).typed(ap::Type::Int).required_option().with_help("Camera index"));
  text("--stream-id", "Stream ID");
  text("--control-file", "Control file path");
  text("--status-file", "Status file path");
  text("--output-dir", "Output directory for recordings");
  text("--recordings-dir", "Final directory for saved recordings");
  text("--project-id", "Project ID");
  text("--group-id", "Group ID");
  p.add_argument(
      ap::Argument::option({"--camera-label"}).with_default(std::string("Camera")).with_help("Friendly camera name"));
  p.add_argument(
      ap::Argument::option({"--device-id"}).with_default(std::string()).with_help("Stable camera device identity"));
  p.add_argument(ap::Argument::option({"--capture-width"})
                     .typed(ap::Type::Int)
                     .with_default(std::int64_t{1280})
                     .with_help("Requested capture width"));
  p.add_argument(ap::Argument::option({"--capture-height"})
                     .typed(ap::Type::Int)
                     .with_default(std::int64_t{720})
                     .with_help("Requested capture height"));
  p.add_argument(ap::Argument::option({"--capture-fps"})
                     .typed(ap::Type::Float)
                     .with_default(30.0)
                     .with_help("Requested capture frame rate"));
  p.add_argument(ap::Argument::option({"--recording-segment-seconds"})
                     .typed(ap::Type::Float)
                     .with_default(recording_health::DEFAULT_SEGMENT_SECONDS)
                     .with_help("Crash-recovery segment duration"));
  p.add_argument(ap::Argument::option({"--min-free-disk-bytes"})
                     .typed(ap::Type::Int)
                     .with_default(std::int64_t{recording_health::DEFAULT_MIN_FREE_BYTES})
                     .with_help("Recording stops safely before free space falls below this reserve"));
  p.add_argument(ap::Argument::option({"--ffmpeg-path"})
                     .with_default(std::string())
                     .with_help("Optional bundled ffmpeg executable for segment assembly"));
  p.add_argument(ap::Argument::option({"--detector-device"})
                     .with_choices({"auto", "cpu"})
                     .with_default(std::string("auto"))
                     .with_help("Detector compute device selected in application settings"));
  return p;
}

}  // namespace

int feed_main(const std::vector<std::string>& argv, const std::string& prog) {
  // Buffering has to be chosen before the first output. Into a pipe, stdout would otherwise be
  // held back until a whole block had filled, and the start-up lines would arrive late.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::setvbuf(stderr, nullptr, _IOLBF, 0);
  std::cout << "[STARTUP] Capture feed process starting..." << std::endl;
  std::cout << "[STARTUP] OpenCV loaded" << std::endl;
  std::cout << "[STARTUP] Imports complete, starting main module..." << std::endl;
  install_signal_handlers();

  const auto parser = feed_parser(prog);
  argparse::Namespace ns;
  // A status here means that parsing has already settled the outcome, so the process ends before
  // any feed is made.
  if (auto status = parser.parse_or_exit(argv, ns)) return *status;
  FeedArgs args;
  // The keys are the flags without their leading dashes and with the inner dashes as underscores.
  // A flag renamed in feed_parser has to be renamed here too.
  args.camera_index = ns.integer("camera_index");
  args.stream_id = ns.str("stream_id");
  args.control_file = ns.str("control_file");
  args.status_file = ns.str("status_file");
  args.output_dir = ns.str("output_dir");
  args.recordings_dir = ns.str("recordings_dir");
  args.project_id = ns.str("project_id");
  args.group_id = ns.str("group_id");
  args.camera_label = ns.str("camera_label");
  args.device_id = ns.str("device_id");
  args.capture_width = ns.integer("capture_width");
  args.capture_height = ns.integer("capture_height");
  args.capture_fps = ns.number("capture_fps");
  args.recording_segment_seconds = ns.number("recording_segment_seconds");
  args.min_free_disk_bytes = ns.integer("min_free_disk_bytes");
  args.ffmpeg_path = ns.str("ffmpeg_path");
  args.detector_device = ns.str("detector_device");
  // These become file names; refuse anything but a plain name before writing.
  if (auto unsafe = unsafe_feed_name(args)) {
    std::cerr << parser.format_usage() << parser.prog() << ": error: argument " << unsafe->first
              << ": not a plain name: " << argparse::python_str_repr(unsafe->second) << std::endl;
    return 2;
  }
  // Shared: a preview connection served from Python keeps it alive to its end.
  auto feed = std::make_shared<Feed>();
  feed->pending_signal = pending_signal;
  SurfaceRegistration shown(feed);
  // The result is worked out before the local registration is destroyed, so the snapshot it leaves
  // includes what the run's clean-up changed.
  return exit_without_waiting_for_setup(feed->bridge, run_stream(args, *feed));
}

// Reports the first failing flag only: if both the stream and the group name are refused, the
// caller gets --stream-id. An empty result means that the three names passed.
std::optional<std::pair<std::string, std::string>> unsafe_feed_name(const FeedArgs& args) {
  for (const auto& [flag, value] : {std::pair<const char*, const std::string*>{"--stream-id", &args.stream_id},
                                    {"--project-id", &args.project_id},
                                    {"--group-id", &args.group_id}})
    if (!is_safe_path_component(*value)) return std::pair<std::string, std::string>(flag, *value);
  return std::nullopt;
}

int run_stream_shown(FeedArgs& args) {
  // Shared: a preview connection served from Python keeps it alive to its end.
  auto feed = std::make_shared<Feed>();
  feed->pending_signal = pending_signal;
  SurfaceRegistration shown(feed);
  return exit_without_waiting_for_setup(feed->bridge, run_stream(args, *feed));
}

// A running feed comes first, then the process's own feed if it was worked on since the last run,
// then the snapshot of that run.
FeedSurface feed_surface() {
  std::lock_guard lock(surface_mutex);
  if (surface_feed) return surface_of(*surface_feed);
  return own_feed_used ? surface_of(*own_feed()) : surface_last;
}

// fn runs with surface_mutex held, so a run cannot start or end its registration meanwhile. The
// mutex is not recursive: fn must not call feed_surface, held_process_feed or this function again,
// and a slow fn delays them.
void with_process_feed(const std::function<void(Feed&)>& fn) {
  std::lock_guard lock(surface_mutex);
  if (surface_feed) return fn(*surface_feed);
  // The module's values are the process's: what is done here shows until a run.
  own_feed_used = true;
  fn(*own_feed());
}

// The caller uses the result after the lock is released; its share of the ownership keeps a run's
// feed valid even if that run ends first.
std::shared_ptr<Feed> held_process_feed() {
  std::lock_guard lock(surface_mutex);
  return surface_feed ? surface_feed : own_feed();
}

void with_process_state(const std::function<void(CaptureState&)>& fn) {
  with_process_feed([&](Feed& feed) { fn(feed.state); });
}

}  // namespace zorvela::capture_feed
