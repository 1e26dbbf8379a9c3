#include "base/identity_corrections.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <stdexcept>
#include <unordered_map>

#include "base/atomic_file.h"
#include "base/text.h"
#include "base/time.h"

namespace zorvela::identity_corrections {

namespace {

// Frames read at a time while tracklets are cut.
constexpr std::int64_t kFramesPerRun = 2048;

// An id, status or type member as the audit reads it: text trimmed, integers
// in digits; anything else is no text.
std::string member_text(const json::Value& op, const char* key) {
  const json::Value& v = json::member(op, key);
  if (v.is_string()) return std::string(text::trim_view(v.get_ref<const std::string&>()));
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  return {};
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Cuts every identity's observed rows (or one identity's) into tracklets,
// from the first frame on, and hands each one over as it closes; after each
// run of frames `done` is shown the tracklets still open and may end the walk.
template <typename Done>
void walk_tracklets(const track_reader::Track& track, std::uint32_t only, bool one_identity,
                    const std::function<void(const Tracklet&)>& closed, Done&& done) {
  const auto& summary = track.summary();
  const std::size_t n = summary.identities.size();
  std::vector<Tracklet> open(n);
  std::vector<std::uint64_t> ordinal(n, 0);
  auto close = [&](std::uint32_t k) {
    if (open[k].rows == 0) return;
    open[k].id = tracklet_id(summary.identities[k], ordinal[k]);
    closed(open[k]);
    open[k].rows = 0;
  };
  for (std::int64_t from = 0; from < summary.frames; from += kFramesPerRun) {
    for (const auto& row : track.rows(from, kFramesPerRun)) {
      if (row.identity >= n || (one_identity && row.identity != only) || !observed(row)) continue;
      Tracklet& t = open[row.identity];
      if (t.rows > 0 && row.frame - t.last > 1) close(row.identity);
      if (t.rows == 0) {
        t.identity = row.identity;
        t.first = row.frame;
        ++ordinal[row.identity];
      }
      t.last = row.frame;
      ++t.rows;
    }
    if (done(open)) return;
  }
  for (std::uint32_t k = 0; k < n; ++k) close(k);
}

json::Value new_ledger() {
  json::Value ledger = json::Value::object();
  ledger["schema"] = kLedgerSchema;
  ledger["createdAt"] = time::utc_iso_python();
  ledger["recordingId"] = nullptr;
  ledger["experimentId"] = nullptr;
  ledger["sourceQcSchema"] = nullptr;
  ledger["sourceReliabilityScore"] = nullptr;
  ledger["minStitchConfidence"] = nullptr;
  ledger["operationCount"] = 0;
  ledger["approvedOperationCount"] = 0;
  ledger["operations"] = json::Value::array();
  ledger["safety"] = {{"rawTrackIsNeverOverwritten", true},
                      {"applyOnlyApprovedOperationsByDefault", true},
                      {"manualReplayReviewRequired", true}};
  return ledger;
}

}  // namespace

std::filesystem::path ledger_path(const std::filesystem::path& track) {
  std::filesystem::path out = track;
  if (out.extension() == ".track") out.replace_extension();
  out += ".identity-corrections.json";
  return out;
}

bool observed(const track_reader::Row& row) {
  return row.placed && !(row.flags & (track_reader::kMarkedMissing | track_reader::kKinematicsInvalid));
}

std::string tracklet_id(const std::string& identity, std::uint64_t ordinal) {
  std::string digits = std::to_string(ordinal);
  if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
  return identity + ":t" + digits;
}

std::optional<Tracklet> tracklet_at(const track_reader::Track& track, std::uint32_t identity, std::int64_t frame) {
  std::optional<Tracklet> found;
  bool past = false;  // a tracklet after the frame has begun: none holds it
  walk_tracklets(
      track, identity, true,
      [&](const Tracklet& t) {
        if (t.first <= frame && frame <= t.last) found = t;
        past = past || t.last >= frame;
      },
      [&](const std::vector<Tracklet>& open) {
        const Tracklet& t = open[identity];
        return found || past || (t.rows > 0 && t.first > frame);
      });
  return found;
}

std::vector<Correction> resolve(const track_reader::Track& track, const json::Value& ledger) {
  std::vector<Correction> out;
  const json::Value& ops = json::member(ledger, "operations");
  if (!ops.is_array()) return out;
  // The tracklet each approved reassign names, in ledger order.
  std::unordered_map<std::string, std::size_t> wanted;
  std::vector<std::pair<std::string, std::string>> named;  // (operation id, target) by position in `out`
  for (const json::Value& op : ops) {
    if (!op.is_object()) continue;
    if (lower(member_text(op, "status")) != "approved" || member_text(op, "operationType") != kReassign) continue;
    const std::string tracklet = member_text(op, "toTrackletId"), target = member_text(op, "targetIdentityId");
    if (tracklet.empty() || target.empty()) continue;
    auto [at, added] = wanted.try_emplace(tracklet, out.size());
    if (added) {
      out.push_back({member_text(op, "operationId"), {}, target});
      out.back().tracklet.id = tracklet;
    } else {
      out[at->second].operation_id = member_text(op, "operationId");
      out[at->second].target = target;
    }
  }
  if (out.empty()) return out;
  std::vector<bool> found(out.size(), false);
  walk_tracklets(
      track, 0, false,
      [&](const Tracklet& t) {
        auto it = wanted.find(t.id);
        if (it == wanted.end()) return;
        out[it->second].tracklet = t;
        found[it->second] = true;
      },
      [](const std::vector<Tracklet>&) { return false; });
  std::vector<Correction> kept;
  for (std::size_t i = 0; i < out.size(); ++i)
    if (found[i]) kept.push_back(std::move(out[i]));
  return kept;
}

std::optional<json::Value> read_ledger(const std::filesystem::path& track) {
  const std::filesystem::path path = ledger_path(track);
  int error = 0;
  auto text = fs::try_read_file(path.string(), &error);
  if (!text) {
    if (error == ENOENT) return std::nullopt;
    throw std::runtime_error("Cannot read the identity corrections " + path.string() + ": " + fs::os_error_text(error));
  }
  json::Value ledger;
  try {
    ledger = json::loads(*text);
  } catch (const std::exception& e) {
    throw std::invalid_argument("The identity corrections " + path.string() + " are not JSON: " + e.what());
  }
  const json::Value& ops = json::member(ledger, "operations");
  if (!ledger.is_object() || !(ops.is_null() || ops.is_array()))
    throw std::invalid_argument("The identity corrections " + path.string() + " are not a correction ledger");
  return ledger;
}

json::Value save_reassign(const std::filesystem::path& track, const std::vector<std::string>& identities,
                          const Tracklet& tracklet, const std::string& target, std::int64_t frame) {
  json::Value ledger = read_ledger(track).value_or(json::Value());
  if (ledger.is_null()) ledger = new_ledger();
  if (!json::member(ledger, "operations").is_array()) ledger["operations"] = json::Value::array();
  json::Value& ops = ledger["operations"];
  // Numbered by position, as the audit numbers its suggestions; past any id the ledger holds.
  std::size_t number = ops.size() + 1;
  auto id_of = [](std::size_t k) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "identity-correction-%04zu", k);
    return std::string(buf);
  };
  auto taken = [&](const std::string& id) {
    return std::any_of(ops.begin(), ops.end(),
                       [&](const json::Value& op) { return member_text(op, "operationId") == id; });
  };
  while (taken(id_of(number))) ++number;
  const std::string& source = identities.at(tracklet.identity);
  json::Value op = json::Value::object();
  op["operationId"] = id_of(number);
  op["status"] = "approved";
  op["operationType"] = kReassign;
  op["reason"] = "review_player_correction";
  op["confidence"] = 1.0;
  op["fromTrackletId"] = nullptr;
  op["toTrackletId"] = tracklet.id;
  op["sourceIdentityId"] = source;
  op["targetIdentityId"] = target;
  op["gapFrames"] = nullptr;
  op["predictedDistancePx"] = nullptr;
  op["stitchCost"] = nullptr;
  op["requiresManualApproval"] = true;
  op["notes"] = "Reassigned from " + source + " to " + target + " in the review player at frame " +
                std::to_string(frame) + " (frames " + std::to_string(tracklet.first) + " to " +
                std::to_string(tracklet.last) + ").";
  ops.push_back(op);
  std::int64_t approved = 0;
  for (const json::Value& o : ops)
    if (o.is_object() && lower(member_text(o, "status")) == "approved") ++approved;
  ledger["operationCount"] = static_cast<std::int64_t>(ops.size());
  ledger["approvedOperationCount"] = approved;
  fs::AtomicWriteOptions how;
  how.fsync = true;
  fs::atomic_write(ledger_path(track).string(), json::dumps(ledger, json::indented(2, false)), how);
  return op;
}

json::Value corrections_json(const std::vector<Correction>& corrections, const std::vector<std::string>& identities) {
  json::Value out = json::Value::array();
  for (const auto& c : corrections)
    out.push_back({{"operationId", c.operation_id},
                   {"trackletId", c.tracklet.id},
                   {"identity", identities.at(c.tracklet.identity)},
                   {"target", c.target},
                   {"firstFrame", c.tracklet.first},
                   {"lastFrame", c.tracklet.last},
                   {"rowCount", c.tracklet.rows}});
  return out;
}

}  // namespace zorvela::identity_corrections
