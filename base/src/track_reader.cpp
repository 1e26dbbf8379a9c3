#include "base/track_reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <span>
#include <unordered_map>

#include "base/atomic_file.h"
#include "base/large_files.h"
#include "base/pyvalue.h"
#include "base/text.h"
#include "base/utf8.h"

namespace zorvela::track_reader {

using json::Value;

std::uint64_t index_content_check(std::string_view bytes) {
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ bytes.size();
  auto mix = [&h](std::uint64_t w) {
    h ^= w;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 29;
  };
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, bytes.data() + i, 8);
    mix(w);
  }
  std::uint64_t tail = 0;
  std::memcpy(&tail, bytes.data() + i, bytes.size() - i);
  mix(tail);
  return h;
}

namespace {

// ---- Values as the page has always read them ----

// One member of a row, from a JSON row or a legacy row's text.
struct Field {
  enum Kind { Absent, Null, Bool, Number, Text, List, Other } kind = Absent;
  double number = 0;
  bool boolean = false;
  std::string text;               // Text; Other: the value's JSON text
  std::vector<std::string> list;  // List: its items as text
};

std::optional<double> parse_decimal(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (text::iequals(body, "inf") || text::iequals(body, "infinity") || text::iequals(body, "nan")) return std::nullopt;
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  bool negative_exponent = false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) negative_exponent = body[i++] == '-';
    std::size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  double v = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    if (!negative_exponent) return std::nullopt;  // overflow: infinite
    v = 0;                                        // underflow reads as zero
  } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  if (!std::isfinite(v)) return std::nullopt;
  return negative ? -v : v;
}

// Number(v) of the page's script.
double js_number(const Field& f) {
  switch (f.kind) {
    case Field::Null: return 0;
    case Field::Bool: return f.boolean ? 1 : 0;
    case Field::Number: return f.number;
    case Field::Text: {
      const std::string_view t = text::trim_view(f.text);
      if (t.empty()) return 0;
      if (t == "Infinity" || t == "+Infinity") return HUGE_VAL;
      if (t == "-Infinity") return -HUGE_VAL;
      if (auto v = parse_decimal(t)) return *v;
      return std::nan("");
    }
    default: return std::nan("");
  }
}

// The page's position number: null, "", booleans and absent members are none.
double position_number(const Field& f) {
  if (f.kind == Field::Absent || f.kind == Field::Null || f.kind == Field::Bool) return std::nan("");
  if (f.kind == Field::Text && f.text.empty()) return std::nan("");
  return js_number(f);
}

Field json_field(const Value& row, std::string_view key) {
  Field f;
  auto it = row.find(key);
  if (it == row.end()) return f;
  const Value& v = *it;
  if (v.is_null()) f.kind = Field::Null;
  else if (v.is_boolean()) f.kind = Field::Bool, f.boolean = v.get<bool>();
  else if (v.is_number()) f.kind = Field::Number, f.number = v.get<double>();
  else if (v.is_string()) f.kind = Field::Text, f.text = v.get_ref<const std::string&>();
  else if (v.is_array()) {
    f.kind = Field::List;
    for (const Value& item : v) {
      if (item.is_string()) f.list.push_back(item.get_ref<const std::string&>());
      else if (item.is_null()) f.list.emplace_back("null");
      else f.list.push_back(json::dumps(item, json::strict_compact()));
    }
  } else {
    f.kind = Field::Other, f.text = json::dumps(v, json::strict_compact());
  }
  return f;
}

// The code point of up to `most` digits of `base` at s[i] (at least `least`),
// i set past them; nullopt (i unchanged) where too few digits stand there.
std::optional<char32_t> escape_digits(std::string_view s, std::size_t& i, int base, int least, int most) {
  std::uint32_t cp = 0;
  std::size_t j = i;
  for (; j < s.size() && static_cast<int>(j - i) < most; ++j) {
    const char c = s[j];
    const int d = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : 99;
    if (d >= base) break;
    cp = cp * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(d);
  }
  if (static_cast<int>(j - i) < least || cp > 0x10FFFF) return std::nullopt;
  i = j;
  return static_cast<char32_t>(cp);
}

// A quoted literal at s[i] (either quote), its end set past the closing
// quote, its escapes read as Python reads them: the row writer keeps line
// breaks as \n and a container's repr holds \xNN, and an escape read as its
// letter alone changes the text.
std::string quoted(std::string_view s, std::size_t& i) {
  const char q = s[i++];
  std::string out;
  while (i < s.size() && s[i] != q) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out.push_back(s[i++]);
      continue;
    }
    const char e = s[i + 1];
    i += 2;
    std::optional<char32_t> cp;
    switch (e) {
      case '\n': continue;  // a continued line
      case 'a': out.push_back('\a'); continue;
      case 'b': out.push_back('\b'); continue;
      case 'f': out.push_back('\f'); continue;
      case 'n': out.push_back('\n'); continue;
      case 'r': out.push_back('\r'); continue;
      case 't': out.push_back('\t'); continue;
      case 'v': out.push_back('\v'); continue;
      case 'x': cp = escape_digits(s, i, 16, 2, 2); break;
      case 'u': cp = escape_digits(s, i, 16, 4, 4); break;
      case 'U': cp = escape_digits(s, i, 16, 8, 8); break;
      default:
        if (e >= '0' && e <= '7') {
          --i;
          cp = escape_digits(s, i, 8, 1, 3);
        } else if (e == '\\' || e == '\'' || e == '"') {
          out.push_back(e);
          continue;
        } else {
          // Python keeps an escape it does not know as written.
          out.push_back('\\');
          --i;
          continue;
        }
    }
    if (cp) {
      utf8::append(out, *cp);
    } else {
      out.push_back('\\');
      out.push_back(e);
    }
  }
  if (i < s.size()) ++i;
  return out;
}

// One past the end of the list item at s[i]: the next ',' or `close` outside
// quotes and brackets (an item such as np.str_('a, b') or [1, 2] is one
// item), or the text's end. Always past i.
std::size_t item_end(std::string_view s, std::size_t i, char close) {
  const std::size_t start = i;
  int depth = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\'' || c == '"') {
      (void)quoted(s, i);
      continue;
    }
    if (depth == 0 && (c == ',' || c == close)) break;
    if (c == '(' || c == '[' || c == '{') ++depth;
    else if ((c == ')' || c == ']' || c == '}') && depth > 0) --depth;
    ++i;
  }
  return std::max(i, start + 1);
}

// A NumPy scalar's value text: np.<type>(v) is v (NumPy 2 writes np.float32,
// np.int64, np.str_ ... as well as np.float64), np.True_ and np.False_ are
// True and False; any other text as it stands.
std::string_view numpy_inner(std::string_view t) {
  t = text::trim_view(t);
  if (t == "np.True_") return "True";
  if (t == "np.False_") return "False";
  if (t.size() < 5 || t.substr(0, 3) != "np." || t.back() != ')') return t;
  std::size_t open = 3;
  while (open < t.size() && (std::isalnum(static_cast<unsigned char>(t[open])) || t[open] == '_')) ++open;
  if (open == 3 || open >= t.size() || t[open] != '(') return t;
  // Untrimmed: each reader takes white space inside the parentheses as it
  // always has (the overlay's numbers refuse it).
  return t.substr(open + 1, t.size() - open - 2);
}

// Past the white space (Python's, any character of it) at i.
std::size_t skip_space(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!text::is_py_space(c)) break;
      ++i;
      continue;
    }
    std::size_t j = i;
    if (!text::is_py_space(text::next_replacing(s, j))) break;
    i = j;
  }
  return i;
}

// One member of a legacy row: its key, and its value from `at` up to the next
// ',' or '}' of the row's top level (`value`, white space trimmed).
struct LegacyMember {
  std::string key;
  std::size_t at = 0;
  std::string_view value;
};

// The members of a legacy row, in order: a single-quoted key directly followed
// by ':' counts only where keys stand, at the row's top level; quoted texts and
// bracketed values are stepped over whole, so a "'x':" inside them is no key.
std::vector<LegacyMember> legacy_members(std::string_view row) {
  std::vector<LegacyMember> out;
  std::size_t i = 0;
  bool opened = false;  // past the row's own opening brace
  while (i < row.size()) {
    const char c = row[i];
    if (c == '\'' || c == '"') {
      const std::size_t start = i;
      std::string key = quoted(row, i);
      const bool closed = i - start >= 2 && row[i - 1] == c;
      if (c == '\'' && closed && i - start > 2 && i < row.size() && row[i] == ':') {
        const std::size_t v = skip_space(row, i + 1);
        const std::size_t end = v < row.size() ? item_end(row, v, '}') : v;
        out.push_back({std::move(key), v, text::trim_view(row.substr(v, end - v))});
        i = end;
      }
      continue;
    }
    if (c == '{' && !opened) {
      opened = true;
      ++i;
    } else if (c == '(' || c == '[' || c == '{') {
      i = item_end(row, i, '}');
    } else {
      ++i;
    }
  }
  return out;
}

