// The pickle, .npy and .npz writers: Python's own unpickler and NumPy's loader
// read back what they write, and so do our readers.
#include <gtest/gtest.h>

#include "common/data_pickle.h"
#include "common/npy_file.h"
#include "common/pyrepr.h"
#include "testing/support.h"

namespace zorvela {
namespace {

// The pickle is checked twice: in this process by loads and repr, then from disk by Python's own
// unpickler, so a mistake that our writer and reader share would still show.
TEST(ArrayWriters, PicklesReadBackByPythonAndOurReader) {
  data_pickle::Writer w;
  w.begin_dict();
  w.text("ints").begin_list();
  // The values sit on both sides of the widths a pickle integer can take: 255 fits one unsigned
  // byte and 256 needs two, 65535 and 65536 do the same for two bytes, -2147483648 is the lowest
  // signed 32-bit value and 2147483648 is one past the highest.
  for (std::int64_t i :
       {0LL, 255LL, 256LL, 65535LL, 65536LL, -1LL, -2147483648LL, 2147483648LL, -9000000000000000000LL})
    w.integer(i);
  w.end_list();
  w.text("reals").begin_list().real(0.1).real(-2.5e-300).real(1e16).end_list();
  // "über" is four characters but five UTF-8 bytes, so a length counted in characters would cut it
  // short and spoil what follows.
  w.text("misc").begin_list().none().boolean(true).boolean(false).text("über").text("").end_list();
  w.text("array").array("<i4", {2, 2}, npy_file::int32_bytes({1, -2, 3, 2147483647}));
  w.text("empty").begin_dict().end_dict();
  w.end_dict();
  const std::string bytes = w.finish();
  auto ours = data_pickle::loads(bytes);
  ASSERT_TRUE(ours.has_value());
  // Our reader turns the array into nested lists of typed scalars, row by row, which is why the
  // numbers print as np.int32(...) here and plainly after tolist() below.
  EXPECT_EQ(pyrepr::repr(*ours),
            "{'ints': [0, 255, 256, 65535, 65536, -1, -2147483648, 2147483648, -9000000000000000000], "
            "'reals': [0.1, -2.5e-300, 1e+16], 'misc': [None, True, False, 'über', ''], "
            "'array': [[np.int32(1), np.int32(-2)], [np.int32(3), np.int32(2147483647)]], 'empty': {}}");

  testing::TempDir dir;
  testing::write_text(dir.path() / "p.pickle", bytes);
  npy_file::write_npy(dir.path() / "a.npy",
                      npy_file::npy_bytes("<f8", {3}, npy_file::float64_bytes({1.5, -0.0, 1e-300})));
  // An empty shape means a zero-dimensional array that still holds one element, so NumPy reports
  // () and the value -7.
  npy_file::write_npy(dir.path() / "s.npy", npy_file::npy_bytes("<i4", {}, npy_file::int32_bytes({-7})));
  npy_file::write_npz(dir.path() / "z.npz",
                      {{"frame", npy_file::npy_bytes("<i4", {2}, npy_file::int32_bytes({1, 2}))},
                       {"X#c", npy_file::npy_bytes("<f8", {1, 2}, npy_file::float64_bytes({3, 4}))}});
  auto r = testing::run_python(R"(
import pickle, sys, numpy as np
d = sys.argv[1]
v = pickle.load(open(d + "/p.pickle", "rb"))
print(v["ints"], v["reals"], v["misc"], v["array"].dtype, v["array"].tolist(), v["empty"])
a = np.load(d + "/a.npy")
print(a.dtype, a.tolist(), np.load(d + "/s.npy").shape, int(np.load(d + "/s.npy")))
z = np.load(d + "/z.npz")
print(list(z), z["frame"].dtype, z["X#c"].shape, z["X#c"].tolist())
)",
                               {dir.str()});
  // Stops here if the script failed, with Python's traceback in the message, since comparing its
  // output would then say little.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "[0, 255, 256, 65535, 65536, -1, -2147483648, 2147483648, -9000000000000000000] [0.1, -2.5e-300, 1e+16] "
            "[None, True, False, 'über', ''] int32 [[1, -2], [3, 2147483647]] {}\n"
            "float64 [1.5, -0.0, 1e-300] () -7\n"
            "['frame', 'X#c'] int32 (1, 2) [[3.0, 4.0]]\n");
  const auto z = npy_file::load(dir.path() / "z.npz");
  ASSERT_EQ(z.members.size(), 2u);
  // Members come back in the order they were given.
  EXPECT_EQ(z.members[1].first, "X#c");
  EXPECT_EQ(npy_file::read_npy(npy_file::npy_bytes("<f8", {2}, npy_file::float64_bytes({1, 2})), "x").array->shape,
            std::vector<std::size_t>{2});
  // A second archive of the same members is the same bytes.
  npy_file::write_npz(dir.path() / "z2.npz",
                      {{"frame", npy_file::npy_bytes("<i4", {2}, npy_file::int32_bytes({1, 2}))},
                       {"X#c", npy_file::npy_bytes("<f8", {1, 2}, npy_file::float64_bytes({3, 4}))}});
  EXPECT_EQ(testing::read_text(dir.path() / "z.npz"), testing::read_text(dir.path() / "z2.npz"));
}

}  // namespace
}  // namespace zorvela
