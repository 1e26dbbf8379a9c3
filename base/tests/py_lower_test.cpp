#include <gtest/gtest.h>

#include "base/text.h"
#include "testing/support.h"

namespace {

TEST(PyLower, MatchesPythonsStrLower) {
  EXPECT_EQ(zorvela::text::py_lower("Tail BASE-Ünïcode ФРЕЙМ"), "tail base-ünïcode фрейм");
  EXPECT_EQ(zorvela::text::py_lower("a\xffZ"), "a\xffz");  // undecodable bytes stay
  EXPECT_EQ(zorvela::text::py_lower("ΑΒΓ"), zorvela::testing::python_print("'ΑΒΓ'.lower()"));
  // the dotted capital I keeps its dot, a capital sigma ending a word is final
  // letters with no case partner count as cased, modifier letters and format marks are looked past
  for (const char* text : {"İstanbul_X", "ΑΣ_x", "ΑΣ Β", "ΟΔΟΣ.", "Σ", "ΑΣΑ", "ΑΣ\u0301", "a'Σ", "aªΣ_x", "ßΣ", "AΣß",
                           "AʰΣ", "AΣʰB", "A\u200dΣ", "𝐀Σ", "AΣ\u05b0"})
    EXPECT_EQ(zorvela::text::py_lower(text), zorvela::testing::python_print("\"" + std::string(text) + "\".lower()"))
        << text;
}

}  // namespace
