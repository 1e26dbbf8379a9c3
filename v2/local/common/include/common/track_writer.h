#pragma once
// Track files of the plate trackers: rows in Python literal notation, one
// per line and each followed by a comma, written to "<final>.partial" and
// renamed into place only when the run completes.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/track_paths.h"
#include "common/pyrepr.h"

namespace zorvela::track_file {

inline constexpr const char* PARTIAL_SUFFIX = track_paths::kPartialSuffix.data();

class TrackWriter {
 public:
  // Creates the folder and opens (truncating) the partial file; throws
  // std::runtime_error when either fails.
  explicit TrackWriter(std::filesystem::path final_path);
  ~TrackWriter();
  TrackWriter(const TrackWriter&) = delete;
  TrackWriter& operator=(const TrackWriter&) = delete;

  const std::filesystem::path& final_path() const { return final_path_; }
  const std::filesystem::path& partial_path() const { return partial_path_; }
  bool is_open() const { return file_ != nullptr; }

  // Appends repr(record), a comma and a line feed; no flush.
  void write(const pyrepr::Value& record);
  // The writer's stream as its owner may use it directly: text written as it
  // is through the rows' own buffer (no flush), the buffer handed to the
  // file, and the stream closed with the partial file left in place (a
  // closed writer stays closed; closing it again does nothing).
  void write_text(std::string_view text);
  void flush();
  void close();
  int fileno() const;
  // Flush and fsync now, leaving publish() only the close and the rename
  // until the next write (so several files can wait on the disk side by
  // side and still be published in order); a failure is thrown here.
  void sync();
  // Flush, fsync, close, then rename over the final path (track_paths::publish_partial);
  // a failure stops there.
  void publish();
  // Closes (if open) and removes the partial file; never throws. The final
  // file is never touched. A writer destroyed unpublished only closes it.
  void abort();

 private:
  void close_stream();
  std::filesystem::path final_path_, partial_path_;
  // The stream's buffer: glibc takes a size with no buffer as its block
  // size (4 KB), a write(2) every few rows.
  std::unique_ptr<char[]> buffer_;
  std::FILE* file_ = nullptr;
  bool synced_ = false;
  bool published_ = false;
  int lost_ = 0;  // the errno of a write or flush that failed; rows are lost from there
  std::string line_;
};

// Starts the disk's write-out of what files being written hold so far, on
// a thread of its own (the caller never waits on the disk for it), so that
// their syncs at the end wait on the last rows alone. It decides nothing: a
// file it cannot open is simply left to those syncs.
class WriteOutAhead {
 public:
  explicit WriteOutAhead(std::vector<std::filesystem::path> paths);
  ~WriteOutAhead();  // stop()
  WriteOutAhead(const WriteOutAhead&) = delete;
  WriteOutAhead& operator=(const WriteOutAhead&) = delete;

  // One pass over the files, unless the last one is still going.
  void start();
  // Waits for a pass still going and closes the files.
  void stop();

 private:
  const std::vector<std::filesystem::path> paths_;
  std::vector<int> fds_;
  std::atomic<bool> busy_{false};
  std::thread pass_;
};

// The files the writers are writing, in order.
std::vector<std::filesystem::path> partial_paths(const std::vector<std::unique_ptr<TrackWriter>>& writers);

// Every code point outside [a-zA-Z0-9_-] becomes one underscore.
std::string safe_identifier(std::string_view value);
// source_video_id, or source_video_id + "__zone__" + safe_identifier(well_id) when count > 1.
std::string variant_id(std::string_view source_video_id, std::string_view well_id, long long count);

}  // namespace zorvela::track_file
