/*
 * Writes and copies data files through the base atomic-file helpers and turns their failures into
 * StoreError. Whole-buffer and JSON writes both end in the piecewise writer, while copies take
 * their own path with a text for each failed step.
 */
#include "local_store/data_files.h"

#include "base/atomic_file.h"
#include "base/large_files.h"
#include "local_store/sqlite.h"

namespace zorvela::store {

namespace {

constexpr const char* kNoParent = "The target file has no parent directory.";

// Two tests are needed: "a.json" has an empty parent, but the parent of "/" is "/" itself, which
// is not empty. Folders that already exist are no error.
void ensure_parent(const std::filesystem::path& target) {
  auto parent = target.parent_path();
  if (parent.empty() || target == target.root_path()) throw StoreError(kNoParent);
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) throw StoreError("Cannot create the data directory: " + os_text(ec));
}

std::string cause(const fs::AtomicWriteError& e) { return fs::os_error_text(e.error_code()); }

}  // namespace

std::string os_text(const std::error_code& ec) { return fs::os_error_text(ec.value()); }

// Only forms a name and creates no folder. A sibling lies in the target's own folder, so a later
// rename need not cross file systems.
std::filesystem::path temp_sibling_path(const std::filesystem::path& target) {
  if (target.parent_path().empty() || target == target.root_path()) throw StoreError(kNoParent);
  return fs::unique_temp_sibling(target.string());
}

void write_file_atomic(const std::filesystem::path& target, std::string_view bytes) {
  write_file_atomic_pieces(target, [&](const fs::AtomicPieceSink& sink) { sink(bytes); });
}

void write_file_atomic_pieces(const std::filesystem::path& target,
                              const std::function<void(const std::function<void(std::string_view)>&)>& produce) {
  try {
    fs::write_data_file_pieces(target.string(), produce);
  } catch (const fs::DataFileError& e) {
    throw StoreError(e.what());
  }
}

// The document is already serialized and is written as it stands; its syntax is not checked here.
void write_json_file_atomic(const std::filesystem::path& target, std::string document) {
  write_file_atomic(target, document);
}

std::uint64_t copy_file_atomic(const std::filesystem::path& source, const std::filesystem::path& target) {
  ensure_parent(target);
  fs::AtomicWriteOptions o;
  o.fsync = true;
  try {
    return fs::atomic_copy(source.string(), target.string(), o);
  } catch (const fs::AtomicWriteError& e) {
    using S = fs::AtomicWriteError::Step;
    // The step that failed selects the text, and the system's cause is appended. Copy and Write
    // share one text, and steps not named here are reported as a failed activation.
    switch (e.step()) {
      case S::OpenSource: throw StoreError("Cannot open the source file: " + cause(e));
      case S::CreateTemp: throw StoreError("Cannot create a temporary data file: " + cause(e));
      case S::Copy:
      case S::Write: throw StoreError("Cannot copy the source file: " + cause(e));
      case S::Flush: throw StoreError("Cannot flush the copied file: " + cause(e));
      default: throw StoreError("Cannot activate the copied file: " + cause(e));
    }
  }
}

}  // namespace zorvela::store
