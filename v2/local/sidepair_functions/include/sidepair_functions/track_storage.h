#pragma once
// Per-run writer of one single-subject ".track" file in the legacy row format:
// rows buffered as literal text, appended in batches of 11 to a ".partial"
// working file, published under the final name at a normal end by the one
// track publisher (synced, then renamed).
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/track_paths.h"
#include "common/pyrepr.h"

namespace zorvela::sidepair {

inline constexpr const char* PARTIAL_TRACK_SUFFIX = track_paths::kPartialSuffix.data();

// The batch text of row texts without its line end: each row quoted as a text
// literal, ", " between them, "," after the last; "" for no rows.
std::string serialize_track_records(const std::vector<std::string>& records);

using TailPair = std::pair<pyrepr::Value, pyrepr::Value>;

// Holds a storage's row buffer and tail pairs in place of its own two
// vectors: the Python module keeps them in the interpreter's own lists, so
// that the lists a Python caller reads, changes and assigns are the storage's.
class TrackStorageLists {
 public:
  virtual ~TrackStorageLists() = default;
  virtual void append_row(const std::string& text) = 0;
  virtual std::size_t row_count() = 0;
  // The batch text of the buffered rows, as serialize_track_records gives it.
  virtual std::string batch_text() = 0;
  virtual void clear_rows() = 0;
  virtual void append_tail(const pyrepr::Value& x, const pyrepr::Value& y) = 0;
  virtual std::vector<TailPair> newest_tail(std::size_t n) = 0;
  virtual void clear_tail() = 0;
};

class TrackStorage {
 public:
  // The root of all track files, relative to the working directory.
  static std::string path_tracks;

  // Ids that become path parts are checked here; ".." or a separator is refused.
  explicit TrackStorage(std::string ident, std::optional<std::string> project_id = std::nullopt,
                        std::optional<std::string> video_id = std::nullopt);

  void track_storage_add(const pyrepr::Value& data);
  void flush();
  std::optional<std::string> publish();
  std::string get_full_path_track() const;
  std::vector<TailPair> track_storage_get_tail() const;
  void tail_storage_clear();
  void track_storage_clear();

  // From here on the two lists live in `lists`; what the vectors held moves
  // there. Once set, the holder stays.
  void keep_lists_in(std::shared_ptr<TrackStorageLists> lists);
  const std::shared_ptr<TrackStorageLists>& kept_lists() const { return lists_; }

  // The row buffer and the tail, while no other holder keeps them.
  std::vector<std::string> track_coords_frame;
  std::vector<TailPair> track_coords_tail;
  std::string ident;
  std::optional<std::string> project_id;
  std::optional<std::string> video_id;
  std::string final_path_track;
  std::string full_path_track;
  bool published = false;

 private:
  std::size_t row_count() const { return lists_ ? lists_->row_count() : track_coords_frame.size(); }

  std::shared_ptr<TrackStorageLists> lists_;
};

// Prepares the run's folder, ".data" sidecar and empty working file; returns
// the run identifier (video_ident).
std::string prepare_storage(const std::string& clientInfo, const std::string& path_tracks,
                            const std::string& video_ident, const std::optional<std::string>& project_id = std::nullopt,
                            const std::optional<std::string>& video_id = std::nullopt);

// The older random run identifier with its v1 files; nothing calls it any more.
std::string get_unic_ident(const std::string& clientInfo, const std::string& path_tracks);

}  // namespace zorvela::sidepair
