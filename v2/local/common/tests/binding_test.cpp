// The binding helpers through the real interpreter, by way of a test-only module.
#include <gtest/gtest.h>

#include "testing/support.h"

namespace zt = zorvela::testing;

namespace {
// PYTHONPATH puts the fixture's directory on the child interpreter's import path; without it,
// import binding_fixture would fail in the scripts below.
const std::map<std::string, std::string> kFixturePath = {{"PYTHONPATH", BINDING_FIXTURE_DIR}};
}

TEST(BindingHelpers, LaunchLinePassesArgumentsAndExitStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  for (const auto& c : std::vector<Case>{{{}, 0, "before\n\n"},
                                         {{"3", "two words", "\xc3\xa9"}, 3, "before\n3|two words|\xc3\xa9\n"},
                                         {{"0", "--flag"}, 0, "before\n0|--flag\n"},
                                         // A Latin-1 file name: no UTF-8, handed on as the bytes given.
                                         {{"0", "caf\xe9.avi", "\xff"}, 0, "before\n0|caf\xe9.avi|\xff\n"}}) {
    // Python's print goes through a buffer of its own, so finding "before" ahead of the entry's
    // line shows that the order of output holds across the two languages. SystemExit turns main's
    // return value into the exit status.
    auto r = zt::run_python(
        "print('before')\nimport binding_fixture as zorvela_entry; raise SystemExit(zorvela_entry.main())", c.args,
        kFixturePath);
    EXPECT_EQ(r.exit_code, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(BindingHelpers, ArraysAndValuesCrossWithoutSurprises) {
  // The fourth number from mat_info matches OpenCV's depth code, 0 for uint8 and 5 for float32,
  // and a two-dimensional array counts as one channel. Swapped byte order, skipped columns, a
  // single dimension and int64 elements must each raise ValueError; the else branch makes silent
  // acceptance fail. In round_trip a tuple comes back as a list, and dictionary keys keep their
  // insertion order.
  auto r = zt::run_python(R"PY(
import pickle
import numpy as np
import binding_fixture as b
a = np.zeros((4, 5, 3), np.uint8)
assert b.mat_info(a) == (4, 5, 3, 0, True)
# An array that came through pickle (a process queue) has an equal but distinct dtype object.
p = pickle.loads(pickle.dumps(a))
assert p.dtype is not a.dtype
assert b.mat_info(p) == (4, 5, 3, 0, True)
assert b.mat_info(np.zeros((2, 3), np.float32)) == (2, 3, 1, 5, True)
for bad in (np.zeros((2, 3), ">f8"), np.zeros((4, 5, 3), np.uint8)[:, ::2], np.zeros(3), np.zeros((2, 2), np.int64)):
    try:
        b.mat_info(bad)
    except ValueError:
        pass
    else:
        raise AssertionError(bad.dtype)
v = {"b": [1, 2.5, None, True, "é"], "a": (np.int64(3), np.float32(0.5))}
assert b.round_trip(v) == {"b": [1, 2.5, None, True, "é"], "a": [3, 0.5]}
assert list(b.round_trip(v)) == ["b", "a"]
print("ok")
)PY",
                          {}, kFixturePath);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The script prints ok as its last step, so this text appears only once the asserts before it
  // have held.
  EXPECT_EQ(r.out, "ok\n");
}

// An array read from its buffer gives the values of its tolist(), value and type
// alike, whatever its element type, shape, strides or byte order.
TEST(BindingHelpers, ArraysBecomeTheValuesOfTheirListForm) {
  // typed() pairs the type name with the repr because == alone would let 1, 1.0 and True pass for
  // one another, would miss the sign of -0.0, and would call nan unequal to itself. Both sides go
  // through round_trip, so only the array reading can make them differ. In the last assert,
  // base[0, :, 1] picks -5, -1 and 3, one from each row of four starting at -6.
  auto r = zt::run_python(R"PY(
import numpy as np
import binding_fixture as b
def typed(v):
    if isinstance(v, list):
        return [typed(x) for x in v]
    return (type(v).__name__, repr(v))
base = np.arange(-6, 18).reshape(2, 3, 4)
arrays = [base.astype(t) for t in (np.int8, np.int16, np.int32, np.int64, np.float32, np.float64, bool)]
arrays += [np.arange(24, dtype=t).reshape(4, 6) for t in (np.uint8, np.uint16, np.uint32, np.uint64)]
arrays += [
    np.array([0, 2**63 - 1, 2**63, 2**64 - 1], dtype=np.uint64),
    np.array([-2**63, 2**63 - 1], dtype=np.int64),
    np.array([0.1, np.nan, np.inf, -0.0, 1e300], dtype=np.float64),
    np.array([0.1, 3.4e38, -1e-45], dtype=np.float32),
    np.array([1.5, 2.25], dtype=np.float16),
    np.array([1, 2], dtype=">i4"), np.array([1.5, 2.5], dtype=">f8"),
    base[:, ::2, 1:], base.T, base[::-1], np.float64(2.5) * np.ones(()), np.zeros((0, 3)), np.zeros((3, 0)),
    np.array([True, False])[::-1],
    np.array(["a", "bc"]), np.array([None, 1, "x"], dtype=object),
    np.ma.masked_array([1, 2, 3], mask=[False, True, False]),
]
for a in arrays:
    assert typed(b.round_trip(a)) == typed(b.round_trip(a.tolist())), (a.dtype, a.shape, b.round_trip(a))
assert b.round_trip({"k": [np.arange(3), (base[0, :, 1],)]}) == {"k": [[0, 1, 2], [[-5, -1, 3]]]}
print("ok")
)PY",
                          {}, kFixturePath);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
}

TEST(BindingHelpers, PathArgumentsLikeOsFspath) {
  // The byte 0xFF cannot be decoded as UTF-8, so Python holds it in a str as a lone surrogate, and
  // os.fsencode turns that back into the same byte. The number 3 is refused although open() would
  // take it as a file descriptor.
  auto r = zt::run_python(R"PY(
import os, pathlib
import binding_fixture as b
assert b.path_bytes("plain/x.mp4") == b"plain/x.mp4"
assert b.path_bytes(pathlib.Path("/tmp/\u00e9.mp4")) == "/tmp/\u00e9.mp4".encode()
# bytes paths keep their bytes, a name that is not UTF-8 included
assert b.path_bytes(b"/tmp/\xff.mp4") == b"/tmp/\xff.mp4"
back = b.path_back(b"/tmp/\xff.mp4")
assert isinstance(back, pathlib.Path) and os.fsencode(back) == b"/tmp/\xff.mp4", back
for bad in (3, None, ["x"]):
    try:
        b.path_bytes(bad)
    except TypeError as e:
        assert "expected str, bytes or os.PathLike object" in str(e), e
    else:
        raise AssertionError(bad)
print("ok")
)PY",
                          {}, kFixturePath);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
}
