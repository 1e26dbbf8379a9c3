/*
 * Decodes records from either a parsed JSON tree or raw JSON text, and writes values back out as
 * JSON. Both sources are pull readers: the caller peeks at the kind, takes a scalar, or opens a
 * container, loops on next_element or next_key until it returns false, and then closes it.
 * TreeSource moves a cursor through a tree it points into, so the tree must outlive it. TextSource
 * drives a strict lexer forward and can track the path of the current value for its error texts.
 * The message builders at the top give both sources the same wording.
 */
#include "base/record_codec.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace zorvela::records {

std::string missing_field_message(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string duplicate_field_message(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

std::string unknown_field_message(std::string_view key, const std::vector<std::string_view>& keys) {
  std::string list;
  for (auto k : keys) {
    // An entry adds at least its two backticks, so the list is empty only before the first key and
    // no comma leads it.
    if (!list.empty()) list += ", ";
    list += "`" + std::string(k) + "`";
  }
  return "unknown field `" + std::string(key) + "`, expected one of " + list;
}

std::string invalid_type_message(std::string_view description, std::string_view expected) {
  return "invalid type: " + std::string(description) + ", expected " + std::string(expected);
}

// Meant for a value of an acceptable type that is out of range: TreeSource::take_u128 uses it for
// -1, but reports a float as an invalid type.
std::string invalid_value_message(std::string_view description, std::string_view expected) {
  return "invalid value: " + std::string(description) + ", expected " + std::string(expected);
}

std::string invalid_length_message(std::size_t count, std::string_view expected) {
  return "invalid length " + std::to_string(count) + ", expected " + std::string(expected);
}

std::string untagged_message(std::string_view name) {
  return "data did not match any variant of untagged enum " + std::string(name);
}

std::string invalid_args_message(std::string_view key, std::string_view command, std::string_view message) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(message);
}

std::string missing_argument_message(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string struct_length_expectation(std::string_view name, std::size_t fields) {
  // One field alone takes the singular, so zero fields read "with 0 elements".
  return "struct " + std::string(name) + " with " + std::to_string(fields) + (fields == 1 ? " element" : " elements");
}

std::string float_description(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back as the same double. In
  // scientific form that is at most 24 characters, so the buffer can't run out and the result code
  // needs no check. NaN and the infinities have no digits to lay out and were answered above.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  // Always positional: the desktop's number text never switches to an exponent.
  return json::python_float_layout(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)), false);
}

std::string describe(const json::StrictNumber& number) {
  switch (number.kind) {
    case json::StrictNumber::Kind::Unsigned: return "integer `" + std::to_string(number.u) + "`";
    case json::StrictNumber::Kind::Signed: return "integer `" + std::to_string(number.i) + "`";
    case json::StrictNumber::Kind::Float: break;
  }
  return "floating point `" + float_description(number.f) + "`";
}

namespace {

// Brings the tree's number types to one form: a non-negative integer comes out unsigned however
// the tree stores it, so Signed always means below zero. The unsigned branches don't set kind and
// count on StrictNumber starting as Unsigned.
json::StrictNumber number_of(const json::Value& v) {
  json::StrictNumber n;
  // is_number_integer is true for unsigned values as well, so this test has to come first.
  // Otherwise a value above the int64 range, such as 2^64 - 1, would be read as a negative number.
  if (v.is_number_unsigned()) {
    n.u = v.get<std::uint64_t>();
  } else if (v.is_number_integer()) {
    std::int64_t i = v.get<std::int64_t>();
    if (i >= 0) {
      n.u = static_cast<std::uint64_t>(i);
    } else {
      n.kind = json::StrictNumber::Kind::Signed;
      n.i = i;
    }
  } else {
    n.kind = json::StrictNumber::Kind::Float;
    n.f = v.get<double>();
  }
  return n;
}

}  // namespace

std::string describe(const json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::null: return "null";
    case json::Value::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_float: return describe(number_of(value));
    case json::Value::value_t::string: return "string " + json::quote(value.get_ref<const std::string&>(), false);
    case json::Value::value_t::array: return "sequence";
    case json::Value::value_t::object: return "map";
    default: return "null";
  }
}

