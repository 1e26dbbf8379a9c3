// The document with its rows, whole or as text written out in pieces.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "base/float_repr.h"
#include "lanes.h"
#include "link_stages.h"

namespace zorvela::group_tracker {

namespace {

Value rows_json(const std::vector<RowPtr>& rows) {
  Value out = Value::array();
  for (const auto& r : rows) out.push_back(r->full());
  return out;
}

std::size_t marker_index(const Linked& l, const Value& v) {
  const std::string& text = v.get_ref<const std::string&>();
  return static_cast<std::size_t>(std::stoull(text.substr(l.marker.size())));
}

bool is_marker(const Linked& l, const Value& v) {
  return v.is_string() && v.get_ref<const std::string&>().compare(0, l.marker.size(), l.marker) == 0;
}

}  // namespace

// The document with every identity's rows in place.
Value whole_document(Linked&& l) {
  Value doc = std::move(l.doc);
  for (auto& e : doc["identities"])
    if (is_marker(l, e["track_data"]))
      e["track_data"] = rows_json(rows_with_explicit_gaps(*l.ordered[marker_index(l, e["track_data"])], l.fps));
  if (is_marker(l, doc["track_data"]))
    doc["track_data"] = doc["identities"][marker_index(l, doc["track_data"])]["track_data"];
  return doc;
}

namespace {

// The text of whole_document(), written out an identity's row at a time: a
// long session's rows are never held as one document. The rows' text is the
// text they have inside the document, each line indented to their depth.
// text with each line after the first preceded by pad, appended to out.
void append_indented(std::string& out, std::string_view text, std::string_view pad) {
  for (std::size_t from = 0;;) {
    const std::size_t end = text.find('\n', from);
    if (end == std::string_view::npos) {
      out.append(text.substr(from));
      return;
    }
    out.append(text.substr(from, end + 1 - from));
    out.append(pad);
    from = end + 1;
  }
}

// The quoted member names of the embedding's values, made once per document.
const std::string& appearance_key_text(std::vector<std::string>& keys, std::size_t i, const json::WriteOptions& form) {
  while (keys.size() <= i) keys.push_back(json::dumps(Value("appearance_" + std::to_string(keys.size())), form));
  return keys[i];
}

// A row's text as json::dumps(row.full(), form) writes it, every line after
// the first preceded by pad, appended to out: member by member, in full()'s
// order, without building the whole row (some 300 members) first.
// The writer's lookups, kept from one row to the next.
struct RowTextCache {
  std::vector<std::string> appearance_keys;  // quoted
  // ",\n", the members' indent, the quoted name and ": " of each embedding
  // value, for the indent in `appearance_inner`: one append a value.
  std::string appearance_inner;
  std::vector<std::string> appearance_openings;
  // Each member's name and its ",\n", indent, quoted name and ": ", by its
  // place in the row, for the indent in `member_inner`: rows of one
  // identity mostly name the same members in the same order.
  std::string member_inner;
  std::vector<std::pair<std::string, std::string>> member_openings;
  std::shared_ptr<const Value> provenance;  // the shared members shared_index indexes, held while indexed
  std::unordered_map<std::string_view, std::size_t> shared_index;
  std::vector<char> own;
};

// An embedding's members after others, each opening followed by the value's
// text, written into room made once: appended piece by piece, the text's
// length checks and growth were most of a row's time. False, with out
// untouched, when a value is not finite (written another way).
bool append_finite_values(std::string& out, const Embedding& values, const std::vector<std::string>& openings) {
  std::size_t room = 0;
  // Values held as counts of 1e-7 are finite, and written from their counts.
  const bool counts = values.compact();
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!counts && !std::isfinite(values[i])) return false;
    room += openings[i].size() + json::kPythonFloatReprMax;
  }
  const std::size_t start = out.size();
  out.resize(start + room);
  char* p = out.data() + start;
  for (std::size_t i = 0; i < values.size(); ++i) {
    p = std::copy(openings[i].begin(), openings[i].end(), p);
    if (!counts) p = json::put_python_float_repr(p, values[i]);
    else if (values.count(i) == Embedding::kNegativeZeroCount) p = json::put_python_float_repr(p, -0.0);
    else p = json::put_seven_decimal_count(p, values.count(i));
  }
  out.resize(static_cast<std::size_t>(p - out.data()));
  return true;
}

