/*
 * Keeps a ledger beside a track of decisions that move stretches of one identity's rows to
 * another, and works out what they mean without changing the track. Rows are cut into tracklets
 * whose ids count from the first frame; save_reassigns records those ids, and resolve cuts the
 * track again to find them. Both depend on the same cutting, so a change to it makes stored ids
 * name other rows. applicable reads the ledger, ignores it if it is older than the track and
 * otherwise resolves it; overlay turns corrections into frame ranges that tell which identity a
 * row belongs to.
 */
#include "base/identity_corrections.h"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>
#include <tuple>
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
  // Raised as a tracklet opens, so the first one of an identity gets 1 and an id ending in t001.
  std::vector<std::uint64_t> ordinal(n, 0);
  auto close = [&](std::uint32_t k) {
    if (open[k].rows == 0) return;
    open[k].id = tracklet_id(summary.identities[k], ordinal[k]);
    closed(open[k]);
    open[k].rows = 0;
  };
  // From run to run over the frames that hold rows: a gap costs nothing.
  auto next_run = [&](std::int64_t after) {
    return after > INT64_MAX - kFramesPerRun ? std::nullopt : track.next_row_frame(after + kFramesPerRun);
  };
  for (auto from = track.next_row_frame(0); from && *from < summary.frames; from = next_run(*from)) {
    for (const auto& row : track.rows(*from, kFramesPerRun)) {
      if (row.identity >= n || (one_identity && row.identity != only) || !observed(row)) continue;
      Tracklet& t = open[row.identity];
      // A missing frame ends the tracklet: rows at 10, 11 and 13 give 10 to 11 and 13 to 13. A
      // second row in the same frame has a difference of 0 and stays in.
      if (t.rows > 0 && row.frame - t.last > 1) close(row.identity);
      if (t.rows == 0) {
        t.identity = row.identity;
        t.first = row.frame;
        ++ordinal[row.identity];
      }
      t.last = row.frame;
      ++t.rows;
    }
    // Ending here leaves the open tracklets unreported, so done must ask to stop only when the
    // caller needs none of them.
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

// Pads to three digits and grows beyond: ordinal 7 ends in t007, 1000 in t1000. The text is stored
// in ledgers, so it has to stay the same from one run to the next.
std::string tracklet_id(const std::string& identity, std::uint64_t ordinal) {
  std::string digits = std::to_string(ordinal);
  if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
  return identity + ":t" + digits;
}

// Walks from the start even for a late frame, because the ordinal in the id counts every tracklet
// of the identity before it. The result is empty if the frame falls in a gap. identity has to be a
// valid index into the track's identities, as it selects open[identity].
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
        // An open tracklet that began at or before the frame may still hold it, so the walk goes
        // on until it closes with its full extent.
        const Tracklet& t = open[identity];
        return found || past || (t.rows > 0 && t.first > frame);
      });
  return found;
}

std::vector<std::optional<Tracklet>> tracklets_at(const track_reader::Track& track, std::int64_t frame) {
  const std::size_t n = track.summary().identities.size();
  std::vector<std::optional<Tracklet>> found(n);
  std::vector<bool> past(n, false);  // a tracklet of the identity after the frame has begun
  walk_tracklets(
      track, 0, false,
      [&](const Tracklet& t) {
        if (t.first <= frame && frame <= t.last) found[t.identity] = t;
        if (t.last >= frame) past[t.identity] = true;
      },
      [&](const std::vector<Tracklet>& open) {
        // The walk ends once each identity has an answer. One without observed rows never gets
        // one, so the walk then goes to the end of the track.
        for (std::uint32_t k = 0; k < n; ++k)
          if (!found[k] && !past[k] && !(open[k].rows > 0 && open[k].first > frame)) return false;
        return true;
      });
  return found;
}

