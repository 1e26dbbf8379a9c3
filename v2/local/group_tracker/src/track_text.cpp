// The document with its rows, whole or as text written out in pieces.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/float_repr.h"
#include "base/track_reader.h"
#include "base/utf8.h"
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
  row.each_member(member, splice);
  if (first) {
    out += "{}";
    return;
  }
  out += '\n';
  out += pad;
  out += '}';
}

// Rows written side by side: a track's text is a large share of the linking's
// time. Lanes made once for the document take blocks of kBlockRows rows in
// turn, each into a buffer of a ring of kRingBlocks that keeps its room from
// one use to the next, and a writer hands the blocks to the sink in their
// order: a lane the system puts off holds up its own block only, while the
// others run on up to a ring ahead (about 13 KB a row: a few MB in all, on
// top of every row of the link). The rows of a block are let go on a thread
// of their own once the block is written (a RowReleaser), which the text's
// end does not wait for: on a crowded clip it was still letting go for up to
// a tenth of the writing's time after the last block was written.
constexpr std::size_t kWriterLanes = 8, kLeastBlockRows = 32, kBlockRows = 16, kRingBlocks = 48;

// One piece of the text: the document's own text between rows, or a block of
// an identity's rows (their numbers first .. first + rows.size() of count).
struct TextBlock {
  std::string text;
  std::vector<RowPtr> rows, spent;
  std::string pad;
  std::size_t first = 0, count = 0;
  bool made = false;
  // For the index made while writing: whose rows these are (the document's
  // own "track_data", else the identity's place), where each row's text lies
  // in `text` and its values, and the text's line feeds and whether it is UTF-8.
  bool top = false;
  std::size_t identity = 0;
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::vector<track_reader::WrittenRow> written;
  std::uint64_t line_feeds = 0;
  bool utf8 = true;
};

// The written blocks' rows, let go on a thread of their own as they come:
// on the writer's thread their release took longer than writing the text.
// Whoever holds it last waits for the last of them (the document's holder
// lets it go beside the file's final flush, not before the text's end).
class RowReleaser {
 public:
  RowReleaser() {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread to be had: the rows go where they are handed over.
    }
  }
  RowReleaser(const RowReleaser&) = delete;
  RowReleaser& operator=(const RowReleaser&) = delete;
  ~RowReleaser() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  void take(std::vector<RowPtr>& rows) {
    if (!thread_.joinable()) {
      rows.clear();
      return;
    }
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(rows));
    }
    wake_.notify_one();
    rows.clear();
  }

 private:
  void run() {
    std::vector<std::vector<RowPtr>> taken;
    for (;;) {
      bool last = false;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return done_ || !queue_.empty(); });
        taken.swap(queue_);
        last = done_;
      }
      taken.clear();
      if (last) {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return;
      }
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::vector<RowPtr>> queue_;
  bool done_ = false;
  std::thread thread_;
};

// The ring of blocks, its lanes and its writer. next() gives the slot of the
// next block once it is free, put() hands it over; finish() waits for every
// block to be written and throws the first failure of a lane or of the sink.
// Without threads to be had, put() makes and writes each block itself.
class BlockRing {
 public:
  BlockRing(const fs::AtomicPieceSink& sink, const json::WriteOptions& form, std::size_t lanes,
            track_reader::WrittenIndex* index, RowReleaser& releaser)
      : sink_(sink), form_(form), index_(index), releaser_(releaser), ring_(kRingBlocks), caches_(lanes + 1) {
    try {
      writer_ = std::thread([this] { write_blocks(); });
      for (std::size_t lane = 0; lane < lanes; ++lane) lanes_.emplace_back([this, lane] { make_blocks(lane); });
    } catch (const std::system_error&) {
      stop(false);  // no threads to be had: put() does the work
      alone_ = true;
    }
  }
  BlockRing(const BlockRing&) = delete;
  BlockRing& operator=(const BlockRing&) = delete;
  ~BlockRing() { stop(true); }  // a failure is already being thrown, or all is written

