/*
 * Reads a JSON object from a manifest file and writes it back as indented text. A missing file
 * loads as a default Loaded, and content that is not a UTF-8 JSON object is carried along as raw
 * bytes. When save gets such bytes, it stores them in a sibling file before it replaces the
 * manifest, and returns that file's path.
 */
#include "common/analysis_manifest.h"

#include <system_error>

#include <fmt/format.h>

#include "base/atomic_file.h"
#include "base/time.h"
#include "base/utf8.h"

namespace zorvela::manifest {

Loaded load(const std::filesystem::path& path) {
  Loaded out;
  std::error_code ec;
  const bool exists = std::filesystem::exists(path, ec);
  // A file that is merely absent leaves ec clear; only a failed test gets here.
  if (ec) throw std::filesystem::filesystem_error("cannot test the analysis manifest", path, ec);
  if (!exists) return out;
  std::string bytes = fs::read_file(path.string());
  std::string_view body(bytes);
  // Only the view is shortened, so bytes still holds the mark if the content is set aside.
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  bool ok = false;
  if (utf8::valid(body)) {
    try {
      json::Value parsed = json::loads(body);
      if (parsed.is_object()) {
        out.document = std::move(parsed);
        ok = true;
      }
    } catch (const json::ParseError&) {
    }
  }
  if (!ok) out.unreadable_bytes = std::move(bytes);
  return out;
}

std::string text(const json::Value& document) { return json::dumps(document, json::indented(2, false)); }

std::optional<std::filesystem::path> save(const std::filesystem::path& path, const Loaded& loaded) {
  // Serialise before touching the disk, so a failure leaves everything as it was.
  const std::string data = text(loaded.document);
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::optional<std::filesystem::path> kept;
  if (loaded.unreadable_bytes) {
    const auto now = time::Clock::now();
    // The part below one second: 12000345 microseconds leave 345, written as 000345Z.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    const std::string stem = path.filename().string() + ".unreadable-" + time::format_utc(now, "%Y%m%dT%H%M%S") +
                             fmt::format("{:06d}Z", micros);
    std::filesystem::path candidate = path.parent_path() / stem;
    // A name already taken gets -1, then -2, and so on.
    for (int n = 1; std::filesystem::exists(candidate); ++n)
      candidate = path.parent_path() / (stem + "-" + std::to_string(n));
    fs::atomic_write(candidate.string(), *loaded.unreadable_bytes);
    kept = candidate;
  }
  // Comes last, so a failure to store the old bytes leaves the manifest as it was.
  fs::atomic_write(path.string(), data);
  return kept;
}

void seed(json::Value& document, const std::string& key, const json::Value& value) {
  // A key that is present keeps its value, even null.
  if (!document.contains(key)) document[key] = value;
}

}  // namespace zorvela::manifest