// For each identity, the tracklet that holds the frame plus its neighbours on both sides as long
// as each gap is a single frame; empty if no tracklet holds the frame. With 5 to 10, 12 to 20, 22
// to 30 and 40 to 50, frame 15 gives the first three, while frame 11 gives none.
std::vector<std::vector<Tracklet>> runs_at(const track_reader::Track& track, std::int64_t frame) {
  const std::size_t n = track.summary().identities.size();
  std::vector<std::vector<Tracklet>> run(n);  // the closed tracklets joined so far
  // Looking: the run collected so far may still reach the frame. Held: it contains the frame and
  // can grow. Done: the answer, filled or empty, is final.
  enum State : char { kLooking, kHeld, kDone };
  std::vector<State> state(n, kLooking);
  // A difference of 2 is one missing frame: 10 and then 12.
  auto joins = [&](std::uint32_t k, std::int64_t first) { return !run[k].empty() && first - run[k].back().last == 2; };
  walk_tracklets(
      track, 0, false,
      [&](const Tracklet& t) {
        const std::uint32_t k = t.identity;
        if (state[k] == kDone) return;
        if (state[k] == kHeld) {
          if (joins(k, t.first)) run[k].push_back(t);
          else state[k] = kDone;
          return;
        }
        if (!joins(k, t.first)) run[k].clear();
        run[k].push_back(t);
        if (t.first <= frame && frame <= t.last) state[k] = kHeld;
        else if (t.first > frame) run[k].clear(), state[k] = kDone;
      },
      [&](const std::vector<Tracklet>& open) {
        // Stops the walk early once all are done. While a held identity has nothing open, its next
        // tracklet might still join, so just a state of kDone counts.
        bool all = true;
        for (std::uint32_t k = 0; k < n; ++k) {
          if (state[k] == kDone || open[k].rows == 0) {
            all = all && state[k] == kDone;
            continue;
          }
          // The open tracklet begins after the frame: it joins the run or none holds the frame.
          if (state[k] == kHeld && !joins(k, open[k].first)) state[k] = kDone;
          else if (state[k] == kLooking && open[k].first > frame) run[k].clear(), state[k] = kDone;
          all = all && state[k] == kDone;
        }
        return all;
      });
  // A run still looking at the end of the track stopped short of the frame, so it is no answer.
  for (std::uint32_t k = 0; k < n; ++k)
    if (state[k] != kHeld && state[k] != kDone) run[k].clear();
  return run;
}

namespace {

// A ledger's frame as the video numbers it: the track's number less its
// base, held at the ends of the range for a frame no row can hold (a damaged
// ledger's), so that it moves nothing instead of wrapping round.
std::int64_t video_frame(std::int64_t frame, std::int64_t base) {
  std::int64_t out = 0;
  // A positive base can only overflow downwards and a negative one only upwards, so its sign picks
  // the end. In the normal case, ledger frame 1250 with base 1000 gives 250.
  if (__builtin_sub_overflow(frame, base, &out))
    return base > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return out;
}

}  // namespace

