#pragma once
// Identity corrections of a multi-identity track, kept in the identity
// audit's correction ledger beside the track (<stem>.identity-corrections.json).
// An approved "reassign_tracklet_identity" operation moves one tracklet (an
// identity's run of observed rows with no frame left out, cut and numbered as
// the audit cuts them) to another identity. Tracklets are found through the
// track's frame index a run of frames at a time, so a track of any length is
// resolved in the memory of one run plus one entry per operation.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/track_reader.h"

namespace zorvela::identity_corrections {

inline constexpr const char* kLedgerSchema = "zorvela-native-identity-correction-ledger-v1";
inline constexpr const char* kReassign = "reassign_tracklet_identity";

// <track without ".track">.identity-corrections.json
std::filesystem::path ledger_path(const std::filesystem::path& track);

// Whether a row counts as an observation of its identity, as the audit
// counts it: a position, not marked missing, kinematics not marked invalid.
bool observed(const track_reader::Row& row);

struct Tracklet {
  std::string id;                    // "<identity>:t<ordinal>", the ordinal 1-based with at least 3 digits
  std::uint32_t identity = 0;        // index into the track's identities
  std::int64_t first = 0, last = 0;  // the video's frames of its first and last rows
  std::uint64_t rows = 0;
};
// "<identity>:t<ordinal>"
std::string tracklet_id(const std::string& identity, std::uint64_t ordinal);

// The identity's tracklet that holds the frame; none when the identity has no
// observed row there.
std::optional<Tracklet> tracklet_at(const track_reader::Track& track, std::uint32_t identity, std::int64_t frame);
// Every identity's tracklet that holds the frame, by identity index, in one
// walk of the track up to the frame.
std::vector<std::optional<Tracklet>> tracklets_at(const track_reader::Track& track, std::int64_t frame);
// Every identity's run through the frame, by identity index: the tracklet
// that holds it and those joined to it across gaps of one frame, in frame
// order (empty when none holds the frame). A tracker that loses an animal for
// one frame carries its identity, right or swapped, on over the gap.
std::vector<std::vector<Tracklet>> runs_at(const track_reader::Track& track, std::int64_t frame);

// An operation may move only the frames from "startFrame" to "endFrame" of
// its tracklet (the track document's own frame numbers): the review's trade
// of two animals whose tracklets span different frames moves the frames both
// were seen in.
struct Correction {
  std::string operation_id;
  Tracklet tracklet;   // as the track holds it, before any correction; only the frames moved
  std::string target;  // the identity its rows belong to
  bool part = false;   // of its tracklet only
};
// The approved reassign operations of a ledger resolved against the track's
// own tracklets, as the audit applies them: in the order of their last
// naming, so that where two move the same frames the later one holds, and a
// tracklet (or the same frames of it) named twice goes to the last target;
// operations that name no tracklet of the track, or none of its frames, are
// left out.
std::vector<Correction> resolve(const track_reader::Track& track, const json::Value& ledger);

// The ledger beside the track; none when there is none. Throws
// std::invalid_argument naming the file when it is not a ledger (not JSON, not
// an object, "operations" not a list), std::runtime_error when unreadable.
std::optional<json::Value> read_ledger(const std::filesystem::path& track);

// Appends approved reassigns of the tracklets to their targets to the track's
// ledger (a new ledger when it has none), all in one write to a temporary
// sibling renamed over the ledger: a swap of two animals is two operations
// that land together or not at all. `frame` is where the reviewer made them.
// Returns the operations written. Throws as read_ledger, and
// fs::AtomicWriteError.
struct Reassign {
  Tracklet tracklet;  // with `part`, only the frames to move
  std::string target;
  bool part = false;
};
// `base` is the track's number of the video's first frame (its summary's).
std::vector<json::Value> save_reassigns(const std::filesystem::path& track, const std::vector<std::string>& identities,
                                        const std::vector<Reassign>& moves, std::int64_t frame, std::int64_t base);
json::Value save_reassign(const std::filesystem::path& track, const std::vector<std::string>& identities,
                          const Tracklet& tracklet, const std::string& target, std::int64_t frame);

// Where the corrections put each row of the track: by identity index, its
// moved runs of frames with the index of the identity they go to (targets
// the track lacks numbered after its own identities, in `names`).
struct Overlay {
  std::vector<std::string> names;  // the track's identities, then each new target
  struct Run {
    std::int64_t first = 0, last = 0;
    std::uint32_t to = 0;
  };
  std::vector<std::vector<Run>> runs;
  // The identity index the row of `identity` at `frame` is shown as (the
  // last correction that moves that frame).
  std::uint32_t identity_of(std::uint32_t identity, std::int64_t frame) const;
  bool moved(std::uint32_t identity, std::int64_t frame) const { return identity_of(identity, frame) != identity; }
  // The runs that move rows to another identity.
  std::size_t moves() const;
};
Overlay overlay(const std::vector<Correction>& corrections, const std::vector<std::string>& identities);

// A ledger names tracklets of the track it was made on: when another track is
// published in that track's place, its ledger is renamed (never replaced or
// removed) to <stem>.identity-corrections.earlier-track-<UTC time>.json, "-2",
// "-3", ... added when that name is taken, so the new track starts with none.
// Returns where it went; none when there was no ledger. Throws
// std::runtime_error naming the ledger; it is then left where it was.
std::optional<std::filesystem::path> set_aside_ledger(const std::filesystem::path& track);

// The track's own "createdAt" (read from its first MiB); none when the file
// has none there or cannot be read. A track rewritten with the same rows
// (enriched, say) keeps it; a track tracked again has a new one.
std::optional<std::string> track_created_at(const std::filesystem::path& track);

// Why a ledger beside the track is not the track's own: it was made before
// the track was (the ledger's and the track's "createdAt"). None when it may
// be the track's (also when either time is unknown).
std::optional<std::string> earlier_track_ledger(const std::filesystem::path& track, const json::Value& ledger);

// The corrections of the ledger beside the track that apply to it: none
// without a ledger, or with one made on an earlier track. Throws as
// read_ledger.
std::vector<Correction> applicable(const track_reader::Track& track, const std::filesystem::path& path);

// The corrections as the page reads them: operationId, trackletId, identity,
// target, firstFrame, lastFrame, rowCount.
json::Value corrections_json(const std::vector<Correction>& corrections, const std::vector<std::string>& identities);

}  // namespace zorvela::identity_corrections
