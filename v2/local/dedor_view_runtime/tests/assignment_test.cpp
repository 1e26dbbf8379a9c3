/*
 * Checks the appearance costs, the enumeration of assignments and the minimum-cost matching
 * declared in assignment.h. Small tables fix exact values, order and error texts, while random
 * problems are compared with SciPy and with an exhaustive search. The helpers build bare
 * detections and drain an option sequence into a list. The last test starts a Python process that
 * needs NumPy and SciPy.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <set>

#include "base/json.h"
#include "common/py_error.h"
#include "dedor_view_runtime/assignment.h"
#include "testing/support.h"

namespace dv = zorvela::dedor_view_runtime;
namespace zt = zorvela::testing;
namespace json = zorvela::json;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const auto none = std::nullopt;

// Sets just the area and the signature; the other fields keep their defaults, so a test changes
// one influence at a time.
dv::ViewDetection sized(double area, std::vector<double> sig = {}) {
  dv::ViewDetection d;
  d.area = area;
  d.texture_signature = std::move(sig);
  return d;
}

// Drains the sequence, copying each option because the same object is passed to next again.
std::vector<dv::Option> all_options(std::int64_t detections, std::int64_t identities) {
  dv::AssignmentOptions seq(detections, identities);
  std::vector<dv::Option> out;
  dv::Option o;
  while (seq.next(o)) out.push_back(o);
  return out;
}

// Uses double because the result goes straight into the division that computes the expected count.
double factorial(int n) { return n <= 1 ? 1.0 : n * factorial(n - 1); }

}  // namespace

TEST(StableAppearance, CostsAndLearningRates) {
  dv::StableAppearance rec;
  // The size cost is the absolute difference of log areas, capped at 1.5. Half and double the area
  // therefore both cost ln 2, while ten times the area would cost 2.3 and is cut.
  rec.log_area = std::log(100.0);
  struct Size {
    double area, cost;
  } sizes[] = {{100, 0.0}, {200, std::log(2.0)}, {50, std::log(2.0)}, {1000, 1.5}, {10, 1.5}};
  for (const auto& s : sizes) EXPECT_NEAR(dv::stable_appearance_cost(&rec, sized(s.area)), s.cost, 1e-12);
  EXPECT_EQ(dv::stable_appearance_cost(nullptr, sized(5)), 0.0);

  rec.texture_signature = {1, 0};
  // The expected texture cost is one minus the cosine: 0 for equal, 1 for orthogonal and 2 for
  // opposite signatures. A zero vector costs 1, whereas an empty signature or one of another
  // length costs nothing.
  struct Tex {
    std::vector<double> sig;
    double cost;
  } texs[] = {{{1, 0}, 0.0}, {{-1, 0}, 2.0}, {{0, 1}, 1.0}, {{0, 0}, 1.0}, {{1, 0, 0}, 0.0}, {{}, 0.0}};
  for (const auto& t : texs) EXPECT_NEAR(dv::stable_texture_cost(&rec, sized(1, t.sig)), t.cost, 1e-7);
  EXPECT_EQ(dv::stable_texture_cost(&rec, sized(1, {0, 1})), 1.0);
  dv::ViewState vs;
  vs.texture_signature = {0.6, 0.8};
  rec.texture_signature = {0.6, 0.8};
  EXPECT_EQ(dv::recent_texture_cost(&vs, sized(1, {0.8, 0.6})), dv::stable_texture_cost(&rec, sized(1, {0.8, 0.6})));
  EXPECT_EQ(dv::recent_texture_cost(nullptr, sized(1, {1, 0})), 0.0);

  // An area of 0.5 is expected to give a log area of 0, not a negative value. Only the box's width
  // and height are set, and the log axes are expected to follow from them.
  dv::ViewDetection first = sized(0.5, {1, 0});
  first.width = 30;
  first.height = 10;
  first.mean_bgr = {10, 20, 30};
  auto s = dv::update_stable_appearance(std::nullopt, first);
  EXPECT_EQ(s.samples, 1);
  EXPECT_EQ(s.log_area, 0.0);
  EXPECT_EQ(s.log_long_axis, std::log(30.0));
  EXPECT_EQ(s.log_short_axis, std::log(10.0));
  EXPECT_EQ(s.texture_signature, (std::vector<double>{1, 0}));
  // The second sample has weight one half: log areas 0 and 2 average to 1, and each colour channel
  // lands midway between the two inputs.
  dv::ViewDetection second = sized(std::exp(2.0), {-1, 0});
  second.long_axis = 30;
  second.short_axis = 10;
  second.mean_bgr = {30, 40, 50};
  dv::update_stable_appearance_in_place(s, second);
  EXPECT_EQ(s.samples, 2);
  EXPECT_DOUBLE_EQ(s.log_area, 1.0);
  EXPECT_EQ(s.mean_bgr, (dv::Bgr{20, 30, 40}));
  EXPECT_EQ(s.texture_signature, (std::vector<double>{1, 0}));  // v blended with -v keeps v
  // 1/3 ... 1/60 up to 60 samples, then 0.002.
  for (std::int64_t samples :
       {std::int64_t{2}, std::int64_t{59}, std::int64_t{60}, std::int64_t{61}, std::int64_t{500}}) {
    // The record's log area starts at 0 and the detection's is 1, so the updated value equals the
    // learning rate itself: 1/3 after 2 samples, 0.002 from 60 on.
    dv::StableAppearance r;
    r.samples = samples;
    dv::ViewDetection d = sized(std::exp(1.0));
    dv::update_stable_appearance_in_place(r, d);
    const double alpha = samples < 60 ? 1.0 / (samples + 1.0) : 0.002;
    EXPECT_DOUBLE_EQ(r.log_area, alpha) << samples;
    EXPECT_EQ(r.samples, samples + 1);
  }
  dv::StableAppearance blend;
  blend.texture_signature = {0.6, 0.8};
  dv::update_stable_appearance_in_place(blend, sized(1, {0.0, 1.0}));
  const double n = std::hypot(blend.texture_signature[0], blend.texture_signature[1]);
  EXPECT_NEAR(n, 1.0, 1e-6);
  // A signature of another length must leave a unit vector behind and still count as a sample. Two
  // updates end at 3, as a new record already counts as one.
  dv::update_stable_appearance_in_place(blend, sized(1, {1.0, 0.0, 0.0}));
  EXPECT_NEAR(std::hypot(blend.texture_signature[0], blend.texture_signature[1]), 1.0, 1e-6);
  EXPECT_EQ(blend.samples, 3);
}

TEST(AssignmentOptionsSequence, OrderCountsAndLaziness) {
  using O = dv::Option;
  // Each option lists, per identity, the detection index it receives or none. The table names
  // identities first, but all_options takes detections first.
  struct Case {
    std::int64_t identities, detections;
    // With no detections there is still one option, all none; with no identities there is one
    // empty option. The order of the options is part of what is checked.
    std::vector<O> want;
  } cases[] = {
      {2, 0, {{none, none}}},
      {1, 0, {{none}}},
      {0, 3, {{}}},
      {1, 3, {{0}, {1}, {2}}},
      {2, 1, {{0, none}, {none, 0}}},
      {2, 2, {{0, 1}, {1, 0}}},
      {2, 3, {{0, 1}, {0, 2}, {1, 0}, {1, 2}, {2, 0}, {2, 1}}},
      {3, 2, {{0, 1, none}, {1, 0, none}, {0, none, 1}, {1, none, 0}, {none, 0, 1}, {none, 1, 0}}},
      {3, 1, {{0, none, none}, {none, 0, none}, {none, none, 0}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(all_options(c.detections, c.identities), c.want) << c.identities << "x" << c.detections;
  EXPECT_EQ(all_options(4, 2).size(), 12u);
  // With m pairs possible, the count is the ways to choose m identities times the ordered ways to
  // give them detections. Three identities and two detections give 3 * 2 = 6.
  for (int i = 0; i <= 4; ++i)
    for (int d = 0; d <= 5; ++d) {
      const auto opts = all_options(d, i);
      const int m = std::min(i, d);
      const double count = factorial(i) / (factorial(m) * factorial(i - m)) * factorial(d) / factorial(d - m);
      EXPECT_EQ(static_cast<double>(opts.size()), count) << i << "x" << d;
      std::set<O> distinct(opts.begin(), opts.end());
      EXPECT_EQ(distinct.size(), opts.size());
      for (const auto& o : opts) {
        // The set merges repeated indices, so a size of m shows that m different detections were
        // handed out.
        std::set<std::int64_t> used;
        for (const auto& e : o)
          if (e) used.insert(*e);
        EXPECT_EQ(static_cast<int>(used.size()), m);
      }
    }
  // Nothing is built past the option taken: a fresh sequence starts over.
  dv::AssignmentOptions seq(30, 4);
  dv::Option first, again;
  ASSERT_TRUE(seq.next(first));
  dv::AssignmentOptions other(30, 4);
  ASSERT_TRUE(other.next(again));
  EXPECT_EQ(first, again);
  EXPECT_EQ(first, (O{0, 1, 2, 3}));
  // A negative identity count raises on the first call to next, not on construction; after that
  // the sequence reports that it has ended.
  dv::AssignmentOptions negative(2, -1);
  dv::Option o;
  EXPECT_THROW(negative.next(o), zorvela::pyerr::Error);
  EXPECT_FALSE(negative.next(o));
}

// Totals and margins are compared exactly, so values such as 4.050000000000001 also hold the order
// of the additions in place.
TEST(MinimumCostAssignment, ExactTable) {
  const double nan = std::nan("");
  using A = std::vector<std::optional<std::int64_t>>;
  struct Case {
    std::vector<std::vector<double>> costs;
    std::size_t detections;
    double missing;
    A assignment;
    // The margin tells how much worse the best alternative is. For costs 0.2 and 0.3 on one
    // detection the total is 0.2 + 1.35 = 1.55; giving the detection to the other row costs 1.65,
    // a margin of 0.1. It is infinite when no pair was chosen.
    double total, margin;
  } cases[] = {
      {{}, 4, 1.35, {}, 0.0, kInf},
      {{{}, {}, {}}, 0, 1.35, {none, none, none}, 4.050000000000001, kInf},
      {{{0.5}}, 1, 1.35, {0}, 0.5, 0.8500000000000001},
      {{{2.0}}, 1, 1.35, {none}, 1.35, kInf},
      {{{1.0, 1.0}}, 2, 1.35, {0}, 1.0, 0.0},
      {{{0.2}, {0.3}}, 1, 1.35, {0, none}, 1.55, 0.10000000000000009},
      {{{0.1, 0.9}, {0.2, 0.1}}, 2, 1.35, {0, 1}, 0.2, 0.9000000000000001},
      {{{0.2, 5.0}, {5.0, 1.4}}, 2, 1.35, {0, none}, 1.55, 1.1500000000000001},
      {{{nan, 0.4}}, 2, 1.35, {1}, 0.4, 0.9500000000000001},
      {{{kInf, 0.4}}, 2, 1.35, {1}, 0.4, 0.9500000000000001},
      {{{1500000.0}}, 1, 2000000.0, {0}, 1500000.0, 0.0},
  };
  for (const auto& c : cases) {
    const auto r = dv::minimum_cost_assignment(c.costs, c.detections, c.missing);
    EXPECT_EQ(r.assignment, c.assignment);
    EXPECT_EQ(r.measured_total, c.total);
    EXPECT_EQ(r.margin, c.margin);
  }
  // Returns an empty string when nothing is thrown, so a missing exception shows up as a failed
  // comparison.
  auto err = [](auto fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      return zorvela::pyerr::last_line(e);
    }
    return std::string();
  };
  EXPECT_EQ(err([] {
              dv::minimum_cost_assignment({{1.0, 2.0}, {1.0}}, 2);
            }),
            "ValueError: cost matrix must be two-dimensional");
  EXPECT_EQ(err([] { dv::minimum_cost_assignment({{-kInf}}, 1); }), "ValueError: cost matrix must not contain -inf");
  EXPECT_EQ(err([] { dv::minimum_cost_assignment({{1.0}}, 1, std::nan("")); }),
            "ValueError: missing_cost must be finite");
}

// Totals against scipy.optimize.linear_sum_assignment on the padded square,
// margins against a brute force over the forbidden-edge alternatives.
TEST(MinimumCostAssignment, AgainstScipyAndBruteForce) {
  // The fixed seed keeps the problems the same on each run with the same standard library.
  std::mt19937 gen(17);
  std::uniform_int_distribution<int> dim(1, 4), tick(0, 8);
  std::uniform_real_distribution<double> unit(0, 1);
  json::Value squares = json::Value::array();
  struct Problem {
    std::vector<std::vector<double>> costs;
    std::size_t detections;
  };
  std::vector<Problem> problems;
  for (int k = 0; k < 60; ++k) {
    Problem p;
    const int rows = dim(gen);
    p.detections = static_cast<std::size_t>(dim(gen));
    for (int i = 0; i < rows; ++i) {
      std::vector<double> row;
      // Ties can make several assignments equally good, which is why only totals and margins are
      // compared later, not the pairs.
      for (std::size_t j = 0; j < p.detections; ++j)
        row.push_back(unit(gen) < 0.1 ? kInf : tick(gen) * 0.25);  // ties on a coarse grid
      p.costs.push_back(row);
    }
    problems.push_back(p);
  }
  // The padded squares with +inf as a large finite price, for SciPy.
  for (const auto& p : problems) {
    // Two rows and three detections become a 5 by 5 square. Each extra column costs 1.35, the
    // price of leaving a row unmatched, and the extra rows cost 0 so that they can absorb unused
    // detections.
    const std::size_t size = p.costs.size() + p.detections;
    json::Value sq = json::Value::array();
    for (std::size_t i = 0; i < size; ++i) {
      json::Value row = json::Value::array();
      for (std::size_t j = 0; j < size; ++j) {
        double v = 0.0;
        if (i < p.costs.size()) v = j < p.detections ? p.costs[i][j] : 1.35;
        // The large price is never chosen, because a column costing 1.35 is available to each real
        // row.
        row.push_back(std::isinf(v) ? 1e9 : v);
      }
      sq.push_back(row);
    }
    squares.push_back(sq);
  }
  zt::TempDir dir;
  zt::write_text(dir / "sq.json", json::dumps(squares));
  auto r = zt::run_python(R"(import json, sys
import numpy as np
from scipy.optimize import linear_sum_assignment
out = []
for sq in json.load(open(sys.argv[1])):
    m = np.array(sq, float)
    rows, cols = linear_sum_assignment(m)
    out.append(float(m[rows, cols].sum()))
print(json.dumps(out))
)",
                          {(dir / "sq.json").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto totals = json::loads(r.out);
  for (std::size_t k = 0; k < problems.size(); ++k) {
    const auto& p = problems[k];
    const auto got = dv::minimum_cost_assignment(p.costs, p.detections);
    EXPECT_NEAR(got.measured_total, totals[k].get<double>(), 1e-9) << k;
    // Brute force: every assignment that gives up one of the chosen measured pairs.
    const std::size_t n = p.costs.size();
    double best_alt = kInf;
    bool has_edge = false;
    for (auto e : got.assignment) has_edge = has_edge || e.has_value();
    std::vector<std::int64_t> pick(n, -1);
    // Tries each row as missing, then with every free, finite detection, adding up the cost on the
    // way. At most 4 by 4, this visits no more than 209 assignments.
    std::function<void(std::size_t, double, std::vector<char>&)> walk = [&](std::size_t i, double sum,
                                                                            std::vector<char>& used) {
      if (i == n) {
        bool gives_up = false;
        // Only a changed or dropped chosen pair counts as giving up; pairing a row that was left
        // missing does not.
        for (std::size_t a = 0; a < n; ++a)
          if (got.assignment[a] && pick[a] != *got.assignment[a]) gives_up = true;
        if (gives_up) best_alt = std::min(best_alt, sum);
        return;
      }
      pick[i] = -1;
      walk(i + 1, sum + 1.35, used);
      for (std::size_t j = 0; j < p.detections; ++j) {
        if (used[j] || std::isinf(p.costs[i][j])) continue;
        used[j] = 1;
        pick[i] = static_cast<std::int64_t>(j);
        walk(i + 1, sum + p.costs[i][j], used);
        used[j] = 0;
      }
      pick[i] = -1;
    };
    std::vector<char> used(p.detections, 0);
    walk(0, 0.0, used);
    // Without a chosen pair there is nothing to give up, so the margin must be infinite.
    if (!has_edge) {
      EXPECT_EQ(got.margin, kInf) << k;
    } else {
      // The lower limit of 0 absorbs tiny negative differences from rounding when an alternative
      // ties with the optimum.
      EXPECT_NEAR(got.margin, std::max(0.0, best_alt - got.measured_total), 1e-9) << k;
    }
  }
}
