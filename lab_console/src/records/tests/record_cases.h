#pragma once
// Table runner: each case decodes one input on both paths and compares the
// record written back (compact), or the failure text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/codec.h"

namespace zorvela::records::testing {

struct Case {
  std::string input;
  std::string from_text;  // written record, or failure with position
  std::string from_tree;  // written record, or failure without position; "=" means same as from_text
};

template <class T>
std::string decode_text(const std::string& input) {
  try {
    return to_text(from_text<T>(input));
  } catch (const DecodeError& e) {
    return e.what();
  }
}

template <class T>
std::string decode_tree(const std::string& input) {
  try {
    return to_text(from_tree<T>(json::loads_strict(input)));
  } catch (const DecodeError& e) {
    return e.what();
  } catch (const json::StrictError&) {
    return "<parse>";  // not a JSON text at all
  }
}

template <class T>
void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(decode_text<T>(c.input), c.from_text) << "text: " << c.input;
    EXPECT_EQ(decode_tree<T>(c.input), c.from_tree == "=" ? c.from_text : c.from_tree) << "tree: " << c.input;
  }
}

}  // namespace zorvela::records::testing
