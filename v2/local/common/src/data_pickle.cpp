/*
 * Decodes a pickle of plain data, plus NumPy arrays and scalars, into a Value without calling
 * anything the pickle names. loads runs a Machine over the bytes: run takes one opcode at a time
 * and works on a stack, a list of marks and a memo. NumPy functions, dtypes and arrays travel the
 * stack as tokens that index objects_, and at STOP resolve puts the finished arrays in their
 * place. Whatever is not recognised, or breaks a limit on depth, count or copying, throws Refused,
 * which loads turns into an empty result.
 */
#include "common/data_pickle.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <vector>

#include "base/pyvalue.h"
#include "base/utf8.h"

namespace zorvela::data_pickle {

namespace {

using pyrepr::Value;

// Thrown from anywhere in the decoding and caught in loads. With a null why the caller's message
// is left as it was.
struct Refused {
  const char* why = nullptr;  // a reason worth more than "not plain data"
};

// Levels of lists, tuples and dicts a value may nest: the readers that walk
// the value recurse, so a file may not choose how deep.
constexpr std::uint32_t kMaxDepth = 1000;
constexpr const char* kTooDeep = "pickled content nests deeper than 1000 levels";
constexpr const char* kTooShared = "pickled content whose repeated values unpack to more than its size pays for";
// Values a pickle may make however few bytes each takes: every one is held
// several times over on its way to the caller (some 300 bytes in all).
constexpr std::uint64_t kMostValues = std::uint64_t{1} << 20;
constexpr const char* kTooMany = "pickled content holds more than 1048576 values";

// A value on the stack or in the memo with what it costs: its depth and its
// size in units of one value or 64 bytes of text.
struct Item {
  Value v;
  std::uint32_t depth = 0;
  std::uint64_t cost = 1;
};

Item leaf(Value v) {
  // Worked out before v is moved from. A text of 640 bytes costs 1 + 10 = 11.
  const std::uint64_t cost = 1 + (v.is_str() ? v.as_str().size() / 64 : 0);
  return Item{std::move(v), 0, cost};
}

// Decodes one pickle and is spent after run. It keeps a view of the bytes, so they must outlive
// it. A file of 1000 bytes may copy 1000 + 65536 units.
class Machine {
 public:
  // Values are copied where Python shares them (the memo, DUP, arrays
  // referenced twice); copies may cost what the file's bytes pay for, plus
  // a margin, and no more.
  explicit Machine(std::string_view s) : s_(s), copy_budget_(s.size() + (std::uint64_t{1} << 16)) {}

