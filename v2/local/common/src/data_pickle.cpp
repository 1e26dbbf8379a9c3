#include "common/data_pickle.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "base/pyvalue.h"
#include "base/utf8.h"

namespace zorvela::data_pickle {

namespace {

using pyrepr::Value;

struct Refused {};

class Machine {
 public:
  explicit Machine(std::string_view s) : s_(s) {}

  Value run() {
    while (true) {
      const unsigned char op = byte();
      switch (op) {
        case 0x80: byte(); break;                 // PROTO
        case 0x95: take(8); break;                // FRAME
        case '.': {                               // STOP
          if (stack_.size() != 1 || !marks_.empty()) throw Refused{};
          return stack_.back();
        }
        case '(': marks_.push_back(stack_.size()); break;
        case 'N': push(Value()); break;
        case 0x88: push(Value(true)); break;
        case 0x89: push(Value(false)); break;
        case 'I': {
          std::string_view line = readline();
          if (line == "01") push(Value(true));
          else if (line == "00") push(Value(false));
          else push(Value(static_cast<long long>(parse_int(line))));
          break;
        }
        case 'L': {
          std::string_view line = readline();
          if (!line.empty() && line.back() == 'L') line.remove_suffix(1);
          push(Value(static_cast<long long>(parse_int(line))));
          break;
        }
        case 'F': {
          auto d = py::parse_float(readline());
          if (!d) throw Refused{};
          push(Value(*d));
          break;
        }
        case 'K': push(Value(static_cast<long long>(le(1)))); break;
        case 'M': push(Value(static_cast<long long>(le(2)))); break;
        case 'J': push(Value(static_cast<long long>(static_cast<std::int32_t>(le(4))))); break;
        case 0x8a: push(Value(static_cast<long long>(signed_le(take(byte()))))); break;  // LONG1
        case 'G': {
          std::uint64_t bits = 0;
          for (unsigned char c : take(8)) bits = (bits << 8) | c;  // big-endian
          double d;
          std::memcpy(&d, &bits, 8);
          push(Value(d));
          break;
        }
        case 'V': push(Value(raw_unicode_escape(readline()))); break;
        case 'X': push(text(take(le(4)))); break;
        case 0x8c: push(text(take(byte()))); break;
        case 0x8d: push(text(take(le(8)))); break;
        case 'S': push(Value(quoted(readline()))); break;
        case 'U': case 'C': push(Value(std::string(take(byte())))); break;
        case 'T': case 'B': push(Value(std::string(take(le(4))))); break;
        case 0x8e: push(Value(std::string(take(le(8))))); break;
        case ']': push(Value::list()); break;
        case ')': push(Value::tuple()); break;
        case '}': push(Value::dict()); break;
        case 'l': push(Value::list(pop_mark())); break;
        case 't': push(Value::tuple(pop_mark())); break;
        case 0x85: push(Value::tuple(pop_n(1))); break;
        case 0x86: push(Value::tuple(pop_n(2))); break;
        case 0x87: push(Value::tuple(pop_n(3))); break;
        case 'd': {
          auto items = pop_mark();
          push(make_dict(items));
          break;
        }
        case 'a': {
          Value v = pop();
          top(pyrepr::Kind::List).append(std::move(v));
          break;
        }
        case 'e': {
          auto items = pop_mark();
          Value& list = top(pyrepr::Kind::List);
          for (auto& v : items) list.append(std::move(v));
          break;
        }
        case 's': {
          Value v = pop();
          Value k = pop();
          top(pyrepr::Kind::Dict).set(k, std::move(v));
          break;
        }
        case 'u': {
          auto items = pop_mark();
          if (items.size() % 2) throw Refused{};
          Value& dict = top(pyrepr::Kind::Dict);
          for (std::size_t i = 0; i < items.size(); i += 2) dict.set(items[i], std::move(items[i + 1]));
          break;
        }
        case 'p': memo_[parse_int(readline())] = peek(); break;
        case 'q': memo_[byte()] = peek(); break;
        case 'r': memo_[le(4)] = peek(); break;
        case 0x94: memo_[static_cast<std::int64_t>(memo_.size())] = peek(); break;
        case 'g': push(memo(parse_int(readline()))); break;
        case 'h': push(memo(byte())); break;
        case 'j': push(memo(le(4))); break;
        case '0': pop(); break;
        case '2': push(peek()); break;
        case '1': pop_mark(); break;
        default: throw Refused{};  // classes, calls, persistent ids, extensions
      }
    }
  }