// The last member under `key` (a repeated key holds its last value, as in
// Python), or none.
const LegacyMember* legacy_member(const std::vector<LegacyMember>& members, std::string_view key) {
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (it->key == key) return &*it;
  return nullptr;
}

Field literal_atom(std::string_view t) {
  Field f;
  t = numpy_inner(t);
  if (t == "None") f.kind = Field::Null;
  else if (t == "True" || t == "False") f.kind = Field::Bool, f.boolean = t == "True";
  else if (t == "nan") f.kind = Field::Number, f.number = std::nan("");
  else if (t == "inf" || t == "-inf") f.kind = Field::Number, f.number = t[0] == '-' ? -HUGE_VAL : HUGE_VAL;
  else if (auto v = parse_decimal(t)) f.kind = Field::Number, f.number = *v;
  else f.kind = Field::Other, f.text = std::string(t);
  return f;
}

// A list item's text: a quoted text without its quotes, a NumPy scalar's
// value without its wrapper (np.str_('jump') is "jump"), else as it stands.
std::string list_item(std::string_view t) {
  t = text::trim_view(t);
  if (t.size() > 4 && t.substr(0, 3) == "np." && t.back() == ')') {
    const std::size_t open = t.find('(');
    if (open != std::string_view::npos) t = text::trim_view(t.substr(open + 1, t.size() - open - 2));
  }
  if (!t.empty() && (t[0] == '\'' || t[0] == '"')) {
    std::size_t at = 0;
    return quoted(t, at);
  }
  return std::string(t);
}

// The trackers' own row text: "'key': value" of a Python dictionary literal.
Field legacy_field(std::string_view row, const std::vector<LegacyMember>& members, std::string_view key) {
  Field f;
  const LegacyMember* m = legacy_member(members, key);
  if (!m || m->value.empty()) return f;
  std::size_t i = m->at;
  // np.str_('missing') is the text 'missing'.
  const std::string_view inner = numpy_inner(m->value);
  if (inner.data() != m->value.data() && !inner.empty() && (inner[0] == '\'' || inner[0] == '"'))
    i = static_cast<std::size_t>(inner.data() - row.data());
  if (row[i] == '\'' || row[i] == '"') {
    f.kind = Field::Text;
    f.text = quoted(row, i);
    return f;
  }
  if (row[i] == '[' || row[i] == '(') {
    f.kind = Field::List;
    const char close = row[i] == '[' ? ']' : ')';
    ++i;
    while (i < row.size() && row[i] != close) {
      if (row[i] == ' ' || row[i] == ',') {
        ++i;
        continue;
      }
      const std::size_t end = item_end(row, i, close);
      f.list.push_back(list_item(row.substr(i, end - i)));
      i = end;
    }
    return f;
  }
  return literal_atom(m->value);
}

// A row as either form: a JSON object, or a legacy row's text.
struct RowSource {
  RowSource(const Value* json_row, std::string_view legacy_row)
      : json(json_row),
        legacy(legacy_row),
        members(json_row ? std::vector<LegacyMember>{} : legacy_members(legacy_row)) {}
  const Value* json = nullptr;
  std::string_view legacy;
  std::vector<LegacyMember> members;  // read once: the index asks each row for some 30 members
  Field operator()(std::string_view key) const {
    return json ? json_field(*json, key) : legacy_field(legacy, members, key);
  }
};

constexpr std::string_view kPositions[][2] = {{"display_x", "display_y"},
                                              {"body_center_x", "body_center_y"},
                                              {"analysis_x", "analysis_y"},
                                              {"coord_x", "coord_y"},
                                              {"x", "y"},
                                              {"head_x", "head_y"}};

// The members the index reads of each row while it is built.
constexpr std::string_view kIndexKeys[] = {"num",
                                           "frame",
                                           "time",
                                           "detection",
                                           "coordinate_source",
                                           "display_x",
                                           "display_y",
                                           "body_center_x",
                                           "body_center_y",
                                           "analysis_x",
                                           "analysis_y",
                                           "coord_x",
                                           "coord_y",
                                           "x",
                                           "y",
                                           "head_x",
                                           "head_y",
                                           "tail_x",
                                           "tail_y",
                                           "tail_tip_x",
                                           "tail_tip_y",
                                           "qc_status",
                                           "qc_reasons",
                                           "qc_suspect",
                                           "identity_ambiguity",
                                           "occlusion_risk",
                                           "swap_risk",
                                           "occlusion_lock_active",
                                           "reacquired_after_gap",
                                           "kinematics_valid"};

// The first pair of a row's position members that holds a point.
std::optional<std::pair<double, double>> row_point(const RowSource& row) {
  for (const auto& pair : kPositions) {
    const double x = position_number(row(pair[0]));
    const double y = position_number(row(pair[1]));
    if (std::isfinite(x) && std::isfinite(y)) return std::make_pair(x, y);
  }
  return std::nullopt;
}

// The farthest frame number a row may hold, either way: the difference of
// two frames, and a frame less the track's base, stay whole 64-bit numbers.
constexpr double kFarthestFrame = 9.0e15;

// The file's frame number of a row: "num", an integer; none otherwise.
std::optional<std::int64_t> row_num(const RowSource& row) {
  const double n = js_number(row("num"));
  if (!std::isfinite(n) || n != std::trunc(n) || std::fabs(n) > kFarthestFrame) return std::nullopt;
  return static_cast<std::int64_t>(n);
}

// Whether the row counts the video's first frame as 0 (its "num", else its
// "frame", at or below 0).
bool numbers_from_zero(const RowSource& row) {
  Field f = row("num");
  if (f.kind == Field::Absent || f.kind == Field::Null) f = row("frame");
  if (f.kind == Field::Absent || f.kind == Field::Null || (f.kind == Field::Text && f.text.empty())) return false;
  return js_number(f) <= 0;
}

// String(v) of the page's script for a number.
std::string js_number_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Infinity" : "Infinity";
  if (v == 0) return "0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (s[0] == '-') {
    out.push_back('-');
    s.remove_prefix(1);
  }
  const std::size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e))
    if (c != '.') digits.push_back(c);
  const int exponent = std::atoi(std::string(s.substr(e + 1)).c_str());
  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out += digits.substr(0, static_cast<std::size_t>(n));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out += digits.substr(0, 1);
    if (k > 1) out += "." + digits.substr(1);
    out += 'e';
    out += n - 1 < 0 ? '-' : '+';
    out += std::to_string(std::abs(n - 1));
  }
  return out;
}

std::string field_text(const Field& f) {
  switch (f.kind) {
    case Field::Absent:
    case Field::Null: return "";
    case Field::Bool: return f.boolean ? "true" : "false";
    case Field::Number: return js_number_text(f.number);
    case Field::Text:
    case Field::Other: return f.text;
    case Field::List: {
      std::string out;
      for (std::size_t i = 0; i < f.list.size(); ++i) out += (i ? "," : "") + f.list[i];
      return out;
    }
  }
  return "";
}

// The reasons joined by ";": a list's items, or a text's ", " parts.
std::string reasons_text(const Field& f) {
  if (f.kind == Field::List) {
    std::string out;
    for (std::size_t i = 0; i < f.list.size(); ++i) out += (i ? ";" : "") + f.list[i];
    return out;
  }
  const std::string t = field_text(f);
  std::string out;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == ',') {
      out.push_back(';');
      while (i + 1 < t.size() && (t[i + 1] == ' ' || t[i + 1] == '\t' || t[i + 1] == '\n' || t[i + 1] == '\r')) ++i;
    } else {
      out.push_back(t[i]);
    }
  }
  return out;
}

std::optional<double> finite(const Field& f) {
  if (f.kind != Field::Number || !std::isfinite(f.number)) return std::nullopt;
  return f.number;
}