// Rebuilds the tree with object members inserted in ascending key order at every depth, while
// arrays keep their order. Keys compare byte by byte, so "Z" comes before "a" and "10" before "2".
json::Value sorted_tree(const json::Value& value) {
  if (value.is_array()) {
    json::Value out = json::Value::array();
    for (const auto& item : value) out.push_back(sorted_tree(item));
    return out;
  }
  if (!value.is_object()) return value;
  // Sorting pointers avoids copying whole subtrees. They point into value, which isn't changed
  // while they are in use.
  std::vector<std::pair<const std::string*, const json::Value*>> members;
  for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(&it.key(), &it.value());
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  json::Value out = json::Value::object();
  for (const auto& [key, item] : members) out[*key] = sorted_tree(*item);
  return out;
}

std::string write_compact(const json::Value& value) { return json::dumps(value, json::strict_compact()); }

std::string write_indented(const json::Value& value) { return json::dumps(value, json::strict_indented()); }

std::string u128_text(u128 value) {
  // The largest value, 2^128 - 1, has 39 digits, so 40 characters are enough without a terminator.
  char buf[40];
  char* end = buf + sizeof buf;
  char* p = end;
  // Digits come out lowest first, so they are written from the end backwards: 305 stores 5, then
  // 0, then 3. Testing after the first digit makes zero give "0" instead of an empty string.
  do {
    *--p = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  return std::string(p, end);
}

// Appends text as a quoted JSON string, escaping just the quote, the backslash and control
// characters below 0x20. Everything else, UTF-8 bytes and 0x7F included, passes through unchanged.
void append_string(std::string& out, std::string_view text) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  // Start of the stretch not copied yet. Plain bytes are appended in one piece when an escape or
  // the end of the text is reached.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and wrongly pass for control
    // characters without this cast.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

void append_double(std::string& out, double value) { out += json::shortest_float_text(value); }

// Writes straight into the caller's buffer in the same key order as sorted_tree, without building
// a sorted copy first. It calls itself for nested values, so stack use grows with the depth of the
// tree.
void append_tree(std::string& out, const json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::object: {
      std::vector<std::pair<const std::string*, const json::Value*>> members;
      members.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(&it.key(), &it.value());
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
      out += '{';
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i) out += ',';
        append_string(out, *members[i].first);
        out += ':';
        append_tree(out, *members[i].second);
      }
      out += '}';
      return;
    }
    case json::Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        append_tree(out, item);
      }
      out += ']';
      return;
    }
    case json::Value::value_t::string: append_string(out, value.get_ref<const std::string&>()); return;
    case json::Value::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case json::Value::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
    case json::Value::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
    case json::Value::value_t::number_float: append_double(out, value.get<double>()); return;
    default: out += "null"; return;
  }
}

// A null result means that args is no object or lacks the key. A key that is present with a JSON
// null gives a pointer to that null, so the two cases can be told apart. The pointer leads into
// args and is good only while args lives unchanged.
const json::Value* find_argument(const json::Value& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(std::string(key));
  return it == args.end() ? nullptr : &*it;
}

// ---- TreeSource ----

Kind TreeSource::peek() {
  switch (cur_->type()) {
    case json::Value::value_t::boolean: return Kind::Bool;
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_float: return Kind::Number;
    case json::Value::value_t::string: return Kind::String;
    case json::Value::value_t::array: return Kind::Array;
    case json::Value::value_t::object: return Kind::Object;
    default: return Kind::Null;
  }
}

void TreeSource::fail_invalid_type(std::string_view expected) {
  throw DecodeError(invalid_type_message(describe(*cur_), expected));
}

// Taking a value leaves the cursor where it is; next_element, next_key and the end calls move it.
// On a value of another type get throws the JSON library's own error, not a DecodeError, so
// callers should check peek first.
std::string TreeSource::take_string() { return cur_->get<std::string>(); }
bool TreeSource::take_bool() { return cur_->get<bool>(); }
json::StrictNumber TreeSource::take_number() { return number_of(*cur_); }

// Tells three faults apart: a non-number and a float are invalid types, a negative integer is an
// invalid value. So -1 gives "invalid value: integer `-1`, expected u128". Integers in the tree
// are at most 64 bits wide, which bounds the result too.
u128 TreeSource::take_u128() {
  if (peek() != Kind::Number) fail_invalid_type("u128");
  json::StrictNumber n = number_of(*cur_);
  if (n.kind == json::StrictNumber::Kind::Float) fail(invalid_type_message(describe(n), "u128"));
  if (n.kind == json::StrictNumber::Kind::Signed) fail(invalid_value_message(describe(n), "u128"));
  return n.u;
}
json::Value TreeSource::take_any() { return *cur_; }

