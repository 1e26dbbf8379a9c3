/*
 * Stores labelled behaviour intervals in a JSON ledger, checks their quality, and builds a
 * labelling queue and a quality dashboard for a track. Label payloads go through the normaliser
 * first, and the summary, the checks and the reports work on its output. Writing a ledger takes a
 * file lock, reads the stored ledger, appends or replaces, recomputes summary and checks, and
 * renames a new file into place. The queue and the dashboard take their records from the request,
 * not from the ledger. Each comes as two functions: one summarises the track file, the other works
 * from a ready summary.
 */
#include "ethology_engine/ethogram.h"
#include "common/write_error.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "base/atomic_file.h"
#include "base/pyvalue.h"
#include "base/status_merge.h"
#include "base/text.h"
#include "common/csv.h"
#include "common/json_path.h"
#include "common/py_error.h"
#include "ethology_engine/analysis.h"
#include "ethology_engine/labels.h"
#include "ethology_engine/motif_model.h"
#include "ethology_engine/patterns.h"
#include "ethology_engine/values.h"
#include "record_access.h"
#include "text_form.h"

namespace zorvela::ethology {

using detail::member;
namespace stdfs = std::filesystem;
using json::Value;

namespace {

// Takes the first of the three keys with a truthy value, so an empty labelRecords falls through to
// records and then labels; items is the last resort, whatever it holds. A payload that is not a
// map is passed on as the list itself.
Value list_of_payload(const Value& raw) {
  if (!raw.is_object()) return raw;
  for (const char* key : {"labelRecords", "records", "labels"})
    if (py::truthy(member(raw, key))) return member(raw, key);
  return member(raw, "items");
}

// Stamps every record with the time of this call, replacing an updatedAt it already had. generated
// receives the flags that write_ethogram_ledger later reads by record index; the public wrapper
// passes null because it has no use for them.
std::vector<Value> normalize_with_flags(const Value& raw, bool accepted_only, std::vector<bool>* generated) {
  auto records = label_records_from_items(list_of_payload(raw), accepted_only, generated);
  for (Value& r : records) r["updatedAt"] = utc_now_iso();
  return records;
}

std::string document_text(const Value& doc) { return json::dumps(doc, json::indented(2, false)); }

// Shorter than the result of summarize_ethogram_records: labels, tracks, totalDurationSec and
// countsByLabel are absent, so a reader of a ledger that has no file yet must not count on them.
Value short_zero_summary() {
  Value s = Value::object();
  s["labelRecordCount"] = 0;
  s["acceptedCount"] = 0;
  s["trackCount"] = 0;
  s["labelCount"] = 0;
  return s;
}

// An exact, case-sensitive word list for the ledger checks; the summary and the two reports ask
// is_accepted_label_status instead.
bool is_qc_accepted(const std::string& status) {
  return status == "accepted" || status == "approved" || status == "confirmed";
}

Value counts_object(const std::map<std::string, std::int64_t>& counts) {
  Value out = Value::object();
  for (const auto& [k, v] : counts) out[k] = v;
  return out;
}

// The error-code form does not throw on a failed lookup: a folder, a missing path and an
// unreachable one all read as no file.
bool regular_file(const std::string& path) {
  std::error_code ec;
  return stdfs::is_regular_file(path, ec);
}

}  // namespace

std::vector<Value> normalize_ethogram_label_records(const Value& raw_records, bool accepted_only) {
  return normalize_with_flags(raw_records, accepted_only, nullptr);
}

// ---------------------------------------------------------------- summary and QC

Value summarize_ethogram_records(const Value& records_value) {
  // Normalising here lets callers pass raw payloads as well as finished lists. The direct reads of
  // label, trackId and status below depend on it having set them as strings.
  const auto records = normalize_ethogram_label_records(records_value);
  std::set<std::string> labels, tracks;
  std::map<std::string, std::int64_t> by_label;
  std::int64_t accepted = 0;
  bool any_interval = false;
  double total = 0.0;
  for (const Value& r : records) {
    const std::string label = r["label"].get<std::string>();
    labels.insert(label);
    tracks.insert(r["trackId"].get<std::string>());
    if (is_accepted_label_status(r["status"].get<std::string>())) ++accepted;
    // Records lacking a start or an end still count towards labels and tracks but add no time.
    if (!r["startSec"].is_null() && !r["endSec"].is_null()) {
      any_interval = true;
      // Overlaps are not merged: intervals 0-4 and 2-6 add up to 8 s. An interval that runs
      // backwards adds 0 rather than taking time away.
      total += std::max(0.0, r["endSec"].get<double>() - r["startSec"].get<double>());
    }
    ++by_label[label];
  }
  Value s = Value::object();
  s["labelRecordCount"] = static_cast<std::int64_t>(records.size());
  s["acceptedCount"] = accepted;
  s["trackCount"] = static_cast<std::int64_t>(tracks.size());
  s["labelCount"] = static_cast<std::int64_t>(labels.size());
  s["labels"] = Value(std::vector<std::string>(labels.begin(), labels.end()));
  s["tracks"] = Value(std::vector<std::string>(tracks.begin(), tracks.end()));
  // Without a single timed record the total is the integer 0, not a rounded sum.
  s["totalDurationSec"] = any_interval ? Value(round_to(total, 3)) : Value(0);
  s["countsByLabel"] = counts_object(by_label);
  return s;
}

Value validate_ethogram_records(const Value& records_value) {
  // Works in two passes: one over the single records, and one over each track for overlaps. Both
  // feed the same findings list, which blocks the ledger when it is not empty. The groups keep
  // pointers into records, so that vector must stay unchanged.
  const auto records = normalize_ethogram_label_records(records_value);
  std::map<std::string, std::int64_t> status_counts, label_counts;
  std::vector<std::string> group_order;
  std::unordered_map<std::string, std::vector<const Value*>> groups;
  std::vector<Value> findings;
  for (std::size_t index = 0; index < records.size(); ++index) {
    const Value& r = records[index];
    const std::string status = safe_text(member(r, "status")).value_or("accepted");
    const std::string label = safe_text(member(r, "label")).value_or("unknown");
    const std::string track = safe_text(member(r, "trackId")).value_or("unknown");
    ++status_counts[status];
    ++label_counts[label];
    // unordered_map has no fixed order, so group_order remembers the tracks as first seen and
    // keeps the overlap findings in a repeatable order.
    auto [it, fresh] = groups.try_emplace(track);
    if (fresh) group_order.push_back(track);
    it->second.push_back(&r);
    const auto start = safe_float(member(r, "startSec")), end = safe_float(member(r, "endSec"));
    Value issues = Value::array();
    if (track.empty() || track == "unknown") issues.push_back("missing trackId");
    if (label.empty() || label == "unknown") issues.push_back("missing label");
    // A chain, since the later tests dereference both bounds. 3.00 to 3.04 s is 40 ms and counts
    // as too short; equal bounds already fall under the second test.
    if (!start || !end) issues.push_back("missing startSec/endSec");
    else if (*end <= *start) issues.push_back("endSec must be greater than startSec");
    else if (*end - *start < 0.05) issues.push_back("interval is shorter than 50 ms");
    if (!issues.empty()) {
      Value f = Value::object();
      // Counts from 0 in the normalised list, not in the raw payload.
      f["index"] = static_cast<std::int64_t>(index);
      f["labelRecordId"] = member(r, "labelRecordId");
      f["trackId"] = member(r, "trackId");
      f["label"] = member(r, "label");
      f["issues"] = std::move(issues);
      findings.push_back(std::move(f));
    }
  }
  std::int64_t overlaps = 0;
  for (const auto& track : group_order) {
    struct Interval {
      double start, end;
      const Value* record;
    };
    std::vector<Interval> intervals;
    for (const Value* r : groups[track]) {
      const auto s = safe_float(member(*r, "startSec")), e = safe_float(member(*r, "endSec"));
      // Intervals without both bounds were reported in the first pass and cannot be ordered, so
      // they sit out here.
      if (s && e) intervals.push_back({*s, *e, r});
    }
    std::stable_sort(intervals.begin(), intervals.end(), [](const Interval& a, const Interval& b) {
      if (a.start != b.start) return a.start < b.start;
      return a.end < b.end;
    });
    // Each interval is compared with its direct predecessor in start order, so overlapCount is a
    // count of neighbouring pairs. Intervals that merely touch, such as 0-2 and 2-5, do not
    // overlap.
    for (std::size_t i = 1; i < intervals.size(); ++i) {
      if (!(intervals[i].start < intervals[i - 1].end)) continue;
      ++overlaps;
      // The counter runs on across tracks: counting continues after five, but the whole ledger
      // gets at most five overlap findings, so overlapCount can be larger than the entries show.
      if (overlaps > 5) continue;
      Value f = Value::object();
      f["trackId"] = track;
      f["labelRecordId"] = member(*intervals[i].record, "labelRecordId");
      f["label"] = member(*intervals[i].record, "label");
      f["issues"] = Value::array({"overlaps previous interval on the same track"});
      findings.push_back(std::move(f));
    }
  }
  std::int64_t accepted = 0;
  for (const auto& [status, count] : status_counts)
    if (is_qc_accepted(status)) accepted += count;
  Value blockers = Value::array(), warnings = Value::array();
  // Overlap findings are part of this number, so one overlapping pair is enough to block. The
  // figure covers the full findings list, while invalidRecords shows at most 50.
  if (!findings.empty()) blockers.push_back(std::to_string(findings.size()) + " ethogram interval(s) need correction.");
  if (accepted == 0) warnings.push_back("No accepted intervals are available for supervised detector training.");
  // label_counts covers records of every status and counts "unknown" as a label. With fewer than
  // three accepted intervals this warning is held back.
  if (label_counts.size() < 2 && accepted >= 3)
    warnings.push_back("Only one behavior label is present; detector will not learn label separation.");
  for (const auto& [label, count] : label_counts)
    if (label != "unknown" && count < 3) {
      // One warning stands for all sparse labels, hence the break.
      warnings.push_back("At least one behavior label has fewer than 3 examples.");
      break;
    }
  if (overlaps > 0) warnings.push_back(std::to_string(overlaps) + " overlapping interval pair(s) found.");
  Value next = Value::array();
  next.push_back(findings.empty() ? "Review label balance before training."
                                  : "Fix invalid/overlapping intervals before training.");
  next.push_back("Add accepted examples across animals/tanks for each behavior label.");
  next.push_back("Train a frozen detector only after labels represent the target behaviors.");
  Value invalid = Value::array();
  // The entries are moved out, so code after this point must not read the contents of findings.
  for (std::size_t i = 0; i < findings.size() && i < 50; ++i) invalid.push_back(std::move(findings[i]));

  // Blockers win over warnings; ready needs both lists empty.
  const char* status = !blockers.empty() ? "blocked" : !warnings.empty() ? "provisional" : "ready";
  Value qc = Value::object();
  qc["qcVersion"] = ETHOGRAM_LEDGER_QC_VERSION;
  qc["createdAt"] = nullptr;
  qc["status"] = status;
  qc["recordCount"] = static_cast<std::int64_t>(records.size());
  qc["acceptedCount"] = accepted;
  qc["labelCount"] = static_cast<std::int64_t>(label_counts.size());
  qc["statusCounts"] = counts_object(status_counts);
  qc["labelCounts"] = counts_object(label_counts);
  qc["overlapCount"] = overlaps;
  qc["invalidRecords"] = std::move(invalid);
  qc["blockers"] = std::move(blockers);
  qc["warnings"] = std::move(warnings);
  qc["nextSteps"] = std::move(next);
  qc["createdAt"] = utc_now_iso();
  return qc;
}

// ---------------------------------------------------------------- the ledger

Value read_ethogram_ledger(const std::optional<std::string>& project_path,
                           const std::optional<std::string>& ledger_path) {
  // The ledger path wins over the project path, and an empty string counts as not given.
  std::string path;
  if (ledger_path && !ledger_path->empty()) path = *ledger_path;  // the caller's own file
  else if (project_path && !project_path->empty()) path = default_ethogram_ledger_path(*project_path);
  else throw std::invalid_argument("projectPath or ledgerPath is required");
  // No file is created here: the caller gets a ledger that exists in memory. Its qc comes from
  // checking an empty list, which gives provisional because no interval is accepted.
  if (!regular_file(path)) {
    const Value qc = validate_ethogram_records(Value::array());
    Value ledger = Value::object();
    ledger["ledgerVersion"] = ETHOGRAM_LEDGER_VERSION;
    ledger["createdAt"] = utc_now_iso();
    ledger["updatedAt"] = utc_now_iso();
    ledger["labelRecords"] = Value::array();
    ledger["summary"] = short_zero_summary();
    ledger["qc"] = qc;
    return ledger;
  }
  std::string text = fs::read_file(path);
  // The three bytes are a UTF-8 byte-order mark, removed before the parse; read_catalog leaves it
  // in and lets the parse fail.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  // The decoder's and the JSON reader's own errors, as reading the file as text and parsing it gives them.
  if (auto why = text::utf8_decode_error(text)) throw csv::Utf8Error(*why, text);
  Value ledger = pyerr::loads_json_text(text);
  // The member lookups below need a map; a list or a bare value at the top level is refused with
  // the path in the message.
  if (!ledger.is_object()) throw pyerr::type_error("ethogram ledger is not a JSON object: " + path);
  if (!ledger.contains("ledgerVersion")) ledger["ledgerVersion"] = ETHOGRAM_LEDGER_VERSION;
  if (!ledger.contains("labelRecords")) ledger["labelRecords"] = Value::array();
  // Worked out afresh at each read, so a stored summary or qc that has gone stale is replaced in
  // the returned value. The records themselves are handed back as stored, not normalised, and the
  // file is not touched.
  ledger["summary"] = summarize_ethogram_records(ledger["labelRecords"]);
  ledger["qc"] = validate_ethogram_records(ledger["labelRecords"]);
  return ledger;
}

namespace {

// Keeps the two paths as requested, beside the one file path chosen from them.
struct LedgerPaths {
  std::optional<std::string> project, ledger;
  std::string path;
};

LedgerPaths ledger_paths(const Value& request) {
  LedgerPaths p;
  p.project = safe_text(member(request, "projectPath"));
  p.ledger = safe_text(member(request, "ledgerPath"));
  // ledgerPath goes before projectPath, as in read_ethogram_ledger.
  if (p.ledger) p.path = *p.ledger;
  else if (p.project) p.path = default_ethogram_ledger_path(*p.project);
  else throw std::invalid_argument("projectPath or ledgerPath is required");
  return p;
}

}  // namespace

Value read_ethogram_ledger_command(const Value& request) {
  const auto project = safe_text(member(request, "projectPath"));
  const auto ledger_path = safe_text(member(request, "ledgerPath"));
  Value ledger = read_ethogram_ledger(project, ledger_path);
  Value out = Value::object();
  // Without a ledger path the read above has already thrown unless a project path was given, so
  // *project holds a value here.
  out["ledgerPath"] = ledger_path ? *ledger_path : default_ethogram_ledger_path(*project);
  out["ledger"] = std::move(ledger);
  return out;
}

// Order matters: mode and records are handled before the disk is touched, so a request that fails
// there leaves the stored ledger alone. The lock object lives until the function returns, which
// keeps the read, the merge and the write in one locked stretch.
Value write_ethogram_ledger(const Value& request) {
  const LedgerPaths paths = ledger_paths(request);
  const std::string mode = safe_text(member(request, "mode")).value_or("replace");
  // Any other word would silently throw the stored ledger away.
  if (mode != "replace" && mode != "append")
    throw std::invalid_argument("mode must be \"replace\" or \"append\": " + mode);
  // Set for records whose id the normaliser made up, and read by the same index as incoming in the
  // append branch.
  std::vector<bool> generated;
  std::vector<Value> incoming = normalize_with_flags(member(request, "labelRecords"), false, &generated);

  const stdfs::path parent = stdfs::path(paths.path).parent_path();
  if (!parent.empty()) zorvela::pyerr::make_folders(parent.string());
  // Two agent processes may append at once: the read-merge-write holds the lock.
  status::FileMergeLock lock(paths.path);
  std::optional<Value> existing;
  // Replace reads the old file too, for its createdAt, so a ledger that does not parse stops both
  // modes instead of being overwritten.
  if (regular_file(paths.path)) existing = read_ethogram_ledger(paths.project, paths.path);

  std::vector<Value> records;
  Value created;
  if (mode == "append" && existing) {
    std::vector<Value> stored = normalize_ethogram_label_records(member(*existing, "labelRecords"));
    // Maps an id to its index in records. When the stored list repeats an id, the later record
    // takes the slot of the earlier one.
    std::unordered_map<std::string, std::size_t> position;
    for (Value& r : stored) {
      const std::string id = r["labelRecordId"].get<std::string>();
      if (auto it = position.find(id); it != position.end()) {
        records[it->second] = std::move(r);
      } else {
        position.emplace(id, records.size());
        records.push_back(std::move(r));
      }
    }
    // An id made from a record's position must not replace an unrelated stored
    // record: it moves on to the next free number.
    std::unordered_set<std::string> taken;
    // Ids brought by the request itself are reserved before a generated id is settled; otherwise
    // an early generated one could take an id that a later record carries.
    for (const auto& [id, _] : position) taken.insert(id);
    for (std::size_t i = 0; i < incoming.size(); ++i)
      if (!generated[i]) taken.insert(incoming[i]["labelRecordId"].get<std::string>());
    for (std::size_t i = 0; i < incoming.size(); ++i) {
      Value& r = incoming[i];
      if (generated[i]) {
        const std::string own = r["labelRecordId"].get<std::string>();
        // Skips the six characters of "label:" to get the number. With label:1 and label:2 taken,
        // a generated label:1 steps to 2, then to 3, and is stored as label:3. An id that is still
        // free is kept.
        std::size_t n = std::stoul(own.substr(6));
        std::string id = own;
        while (taken.count(id)) id = "label:" + std::to_string(++n);
        // Reserved at once, so that the next generated record moves past it.
        taken.insert(id);
        r["labelRecordId"] = id;
      }
      const std::string id = r["labelRecordId"].get<std::string>();
      // A match can only come from an id the request gave explicitly, since generated ones were
      // just made unique. This is how a stored record gets updated, and it keeps its place in the
      // list.
      if (auto it = position.find(id); it != position.end()) {
        records[it->second] = std::move(r);
      } else {
        position.emplace(id, records.size());
        records.push_back(std::move(r));
      }
    }
    const auto stored_created = safe_text(member(*existing, "createdAt"));
    // Append gives a ledger without a usable createdAt the present time, whereas replace leaves
    // the field null in that case.
    created = stored_created ? *stored_created : utc_now_iso();
  } else {
    // Replace takes the normalised list as it is; ids are not compared with each other or with
    // stored ones.
    records = std::move(incoming);
    if (existing) {
      const auto stored_created = safe_text(member(*existing, "createdAt"));
      created = stored_created ? Value(*stored_created) : Value(nullptr);
    } else {
      created = utc_now_iso();
    }
  }
  const Value record_list(records);
  Value ledger = Value::object();
  // The ledger is built anew: createdAt and, in append mode, the records are what carries over
  // from the stored file. projectId comes from the request and is null when left out.
  ledger["ledgerVersion"] = ETHOGRAM_LEDGER_VERSION;
  const auto project_id = safe_text(member(request, "projectId"));
  ledger["projectId"] = project_id ? Value(*project_id) : Value(nullptr);
  ledger["createdAt"] = created;
  ledger["updatedAt"] = utc_now_iso();
  ledger["labelRecords"] = record_list;
  ledger["summary"] = summarize_ethogram_records(record_list);
  ledger["qc"] = validate_ethogram_records(record_list);
  // A torn ledger would make every later write fail: write a sibling, rename it.
  fs::atomic_write(paths.path, document_text(ledger));
  Value out = Value::object();
  out["ledgerPath"] = paths.path;
  out["ledger"] = std::move(ledger);
  return out;
}

// ---------------------------------------------------------------- queue and dashboard

namespace {

struct TrackRequest {
  std::string track_file, track_id;
};

// A request without a trackId is named after the stem of its track file, so both reports have an
// id to show.
TrackRequest track_request(const Value& request) {
  const auto file = safe_text(member(request, "trackFile"));
  if (!file) throw std::invalid_argument("trackFile is required");
  return {*file, safe_text(member(request, "trackId")).value_or(track_file_stem(*file))};
}

// Every record of the request takes part, whatever track it names: the
// caller sends the records it means for this track, and a record may name
// the track by another of its ids.
std::vector<Value> request_records(const Value& request) {
  return normalize_ethogram_label_records(member(request, "labelRecords"));
}

// More lenient than the function of the same name used for detection, which throws: here a value
// that is no number falls back to 0.0.
double number_or_zero(const Value& v) { return py::truthy(v) ? safe_float(v, 0.0).value() : 0.0; }

// Saved in place of the previous one; the returned document gets the path.
void save_document(Value& doc, const std::string& path, const char* path_key) {
  const stdfs::path parent = stdfs::path(path).parent_path();
  if (!parent.empty()) zorvela::pyerr::make_folders(parent.string());
  fs::atomic_write(path, document_text(doc));
  // Set after the write, so the saved file does not contain its own path.
  doc[path_key] = path;
}

}  // namespace

Value build_active_learning_queue(const Value& request) {
  const TrackRequest t = track_request(request);
  return active_learning_queue_from_summary(request, summarize_track(t.track_file, 100000));
}

// Each motion episode that no accepted label overlaps gets points for being worth a look, and the
// best ones come back in order, up to maxItems. Episodes are read from the summary, labels from
// the request.
Value active_learning_queue_from_summary(const Value& request, const Value& summary) {
  const TrackRequest t = track_request(request);
  // At least one: a maxItems of 0 or -5 becomes 1, which also keeps the later cast to size_t from
  // wrapping.
  const std::int64_t limit = std::max<std::int64_t>(1, safe_int(member(request, "maxItems"), 20));
  const Value& listed = member(summary, "motionEpisodes");
  const Value episodes = listed.is_array() ? listed : Value::array();
  const double track_peak = safe_float(member(summary, "peakSpeedPxPerSec"), 0.0).value();
  const auto records = request_records(request);
  std::vector<const Value*> accepted;
  for (const Value& r : records)
    if (is_accepted_label_status(detail::text_form(member(r, "status")))) accepted.push_back(&r);

  struct Item {
    // score and start are held beside the JSON value so that the sort need not read them back out
    // of it.
    double score, start;
    Value value;
  };
  std::vector<Item> items;
  for (const Value& e : episodes) {
    const double start = number_or_zero(member(e, "startSec"));
    const Value& end_raw = member(e, "endSec");
    // A missing or zero end shrinks the episode to a point at its start.
    const double end = py::truthy(end_raw) ? number_or_zero(end_raw) : start;
    bool covered = false;
    // One overlapping accepted record is enough to drop the episode; records with other statuses
    // leave it in the queue.
    for (const Value* r : accepted)
      if (label_record_overlaps_interval(*r, start, end)) {
        covered = true;
        break;
      }
    if (covered) continue;
    const double peak = safe_float(member(e, "peakSpeedPxPerSec"), 0.0).value();
    const double turn = safe_float(member(e, "meanAngularSpeedDegPerSec"), 0.0).value();
    const double bend = safe_float(member(e, "meanBodyBendIndex"), 0.0).value();
    const double pose = safe_float(member(e, "poseCoveragePct"), 0.0).value();
    const std::string label = safe_text(member(e, "label")).value_or("unknown");
    // The points add up to 0.95 at most. A burst_swim episode peaking at 140 in a track whose peak
    // is 200 gets 0.35 + 0.2 = 0.55 when nothing else applies, as 140 is above 0.65 * 200 = 130.
    double score = 0.0;
    Value reasons = Value::array();
    if (label == "burst_swim" || label == "reorientation")
      score += 0.35, reasons.push_back("high-value state: " + label);
    if (peak >= 0.65 * track_peak) score += 0.2, reasons.push_back("near peak-speed episode");
    if (turn >= 180) score += 0.15, reasons.push_back("large turn/reorientation");
    if (bend >= 0.08) score += 0.15, reasons.push_back("body bend signal");
    // A coverage of 0 earns nothing here; the points are for poses that are present but
    // incomplete.
    if (pose > 0 && pose < 80) score += 0.1, reasons.push_back("pose coverage needs review");
    // Has to come last, as it tests whether the checks above gave a reason. Thanks to it every
    // item has at least one.
    if (reasons.empty()) score += 0.03, reasons.push_back("unlabeled representative episode");
    // Rounded before the sort, so tiny floating-point differences between sums do not decide the
    // order.
    const double priority = round_to(std::min(1.0, score), 6);
    Value item = Value::object();
    item["queueItemId"] = t.track_id + ":episode:" + detail::text_form(member(e, "startFrame")) + "-" +
                          detail::text_form(member(e, "endFrame"));
    item["trackId"] = t.track_id;
    item["trackFile"] = t.track_file;
    for (const char* key : {"startFrame", "endFrame", "startSec", "endSec"}) item[key] = member(e, key);
    item["suggestedLabel"] = label_for_state(label);
    item["suggestedStatus"] = "needs_label";
    item["priorityScore"] = priority;
    item["reasons"] = std::move(reasons);
    item["episode"] = e;
    items.push_back({priority, start, std::move(item)});
  }
  // Highest priority first, and the earlier start on a tie.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.start < b.start;
  });
  const std::size_t kept = std::min<std::size_t>(items.size(), static_cast<std::size_t>(limit));
  Value list = Value::array();
  for (std::size_t i = 0; i < kept; ++i) list.push_back(std::move(items[i].value));

  Value s = Value::object();
  // Covered episodes are counted too, so this can exceed itemCount even when the limit was not
  // reached.
  s["episodeCount"] = static_cast<std::int64_t>(episodes.size());
  s["existingLabelRecordCount"] = static_cast<std::int64_t>(records.size());
  s["acceptedLabelRecordCount"] = static_cast<std::int64_t>(accepted.size());
  s["strategy"] = "prioritize_unlabeled_high_value_motion_pose_episodes";
  Value doc = Value::object();
  doc["queueVersion"] = ACTIVE_LEARNING_QUEUE_VERSION;
  doc["createdAt"] = utc_now_iso();
  doc["trackId"] = t.track_id;
  doc["trackFile"] = t.track_file;
  doc["itemCount"] = static_cast<std::int64_t>(kept);
  doc["items"] = std::move(list);
  doc["summary"] = std::move(s);
  const auto project = safe_text(member(request, "projectPath"));
  // Without a project path the wish to save is passed over, and the queue is returned without a
  // queuePath.
  if (py::truthy(member(request, "saveQueue")) && project)
    save_document(doc, default_active_learning_queue_path(*project), "queuePath");
  return doc;
}

