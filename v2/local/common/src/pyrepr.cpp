/*
 * Models Python values, prints them as repr() and str() would, and reads such text back. Value
 * keeps its kind in a tag and its content in a few shared fields, and the accessors throw when the
 * kind does not fit. append_repr walks a value recursively into one string; Parser goes the other
 * way by recursive descent, with parse and parse_sequence as its entries. from_json and to_json
 * convert to and from the JSON type, which carries integers past 64 bits in a form of its own.
 */
#include "common/pyrepr.h"

#include "base/utf8.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/pyvalue.h"
#include "base/whole_number.h"

namespace zorvela::pyrepr {

namespace {

struct Range {
  char32_t first, last;
};

constexpr Range kNonPrintable[] = {
#include "py_printable_table.inc"
};

// Throws logic_error, since asking for the wrong kind is a mistake of the caller and not of the
// input. Being noreturn, it can also end a function that must return a value, as in size().
[[noreturn]] void wrong_kind(const char* what) { throw std::logic_error(std::string("value is not ") + what); }

// Decodes one UTF-8 sequence at text[i]; advances i. Throws on malformed input.
char32_t decode_utf8(std::string_view text, std::size_t& i) {
  if (auto cp = utf8::next(text, i)) return *cp;
  throw std::invalid_argument("text is not valid UTF-8");
}

void append_utf8(std::string& out, char32_t cp) { utf8::append(out, cp); }

void append_hex(std::string& out, char32_t cp, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Digits go out from the highest nibble down, zero-padded to the width asked for: 0xA with two
  // digits gives 0a.
  for (int k = digits - 1; k >= 0; --k) out.push_back(kHex[(cp >> (4 * k)) & 0xF]);
}

bool is_numpy(Kind k) { return k == Kind::NumpyFloat || k == Kind::NumpyInt || k == Kind::NumpyBool; }

// A Python number as a double for comparisons (ints beyond 2^53 lose nothing that matters here).
double number_value(const Value& v) {
  switch (v.kind()) {
    case Kind::Bool:
    case Kind::NumpyBool: return v.as_bool() ? 1.0 : 0.0;
    case Kind::Int:
      // as_int throws for an integer kept as digits, so its text is converted instead.
      if (v.is_big_int()) return std::strtod(v.big_int_digits().c_str(), nullptr);
      return static_cast<double>(v.as_int());
    case Kind::NumpyInt: return static_cast<double>(v.as_int());
    default: return v.as_double();
  }
}

bool is_integral_kind(Kind k) {
  return k == Kind::Bool || k == Kind::NumpyBool || k == Kind::Int || k == Kind::NumpyInt;
}

std::int64_t integral_value(const Value& v) {
  if (v.kind() == Kind::Bool || v.kind() == Kind::NumpyBool) return v.as_bool() ? 1 : 0;
  return v.as_int();
}

}  // namespace

Value Value::list(std::vector<Value> items) {
  Value v;
  // Lists, tuples and dicts share items_; only the kind tells them apart.
  v.kind_ = Kind::List;
  v.items_ = std::move(items);
  return v;
}

Value Value::tuple(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::Tuple;
  v.items_ = std::move(items);
  return v;
}

Value Value::dict() {
  // A dict keeps its entries flat in items_ as key, value, key, value, in order of insertion.
  // Every lookup therefore steps by two, and entry i lies at 2 * i and 2 * i + 1.
  Value v;
  v.kind_ = Kind::Dict;
  return v;
}

Value Value::dict(std::initializer_list<std::pair<std::string, Value>> entries) {
  Value v = dict();
  // Going through set keeps keys unique: a key listed twice stays at its first place with its last
  // value.
  for (const auto& [k, val] : entries) v.set(Value(k), val);
  return v;
}

Value Value::np_float(double d, std::string type) {
  Value v;
  v.kind_ = Kind::NumpyFloat;
  v.d_ = d;
  // s_ holds the NumPy type name for these scalars, while for a str it is the text and for a large
  // int the digits.
  v.s_ = std::move(type);
  return v;
}

Value Value::np_int(std::int64_t i, std::string type) {
  Value v;
  v.kind_ = Kind::NumpyInt;
  v.i_ = i;
  v.s_ = std::move(type);
  return v;
}

Value Value::np_bool(bool b) {
  Value v;
  v.kind_ = Kind::NumpyBool;
  v.b_ = b;
  v.s_ = "bool";
  return v;
}

// An integer lives in i_ if it fits a signed 64-bit number and otherwise as decimal digits in s_.
Value Value::whole(std::string_view decimal) {
  const json::Value j = json::whole_number(decimal);
  if (auto digits = json::big_integer_digits(j)) {
    Value v;
    v.kind_ = Kind::Int;
    v.s_ = std::move(*digits);
    return v;
  }
  // An unsigned result can exceed i_, as 9223372036854775808 does by one, so it is kept as digits
  // too.
  if (j.is_number_unsigned()) {
    Value v;
    v.kind_ = Kind::Int;
    v.s_ = std::to_string(j.get<std::uint64_t>());
    return v;
  }
  return Value(static_cast<long long>(j.get<std::int64_t>()));
}

bool Value::is_number() const {
  switch (kind_) {
    case Kind::Bool:
    case Kind::Int:
    case Kind::Float:
    case Kind::NumpyFloat:
    case Kind::NumpyInt:
    case Kind::NumpyBool: return true;
    default: return false;
  }
}

bool Value::as_bool() const {
  if (kind_ != Kind::Bool && kind_ != Kind::NumpyBool) wrong_kind("a bool");
  return b_;
}

std::int64_t Value::as_int() const {
  if (kind_ != Kind::Int && kind_ != Kind::NumpyInt) wrong_kind("an int");
  // i_ is not set for an integer kept as digits, so returning it would give a wrong number without
  // notice.
  if (is_big_int()) throw std::overflow_error("Python int too large to convert to C long");
  return i_;
}

double Value::as_double() const {
  if (kind_ != Kind::Float && kind_ != Kind::NumpyFloat) wrong_kind("a float");
  return d_;
}

const std::string& Value::as_str() const {
  if (kind_ != Kind::Str) wrong_kind("a str");
  return s_;
}

const std::string& Value::numpy_type() const {
  if (!is_numpy(kind_)) wrong_kind("a NumPy scalar");
  return s_;
}

const std::vector<Value>& Value::items() const {
  if (!is_sequence()) wrong_kind("a list or tuple");
  return items_;
}

std::vector<Value>& Value::items() {
  if (!is_sequence()) wrong_kind("a list or tuple");
  return items_;
}

void Value::append(Value v) {
  if (kind_ != Kind::List) wrong_kind("a list");
  items_.push_back(std::move(v));
}

std::size_t Value::size() const {
  // A dict counts its entries, not the stored keys and values. A str counts UTF-8 bytes, not
  // characters.
  if (kind_ == Kind::Dict) return items_.size() / 2;
  if (is_sequence()) return items_.size();
  if (kind_ == Kind::Str) return s_.size();
  wrong_kind("a container");
}

const Value& Value::key_at(std::size_t i) const {
  if (kind_ != Kind::Dict) wrong_kind("a dict");
  return items_.at(2 * i);
}

const Value& Value::value_at(std::size_t i) const {
  if (kind_ != Kind::Dict) wrong_kind("a dict");
  return items_.at(2 * i + 1);
}

Value& Value::value_at(std::size_t i) {
  if (kind_ != Kind::Dict) wrong_kind("a dict");
  return items_.at(2 * i + 1);
}

void Value::set(const Value& key, Value value) {
  // An existing entry keeps its place and its first key, as in Python: setting True in {1: 'a'}
  // changes the value stored under 1.
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  items_.push_back(key);
  items_.push_back(std::move(value));
}

const Value* Value::find(const Value& key) const {
  // A text key equals text keys alone: only their texts are compared.
  if (key.kind_ == Kind::Str) return find(std::string_view(key.s_));
  if (kind_ != Kind::Dict) wrong_kind("a dict");
  // Keys are compared with ==, so 1, 1.0 and True all find the same entry. The search is linear.
  for (std::size_t i = 0; i < items_.size(); i += 2)
    if (items_[i] == key) return &items_[i + 1];
  return nullptr;
}

Value* Value::find(const Value& key) { return const_cast<Value*>(static_cast<const Value&>(*this).find(key)); }

const Value* Value::find(std::string_view key) const {
  if (kind_ != Kind::Dict) wrong_kind("a dict");
  for (std::size_t i = 0; i < items_.size(); i += 2)
    if (items_[i].kind_ == Kind::Str && items_[i].s_ == key) return &items_[i + 1];
  return nullptr;
}

bool Value::erase(std::string_view key) {
  if (kind_ != Kind::Dict) wrong_kind("a dict");
  for (std::size_t i = 0; i < items_.size(); i += 2) {
    if (items_[i].kind_ == Kind::Str && items_[i].s_ == key) {
      // Key and value go together, or the pairs after them would fall out of step.
      items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i),
                   items_.begin() + static_cast<std::ptrdiff_t>(i + 2));
      return true;
    }
  }
  return false;
}

