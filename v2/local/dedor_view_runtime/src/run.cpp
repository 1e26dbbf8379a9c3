/*
 * Runs a complete two-view tracking job, from the command line to the written JSON document. The
 * inputs are checked first, then backgrounds and detectors are built, and a single loop takes one
 * frame pair at a time through flow prediction, detection, optional learned proposals, the tracker
 * and the overlays. The tracker carries the identities from pair to pair, and each view's pass
 * carries its own grey image and trails. After the loop the rows are flagged, then counted, and
 * last moved into the document; that order matters, because the move empties them.
 */
#include "dedor_view_runtime/run.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <tuple>

#include <opencv2/videoio.hpp>

#include "base/atomic_file.h"
#include "base/digest.h"
#include "base/path_id.h"
#include "base/pyvalue.h"
#include "base/same_file.h"
#include "base/time.h"
#include "common/argparse.h"
#include "common/py_error.h"
#include "common/stats.h"
#include "dedor_view_runtime/joint_tracker.h"
#include "dedor_view_runtime/learned.h"
#include "dedor_view_runtime/review.h"
#include "dedor_view_runtime/view_detector.h"

namespace zorvela::dedor_view_runtime {

namespace {

namespace stdfs = std::filesystem;

// A bare file name has an empty parent, which is no folder to create. Folders that already exist
// are no error.
void make_parent_folders(const std::string& path) {
  const auto parent = stdfs::path(path).parent_path();
  if (!parent.empty()) stdfs::create_directories(parent);
}

// The steady clock does not jump when the system time is set, but its values have a meaning only
// as differences.
double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

json::Value method_only(const char* method) {
  json::Value m = json::Value::object();
  m["method"] = method;
  return m;
}

// The readers and writers of one run, released in this order however the run ends.
struct Media {
  cv::VideoCapture side_capture, top_capture;
  // Left null for a view whose overlay was not asked for.
  std::unique_ptr<cv::VideoWriter> side_writer, top_writer;
  void release() {
    side_capture.release();
    top_capture.release();
    if (side_writer) side_writer->release();
    if (top_writer) top_writer->release();
  }
  // Runs during an exception as well, so overlays begun before a failure are still closed.
  ~Media() { release(); }
};

// Opens the writer for frames of exactly this size, creating the folder first because the writer
// does not do so itself.
std::unique_ptr<cv::VideoWriter> open_overlay(const std::string& path, double fps, std::int64_t width,
                                              std::int64_t height) {
  make_parent_folders(path);
  auto writer = std::make_unique<cv::VideoWriter>(path, cv::VideoWriter::fourcc('m', 'p', '4', 'v'), fps,
                                                  cv::Size(static_cast<int>(width), static_cast<int>(height)));
  // A review video that silently stays empty would pass for a run without motion.
  if (!writer->isOpened()) throw std::runtime_error("Cannot open overlay video: " + path);
  return writer;
}

// One view of the run: the current frame, what detection made of it, and
// what the view carries to the next frame.
struct ViewPass {
  // Borrowed, like the overlay below: the detector and the writer must outlive the pass. A null
  // overlay means that nothing is drawn.
  const RobustFishViewDetector* detector = nullptr;
  const char* name = "";
  cv::VideoWriter* overlay = nullptr;
  DetectionBuffers buffers;  // kept from frame to frame: a steady run allocates none
  cv::Mat frame, blinded;
  std::vector<ViewDetection> detections;
  // The grey image made for this pair becomes the previous one when the pair is done. Both stay
  // empty while optical flow is off.
  std::optional<cv::Mat> previous_gray, current_gray;
  std::map<std::string, ImagePoint> flow;
  // Kept per view, because the points are pixels of that view's image.
  Trails trails;