Value build_behavior_qc_dashboard(const Value& request) {
  const TrackRequest t = track_request(request);
  return behavior_qc_dashboard_from_summary(request, summarize_track(t.track_file, 100000));
}

// Collects blockers and warnings from the summary and the label records, then derives the status
// from them. The gates restate the same thresholds one by one, so a change to the 30 frames or the
// 60 percent has to be made in both places, and for pose in the next steps as well.
Value behavior_qc_dashboard_from_summary(const Value& request, const Value& summary) {
  const TrackRequest t = track_request(request);
  const auto records = request_records(request);
  std::int64_t accepted = 0;
  for (const Value& r : records)
    if (is_accepted_label_status(detail::text_form(member(r, "status")))) ++accepted;
  const Value& frame_value = member(summary, "frameCount");
  // A missing or zero frame count gives 0, which is below the minimum and so blocks.
  const std::int64_t frames = py::truthy(frame_value) ? safe_int(frame_value, 0) : 0;
  const Value& pose_value = member(summary, "poseCoveragePct");
  const double pose = number_or_zero(pose_value);

  Value blockers = Value::array(), warnings = Value::array();
  if (frames < 30) blockers.push_back("Track has fewer than 30 usable frames.");
  // Exactly 0 is taken as no pose channel, 59.9 as present but too low, and 60 passes without a
  // warning.
  if (pose == 0.0) warnings.push_back("Pose/body-shape channels are absent; pose-dependent claims are disabled.");
  else if (pose < 60.0) warnings.push_back("Pose coverage is below 60%; pose-dependent patterns need review.");
  if (accepted == 0) warnings.push_back("No accepted ethogram labels are available for supervised validation.");
  // Cautions from the analysis count as warnings, so a single one is enough to turn ready into
  // provisional.
  const Value& cautions = member(summary, "cautions");
  if (cautions.is_array())
    for (const Value& c : cautions) warnings.push_back(detail::text_form(c));
  const char* status = !blockers.empty() ? "blocked" : !warnings.empty() ? "provisional" : "ready";

  auto gate = [](const char* id, const char* state, std::string detail_text) {
    Value g = Value::object();
    g["id"] = id;
    g["status"] = state;
    g["detail"] = std::move(detail_text);
    return g;
  };
  Value gates = Value::array();
  // The test uses the integer count, while the text shows the value as the summary holds it.
  gates.push_back(
      gate("trajectory", frames >= 30 ? "pass" : "blocked", detail::text_form(frame_value) + " usable frame(s)."));
  // The text shows the summary's own value when the key is there, and 0 when it is not.
  gates.push_back(
      gate("pose", pose >= 60 ? "pass" : "warn",
           "Pose coverage " + (summary.contains("poseCoveragePct") ? detail::text_form(pose_value) : "0") + "%."));
  gates.push_back(
      gate("ethogram", accepted > 0 ? "pass" : "warn", std::to_string(accepted) + " accepted label interval(s)."));
  // Fixed at pass: this gate is a standing reminder, since no train/test split is examined here.
  gates.push_back(
      gate("leakage_policy", "pass", "Train/test split must be by subject/tank; windows are not independent animals."));
  Value next = Value::array();
  next.push_back(accepted == 0 ? "Add accepted ethogram intervals for supervised validation."
                               : "Review label balance by behavior.");
  next.push_back(pose < 60 ? "Improve pose coverage before pose-dependent claims." : "Pose coverage is usable.");
  next.push_back("Run active-learning queue for high-value unlabeled intervals.");

  Value s = Value::object();
  for (const char* key : {"frameCount", "durationSec", "episodeCount", "poseCoveragePct"})
    s[key] = member(summary, key);
  s["labelRecordCount"] = static_cast<std::int64_t>(records.size());
  s["acceptedLabelRecordCount"] = accepted;
  s["dominantState"] = member(summary, "dominantState");
  s["dominantZone"] = member(summary, "dominantZone");
  Value doc = Value::object();
  doc["dashboardVersion"] = BEHAVIOR_QC_DASHBOARD_VERSION;
  doc["createdAt"] = utc_now_iso();
  doc["trackId"] = t.track_id;
  doc["trackFile"] = t.track_file;
  doc["status"] = status;
  doc["summary"] = std::move(s);
  doc["gates"] = std::move(gates);
  doc["blockers"] = std::move(blockers);
  doc["warnings"] = std::move(warnings);
  doc["nextSteps"] = std::move(next);
  const auto project = safe_text(member(request, "projectPath"));
  // Saving needs both the flag and a project path; dashboardPath appears in the result when the
  // file was written.
  if (py::truthy(member(request, "saveDashboard")) && project)
    save_document(doc, default_behavior_qc_dashboard_path(*project), "dashboardPath");
  return doc;
}

}  // namespace zorvela::ethology