Row compact_row(const RowSource& src, std::int64_t frame, std::uint32_t identity) {
  Row r;
  r.frame = frame;
  r.identity = identity;
  const Field status = src("qc_status");
  // The review reads the words as they stand.
  auto word = [](const Field& f) { return f.kind == Field::Text ? std::string_view(f.text) : std::string_view(); };
  const Field detection = src("detection"), source = src("coordinate_source");
  const auto at = row_point(src);
  const std::uint32_t marks = unmeasured_marks({word(status), word(source), word(detection), false, at.has_value()});
  if (measured(marks, rule::kReviewShown)) {
    r.placed = true;
    r.x = at->first;
    r.y = at->second;
  }
  if (marks & kStatusMissing) r.flags |= kMarkedMissing;
  static constexpr std::string_view keys[] = {"qc_suspect", "identity_ambiguity",    "occlusion_risk",
                                              "swap_risk",  "occlusion_lock_active", "reacquired_after_gap"};
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    const Field f = src(keys[i]);
    if (f.kind == Field::Bool && f.boolean) r.flags |= 1u << i;
  }
  const Field kin = src("kinematics_valid");
  if (kin.kind == Field::Bool && !kin.boolean) r.flags |= kKinematicsInvalid;
  r.qc_status = field_text(status);
  r.qc_reasons = reasons_text(src("qc_reasons"));
  r.head_x = finite(src("head_x"));
  r.head_y = finite(src("head_y"));
  r.tail_x = finite(src("tail_x"));
  r.tail_y = finite(src("tail_y"));
  if (!r.tail_x && !r.tail_y) {
    r.tail_x = finite(src("tail_tip_x"));
    r.tail_y = finite(src("tail_tip_y"));
  }
  return r;
}

// ---- The index ----

struct Fingerprint {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::uint64_t inode = 0, device = 0;
  std::uint64_t edges = 0;  // a hash of the first and last 4 KiB
  bool operator==(const Fingerprint&) const = default;
};

// One row: where it lies and its compact values, so that the review and the
// export read the index alone; the bytes are there for readers of whole rows.
struct Entry {
  std::int64_t frame = 0;  // the file's own number
  std::uint64_t begin = 0;
  std::uint32_t length = 0;
  std::uint32_t bits = 0;  // RowFlag bits, then kPlaced and which of head and tail are there
  double x = 0, y = 0, head_x = 0, head_y = 0, tail_x = 0, tail_y = 0;
  std::uint32_t qc_status = 0, qc_reasons = 0;  // into the index's texts
};
static_assert(sizeof(Entry) == 80);
constexpr std::uint32_t kPlaced = 1u << 16, kHeadX = 1u << 17, kHeadY = 1u << 18, kTailX = 1u << 19, kTailY = 1u << 20;

// The few distinct texts of the rows' status and reasons, each kept once.
struct Texts {
  std::vector<std::string> list{""};
  std::unordered_map<std::string, std::uint32_t> ids{{"", 0}};
  std::uint32_t id(const std::string& t) {
    auto [it, fresh] = ids.emplace(t, static_cast<std::uint32_t>(list.size()));
    if (fresh) list.push_back(t);
    return it->second;
  }
};

Entry entry_of(const Row& r, std::int64_t num, std::uint64_t begin, std::uint64_t end, Texts& texts) {
  Entry e;
  e.frame = num;
  e.begin = begin;
  e.length = static_cast<std::uint32_t>(std::min<std::uint64_t>(end - begin, UINT32_MAX));
  e.bits = r.flags | (r.placed ? kPlaced : 0);
  e.x = r.x;
  e.y = r.y;
  auto put = [&](const std::optional<double>& v, double& to, std::uint32_t bit) {
    if (v) to = *v, e.bits |= bit;
  };
  put(r.head_x, e.head_x, kHeadX);
  put(r.head_y, e.head_y, kHeadY);
  put(r.tail_x, e.tail_x, kTailX);
  put(r.tail_y, e.tail_y, kTailY);
  e.qc_status = texts.id(r.qc_status);
  e.qc_reasons = texts.id(r.qc_reasons);
  return e;
}

Row row_of(const Entry& e, std::int64_t base, std::uint32_t identity, const std::vector<std::string>& texts) {
  Row r;
  r.frame = e.frame - base;
  r.identity = identity;
  r.placed = e.bits & kPlaced;
  r.x = e.x;
  r.y = e.y;
  r.flags = e.bits & 0xFFFFu;
  if (e.bits & kHeadX) r.head_x = e.head_x;
  if (e.bits & kHeadY) r.head_y = e.head_y;
  if (e.bits & kTailX) r.tail_x = e.tail_x;
  if (e.bits & kTailY) r.tail_y = e.tail_y;
  // A text beyond the list can only be a damaged index: no text.
  if (e.qc_status < texts.size()) r.qc_status = texts[e.qc_status];
  if (e.qc_reasons < texts.size()) r.qc_reasons = texts[e.qc_reasons];
  return r;
}

enum class Form : std::uint32_t { Document = 1, Lines = 2 };

// The index file as mapped into memory.
struct Mapping {
  void* data = nullptr;
  std::size_t size = 0;
  ~Mapping() {
    if (data) ::munmap(data, size);
  }
};

// How the text's lines were counted: its line feeds, plus a last line
// without one; none of them when it is not UTF-8.
enum class LineCount : std::uint32_t { Unknown = 0, Counted = 1, NotText = 2 };

// What a stored index keeps as text until it is first asked for: the
// summary (its problems can be many); a built index's summary text for the
// page, made when first asked for.
struct Lazy {
  std::once_flag parse, text;
  Summary summary;
  std::string error;  // the stored summary does not parse, or disagrees with the rows
  std::string made_text;
};

struct Index {
  Fingerprint fingerprint;
  Form form = Form::Document;
  Summary summary;                // while built; a stored index's is parsed when first asked for
  std::int64_t base = 0;          // summary.base, which the rows need
  std::string_view summary_text;  // a stored index's, in the mapping
  bool stored = false;
  std::unique_ptr<Lazy> lazy = std::make_unique<Lazy>();
  std::vector<std::vector<Entry>> lists;     // per identity, by frame, while built
  std::vector<std::span<const Entry>> view;  // the lists, built or mapped
  std::shared_ptr<Mapping> mapping;
  std::vector<std::string> texts;
  LineCount line_state = LineCount::Unknown;
  std::uint64_t lines = 0;
  void view_lists() {
    view.clear();
    for (const auto& l : lists) view.emplace_back(l.data(), l.size());
  }
};

[[noreturn]] void unreadable(const std::filesystem::path& track, int error) {
  throw TrackReadError("Cannot read the track file " + track.string() + ": " + fs::os_error_text(error));
}

void read_exact(int fd, char* out, std::size_t n, std::uint64_t at, const std::filesystem::path& track) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd, out + done, n - done, static_cast<off_t>(at + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) unreadable(track, errno);
    if (got == 0)
      throw TrackReadError("The track file " + track.string() +
                           " is shorter than its index says: it changed while read");
    done += static_cast<std::size_t>(got);
  }
}

std::uint64_t fnv(std::uint64_t h, std::string_view bytes) {
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return h;
}

Fingerprint fingerprint_of(int fd, const std::filesystem::path& track) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) unreadable(track, errno);
  if (!S_ISREG(st.st_mode)) throw TrackReadError("The track file " + track.string() + " is not a regular file");
  Fingerprint f;
  f.size = static_cast<std::uint64_t>(st.st_size);
  f.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  f.inode = st.st_ino;
  f.device = st.st_dev;
  constexpr std::size_t kEdge = 4096;
  std::string head(std::min<std::uint64_t>(kEdge, f.size), '\0');
  read_exact(fd, head.data(), head.size(), 0, track);
  std::string tail(std::min<std::uint64_t>(kEdge, f.size), '\0');
  read_exact(fd, tail.data(), tail.size(), f.size - tail.size(), track);
  f.edges = fnv(fnv(14695981039346656037ull, head), tail);
  return f;
}

