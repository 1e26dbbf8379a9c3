#pragma once
// Linking a video's detections into identities, repairing swaps, writing the
// identities with explicit gaps and QC, and publishing the multi-identity
// track document "zorvela-track-v1-multi".
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/track_reader.h"
#include "group_tracker/records.h"

namespace zorvela::group_tracker {

// Frames a run may span: a frame number beyond it is taken as corrupt, since
// every identity gets one row per frame of its span (over 18 h at 30 fps).
inline constexpr std::int64_t kMaxFrameSpan = 2000000;
// Frames a run may span without video_frames: kFramesPerRow for each row,
// and twice the clip's header count; with no count, kFreeFrameSpan more.
inline constexpr std::int64_t kFreeFrameSpan = 100000;
inline constexpr std::int64_t kFramesPerRow = 1000;

void mark_frame_risks(const std::vector<TrackState*>& active, std::int64_t frame, const SchoolTrackingConfig& config);
std::vector<RowPtr> rows_with_explicit_gaps(const TrackState& track, double fps);
// The same rows a run of frames at a time, so that a long gap costs the rows
// in hand and not a row held for every frame of it. Reads the track, which
// must outlive it.
class ExplicitGaps {
 public:
  ExplicitGaps(const TrackState& track, double fps);
  ~ExplicitGaps();
  ExplicitGaps(const ExplicitGaps&) = delete;
  ExplicitGaps& operator=(const ExplicitGaps&) = delete;
  // Rows in all, one a frame from the first frame to the last.
  std::size_t size() const;
  // The rows of the next `count` frames (fewer at the end), appended.
  void next(std::size_t count, std::vector<RowPtr>& out);

