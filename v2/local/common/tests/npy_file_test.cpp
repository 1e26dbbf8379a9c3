// NumPy files written by NumPy itself, read back as stored values.
#include "common/npy_file.h"

#include <gtest/gtest.h>

#include <cmath>

#include "testing/support.h"

namespace zorvela::npy_file {
namespace {

using ndarray::Data;
using ndarray::Kind;

// Flattens an array into one comparable line: dtype, each dimension followed by a comma, then at
// most four elements. A 2 by 3 float64 array thus starts "float64 (2,3,)" and shows 4 of its 6
// values. Numbers go through std::to_string and so carry six decimals; a complex element shows its
// real part, 1.000000 for 1+2j.
std::string describe(const Data& d) {
  if (!d.is(Data::Type::Array)) return "not an array";
  const auto& a = *d.array;
  std::string s = a.dtype + " (";
  for (std::size_t n : a.shape) s += std::to_string(n) + ",";
  s += ")";
  for (std::size_t i = 0; i < std::min<std::size_t>(a.size(), 4); ++i) {
    const Data e = a.element(i);
    s += " " + (e.is(Data::Type::Text) || e.is(Data::Type::Bytes) ? e.text : std::to_string(e.number));
  }
  return s;
}

TEST(NpyFile, ArraysAsNumPyWritesThem) {
  testing::TempDir dir;
  auto r = testing::run_python(R"(
import os, pickle, sys, numpy as np
d = sys.argv[1]
np.save(f"{d}/f8.npy", np.arange(6, dtype="<f8").reshape(2, 3))
np.save(f"{d}/f4be.npy", np.array([[1.5, -2.0]], dtype=">f4"))
np.save(f"{d}/i4.npy", np.array([-3, 7], dtype="<i4"))
np.save(f"{d}/u2.npy", np.array([65535], dtype="<u2"))
np.save(f"{d}/f2.npy", np.array([0.5, -1.0], dtype="<f2"))
np.save(f"{d}/b1.npy", np.array([True, False]))
np.save(f"{d}/c16.npy", np.array([1 + 2j]))
np.save(f"{d}/text.npy", np.array(["nose", "Flosse\u00e4"]))
np.save(f"{d}/bytes.npy", np.array([b"ab", b"c"]))
np.save(f"{d}/fortran.npy", np.asfortranarray(np.arange(6.0).reshape(2, 3)))
np.save(f"{d}/dict.npy", {"trajectories": np.zeros((2, 1, 2)), "frames_per_second": 25}, allow_pickle=True)
np.save(f"{d}/objects.npy", np.array([np.arange(3.0), None], dtype=object), allow_pickle=True)
np.savez(f"{d}/plain.npz", frame=np.arange(3, dtype=np.int32), X=np.ones(3, np.float32))
np.savez_compressed(f"{d}/packed.npz", a=np.arange(4.0))
with open(f"{d}/bad.npy", "wb") as f:
    pickle.dump(os.system, f)
class Call:
    def __reduce__(self):
        return (os.system, ("echo hacked",))
np.save(f"{d}/call.npy", np.array([Call()], dtype=object), allow_pickle=True)
with open(f"{d}/plain.pickle", "wb") as f:
    pickle.dump({"a": [1, 2.5]}, f)
raw = open(f"{d}/f8.npy", "rb").read()
open(f"{d}/truncated.npy", "wb").write(raw[:-8])
)",
                               {dir.str()});
  // Every check below reads files the script writes, so a failed run ends the test here with
  // Python's error output.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The big-endian and half-precision files must come out as ordinary numbers. The Fortran-ordered
  // file stores 0 3 1 4 2 5, yet must list 0 1 2 3 like the row-ordered one.
  struct Case {
    const char* file;
    const char* expected;
  } cases[] = {
      {"f8.npy", "float64 (2,3,) 0.000000 1.000000 2.000000 3.000000"},
      {"f4be.npy", "float32 (1,2,) 1.500000 -2.000000"},
      {"i4.npy", "int32 (2,) -3.000000 7.000000"},
      {"u2.npy", "uint16 (1,) 65535.000000"},
      {"f2.npy", "float16 (2,) 0.500000 -1.000000"},
      {"b1.npy", "bool (2,) 1.000000 0.000000"},
      {"c16.npy", "complex128 (1,) 1.000000"},
      {"text.npy", "str (2,) nose Flosse\xC3\xA4"},
      {"bytes.npy", "bytes (2,) ab c"},
      {"fortran.npy", "float64 (2,3,) 0.000000 1.000000 2.000000 3.000000"},
  };
  for (const auto& c : cases) {
    const Loaded l = load(dir / c.file);
    EXPECT_EQ(l.form, Loaded::Form::Array) << c.file;
    EXPECT_EQ(describe(l.value), c.expected) << c.file;
  }
  // NumPy wraps a saved dict in an object array without dimensions, so the map is the single item
  // of an array whose ndim is 0.
  const Loaded dict = load(dir / "dict.npy");
  ASSERT_EQ(dict.value.array->kind, Kind::Generic);
  EXPECT_EQ(dict.value.array->ndim(), 0u);
  const Data& inner = dict.value.array->items.at(0);
  ASSERT_TRUE(inner.is(Data::Type::Map));
  // Keys are expected in the order the dict was written, not sorted.
  EXPECT_EQ(inner.keys, (std::vector<std::string>{"trajectories", "frames_per_second"}));
  EXPECT_EQ(describe(Data::of(ndarray::asarray(*inner.find("trajectories")))),
            "float64 (2,1,2,) 0.000000 0.000000 0.000000 0.000000");
  const Loaded objects = load(dir / "objects.npy");
  EXPECT_EQ(objects.value.array->size(), 2u);
  EXPECT_TRUE(objects.value.array->items[1].is(Data::Type::None));

