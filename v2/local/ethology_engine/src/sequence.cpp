/*
 * Turns a track's ordered list of motion episodes into a report on which state follows which:
 * counted pairs, counted runs of three and how often each state occurs. build_sequence_report
 * checks the request and gets the analysis from summarize_track; sequence_report_from_analysis
 * does the counting and can also be handed an analysis directly. Pairs and triplets are gathered
 * through Rows in first-seen order, then sorted and cut for output. Transition probabilities must
 * be filled in before that sort, which compares them.
 */
#include <algorithm>
#include <functional>
#include <map>
#include <stdexcept>
#include <tuple>

#include "ethology_engine/analysis.h"
#include "ethology_engine/patterns.h"
#include "ethology_engine/values.h"
#include "record_access.h"

namespace zorvela::ethology {

using detail::member;

using json::Value;

// Both slash kinds split the path on every platform, and only the last extension goes:
// "a\run.v2.json" gives "run.v2", "C:run.json" gives "run".
std::string track_file_stem(const std::string& path) {
  const auto cut = path.find_last_of("\\/");
  std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  // A drive prefix ("C:") is no part of a bare name either.
  if (cut == std::string::npos && name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
    name = name.substr(2);
  const auto dot = name.rfind('.');
  // A leading or trailing dot starts no extension, so ".json" and "run." stay whole.
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return name;
  return name.substr(0, dot);
}

namespace {

// An episode without a usable label still gets a state, which keeps states the same length as
// episodes so that one index serves both.
std::string state_of(const Value& episode) { return safe_text(member(episode, "label")).value_or("unknown"); }

Value example_of(const Value& first, const Value& last) {
  Value ex = Value::object();
  ex["startSec"] = member(first, "startSec");
  ex["endSec"] = member(last, "endSec");
  ex["startFrame"] = member(first, "startFrame");
  ex["endFrame"] = member(last, "endFrame");
  return ex;
}

// The map stores positions, not rows, so rows keep first-seen order while lookups go by key. The
// reference from at() holds only until the next new key, as push_back may move the rows.
template <typename Key>
struct Rows {
  std::map<Key, std::size_t> index;
  std::vector<Value> rows;
  Value& at(const Key& key, const std::function<Value()>& make) {
    auto [it, fresh] = index.emplace(key, rows.size());
    if (fresh) rows.push_back(make());
    return rows[it->second];
  }
};

// The count covers every occurrence, but only the first five examples are kept. The row must
// already hold a count and an examples array.
void count_with_example(Value& row, Value example) {
  row["count"] = row["count"].get<std::int64_t>() + 1;
  if (row["examples"].size() < 5) row["examples"].push_back(std::move(example));
}

}  // namespace

Value sequence_report_from_analysis(const Value& analysis, const std::string& track_file, const std::string& track_id,
                                    const SequenceReportCalls& calls) {
  const Value& listed = member(analysis, "motionEpisodes");
  static const Value empty = Value::array();
  // Anything but an array counts as no episodes, which leads to a "blocked" report with zero
  // counts, not an error.
  const Value& episodes = listed.is_array() ? listed : empty;
  const std::size_t n = episodes.size();
  std::vector<std::string> states;
  states.reserve(n);
  for (const Value& e : episodes) states.push_back(state_of(e));

  std::map<std::string, std::int64_t> state_counts;
  for (const auto& s : states) ++state_counts[s];

  Rows<std::pair<std::string, std::string>> transitions;
  // Written as i + 1 < n because n is unsigned: n - 1 would wrap to a huge bound for an empty
  // list.
  for (std::size_t i = 0; i + 1 < n; ++i) {
    Value& row = transitions.at({states[i], states[i + 1]}, [&] {
      Value r = Value::object();
      r["from"] = states[i];
      r["to"] = states[i + 1];
      r["count"] = 0;
      r["examples"] = Value::array();
      return r;
    });
    count_with_example(row, example_of(episodes[i], episodes[i + 1]));
  }
  Rows<std::tuple<std::string, std::string, std::string>> triplets;
  // Windows overlap: A, B, A, B yields A-B-A and B-A-B.
  for (std::size_t i = 0; i + 2 < n; ++i) {
    const std::vector<std::string> triple{states[i], states[i + 1], states[i + 2]};
    const std::string label = calls.label_sequence ? calls.label_sequence(triple) : label_sequence(triple);
    Value& row = triplets.at({states[i], states[i + 1], states[i + 2]}, [&] {
      Value r = Value::object();
      r["sequence"] = Value::array({states[i], states[i + 1], states[i + 2]});
      r["label"] = label;
      r["count"] = 0;
      r["examples"] = Value::array();
      return r;
    });
    count_with_example(row, example_of(episodes[i], episodes[i + 2]));
  }

  std::int64_t transition_total = 0;
  for (Value& row : transitions.rows) {
    const auto count = row["count"].get<std::int64_t>();
    transition_total += count;
    // The divisor counts every episode in the state, including a final one with nothing after it.
    // For A, B, A the pair A to B gets 1 / 2 = 0.5, so a state's probabilities need not add up to
    // 1.
    const std::int64_t from_count = state_counts[row["from"].get<std::string>()];
    const double total_from = static_cast<double>(std::max<std::int64_t>(1, from_count));
    row["probability"] = round_to(static_cast<double>(count) / total_from, 6);
  }
  std::vector<Value>& trans = transitions.rows;
  // Pairs are unique, so the two names settle any remaining tie and the order is fully determined.
  std::stable_sort(trans.begin(), trans.end(), [](const Value& a, const Value& b) {
    const auto ca = a["count"].get<std::int64_t>(), cb = b["count"].get<std::int64_t>();
    if (ca != cb) return ca > cb;
    const double pa = a["probability"].get<double>(), pb = b["probability"].get<double>();
    if (pa != pb) return pa > pb;
    const auto& fa = a["from"].get_ref<const std::string&>();
    const auto& fb = b["from"].get_ref<const std::string&>();
    if (fa != fb) return fa < fb;
    return a["to"].get_ref<const std::string&>() < b["to"].get_ref<const std::string&>();
  });
  std::vector<Value>& trip = triplets.rows;
  // Different triples may share a label; with equal counts the stable sort then leaves them in
  // first-seen order.
  std::stable_sort(trip.begin(), trip.end(), [](const Value& a, const Value& b) {
    const auto ca = a["count"].get<std::int64_t>(), cb = b["count"].get<std::int64_t>();
    if (ca != cb) return ca > cb;
    return a["label"].get_ref<const std::string&>() < b["label"].get_ref<const std::string&>();
  });

  auto top = [](const std::vector<Value>& rows) {
    Value out = Value::array();
    for (std::size_t i = 0; i < rows.size() && i < 20; ++i) out.push_back(rows[i]);
    return out;
  };
  Value counts = Value::object();
  for (const auto& [state, count] : state_counts) counts[state] = count;  // std::map: byte order = code point order
  Value readiness = Value::object();
  // Three episodes are the fewest that form a triplet. With two the status is "blocked", yet the
  // single transition is still reported.
  if (n >= 3) {
    readiness["status"] = "ready";
    readiness["summary"] = "State transition and 3-episode sequence structure were computed.";
  } else {
    readiness["status"] = "blocked";
    readiness["summary"] = "Need at least 3 motion episodes for sequence analysis.";
  }

  Value report = Value::object();
  report["reportVersion"] = BEHAVIOR_SEQUENCE_REPORT_VERSION;
  report["createdAt"] = calls.utc_now_iso ? calls.utc_now_iso() : utc_now_iso();
  report["trackId"] = track_id;
  report["trackFile"] = track_file;
  report["episodeCount"] = static_cast<std::int64_t>(n);
  report["transitionCount"] = transition_total;
  // Taken from the full list, so it can exceed the 20 rows shown in topTransitions.
  report["uniqueTransitionCount"] = static_cast<std::int64_t>(trans.size());
  report["topTransitions"] = top(trans);
  report["topTriplets"] = top(trip);
  report["stateCounts"] = std::move(counts);
  report["readiness"] = std::move(readiness);
  return report;
}

Value build_sequence_report(const Value& request) {
  const auto track_file = safe_text(member(request, "trackFile"));
  if (!track_file) throw std::invalid_argument("trackFile is required");
  const std::string track_id = safe_text(member(request, "trackId")).value_or(track_file_stem(*track_file));
  const Value analysis = summarize_track(*track_file, 100000);
  return sequence_report_from_analysis(analysis, *track_file, track_id);
}

}  // namespace zorvela::ethology
