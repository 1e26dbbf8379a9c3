/*
 * Splits track file names into video id, zone and variant, and uses that to find a video's track
 * files in a project's folder. open_track_folder starts a listing, and next_video_track_file moves
 * it on until a name matches, so a caller can stop early or collect the lot through
 * list_video_track_files.
 */
#include "local_store/track_names.h"

#include "base/path_id.h"
#include "base/track_paths.h"
#include "base/utf8.h"

namespace zorvela::store {

// "v1__zone__z2__tracker__x" gives base "v1", zone_key "z2" and variant "x". A marker counts only
// with text on both sides of it; otherwise it stays part of the name.
TrackStem parse_track_stem(const std::string& stem) {
  static const std::string kTracker = "__tracker__", kZone = "__zone__";
  TrackStem out;
  std::string kept = stem;
  auto t = kept.rfind(kTracker);
  if (t != std::string::npos && t > 0 && t + kTracker.size() < kept.size()) {
    out.variant = kept.substr(t + kTracker.size());
    kept = kept.substr(0, t);
  }
  // A second tracker suffix is cut as well but not kept: "v__tracker__a__tracker__b" gives variant
  // "b" and base "v".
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
    // The length comes from the lead byte, so "é1" becomes "_1". A sequence cut short moves i past
    // the end, which simply ends the loop.
    i += static_cast<std::size_t>(len);
  }
  return out;
}

// Sanitizing both sides lets a raw id meet its file-name form. Different ids can meet too: "a b"
// and "a_b" both become "a_b".
bool zone_key_matches(const std::string& key, const std::string& zone_id) {
  return key == zone_id || sanitize_zone_key(key) == sanitize_zone_key(zone_id);
}

TrackFolderListing open_track_folder(const std::filesystem::path& folder) {
  TrackFolderListing listing;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  // A folder that cannot be opened leaves entries empty and so lists as having no files.
  if (!ec) listing.entries = std::move(it);
  return listing;
}

std::optional<std::filesystem::path> next_video_track_file(TrackFolderListing& listing, const std::string& video_id) {
  while (listing.entries && *listing.entries != std::filesystem::directory_iterator()) {
    const std::filesystem::path p = (*listing.entries)->path();
    std::error_code ec;
    // Moves on before the filters, so the next call starts at the following entry; p is a copy and
    // stays valid.
    listing.entries->increment(ec);
    if (ec) listing.entries = std::filesystem::directory_iterator();
    // The path's own rules match ours: "..", ".track" and "a." have no "track" extension.
    if (p.extension() != track_paths::kTrackExtension) continue;
    const std::string stem = p.stem().string();
    if (!utf8::valid(stem)) continue;
    if (parse_track_stem(stem).base == video_id) return p;
  }
  listing.entries.reset();
  return std::nullopt;
}

std::vector<std::filesystem::path> list_video_track_files(const std::filesystem::path& runtime_root,
                                                          const std::string& project_id, const std::string& video_id) {
  std::vector<std::filesystem::path> out;
  // The id becomes part of a folder path, so one that is not a plain component gives an empty
  // list.
  if (!is_safe_path_component(project_id)) return out;
  auto listing = open_track_folder(track_paths::project_folder(runtime_root, project_id));
  while (auto p = next_video_track_file(listing, video_id)) out.push_back(*p);
  return out;
}

}  // namespace zorvela::store