  // Archive members keep the order they were saved in, and their names come without the .npy
  // suffix they have inside the zip.
  const Loaded plain = load(dir / "plain.npz");
  EXPECT_EQ(plain.form, Loaded::Form::Archive);
  ASSERT_EQ(plain.members.size(), 2u);
  EXPECT_EQ(plain.members[0].first, "frame");
  EXPECT_EQ(describe(*plain.member("frame")), "int32 (3,) 0.000000 1.000000 2.000000");
  EXPECT_EQ(describe(*plain.member("X")), "float32 (3,) 1.000000 1.000000 1.000000");
  // Member names are case-sensitive: X exists, x does not, and a missing name gives a null pointer
  // instead of an exception.
  EXPECT_EQ(plain.member("x"), nullptr);
  EXPECT_EQ(describe(*load(dir / "packed.npz").member("a")), "float64 (4,) 0.000000 1.000000 2.000000 3.000000");
  // A bare pickle has no NumPy header, so it is reported as its own form and the value is the dict
  // itself, with no array around it.
  const Loaded pickled = load(dir / "plain.pickle");
  EXPECT_EQ(pickled.form, Loaded::Form::Pickle);
  EXPECT_EQ(pickled.value.find("a")->items[1].number, 2.5);

  // Nothing named by a pickle is ever called: such files fail to load.
  for (const char* name : {"bad.npy", "call.npy", "truncated.npy", "missing.npy"})
    EXPECT_THROW(load(dir / name), std::runtime_error) << name;
}

// An object array's pickle may cost what its bytes pay for and nest as deep
// as the readers that walk it can follow: lists nested 20,000 deep (NumPy
// reads them) and values that double at each DUP are refused, in a few
// milliseconds and megabytes, with the reason; their modest forms read.
TEST(NpyFile, PickledObjectsWithinTheirBytes) {
  testing::TempDir dir;
  // Builds a version 1.0 file by hand around a given pickle: magic and version, a two-byte header
  // length, the header text, then the pickle. The shape () makes it an object array of one item,
  // whatever the pickle holds.
  auto object_file = [&](const std::string& name, const std::string& pickle) {
    // Spaces pad the header until the 10 bytes before it, the text and its newline fill a multiple
    // of 64. Here 54 characters grow to 117, the newline makes 118, and the pickle starts at byte
    // 128.
    std::string header = "{'descr': '|O', 'fortran_order': False, 'shape': (), }";
    while ((10 + header.size() + 1) % 64) header.push_back(' ');
    header.push_back('\n');
    // The explicit length keeps the version's trailing zero byte, where a plain C string would
    // end.
    std::string b("\x93NUMPY\x01\x00", 8);
    // The header length is stored low byte first.
    b.push_back(static_cast<char>(header.size() & 0xFF));
    b.push_back(static_cast<char>(header.size() >> 8));
    testing::write_text(dir / name, b + header + pickle);
    return dir / name;
  };
  // Opens all the lists, then each 'a' appends the top list to the one beneath: three lists give
  // "]]]aa.", which is [[[]]]. At least one list is needed, since the count of appends is one less
  // and unsigned.
  auto nested = [](std::size_t lists) {
    return "\x80\x02" + std::string(lists, ']') + std::string(lists - 1, 'a') + ".";
  };
  auto doubled = [](int times) {  // (1,) then ((1, 1)), ... by DUP and TUPLE2
    std::string p = "\x80\x02K\x01";
    // Each round adds two bytes and doubles the leaves: ten rounds make 1,024 of them, while forty
    // make 2^40 from a pickle of 85 bytes.
    for (int i = 0; i < times; ++i) p += "2\x86";
    return p + ".";
  };
  auto memo_doubled = [](int times) {  // the same through the memo: PUT, GET, TUPLE2
    std::string p = "\x80\x02K\x01";
    // The length 5 is given because the memo index is a zero byte. Every round reuses slot 0, so
    // the GET fetches the value just stored and the tuple holds it twice.
    for (int i = 0; i < times; ++i) p += std::string("q\x00h\x00\x86", 5);
    return p + ".";
  };
  auto many = [](std::size_t n) {  // [1, 1, ...] by MARK, BININT1 and LIST
    std::string p = "\x80\x02(";
    for (std::size_t i = 0; i < n; ++i) p += "K\x01";
    return p + "l.";
  };
  // The cases sit on both sides of each limit. 1,001 lists put the innermost 1,000 levels below
  // the outermost and still read; 2^20 numbers in a list read, and one more is refused.
  const struct {
    const char* name;
    std::string pickle, error;  // empty: reads
  } cases[] = {
      {"deep.npy", nested(20000), "pickled content nests deeper than 1000 levels"},
      {"deep_enough.npy", nested(1001), ""},
      {"doubling.npy", doubled(40), "pickled content whose repeated values unpack to more than its size pays for"},
      {"memo_doubling.npy", memo_doubled(40),
       "pickled content whose repeated values unpack to more than its size pays for"},
      {"shared.npy", doubled(10), ""},
      // Plain volume: a value of two bytes each, past the values a pickle may make.
      {"many.npy", many(std::size_t{1} << 20), ""},
      {"too_many.npy", many((std::size_t{1} << 20) + 1), "pickled content holds more than 1048576 values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = object_file(c.name, c.pickle);
    if (c.error.empty()) {
      const Loaded got = load(path);
      ASSERT_TRUE(got.value.is(Data::Type::Array));
      EXPECT_EQ(got.value.array->dtype, "object");
    } else {
      // The whole message is compared, so the reason must be exact and the file is named without
      // its directory.
      EXPECT_EQ(testing::failure_of<std::runtime_error>([&] { load(path); }),
                "Cannot read NumPy array from " + path.filename().string() + ": " + c.error);
    }
  }
}

}  // namespace
}  // namespace zorvela::npy_file