class Fd {
 public:
  explicit Fd(const std::filesystem::path& p) : fd_(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Frames per second from the rows' own times: the median step between the
// first time of each frame.
double rate_of(const std::map<std::int64_t, double>& times) {
  std::vector<double> rates;
  const std::pair<const std::int64_t, double>* last = nullptr;
  for (const auto& kv : times) {
    if (last) {
      const double dt = kv.second - last->second;
      if (dt > 0) rates.push_back(static_cast<double>(kv.first - last->first) / dt);
    }
    last = &kv;
  }
  if (rates.empty()) return 0;
  std::sort(rates.begin(), rates.end());
  return rates[rates.size() / 2];
}

WrittenRow written_row_of(const RowSource& src) {
  WrittenRow w;
  w.from_zero = numbers_from_zero(src);
  Field f = src("num");
  if (f.kind == Field::Absent || f.kind == Field::Null) f = src("frame");
  const double n = js_number(f), t = js_number(src("time"));
  // Frames as far as a row's own number may go, so that the steps between
  // them are whole numbers too.
  if (std::isfinite(n) && n == std::trunc(n) && std::fabs(n) <= kFarthestFrame && std::isfinite(t))
    w.time.emplace(static_cast<std::int64_t>(n), t);
  w.num = row_num(src);
  if (w.num) w.values = compact_row(src, 0, 0);
  return w;
}

struct Builder {
  std::vector<std::vector<Entry>> lists;
  std::vector<std::string> ids;
  std::vector<Entry> single;
  bool zero_based = false;  // among identity rows
  std::map<std::int64_t, double> times_multi, times_single;
  Texts texts;

  void note(const RowSource& src, std::uint64_t begin, std::uint64_t end, std::vector<Entry>& list, bool multi) {
    add(written_row_of(src), begin, end, list, multi);
  }
  void add(const WrittenRow& row, std::uint64_t begin, std::uint64_t end, std::vector<Entry>& list, bool multi) {
    if (multi && row.from_zero) zero_based = true;
    if (row.time) (multi ? times_multi : times_single).emplace(row.time->first, row.time->second);
    if (row.num) list.push_back(entry_of(row.values, *row.num, begin, end, texts));
  }
};

std::string identity_text(const Value& id, std::size_t position) {
  if (id.is_string()) return id.get<std::string>();
  if (id.is_number()) return js_number_text(id.get<double>());
  if (id.is_boolean()) return id.get<bool>() ? "true" : "false";
  return std::to_string(position + 1);
}

bool is_row_key(std::string_view key) {
  return std::find(std::begin(kIndexKeys), std::end(kIndexKeys), key) != std::end(kIndexKeys);
}

bool is_qc_key(std::string_view key) {
  return key == "nativeIdentityContinuityQc" || key == "native_identity_continuity_qc";
}

// The summary and the lists of a document's index from the document (its
// rows aside) and the rows noted.
void summarize_document(const Value& doc, Index& index, Builder& b) {
  Summary& s = index.summary;
  index.form = Form::Document;
  const bool multi = doc.is_object() && !b.ids.empty();
  if (multi) {
    s.multi = true;
    s.identities = b.ids;
    index.lists = std::move(b.lists);
    index.texts = std::move(b.texts.list);
    index.lists.resize(s.identities.size());
    s.base = b.zero_based ? 0 : 1;
    const Value& config = json::member(doc, "trackingConfig");
    const double configured = config.is_object() ? js_number(json_field(config, "fps")) : 0;
    s.fps = configured > 0 ? configured : rate_of(b.times_multi);
    const Value& primary = json::member(doc, "primaryIdentityId");
    if (!primary.is_null()) s.primary = identity_text(primary, 0);
    else s.primary = s.identities.front();
    Value qc = json::member(doc, "nativeIdentityContinuityQc");
    if (qc.is_null()) qc = json::member(doc, "native_identity_continuity_qc");
    const Value& targets = qc.is_object() ? json::member(qc, "reviewTargets") : qc;
    if (targets.is_array()) {
      for (const Value& t : targets) {
        if (!t.is_object()) continue;
        const double frame = js_number(json_field(t, "frame"));
        // A target at a frame no row can hold shows nothing.
        if (!std::isfinite(frame) || std::fabs(frame) > kFarthestFrame) continue;
        Problem p;
        p.frame = std::max<std::int64_t>(0, static_cast<std::int64_t>(frame) - s.base);
        p.reason = field_text(json_field(t, "reason"));
        const Field ids = json_field(t, "identityIds"), flags = json_field(t, "riskFlags");
        if (ids.kind == Field::List) p.identities = ids.list;
        if (flags.kind == Field::List) p.flags = flags.list;
        s.problems.push_back(std::move(p));
      }
      std::stable_sort(s.problems.begin(), s.problems.end(),
                       [](const Problem& a, const Problem& c) { return a.frame < c.frame; });
    }
  } else {
    s.identities = {"1"};
    s.primary = "1";
    index.lists = {std::move(b.single)};
    index.texts = std::move(b.texts.list);
    s.base = 0;
    s.fps = rate_of(b.times_single);
  }
}

// Document forms through the streamed JSON reading; false when the file is
// not one JSON value (its error in `why`).
bool build_document(const std::filesystem::path& track, std::uint64_t start, Index& index, Builder& b,
                    std::string& why) {
  json::StreamOptions options;
  options.start = start;
  options.require_utf8 = true;
  using Path = std::vector<std::string>;
  auto row_path = [](const Path& p) {
    const RowPlace place = row_place(p);
    return place == RowPlace::List || place == RowPlace::TrackData || place == RowPlace::Identity;
  };
  auto keep = [&](const Path& p, std::string_view key, const Value&) {
    if (p.empty())
      return key == "format" || key == "primaryIdentityId" || key == "track_data" || key == "identities" ||
             key == "trackingConfig" || is_qc_key(key);
    if (row_path(p)) return is_row_key(key);
    if (p.size() == 1 && p[0] == "trackingConfig") return key == "fps";
    if (p.size() == 1 && is_qc_key(p[0])) return key == "reviewTargets";
    if (p.size() == 3 && is_qc_key(p[0]))
      return key == "frame" || key == "reason" || key == "identityIds" || key == "riskFlags";
    if (p.size() == 2 && p[0] == "identities")
      return key == "identityId" || key == "identity_id" || key == "track_data";
    return p.size() > 3 && is_qc_key(p[0]);
  };
  std::size_t identity = 0;
  options.take_element = [&](const Path& p, std::uint64_t begin, std::uint64_t end, Value& v) {
    if (p.size() == 4 && p[0] == "identities") {
      if (b.lists.size() <= identity) b.lists.resize(identity + 1);
      if (v.is_object()) b.note(RowSource{&v, {}}, begin, end, b.lists[identity], true);
      return false;
    }
    if (row_path(p)) {
      if (v.is_object()) b.note(RowSource{&v, {}}, begin, end, b.single, false);
      else if (v.is_string() && text::trim_view(v.get_ref<const std::string&>()).starts_with("{"))
        b.note(RowSource{nullptr, v.get_ref<const std::string&>()}, begin, end, b.single, false);
      return false;
    }
    if (p.size() == 2 && p[0] == "identities") {
      if (b.lists.size() <= identity) b.lists.resize(identity + 1);
      Value id;
      if (v.is_object()) {
        id = json::member(v, "identityId");
        if (id.is_null()) id = json::member(v, "identity_id");
      }
      b.ids.push_back(identity_text(id, identity));
      ++identity;
      return false;
    }
    return true;
  };
  Value doc;
  try {
    doc = json::load_file_filtered(track.string(), keep, options);
  } catch (const json::ParseError& e) {
    why = e.what();
    return false;
  } catch (const std::exception& e) {
    throw TrackReadError("Cannot read the track file " + track.string() + ": " + e.what());
  }
  summarize_document(doc, index, b);
  return true;
}

constexpr std::size_t kLongestLine = std::size_t{16} << 20;

// The row a line holds, through `use`; false when it holds none.
template <class Use>
bool line_row(std::string_view line, Use&& use) {
  std::string_view t = text::trim_view(line);
  if (t.empty() || (t[0] != '{' && t[0] != '"' && t[0] != '\'')) return false;
  if (t.back() == ',') t = text::trim_view(t.substr(0, t.size() - 1));
  if (t[0] == '{' || t[0] == '"') {
    try {
      Value v = json::loads(t);
      if (v.is_object()) return use(RowSource{&v, {}}), true;
      if (v.is_string()) {
        const std::string& inner = v.get_ref<const std::string&>();
        if (!text::trim_view(inner).starts_with("{")) return false;
        return use(RowSource{nullptr, inner}), true;
      }
      return false;
    } catch (const std::exception&) {
      // Not JSON: the trackers' own literal.
    }
  }
  if (t.find('{') == std::string_view::npos) return false;
  // A record in double quotes that JSON cannot read (a \' or \xNN escape, a
  // raw control character): the literal between its quotes is the row.
  if (t[0] == '"' && t.size() >= 2 && t.back() == '"') {
    const std::string_view inner = text::trim_view(t.substr(1, t.size() - 2));
    if (!inner.starts_with("{")) return false;
    return use(RowSource{nullptr, inner}), true;
  }
  return use(RowSource{nullptr, t}), true;
}

// One past the end of the record that begins at line[i] (a quoted text or a
// braced literal), or npos when the line ends first.
std::size_t record_end(std::string_view line, std::size_t i) {
  auto quoted_end = [&](std::size_t q) {
    const char quote = line[q];
    for (std::size_t j = q + 1; j < line.size(); ++j) {
      if (line[j] == '\\') ++j;
      else if (line[j] == quote) return j + 1;
    }
    return std::string_view::npos;
  };
  if (line[i] != '{') return quoted_end(i);
  int depth = 0;
  for (std::size_t j = i; j < line.size(); ++j) {
    const char c = line[j];
    if (c == '"' || c == '\'') {
      const std::size_t e = quoted_end(j);
      if (e == std::string_view::npos) return e;
      j = e - 1;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      return j + 1;
    }
  }
  return std::string_view::npos;
}

// The records of a line, as the trackers write them: one, or a batch of
// them separated by commas.
template <class Use>
void each_record(std::string_view line, Use&& use) {
  std::size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c != '{' && c != '"' && c != '\'') {
      ++i;
      continue;
    }
    const std::size_t end = record_end(line, i);
    if (end == std::string_view::npos) {
      use(i, line.size() - i);
      return;
    }
    use(i, end - i);
    i = end;
  }
}