  TextBlock& next() {
    if (alone_) return ring_[0];
    std::unique_lock lock(mutex_);
    free_.wait(lock, [&] { return failure_ || written_ + kRingBlocks > produced_; });
    if (failure_) std::rethrow_exception(failure_);
    return ring_[produced_ % kRingBlocks];
  }
  void put() {
    if (alone_) {
      TextBlock& b = ring_[0];
      make(b, caches_.back());
      write(b);
      release(b);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      TextBlock& b = ring_[produced_ % kRingBlocks];
      b.made = b.rows.empty();  // the document's own text goes as it is (made where it is written)
      if (!b.made) todo_.push_back(produced_);
      ++produced_;
    }
    work_.notify_one();
    made_.notify_one();
  }
  void finish() {
    if (alone_) return;
    {
      std::unique_lock lock(mutex_);
      free_.wait(lock, [&] { return failure_ || written_ == produced_; });
    }
    stop(false);
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  void make(TextBlock& b, RowTextCache& cache) const {
    for (std::size_t k = 0; k < b.rows.size(); ++k) {
      b.text += b.pad;
      const std::size_t begin = b.text.size();
      append_row_text(b.text, *b.rows[k], form_, b.pad, cache);
      if (index_) {
        b.spans.emplace_back(begin, b.text.size());
        b.written.push_back(track_reader::written_row(b.rows[k]->indexed()));
      }
      b.text += b.first + k + 1 < b.count ? ",\n" : "\n";
    }
    if (index_ && !b.rows.empty()) {
      b.line_feeds = static_cast<std::uint64_t>(std::count(b.text.begin(), b.text.end(), '\n'));
      b.utf8 = utf8::valid(b.text);
    }
  }
  // The block to the sink, its rows noted in the index first.
  void write(TextBlock& b) const {
    if (index_) {
      const std::uint64_t at = index_->offset();
      for (std::size_t k = 0; k < b.written.size(); ++k) {
        const auto [begin, end] = b.spans[k];
        if (b.top) index_->top_row(b.written[k], at + begin, at + end);
        else index_->identity_row(b.identity, b.written[k], at + begin, at + end);
      }
      if (b.rows.empty()) index_->text(b.text);
      else index_->text(b.text, b.line_feeds, b.utf8);
    }
    if (!b.text.empty()) sink_(b.text);
  }
  // The block's room kept for the slot's next block, its rows handed to the
  // releaser.
  void release(TextBlock& b) {
    b.text.clear();
    releaser_.take(b.rows);
    releaser_.take(b.spent);
    b.spans.clear();
    b.written.clear();
    b.line_feeds = 0;
    b.utf8 = true;
    b.made = false;
  }
  bool ended() const { return failure_ || abandoned_; }
  void fail(std::exception_ptr e) {
    {
      std::lock_guard lock(mutex_);
      if (!failure_) failure_ = e;
    }
    work_.notify_all();
    made_.notify_all();
    free_.notify_all();
  }
  // A lane: the blocks of rows in turn, each made where it lies.
  void make_blocks(std::size_t lane) {
    for (;;) {
      TextBlock* b = nullptr;
      {
        std::unique_lock lock(mutex_);
        work_.wait(lock, [&] { return ended() || stopping_ || !todo_.empty(); });
        if (ended() || todo_.empty()) return;
        b = &ring_[todo_.front() % kRingBlocks];
        todo_.pop_front();
      }
      try {
        make(*b, caches_[lane]);
      } catch (...) {
        fail(std::current_exception());
        return;
      }
      {
        std::lock_guard lock(mutex_);
        b->made = true;
      }
      made_.notify_one();
    }
  }
  // The writer: each block in its order once made.
  void write_blocks() {
    for (;;) {
      TextBlock* b = nullptr;
      {
        std::unique_lock lock(mutex_);
        made_.wait(
            lock, [&] { return ended() || stopping_ || (written_ < produced_ && ring_[written_ % kRingBlocks].made); });
        if (ended() || written_ == produced_ || !ring_[written_ % kRingBlocks].made) {
          if (ended() || stopping_) return;
          continue;
        }
        b = &ring_[written_ % kRingBlocks];
      }
      try {
        write(*b);
        release(*b);
      } catch (...) {
        fail(std::current_exception());
        return;
      }
      {
        std::lock_guard lock(mutex_);
        ++written_;
      }
      free_.notify_one();
    }
  }
  void stop(bool abandon) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      abandoned_ = abandon;
    }
    work_.notify_all();
    made_.notify_all();
    free_.notify_all();
    for (auto& t : lanes_)
      if (t.joinable()) t.join();
    lanes_.clear();
    if (writer_.joinable()) writer_.join();
  }

  const fs::AtomicPieceSink& sink_;
  const json::WriteOptions& form_;
  track_reader::WrittenIndex* index_;
  RowReleaser& releaser_;
  std::vector<TextBlock> ring_;
  std::vector<RowTextCache> caches_;  // one a lane, the last for put() alone
  std::mutex mutex_;
  std::condition_variable work_, made_, free_;
  std::deque<std::size_t> todo_;  // blocks of rows not yet taken by a lane, by number
  std::size_t produced_ = 0, written_ = 0;
  bool stopping_ = false, abandoned_ = false, alone_ = false;
  std::exception_ptr failure_;
  std::vector<std::thread> lanes_;
  std::thread writer_;
};

}  // namespace