bool operator==(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) {
    // Digits past 64 bits are kept in their shortest form: they match each
    // other, or a whole float of exactly that value, never a 64-bit number.
    if (a.is_big_int() || b.is_big_int()) {
      const Value& big = a.is_big_int() ? a : b;
      const Value& other = a.is_big_int() ? b : a;
      if (other.is_big_int()) return a.s_ == b.s_;
      if (other.kind_ != Kind::Float && other.kind_ != Kind::NumpyFloat) return false;
      // The float is turned into its exact whole number and the digits are compared, since
      // converting the digits to a double could make two different numbers equal. The trunc test
      // rules out a float with a fraction.
      const auto whole = json::whole_of(json::Value(other.d_));
      return whole && std::trunc(other.d_) == other.d_ && json::big_integer_digits(*whole) == big.s_;
    }
    // Two integers are compared as int64, because as doubles 2^53 and 2^53 + 1 would come out
    // equal.
    if (is_integral_kind(a.kind_) && is_integral_kind(b.kind_)) return integral_value(a) == integral_value(b);
    return number_value(a) == number_value(b);
  }
  // Beyond numbers the kinds must match, so a list does not equal a tuple with the same items.
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::None: return true;
    case Kind::Str: return a.s_ == b.s_;
    case Kind::List:
    case Kind::Tuple: return a.items_ == b.items_;
    case Kind::Dict: {
      // With equal sizes and unique keys, finding every entry of a in b is enough; the order of
      // entries does not count.
      if (a.items_.size() != b.items_.size()) return false;
      for (std::size_t i = 0; i < a.items_.size(); i += 2) {
        const Value* other = b.find(a.items_[i]);
        if (!other || !(*other == a.items_[i + 1])) return false;
      }
      return true;
    }
    default: return false;
  }
}