// The frame remembers the container itself, because cur_ moves on to the elements and end_array
// has to set it back.
void TreeSource::begin_array() { stack_.push_back(Frame{cur_, 0, {}}); }

bool TreeSource::next_element() {
  // Fetched anew on every call: opening a nested container pushes onto stack_, which may move the
  // frames.
  Frame& f = stack_.back();
  if (f.index >= f.node->size()) return false;
  // index counts the elements already handed out, and end_positional relies on that. When the
  // array is used up, cur_ stays on the last element until end_array restores it.
  cur_ = &(*f.node)[f.index++];
  return true;
}

void TreeSource::end_array() {
  cur_ = stack_.back().node;
  stack_.pop_back();
}

// Closes an array read by position and refuses leftovers. With three elements of which two were
// read, index is 2 and the message is "invalid length 3, expected fewer elements in array".
void TreeSource::end_positional() {
  const Frame& f = stack_.back();
  if (f.index < f.node->size()) throw DecodeError(invalid_length_message(f.node->size(), "fewer elements in array"));
  end_array();
}

// Members are handed out in key order, not in the order the tree stores them. When a record has
// several faults, this decides which one is met first.
void TreeSource::begin_object() {
  Frame f{cur_, 0, {}};
  for (auto it = cur_->begin(); it != cur_->end(); ++it) f.members.emplace_back(&it.key(), &it.value());
  std::sort(f.members.begin(), f.members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  stack_.push_back(std::move(f));
}

bool TreeSource::next_key(std::string& key) {
  Frame& f = stack_.back();
  if (f.index >= f.members.size()) return false;
  key = *f.members[f.index].first;
  // Key and value are selected together, so a value the caller leaves unread is simply passed over
  // by the next call.
  cur_ = f.members[f.index].second;
  ++f.index;
  return true;
}

void TreeSource::end_object() { end_array(); }

// A tree has no text position or tracked path to add, so both kinds of failure throw the bare
// message.
void TreeSource::fail(const std::string& message) { throw DecodeError(message); }
void TreeSource::fail_record(const std::string& message) { throw DecodeError(message); }

// ---- TextSource ----

void TextSource::colon() {
  // next_key stops right after the key, and the first read of the value takes the colon here. A
  // key the caller refuses thus fails before its colon is looked at. The cleared flag lets peek
  // and a take follow each other on one value without asking for a second colon.
  if (colon_pending_) {
    colon_pending_ = false;
    lexer_.object_colon();
  }
}

Kind TextSource::peek() {
  colon();
  // The kind is judged by the first character alone. A word such as "nope" counts as Null here and
  // is left for read_literal to check.
  int c = lexer_.peek();
  switch (c) {
    case '{': return Kind::Object;
    case '[': return Kind::Array;
    case '"': return Kind::String;
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Bool;
    // Neither fail_peek call may return: there is no Kind to give back for these inputs.
    case json::StrictLexer::kEnd: lexer_.fail_peek("EOF while parsing a value");
    default:
      if (c == '-' || (c >= '0' && c <= '9')) return Kind::Number;
      lexer_.fail_peek("expected value");
  }
}

// Scalars are consumed so that the message can show their value, and the lexer then stands behind
// them when it fails. Arrays and objects are named without being opened. A scalar that is itself
// malformed raises the lexer's own fault first.
void TextSource::fail_invalid_type(std::string_view expected) {
  std::string description;
  switch (peek()) {
    case Kind::Null:
      take_null();
      description = "null";
      break;
    case Kind::Bool: description = take_bool() ? "boolean `true`" : "boolean `false`"; break;
    case Kind::Number: description = describe(take_number()); break;
    case Kind::String: description = "string " + json::quote(take_string(), false); break;
    case Kind::Array: description = "sequence"; break;
    case Kind::Object: description = "map"; break;
  }
  fail(invalid_type_message(description, expected));
}

std::string TextSource::take_string() {
  colon();
  lexer_.peek();
  return lexer_.read_string();
}

bool TextSource::take_bool() {
  colon();
  // Whatever doesn't start with t is read as the literal false, so callers should have seen
  // Kind::Bool from peek.
  if (lexer_.peek() == 't') {
    lexer_.read_literal("true");
    return true;
  }
  lexer_.read_literal("false");
  return false;
}

void TextSource::take_null() {
  colon();
  lexer_.peek();
  lexer_.read_literal("null");
}

json::StrictNumber TextSource::take_number() {
  colon();
  lexer_.peek();
  return lexer_.read_number();
}

u128 TextSource::take_u128() {
  colon();
  lexer_.peek();
  // Read at full width by the lexer, as going through a StrictNumber would limit the value to 64
  // bits.
  return lexer_.read_u128();
}

json::Value TextSource::take_any() {
  colon();
  return lexer_.read_value();
}

void TextSource::skip() {
  colon();
  lexer_.skip_value();
}

// Also serves begin_object: it eats whichever bracket comes next without checking it, so the
// caller must have peeked the right kind. The entries pushed on first_ and path_, and the enter
// call, are undone by the matching end call.
void TextSource::begin_array() {
  colon();
  lexer_.peek();
  lexer_.enter();
  lexer_.eat();
  first_.push_back(true);
  if (track_path_) path_.emplace_back();
}

bool TextSource::next_element() {
  // Cleared before the lexer moves on, so that between elements path_text names the array,
  // "items", and not the element just finished, "items[2]".
  if (track_path_) path_.back().kind = Segment::Kind::None;
  bool first = first_.back();
  bool more = lexer_.array_next(first);
  // The flag goes out to array_next and back, so its update still holds when the next element of
  // this same container is asked for.
  first_.back() = first;
  if (track_path_ && more) {
    Segment& s = path_.back();
    s.kind = Segment::Kind::Index;
    // next_index is kept apart from index and survives the clearing above, so elements count up
    // from 0.
    s.index = s.next_index++;
  }
  return more;
}

void TextSource::end_array() {
  if (track_path_) path_.back().kind = Segment::Kind::None;
  lexer_.array_end();
  first_.pop_back();
  lexer_.leave();
  if (track_path_) path_.pop_back();
}

void TextSource::begin_object() { begin_array(); }

bool TextSource::next_key(std::string& key) {
  // Takes a colon still pending when the previous value was never touched. Unlike in a tree, that
  // value itself must be taken or skipped before the next key, since the lexer reads straight
  // through the text.
  colon();
  if (track_path_) path_.back().kind = Segment::Kind::None;
  bool first = first_.back();
  bool more = lexer_.object_next_key(first, key);
  first_.back() = first;
  // Set just when a key was read; at the end of the object there is no value and so no colon to
  // expect.
  colon_pending_ = more;
  if (track_path_ && more) {
    path_.back().kind = Segment::Kind::Key;
    path_.back().key = key;
  }
  return more;
}

// Opening is shared with arrays, but closing is not, because the lexer has to find the other
// bracket.
void TextSource::end_object() {
  if (track_path_) path_.back().kind = Segment::Kind::None;
  lexer_.object_end();
  first_.pop_back();
  lexer_.leave();
  if (track_path_) path_.pop_back();
}

// Joins the open containers from the outside in: key "jobs", index 2 and key "name" give
// "jobs[2].name". A segment of kind None adds nothing, and a top-level array starts with its
// bracket, as in "[0].name".
std::string TextSource::path_text() const {
  std::string out;
  for (const Segment& s : path_) {
    if (s.kind == Segment::Kind::Key) {
      if (!out.empty()) out += '.';
      out += s.key;
    } else if (s.kind == Segment::Kind::Index) {
      out += '[' + std::to_string(s.index) + ']';
    }
  }
  return out;
}

std::string TextSource::located(const std::string& message) const {
  if (!track_path_) return message;
  std::string path = path_text();
  // A fault at the top level has an empty path and keeps its plain message, without a leading
  // colon.
  return path.empty() ? message : path + ": " + message;
}

void TextSource::fail(const std::string& message) {
  // Recorded before lexer_.fail is called, to mark that this message already carries its path.
  path_applied_ = true;
  lexer_.fail(located(message));
}

void TextSource::fail_record(const std::string& message) {
  // The record's own faults are placed after its closing bracket when that
  // bracket is next, as they surface once the record is complete; they name
  // the record's path, not the member last read.
  if (track_path_ && !path_.empty()) path_.back().kind = Segment::Kind::None;
  int c = lexer_.peek();
  if (c == '}' || c == ']') lexer_.eat();
  path_applied_ = true;
  lexer_.fail(located(message));
}

}  // namespace zorvela::records