void append_row_text(std::string& out, const Row& row, const json::WriteOptions& form, const std::string& pad,
                     RowTextCache& cache) {
  std::vector<std::string>& appearance_keys = cache.appearance_keys;
  auto& shared_index = cache.shared_index;
  auto& own = cache.own;
  if (!row.is_object()) {
    append_indented(out, json::dumps(row.full(), form), pad);
    return;
  }
  const std::string inner = pad + "  ";
  bool first = true;
  auto open_member = [&] {
    out += first ? "{\n" : ",\n";
    first = false;
    out += inner;
  };
  // Numbers and texts straight into out: the rows hold millions of them.
  auto value_text = [&](const Value& value) {
    if (value.is_number_float() && std::isfinite(value.get<double>()) && form.float_form == json::FloatForm::Python)
      json::append_python_float_repr(out, value.get<double>());
    else if (value.is_string()) json::append_quote(out, value.get_ref<const std::string&>(), form.ensure_ascii);
    else if (value.is_boolean()) out += value.get<bool>() ? "true" : "false";
    else if (value.is_null()) out += "null";
    else if (value.is_number_integer() && !value.is_number_unsigned()) out += std::to_string(value.get<std::int64_t>());
    else append_indented(out, json::dumps(value, form), inner);
  };
  if (cache.member_inner != inner) {
    cache.member_inner = inner;
    cache.member_openings.clear();
  }
  std::size_t place = 0;
  auto member = [&](const std::string& key, const Value& value) {
    if (first) {
      open_member();
      json::append_quote(out, key, form.ensure_ascii);
      out += ": ";
    } else {
      if (place >= cache.member_openings.size()) cache.member_openings.resize(place + 1);
      auto& [name, opening] = cache.member_openings[place];
      if (name != key) {
        name = key;
        opening = ",\n" + inner;
        json::append_quote(opening, key, form.ensure_ascii);
        opening += ": ";
      }
      out += opening;
    }
    ++place;
    value_text(value);
  };
  auto splice = [&] {
    if (row.provenance) {
      // Which shared members the row has of its own: one pass over the row
      // rather than a search of the row for every shared member.
      own.assign(row.provenance->size(), 0);
      if (cache.provenance != row.provenance) {
        cache.provenance = row.provenance;
        shared_index.clear();
        std::size_t k = 0;
        for (auto it = row.provenance->begin(); it != row.provenance->end(); ++it, ++k)
          shared_index.emplace(it.key(), k);
      }
      for (auto it = row.begin(); it != row.end(); ++it) {
        auto found = shared_index.find(std::string_view(it.key()));
        if (found != shared_index.end()) own[found->second] = 1;
      }
      std::size_t k = 0;
      for (auto it = row.provenance->begin(); it != row.provenance->end(); ++it, ++k)
        if (it.key() != "detector_validated_scope" && it.key() != "detector_validation_warning_code" && !own[k])
          member(it.key(), it.value());
    }
    if (row.appearance) {
      const Embedding& values = *row.appearance;
      if (cache.appearance_inner != inner) {
        cache.appearance_inner = inner;
        cache.appearance_openings.clear();
      }
      for (std::size_t k = cache.appearance_openings.size(); k < values.size(); ++k)
        cache.appearance_openings.push_back(",\n" + inner + appearance_key_text(appearance_keys, k, form) + ": ");
      const bool python_floats = form.float_form == json::FloatForm::Python;
      const bool written = !first && python_floats && append_finite_values(out, values, cache.appearance_openings);
      for (std::size_t i = 0; !written && i < values.size(); ++i) {
        if (first) {
          open_member();
          out += appearance_key_text(appearance_keys, i, form);
          out += ": ";
        } else {
          out += cache.appearance_openings[i];
        }
        if (python_floats && std::isfinite(values[i])) json::append_python_float_repr(out, values[i]);
        else value_text(Value(values[i]));
      }
    }
  };
  std::size_t i = 0;
  for (auto it = row.begin(); it != row.end(); ++it, ++i) {
    if (i == row.tail_at) splice();
    member(it.key(), it.value());
  }
  if (i <= row.tail_at) splice();
  if (first) {
    out += "{}";
    return;
  }
  out += '\n';
  out += pad;
  out += '}';
}