 private:
  struct Frames;
  const TrackState& track_;
  double fps_;
  std::unique_ptr<Frames> rows_;
  Value carried_ = Value::object();
  std::int64_t next_frame_ = 0;
  std::size_t next_row_ = 0;
};
Value qc_for_track(const TrackState& track);
std::optional<std::string> primary_identity_id(const std::vector<TrackState>& tracks);

std::optional<Point> row_vector(const std::vector<RowPtr>& rows, std::size_t index, int direction, std::int64_t window);
double cosine(const std::optional<Point>& a, const std::optional<Point>& b);
void set_row_identity(Row& row, const std::string& identity_id);
void swap_track_suffixes(TrackState& left, TrackState& right, std::size_t left_start_index,
                         std::size_t right_start_index, std::int64_t boundary_frame);
// The corrections made (at most two), in order. With `set_aside` (merged
// bodies' rows, by identity, which count only for which bodies lie alone),
// a trade the identities' sizes clearly deny ends the repair untraded.
Value apply_pairwise_anti_swap(std::vector<TrackState>& tracks, const SchoolTrackingConfig& config,
                               const std::vector<std::vector<RowPtr>>* set_aside = nullptr);
// Two identities both unseen at once whose motion plainly joins across: their
// rows from the earlier return traded. Where the bodies' size is known
// (near_duplicate_distance_px), rows of two identities closer than about
// half a body count as unseen in a second pass that needs a far clearer
// join. The trades made, as the anti-swap lists them.
Value bridge_reacquisition_gaps(std::vector<TrackState>& tracks, const SchoolTrackingConfig& config);
// Two identities that took each other's fish for one frame only, each row
// far off its own track and on the other's: those two rows traded back. The
// trades made, each naming its frame.
Value exchange_one_frame_swaps(std::vector<TrackState>& tracks, const SchoolTrackingConfig& config);
// Two identities that touched and came apart, each going on with a body
// whose score matches the other's before the touch far better than its own:
// their rows from the nearest frame of the touch traded. `set_aside` (merged
// bodies' rows, by identity) counts only for which bodies lie alone. The
// trades made, in frame order.
Value trade_by_body_likeness(std::vector<TrackState>& tracks, const std::vector<std::vector<RowPtr>>& set_aside);
// The same over the whole clip: two identities that touched, whose alone
// rows' scores lie much nearer each one's median with their rows from the
// contact on traded, have them traded; again until nothing changes. The
// trades made, in the order made. Neither trades in a school whose
// identities' score levels differ by less than one identity's scores wander.
Value trade_by_body_level(std::vector<TrackState>& tracks, const std::vector<std::vector<RowPtr>>& set_aside);
// The same by the bodies' size (their boxes' diagonal) while alone, where
// the identities' sizes differ by more than one identity's sizes wander; a
// trade also needs the sizes next to the contact to match across it, traded.
Value trade_by_body_size(std::vector<TrackState>& tracks, const std::vector<std::vector<RowPtr>>& set_aside);
// Two identities that both jump in one frame, each landing where the other
// would have gone by a short step, moving smoothly on either side, with no
// third fish in touch: their rows from that frame traded. Bodies' size must
// be known and not small; a frame another pass traded either at (`earlier`,
// the heading anti-swap's trades aside) is left. The trades made.
Value trade_paired_jumps(std::vector<TrackState>& tracks, const SchoolTrackingConfig& config, const Value& earlier);
// Each fish told by its look: between contacts (tracks near one another, or
// one unseen) a track follows one fish; each fish's look (its appearance
// values, box diagonal and score while alone) is learnt where every track is
// seen apart, and every contact's tracks are paired across it as the looks of
// the whole clip make likeliest. Only for as many tracks as `expected`. A
// contact the looks barely decide has its first rows after marked as
// ambiguous. The trades made, as suffix trades in frame order.
Value identify_by_looks(std::vector<TrackState>& tracks, const std::vector<std::vector<RowPtr>>& set_aside,
                        std::optional<std::int64_t> expected);
// Two tracks left traded between two frames in which both were seen apart,
// each row landing on the other's path: the trade moved to the nearest
// frames (within three seconds at 30 fps) where either is a merged body or
// unseen, the rows between exchanged. The trades made, as two suffix trades
// each, into the exchanged frames and out of them.
Value move_misplaced_trades(std::vector<TrackState>& tracks);
// Two identities that exchanged their fish for up to a second (30 frames at
// 30 fps) and exchanged them back, the paths into and out of those frames
// plainly shorter with the rows between given back: those rows exchanged.
// The trades made, as two suffix trades each, into the exchange and out of it.
Value give_back_short_exchanges(std::vector<TrackState>& tracks);
// A track unseen between two of its own sightings (up to two seconds at 30
// fps), hidden in a merged body for part of it, whose straight path runs
// through rows another track holds meanwhile, nearer on average than the
// holder's own path, takes those rows, marked ambiguous; the holder keeps
// each as a merged body's sighting. The rows moved.
std::size_t credit_shared_bodies(std::vector<TrackState>& tracks);
// A plain row of a body the link knows two fish share becomes a merged
// body's sighting, as the hidden fish's is: another track has a merged
// sighting of that very body in that frame, or a track unseen for up to two
// seconds at 30 fps (no row at all in that frame) passes within 0.4 of a
// body of its centre on its straight path. The rows given up.
std::size_t release_shared_bodies(std::vector<TrackState>& tracks);

Value link_school_detections_to_tracks(const std::vector<Detection>& detections, const std::string& project_id,
                                       const std::string& video_id,
                                       const std::optional<std::string>& relative_path = {},
                                       const SchoolTrackingConfig& config = {});

struct RunOptions {
  std::string detections_path, output_track_path, project_id, video_id;
  // The frames the video holds, when the caller knows them: a row at a frame
  // before 0 or past them (frames counted from 0 or from 1) is refused,
  // naming the file, before anything is linked, so that a link costs what
  // the video's frames and the file's rows make. Without it, only frames
  // more than kMaxFrameSpan apart are refused.
  std::optional<std::int64_t> video_frames;
  // Without video_frames, the frames the video's header counts, when the
  // caller could read them: a span within them is kept however few rows hold
  // it. Without either, a span far beyond what the rows give (frame numbers
  // in milliseconds) is refused before anything is written: every identity
  // gets a row for every frame of its span.
  std::optional<std::int64_t> clip_frames;
  std::optional<std::int64_t> expected_animal_count;  // 0 counts as absent
  double fps = 30.0;
  double max_assignment_distance_px = 120.0;
  std::int64_t track_buffer_frames = 90;
  double occlusion_distance_px = 24.0;
  std::int64_t occlusion_lock_frames = 12;
  double ambiguity_cost_margin = 0.08;
  std::int64_t anti_swap_window_frames = 5;
  double anti_swap_alignment_margin = 0.35;
  double appearance_weight = 0.1;
  double min_detection_score = 0.0;
  // The fields above as their caller gave them, by name, for the document's
  // config block (see SchoolTrackingConfig::held).
  Value held = Value::object();
  // Sets the assignment gate and the near-duplicate distance to multiples
  // of the bodies' median length (the longer side of their boxes), so
  // animals of any size are linked with gates made for their size; for
  // small animals the occlusion distance too.
  bool gates_from_body_length = false;
  // A track of at least this many bytes has its index written beside it as
  // it is published, made while its text is written.
  std::uint64_t index_at_bytes = track_reader::kIndexAtPublishBytes;
};
// Loads, links and publishes through "<name>.<unique>.partial" and one
// atomic replace; returns the 6-key result.
Value run_native_school_tracking_from_detections(const RunOptions& options);

}  // namespace zorvela::group_tracker
