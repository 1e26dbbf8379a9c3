#include <gtest/gtest.h>

#include "base/json.h"
#include "common/stats.h"
#include "testing/support.h"

namespace zt = zorvela::testing;
using zorvela::json::python_float_repr;

TEST(Stats, PercentileMeanAndMedianMatchNumpy) {
  const std::vector<std::vector<double>> samples = {
      {10, 20, 30, 40}, {5, 1, 3}, {0.1, 0.7, 0.2, 0.9, 0.3}, {1.5}, {3.3, 1.1, 2.2, 9.9, 7.7, 5.5, 4.4, 8.8, 6.6}};
  const std::vector<double> qs = {0, 25, 50, 95, 97, 98.5, 100};
  std::string expr = "' '.join(repr(float(v)) for s in [";
  std::string ours;
  for (const auto& s : samples) {
    expr += "[";
    for (double v : s) expr += python_float_repr(v) + ",";
    expr += "],";
    for (double q : qs) ours += python_float_repr(zorvela::stats::percentile_linear(s, q)) + " ";
    ours += python_float_repr(zorvela::stats::mean(s)) + " " + python_float_repr(zorvela::stats::median(s)) + " ";
  }
  expr += "] for v in [*(__import__('numpy').percentile(s, q) for q in [0,25,50,95,97,98.5,100]),"
          " __import__('numpy').mean(s), __import__('numpy').median(s)])";
  ours.pop_back();
  EXPECT_EQ(ours, zt::python_print(expr));
}

TEST(Stats, Float32MedianMatchesNumpy) {
  // Middles whose float32 mean differs from their double mean.
  const std::vector<std::vector<float>> samples = {{0.1f, 0.7f}, {1.0f, 16777216.0f, 3.0f, 16777217.0f}, {2.5f, -1.25f, 0.3f}};
  std::string expr = "' '.join(repr(float(__import__('numpy').median(__import__('numpy').array(s, dtype='float32')))) for s in [";
  std::string ours;
  for (const auto& s : samples) {
    expr += "[";
    for (float v : s) expr += python_float_repr(static_cast<double>(v)) + ",";
    expr += "],";
    ours += python_float_repr(static_cast<double>(zorvela::stats::median(std::span<const float>(s)))) + " ";
  }
  expr += "])";
  ours.pop_back();
  EXPECT_EQ(ours, zt::python_print(expr));
}
