#include <gtest/gtest.h>

#include "base/text.h"
#include "testing/support.h"

namespace {

TEST(PyLower, MatchesPythonsStrLower) {
  EXPECT_EQ(zorvela::text::py_lower("Tail BASE-Ünïcode ФРЕЙМ"), "tail base-ünïcode фрейм");
  EXPECT_EQ(zorvela::text::py_lower("a\xffZ"), "a\xffz");  // undecodable bytes stay
  EXPECT_EQ(zorvela::text::py_lower("ΑΒΓ"), zorvela::testing::python_print("'ΑΒΓ'.lower()"));
}

}  // namespace