// Turns the approved reassignments of a ledger into the rows they cover now. Operations are
// gathered first, then one walk finds their tracklets, then each is cut to its frames; one whose
// tracklet or frames are not in the track is dropped without an error.
std::vector<Correction> resolve(const track_reader::Track& track, const json::Value& ledger) {
  std::vector<Correction> out;
  const json::Value& ops = json::member(ledger, "operations");
  if (!ops.is_array()) return out;
  const std::int64_t base = track.summary().base;
  // The operations that move rows, by what they move (a tracklet, or frames
  // of it), in ledger order; one named again takes its place at the end.
  struct Wanted {
    std::string tracklet;
    std::optional<std::pair<std::int64_t, std::int64_t>> frames;  // the video's
    std::string operation_id, target;
    std::uint64_t order = 0;
  };
  std::map<std::tuple<std::string, std::int64_t, std::int64_t>, Wanted> wanted;
  std::uint64_t order = 0;
  for (const json::Value& op : ops) {
    if (!op.is_object()) continue;
    if (lower(member_text(op, "status")) != "approved" || member_text(op, "operationType") != kReassign) continue;
    const std::string tracklet = member_text(op, "toTrackletId"), target = member_text(op, "targetIdentityId");
    if (tracklet.empty() || target.empty()) continue;
    const json::Value& start = json::member(op, "startFrame");
    const json::Value& end = json::member(op, "endFrame");
    Wanted w{tracklet, std::nullopt, member_text(op, "operationId"), target, ++order};
    if (start.is_number_integer() && end.is_number_integer())
      w.frames = {video_frame(start.get<std::int64_t>(), base), video_frame(end.get<std::int64_t>(), base)};
    // The empty range 1 to 0 stands for a whole tracklet, which keeps it apart from operations on
    // parts of the same one.
    const auto key = w.frames ? std::tuple{tracklet, w.frames->first, w.frames->second}
                              : std::tuple{tracklet, std::int64_t{1}, std::int64_t{0}};
    // Replaces an equal key along with its order: an operation named first and again third ranks
    // third, after the second.
    wanted[key] = std::move(w);
  }
  if (wanted.empty()) return out;
  std::unordered_map<std::string, Tracklet> found;
  for (const auto& [key, w] : wanted) found.emplace(w.tracklet, Tracklet{});
  walk_tracklets(
      track, 0, false,
      [&](const Tracklet& t) {
        if (auto it = found.find(t.id); it != found.end()) it->second = t;
      },
      [](const std::vector<Tracklet>&) { return false; });
  // The map is sorted by key, so ledger order is restored here; Overlay lets the later of two
  // overlapping corrections win.
  std::vector<const Wanted*> by_order;
  for (const auto& [key, w] : wanted) by_order.push_back(&w);
  std::sort(by_order.begin(), by_order.end(), [](const Wanted* a, const Wanted* b) { return a->order < b->order; });
  for (const Wanted* w : by_order) {
    const Tracklet& t = found.at(w->tracklet);
    if (t.rows == 0) continue;
    Correction c{w->operation_id, t, w->target, false};
    if (w->frames) {
      // The frames are clamped to the tracklet: 150 to 300 on one of 100 to 200 leaves 150 to 200,
      // a part. Frames that cover it all leave part false.
      c.tracklet.first = std::max(t.first, w->frames->first);
      c.tracklet.last = std::min(t.last, w->frames->second);
      if (c.tracklet.first > c.tracklet.last) continue;
      c.part = c.tracklet.first != t.first || c.tracklet.last != t.last;
      if (c.part) {
        // The tracklet's rows in those frames (a frame may hold two).
        c.tracklet.rows = 0;
        for (const auto& row : track.rows(c.tracklet.first, c.tracklet.last - c.tracklet.first + 1))
          c.tracklet.rows += row.identity == t.identity && observed(row);
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

// A ledger file that does not exist gives nullopt; other read failures throw, because
// save_reassigns takes nullopt as a fresh start and would write over corrections that are there.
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

// Adds one approved operation per move and writes them all with a single atomic_write at the end,
// so an exception on the way stores nothing and a swap is not recorded by half. Tracklet frames
// come in the video's numbering; base is added for the ledger, the reverse of what video_frame
// does.
std::vector<json::Value> save_reassigns(const std::filesystem::path& track, const std::vector<std::string>& identities,
                                        const std::vector<Reassign>& moves, std::int64_t frame, std::int64_t base) {
  json::Value ledger = read_ledger(track).value_or(json::Value());
  if (ledger.is_null()) ledger = new_ledger();
  if (!json::member(ledger, "operations").is_array()) ledger["operations"] = json::Value::array();
  json::Value& ops = ledger["operations"];
  auto id_of = [](std::size_t k) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "identity-correction-%04zu", k);
    return std::string(buf);
  };
  // Ids can be in use beyond the count, for instance after an operation was removed: with three
  // left, 0004 is tried first and 0005 if that one is taken.
  auto taken = [&](const std::string& id) {
    return std::any_of(ops.begin(), ops.end(),
                       [&](const json::Value& op) { return member_text(op, "operationId") == id; });
  };
  std::vector<json::Value> written;
  for (const auto& move : moves) {
    const auto& [tracklet, target, part] = move;
    // Numbered by position, as the audit numbers its suggestions; past any id the ledger holds.
    std::size_t number = ops.size() + 1;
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
    if (move.part) {
      op["startFrame"] = tracklet.first + base;
      op["endFrame"] = tracklet.last + base;
    }
    // The note keeps the video's numbers: a part starting at 250 with base 1000 stores 1250 as
    // startFrame but says 250 here.
    std::string note = "Reassigned from " + source + " to " + target + " in the review player at frame " +
                       std::to_string(frame) + " (frames " + std::to_string(tracklet.first) + " to " +
                       std::to_string(tracklet.last) + ")";
    // A run's own other tracklets are no partner of a swap.
    std::string partners;
    for (const auto& other : moves)
      if (other.tracklet.identity != tracklet.identity) partners += " " + other.tracklet.id;
    if (!partners.empty()) note += ", one of a swap with" + partners;
    op["notes"] = note + ".";
    ops.push_back(op);
    written.push_back(std::move(op));
  }
  std::int64_t approved = 0;
  for (const json::Value& o : ops)
    if (o.is_object() && lower(member_text(o, "status")) == "approved") ++approved;
  ledger["operationCount"] = static_cast<std::int64_t>(ops.size());
  ledger["approvedOperationCount"] = approved;
  fs::AtomicWriteOptions how;
  how.fsync = true;
  fs::atomic_write(ledger_path(track).string(), json::dumps(ledger, json::indented(2, false)), how);
  return written;
}

json::Value save_reassign(const std::filesystem::path& track, const std::vector<std::string>& identities,
                          const Tracklet& tracklet, const std::string& target, std::int64_t frame) {
  return save_reassigns(track, identities, {{tracklet, target}}, frame, 0).front();
}

// The last matching run wins: if identity 1 has 0 to 100 moved to 2 and then 50 to 60 moved back
// to 1, frame 55 gives 1 and frame 10 gives 2. Frames outside all runs, and identities without
// any, keep their own.
std::uint32_t Overlay::identity_of(std::uint32_t identity, std::int64_t frame) const {
  std::uint32_t to = identity;
  if (identity < runs.size())
    for (const Run& r : runs[identity])
      if (r.first <= frame && frame <= r.last) to = r.to;
  return to;
}

std::size_t Overlay::moves() const {
  std::size_t n = 0;
  for (std::uint32_t k = 0; k < runs.size(); ++k)
    for (const Run& r : runs[k]) n += r.to != k;
  return n;
}

Overlay overlay(const std::vector<Correction>& corrections, const std::vector<std::string>& identities) {
  Overlay out;
  out.names = identities;
  out.runs.resize(identities.size());
  for (const auto& c : corrections) {
    auto it = std::find(out.names.begin(), out.names.end(), c.target);
    // A target that is not a known identity gets an index after them, so with two identities the
    // first new name is 2 and the track's own indexes stay valid.
    if (it == out.names.end()) it = out.names.insert(out.names.end(), c.target);
    const auto to = static_cast<std::uint32_t>(it - out.names.begin());
    if (c.tracklet.identity >= out.runs.size()) continue;
    // A correction back to its own identity still holds over an earlier one of those frames.
    auto& runs = out.runs[c.tracklet.identity];
    if (to != c.tracklet.identity || !runs.empty()) runs.push_back({c.tracklet.first, c.tracklet.last, to});
  }
  return out;
}

// A missing ledger or one from an earlier track gives no corrections; an unreadable one throws
// from read_ledger.
std::vector<Correction> applicable(const track_reader::Track& track, const std::filesystem::path& path) {
  const auto ledger = read_ledger(path);
  if (!ledger || earlier_track_ledger(path, *ledger)) return {};
  return resolve(track, *ledger);
}

// Renames the ledger out of the way and returns its new path, or nullopt if there is none. A taken
// name is retried with -2, -3 and so on.
std::optional<std::filesystem::path> set_aside_ledger(const std::filesystem::path& track) {
  const std::filesystem::path from = ledger_path(track);
  std::filesystem::path stem = from;
  stem.replace_extension();  // <stem>.identity-corrections
  const std::string when = time::format_utc(time::Clock::now(), "%Y%m%dT%H%M%SZ");
  for (int n = 1;; ++n) {
    std::filesystem::path to = stem;
    to += ".earlier-track-" + when + (n > 1 ? "-" + std::to_string(n) : std::string()) + ".json";
    // Never over another file: an earlier ledger set aside in the same second stays.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return to;
    int error = errno;
    if (error == ENOENT) return std::nullopt;
    if (error == EEXIST) continue;
    if (error == EINVAL || error == ENOSYS) {
      // A file system without a no-replace rename: a hard link cannot replace either.
      if (::link(from.c_str(), to.c_str()) == 0) {
        // If the old name cannot be removed, the new link is taken back, so the ledger stays where
        // it was and does not appear twice.
        if (::unlink(from.c_str()) == 0) return to;
        const int unlink_error = errno;
        ::unlink(to.c_str());
        throw std::runtime_error("Cannot set aside the identity corrections " + from.string() + ": " +
                                 std::strerror(unlink_error));
      }
      error = errno;
      if (error == EEXIST) continue;
      if (error == ENOENT) return std::nullopt;
    }
    throw std::runtime_error("Cannot set aside the identity corrections " + from.string() + ": " +
                             std::strerror(error));
  }
}

// The track's own "createdAt", from the members before its rows: a track
// writer puts it near the top, and nothing past the first MiB is read.
std::optional<std::string> track_created_at(const std::filesystem::path& track) {
  std::ifstream in(track, std::ios::binary);
  if (!in) return std::nullopt;
  std::string head(std::size_t{1} << 20, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  // A leading byte order mark is no part of the document.
  const std::string_view text =
      std::string_view(head).substr(std::string_view(head).starts_with("\xEF\xBB\xBF") ? 3 : 0);
  try {
    // Looks at top-level members only; skip_value passes over whole values, so a createdAt nested
    // in one is not mistaken for the track's.
    json::StrictLexer lex(text);
    if (lex.peek() != '{') return std::nullopt;
    lex.eat();
    bool first = true;
    std::string key;
    while (lex.object_next_key(first, key)) {
      lex.object_colon();
      if (key == "createdAt") {
        if (lex.peek() != '"') return std::nullopt;
        return lex.read_string();
      }
      lex.skip_value();
    }
  } catch (const std::exception&) {
    // Cut off by the first MiB, or not a document: the time is unknown.
  }
  return std::nullopt;
}

// Gives the text to show when the ledger was created before the track, and nullopt when it still
// applies. If either time is missing or cannot be parsed, the ledger counts as current; with equal
// times it does too.
std::optional<std::string> earlier_track_ledger(const std::filesystem::path& track, const json::Value& ledger) {
  const json::Value& made = json::member(ledger, "createdAt");
  if (!made.is_string()) return std::nullopt;
  const auto ledger_time = time::parse_iso8601(made.get_ref<const std::string&>());
  const auto tracked = track_created_at(track);
  const auto track_time = tracked ? time::parse_iso8601(*tracked) : std::nullopt;
  if (!ledger_time || !track_time || *ledger_time >= *track_time) return std::nullopt;
  return "These identity corrections were made on an earlier track of this video (corrections from " +
         made.get_ref<const std::string&>() + ", this track from " + *tracked +
         "), so they are not applied. They are kept in " + ledger_path(track).string() + ".";
}

// Frames are in the video's numbering, as resolve leaves them, and target may be a name outside
// identities.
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