// An identity's rows are let go once their last place in the text is
// written (the primary identity's are written twice).
void write_document(Linked& l, const fs::AtomicPieceSink& sink, track_reader::WrittenIndex* written) {
  const json::WriteOptions form = json::indented(2, false);
  const std::string text = json::dumps(l.doc, form);
  const std::string open = "\"" + l.marker;
  auto index_at = [&](std::size_t at, std::size_t close) {
    return static_cast<std::size_t>(std::stoull(text.substr(at + open.size(), close - at - open.size())));
  };
  std::vector<std::size_t> places(l.ordered.size(), 0), order;
  std::size_t rows_in_all = 0;
  for (std::size_t at = text.find(open); at != std::string::npos; at = text.find(open, at + 1)) {
    const std::size_t index = index_at(at, text.find('"', at + 1));
    order.push_back(index);
    if (index < places.size()) ++places[index], rows_in_all += l.ordered[index]->rows.size();
  }
  // The next identity's rows, gaps filled, are made while this one's text is
  // made and written: on its own, filling the gaps of every identity is a
  // tenth of the writing's time. It reads the next identity's rows only,
  // which are let go no sooner than that identity's own last place.
  // Its rows are made a block at a time as they are written: a gap of many
  // frames costs the ring's rows, not one held for every frame.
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
  const std::size_t lanes = std::min<std::size_t>(kWriterLanes, (rows_in_all + kLeastBlockRows - 1) / kLeastBlockRows);
  auto releaser = std::make_shared<RowReleaser>();
  l.letting_go = releaser;
  BlockRing ring(sink, form, std::max<std::size_t>(1, lanes), written, *releaser);
  // The document's own "track_data" comes before its identities.
  const bool top_first = is_marker(l, json::member(l.doc, "track_data"));
  std::string own;  // the document's own text up to the next block of rows
  auto put_own = [&] {
    if (own.empty()) return;
    TextBlock& b = ring.next();
    b.text.swap(own);
    own.clear();
    ring.put();
  };
  std::size_t placed = 0, pos = 0;
  for (;;) {
    const std::size_t at = text.find(open, pos);
    if (at == std::string::npos) break;
    own.append(text, pos, at - pos);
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
      own += "[]";
    } else {
      own += "[\n";
      put_own();
      for (std::size_t first = 0; first < count;) {
        TextBlock& b = ring.next();
        b.first = first;
        b.count = count;
        b.pad = pad;
        b.top = top_first && placed == 1;
        b.identity = index;
        gaps->next(std::min(count - first, kBlockRows), b.rows);
        first += b.rows.size();
        if (first == count && last_place) {
          gaps.reset();  // reads the track's rows, let go here
          b.spent = std::move(l.ordered[index]->rows);
        }
        ring.put();
      }
      own.append(indent, ' ');
      own += ']';
    }
    pos = close + 1;
  }
  own.append(text, pos, std::string::npos);
  own += '\n';
  put_own();
  ring.finish();
  if (written) written->document(l.doc);
}

}  // namespace zorvela::group_tracker