bool is_printable(char32_t cp) {
  const Range* end = std::end(kNonPrintable);
  // Finds the first range that starts after cp; the one before it is the only range that can
  // contain cp. This needs a table sorted by first, with ranges that do not overlap. last belongs
  // to its range, so cp is printable only when it lies beyond it.
  const Range* it =
      std::upper_bound(std::begin(kNonPrintable), end, cp, [](char32_t c, const Range& r) { return c < r.first; });
  if (it == std::begin(kNonPrintable)) return true;
  --it;
  return cp > it->last;
}

namespace {

// Printable ASCII without a quote or a backslash: repr() only quotes it.
bool plain_ascii(std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // A double quote may pass, because repr() puts single quotes around a text that has no single
    // quote.
    if (c < 0x20 || c >= 0x7F || c == '\'' || c == '\\') return false;
  }
  return true;
}

// The records' keys and most of their texts are plain: written straight
// into the record's text, without a text of their own first.
void append_str_repr(std::string& out, std::string_view text) {
  if (!plain_ascii(text)) {
    out += repr_str(text);
    return;
  }
  out.push_back('\'');
  out.append(text);
  out.push_back('\'');
}

}  // namespace

std::string repr_str(std::string_view text) {
  bool has_single = text.find('\'') != std::string_view::npos;
  bool has_double = text.find('"') != std::string_view::npos;
  // Double quotes are used only when they avoid escaping: it's becomes "it's", while a text with
  // both kinds of quote stays in single quotes and has its single ones escaped.
  char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back(quote);
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // ASCII is handled byte by byte; any other byte starts a longer sequence, which has to be
    // decoded to learn whether the character is printable.
    if (c < 0x80) {
      ++i;
      if (c == static_cast<unsigned char>(quote) || c == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else if (c == '\t') {
        out += "\\t";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c < 0x20 || c == 0x7F) {
        out += "\\x";
        append_hex(out, c, 2);
      } else {
        out.push_back(static_cast<char>(c));
      }
      continue;
    }
    std::size_t start = i;
    char32_t cp = decode_utf8(text, i);
    if (is_printable(cp)) {
      out.append(text.substr(start, i - start));
    } else if (cp < 0x100) {
      out += "\\x";
      append_hex(out, cp, 2);
    } else if (cp < 0x10000) {
      out += "\\u";
      append_hex(out, cp, 4);
    } else {
      out += "\\U";
      append_hex(out, cp, 8);
    }
  }
  out.push_back(quote);
  return out;
}

