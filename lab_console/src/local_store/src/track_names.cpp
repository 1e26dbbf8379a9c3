#include "local_store/track_names.h"

#include "base/path_id.h"

namespace zorvela::store {

TrackStem parse_track_stem(const std::string& stem) {
  static const std::string kTracker = "__tracker__", kZone = "__zone__";
  TrackStem out;
  std::string kept = stem;
  auto t = kept.rfind(kTracker);
  if (t != std::string::npos && t > 0 && t + kTracker.size() < kept.size()) {
    out.variant = kept.substr(t + kTracker.size());
    kept = kept.substr(0, t);
  }
  t = kept.rfind(kTracker);
  if (t != std::string::npos && t > 0 && t + kTracker.size() < kept.size()) kept = kept.substr(0, t);
  auto z = kept.find(kZone);
  if (z != std::string::npos && z > 0 && z + kZone.size() < kept.size()) {
    out.zone_key = kept.substr(z + kZone.size());
    out.base = kept.substr(0, z);
  } else {
    out.base = kept;
  }
  return out;
}

std::string sanitize_zone_key(const std::string& text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // One "_" per character, also for a multi-byte one.
    int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    out.push_back('_');
    i += static_cast<std::size_t>(len);
  }
  return out;
}

bool zone_key_matches(const std::string& key, const std::string& zone_id) {
  return key == zone_id || sanitize_zone_key(key) == sanitize_zone_key(zone_id);
}

std::vector<std::filesystem::path> list_video_track_files(const std::filesystem::path& runtime_root,
                                                          const std::string& project_id, const std::string& video_id) {
  std::vector<std::filesystem::path> out;
  if (!is_safe_path_component(project_id)) return out;
  std::error_code ec;
  std::filesystem::directory_iterator it(runtime_root / "tracks" / project_id, ec);
  if (ec) return out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& p = it->path();
    if (p.extension() != ".track") continue;
    if (parse_track_stem(p.stem().string()).base == video_id) out.push_back(p);
  }
  return out;
}

}  // namespace zorvela::store