// Rows written side by side: a track's text is a large share of the linking's time.
// A round's text (about 13 KB a row) is held twice, one being written while the
// next is made, on top of every row of the link: rounds stay a few MB.
// The lanes take a round's blocks of kBlockRows one after another, so that a
// lane the system puts off holds up the round by one block, not by its share.
constexpr std::size_t kWriterLanes = 8, kLeastBlockRows = 32, kRoundRows = 256, kBlockRows = 16;

// Pieces handed to the sink in their order on a thread of their own, so that
// the next round of rows is made while the last goes to the file.
class OrderedWriter {
 public:
  explicit OrderedWriter(const fs::AtomicPieceSink& sink) : sink_(sink) {}
  OrderedWriter(const OrderedWriter&) = delete;
  OrderedWriter& operator=(const OrderedWriter&) = delete;
  ~OrderedWriter() {
    if (busy_.valid()) busy_.wait();  // a failure is already being thrown
  }
  // The batch's pieces go out after those handed over before; the batch
  // comes back holding emptied buffers to fill again. The rows in `spent`,
  // written for the last time, are let go on the writer's thread once the
  // batch is written: their release is otherwise a share of the run's end.
  void hand_over(std::vector<std::string>& batch, std::vector<std::vector<RowPtr>>& spent) {
    wait();
    in_flight_.swap(batch);
    batch.resize(in_flight_.size());
    for (auto& b : batch) b.clear();
    spent_.swap(spent);
    auto write = [this] {
      for (const auto& p : in_flight_)
        if (!p.empty()) sink_(p);
      spent_.clear();
    };
    try {
      busy_ = std::async(std::launch::async, write);
    } catch (const std::system_error&) {
      write();  // no thread to be had
    }
  }
  // Everything handed over is written; a write's failure is thrown here.
  void wait() {
    if (busy_.valid()) busy_.get();
  }

 private:
  const fs::AtomicPieceSink& sink_;
  std::vector<std::string> in_flight_;
  std::vector<std::vector<RowPtr>> spent_;
  std::future<void> busy_;
};

}  // namespace