// Rows a line.
void build_lines(int fd, const std::filesystem::path& track, Index& index, Builder& b) {
  std::string buf(std::size_t{1} << 20, '\0');
  std::string line;
  bool skipping = false;  // inside a line too long to be a row
  std::uint64_t offset = 0, line_start = 0, lines = 0;
  bool text = true, known = true;
  auto finish = [&](std::uint64_t end) {
    ++lines;
    if (!skipping) {
      text = text && utf8::valid(line);
      each_record(line, [&](std::size_t at, std::size_t length) {
        const std::uint64_t begin = line_start + at;
        line_row(std::string_view(line).substr(at, length),
                 [&](const RowSource& src) { b.note(src, begin, begin + length, b.single, false); });
      });
      (void)end;
    } else {
      known = false;
    }
    line.clear();
    skipping = false;
  };
  while (true) {
    const ssize_t got = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) unreadable(track, errno);
    if (got == 0) break;
    std::string_view piece(buf.data(), static_cast<std::size_t>(got));
    std::size_t at = 0;
    while (at < piece.size()) {
      const std::size_t nl = piece.find('\n', at);
      const std::size_t stop = nl == std::string_view::npos ? piece.size() : nl;
      if (!skipping) {
        line.append(piece.substr(at, stop - at));
        if (line.size() > kLongestLine) {
          skipping = true;
          line.clear();
          line.shrink_to_fit();
        }
      }
      if (nl == std::string_view::npos) {
        at = piece.size();
        break;
      }
      finish(offset + nl);
      line_start = offset + nl + 1;
      at = nl + 1;
    }
    offset += static_cast<std::uint64_t>(got);
  }
  if (line_start < offset) finish(offset);
  index.line_state = !text ? LineCount::NotText : known ? LineCount::Counted : LineCount::Unknown;
  index.lines = lines;
  Summary& s = index.summary;
  index.form = Form::Lines;
  s.identities = {"1"};
  s.primary = "1";
  s.base = 0;
  s.fps = rate_of(b.times_single);
  index.lists = {std::move(b.single)};
  index.texts = std::move(b.texts.list);
}

void finish_summary(Index& index) {
  Summary& s = index.summary;
  s.placed.assign(index.lists.size(), 0);
  s.frames = 0;
  s.rows = 0;
  for (std::size_t k = 0; k < index.lists.size(); ++k) {
    auto& list = index.lists[k];
    std::stable_sort(list.begin(), list.end(), [](const Entry& a, const Entry& c) { return a.frame < c.frame; });
    s.rows += list.size();
    std::int64_t last = INT64_MIN;
    for (const Entry& e : list) {
      const std::int64_t frame = e.frame - s.base;
      if (!(e.bits & kPlaced) || frame < 0) continue;
      if (frame != last) ++s.placed[k];
      last = frame;
      s.frames = std::max(s.frames, frame + 1);
    }
  }
}

Index build_index(int fd, const std::filesystem::path& track, const Fingerprint& fp) {
  Index index;
  index.fingerprint = fp;
  // Where the text begins, and whether it may be one JSON value.
  char head[4096];
  std::uint64_t start = 0;
  int first = -1;
  for (std::uint64_t at = 0; first < 0 && at < fp.size; at += sizeof head) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof head, fp.size - at));
    read_exact(fd, head, n, at, track);
    for (std::size_t i = 0; i < n; ++i) {
      const char c = head[i];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      first = static_cast<unsigned char>(c);
      start = at + i;
      break;
    }
  }
  if (first < 0) {  // empty: no rows, no error
    index.texts = {""};
    index.summary.identities = {"1"};
    index.summary.primary = "1";
    index.lists.resize(1);
    // Only white space: its line feeds are its lines.
    std::string all(fp.size, '\0');
    read_exact(fd, all.data(), all.size(), 0, track);
    index.lines = static_cast<std::uint64_t>(std::count(all.begin(), all.end(), '\n')) +
                  (!all.empty() && all.back() != '\n' ? 1 : 0);
    index.line_state = LineCount::Counted;
    finish_summary(index);
    index.view_lists();
    index.base = index.summary.base;
    return index;
  }
  std::string why;
  bool done = false;
  if (first == '{' || first == '[') {
    Builder b;
    done = build_document(track, start, index, b, why);
  }
  if (!done) {
    index = Index{};
    index.fingerprint = fp;
    Builder b;
    build_lines(fd, track, index, b);
    if (index.lists.front().empty() && !why.empty())
      throw TrackReadError("The track file " + track.string() + " is damaged or cut short: " + why);
  } else {
    // One JSON value read as UTF-8: its lines are counted once here.
    std::string buf(std::size_t{1} << 20, '\0');
    std::uint64_t lines = 0, offset = 0;
    char last = '\n';
    while (true) {
      const ssize_t got = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) unreadable(track, errno);
      if (got == 0) break;
      lines += static_cast<std::uint64_t>(std::count(buf.data(), buf.data() + got, '\n'));
      last = buf[static_cast<std::size_t>(got) - 1];
      offset += static_cast<std::uint64_t>(got);
    }
    index.lines = lines + (last != '\n' ? 1 : 0);
    index.line_state = LineCount::Counted;
  }
  finish_summary(index);
  index.view_lists();
  index.base = index.summary.base;
  return index;
}

// ---- The index file ----

// 02: the rows' base in the head, so that an open need not parse the summary.
constexpr char kMagic[8] = {'Z', 'T', 'R', 'K', 'I', 'X', '0', '3'};