std::string float32_repr(float value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  // to_chars on a float gives the shortest digits that read back as the same float: 0.1f gives
  // 1e-01, where a double would show the extra digits 0.10000000149011612.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  // NumPy picks the exponent form by the exact value (float32 0.0001 lies below 1e-4).
  long double a = std::fabs(static_cast<long double>(value));
  // Zero is tested apart, since it lies below 1e-4 and would otherwise be written with an
  // exponent.
  bool exponent_form = a != 0 && (a < 1e-4L || a >= 1e16L);
  return json::python_float_layout(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)), exponent_form);
}

namespace {

std::string numpy_number_text(const Value& v) {
  switch (v.kind()) {
    case Kind::NumpyBool: return v.as_bool() ? "True" : "False";
    case Kind::NumpyInt: return std::to_string(v.as_int());
    default:
      // The value is stored as a double, so it is narrowed first to get the short digits of its
      // own type.
      if (v.numpy_type() == "float32" || v.numpy_type() == "float16")
        return float32_repr(static_cast<float>(v.as_double()));
      return json::python_float_repr(v.as_double());
  }
}

}  // namespace

void append_repr(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::None: out += "None"; return;
    case Kind::Bool: out += v.as_bool() ? "True" : "False"; return;
    case Kind::Int: out += v.is_big_int() ? v.big_int_digits() : std::to_string(v.as_int()); return;
    case Kind::Float: out += json::python_float_repr(v.as_double()); return;
    case Kind::Str: append_str_repr(out, v.as_str()); return;
    // The stored type name is bool, but NumPy writes these two as names and not as a call.
    case Kind::NumpyBool: out += v.as_bool() ? "np.True_" : "np.False_"; return;
    case Kind::NumpyInt:
    case Kind::NumpyFloat:
      out += "np.";
      out += v.numpy_type();
      out.push_back('(');
      out += numpy_number_text(v);
      out.push_back(')');
      return;
    case Kind::List:
    case Kind::Tuple: {
      bool tuple = v.kind() == Kind::Tuple;
      out.push_back(tuple ? '(' : '[');
      const auto& items = v.items();
      for (std::size_t k = 0; k < items.size(); ++k) {
        if (k) out += ", ";
        append_repr(out, items[k]);
      }
      // Without the comma, a tuple of one item would read back as the item itself.
      if (tuple && items.size() == 1) out.push_back(',');
      out.push_back(tuple ? ')' : ']');
      return;
    }
    case Kind::Dict: {
      out.push_back('{');
      for (std::size_t k = 0; k < v.size(); ++k) {
        if (k) out += ", ";
        append_repr(out, v.key_at(k));
        out += ": ";
        append_repr(out, v.value_at(k));
      }
      out.push_back('}');
      return;
    }
  }
}