// An identity's rows are let go once their last place in the text is
// written (the primary identity's are written twice).
void write_document(Linked& l, const fs::AtomicPieceSink& sink) {
  const json::WriteOptions form = json::indented(2, false);
  const std::string text = json::dumps(l.doc, form);
  const std::string open = "\"" + l.marker;
  auto index_at = [&](std::size_t at, std::size_t close) {
    return static_cast<std::size_t>(std::stoull(text.substr(at + open.size(), close - at - open.size())));
  };
  std::vector<std::size_t> places(l.ordered.size(), 0), order;
  for (std::size_t at = text.find(open); at != std::string::npos; at = text.find(open, at + 1)) {
    const std::size_t index = index_at(at, text.find('"', at + 1));
    order.push_back(index);
    if (index < places.size()) ++places[index];
  }
  // The next identity's rows, gaps filled, are made while this one's text is
  // made and written: on its own, filling the gaps of every identity is a
  // tenth of the writing's time. It reads the next identity's rows only,
  // which are let go no sooner than that identity's own last place.
  // Its rows are made a round at a time as they are written: a gap of many
  // frames costs the round's rows, not one held for every frame.
  std::future<std::unique_ptr<ExplicitGaps>> ahead;
  std::size_t ahead_index = 0;
  auto make_ahead = [&](std::size_t next) {
    ahead_index = order[next];
    if (ahead_index >= l.ordered.size()) return;
    const TrackState& track = *l.ordered[ahead_index];
    try {
      ahead =
          std::async(std::launch::async, [&track, fps = l.fps] { return std::make_unique<ExplicitGaps>(track, fps); });
    } catch (const std::system_error&) {
      // No thread to be had: made when it is reached.
    }
  };
  std::size_t placed = 0;
  std::vector<std::vector<RowPtr>> spent;
  std::size_t pos = 0;
  // batch[0]: the document's own text before the rows; then a block's rows each.
  std::vector<std::string> batch(1 + (kRoundRows + kBlockRows - 1) / kBlockRows);
  std::vector<RowTextCache> lane_cache(kWriterLanes);
  OrderedWriter writer(sink);
  for (;;) {
    const std::size_t at = text.find(open, pos);
    if (at == std::string::npos) break;
    batch[0].append(text, pos, at - pos);
    const std::size_t close = text.find('"', at + 1);
    const std::size_t index = index_at(at, close);
    const std::size_t line = text.rfind('\n', at);
    const std::size_t indent = text.find_first_not_of(' ', line + 1) - (line + 1);
    const std::string pad(indent + 2, ' ');
    std::unique_ptr<ExplicitGaps> gaps;
    if (ahead.valid() && ahead_index == index) gaps = ahead.get();
    else gaps = std::make_unique<ExplicitGaps>(*l.ordered.at(index), l.fps);
    if (++placed < order.size()) make_ahead(placed);
    const bool last_place = --places.at(index) == 0;
    const std::size_t count = gaps->size();
    if (count == 0) {
      batch[0] += "[]";
    } else {
      batch[0] += "[\n";
      // The rows' text is made by lanes side by side, a block of rows at a
      // time, the blocks going out in order; a round holds at most
      // kRoundRows rows.
      const std::size_t lanes = std::min<std::size_t>(kWriterLanes, (count + kLeastBlockRows - 1) / kLeastBlockRows);
      for (std::size_t first = 0; first < count;) {
        const std::size_t round = std::min(count - first, kRoundRows);
        std::vector<RowPtr> rows;
        rows.reserve(round);
        gaps->next(round, rows);
        const std::size_t blocks = (round + kBlockRows - 1) / kBlockRows;
        std::atomic<std::size_t> next_block{0};
        auto format = [&, first](std::size_t lane) {
          for (std::size_t b; (b = next_block.fetch_add(1, std::memory_order_relaxed)) < blocks;) {
            std::string& out = batch[b + 1];
            const std::size_t from = first + b * kBlockRows, to = std::min(first + round, from + kBlockRows);
            for (std::size_t k = from; k < to; ++k) {
              out += pad;
              append_row_text(out, *rows[k - first], form, pad, lane_cache[lane]);
              out += k + 1 < count ? ",\n" : "\n";
            }
          }
        };
        side_by_side_lanes(lanes, format);
        first += round;
        spent.push_back(std::move(rows));
        if (first == count && last_place) {
          gaps.reset();  // reads the track's rows, let go here
          spent.push_back(std::move(l.ordered[index]->rows));
        }
        writer.hand_over(batch, spent);
      }
      batch[0].append(indent, ' ');
      batch[0] += ']';
    }
    pos = close + 1;
  }
  batch[0].append(text, pos, std::string::npos);
  batch[0] += '\n';
  writer.hand_over(batch, spent);
  writer.wait();
}

}  // namespace zorvela::group_tracker