template <class T>
void put(std::string& out, const T& v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

template <class T>
bool get(std::string_view& in, T& v) {
  if (in.size() < sizeof v) return false;
  std::memcpy(&v, in.data(), sizeof v);
  in.remove_prefix(sizeof v);
  return true;
}

// The summary as the index stores it and the page reads it.
std::string summary_text_of(const Summary& s) { return json::dumps(summary_json(s), json::strict_compact()); }

Summary summary_from_json(const Value& j) {
  Summary s;
  s.multi = j.at("multi").get<bool>();
  s.identities = j.at("identities").get<std::vector<std::string>>();
  if (!j.at("primary").is_null()) s.primary = j.at("primary").get<std::string>();
  s.fps = j.at("fps").get<double>();
  s.base = j.at("base").get<std::int64_t>();
  s.frames = j.at("frames").get<std::int64_t>();
  s.placed = j.at("placed").get<std::vector<std::uint64_t>>();
  s.rows = j.at("rows").get<std::uint64_t>();
  for (const Value& p : j.at("problems"))
    s.problems.push_back(Problem{p.at("frame").get<std::int64_t>(), p.at("reason").get<std::string>(),
                                 p.at("identities").get<std::vector<std::string>>(),
                                 p.at("flags").get<std::vector<std::string>>()});
  return s;
}

std::string encode(const Index& index) {
  std::string out(kMagic, sizeof kMagic);
  const Fingerprint& f = index.fingerprint;
  put(out, f.size);
  put(out, f.mtime_ns);
  put(out, f.inode);
  put(out, f.device);
  put(out, f.edges);
  put(out, static_cast<std::uint32_t>(index.form));
  put(out, static_cast<std::uint32_t>(index.line_state));
  put(out, index.lines);
  put(out, index.base);
  const std::string summary = summary_text_of(index.summary);
  put(out, static_cast<std::uint64_t>(summary.size()));
  out += summary;
  const std::string texts = json::dumps(Value(index.texts), json::strict_compact());
  put(out, static_cast<std::uint64_t>(texts.size()));
  out += texts;
  put(out, static_cast<std::uint64_t>(index.view.size()));
  for (const auto& list : index.view) put(out, static_cast<std::uint64_t>(list.size()));
  out.append((8 - out.size() % 8) % 8, '\0');  // the entries start aligned
  for (const auto& list : index.view)
    out.append(reinterpret_cast<const char*>(list.data()), list.size() * sizeof(Entry));
  put(out, index_content_check(out));
  return out;
}

// The index as the file beside the track holds it, its rows left in the
// mapping; nothing when it is not a whole index of the track as `fp` finds
// it: its fingerprint is compared first, then its size against what the
// track's bytes could hold, and only then are its bytes read and checked.
std::optional<Index> decode(std::shared_ptr<Mapping> mapping, const Fingerprint& fp) {
  const char* const start = static_cast<const char*>(mapping->data);
  std::string_view in(start, mapping->size);
  if (in.size() < sizeof kMagic || std::memcmp(in.data(), kMagic, sizeof kMagic) != 0) return std::nullopt;
  in.remove_prefix(sizeof kMagic);
  Index index;
  Fingerprint& f = index.fingerprint;
  std::uint32_t form = 0, line_state = 0;
  std::uint64_t summary_size = 0, lists = 0;
  if (!get(in, f.size) || !get(in, f.mtime_ns) || !get(in, f.inode) || !get(in, f.device) || !get(in, f.edges) ||
      !(f == fp))
    return std::nullopt;
  // A row takes at least two bytes of the track ("{}"): an index larger than
  // its track's rows could make is none, whatever its bytes hold.
  if (mapping->size > 4096 + (fp.size / 2 + 1) * (sizeof(Entry) + 64)) return std::nullopt;
  std::uint64_t stored_check = 0;
  if (mapping->size < sizeof kMagic + sizeof stored_check) return std::nullopt;
  std::memcpy(&stored_check, start + mapping->size - sizeof stored_check, sizeof stored_check);
  if (index_content_check(std::string_view(start, mapping->size - sizeof stored_check)) != stored_check)
    return std::nullopt;
  in.remove_suffix(sizeof stored_check);
  if (!get(in, form) || !get(in, line_state) || !get(in, index.lines) || !get(in, index.base) ||
      !get(in, summary_size) || summary_size > in.size())
    return std::nullopt;
  if ((form != static_cast<std::uint32_t>(Form::Document) && form != static_cast<std::uint32_t>(Form::Lines)) ||
      line_state > 2)
    return std::nullopt;
  index.form = static_cast<Form>(form);
  index.line_state = static_cast<LineCount>(line_state);
  try {
    index.summary_text = in.substr(0, summary_size);
    index.stored = true;
    in.remove_prefix(summary_size);
    std::uint64_t texts_size = 0;
    if (!get(in, texts_size) || texts_size > in.size()) return std::nullopt;
    index.texts = json::loads(in.substr(0, texts_size)).get<std::vector<std::string>>();
    in.remove_prefix(texts_size);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (index.texts.empty() || !get(in, lists) || lists > in.size() / 8) return std::nullopt;
  std::vector<std::uint64_t> counts(lists);
  std::uint64_t total = 0;
  for (auto& c : counts) {
    if (!get(in, c) || c > in.size() / sizeof(Entry)) return std::nullopt;
    total += c;
  }
  const std::size_t pad = (8 - static_cast<std::size_t>(in.data() - start) % 8) % 8;
  if (in.size() < pad) return std::nullopt;
  in.remove_prefix(pad);
  if (total * sizeof(Entry) != in.size()) return std::nullopt;
  const auto* entries = reinterpret_cast<const Entry*>(in.data());
  for (std::size_t k = 0; k < lists; ++k) {
    index.view.emplace_back(entries, counts[k]);
    entries += counts[k];
  }
  // What the readers rely on, besides: each list in frame order, each row
  // inside the track, each text one the index holds.
  for (const auto& list : index.view)
    for (std::size_t i = 0; i < list.size(); ++i) {
      const Entry& e = list[i];
      if ((i > 0 && e.frame < list[i - 1].frame) || e.begin > fp.size || e.length > fp.size - e.begin ||
          e.qc_status >= index.texts.size() || e.qc_reasons >= index.texts.size())
        return std::nullopt;
    }
  index.mapping = std::move(mapping);
  return index;
}

std::shared_ptr<Mapping> map_file(const std::filesystem::path& path) {
  Fd fd(path);
  if (fd.get() < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return nullptr;
  void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (p == MAP_FAILED) return nullptr;
  auto m = std::make_shared<Mapping>();
  m->data = p;
  m->size = static_cast<std::size_t>(st.st_size);
  return m;
}

// Indexes already read in this process, while their tracks stay as they were.
class Cache {
 public:
  std::shared_ptr<const Index> find(const std::string& path, const Fingerprint& fp) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(path);
    if (it == entries_.end() || !(it->second->fingerprint == fp)) return nullptr;
    return it->second;
  }
  void put(const std::string& path, std::shared_ptr<const Index> index) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (entries_.size() >= 16) entries_.clear();
    entries_[path] = std::move(index);
  }
  static Cache& instance() {
    static Cache cache;
    return cache;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const Index>> entries_;
};

}  // namespace

json::Value summary_json(const Summary& s) {
  Value problems = Value::array();
  for (const Problem& p : s.problems)
    problems.push_back({{"frame", p.frame}, {"reason", p.reason}, {"identities", p.identities}, {"flags", p.flags}});
  return {{"multi", s.multi},
          {"identities", s.identities},
          {"primary", s.primary ? Value(*s.primary) : Value(nullptr)},
          {"fps", s.fps},
          {"base", s.base},
          {"frames", s.frames},
          {"placed", s.placed},
          {"rows", s.rows},
          {"problems", std::move(problems)}};
}

std::filesystem::path index_path(const std::filesystem::path& track) {
  std::filesystem::path p = track;
  p += ".index";
  return p;
}

struct Track::State {
  std::filesystem::path path;
  int fd = -1;
  std::shared_ptr<const Index> index;
  bool built = false;
  ~State() {
    if (fd >= 0) ::close(fd);
  }
};

Track::Track(std::unique_ptr<State> state) : state_(std::move(state)) {}
Track::Track(Track&&) noexcept = default;
Track& Track::operator=(Track&&) noexcept = default;
Track::~Track() = default;

namespace {

// The track open with its index: from this process's cache, else the file
// beside it; built when `build` and neither describes the file.
std::unique_ptr<Track::State> open_state(const std::filesystem::path& track, bool build);

}  // namespace

Track Track::open(const std::filesystem::path& track) { return Track(open_state(track, true)); }

std::optional<std::uint64_t> indexed_line_count(const std::filesystem::path& track) {
  try {
    Fd fd(track);
    if (fd.get() < 0) return std::nullopt;
    const Fingerprint fp = fingerprint_of(fd.get(), track);
    // Only the index file's head: its fingerprint and its count.
    Fd index(index_path(track));
    if (index.get() < 0) return std::nullopt;
    char head[sizeof kMagic + 5 * 8 + 2 * 4 + 8];
    if (::pread(index.get(), head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return std::nullopt;
    std::string_view in(head, sizeof head);
    if (std::memcmp(in.data(), kMagic, sizeof kMagic) != 0) return std::nullopt;
    in.remove_prefix(sizeof kMagic);
    Fingerprint f;
    std::uint32_t form = 0, line_state = 0;
    std::uint64_t lines = 0;
    if (!get(in, f.size) || !get(in, f.mtime_ns) || !get(in, f.inode) || !get(in, f.device) || !get(in, f.edges) ||
        !get(in, form) || !get(in, line_state) || !get(in, lines) || !(f == fp))
      return std::nullopt;
    if (line_state == static_cast<std::uint32_t>(LineCount::NotText)) return 0;
    if (line_state != static_cast<std::uint32_t>(LineCount::Counted)) return std::nullopt;
    return lines;
  } catch (const TrackReadError&) {
    return std::nullopt;
  }
}

namespace {

std::unique_ptr<Track::State> open_state(const std::filesystem::path& track, bool build) {
  auto state = std::make_unique<Track::State>();
  state->path = track;
  state->fd = ::open(track.c_str(), O_RDONLY | O_CLOEXEC);
  if (state->fd < 0) unreadable(track, errno);
  const Fingerprint fp = fingerprint_of(state->fd, track);
  const std::string key = std::filesystem::absolute(track).lexically_normal().string();
  state->index = Cache::instance().find(key, fp);
  if (!state->index) {
    if (auto mapping = map_file(index_path(track))) {
      if (auto stored = decode(std::move(mapping), fp))
        state->index = std::make_shared<const Index>(std::move(*stored));
    }
  }
  if (!state->index) {
    if (!build) return nullptr;
    auto built = std::make_shared<Index>(build_index(state->fd, track, fp));
    state->built = true;
    // A track replaced while it was indexed is read as the file this one holds open.
    try {
      if (built->summary.rows > 0) fs::atomic_write(index_path(track).string(), encode(*built));
    } catch (const std::exception&) {
      // A folder that cannot take it: the index lives in memory only.
    }
    state->index = std::move(built);
  }
  Cache::instance().put(key, state->index);
  return state;
}

}  // namespace

namespace {

// The stored summary, parsed once per index; empty when it is damaged.
const Summary* parsed_summary(const Index& index) {
  if (!index.stored) return &index.summary;
  Lazy& lazy = *index.lazy;
  std::call_once(lazy.parse, [&] {
    try {
      Summary s = summary_from_json(json::loads(index.summary_text));
      if (s.identities.size() != index.view.size() || s.base != index.base)
        throw std::runtime_error("its summary does not match its rows");
      lazy.summary = std::move(s);
    } catch (const std::exception& e) {
      lazy.error = e.what();
    }
  });
  return lazy.error.empty() ? &lazy.summary : nullptr;
}

}  // namespace

const Summary& Track::summary() const {
  if (const Summary* s = parsed_summary(*state_->index)) return *s;
  // An index damaged inside its summary: built again from the track, as an
  // open does for any index that does not describe its file.
  const Fingerprint fp = fingerprint_of(state_->fd, state_->path);
  auto built = std::make_shared<Index>(build_index(state_->fd, state_->path, fp));
  try {
    if (built->summary.rows > 0) fs::atomic_write(index_path(state_->path).string(), encode(*built));
  } catch (const std::exception&) {
    // A folder that cannot take it: the index lives in memory only.
  }
  state_->index = built;
  state_->built = true;
  Cache::instance().put(std::filesystem::absolute(state_->path).lexically_normal().string(), std::move(built));
  return state_->index->summary;
}

std::string_view Track::summary_text() const {
  const Summary& s = summary();  // a damaged stored summary is built again here
  const Index& index = *state_->index;
  // A stored index's text is encode()'s, which parsed whole above.
  if (index.stored) return index.summary_text;
  Lazy& lazy = *index.lazy;
  std::call_once(lazy.text, [&] { lazy.made_text = summary_text_of(s); });
  return lazy.made_text;
}
bool Track::built() const { return state_->built; }

namespace {

// Each identity's entries of the file frames lo .. hi - 1.
template <class Use>
void entries_between(const Index& index, std::int64_t first, std::int64_t count, Use&& use) {
  if (count <= 0) return;
  const std::int64_t lo = first + index.base;
  const std::int64_t hi = lo > 0 && count > INT64_MAX - lo ? INT64_MAX : lo + count;
  for (std::uint32_t k = 0; k < index.view.size(); ++k) {
    const auto& list = index.view[k];
    auto a = std::lower_bound(list.begin(), list.end(), lo, [](const Entry& e, std::int64_t f) { return e.frame < f; });
    auto z = std::lower_bound(a, list.end(), hi, [](const Entry& e, std::int64_t f) { return e.frame < f; });
    if (a != z) use(k, &*a, &*a + (z - a));
  }
}

}  // namespace

std::vector<Row> Track::rows(std::int64_t first, std::int64_t count) const {
  std::vector<Row> out;
  const Index& index = *state_->index;
  entries_between(index, first, count, [&](std::uint32_t k, const Entry* a, const Entry* z) {
    for (; a != z; ++a) out.push_back(row_of(*a, index.base, k, index.texts));
  });
  return out;
}

std::vector<std::pair<std::uint32_t, std::string>> Track::row_texts(std::int64_t first, std::int64_t count) const {
  std::vector<std::pair<std::uint32_t, std::string>> out;
  const Index& index = *state_->index;
  std::string buf;
  entries_between(index, first, count, [&](std::uint32_t k, const Entry* a, const Entry* z) {
    // One read for the run when its rows lie together, as they do in every form written.
    std::uint64_t from = UINT64_MAX, to = 0;
    for (const Entry* e = a; e != z; ++e) {
      from = std::min(from, e->begin);
      to = std::max(to, e->begin + e->length);
    }
    const bool together = to - from <= (std::uint64_t{64} << 20);
    if (together) {
      buf.resize(to - from);
      read_exact(state_->fd, buf.data(), buf.size(), from, state_->path);
    }
    for (const Entry* e = a; e != z; ++e) {
      std::string text;
      if (together) {
        text = buf.substr(e->begin - from, e->length);
      } else {
        text.resize(e->length);
        read_exact(state_->fd, text.data(), text.size(), e->begin, state_->path);
      }
      out.emplace_back(k, std::move(text));
    }
  });
  return out;
}

std::optional<std::int64_t> Track::next_row_frame(std::int64_t frame) const {
  const Index& index = *state_->index;
  const std::int64_t lo = index.base > 0 && frame > INT64_MAX - index.base ? INT64_MAX : frame + index.base;
  std::optional<std::int64_t> out;
  for (const auto& list : index.view) {
    auto it =
        std::lower_bound(list.begin(), list.end(), lo, [](const Entry& e, std::int64_t f) { return e.frame < f; });
    if (it != list.end() && (!out || it->frame - index.base < *out)) out = it->frame - index.base;
  }
  return out;
}

void Track::for_each_piece(std::int64_t frames_per_piece,
                           const std::function<void(const std::vector<Row>&)>& piece) const {
  const Index& index = *state_->index;
  const std::int64_t step = std::max<std::int64_t>(1, frames_per_piece);
  std::vector<std::size_t> at(index.view.size(), 0);
  // From the first frame left in any list, so that gaps between frames cost nothing.
  while (true) {
    std::int64_t next = INT64_MAX;
    for (std::size_t k = 0; k < index.view.size(); ++k)
      if (at[k] < index.view[k].size()) next = std::min(next, index.view[k][at[k]].frame);
    if (next == INT64_MAX) return;
    const std::int64_t end = next > INT64_MAX - step ? INT64_MAX : next + step;
    for (std::size_t k = 0; k < index.view.size(); ++k)
      while (at[k] < index.view[k].size() && index.view[k][at[k]].frame < end) ++at[k];
    const auto rows_of = rows(next - index.base, end - next);
    if (!rows_of.empty()) piece(rows_of);
  }
}

void index_published_track(const std::filesystem::path& track) noexcept {
  try {
    // A small track is indexed as fast at its first open; a long one once, here.
    std::error_code ec;
    const auto size = std::filesystem::file_size(track, ec);
    if (ec || size < kIndexAtPublishBytes) return;
    (void)Track::open(track);
  } catch (...) {
    // Its first open builds it again and says what is wrong.
  }
}

WrittenRow written_row(const json::Value& row) {
  if (!row.is_object()) return {};
  return written_row_of(RowSource{&row, {}});
}

struct WrittenIndex::State {
  std::uint64_t least_bytes = 0;
  Builder b;
  Index index;
  std::uint64_t offset = 0, line_feeds = 0;
  char last = '\n';
  int first = -1;  // the text's first character that is not white space
  bool utf8 = true, summarized = false;
};

WrittenIndex::WrittenIndex(std::uint64_t least_bytes) : state_(std::make_unique<State>()) {
  state_->least_bytes = least_bytes;
}
WrittenIndex::~WrittenIndex() = default;

void WrittenIndex::text(std::string_view piece) {
  text(piece, static_cast<std::uint64_t>(std::count(piece.begin(), piece.end(), '\n')), utf8::valid(piece));
}

void WrittenIndex::text(std::string_view piece, std::uint64_t line_feeds, bool utf8) {
  State& s = *state_;
  for (std::size_t i = 0; s.first < 0 && i < piece.size(); ++i) {
    const char c = piece[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') s.first = static_cast<unsigned char>(c);
  }
  s.offset += piece.size();
  s.line_feeds += line_feeds;
  s.utf8 = s.utf8 && utf8;
  if (!piece.empty()) s.last = piece.back();
}

std::uint64_t WrittenIndex::offset() const { return state_->offset; }

void WrittenIndex::top_row(const WrittenRow& row, std::uint64_t begin, std::uint64_t end) {
  state_->b.add(row, begin, end, state_->b.single, false);
}

void WrittenIndex::identity_row(std::size_t identity, const WrittenRow& row, std::uint64_t begin, std::uint64_t end) {
  auto& lists = state_->b.lists;
  if (lists.size() <= identity) lists.resize(identity + 1);
  state_->b.add(row, begin, end, lists[identity], true);
}

void WrittenIndex::document(const json::Value& doc) {
  State& s = *state_;
  const Value& identities = json::member(doc, "identities");
  if (identities.is_array()) {
    std::size_t k = 0;
    for (const Value& e : identities) {
      if (s.b.lists.size() <= k) s.b.lists.resize(k + 1);
      Value id;
      if (e.is_object()) {
        id = json::member(e, "identityId");
        if (id.is_null()) id = json::member(e, "identity_id");
      }
      s.b.ids.push_back(identity_text(id, k));
      ++k;
    }
  }
  summarize_document(doc, s.index, s.b);
  s.summarized = true;
}

void WrittenIndex::publish(const std::filesystem::path& track) noexcept {
  try {
    State& s = *state_;
    std::error_code ec;
    const auto size = std::filesystem::file_size(track, ec);
    if (ec || size < s.least_bytes) return;
    // Only a document of UTF-8 text read whole as one JSON value is indexed
    // as written; anything else as its first open would.
    if (!s.summarized || !s.utf8 || s.first != '{' || size != s.offset) return index_published_track(track);
    Fd fd(track);
    if (fd.get() < 0) return;
    const Fingerprint fp = fingerprint_of(fd.get(), track);
    if (fp.size != s.offset) return index_published_track(track);
    auto built = std::make_shared<Index>(std::move(s.index));
    built->fingerprint = fp;
    built->lines = s.line_feeds + (s.last != '\n' ? 1 : 0);
    built->line_state = LineCount::Counted;
    finish_summary(*built);
    built->view_lists();
    built->base = built->summary.base;
    try {
      if (built->summary.rows > 0) fs::atomic_write(index_path(track).string(), encode(*built));
    } catch (const std::exception&) {
      // A folder that cannot take it: the index lives in memory only.
    }
    Cache::instance().put(std::filesystem::absolute(track).lexically_normal().string(), std::move(built));
  } catch (...) {
    // Its first open builds it again and says what is wrong.
  }
}

namespace {
namespace brace_records {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The end of a decimal number "[-+]?\d+(\.\d+)?([eE][-+]?\d+)?" at i, or npos.
std::size_t number_end(std::string_view s, std::size_t i) {
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::size_t digits = i;
  while (i < s.size() && is_digit(s[i])) ++i;
  if (i == digits) return std::string_view::npos;
  if (i + 1 < s.size() && s[i] == '.' && is_digit(s[i + 1])) {
    i += 2;
    while (i < s.size() && is_digit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    if (j < s.size() && is_digit(s[j])) {
      while (j < s.size() && is_digit(s[j])) ++j;
      i = j;
    }
  }
  return i;
}

// A finite number of the text (trimmed, as float() reads it), else null.
Value number_or_null(std::string_view text) {
  const std::string_view s = text::py_strip(text);
  const auto x = s.empty() ? std::nullopt : py::parse_float(s);
  return x && std::isfinite(*x) ? Value(*x) : Value(nullptr);
}

// A member's value as the record reader keeps it: a quoted text, a number
// (nan and numbers that are not finite are null), a NumPy scalar as its
// value; none for the forms it does not read (lists, True, None).
std::optional<Value> member_value(std::string_view value) {
  const std::string_view inner = numpy_inner(value);
  if (inner.empty()) return std::nullopt;
  if (inner[0] == '\'' || inner[0] == '"') {
    std::size_t at = 0;
    return Value(quoted(inner, at));
  }
  if (inner == "nan") return Value(nullptr);
  if (inner.data() != value.data()) return number_or_null(inner);
  if (number_end(inner, 0) != inner.size()) return std::nullopt;
  return number_or_null(inner);
}

}  // namespace brace_records
}  // namespace

std::vector<std::string_view> scan_brace_records(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = text.find('{');
  while (pos != std::string_view::npos) {
    const std::size_t close = text.find_first_of("{}", pos + 1);
    if (close == std::string_view::npos) break;
    if (text[close] == '{') {
      // No record can start before this brace: the run from pos met another opening.
      pos = close;
      continue;
    }
    out.push_back(text.substr(pos, close - pos + 1));
    pos = text.find('{', close + 1);
  }
  return out;
}

Value legacy_record_fields(std::string_view raw) {
  Value row = Value::object();
  for (const LegacyMember& m : legacy_members(raw)) {
    if (auto v = brace_records::member_value(m.value)) row[m.key] = std::move(*v);
    else row.erase(m.key);
  }
  return row;
}

RecordScanEnd scan_file_brace_records(std::FILE* file, const std::function<void(std::string_view)>& on_record) {
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  RecordScanEnd end;
  std::string raw;                       // bytes read and not yet decoded: a character cut by a piece's end
  std::string held;                      // decoded text from `open` on
  std::size_t open = std::string::npos;  // the brace a record may start at, in `held`
  std::size_t from = 0;                  // where the search for that record's end goes on
  std::string tail;                      // the last decoded characters, for the white space at the end
  std::string piece(kPiece, '\0');
  for (bool done = false; !done;) {
    const std::size_t n = std::fread(piece.data(), 1, piece.size(), file);
    done = n < piece.size();
    raw.append(piece.data(), n);
    // Cut before the last character's lead byte unless the file has ended:
    // a lead byte or ASCII never continues the sequence before it.
    std::size_t cut = raw.size();
    if (!done)
      for (std::size_t k = 0; k < 8 && k < raw.size(); ++k) {
        const auto b = static_cast<unsigned char>(raw[raw.size() - 1 - k]);
        if ((b & 0xC0) != 0x80) {
          cut = raw.size() - 1 - k;
          break;
        }
      }
    const std::string_view bytes(raw.data(), cut);
    if (!end.bad_bytes && !utf8::valid(bytes)) end.bad_bytes = true;
    const std::string text = end.bad_bytes ? text::decode_replace(bytes) : std::string(bytes);
    raw.erase(0, cut);
    tail += text;
    if (tail.size() > 64) tail.erase(0, tail.size() - 64);
    if (open == std::string::npos) {
      const std::size_t brace = text.find('{');
      if (brace == std::string::npos) continue;
      held.assign(text, brace);
      open = 0;
      from = 1;
    } else {
      held += text;
    }
    while (open != std::string::npos) {
      const std::size_t close = held.find_first_of("{}", from);
      if (close == std::string::npos) {
        from = held.size();
        break;
      }
      if (held[close] == '{') {
        // No record can start before this brace: the run from `open` met another opening.
        open = close;
        from = close + 1;
        continue;
      }
      on_record(std::string_view(held).substr(open, close - open + 1));
      open = held.find('{', close + 1);
      from = open + 1;
    }
    // What is behind the open brace is done with.
    if (open == std::string::npos) {
      held.clear();
    } else if (open > 0) {
      held.erase(0, open);
      from -= open;
      open = 0;
    }
  }
  // The text's last character that is not ASCII white space.
  std::size_t last = tail.size();
  while (last > 0 && static_cast<unsigned char>(tail[last - 1]) < 0x80 &&
         text::is_py_space(static_cast<unsigned char>(tail[last - 1])))
    --last;
  std::size_t lead = last;
  while (lead > 0 && (static_cast<unsigned char>(tail[lead - 1]) & 0xC0) == 0x80) --lead;
  if (lead > 0 && last > 0 && static_cast<unsigned char>(tail[last - 1]) >= 0x80) {
    std::size_t i = lead - 1;
    end.wide_space_at_end = text::is_py_space(text::next_replacing(std::string_view(tail).substr(0, last), i));
  }
  return end;
}

std::vector<std::string_view> balanced_brace_records(std::string_view content) {
  std::vector<std::string_view> pieces;
  std::string_view text = text::py_strip(content);
  long long depth = 0;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '{') {
      if (depth == 0) start = i;
      ++depth;
    } else if (c == '}') {
      --depth;
      if (depth == 0 && start != std::string_view::npos) {
        pieces.push_back(text.substr(start, i - start + 1));
        start = std::string_view::npos;
      }
    }
  }
  return pieces;
}

bool names_multi_identity_format(const json::Value& document) {
  if (!document.is_object()) return false;
  const Value& format = json::member(document, "format");
  return format.is_string() && format.get_ref<const std::string&>() == kMultiIdentityFormat;
}

bool is_multi_identity_document(const json::Value& document) {
  return names_multi_identity_format(document) && json::member(document, "identities").is_array();
}

const json::Value& identity_rows(const json::Value& entry, bool rows_alias) {
  const Value& rows = json::member(entry, "track_data");
  if (!rows_alias || py::truthy(rows)) return rows;
  return json::member(entry, "rows");
}

RowPlace row_place(const std::vector<std::string>& p) {
  switch (p.size()) {
    case 1: return p[0] == "[]" ? RowPlace::List : RowPlace::None;
    case 2: return p[0] == "track_data" && p[1] == "[]" ? RowPlace::TrackData : RowPlace::None;
    case 4:
      if (p[0] != "identities" || p[1] != "[]" || p[3] != "[]") return RowPlace::None;
      if (p[2] == "track_data") return RowPlace::Identity;
      return p[2] == "rows" ? RowPlace::IdentityRowsAlias : RowPlace::None;
    default: return RowPlace::None;
  }
}

bool lost_detection_word(std::string_view d) {
  return d == "no_detection" || d == "missing" || d == "none" || d == "not_detected";
}

std::uint32_t unmeasured_marks(const RowWords& w) {
  std::uint32_t marks = 0;
  if (w.qc_status == "missing") marks |= kStatusMissing;
  if (w.coordinate_source == "missing") marks |= kSourceMissing;
  if (w.detection == "none") marks |= kDetectionNone;
  else if (lost_detection_word(w.detection)) marks |= kDetectionLost;
  if (w.kinematics_false) marks |= kKinematicsFalse;
  if (!w.positioned) marks |= kNoPosition;
  return marks;
}

std::string script_number_text(double v) { return js_number_text(v); }

// The first member under the key: the overlay reads a row's first value, where
// the record readers take a repeated key's last as Python does.
std::optional<double> legacy_number(std::string_view row, std::string_view key) {
  for (const LegacyMember& m : legacy_members(row))
    if (m.key == key) return parse_decimal(numpy_inner(m.value));
  return std::nullopt;
}

}  // namespace zorvela::track_reader
