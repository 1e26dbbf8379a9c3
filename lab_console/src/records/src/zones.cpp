/*
 * Reads and writes zone lists and calibration as JSON, and derives a plate position for zones
 * whose id carries it in its text.
 */
#include "records/zones.h"

#include <charconv>

namespace zorvela::records {

std::vector<Zone> deserialize_zone_list(std::string_view text) { return from_text<std::vector<Zone>>(text); }

std::vector<Zone> deserialize_zone_list(Source& source) { return Codec<std::vector<Zone>>::read(source); }

std::string serialize_zone_list(const std::vector<Zone>& zones) { return to_text(zones); }

std::vector<Zone> invoke_arg_decode_zones(const json::Value& args, std::string_view command) {
  return argument<std::vector<Zone>>(args, command, "zones");
}

std::string serialize_calibration(const std::optional<CalibrationData>& calibration) { return to_text(calibration); }

namespace {

// One optional "+", then digits; 1 to 4294967295.
std::optional<std::uint32_t> well_number(std::string_view text) {
  // One plus is dropped, so "+2" gives 2, while "-3" and "++2" fail the digit test below.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // 4294967296 is out of range for 32 bits and 0 has no zero-based counterpart, so both are
  // refused.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || v == 0) return std::nullopt;
  return v;
}

}  // namespace

std::optional<ZoneGrid> legacy_grid_from_id(std::string_view id) {
  for (std::string_view word : {"24", "96", "custom"}) {
    std::string prefix = "plate-" + std::string(word) + "-r";
    if (id.substr(0, prefix.size()) != prefix) continue;
    std::string_view rest = id.substr(prefix.size());
    auto split = rest.find("-c");
    // For "plate-96-r3-c12" `rest` is "3-c12", which gives row 2 and column 11, counted from 0.
    // The split is at the first "-c", so a second one ends up in the column text and fails there.
    if (split == std::string_view::npos) return std::nullopt;
    auto row = well_number(rest.substr(0, split));
    auto column = well_number(rest.substr(split + 2));
    if (!row || !column) return std::nullopt;
    return ZoneGrid{std::string(word), *row - 1, *column - 1};
  }
  return std::nullopt;
}

// A grid already present wins; an id of another form leaves the zone without one.
void derive_legacy_grids(std::vector<Zone>& zones) {
  for (Zone& zone : zones)
    if (!zone.grid) zone.grid = legacy_grid_from_id(zone.id);
}

}  // namespace zorvela::records