  // Detection and flow see a colourless copy when colours are blinded; the overlay keeps the raw frame.
  void blind(const RunOptions& o) {
    if (o.blind_identity_colours) blinded = blind_chromatic_identity_marks(frame);
  }
  // Valid for the current frame only after blind() has run on it; with blinding on, it would
  // otherwise still return the copy of the frame before.
  const cv::Mat& detector_frame(const RunOptions& o) const { return o.blind_identity_colours ? blinded : frame; }
  // Texture flow from the identities as the previous pair left them.
  void predict(const RunOptions& o, const std::vector<IdentityState>& identities) {
    // Stands as the value when flow is off; with flow on, both members are replaced by the call
    // below.
    current_gray = previous_gray;
    // The loop moves this map into the tracker, so it has to be brought back to a known state
    // before it is used again.
    flow.clear();
    if (o.use_optical_flow_identity)
      std::tie(current_gray, flow) =
          optical_flow_identity_predictions(previous_gray, detector_frame(o), identities, name, o.processing_scale);
  }
  // Must run before draw(), which paints boxes and labels into the same frame that detection reads
  // when colours are not blinded.
  void detect(const RunOptions& o, std::int64_t frame_number) {
    detections = detector->detect(detector_frame(o), frame_number, buffers);
  }
  // The frame is not read again once its rows are known: drawn on in place.
  void draw(const std::vector<Row>& rows) {
    if (!overlay) return;
    // The grey image kept for the next pair was made as a separate picture beforehand, so these
    // lines do not turn up as texture in the next flow step.
    draw_overlay_onto(frame, rows, name, trails);
    overlay->write(frame);
  }
};

json::Value int_list(std::initializer_list<std::int64_t> values) {
  json::Value out = json::Value::array();
  for (auto v : values) out.push_back(v);
  return out;
}

}  // namespace

// Names the one view that is short while the other is complete. With two animals expected, counts
// of 1 and 2 give "side", 3 and 1 give "top", and 1 and 1 or 2 and 2 give nothing, since then
// neither view can vouch for the other or neither needs help.
std::optional<std::string> view_needing_proposals(std::int64_t side_count, std::int64_t top_count,
                                                  std::int64_t expected_animals) {
  if (side_count < expected_animals && expected_animals <= top_count) return "side";
  if (top_count < expected_animals && expected_animals <= side_count) return "top";
  return std::nullopt;
}

// Keeps the proposals that two independent sources support: a detection in the other view at a
// matching x, and a known identity predicted close by in this view. If the other view is empty or
// no identity has a state in this view, nothing is accepted. The order of the proposals is kept.
std::vector<ViewDetection> accepted_proposals(const std::vector<ViewDetection>& proposals,
                                              const JointTwoViewIdentityTracker& tracker, std::int64_t frame,
                                              const std::string& view, const std::vector<ViewDetection>& other_view) {
  const bool side = view == "side";
  std::vector<ViewDetection> accepted;
  for (const ViewDetection& p : proposals) {
    // The stereo error always takes the side detection first.
    const bool stereo = std::any_of(other_view.begin(), other_view.end(), [&](const ViewDetection& o) {
      return (side ? tracker.stereo_x_error(p, o) : tracker.stereo_x_error(o, p)) <= 0.05;
    });
    if (!stereo) continue;
    const bool near_identity =
        std::any_of(tracker.identities.begin(), tracker.identities.end(), [&](const IdentityState& identity) {
          // An identity not yet placed in this view has no prediction and cannot support a
          // proposal. The limit of 80 is in the units of the detection centres and includes the
          // limit itself.
          const auto& state = side ? identity.side : identity.top;
          return state && distance(state->predicted(frame), p.center()) <= 80.0;
        });
    if (near_identity) accepted.push_back(p);
  }
  return accepted;
}

namespace {

// Refused before anything is read or written: an output over an input, too
// few animals, views that disagree, a scale out of range.
std::pair<VideoMetadata, VideoMetadata> checked_inputs(const RunOptions& o) {
  // A video writer truncates its file on opening: an overlay given the path
  // of an input video would destroy it before the first frame.
  std::vector<fs::NamedPath> written{{"output_json", o.output_json}},
      read{{"side_video", o.side_video}, {"top_video", o.top_video}};
  // Optional paths join the comparison only when given.
  if (o.side_overlay) written.push_back({"side_overlay", *o.side_overlay});
  if (o.top_overlay) written.push_back({"top_overlay", *o.top_overlay});
  if (o.unity_scenario_json) read.push_back({"unity_scenario_json", *o.unity_scenario_json});
  if (o.center_model) read.push_back({"center_model", *o.center_model});
  // Comes before the videos are opened for their metadata and long before a writer could touch a
  // file.
  fs::refuse_output_over_input(written, read);
  if (o.expected_animals < 1) throw pyerr::value_error("expected_animals must be at least 1");
  VideoMetadata side_meta = video_metadata(o.side_video);
  VideoMetadata top_meta = video_metadata(o.top_video);
  // Frames are paired by position alone, so different lengths or rates would match different
  // moments. The counts must be equal, while the rates may differ by up to 1e-06 to allow for
  // rounding.
  if (side_meta.frame_count != top_meta.frame_count || std::abs(side_meta.fps - top_meta.fps) > 1e-06)
    throw pyerr::value_error("Side and top videos must have matching frame counts and frame rates");
  // Written so that NaN fails too.
  if (!(o.processing_scale >= 0.2 && o.processing_scale <= 1.0))
    throw pyerr::value_error("processing_scale must be between 0.2 and 1.0");
  return {std::move(side_meta), std::move(top_meta)};
}

// Builds both backgrounds at the processing scale. When colours are blinded the backgrounds are
// treated like the frames, so a detector does not set a colourless frame against a coloured
// background.
std::pair<cv::Mat, cv::Mat> view_backgrounds(const RunOptions& o) {
  cv::Mat side_background = build_background(o.side_video, o.background_samples, o.processing_scale);
  cv::Mat top_background = build_background(o.top_video, o.background_samples, o.processing_scale);
  if (o.blind_identity_colours) {
    side_background = blind_chromatic_identity_marks(side_background);
    top_background = blind_chromatic_identity_marks(top_background);
  }
  return {side_background, top_background};
}

// What the frame pairs leave for the document.
struct PairTally {
  // Holds handles to the rows, not copies of their JSON, so a change made through another handle
  // shows here too.
  std::vector<Row> all_rows;
  // One entry per processed pair, with accepted proposals already counted in.
  std::vector<std::int64_t> side_counts, top_counts;
  // The flow counters add up predictions, not frames: two identities predicted in one pair add 2.
  std::int64_t side_flow_evidence = 0, top_flow_evidence = 0, processed = 0;
  // Taken after the videos and overlays are open, so the reported speed leaves out the setup.
  double started = 0;
};

// Where one view sees fewer fish than expected and the other all of them, the
// learned detector proposes the missing ones and the full view decides.
std::optional<std::string> add_learned_proposals(const RunOptions& o, const OnnxCenterFishDetector& learned,
                                                 const JointTwoViewIdentityTracker& tracker, std::int64_t frame_number,
                                                 ViewPass& side, ViewPass& top) {
  std::vector<ViewDetection>& side_detections = side.detections;
  std::vector<ViewDetection>& top_detections = top.detections;
  // Decided on the counts of the ordinary detectors, before a proposal is added.
  const auto short_view = view_needing_proposals(static_cast<std::int64_t>(side_detections.size()),
                                                 static_cast<std::int64_t>(top_detections.size()), o.expected_animals);
  const std::int64_t E = o.expected_animals;
  if (short_view == "side") {
    // The complete view's detections serve as the check on the proposals and stay unchanged; only
    // the short view's list is replaced.
    side_detections =
        merge_learned_proposals(side_detections,
                                accepted_proposals(learned.detect(side.detector_frame(o), frame_number, "side"),
                                                   tracker, frame_number, "side", top_detections),
                                E, E + 2);
    // The complete view is named as authoritative even when none of the proposals was accepted.
    return "top";
  }
  if (short_view == "top") {
    top_detections =
        merge_learned_proposals(top_detections,
                                accepted_proposals(learned.detect(top.detector_frame(o), frame_number, "top"), tracker,
                                                   frame_number, "top", side_detections),
                                E, E + 2);
    return "side";
  }
  // With both views short or both complete, the learned detector is not run at all and neither
  // view takes precedence.
  return std::nullopt;
}

// Every frame pair through the tracker, with the overlays drawn as it goes.
PairTally track_frame_pairs(const RunOptions& o, const VideoMetadata& side_meta, const VideoMetadata& top_meta,
                            const RobustFishViewDetector& side_detector, const RobustFishViewDetector& top_detector,
                            const OnnxCenterFishDetector* learned, JointTwoViewIdentityTracker& tracker) {
  // Media is declared before the passes that borrow its writers, so it is destroyed after them.
  PairTally tally;
  Media media;
  open_video_or_throw(media.side_capture, o.side_video);
  open_video_or_throw(media.top_capture, o.top_video);
  if (o.side_overlay)
    media.side_writer = open_overlay(*o.side_overlay, side_meta.fps, side_meta.width, side_meta.height);
  if (o.top_overlay) media.top_writer = open_overlay(*o.top_overlay, top_meta.fps, top_meta.width, top_meta.height);

  // One frame pair after the other, all on this thread.
  ViewPass side, top;
  side.detector = &side_detector;
  side.name = "side";
  // Null without an overlay path, which turns draw() into a no-op.
  side.overlay = media.side_writer.get();
  top.detector = &top_detector;
  top.name = "top";
  top.overlay = media.top_writer.get();
  tally.started = monotonic_seconds();
  while (true) {
    // Both reads on every pass, side first.
    const bool side_ok = media.side_capture.read(side.frame);
    const bool top_ok = media.top_capture.read(top.frame);
    // Ends on the first read that fails in either view. Whether that was the true end of the
    // videos is settled later by refuse_short_run.
    if (!side_ok || !top_ok || side.frame.empty() || top.frame.empty()) break;
    // Frame numbers start at 1: the counter still holds the pairs completed so far and rises at
    // the end of the pass.
    const std::int64_t frame_number = tally.processed + 1;
    side.blind(o);
    top.blind(o);
    // Prediction needs the identities from the preceding pair, so it comes before this pair's
    // update.
    side.predict(o, tracker.identities);
    top.predict(o, tracker.identities);
    // Counted before the maps are moved into the tracker on the next lines.
    tally.side_flow_evidence += static_cast<std::int64_t>(side.flow.size());
    tally.top_flow_evidence += static_cast<std::int64_t>(top.flow.size());
    // Handed over on each pass, as empty maps when flow is off, and ahead of the update that goes
    // with them.
    tracker.set_flow_predictions(std::move(side.flow), std::move(top.flow));
    side.detect(o, frame_number);
    top.detect(o, frame_number);

    std::optional<std::string> authoritative_view;
    if (learned) authoritative_view = add_learned_proposals(o, *learned, tracker, frame_number, side, top);
    // Set for each pair, also to nothing, so that the choice made for one pair is not left
    // standing for the next.
    tracker.set_authoritative_view(authoritative_view);
    // Taken after the proposals were merged, so these are the counts the tracker works with.
    tally.side_counts.push_back(static_cast<std::int64_t>(side.detections.size()));
    tally.top_counts.push_back(static_cast<std::int64_t>(top.detections.size()));
    // The one step that advances the identities. The returned rows serve the document's counts and
    // both overlays.
    const std::vector<Row> rows = tracker.update(frame_number, side.detections, top.detections);
    tally.all_rows.insert(tally.all_rows.end(), rows.begin(), rows.end());
    side.draw(rows);
    top.draw(rows);
    // Moved last, when this pair has no further use for it; the next predict() compares its frame
    // with this image.
    side.previous_gray = std::move(side.current_gray);
    top.previous_gray = std::move(top.current_gray);
    ++tally.processed;
  }
  return tally;
}

// A run that stopped short fails.
void refuse_short_run(const PairTally& tally, std::int64_t frame_count) {
  // The side count stands for both videos, since checked_inputs has made sure they agree. Reading
  // more frames than the metadata announced fails too.
  if (tally.processed != frame_count)
    throw std::runtime_error("Synchronized input changed or became unreadable during tracking: processed " +
                             std::to_string(tally.processed) + " of " + std::to_string(frame_count) + " frame pairs");
}

// What the rows measured, for the detection QC.
struct RowTally {
  // Stereo and partial are parts of the volumetric count; a row in another measurement mode raises
  // volumetric alone.
  std::int64_t paired = 0, volumetric = 0, stereo = 0, partial = 0;
  std::vector<double> x_errors;
  // A set, so two doubtful rows in the same frame count as one frame.
  std::set<std::int64_t> ambiguous_frames;
};

// Must run after the transition marking, which adds identity_ambiguous flags that are counted
// here, and before the rows are moved into the document.
RowTally tally_rows(const std::vector<Row>& all_rows) {
  RowTally t;
  for (const Row& row_ptr : all_rows) {
    const json::Value& row = *row_ptr;
    const json::Value& direct = json::member(row, "world_normalized");
    const json::Value& world = json::member(row, "world_3d_normalized");
    if (!direct.is_null()) ++t.paired;
    if (!world.is_null()) ++t.volumetric;
    if (world.is_object()) {
      const json::Value& mode = json::member(world, "measurement_mode");
      if (mode == "stereo") ++t.stereo;
      if (mode == "side_partial" || mode == "top_partial") ++t.partial;
    }
    if (direct.is_object()) {
      // A row with a direct two-view position must carry a readable error value; without one the
      // run stops instead of averaging over fewer rows.
      auto e = py::to_float(json::member(direct, "cross_view_x_error"));
      if (!e) throw pyerr::type_error("float() argument must be a string or a real number");
      t.x_errors.push_back(*e);
    }
    if (py::truthy(json::member(row, "identity_ambiguous"))) {
      auto f = py::to_int(json::member(row, "frame"));
      // Here an unreadable frame number is passed over rather than treated as an error.
      if (f) t.ambiguous_frames.insert(*f);
    }
  }
  return t;
}

// Records what the run was given, with paths resolved so that they do not depend on the working
// folder. The side video's frame count and rate stand for both, since checked_inputs has compared
// them; the sizes may differ and are listed separately.
json::Value inputs_entry(const RunOptions& o, const VideoMetadata& side_meta, const VideoMetadata& top_meta,
                         const OnnxCenterFishDetector* learned) {
  json::Value inputs = json::Value::object();
  inputs["side_video"] = zorvela::resolve_path_text(o.side_video);
  inputs["top_video"] = zorvela::resolve_path_text(o.top_video);
  inputs["frame_count"] = side_meta.frame_count;
  inputs["fps"] = side_meta.fps;
  inputs["side_size"] = int_list({side_meta.width, side_meta.height});
  inputs["top_size"] = int_list({top_meta.width, top_meta.height});
  inputs["arena_policy"] = "full_visible_frame";
  inputs["mirrored_x"] = o.mirrored_x;
  inputs["processing_scale"] = o.processing_scale;
  inputs["identity_colour_blinded"] = o.blind_identity_colours;
  inputs["optical_flow_identity_association"] = o.use_optical_flow_identity;
  // The detector exists only when a model path was given, so reading that path here is valid.
  if (learned) {
    json::Value l = json::Value::object();
    l["model"] = zorvela::resolve_path_text(*o.center_model);
    // Ties the document to the model's content, as a path alone would not show that the file had
    // been replaced.
    l["sha256"] = sha256_file_hex(*o.center_model);
    l["confidence"] = o.center_confidence;
    l["provider"] = learned->provider;
    l["role"] = "missing-centre-proposals_only";
    inputs["learned_center_proposals"] = std::move(l);
  } else {
    // Written as null so that the key is present in either case.
    inputs["learned_center_proposals"] = nullptr;
  }
  inputs["unity_scenario_json"] =
      o.unity_scenario_json ? json::Value(zorvela::resolve_path_text(*o.unity_scenario_json)) : json::Value(nullptr);
  return inputs;
}

// Names and colours the tracker does not hold are written as null, which keeps the same keys for
// every identity.
json::Value identity_profiles(const JointTwoViewIdentityTracker& tracker) {
  json::Value profiles = json::Value::array();
  for (const IdentityState& identity : tracker.identities) {
    json::Value p = json::Value::object();
    p["identity_id"] = identity.identity_id;
    p["name"] = identity.display_name ? json::Value(*identity.display_name) : json::Value(nullptr);
    // An empty colour list is treated like a missing one.
    if (identity.display_bgr && !identity.display_bgr->empty()) {
      json::Value bgr = json::Value::array();
      for (auto c : *identity.display_bgr) bgr.push_back(c);
      p["display_bgr"] = std::move(bgr);
    } else {
      p["display_bgr"] = nullptr;
    }
    profiles.push_back(std::move(p));
  }
  return profiles;
}

// Gathers the counts from the frame pairs, the rows and the tracker. Some count frames and others
// rows: a frame with two identities measured in stereo adds 2 to the stereo rows but at most 1 to
// a frame count.
json::Value detection_qc(std::int64_t expected_animals, const PairTally& pairs, const RowTally& rows,
                         const JointTwoViewIdentityTracker& tracker) {
  json::Value qc = json::Value::object();
  auto count_if = [](const std::vector<std::int64_t>& counts, auto pred) {
    return static_cast<std::int64_t>(std::count_if(counts.begin(), counts.end(), pred));
  };
  const std::int64_t E = expected_animals;
  // "Or more" includes surplus detections: with two expected, counts of 1, 2 and 3 give two such
  // frames.
  qc["side_frames_with_expected_or_more"] = count_if(pairs.side_counts, [E](std::int64_t c) { return c >= E; });
  qc["top_frames_with_expected_or_more"] = count_if(pairs.top_counts, [E](std::int64_t c) { return c >= E; });
  qc["side_zero_detection_frames"] = count_if(pairs.side_counts, [](std::int64_t c) { return c == 0; });
  qc["top_zero_detection_frames"] = count_if(pairs.top_counts, [](std::int64_t c) { return c == 0; });
  qc["incomplete_joint_frames"] = tracker.incomplete_frames;
  qc["ambiguous_identity_frames"] = static_cast<std::int64_t>(rows.ambiguous_frames.size());
  qc["paired_identity_rows"] = rows.paired;
  qc["volumetric_state_rows"] = rows.volumetric;
  qc["stereo_measured_rows"] = rows.stereo;
  qc["partial_3d_update_rows"] = rows.partial;
  qc["side_optical_flow_identity_predictions"] = pairs.side_flow_evidence;
  qc["top_optical_flow_identity_predictions"] = pairs.top_flow_evidence;
  // Without a directly paired row there is nothing to average, and null tells that apart from a
  // true error of zero.
  if (rows.x_errors.empty()) {
    qc["mean_cross_view_x_error"] = nullptr;
    qc["p95_cross_view_x_error"] = nullptr;
  } else {
    qc["mean_cross_view_x_error"] = stats::mean(rows.x_errors);
    qc["p95_cross_view_x_error"] = stats::percentile_linear(rows.x_errors, 95.0);
  }
  return qc;
}

// Describes the physical tank in centimetres. The origin lies in the middle of the floor: a width
// of 60 gives x from -30 to 30, while a height of 40 gives 0 to 40.
json::Value volume_calibration(const UnitySyntheticRig& rig, const std::string& scenario_json) {
  json::Value v = json::Value::object();
  v["width_cm"] = rig.width_cm;
  v["height_cm"] = rig.height_cm;
  v["depth_cm"] = rig.depth_cm;
  json::Value bounds = json::Value::object();
  bounds["x"] = {-rig.width_cm * 0.5, rig.width_cm * 0.5};
  bounds["depth"] = {-rig.depth_cm * 0.5, rig.depth_cm * 0.5};
  bounds["height"] = {0.0, rig.height_cm};
  v["coordinate_bounds_cm"] = std::move(bounds);
  v["side_fov_deg"] = rig.side_fov_deg;
  v["side_standoff_cm"] = rig.side_standoff_cm;
  v["top_orthographic_half_height_cm"] = rig.top_orthographic_half_height_cm();
  v["source"] = zorvela::resolve_path_text(scenario_json);
  return v;
}

// The rows move into the document: the tracker ends with the run, so
// nothing reads them through it any more and nothing is copied.
json::Value tracks_entry(JointTwoViewIdentityTracker& tracker) {
  // Needs to be the last reader of the tracker's rows, since it leaves the identities with empty
  // lists.
  json::Value tracks = json::Value::array();
  for (IdentityState& identity : tracker.identities) {
    json::Value t = json::Value::object();
    t["identity_id"] = identity.identity_id;
    json::Value rows = json::Value::array();
    rows.get_ref<json::Value::array_t&>().reserve(identity.rows.size());
    // Moves the JSON value out from behind the handle, so another handle to the same row would
    // find it emptied.
    for (Row& row : identity.rows) rows.push_back(std::move(*row));
    identity.rows.clear();
    t["rows"] = std::move(rows);
    tracks.push_back(std::move(t));
  }
  return tracks;
}

}  // namespace

// Carries out the run and returns the same document that it writes. An error on the way, including
// a run that stopped short, leaves before the JSON is written; overlays may already exist by then.
json::Value run_multiview_school_tracking(const RunOptions& o) {
  const auto [side_meta, top_meta] = checked_inputs(o);
  const FrameSize side_size{side_meta.width, side_meta.height}, top_size{top_meta.width, top_meta.height};
  // Stays null without a scenario, and that decides below between physical and normalized
  // calibration entries. The tracker shares it.
  std::shared_ptr<const UnitySyntheticRig> rig;
  if (o.unity_scenario_json)
    rig = std::make_shared<UnitySyntheticRig>(
        UnitySyntheticRig::from_scenario(*o.unity_scenario_json, side_size, top_size));
  // Reads both videos on its own before the main loop, which opens them again from the start.
  auto [side_background, top_background] = view_backgrounds(o);
  const RobustFishViewDetector side_detector(side_background, "side", o.expected_animals, o.processing_scale);
  const RobustFishViewDetector top_detector(top_background, "top", o.expected_animals, o.processing_scale);
  std::unique_ptr<OnnxCenterFishDetector> learned;
  if (o.center_model) learned = std::make_unique<OnnxCenterFishDetector>(*o.center_model, o.center_confidence);
  JointTrackerOptions tracker_options;
  tracker_options.expected_animals = o.expected_animals;
  tracker_options.side_size = side_size;
  tracker_options.top_size = top_size;
  tracker_options.mirrored_x = o.mirrored_x;
  tracker_options.synthetic_rig = rig;
  JointTwoViewIdentityTracker tracker(tracker_options);

  PairTally pairs = track_frame_pairs(o, side_meta, top_meta, side_detector, top_detector, learned.get(), tracker);
  // Checked before the summaries, so no document is built from part of a video.
  refuse_short_run(pairs, side_meta.frame_count);
  const double now = monotonic_seconds() - pairs.started;
  // The floor keeps the speed below from dividing by zero. For example, 300 pairs in 60 seconds
  // give 5 pairs per second.
  const double elapsed = now > 1e-09 ? now : 1e-09;
  json::Value branch_stabilization = json::Value::object();
  branch_stabilization["side"] = method_only("not_applicable_joint_3d_state_authoritative");
  branch_stabilization["top"] = method_only("not_applicable_joint_3d_state_authoritative");
  json::Value reconciliation = json::Value::object();
  // A fixed entry, as is the method; only the ambiguous count comes from the tracker.
  reconciliation["mapping_switch_count"] = 0;
  reconciliation["ambiguous_frame_count"] = tracker.ambiguous_frames;
  reconciliation["method"] = "online_joint_3d_assignment_authoritative";
  // Changes the rows as well as returning a record, so it comes before tally_rows counts the
  // doubtful frames and before the rows go into the document.
  json::Value transition_qc = mark_implausible_measurement_transitions(tracker.identities, side_size, top_size);
  json::Value volumetric_qc = summarize_volumetric_identity_qc(tracker.identities, side_size, top_size);
  const RowTally rows = tally_rows(pairs.all_rows);

  // The document, in its entries' order.
  json::Value doc = json::Value::object();
  doc["schema"] = ARTIFACT_SCHEMA;
  doc["runtime_id"] = RUNTIME_ID;
  doc["created_at_unix"] = time::unix_seconds();
  doc["inputs"] = inputs_entry(o, side_meta, top_meta, learned.get());
  doc["identity_count"] = o.expected_animals;
  doc["identity_profiles"] = identity_profiles(tracker);
  doc["processed_frames"] = pairs.processed;
  doc["effective_fps_two_views"] = static_cast<double>(pairs.processed) / elapsed;
  doc["detection_qc"] = detection_qc(o.expected_animals, pairs, rows, tracker);
  doc["cross_view_identity_reconciliation"] = std::move(reconciliation);
  doc["within_view_branch_stabilization"] = std::move(branch_stabilization);
  doc["measurement_transition_qc"] = std::move(transition_qc);
  doc["volumetric_identity_qc"] = std::move(volumetric_qc);
  doc["measurement_policy"] = "measured_axes_explicit_missing_axes_state_estimate_explicit";
  doc["calibration_status"] =
      rig ? "unity_render_camera_model_physical_centimetres" : "orthographic_3d_normalized_not_physical_units";
  // The rig is made only from a scenario, so both conditions hold together and both dereferences
  // are covered.
  doc["volume_calibration"] =
      rig && o.unity_scenario_json ? volume_calibration(*rig, *o.unity_scenario_json) : json::Value(nullptr);
  // Drops the second set of row handles, so that none is left pointing at values emptied by the
  // next line.
  pairs.all_rows.clear();
  doc["tracks"] = tracks_entry(tracker);

  make_parent_folders(o.output_json);
  // Serialised in full before the output path is written, so a failure to produce the text leaves
  // an earlier result in place.
  const std::string text = document_text(doc);
  fs::atomic_write(o.output_json, text);
  return doc;
}

// Shared by the output file and the printed summary, which therefore have the same layout.
// Characters outside ASCII are written as they are, not as escapes.
std::string document_text(const json::Value& document) {
  return json::dumps(document, json::indented(2, /*ensure_ascii=*/false));
}

// Turns the arguments into options, runs the job and prints a summary. It returns 0 after a
// finished run and the parser's own status when parsing ends the command.
int main(const std::vector<std::string>& args, const std::string& prog) {
  using argparse::Argument;
  using argparse::Type;
  argparse::ArgumentParser parser(prog, "Track two adult fish jointly in synchronized side/top video");
  parser.add_argument(Argument::option({"--side"}).required_option());
  parser.add_argument(Argument::option({"--top"}).required_option());
  parser.add_argument(Argument::option({"--output"}).required_option());
  parser.add_argument(Argument::option({"--side-overlay"}));
  parser.add_argument(Argument::option({"--top-overlay"}));
  parser.add_argument(Argument::option({"--expected-animals"}).typed(Type::Int).with_default(std::int64_t{2}));
  parser.add_argument(Argument::option({"--mirrored-x"}).store_true());
  parser.add_argument(Argument::option({"--background-samples"}).typed(Type::Int).with_default(std::int64_t{61}));
  // The parser takes any number here; the range of 0.2 to 1.0 is enforced when the run checks its
  // inputs.
  parser.add_argument(Argument::option({"--processing-scale"}).typed(Type::Float).with_default(0.5));
  parser.add_argument(Argument::option({"--unity-scenario-json"}));
  parser.add_argument(Argument::option({"--blind-identity-colours"})
                          .store_true()
                          .with_help("Remove chromatic identity marks before detection and association."));
  parser.add_argument(Argument::option({"--optical-flow-identities"})
                          .store_true()
                          .with_help("Experimental texture-flow identity evidence (disabled by default)."));
  parser.add_argument(Argument::option({"--center-model"}));
  parser.add_argument(Argument::option({"--center-confidence"}).typed(Type::Float).with_default(0.2));
  argparse::Namespace ns;
  if (auto status = parser.parse_or_exit(args, ns)) return *status;
  // Keeps an option that was not given apart from one given with a text, because the run switches
  // features on by whether the path is there.
  auto optional_path = [&](const char* dest) {
    return ns.is_none(dest) ? std::optional<std::string>() : std::optional<std::string>(ns.str(dest));
  };
  RunOptions o;
  o.side_video = ns.str("side");
  o.top_video = ns.str("top");
  o.output_json = ns.str("output");
  o.side_overlay = optional_path("side_overlay");
  o.top_overlay = optional_path("top_overlay");
  // The run refuses a count below one; the command line passes every number on.
  o.expected_animals = ns.integer("expected_animals");
  o.mirrored_x = ns.flag("mirrored_x");
  o.background_samples = ns.integer("background_samples");
  o.processing_scale = ns.number("processing_scale");
  o.unity_scenario_json = optional_path("unity_scenario_json");
  o.blind_identity_colours = ns.flag("blind_identity_colours");
  o.use_optical_flow_identity = ns.flag("optical_flow_identities");
  o.center_model = optional_path("center_model");
  o.center_confidence = ns.number("center_confidence");
  // A failed run is not caught here: it reaches the caller as its own error.
  json::Value document = run_multiview_school_tracking(o);
  json::Value summary = json::Value::object();
  // The tracks hold a row for each identity and frame, far too much for a console; the other
  // entries are copied in full.
  for (auto& [key, value] : document.items())
    if (key != "tracks") summary[key] = value;
  std::cout << document_text(summary) << "\n" << std::flush;
  return 0;
}

}  // namespace zorvela::dedor_view_runtime
