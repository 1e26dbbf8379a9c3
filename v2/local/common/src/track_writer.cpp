#include "common/track_writer.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "base/track_paths.h"
#include "base/utf8.h"

namespace zorvela::track_file {

namespace {

std::runtime_error io_error(const std::string& what, const std::filesystem::path& path, int error) {
  return std::runtime_error(what + " " + path.string() + ": " + std::strerror(error));
}

}  // namespace

TrackWriter::TrackWriter(std::filesystem::path final_path)
    : final_path_(std::move(final_path)), partial_path_(track_paths::partial_path(final_path_)) {
  if (partial_path_.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(partial_path_.parent_path(), ec);
    if (ec) throw std::runtime_error("Cannot create " + partial_path_.parent_path().string() + ": " + ec.message());
  }
  file_ = std::fopen(partial_path_.c_str(), "wb");
  if (!file_) throw io_error("Cannot open", partial_path_, errno);
  constexpr std::size_t kBuffer = 1 << 16;
  buffer_ = std::make_unique<char[]>(kBuffer);
  std::setvbuf(file_, buffer_.get(), _IOFBF, kBuffer);
}

// A writer dropped without publishing or aborting leaves its partial file:
// only abort() removes it, so a run's set-up that fails part way through its
// writers leaves the (empty) files already made, and the next run truncates them.
TrackWriter::~TrackWriter() {
  if (file_) std::fclose(file_);
}

void TrackWriter::write(const pyrepr::Value& record) {
  if (!file_) throw std::runtime_error("write to a closed track file " + partial_path_.string());
  line_.clear();
  pyrepr::append_repr(line_, record);
  line_ += ",\n";
  write_text(line_);
}

void TrackWriter::write_text(std::string_view text) {
  if (!file_) throw std::runtime_error("write to a closed track file " + partial_path_.string());
  synced_ = false;
  if (std::fwrite(text.data(), 1, text.size(), file_) != text.size()) {
    lost_ = errno;
    throw io_error("Cannot write", partial_path_, lost_);
  }
}

void TrackWriter::flush() {
  if (!file_) throw std::runtime_error("flush of a closed track file " + partial_path_.string());
  // A flush that failed has let its rows go: a later one has nothing left to
  // write and would succeed, so the failure stands.
  if (lost_) throw io_error("Cannot flush", partial_path_, lost_);
  if (std::fflush(file_) != 0) {
    lost_ = errno;
    throw io_error("Cannot flush", partial_path_, lost_);
  }
}

void TrackWriter::close() {
  if (!file_) return;
  const int lost = lost_;
  close_stream();
  if (lost) throw io_error("Cannot write", partial_path_, lost);
}

int TrackWriter::fileno() const {
  if (!file_) throw std::runtime_error("fileno of a closed track file " + partial_path_.string());
  return ::fileno(file_);
}

void TrackWriter::close_stream() {
  std::FILE* f = file_;
  file_ = nullptr;
  if (f && std::fclose(f) != 0) throw io_error("Cannot close", partial_path_, errno);
}

void TrackWriter::sync() {
  if (!file_) throw std::runtime_error("sync of a closed track file " + partial_path_.string());
  flush();
  if (::fsync(::fileno(file_)) != 0) throw io_error("Cannot sync", partial_path_, errno);
  synced_ = true;
}

void TrackWriter::publish() {
  if (!file_) throw std::runtime_error("publish of a closed track file " + partial_path_.string());
  if (!synced_) sync();
  close_stream();
  track_paths::publish_partial(partial_path_, final_path_, /*already_synced=*/true);
  published_ = true;
}

// The partial file goes whether or not the close wrote out what it held;
// a failed close is raised after that.
void TrackWriter::abort() {
  int close_error = 0;
  if (file_ && std::fclose(std::exchange(file_, nullptr)) != 0) close_error = errno;
  if (!published_) {
    std::error_code ec;
    std::filesystem::remove(partial_path_, ec);
  }
  if (close_error) throw io_error("Cannot close", partial_path_, close_error);
}

WriteOutAhead::WriteOutAhead(std::vector<std::filesystem::path> paths)
    : paths_(std::move(paths)), fds_(paths_.size(), -1) {}

WriteOutAhead::~WriteOutAhead() { stop(); }

void WriteOutAhead::start() {
  if (busy_.exchange(true)) return;
  if (pass_.joinable()) pass_.join();  // ended: it was not busy
  try {
    pass_ = std::thread([this] {
      for (std::size_t i = 0; i < paths_.size(); ++i) {
        if (fds_[i] < 0) fds_[i] = ::open(paths_[i].c_str(), O_RDONLY | O_CLOEXEC);
        if (fds_[i] >= 0) ::sync_file_range(fds_[i], 0, 0, SYNC_FILE_RANGE_WRITE);
      }
      busy_ = false;
    });
  } catch (const std::system_error&) {
    busy_ = false;  // no thread to be had: the syncs write it all
  }
}

void WriteOutAhead::stop() {
  if (pass_.joinable()) pass_.join();
  for (int& fd : fds_)
    if (fd >= 0) ::close(std::exchange(fd, -1));
}

std::vector<std::filesystem::path> partial_paths(const std::vector<std::unique_ptr<TrackWriter>>& writers) {
  std::vector<std::filesystem::path> paths;
  paths.reserve(writers.size());
  for (const auto& w : writers) paths.push_back(w->partial_path());
  return paths;
}

std::string safe_identifier(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size();) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    if (c < 0x80) {
      const bool keep =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
      out += keep ? static_cast<char>(c) : '_';
      ++i;
      continue;
    }
    if (!utf8::next(value, i)) ++i;  // a stray byte counts as one character
    out += '_';
  }
  return out;
}

std::string variant_id(std::string_view source_video_id, std::string_view well_id, long long count) {
  std::string out(source_video_id);
  if (count > 1) out += "__zone__" + safe_identifier(well_id);
  return out;
}

}  // namespace zorvela::track_file