  // The loop ends at STOP or by a throw; byte() refuses when the input runs out first. Bytes after
  // STOP are not looked at.
  Value run() {
    while (true) {
      const unsigned char op = byte();
      switch (op) {
        // The protocol number is read and dropped: opcodes of all protocols share this one switch.
        case 0x80: byte(); break;   // PROTO
        // Only the frame's length is skipped. Its contents follow as ordinary opcodes, since the
        // whole input is already in memory.
        case 0x95: take(8); break;  // FRAME
        case '.': {                 // STOP
          // A finished pickle leaves exactly one value and no open mark.
          if (stack_.size() != 1 || !marks_.empty()) throw Refused{};
          if (objects_.empty()) return std::move(stack_.back().v);  // no NumPy objects: nothing to replace
          return resolve(stack_.back().v, 0).v;
        }
        // A mark is the stack's height at this moment, not an entry on the stack, so pop_mark
        // takes everything pushed since.
        case '(': marks_.push_back(stack_.size()); break;
        case 'N': push(Value()); break;
        case 0x88: push(Value(true)); break;
        case 0x89: push(Value(false)); break;
        case 'I': {
          std::string_view line = readline();
          // Protocol 0 writes True and False as the integers 01 and 00. They must be caught before
          // parse_int, which would read them as 1 and 0.
          if (line == "01") push(Value(true));
          else if (line == "00") push(Value(false));
          else push(Value(static_cast<long long>(parse_int(line))));
          break;
        }
        case 'L': {
          std::string_view line = readline();
          // Python's long literals end in L, as in 5L, and parse_int refuses trailing characters.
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
        // le gives an unsigned number; the cast to 32 bits brings the sign back, so FF FF FF FF
        // becomes -1 and not 4294967295.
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
        case 'U':
        // Byte strings are kept as text Values holding the raw bytes, with no UTF-8 check. The
        // array and scalar readers below take their data in this form.
        case 'C': push(Value(std::string(take(byte())))); break;
        case 'T':
        case 'B': push(Value(std::string(take(le(4))))); break;
        case 0x8e: push(Value(std::string(take(le(8))))); break;
        case ']': push(Value::list()); break;
        case ')': push(Value::tuple()); break;
        case '}': push(Value::dict()); break;
        case 'l': push(sequence(pyrepr::Kind::List, pop_mark())); break;
        case 't': push(sequence(pyrepr::Kind::Tuple, pop_mark())); break;
        case 0x85: push(sequence(pyrepr::Kind::Tuple, pop_n(1))); break;
        case 0x86: push(sequence(pyrepr::Kind::Tuple, pop_n(2))); break;
        case 0x87: push(sequence(pyrepr::Kind::Tuple, pop_n(3))); break;
        case 'd': {
          auto items = pop_mark();
          push(make_dict(items));
          break;
        }
        case 'a': {
          Item v = pop();
          // The list lies under its new item, so it can be reached only after the pop. The
          // reference points into stack_ and must not be kept across a push.
          Item& list = top(pyrepr::Kind::List);
          grow(list, v);
          list.v.append(std::move(v.v));
          break;
        }
        case 'e': {
          auto items = pop_mark();
          Item& list = top(pyrepr::Kind::List);
          for (auto& v : items) {
            grow(list, v);
            list.v.append(std::move(v.v));
          }
          break;
        }
        case 's': {
          // The value was pushed after its key, so it comes off first.
          Item v = pop();
          Item k = pop();
          Item& dict = top(pyrepr::Kind::Dict);
          grow(dict, k);
          grow(dict, v);
          dict.v.set(k.v, std::move(v.v));
          break;
        }
        case 'u': {
          auto items = pop_mark();
          // The items alternate between key and value, and the dict they go into lies just below
          // the mark.
          if (items.size() % 2) throw Refused{};
          Item& dict = top(pyrepr::Kind::Dict);
          for (std::size_t i = 0; i < items.size(); i += 2) {
            grow(dict, items[i]);
            grow(dict, items[i + 1]);
            dict.v.set(items[i].v, std::move(items[i + 1].v));
          }
          break;
        }
        case 'p': remember(parse_int(readline())); break;
        case 'q': remember(byte()); break;
        case 'r': remember(static_cast<std::int64_t>(le(4))); break;
        // MEMOIZE carries no key: the next one is the number of entries so far. In a memo filled
        // this way alone, the third entry gets key 2.
        case 0x94: remember(static_cast<std::int64_t>(memo_.size())); break;
        case 'g': push(memo(parse_int(readline()))); break;
        case 'h': push(memo(byte())); break;
        case 'j': push(memo(le(4))); break;
        case '0': pop(); break;
        case '2': push(copy(peek())); break;
        case '1': pop_mark(); break;
        case 'c': {  // GLOBAL
          // Read in a statement of its own, because the order in which call arguments are
          // evaluated is not fixed and the module's line comes first.
          std::string_view module = readline();
          push(global(module, readline()));
          break;
        }
        case 0x93: {  // STACK_GLOBAL
          // The name lies above the module on the stack.
          Value name = pop().v;
          Value module = pop().v;
          if (!name.is_str() || !module.is_str()) throw Refused{};
          push(global(module.as_str(), name.as_str()));
          break;
        }
        case 'R': {  // REDUCE
          Value args = pop().v;
          Value callable = pop().v;
          push(reduce(callable, args));
          break;
        }
        case 'b': {  // BUILD
          Value state = pop().v;
          // The target stays on the stack. build changes the entry in objects_, so copies of the
          // token in the memo or inside containers see the result too, as they carry the same
          // index.
          build(peek().v, state);
          break;
        }
        case 0x96: push(Value(std::string(take(le(8))))); break;  // BYTEARRAY8
        default: throw Refused{};                                 // other classes, calls, persistent ids, extensions
      }
    }
  }

 private:
  unsigned char byte() {
    if (pos_ >= s_.size()) throw Refused{};
    return static_cast<unsigned char>(s_[pos_++]);
  }
  std::string_view take(std::uint64_t n) {
    // Compared with what is left rather than by adding to pos_, because n may be any 64-bit number
    // from the file and the sum could wrap.
    if (n > s_.size() - pos_) throw Refused{};
    auto out = s_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  // Reads n bytes, at most 8, with the lowest first: 34 12 gives 0x1234.
  std::uint64_t le(int n) {
    std::uint64_t v = 0;
    auto b = take(n);
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[i]);
    return v;
  }
  // Two's complement of up to 8 bytes, lowest first. No bytes at all mean 0, and longer integers
  // are refused.
  static std::int64_t signed_le(std::string_view b) {
    if (b.size() > 8) throw Refused{};
    if (b.empty()) return 0;
    std::uint64_t v = 0;
    for (std::size_t i = b.size(); i-- > 0;) v = (v << 8) | static_cast<unsigned char>(b[i]);
    // Fills the bytes above the top one with ones when its sign bit is set: 00 80 gives 0x8000,
    // then -32768. Eight bytes need no filling, and a shift by 64 would be undefined.
    if (b.size() < 8 && (static_cast<unsigned char>(b.back()) & 0x80)) v |= ~std::uint64_t{0} << (8 * b.size());
    return static_cast<std::int64_t>(v);
  }
  // The newline is consumed but not returned. A last line without one is refused.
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
    // The whole text must be the number: an empty text, a stray character or a value outside 64
    // bits refuses the pickle.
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
        // from_chars stops quietly at the first character that is not a hex digit, so the end
        // pointer shows whether all n digits were there.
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
  void push(Value v) {
    // Counts values made, not values held: popping one does not lower the count.
    if (++values_ > kMostValues) throw Refused{kTooMany};
    stack_.push_back(leaf(std::move(v)));
  }
  // For Items whose depth and cost are already known, such as built containers and paid copies.
  // Going through leaf would set the depth back to 0.
  void push(Item v) { stack_.push_back(std::move(v)); }
  Item pop() {
    // Does not reach below the newest mark, since those entries belong to what was begun before
    // it.
    if (stack_.empty() || (!marks_.empty() && stack_.size() <= marks_.back())) throw Refused{};
    Item v = std::move(stack_.back());
    stack_.pop_back();
    return v;
  }
  const Item& peek() const {
    if (stack_.empty()) throw Refused{};
    return stack_.back();
  }
  // The container an opcode wants to fill. The check on its kind keeps append and set off values
  // of other kinds.
  Item& top(pyrepr::Kind kind) {
    if (stack_.empty() || stack_.back().v.kind() != kind) throw Refused{};
    return stack_.back();
  }
  std::vector<Item> pop_mark() {
    if (marks_.empty()) throw Refused{};
    const std::size_t at = marks_.back();
    marks_.pop_back();
    // The items keep the order they were pushed in, which the callers need for sequences and for
    // key and value pairs.
    std::vector<Item> items(std::make_move_iterator(stack_.begin() + static_cast<std::ptrdiff_t>(at)),
                            std::make_move_iterator(stack_.end()));
    stack_.resize(at);
    return items;
  }
  std::vector<Item> pop_n(std::size_t n) {
    if (stack_.size() < n) throw Refused{};
    std::vector<Item> items(std::make_move_iterator(stack_.end() - static_cast<std::ptrdiff_t>(n)),
                            std::make_move_iterator(stack_.end()));
    stack_.resize(stack_.size() - n);
    return items;
  }
  // A container takes its item's depth plus one and its cost.
  static void grow(Item& container, const Item& item) {
    // Checked before the container changes. A leaf has depth 0, so [[1]] has depth 2, and its cost
    // is 3: two lists and one number.
    if (item.depth + 1 > kMaxDepth) throw Refused{kTooDeep};
    container.depth = std::max(container.depth, item.depth + 1);
    container.cost += item.cost;
  }
  static Item sequence(pyrepr::Kind kind, std::vector<Item> items) {
    // Starts at cost 1 for the container itself, so three short leaves make a sequence of cost 4
    // and depth 1. The empty value is replaced once the items are gathered.
    Item out{kind == pyrepr::Kind::List ? Value::list() : Value::tuple(), 0, 1};
    std::vector<Value> values;
    values.reserve(items.size());
    for (auto& i : items) {
      grow(out, i);
      values.push_back(std::move(i.v));
    }
    out.v = kind == pyrepr::Kind::List ? Value::list(std::move(values)) : Value::tuple(std::move(values));
    return out;
  }
  // Moves the values out of items, so the caller must not use them afterwards.
  static Item make_dict(std::vector<Item>& items) {
    if (items.size() % 2) throw Refused{};
    Item d{Value::dict(), 0, 1};
    for (std::size_t i = 0; i < items.size(); i += 2) {
      grow(d, items[i]);
      grow(d, items[i + 1]);
      d.v.set(items[i].v, std::move(items[i + 1].v));
    }
    return d;
  }
  // Every copy is paid from the budget before it is made.
  void charge(std::uint64_t cost) {
    // Tested before the subtraction, as the budget is unsigned and would wrap round to a huge one.
    if (cost > copy_budget_) throw Refused{kTooShared};
    copy_budget_ -= cost;
  }
  Item copy(const Item& v) {
    charge(v.cost);
    return v;
  }
  void remember(std::int64_t key) { memo_[key] = copy(peek()); }
  Item memo(std::int64_t key) {
    auto it = memo_.find(key);
    // A key that was never stored refuses the pickle. Each fetch pays for its own copy, and the
    // entry stays for the next.
    if (it == memo_.end()) throw Refused{};
    return copy(it->second);
  }

  // NumPy's pickles name a handful of its own functions; those, and only
  // those, are recognised and interpreted here (never looked up or called).
  // Each stands on the stack as a token only this reader can make: a NumPy
  // integer with a type name no decoded scalar ever carries.
  enum class Special { Bytes, Reconstruct, Ndarray, Dtype, Scalar, Encode, FromBuffer, DtypeObject, Array };
  // What stands behind one token. An Array starts out unbuilt when it comes from _reconstruct and
  // built when it comes from _frombuffer.
  struct Object {
    Object(Special k) : kind(k) {}  // NOLINT: tokens are made from their kind
    Special kind;
    std::string dtype;   // DtypeObject: "f8", "i4", "O8", "U3", ...
    char order = '<';    // DtypeObject: byte order after BUILD
    bool built = false;  // Array: BUILD has run
    bool used = false;   // Array: stands in the value once already
    Item value;          // Array: the decoded items
  };
  static constexpr const char* kToken = "\x01object";

  Value token(Object o) {
    // objects_ only grows, so an index stays good for the whole run. Pointers and references from
    // object() do not: this push may move the entries.
    objects_.push_back(std::move(o));
    return Value::np_int(static_cast<std::int64_t>(objects_.size() - 1), kToken);
  }
  Object* object(const Value& v) {
    if (v.kind() != pyrepr::Kind::NumpyInt || v.numpy_type() != kToken) return nullptr;
    return &objects_.at(static_cast<std::size_t>(v.as_int()));
  }
  // Gives the entry behind a token of the wanted kind; an ordinary value or another kind of token
  // refuses the pickle.
  Object& object(const Value& v, Special kind) {
    Object* o = object(v);
    if (!o || o->kind != kind) throw Refused{};
    return *o;
  }

  // Names are only compared, in both the numpy.core and the numpy._core spelling. Each mention
  // makes a fresh token, even for the same function.
  Value global(std::string_view module, std::string_view name) {
    const bool multiarray = module == "numpy.core.multiarray" || module == "numpy._core.multiarray";
    const bool numeric = module == "numpy.core.numeric" || module == "numpy._core.numeric";
    if (multiarray && name == "_reconstruct") return token({Special::Reconstruct});
    if (multiarray && name == "scalar") return token({Special::Scalar});
    if (numeric && name == "_frombuffer") return token({Special::FromBuffer});
    if (module == "numpy" && name == "ndarray") return token({Special::Ndarray});
    if (module == "numpy" && name == "dtype") return token({Special::Dtype});
    if (module == "_codecs" && name == "encode") return token({Special::Encode});
    if ((module == "__builtin__" || module == "builtins") && name == "bytes") return token({Special::Bytes});
    throw Refused{};
  }

  // Works out what the named function would have returned. Tokens that are no functions here, such
  // as a finished dtype or an array, end in the default case and are refused.
  Value reduce(const Value& callable, const Value& args) {
    Object* f = object(callable);
    if (!f || args.kind() != pyrepr::Kind::Tuple) throw Refused{};
    const auto& a = args.items();
    switch (f->kind) {
      case Special::Encode: {  // _codecs.encode(text, "latin1"): bytes kept as text of code points < 256
        if (a.size() != 2 || !a[0].is_str() || !a[1].is_str() || a[1].as_str() != "latin1") throw Refused{};
        return Value(latin1(a[0].as_str()));
      }
      case Special::Bytes:  // bytes(): how protocols 0 to 2 write b""
        if (!a.empty()) throw Refused{};
        return Value(std::string());
      case Special::Dtype: {  // numpy.dtype(name, False, True)
        if (a.size() != 3 || !a[0].is_str()) throw Refused{};
        Object o{Special::DtypeObject};
        o.dtype = a[0].as_str();
        // After this call a DtypeObject's name has a known letter and a size, which element and
        // the tests on dtype.front() rely on.
        width(o);  // refuses kinds we do not read
        return token(std::move(o));
      }
      case Special::Reconstruct: {  // _reconstruct(ndarray, (0,), b"b"): an empty array that BUILD fills
        if (a.size() != 3) throw Refused{};
        // Only the class is checked. The shape and data come later, with BUILD.
        object(a[0], Special::Ndarray);
        return token({Special::Array});
      }
      case Special::Scalar: {  // scalar(dtype, raw bytes)
        if (a.size() != 2 || !a[1].is_str()) throw Refused{};
        const Object& dt = object(a[0], Special::DtypeObject);
        // element takes the item's size from the raw bytes, so their length must match the dtype:
        // 8 bytes for "f8". Object items have no raw form.
        if (dt.dtype.front() == 'O' || a[1].as_str().size() != width(dt)) throw Refused{};
        return element(dt, a[1].as_str());
      }
      case Special::FromBuffer: {  // _frombuffer(bytes, dtype, shape, order)
        if (a.size() != 4 || !a[0].is_str() || a[2].kind() != pyrepr::Kind::Tuple || !a[3].is_str()) throw Refused{};
        const Object& dt = object(a[1], Special::DtypeObject);
        if (dt.dtype.front() == 'O') throw Refused{};
        Object o{Special::Array};
        // Complete at once, so a later BUILD on it is refused and resolve accepts it.
        o.built = true;
        // dt refers into objects_, so it must be used up before token() adds an entry.
        o.value = array(dt, shape(a[2]), a[3].as_str() == "F", a[0].as_str());
        return token(std::move(o));
      }
      default: throw Refused{};
    }
  }

  void build(const Value& target, const Value& state) {
    Object* o = object(target);
    if (!o || state.kind() != pyrepr::Kind::Tuple) throw Refused{};
    const auto& s = state.items();
    if (o->kind == Special::DtypeObject) {
      // (version, byte order, subarray, names, fields, elsize, alignment, flags)
      if (s.size() < 2 || !s[1].is_str() || s[1].as_str().size() != 1) throw Refused{};
      // Entries 2 to 4 are the subarray, names and fields. Later ones are not read, and a shorter
      // state is accepted.
      for (std::size_t i = 2; i < std::min<std::size_t>(s.size(), 5); ++i)
        if (!s[i].is_none()) throw Refused{};  // structured and sub-array types
      o->order = s[1].as_str()[0];
      // element reads only '>' as big-endian; the other three are read as little-endian.
      if (o->order != '<' && o->order != '>' && o->order != '|' && o->order != '=') throw Refused{};
      return;
    }
    // An array is filled once; a second BUILD is refused.
    if (o->kind != Special::Array || o->built) throw Refused{};
    // (version, shape, dtype, is_fortran, data)
    if (s.size() != 5 || s[1].kind() != pyrepr::Kind::Tuple || s[3].kind() != pyrepr::Kind::Bool) throw Refused{};
    const Object dt = object(s[2], Special::DtypeObject);
    const auto dims = shape(s[1]);
    Item built;
    if (dt.dtype.front() == 'O') {
      if (s[4].kind() != pyrepr::Kind::List) throw Refused{};
      // Items may themselves be tokens of arrays, which are replaced here. An array among its own
      // items is refused, as it is not built yet. A (2, 2) array of plain items has items.depth 1
      // and gets depth 2; with a flat list as one item those are 2 and 3.
      Item items = resolve(s[4], 0);
      // The items' own list stands for the array's innermost level.
      built.depth = static_cast<std::uint32_t>(dims.size()) + (items.depth ? items.depth - 1 : 0);
      built.cost = items.cost;
      if (built.depth > kMaxDepth) throw Refused{kTooDeep};
      built.v = nest(items.v.items(), dims, s[3].as_bool());
    } else {
      if (!s[4].is_str()) throw Refused{};
      built = array(dt, dims, s[3].as_bool(), s[4].as_str());
    }
    // Stored only after every check has passed, so built stands for a complete value.
    o->value = std::move(built);
    o->built = true;
  }

  // An empty tuple gives no dimensions, which stands for an array of a single bare item.
  static std::vector<std::size_t> shape(const Value& t) {
    std::vector<std::size_t> dims;
    for (const auto& d : t.items()) {
      if (d.kind() != pyrepr::Kind::Int || d.as_int() < 0) throw Refused{};
      dims.push_back(static_cast<std::size_t>(d.as_int()));
    }
    if (dims.size() > 64) throw Refused{};  // more than NumPy allows
    return dims;
  }
  // Bytes one item takes, from a letter and a decimal count: "f8" gives 8, "S5" gives 5, and "U3"
  // gives 12, at four bytes a code point. It throws rather than return 0, so array may divide by
  // it.
  static std::size_t width(const Object& dt) {
    const std::string& d = dt.dtype;
    if (d.size() < 2) throw Refused{};
    std::size_t n = 0;
    auto [p, ec] = std::from_chars(d.data() + 1, d.data() + d.size(), n);
    if (ec != std::errc() || p != d.data() + d.size()) throw Refused{};
    switch (d[0]) {
      case 'f':
        if (n == 2 || n == 4 || n == 8) return n;
        break;
      case 'i':
      case 'u':
        if (n == 1 || n == 2 || n == 4 || n == 8) return n;
        break;
      case 'b':
        if (n == 1) return n;
        break;
      case 'O':
        if (n == 8) return n;
        break;
      case 'S':
        if (n > 0 && n < (1u << 20)) return n;
        break;
      case 'U':
        if (n > 0 && n < (1u << 20)) return 4 * n;
        break;
    }
    throw Refused{};
  }
  // One item of a numeric or text array, as iterating the array gives it.
  static Value element(const Object& dt, std::string_view raw) {
    const char kind = dt.dtype[0];
    // Callers pass exactly one item, so this equals width(dt).
    const std::size_t n = raw.size();
    if (kind == 'S') {
      // NumPy pads short byte strings with zeros up to the item size. Only the trailing ones go; a
      // zero inside stays.
      std::string t(raw);
      while (!t.empty() && t.back() == '\0') t.pop_back();
      return Value(std::move(t));
    }
    const bool big = dt.order == '>';
    auto word = [&](std::size_t at, std::size_t len) {
      std::uint64_t v = 0;
      for (std::size_t i = 0; i < len; ++i) {
        // Picks the most significant byte first in either order: 01 02 gives 0x0102 when
        // big-endian and 0x0201 otherwise.
        const auto c = static_cast<unsigned char>(raw[at + (big ? i : len - 1 - i)]);
        v = (v << 8) | c;
      }
      return v;
    };
    if (kind == 'U') {
      std::string t;
      for (std::size_t at = 0; at < n; at += 4) {
        const auto cp = static_cast<std::uint32_t>(word(at, 4));
        if (cp == 0) break;
        // Surrogates and numbers past the last code point have no valid UTF-8 form.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) throw Refused{};
        utf8::append(t, cp);
      }
      return Value(std::move(t));
    }
    const std::uint64_t v = word(0, n);
    const std::string bits = std::to_string(8 * n);
    switch (kind) {
      case 'b': return Value::np_bool(v != 0);
      case 'i': {
        std::int64_t x = static_cast<std::int64_t>(v);
        // Carries the sign up to 64 bits: for one byte FF, v is 255 with bit 7 set, and x becomes
        // -1. With 8 bytes the sign is already in place.
        if (n < 8 && (v >> (8 * n - 1)) & 1) x = static_cast<std::int64_t>(v | (~std::uint64_t{0} << (8 * n)));
        return Value::np_int(x, "int" + bits);
      }
      case 'u':
        // Value::np_int is given a signed 64-bit number, so a larger unsigned one is refused
        // instead of turning negative.
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) throw Refused{};
        return Value::np_int(static_cast<std::int64_t>(v), "uint" + bits);
      case 'f': {
        double d;
        if (n == 8) {
          // word has already put the bytes in order of value, so copying the bits is right for
          // both byte orders.
          std::memcpy(&d, &v, 8);
        } else if (n == 4) {
          float f;
          const auto w = static_cast<std::uint32_t>(v);
          std::memcpy(&f, &w, 4);
          d = f;
        } else {
          d = half(static_cast<std::uint16_t>(v));
        }
        return Value::np_float(d, "float" + bits);
      }
      default: throw Refused{};
    }
  }
  static double half(std::uint16_t h) {
    // Five exponent bits and ten fraction bits under a sign bit. 0x3C00 has e = 15 and m = 0,
    // which gives 1024 * 2^-10 = 1.
    const int e = (h >> 10) & 0x1f, m = h & 0x3ff;
    const double sign = (h & 0x8000) ? -1.0 : 1.0;
    // Exponent 0 has no implied leading one, so 0x0001 is 2^-24. Multiplying by the sign keeps
    // negative zero.
    if (e == 0) return sign * std::ldexp(m, -24);
    if (e == 31) return m ? std::numeric_limits<double>::quiet_NaN() : sign * std::numeric_limits<double>::infinity();
    return sign * std::ldexp(m + 1024, e - 25);
  }
  static Item array(const Object& dt, const std::vector<std::size_t>& dims, bool fortran, std::string_view data) {
    const std::size_t w = width(dt);
    std::size_t count = 1;
    for (auto d : dims) {
      // Keeps both count * d and the later count * w from overflowing. A zero extent is skipped to
      // avoid dividing by it and makes count 0.
      if (d && count > std::numeric_limits<std::size_t>::max() / d / w) throw Refused{};
      count *= d;
    }
    // The data must fill the shape exactly. This also ties count to bytes that are really there
    // before room is reserved for it.
    if (count * w != data.size()) throw Refused{};
    std::vector<Value> items;
    items.reserve(count);
    for (std::size_t i = 0; i < count; ++i) items.push_back(element(dt, data.substr(i * w, w)));
    Item out;
    out.v = nest(items, dims, fortran);
    out.depth = static_cast<std::uint32_t>(dims.size());
    // Two units an item allow for inner lists: a (3, 1) array costs 7, for three items, three
    // inner lists and the outer one. Long texts add their size as in leaf.
    out.cost = 2 * count + 1 + (dt.dtype[0] == 'S' || dt.dtype[0] == 'U' ? data.size() / 64 : 0);
    return out;
  }
  // Flat items in storage order into nested lists, as tolist() nests them.
  static Value nest(const std::vector<Value>& items, const std::vector<std::size_t>& dims, bool fortran) {
    std::size_t count = 1;
    for (auto d : dims) {
      if (d && count > std::numeric_limits<std::size_t>::max() / d) throw Refused{};
      count *= d;
    }
    if (count != items.size()) throw Refused{};
    // With no dimensions count is 1, so there is exactly one item, and it stands bare rather than
    // in a list.
    if (dims.empty()) return items.front();
    // An empty array may claim any outer extent; its nested lists must stay small.
    std::size_t lists = 1;
    // Counts the lists the outer dimensions call for; the last one only sets their length. Shape
    // (5, 0) has no items but still makes five empty lists.
    for (std::size_t k = 0; k + 1 < dims.size(); ++k)
      if (dims[k] && (lists *= dims[k]) > (std::size_t{1} << 24)) throw Refused{};
    // How far one step along each dimension moves in the flat items. For (2, 3) that is 3 and 1 in
    // C order but 1 and 2 in Fortran order, so [1][0] is flat item 3 or 1.
    std::vector<std::size_t> stride(dims.size(), 1);
    if (fortran)
      for (std::size_t k = 1; k < dims.size(); ++k) stride[k] = stride[k - 1] * dims[k - 1];
    else
      for (std::size_t k = dims.size() - 1; k-- > 0;) stride[k] = stride[k + 1] * dims[k + 1];
    // Builds the list for dimension k whose first item is at base. It recurses once a dimension,
    // and shape allows at most 64.
    std::function<Value(std::size_t, std::size_t)> level = [&](std::size_t k, std::size_t base) {
      Value out = Value::list();
      for (std::size_t i = 0; i < dims[k]; ++i)
        out.append(k + 1 == dims.size() ? items[base + i * stride[k]] : level(k + 1, base + i * stride[k]));
      return out;
    };
    return level(0, 0);
  }
  // Texts of code points below 256 back to the bytes they stand for.
  static std::string latin1(const std::string& text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++i;
      } else if ((c & 0xE0) == 0xC0 && i + 1 < text.size()) {
        // Joins the two UTF-8 bytes into one code point: C3 A9 gives 0xE9, which goes out as a
        // single byte. Two bytes can reach 0x7FF, hence the check below.
        const unsigned cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
        if (cp > 0xFF) throw Refused{};
        out.push_back(static_cast<char>(cp));
        i += 2;
      } else {
        throw Refused{};
      }
    }
    return out;
  }
  // The finished value: built arrays in place of their tokens; any other
  // token left over (a bare function, a dtype) refuses the pickle.
  // An array referenced more than once is copied each time after the first,
  // and those copies are paid for. depth is the level v stands at.
  Item resolve(const Value& v, std::uint32_t depth) {
    if (depth > kMaxDepth) throw Refused{kTooDeep};
    if (Object* o = object(v)) {
      if (o->kind != Special::Array || !o->built) throw Refused{};
      // The array brings levels of its own, which count from the place where it is put in.
      if (depth + o->value.depth > kMaxDepth) throw Refused{kTooDeep};
      // The first use is free; each later one pays for the whole array.
      if (o->used) charge(o->value.cost);
      o->used = true;
      return o->value;
    }
    switch (v.kind()) {
      case pyrepr::Kind::List:
      case pyrepr::Kind::Tuple: {
        // Depth and cost are counted afresh through grow, because on the stack a token passed for
        // a leaf of depth 0 whatever its array holds.
        Item out;
        std::vector<Value> items;
        items.reserve(v.items().size());
        for (const auto& item : v.items()) {
          Item r = resolve(item, depth + 1);
          grow(out, r);
          items.push_back(std::move(r.v));
        }
        out.v = v.kind() == pyrepr::Kind::List ? Value::list(std::move(items)) : Value::tuple(std::move(items));
        return out;
      }
      case pyrepr::Kind::Dict: {
        Item d{Value::dict(), 0, 1};
        for (std::size_t i = 0; i < v.size(); ++i) {
          Item k = resolve(v.key_at(i), depth + 1);
          Item val = resolve(v.value_at(i), depth + 1);
          grow(d, k);
          grow(d, val);
          d.v.set(k.v, std::move(val.v));
        }
        return d;
      }
      default: return leaf(v);
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  // Entries behind the tokens, which name them by index.
  std::vector<Object> objects_;
  std::vector<Item> stack_;
  // Stack heights at the open marks, the newest last.
  std::vector<std::size_t> marks_;
  std::map<std::int64_t, Item> memo_;
  // The budget only falls and the count only rises during a run.
  std::uint64_t copy_budget_, values_ = 0;
};

}  // namespace

// An empty result means the pickle was refused. why may be null, and it is written only when a
// limit with a message of its own was hit.
std::optional<pyrepr::Value> loads(std::string_view bytes, std::string* why) {
  try {
    return Machine(bytes).run();
  } catch (const Refused& r) {
    // Refused is no std::exception, so it needs this handler of its own.
    if (why && r.why) *why = r.why;
    return std::nullopt;
  } catch (const std::exception&) {
    // Errors thrown by the library, such as failed allocation, also count as a refusal and do not
    // reach the caller.
    return std::nullopt;
  }
}

}  // namespace zorvela::data_pickle
