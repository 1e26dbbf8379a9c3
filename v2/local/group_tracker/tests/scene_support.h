/*
 * Turns a generated scene into two lists of ScoredPoint that can be scored against one another.
 * make_scene runs the generator and hands back file paths; the truth readers turn its JSON sidecar
 * into points, while detections loaded by the caller go through link_frame_by_frame and then
 * track_points. TrackState objects carry the linking state from frame to frame, so detections must
 * arrive grouped by frame, in the order they are to be linked.
 */
#pragma once
// Generated shoal scenes for tests and benchmarks: runs the scene generator,
// reads its truth, and links oracle detections frame by frame with the
// tracker's own assignment stages.
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "group_tracker/assignment.h"
#include "group_tracker/identity_score.h"

namespace zorvela::group_tracker::scene {

struct Scene {
  std::string video, truth, detections;
  std::int64_t rows = 0;
};

inline Scene make_scene(const std::filesystem::path& dir, const std::string& name,
                        const std::vector<std::string>& options) {
  proc::SpawnOptions o;
  o.argv = {ZORVELA_TEST_PYTHON, ZORVELA_TEST_SOURCE_DIR "/tools/testing/school_scene.py", dir.string(), "--name",
            name};
  o.argv.insert(o.argv.end(), options.begin(), options.end());
  auto r = proc::run(o);
  if (r.exit_code != 0) throw std::runtime_error("scene generator failed: " + r.err);
  // Standard output has to be one JSON document with an integer "rows"; other text printed there
  // would break the parse.
  const auto summary = json::loads(r.out);
  const auto base = (dir / name).string();
  // The paths are composed from dir and name without a look at the disk, so a path here does not
  // prove that its file was written.
  return {base + ".mp4", base + ".truth.json", base + ".detections.csv", summary["rows"].get<std::int64_t>()};
}

// Visible true points; bodies merged with another one are not scored, since
// no tracker can place them apart.
inline std::vector<ScoredPoint> read_truth(const std::string& path) {
  const auto doc = json::load_file(path);
  std::vector<ScoredPoint> out;
  for (const auto& frame : doc["truth"])
    for (const auto& f : frame["fish"])
      if (f["visible"].get<bool>() && f["merged_with"].is_null())
        out.push_back({frame["frame"].get<std::int64_t>(), f["identity"].get<std::string>(), f["x"].get<double>(),
                       f["y"].get<double>()});
  return out;
}

// The true points matched within half the body's length (the larger side of
// its box is at most that long), frames moved by frame_offset.
inline std::vector<ScoredPoint> read_truth_within_half_length(const std::string& path, std::int64_t frame_offset) {
  auto truth = read_truth(path);
  const auto doc = json::load_file(path);
  std::map<std::pair<std::int64_t, std::string>, double> half_length;
  for (const auto& frame : doc["truth"])
    for (const auto& f : frame["fish"]) {
      const auto& b = f["box"];
      // Keyed by the frame number as the file has it. A box of [10, 20, 40, 30] has sides 30 and
      // 10, so the radius is 15.
      half_length[{frame["frame"].get<std::int64_t>(), f["identity"].get<std::string>()}] =
          0.5 * std::max(b[2].get<double>() - b[0].get<double>(), b[3].get<double>() - b[1].get<double>());
    }
  for (auto& p : truth) {
    // Look up before shifting: with a moved frame the key would find another frame's length, or
    // operator[] would insert a radius of 0.
    p.radius = half_length[{p.frame, p.identity}];
    p.frame += frame_offset;
  }
  return truth;
}

struct Linked {
  std::vector<TrackState> tracks;
  std::int64_t reacquisitions = 0;
};

// Per frame: merge near duplicates, solve globally, reacquire what is left,
// update, count misses, start identities for unassigned detections.
inline Linked link_frame_by_frame(const std::vector<Detection>& detections, const SchoolTrackingConfig& config) {
  Linked out;
  out.tracks.reserve(64);
  std::vector<TrackState*> active;
  for (std::size_t i = 0; i < detections.size();) {
    // One pass takes the run [i, j) of equal frame numbers: frames 4, 4, 5 give a run of two and a
    // run of one. A frame number absent from the input gets no pass, so no miss is counted for it
    // here.
    std::size_t j = i;
    while (j < detections.size() && detections[j].frame == detections[i].frame) ++j;
    const std::int64_t frame = detections[i].frame;
    std::vector<Detection> raw(detections.begin() + static_cast<std::ptrdiff_t>(i),
                               detections.begin() + static_cast<std::ptrdiff_t>(j));
    auto dets = collapse_near_duplicate_detections(raw, std::max(1.0, config.occlusion_distance_px)).first;
    // These pointers lead into out.tracks, which may reallocate when a track is appended. They are
    // therefore rebuilt for each frame, and new tracks are appended after their last use.
    active.clear();
    // With a buffer of 30, a track with 30 misses is still offered and one with 31 is not. Such a
    // track gets no more updates or misses, but it still counts towards expected_animal_count.
    for (auto& t : out.tracks)
      if (t.missed_frames <= config.track_buffer_frames) active.push_back(&t);
    auto matches = assign_global(active, dets, frame, config);
    // Match indices refer to this frame's active and dets, not to out.tracks. The sets tell the
    // reacquisition stage which tracks and detections the global solve has taken.
    std::set<std::size_t> at, ad;
    for (const auto& m : matches) at.insert(m.track_index), ad.insert(m.detection_index);
    const auto re = assign_reacquisitions(active, dets, frame, config, at, ad);
    out.reacquisitions += static_cast<std::int64_t>(re.size());
    matches.insert(matches.end(), re.begin(), re.end());
    std::vector<char> updated(active.size(), 0), used(dets.size(), 0);
    for (const auto& m : matches) {
      update_track(*active[m.track_index], dets[m.detection_index], m.cost, config, m.ambiguous);
      updated[m.track_index] = used[m.detection_index] = 1;
    }
    for (std::size_t k = 0; k < active.size(); ++k)
      if (!updated[k]) ++active[k]->missed_frames;
    // Numbers follow from the count of tracks, starting at 1. With expected_animal_count 3 and two
    // tracks, the first unused detection becomes track 3 and further ones are dropped; without a
    // count, each unused detection starts a track.
    for (std::size_t d = 0; d < dets.size(); ++d)
      if (!used[d] && (!config.expected_animal_count ||
                       static_cast<std::int64_t>(out.tracks.size()) < *config.expected_animal_count))
        out.tracks.push_back(start_track(static_cast<std::int64_t>(out.tracks.size()) + 1, dets[d], config));
    i = j;
  }
  return out;
}

// Labels each point with the track's identity_id and leaves its radius at the default, so a
// per-point radius has to come from the truth side.
inline std::vector<ScoredPoint> track_points(const std::vector<TrackState>& tracks) {
  std::vector<ScoredPoint> out;
  for (const auto& t : tracks)
    for (const auto& r : t.rows) {
      const Value row = r->full();
      out.push_back({row["frame"].get<std::int64_t>(), t.identity_id, row["x"].get<double>(), row["y"].get<double>()});
    }
  return out;
}

}  // namespace zorvela::group_tracker::scene