 private:
  unsigned char byte() {
    if (pos_ >= s_.size()) throw Refused{};
    return static_cast<unsigned char>(s_[pos_++]);
  }
  std::string_view take(std::uint64_t n) {
    if (n > s_.size() - pos_) throw Refused{};
    auto out = s_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  std::uint64_t le(int n) {
    std::uint64_t v = 0;
    auto b = take(n);
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[i]);
    return v;
  }
  static std::int64_t signed_le(std::string_view b) {
    if (b.size() > 8) throw Refused{};
    if (b.empty()) return 0;
    std::uint64_t v = 0;
    for (std::size_t i = b.size(); i-- > 0;) v = (v << 8) | static_cast<unsigned char>(b[i]);
    if (b.size() < 8 && (static_cast<unsigned char>(b.back()) & 0x80)) v |= ~std::uint64_t{0} << (8 * b.size());
    return static_cast<std::int64_t>(v);
  }
  std::string_view readline() {
    auto end = s_.find('\n', pos_);
    if (end == std::string_view::npos) throw Refused{};
    auto out = s_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return out;
  }
  static std::int64_t parse_int(std::string_view t) {
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || p != t.data() + t.size()) throw Refused{};
    return v;
  }
  static Value text(std::string_view b) {
    if (!utf8::valid(b)) throw Refused{};
    return Value(std::string(b));
  }
  // Protocol 0 texts: raw-unicode-escape, only \uXXXX and \UXXXXXXXX escaped.
  static std::string raw_unicode_escape(std::string_view line) {
    std::string out;
    for (std::size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      if (c == '\\' && i + 1 < line.size() && (line[i + 1] == 'u' || line[i + 1] == 'U')) {
        const std::size_t n = line[i + 1] == 'u' ? 4 : 8;
        if (i + 2 + n > line.size()) throw Refused{};
        std::uint32_t cp = 0;
        auto [p, ec] = std::from_chars(line.data() + i + 2, line.data() + i + 2 + n, cp, 16);
        if (ec != std::errc() || p != line.data() + i + 2 + n || cp > 0x10FFFF) throw Refused{};
        utf8::append(out, cp);
        i += 1 + n;
      } else {
        // Bytes stand for Latin-1 code points.
        utf8::append(out, static_cast<unsigned char>(c));
      }
    }
    return out;
  }
  // Protocol 0 byte strings: a quoted Python literal.
  static std::string quoted(std::string_view line) {
    try {
      Value v = pyrepr::parse(line);
      if (!v.is_str()) throw Refused{};
      return v.as_str();
    } catch (const pyrepr::ParseError&) {
      throw Refused{};
    }
  }
  void push(Value v) { stack_.push_back(std::move(v)); }
  Value pop() {
    if (stack_.empty() || (!marks_.empty() && stack_.size() <= marks_.back())) throw Refused{};
    Value v = std::move(stack_.back());
    stack_.pop_back();
    return v;
  }
  const Value& peek() const {
    if (stack_.empty()) throw Refused{};
    return stack_.back();
  }
  Value& top(pyrepr::Kind kind) {
    if (stack_.empty() || stack_.back().kind() != kind) throw Refused{};
    return stack_.back();
  }
  std::vector<Value> pop_mark() {
    if (marks_.empty()) throw Refused{};
    const std::size_t at = marks_.back();
    marks_.pop_back();
    std::vector<Value> items(std::make_move_iterator(stack_.begin() + static_cast<std::ptrdiff_t>(at)),
                             std::make_move_iterator(stack_.end()));
    stack_.resize(at);
    return items;
  }
  std::vector<Value> pop_n(std::size_t n) {
    if (stack_.size() < n) throw Refused{};
    std::vector<Value> items(std::make_move_iterator(stack_.end() - static_cast<std::ptrdiff_t>(n)),
                             std::make_move_iterator(stack_.end()));
    stack_.resize(stack_.size() - n);
    return items;
  }
  static Value make_dict(std::vector<Value>& items) {
    if (items.size() % 2) throw Refused{};
    Value d = Value::dict();
    for (std::size_t i = 0; i < items.size(); i += 2) d.set(items[i], std::move(items[i + 1]));
    return d;
  }
  Value memo(std::int64_t key) const {
    auto it = memo_.find(key);
    if (it == memo_.end()) throw Refused{};
    return it->second;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::vector<Value> stack_;
  std::vector<std::size_t> marks_;
  std::map<std::int64_t, Value> memo_;
};

}  // namespace

std::optional<pyrepr::Value> loads(std::string_view bytes) {
  try {
    return Machine(bytes).run();
  } catch (const Refused&) {
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace zorvela::data_pickle