std::string repr(const Value& v) {
  std::string out;
  append_repr(out, v);
  return out;
}

std::string str(const Value& v) {
  // Only a str at the top loses its quotes; inside a container it keeps them, so the list ['a']
  // gives ['a'] and not [a].
  if (v.kind() == Kind::Str) return v.as_str();
  if (is_numpy(v.kind())) return numpy_number_text(v);
  return repr(v);
}

bool truthy(const Value& v) {
  switch (v.kind()) {
    case Kind::None: return false;
    case Kind::Bool:
    case Kind::NumpyBool: return v.as_bool();
    case Kind::Int:
    // The test for digits comes first because as_int throws on such a value, and a number that
    // large is not zero.
    case Kind::NumpyInt: return v.is_big_int() || v.as_int() != 0;
    case Kind::Float:
    case Kind::NumpyFloat: return v.as_double() != 0.0;  // NaN != 0 is true
    case Kind::Str: return !v.as_str().empty();
    // The kinds left over are the containers, for which size() does not throw.
    default: return v.size() != 0;
  }
}

std::optional<double> to_float(const Value& v) {
  switch (v.kind()) {
    case Kind::Bool:
    case Kind::NumpyBool:
    case Kind::Int:
    case Kind::NumpyInt:
    case Kind::Float:
    // A bool counts as 1.0 or 0.0. An empty result means text that is no number, or a kind that
    // float() does not take.
    case Kind::NumpyFloat: return number_value(v);
    case Kind::Str: return py::parse_float(v.as_str());
    default: return std::nullopt;
  }
}

Value from_json(const json::Value& j) {
  switch (j.type()) {
    case json::Value::value_t::null: return Value();
    case json::Value::value_t::boolean: return Value(j.get<bool>());
    case json::Value::value_t::number_integer: return Value(static_cast<long long>(j.get<std::int64_t>()));
    case json::Value::value_t::number_unsigned: return Value::whole(std::to_string(j.get<std::uint64_t>()));
    case json::Value::value_t::number_float: return Value(j.get<double>());
    case json::Value::value_t::string: return Value(j.get_ref<const std::string&>());
    case json::Value::value_t::binary:
      // Integers past 64 bits travel through the JSON type as binary values; a binary value
      // without digits has no Python form.
      if (auto digits = json::big_integer_digits(j)) return Value::whole(*digits);
      throw std::invalid_argument("JSON value has no literal form");
    case json::Value::value_t::array: {
      std::vector<Value> items;
      items.reserve(j.size());
      for (const auto& item : j) items.push_back(from_json(item));
      return Value::list(std::move(items));
    }
    case json::Value::value_t::object: {
      Value d = Value::dict();
      for (auto it = j.begin(); it != j.end(); ++it) d.set(Value(it.key()), from_json(it.value()));
      return d;
    }
    default: throw std::invalid_argument("JSON value has no literal form");
  }
}

