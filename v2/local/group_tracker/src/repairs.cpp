// The repairs over the linked tracks, in the order they run.
#include <algorithm>
#include <stdexcept>
#include <vector>

#include "link_stages.h"

namespace zorvela::group_tracker {

namespace {

// Replays the anti-swap's suffix trades, in order, on rows kept out of it.
void follow_suffix_swaps(const std::vector<TrackState>& tracks, const Value& corrections,
                         std::vector<std::vector<RowPtr>>& kept) {
  auto index_of = [&](const Value& id) {
    for (std::size_t i = 0; i < tracks.size(); ++i)
      if (tracks[i].identity_id == id) return i;
    throw std::logic_error("anti-swap correction names an unknown identity");
  };
  for (const auto& c : corrections) {
    const std::size_t l = index_of(c["leftIdentityId"]), r = index_of(c["rightIdentityId"]);
    const std::int64_t boundary = c["boundaryFrame"].get<std::int64_t>();
    auto before = [&](const RowPtr& row) { return frame_of(*row) < boundary; };
    auto& left = kept[l];
    auto& right = kept[r];
    const auto ls = std::stable_partition(left.begin(), left.end(), before);
    const auto rs = std::stable_partition(right.begin(), right.end(), before);
    std::vector<RowPtr> to_right(ls, left.end()), to_left(rs, right.end());
    left.erase(ls, left.end());
    right.erase(rs, right.end());
    for (auto& row : to_left) set_row_identity(*row, tracks[l].identity_id), left.push_back(std::move(row));
    for (auto& row : to_right) set_row_identity(*row, tracks[r].identity_id), right.push_back(std::move(row));
  }
}

}  // namespace

// The swap repairs over the linked tracks, and their corrections. A merged
// body's centre says nothing of a fish's heading, so the anti-swap judges
// the tracks without those rows; they follow their neighbours into
// whichever identity the repair gives them (with those rows in, a body's
// drift hid the headings: the real guppies' IDF1 fell to 0.715).
Value repair_swaps(std::vector<TrackState>& tracks, const SchoolTrackingConfig& config) {
  std::vector<std::vector<RowPtr>> merged_rows(tracks.size());
  for (std::size_t i = 0; i < tracks.size(); ++i)
    std::erase_if(tracks[i].rows, [&](const RowPtr& r) {
      if (!is_merged_body(*r)) return false;
      merged_rows[i].push_back(r);
      return true;
    });
  Value corrections = apply_pairwise_anti_swap(tracks, config, &merged_rows);
  for (auto& c : bridge_reacquisition_gaps(tracks, config)) corrections.push_back(std::move(c));
  for (auto& c : trade_by_body_likeness(tracks, merged_rows)) corrections.push_back(std::move(c));
  for (auto& c : trade_by_body_level(tracks, merged_rows)) corrections.push_back(std::move(c));
  for (auto& c : trade_by_body_size(tracks, merged_rows)) corrections.push_back(std::move(c));
  // Last, so no score pass reads the scene before these trades: one more
  // trade can open or close a pass's gate for the whole clip.
  for (auto& c : trade_paired_jumps(tracks, config, corrections)) corrections.push_back(std::move(c));
  follow_suffix_swaps(tracks, corrections, merged_rows);
  // Then each fish by its look, over the whole clip, on the rows as those
  // passes left them (the merged bodies' rows following them).
  Value looks = identify_by_looks(tracks, merged_rows, config.expected_animal_count);
  follow_suffix_swaps(tracks, looks, merged_rows);
  for (auto& c : looks) corrections.push_back(std::move(c));
  // A one-frame trade moves no merged row: neither identity has one in that frame.
  for (auto& c : exchange_one_frame_swaps(tracks, config)) corrections.push_back(std::move(c));
  for (std::size_t i = 0; i < tracks.size(); ++i)
    if (!merged_rows[i].empty()) {
      tracks[i].rows.insert(tracks[i].rows.end(), merged_rows[i].begin(), merged_rows[i].end());
      sort_rows(tracks[i].rows);
    }
  // Last, with the merged bodies' rows back: a trade still between two plain sightings belongs at the nearest of them.
  for (auto& c : move_misplaced_trades(tracks)) corrections.push_back(std::move(c));
  // Then a name lent to a touching fish for a few frames and given back.
  for (auto& c : give_back_short_exchanges(tracks)) corrections.push_back(std::move(c));
  // Then a body another track held while a fish went unseen on its path
  // goes to that fish; the holder keeps it as a merged body's sighting.
  credit_shared_bodies(tracks);
  // Last, a body the link knows holds two fish is neither's: its holder
  // keeps it as a merged body's sighting too. Only against a count, as
  // every merged body: without one an unseen track may have no fish left.
  if (config.expected_animal_count) release_shared_bodies(tracks);
  return corrections;
}

}  // namespace zorvela::group_tracker
