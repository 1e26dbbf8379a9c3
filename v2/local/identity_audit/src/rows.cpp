// Value readers, rows by identity and tracklets.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <unordered_set>

#include "base/pyvalue.h"
#include "base/text.h"
#include "base/time.h"
#include "base/track_reader.h"
#include "identity_audit/audit_stages.h"

namespace zorvela::identity_audit {

namespace {

using VT = Value::value_t;

// A JSON value as a double, non-finite results kept; a text counts only when
// it is a plain decimal number ("1_0" is none).
std::optional<double> float_of(const Value& v) {
  // Booleans count as 1 or 0, while null, arrays and objects give no number. A stored NaN or
  // infinity passes through here, so the callers do the finite check.
  switch (v.type()) {
    case VT::string: {
      const auto& s = v.get_ref<const std::string&>();
      if (s.empty()) return std::nullopt;
      return py::parse_decimal(s);
    }
    case VT::boolean: return v.get<bool>() ? 1.0 : 0.0;
    case VT::number_integer: return static_cast<double>(v.get<std::int64_t>());
    case VT::number_unsigned: return static_cast<double>(v.get<std::uint64_t>());
    case VT::number_float: return v.get<double>();
    default: return std::nullopt;
  }
}

// An address for absent members, so that member() can return a reference in either case; float_of
// reads it as no number.
const Value kNull;

// The result refers into obj or to kNull, so it must not outlive obj. An absent member and one set
// to null look the same to the caller.
const Value& member(const Value& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

}  // namespace

// The fallback covers both an unreadable value and a non-finite one, and is itself returned
// unchecked.
std::optional<double> safe_float(const Value& value, std::optional<double> fallback) {
  auto f = float_of(value);
  if (!f || !std::isfinite(*f)) return fallback;
  return f;
}

// Every value passes through a double, as float() then int() read it.
std::optional<std::int64_t> safe_int_opt(const Value& value) {
  auto f = float_of(value);
  if (!f || !std::isfinite(*f)) return std::nullopt;
  double t = std::trunc(*f);
  // The bound is 2^63. The lower end is allowed because -2^63 fits an int64, the upper end is not
  // because the largest int64 is 2^63 - 1. A cast outside this range would be undefined.
  // Truncation goes toward zero, so -3.9 gives -3.
  if (t < -9.2233720368547758e18 || t >= 9.2233720368547758e18) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

std::int64_t safe_int(const Value& value, std::int64_t fallback) {
  auto i = safe_int_opt(value);
  return i ? *i : fallback;
}

// Numbers are true when non-zero, but a text must be one of five words after stripping and
// lowercasing: the number 2 is true and the text "2" is false. Null, arrays and objects are false.
bool safe_bool(const Value& value) {
  switch (value.type()) {
    case VT::boolean: return value.get<bool>();
    case VT::number_integer: return value.get<std::int64_t>() != 0;
    case VT::number_unsigned: return value.get<std::uint64_t>() != 0;
    case VT::number_float: return value.get<double>() != 0.0;  // NaN is not zero
    case VT::string: {
      auto s = lower_text(strip_text(value.get_ref<const std::string&>()));
      return s == "1" || s == "true" || s == "yes" || s == "y" || s == "ok";
    }
    default: return false;
  }
}

// The upper bound is applied first, so low wins when the bounds cross: clamp(5, 8, 3) first takes
// 3, then returns 8.
double clamp(double value, double low, double high) {
  double upper = value < high ? value : high;  // NaN gives high
  return upper > low ? upper : low;
}

std::string utc_now() { return time::utc_iso_python(); }

// Scalars follow Python's spelling, and strings come back without quotes. The number 3 and the
// text "3" therefore give the same text, and as ids they name the same identity.
std::string value_text(const Value& value) {
  switch (value.type()) {
    case VT::string: return value.get<std::string>();
    case VT::number_integer: return std::to_string(value.get<std::int64_t>());
    case VT::number_unsigned: return std::to_string(value.get<std::uint64_t>());
    case VT::boolean: return value.get<bool>() ? "True" : "False";
    case VT::number_float: return json::python_float_repr(value.get<double>());
    case VT::null: return "None";
    default: return json::dumps(value, json::python_default());
  }
}

std::string strip_text(std::string_view value) { return std::string(text::py_strip(value)); }

std::string lower_text(std::string_view value) { return text::lower(value); }

// ---- rows ----

std::vector<std::string> risk_flag_names(std::uint8_t flags) {
  // The position in this list is the bit number, and the first five must stay in step with the
  // slots of flag_values in measure_row. For example flags 10 (bits 1 and 3) gives
  // "occlusion_lock", "swap_risk".
  static const char* names[] = {"ambiguous_assignment",
                                "occlusion_lock",
                                "occlusion_risk",
                                "swap_risk",
                                "anti_swap_corrected",
                                "high_assignment_cost",
                                "high_kinematic_uncertainty"};
  std::vector<std::string> out;
  for (int b = 0; b < 7; ++b)
    if (flags & (1u << b)) out.emplace_back(names[b]);
  return out;
}

// Alphabetical instead of bit order: flags 18 (bits 1 and 4) gives "anti_swap_corrected" before
// "occlusion_lock".
std::vector<std::string> risk_flag_names_sorted(std::uint8_t flags) {
  auto out = risk_flag_names(flags);
  std::sort(out.begin(), out.end());
  return out;
}

RowMeasures measure_row(const Value& row) {
  const Value *frame = nullptr, *num = nullptr, *x = nullptr, *cx = nullptr, *y = nullptr, *cy = nullptr;
  const Value *qc = nullptr, *source = nullptr, *detection = nullptr, *valid = nullptr, *cost = nullptr, *kin = nullptr;
  // The slot index is the bit that the value sets in m.flags below.
  const Value* flag_values[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
  // One pass over the members: rows are wide and there are many of them.
  for (auto it = row.begin(); it != row.end(); ++it) {
    const std::string& k = it.key();
    const Value* v = &it.value();
    // Switching on the key length rejects most unrelated members without comparing text. A newly
    // read key has to go under the case of its exact length, and into analysis_reads_row_member as
    // well.
    switch (k.size()) {
      case 1:
        if (k[0] == 'x') x = v;
        else if (k[0] == 'y') y = v;
        break;
      case 3:
        if (k == "num") num = v;
        break;
      case 5:
        if (k == "frame") frame = v;
        break;
      case 7:
        if (k == "coord_x") cx = v;
        else if (k == "coord_y") cy = v;
        break;
      case 9:
        if (k == "qc_status") qc = v;
        else if (k == "detection") detection = v;
        else if (k == "swap_risk") flag_values[3] = v;
        break;
      case 14:
        if (k == "occlusion_risk") flag_values[2] = v;
        break;
      case 15:
        if (k == "assignment_cost") cost = v;
        break;
      case 16:
        if (k == "kinematics_valid") valid = v;
        break;
      case 17:
        if (k == "coordinate_source") source = v;
        break;
      case 18:
        if (k == "identity_ambiguity") flag_values[0] = v;
        break;
      case 19:
        if (k == "anti_swap_corrected") flag_values[4] = v;
        break;
      case 21:
        if (k == "occlusion_lock_active") flag_values[1] = v;
        else if (k == "kinematic_uncertainty") kin = v;
        break;
      default: break;
    }
  }
  RowMeasures m;
  // Presence decides which member is used, not readability: a frame that holds null is still
  // chosen over a valid num. The same goes for x over coord_x and y over coord_y below.
  m.frame = frame ? safe_int(*frame) : num ? safe_int(*num) : 0;
  auto fx = safe_float(x ? *x : cx ? *cx : kNull);
  auto fy = safe_float(y ? *y : cy ? *cy : kNull);
  // A position needs both coordinates; with only one readable, xy stays empty.
  if (fx && fy) m.xy = Point{*fx, *fy};
  for (int b = 0; b < 5; ++b)
    if (flag_values[b] && safe_bool(*flag_values[b])) m.flags |= static_cast<std::uint8_t>(1u << b);
  if (cost) m.assignment_cost = safe_float(*cost);
  // The threshold is inclusive, so a cost of exactly 0.72 is flagged. The cost itself is kept for
  // the tracklet mean, whereas kinematic uncertainty leaves only its flag.
  if (m.assignment_cost && *m.assignment_cost >= 0.72) m.flags |= kHighCost;
  if (kin) {
    auto k = safe_float(*kin);
    if (k && *k >= 0.72) m.flags |= kHighKinematic;
  }

  // A missing member and a falsy one such as null or an empty text both become the empty word;
  // anything else is compared stripped and in lower case.
  auto status_text = [](const Value* v) {
    return v && py::truthy(*v) ? lower_text(strip_text(value_text(*v))) : std::string();
  };
  // Only a row with every mark clear is observed; kinematics_valid counts
  // only as a boolean.
  const std::string qc_word = status_text(qc), source_word = status_text(source);
  const std::string detection_word = status_text(detection);
  const bool kinematics_false = valid && valid->is_boolean() && !valid->get<bool>();
  // Whether a position was read is one of the inputs, so this has to come after m.xy is set.
  const std::uint32_t marks =
      track_reader::unmeasured_marks({qc_word, source_word, detection_word, kinematics_false, m.xy.has_value()});
  m.observed = track_reader::measured(marks, track_reader::rule::kAuditObserved);
  return m;
}

// Mirrors the keys used by measure_row, the identity lookups and row_appearance. A key that one of
// them starts to read must be added here too, or this function will deny that it is read.
bool analysis_reads_row_member(std::string_view key) {
  static const std::unordered_set<std::string_view> kRead = {"frame",
                                                             "num",
                                                             "x",
                                                             "y",
                                                             "coord_x",
                                                             "coord_y",
                                                             "qc_status",
                                                             "detection",
                                                             "swap_risk",
                                                             "occlusion_risk",
                                                             "assignment_cost",
                                                             "kinematics_valid",
                                                             "coordinate_source",
                                                             "identity_ambiguity",
                                                             "anti_swap_corrected",
                                                             "occlusion_lock_active",
                                                             "kinematic_uncertainty",
                                                             "identity_id",
                                                             "identityId",
                                                             "track_id",
                                                             "animal_id",
                                                             "mean_gray",
                                                             "std_gray",
                                                             "mean_r",
                                                             "mean_g",
                                                             "mean_b"};
  if (kRead.count(key)) return true;
  // row_appearance reads the first 16 "appearance_<i>".
  constexpr std::string_view prefix = "appearance_";
  // Only one or two characters may follow the prefix, which also keeps the number parsed below
  // from growing past 99.
  if (key.size() <= prefix.size() || key.size() > prefix.size() + 2 || key.substr(0, prefix.size()) != prefix)
    return false;
  int i = 0;
  for (char c : key.substr(prefix.size())) {
    if (c < '0' || c > '9') return false;
    i = i * 10 + (c - '0');
  }
  // row_appearance builds its names with std::to_string, so a padded number never matches there:
  // "appearance_7" and "appearance_15" pass, "appearance_07" and "appearance_16" do not.
  return i < 16 && (key.size() == prefix.size() + 1 || key[prefix.size()] != '0');
}

// This and the next two accessors each run the full pass over the row's members; code that needs
// more than one result should call measure_row once.
bool row_is_observed(const Value& row) { return measure_row(row).observed; }
std::int64_t row_frame(const Value& row) { return measure_row(row).frame; }
std::optional<Point> row_xy(const Value& row) { return measure_row(row).xy; }

std::optional<std::vector<double>> row_appearance(const Value& row) {
  std::vector<double> out;
  // Reading stops at the first missing or unreadable index, so a row with 0, 1 and 3 yields two
  // values. That keeps each value at the position of its own index.
  for (int i = 0; i < 16; ++i) {
    auto it = row.find("appearance_" + std::to_string(i));
    auto v = it == row.end() ? std::nullopt : safe_float(*it);
    if (!v) break;
    out.push_back(*v);
  }
  if (!out.empty()) return out;
  // Used only when not even "appearance_0" could be read.
  for (const char* key : {"mean_gray", "std_gray", "mean_r", "mean_g", "mean_b"}) {
    auto v = safe_float(member(row, key));
    if (!v) continue;
    // Values above 1 are taken to be on a 0 to 255 scale: 128 becomes about 0.502, while 0.4 and 1
    // stay as they are.
    out.push_back(*v > 1 ? *v / 255.0 : *v);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

double distance(const Point& left, const Point& right) { return std::hypot(left.x - right.x, left.y - right.y); }

namespace {
// A side without appearance gives 0, the same as a perfect match, so missing data adds no
// distance. Otherwise only the leading values that both sides have are compared: {0.2, 0.4}
// against {0.5, 0.8} gives sqrt((0.09 + 0.16) / 2), about 0.354. The result is capped at 1.
double rms_distance(const std::optional<std::vector<double>>& a, const std::optional<std::vector<double>>& b) {
  if (!a || !b) return 0.0;
  // dim is at least 1, because row_appearance and Appearance::values return nothing rather than an
  // empty list; the division below depends on that.
  std::size_t dim = std::min(a->size(), b->size());
  double sum = 0.0;
  for (std::size_t i = 0; i < dim; ++i) sum += ((*a)[i] - (*b)[i]) * ((*a)[i] - (*b)[i]);
  return std::min(1.0, std::sqrt(sum / static_cast<double>(dim)));
}
}  // namespace

double appearance_distance(const Value& left, const Value& right) {
  return rms_distance(row_appearance(left), row_appearance(right));
}

// A row with a source is read from its JSON, and only a row without one uses the packed
// appearance, so rows of both kinds can be compared with each other.
double appearance_distance(const Row& left, const Row& right) {
  auto of = [](const Row& r) { return r.source ? row_appearance(*r.source) : r.appearance.values(); };
  return rms_distance(of(left), of(right));
}

// ---- appearance ----

namespace {
constexpr double kCountScale = 1e7;
// -0.0, which the identity runtime writes for a value that rounds to
// nothing from below; no count within reach is this one.
constexpr std::int32_t kNegativeZeroCount = std::numeric_limits<std::int32_t>::min();

// The value's count of 1e-7 when it reads back as the very same double.
std::optional<std::int32_t> count_of(double v) {
  // This has to come first: -0.0 would otherwise round to count 0, pass the equality test below
  // because -0.0 equals 0.0, and lose its sign.
  if (v == 0.0 && std::signbit(v)) return kNegativeZeroCount;
  const double c = std::nearbyint(v * kCountScale);
  // Written as a negation so that NaN, which fails both comparisons, is refused too. The strict
  // lower bound keeps the smallest int32 free for kNegativeZeroCount. Values up to about 214.748
  // in size fit.
  if (!(c > -2147483648.0 && c < 2147483648.0)) return std::nullopt;
  const auto n = static_cast<std::int32_t>(c);
  // The division must be the same one that Appearance::values does, since this test is what makes
  // packing lossless. 0.1234567 becomes 1234567 and reads back equal; one third becomes 3333333,
  // reads back as 0.3333333 and is refused.
  if (static_cast<double>(n) / kCountScale != v) return std::nullopt;
  return n;
}
}  // namespace

namespace {
// Set in the head word when the values are stored as full doubles. It lies just above the low
// byte, which holds the number of values.
constexpr std::uint64_t kWide = 1u << 8;
}  // namespace

// Size in 64-bit words, head included. Counts go two to a word, rounded up: five values take 1 + 3
// = 4 words as counts and 1 + 5 = 6 as doubles.
std::size_t Appearance::words(std::uint64_t head) {
  const std::size_t n = head & 0xFF;
  return 1 + ((head & kWide) ? n : (n + 1) / 2);
}

// Packs all values as counts or all as doubles; a single value that count_of refuses switches the
// whole set to doubles. Values past kMax are dropped, and an empty list is held like no list, with
// held_ left null.
Appearance::Appearance(const std::optional<std::vector<double>>& values) {
  if (!values) return;
  const std::size_t n = std::min(values->size(), kMax);
  if (n == 0) return;
  std::int32_t counts[kMax];
  bool counted = true;
  for (std::size_t i = 0; i < n && counted; ++i) {
    const auto c = count_of((*values)[i]);
    if (c) counts[i] = *c;
    else counted = false;
  }
  const std::uint64_t head = n | (counted ? 0 : kWide);
  // make_unique zeroes the words, so the unused half word after an odd number of counts is zero.
  held_ = std::make_unique<std::uint64_t[]>(words(head));
  held_[0] = head;
  if (counted) std::memcpy(held_.get() + 1, counts, n * sizeof(std::int32_t));
  else std::memcpy(held_.get() + 1, values->data(), n * sizeof(double));
}

Appearance::Appearance(const Appearance& other) {
  if (!other.held_) return;
  const std::size_t w = words(other.held_[0]);
  held_ = std::make_unique<std::uint64_t[]>(w);
  std::copy_n(other.held_.get(), w, held_.get());
}

Appearance& Appearance::operator=(const Appearance& other) {
  // The copy is completed before this object changes, so a failed allocation leaves the old values
  // in place. The temporary must bind to a move assignment; without one this line would call
  // itself forever.
  if (this != &other) *this = Appearance(other);
  return *this;
}

// Returns the stored doubles bit for bit, or rebuilds them from counts with the division that
// count_of has already checked. The test for zero size comes before held_ is read, as held_ is
// null for an empty appearance.
std::optional<std::vector<double>> Appearance::values() const {
  const std::size_t n = size();
  if (n == 0) return std::nullopt;
  std::vector<double> out(n);
  if (held_[0] & kWide) {
    std::memcpy(out.data(), held_.get() + 1, n * sizeof(double));
    return out;
  }
  std::int32_t counts[kMax];
  std::memcpy(counts, held_.get() + 1, n * sizeof(std::int32_t));
  for (std::size_t i = 0; i < n; ++i)
    out[i] = counts[i] == kNegativeZeroCount ? -0.0 : static_cast<double>(counts[i]) / kCountScale;
  return out;
}

// ---- rows by identity ----

ByIdentity::Entry* ByIdentity::find(const std::string& id) {
  // index_ stores positions in entries, not addresses, so entries must not be reordered or erased
  // from without rebuilding it.
  auto it = index_.find(id);
  return it == index_.end() ? nullptr : &entries[it->second];
}

const ByIdentity::Entry* ByIdentity::find(const std::string& id) const {
  auto it = index_.find(id);
  return it == index_.end() ? nullptr : &entries[it->second];
}

// Finds the entry or appends an empty one, so entries keep the order in which ids were first seen.
// The size taken before the append is the position that the new entry will have.
ByIdentity::Entry& ByIdentity::get(const std::string& id) {
  auto [it, added] = index_.try_emplace(id, entries.size());
  if (added) entries.push_back(Entry{id, {}, nullptr, {}});
  return entries[it->second];
}

// Callers keep the returned address in their row lists, so storage_ must be a container whose
// elements stay put when it grows. The same holds for moves_ in add_move.
Row* ByIdentity::add_row(Row row) {
  storage_.push_back(std::move(row));
  return &storage_.back();
}

// Moving a vector hands over its buffer, so pointers already taken to these rows stay valid and
// the rows live as long as this object.
void ByIdentity::adopt_rows(std::vector<Row>&& rows) { adopted_.push_back(std::move(rows)); }

const RowMove* ByIdentity::add_move(RowMove move) {
  moves_.push_back(std::move(move));
  return &moves_.back();
}

namespace {

// Stable, so rows that share a frame keep their document order. split_tracklets relies on the
// ascending frames.
void sort_by_frame(RowList& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const Row* a, const Row* b) { return a->frame < b->frame; });
}

// The row points at its JSON source instead of copying it, so the document must outlive the row.
// holder is the position of the entry whose list the row goes into, which can differ from the
// row's own identity_id.
Row make_row(const Value& source, const RowMeasures& m, Value identity_id, std::size_t holder) {
  Row r;
  r.source = &source;
  r.identity_id = std::move(identity_id);
  r.frame = m.frame;
  r.xy = m.xy;
  r.flags = m.flags;
  r.assignment_cost = m.assignment_cost;
  r.holder = static_cast<std::uint32_t>(holder);
  return r;
}

}  // namespace

// Reads the "identities" list first and turns to a flat "track_data" list only when that yielded
// no entry. Observed rows become Row objects sorted by frame; the others are kept just as frame
// and pointer. The result points into the artifact, which must outlive it. A document that is not
// an object throws.
ByIdentity identity_rows_from_artifact(const Value& artifact) {
  namespace tr = track_reader;
  if (!artifact.is_object()) throw std::invalid_argument("the track document is not a JSON object");
  ByIdentity by;
  // An id counts only when it is set; a row's own id wins over its entry's.
  auto set = [](const Value& v) { return py::truthy(v); };
  const std::span<const std::string_view> row_keys(tr::kRowIdentityKeys);
  if (member(artifact, "identities").is_array()) {
    tr::for_each_identity(artifact, [&](const Value& entry) {
      const Value* named = tr::identity_member(entry, tr::kEntryIdentityKeys, set);
      std::string id = strip_text(named ? value_text(*named) : std::string());
      // The number comes from the identities held so far: with one already in place, an unnamed
      // entry becomes "identity_2".
      if (id.empty()) id = "identity_" + std::to_string(by.size() + 1);
      const Value& rows = tr::identity_rows(entry, true);
      static const Value kEmptyArray = Value::array();
      // Missing, null or empty rows still create an identity, one with no rows. A non-empty value
      // that is not an array skips the entry before by.get, so no identity is made for it.
      const Value& list = py::truthy(rows) ? rows : kEmptyArray;
      if (!list.is_array()) return;
      auto& e = by.get(id);
      const std::size_t holder = by.index_of(e);
      // When an id occurs twice, the later entry replaces the rows of the earlier one but keeps
      // its place in the order.
      e.rows.clear();
      e.unobserved.clear();
      e.source_entry = &entry;
      tr::for_each_row(list, [&](const Value& row) {
        RowMeasures m = measure_row(row);
        if (!m.observed) {
          e.unobserved.emplace_back(m.frame, &row);
          return;
        }
        // Within an entry only the first two row keys can override the entry's id; the flat layout
        // below accepts every row key. The row stays in this entry's list even when its own id
        // differs.
        const Value* own = tr::identity_member(row, row_keys.first(2), set);
        e.rows.push_back(by.add_row(make_row(row, m, own ? *own : Value(id), holder)));
      });
    });
    if (by.size() > 0) {
      for (auto& e : by.entries) sort_by_frame(e.rows);
      return by;
    }
  }

  // A document of one track: each row names its identity, else the primary one.
  const Value& flat = member(artifact, "track_data");
  if (!py::truthy(flat) || !flat.is_array()) return by;
  const Value& primary = member(artifact, "primaryIdentityId");
  // Unobserved rows wait here until the pass is over, because the first observed row of their
  // identity may come later in the list.
  std::vector<std::pair<std::string, std::pair<std::int64_t, const Value*>>> gaps;
  tr::for_each_row(flat, [&](const Value& row) {
    RowMeasures m = measure_row(row);
    const Value* own = tr::identity_member(row, row_keys, set);
    std::string id = own ? value_text(*own) : std::string();
    // The fallback order is the row's own id, then primaryIdentityId, then "identity_1".
    if (id.empty()) id = py::truthy(primary) ? value_text(primary) : "identity_1";
    if (!m.observed) {
      gaps.push_back({std::move(id), {m.frame, &row}});
      return;
    }
    auto& e = by.get(id);
    e.rows.push_back(by.add_row(make_row(row, m, Value(id), by.index_of(e))));
  });
  // Gap rows follow their identity but never make one of their own.
  for (auto& [id, gap] : gaps)
    if (auto* e = by.find(id)) e->unobserved.push_back(gap);
  for (auto& e : by.entries) sort_by_frame(e.rows);
  return by;
}

// Needs a row with a source; for one without, the caller passes the base object to the overload
// below.
Value row_object(const Row& row) { return row_object(*row.source, row); }

Value row_object(Value out, const Row& row) {
  out["identity_id"] = row.identity_id;
  // A moved row gets its new id under all four spellings, so no reader that prefers another key
  // still finds the old one. This also overrides the identity_id written just above.
  if (row.move) {
    for (const char* key : {"identity_id", "identityId", "track_id", "animal_id"}) out[key] = row.move->to;
    out["identity_correction_applied"] = true;
    out["identity_correction_operation_id"] = row.move->operation_id;
  }
  return out;
}

// ---- tracklets ----

std::string tracklet_id_text(const std::string& identity_id, std::int64_t ordinal) {
  // Pads to at least three digits: ordinal 7 of "A" gives "A:t007", and 1234 gives "A:t1234".
  std::string digits = std::to_string(ordinal);
  if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
  return identity_id + ":t" + digits;
}

// Rows must be non-empty and in frame order, since the start and end come straight from the first
// and last row.
Tracklet summarize_tracklet(const std::string& identity_id, RowList rows, std::int64_t ordinal) {
  Tracklet t;
  t.tracklet_id = tracklet_id_text(identity_id, ordinal);
  t.identity_id = identity_id;
  t.start_frame = rows.front()->frame;
  t.end_frame = rows.back()->frame;
  t.row_count = static_cast<std::int64_t>(rows.size());
  // Both ends count, so frames 10 to 14 last 5 frames, even if row_count is lower because of gaps
  // inside.
  t.duration_frames = std::max<std::int64_t>(0, t.end_frame - t.start_frame + 1);
  t.start = rows.front()->xy;
  t.end = rows.back()->xy;
  std::vector<std::int64_t> risky;
  double sum = 0.0;
  std::size_t costs = 0;
  for (const Row* r : rows) {
    if (r->flags) risky.push_back(r->frame);
    if (r->assignment_cost) {
      sum += *r->assignment_cost;
      ++costs;
    }
  }
  // The mean covers only the rows that carry a cost; with none it stays unset and is published as
  // null.
  if (costs) t.mean_assignment_cost = sum / static_cast<double>(costs);
  std::sort(risky.begin(), risky.end());
  risky.erase(std::unique(risky.begin(), risky.end()), risky.end());
  // Counted after duplicates are removed but before the list is cut, so the count can exceed the
  // 50 lowest frames kept in risk_frames.
  t.risk_frame_count = static_cast<std::int64_t>(risky.size());
  if (risky.size() > 50) risky.resize(50);
  t.risk_frames = std::move(risky);
  // The move comes last because everything above still reads rows.
  t.rows = std::move(rows);
  return t;
}

namespace {

Value point_json(const std::optional<Point>& p) { return p ? Value::array({p->x, p->y}) : Value(); }

}  // namespace

std::vector<Tracklet> split_tracklets(const std::string& identity_id, const RowList& rows,
                                      std::int64_t max_internal_gap_frames) {
  std::vector<Tracklet> out;
  if (rows.empty()) return out;
  // The limit applies to the difference between frame numbers, and 1 means consecutive frames.
  // With limit 3, frames 1, 2, 5, 9 differ by 1, 3 and 4, giving one tracklet for 1 to 5 and
  // another for 9.
  const std::int64_t limit = std::max<std::int64_t>(1, max_internal_gap_frames);
  RowList run{rows.front()};
  for (std::size_t i = 1; i < rows.size(); ++i) {
    if (rows[i]->frame - run.back()->frame > limit) {
      out.push_back(summarize_tracklet(identity_id, std::move(run), static_cast<std::int64_t>(out.size()) + 1));
      // Puts the moved-from list back into a known empty state before it is filled again.
      run.clear();
    }
    run.push_back(rows[i]);
  }
  // run holds at least one row here, so the precondition of summarize_tracklet is met.
  out.push_back(summarize_tracklet(identity_id, std::move(run), static_cast<std::int64_t>(out.size()) + 1));
  return out;
}

// The rows themselves are left out; a missing position or mean cost is written as null.
Value published_tracklet(const Tracklet& t) {
  Value o = Value::object();
  o["trackletId"] = t.tracklet_id;
  o["identityId"] = t.identity_id;
  o["startFrame"] = t.start_frame;
  o["endFrame"] = t.end_frame;
  o["rowCount"] = t.row_count;
  o["durationFrames"] = t.duration_frames;
  o["start"] = point_json(t.start);
  o["end"] = point_json(t.end);
  o["meanAssignmentCost"] = t.mean_assignment_cost ? Value(*t.mean_assignment_cost) : Value();
  o["riskFrameCount"] = t.risk_frame_count;
  o["riskFrames"] = t.risk_frames;
  return o;
}

// Average movement per frame across up to four rows, at the end or at the start of the list. Only
// the two outer rows count: x going from 0 to 8 between frames 10 and 14 gives 2. If either lacks
// a position there is no result.
std::optional<Point> velocity_near_end(const RowList& rows, bool from_end) {
  if (rows.size() < 2) return std::nullopt;
  const std::size_t n = std::min<std::size_t>(4, rows.size());
  const Row* first = from_end ? rows[rows.size() - n] : rows.front();
  const Row* last = from_end ? rows.back() : rows[n - 1];
  if (!first->xy || !last->xy) return std::nullopt;
  // At least 1, so two rows with the same frame do not divide by zero.
  const double gap = static_cast<double>(std::max<std::int64_t>(1, std::llabs(last->frame - first->frame)));
  return Point{(last->xy->x - first->xy->x) / gap, (last->xy->y - first->xy->y) / gap};
}

const Tracklet* TrackletIndex::find(const std::string& id) const {
  auto it = by_id.find(id);
  return it == by_id.end() ? nullptr : &items[it->second];
}

TrackletIndex tracklets_by_id(const ByIdentity& by_identity, std::int64_t max_internal_gap_frames) {
  TrackletIndex index;
  for (const auto& e : by_identity.entries) {
    for (auto& t : split_tracklets(e.id, e.rows, max_internal_gap_frames)) {
      // Items follow the order of the entries and, within one, the ordinal. If an id does come up
      // again, the later tracklet takes over the earlier one's place, so by_id and items stay in
      // step.
      auto [it, added] = index.by_id.try_emplace(t.tracklet_id, index.items.size());
      if (added) index.items.push_back(std::move(t));
      else index.items[it->second] = std::move(t);
    }
  }
  return index;
}

}  // namespace zorvela::identity_audit