json::Value to_json(const Value& v) {
  switch (v.kind()) {
    case Kind::None: return nullptr;
    case Kind::Bool:
    case Kind::NumpyBool: return v.as_bool();
    case Kind::Int:
      if (v.is_big_int()) return json::whole_number(v.big_int_digits());
      return v.as_int();
    case Kind::NumpyInt: return v.as_int();
    case Kind::Float:
    case Kind::NumpyFloat: return v.as_double();
    case Kind::Str: return v.as_str();
    case Kind::List:
    case Kind::Tuple: {
      json::Value out = json::Value::array();
      for (const auto& item : v.items()) out.push_back(to_json(item));
      return out;
    }
    case Kind::Dict: {
      json::Value out = json::Value::object();
      // JSON keys must be text, so str() is applied to them. The keys 1 and '1' therefore meet in
      // one entry, and the later value stays.
      for (std::size_t k = 0; k < v.size(); ++k) out[str(v.key_at(k))] = to_json(v.value_at(k));
      return out;
    }
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Reader

namespace {

// Reads one literal at a time by recursive descent, with p_ as the only position in the text. It
// holds a view, so the text must outlive it. A failure throws with the position at that moment,
// which is why several branches set p_ back to the start of a token first. After a throw the
// parser is not resumed.
class Parser {
 public:
  explicit Parser(std::string_view text, ParseOptions options = {}) : t_(text), opt_(options) {}

  Value value() {
    skip_ws();
    if (p_ >= t_.size()) fail("unexpected end of text");
    char c = t_[p_];
    if (c == '\'' || c == '"') return Value(string_literal());
    if (c == '[' || c == '(' || c == '{') {
      // Only open brackets count, and a max_depth of zero or less means no limit. With a limit of
      // 2, [[1]] passes, while [[[1]]] fails at its third bracket. The limit bounds the recursion,
      // which takes stack for each level.
      if (opt_.max_depth > 0 && depth_ >= opt_.max_depth) fail("literal nested too deeply");
      ++depth_;
      // The helpers expect p_ on the opening bracket and step over it themselves.
      Value v = c == '[' ? sequence(']', Kind::List) : c == '(' ? sequence(')', Kind::Tuple) : dict();
      --depth_;
      return v;
    }
    if (c == '-' || c == '+' || c == '.' || (c >= '0' && c <= '9')) return number();
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') return word();
    fail(std::string("unexpected character '") + c + "'");
  }

  void skip_ws() {
    while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\t' || t_[p_] == '\n' || t_[p_] == '\r')) ++p_;
  }
  bool at_end() {
    skip_ws();
    return p_ >= t_.size();
  }
  bool eat(char c) {
    skip_ws();
    if (p_ < t_.size() && t_[p_] == c) {
      ++p_;
      return true;
    }
    return false;
  }
  [[noreturn]] void fail(const std::string& message) const { throw ParseError(message, p_); }
  std::size_t pos() const { return p_; }

 private:
  Value sequence(char close, Kind kind) {
    ++p_;
    std::vector<Value> items;
    bool trailing_comma = false;
    while (true) {
      // Testing for the closing bracket before each item allows both an empty sequence and a
      // trailing comma. In [1,,2] the second comma reaches value(), which refuses it.
      if (eat(close)) break;
      items.push_back(value());
      trailing_comma = false;
      if (eat(',')) {
        trailing_comma = true;
        continue;
      }
      if (eat(close)) break;
      fail("expected ',' or closing bracket");
    }
    if (kind == Kind::Tuple) {
      // "(x)" is x itself; "(x,)" a one-item tuple.
      if (items.size() == 1 && !trailing_comma) return std::move(items[0]);
      return Value::tuple(std::move(items));
    }
    return Value::list(std::move(items));
  }

  Value dict() {
    ++p_;
    Value d = Value::dict();
    while (true) {
      if (eat('}')) break;
      Value k = value();
      if (!eat(':')) fail("expected ':'");
      Value v = value();
      // A repeated key overwrites the earlier value and keeps the first place, so {'a': 1, 'b': 2,
      // 'a': 3} gives {'a': 3, 'b': 2}.
      d.set(k, std::move(v));
      if (eat(',')) continue;
      if (eat('}')) break;
      fail("expected ',' or '}'");
    }
    return d;
  }

  std::string word_text() {
    std::size_t start = p_;
    while (p_ < t_.size() && (std::isalnum(static_cast<unsigned char>(t_[p_])) || t_[p_] == '_' || t_[p_] == '.')) ++p_;
    return std::string(t_.substr(start, p_ - start));
  }

  Value word() {
    std::size_t start = p_;
    std::string w = word_text();
    if (w == "None") return Value();
    if (w == "True") return Value(true);
    if (w == "False") return Value(false);
    const bool numpy = w.rfind("np.", 0) == 0 || w.rfind("numpy.", 0) == 0;
    // With plain_only set, None, True and False are the only bare names accepted, as they were
    // matched above. numpy_scalars lets names with a NumPy prefix through as well.
    if (opt_.plain_only && !(opt_.numpy_scalars && numpy)) {
      p_ = start;
      fail("unknown name '" + w + "'");
    }
    if (w == "nan") return Value(std::nan(""));
    if (w == "inf") return Value(HUGE_VAL);
    // These two have no parentheses, so they must be matched before the branch that demands one.
    if (w == "np.True_") return Value::np_bool(true);
    if (w == "np.False_") return Value::np_bool(false);
    if (w.rfind("np.", 0) == 0 || w.rfind("numpy.", 0) == 0) {
      std::string type = w.substr(w.find('.') + 1);
      if (!eat('(')) {
        p_ = start;
        fail("expected '(' after " + w);
      }
      Value inner = value();
      if (!eat(')')) fail("expected ')'");
      bool is_float = type.rfind("float", 0) == 0 || type == "double" || type == "longdouble";
      bool is_int = type.rfind("int", 0) == 0 || type.rfind("uint", 0) == 0;
      if (type == "str_" && inner.is_str()) return inner;
      // The argument may be any number, so np.float64(1) becomes the float 1.0. Integer types
      // accept only an int, and a pair that fits no line here is refused from the start of the
      // name.
      if (is_float && inner.is_number()) return Value::np_float(number_value(inner), type);
      if (is_int && (inner.kind() == Kind::Int)) return Value::np_int(inner.as_int(), type);
      if ((type == "bool" || type == "bool_") && inner.kind() == Kind::Bool) return Value::np_bool(inner.as_bool());
      p_ = start;
      fail("unsupported NumPy scalar " + w);
    }
    p_ = start;
    fail("unknown name '" + w + "'");
  }

  Value number() {
    std::size_t start = p_;
    bool negative = false;
    if (t_[p_] == '+' || t_[p_] == '-') {
      negative = t_[p_] == '-';
      ++p_;
      // Python allows space between the sign and the number, so - 5 reads as -5.
      skip_ws();
      if (p_ < t_.size() && std::isalpha(static_cast<unsigned char>(t_[p_]))) {
        if (opt_.plain_only) fail("bad number");
        std::string w = word_text();
        if (w == "inf") return Value(negative ? -HUGE_VAL : HUGE_VAL);
        if (w == "nan") return Value(std::nan(""));
        p_ = start;
        fail("bad number");
      }
    }
    std::size_t digits_start = p_;
    bool is_float = false;
    while (p_ < t_.size()) {
      char c = t_[p_];
      if (std::isdigit(static_cast<unsigned char>(c)) || c == '_') {
        ++p_;
      } else if (c == '.') {
        is_float = true;
        ++p_;
      } else if (c == 'e' || c == 'E') {
        is_float = true;
        ++p_;
        if (p_ < t_.size() && (t_[p_] == '+' || t_[p_] == '-')) ++p_;
      } else {
        break;
      }
    }
    std::string body;
    // Underscores only group digits and from_chars does not know them: 1_000 is read as 1000.
    for (char c : t_.substr(digits_start, p_ - digits_start))
      if (c != '_') body.push_back(c);
    if (body.empty()) fail("bad number");
    if (is_float) {
      double d = 0;
      auto res = std::from_chars(body.data(), body.data() + body.size(), d);
      if (res.ec == std::errc::result_out_of_range) d = HUGE_VAL;  // Python reads 1e400 as inf
      else if (res.ec != std::errc() || res.ptr != body.data() + body.size()) {
        p_ = start;
        fail("bad number");
      }
      // The sign is applied to the finished double, so -0.0 keeps its sign.
      return Value(negative ? -d : d);
    }
    // The digits are read without their sign, so the lowest 64-bit number, -9223372036854775808,
    // is already out of range here and goes through whole() with its sign.
    long long i = 0;
    auto res = std::from_chars(body.data(), body.data() + body.size(), i);
    // Python's int has no bound: past 64 bits the digits are kept.
    if (res.ec == std::errc::result_out_of_range && res.ptr == body.data() + body.size())
      return Value::whole((negative ? "-" : "") + body);
    if (res.ec != std::errc() || res.ptr != body.data() + body.size()) {
      p_ = start;
      fail("integer out of range");
    }
    return Value(negative ? -i : i);
  }

  std::string string_literal() {
    char quote = t_[p_++];
    std::string out;
    while (true) {
      if (p_ >= t_.size()) fail("unterminated string");
      char c = t_[p_++];
      if (c == quote) break;
      if (c == '\n') fail("line break in string");
      // Bytes other than a backslash are copied as they are, so UTF-8 in the text passes through
      // undecoded.
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (p_ >= t_.size()) fail("unterminated string");
      char e = t_[p_++];
      switch (e) {
        case '\\': out.push_back('\\'); break;
        case '\'': out.push_back('\''); break;
        case '"': out.push_back('"'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'a': out.push_back('\a'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'v': out.push_back('\v'); break;
        case '\n': break;  // line continuation
        // An escape names a code point and not a byte: \xe9 adds the two UTF-8 bytes C3 A9.
        case 'x': append_utf8(out, hex_escape(2)); break;
        case 'u': append_utf8(out, hex_escape(4)); break;
        case 'U': append_utf8(out, hex_escape(8)); break;
        default:
          if (e >= '0' && e <= '7') {
            char32_t cp = static_cast<char32_t>(e - '0');
            // Up to two more octal digits follow the first: \101 gives 1 * 64 + 0 * 8 + 1 = 65,
            // the letter A.
            for (int k = 0; k < 2 && p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '7'; ++k)
              cp = cp * 8 + static_cast<char32_t>(t_[p_++] - '0');
            append_utf8(out, cp);
          } else {
            // Python keeps unknown escapes as they are.
            out.push_back('\\');
            out.push_back(e);
          }
      }
    }
    return out;
  }

  char32_t hex_escape(int digits) {
    // Checking the full length first lets the loop read without testing for the end each time.
    if (p_ + static_cast<std::size_t>(digits) > t_.size()) fail("truncated escape");
    char32_t cp = 0;
    for (int k = 0; k < digits; ++k) {
      char c = t_[p_++];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else fail("bad escape");
      cp = cp * 16 + static_cast<char32_t>(d);
    }
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) fail("escape outside Unicode scalar values");
    return cp;
  }

  std::string_view t_;
  std::size_t p_ = 0;
  ParseOptions opt_;
  int depth_ = 0;
};

}  // namespace

Value parse(std::string_view text) {
  Parser p(text);
  Value v = p.value();
  // value() stops after one literal; without this test the rest of a text such as 1 2 would be
  // dropped unnoticed.
  if (!p.at_end()) p.fail("unexpected text after the literal");
  return v;
}

Value parse(std::string_view text, const ParseOptions& options) {
  Parser p(text, options);
  Value v = p.value();
  if (!p.at_end()) p.fail("unexpected text after the literal");
  return v;
}

std::vector<Value> parse_sequence(std::string_view text) {
  Parser p(text);
  std::vector<Value> out;
  // Reads literals separated by commas without brackets around them: 1, 'a' gives two values.
  // Empty text gives none, and a comma at the end is allowed because the loop then finds the text
  // used up.
  while (!p.at_end()) {
    out.push_back(p.value());
    if (p.eat(',')) continue;
    if (!p.at_end()) p.fail("expected ','");
  }
  return out;
}

}  // namespace zorvela::pyrepr
