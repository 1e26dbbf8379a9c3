/*
 * Runs Python's random module and NumPy during the test and checks that the C++ generators give
 * the same draws, passed across as JSON. Each draw advances its generator, so the C++ calls must
 * repeat the script's calls in the same order; changing one side alone shifts what follows.
 * Doubles are compared exactly, which works because Python writes them with enough digits to read
 * back unchanged.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/json.h"
#include "common/random.h"
#include "testing/support.h"

namespace rnd = zorvela::random;
namespace json = zorvela::json;
namespace zt = zorvela::testing;

// The seeds include negative ones, which Python takes by magnitude, and ones wider than 32 bits.
// The magnitude of -(2**63) does not fit a signed 64-bit integer, though the seed itself does.
TEST(Random, PythonsGeneratorDrawForDraw) {
  auto r = zt::run_python(R"PY(
import json, random
out = {}
for seed in (0, 1, -7, 12345, 2**32 + 5, 2**40 + 3, -(2**63)):
    g = random.Random(seed)
    out[str(seed)] = [g.getrandbits(32), g.getrandbits(7), g.random(), g._randbelow(10), g._randbelow(1000003),
                      g._randbelow(1), g.random()]
print(json.dumps(out))
)PY");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json::Value expected = json::loads(r.out);
  for (const auto& [seed_text, draws] : expected.items()) {
    SCOPED_TRACE(seed_text);
    rnd::PyRandom g(std::stoll(seed_text));
    EXPECT_EQ(g.getrandbits(32), draws[0].get<std::uint32_t>());
    EXPECT_EQ(g.getrandbits(7), draws[1].get<std::uint32_t>());
    EXPECT_EQ(g.random(), draws[2].get<double>());
    EXPECT_EQ(g.randbelow(10), draws[3].get<std::uint64_t>());
    EXPECT_EQ(g.randbelow(1000003), draws[4].get<std::uint64_t>());
    // The answer can only be 0, but Python still draws bits until it gets a 0, so the random()
    // after it fails if the two sides consume different amounts.
    EXPECT_EQ(g.randbelow(1), draws[5].get<std::uint64_t>());
    EXPECT_EQ(g.random(), draws[6].get<double>());
  }
}

TEST(Random, NumpysLegacyStreamDrawForDraw) {
  auto r = zt::run_python(R"PY(
import json
import numpy as np
out = {}
for seed in (0, 42, 2**32 - 1):
    g = np.random.RandomState(seed)
    p = np.array([0.1, 0.0, 0.5, 0.25, 0.15])
    out[str(seed)] = [int(g.randint(0, 10)), float(g.random_sample()), int(g.randint(0, 1)), int(g.randint(0, 1000)),
                      int(g.choice(5, p=p)), int(g.choice(5, p=p)), int(g.randint(0, 7)), float(g.random_sample())]
print(json.dumps(out))
)PY");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json::Value expected = json::loads(r.out);
  // Must equal p in the script. The running sums are 0.1, 0.1, 0.6, 0.85 and 1.0, so a uniform
  // draw of 0.3 picks index 2, and index 1, with no weight, is never picked.
  const std::vector<double> p{0.1, 0.0, 0.5, 0.25, 0.15};
  for (const auto& [seed_text, draws] : expected.items()) {
    SCOPED_TRACE(seed_text);
    rnd::NumpyRandomState g(static_cast<std::uint32_t>(std::stoull(seed_text)));
    EXPECT_EQ(g.randint(10), draws[0].get<std::int64_t>());
    EXPECT_EQ(g.random_sample(), draws[1].get<double>());
    EXPECT_EQ(g.randint(1), draws[2].get<std::int64_t>());
    EXPECT_EQ(g.randint(1000), draws[3].get<std::int64_t>());
    EXPECT_EQ(g.choice(p), draws[4].get<std::int64_t>());
    EXPECT_EQ(g.choice(p), draws[5].get<std::int64_t>());
    EXPECT_EQ(g.randint(7), draws[6].get<std::int64_t>());
    EXPECT_EQ(g.random_sample(), draws[7].get<double>());
  }
}

TEST(Random, NumpysDefaultGeneratorChoicesDrawForDraw) {
  // One generator per n, each drawing choice(n, size=n) twice, so the half of
  // a 64-bit output carried between calls is covered too; then other seeds:
  // the raw 64-bit stream, a range past 2**31 and a small one.
  auto r = zt::run_python(R"PY(
import json
import numpy as np
out = {"choices": [], "seeds": {}}
for n in range(1, 51):
    g = np.random.default_rng(20260715)
    out["choices"].append([g.choice(n, size=n, replace=True).tolist(), g.choice(n, size=n, replace=True).tolist()])
for seed in (0, 1, 2**32 + 7, 2**63 + 11):
    raw = [str(v) for v in np.random.default_rng(seed).bit_generator.random_raw(3)]
    g = np.random.default_rng(seed)
    out["seeds"][str(seed)] = [raw, g.integers(0, 3_000_000_000, size=4).tolist(), g.integers(0, 7, size=5).tolist()]
print(json.dumps(out))
)PY");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json::Value expected = json::loads(r.out);
  for (std::int64_t n = 1; n <= 50; ++n) {
    SCOPED_TRACE(n);
    rnd::NumpyGenerator g(20260715);
    // The length of each vector is the number of draws, matching size=n in the script.
    std::vector<std::int64_t> first(static_cast<std::size_t>(n)), second(static_cast<std::size_t>(n));
    g.choice(n, first);
    g.choice(n, second);
    // The script's list starts at n = 1, hence n - 1.
    EXPECT_EQ(json::Value(first), expected["choices"][n - 1][0]);
    EXPECT_EQ(json::Value(second), expected["choices"][n - 1][1]);
  }
  for (const auto& [seed_text, draws] : expected["seeds"].items()) {
    SCOPED_TRACE(seed_text);
    const std::uint64_t seed = std::stoull(seed_text);
    // The raw stream has its own generator, as in the script, so reading it does not advance g.
    // Its values travel as text, which keeps all 64 bits.
    rnd::Pcg64 bits(seed);
    for (const auto& raw : draws[0]) EXPECT_EQ(std::to_string(bits.next_uint64()), raw.get<std::string>());
    rnd::NumpyGenerator g(seed);
    for (const auto& v : draws[1]) EXPECT_EQ(g.integer_below(3'000'000'000LL), v.get<std::int64_t>());
    for (const auto& v : draws[2]) EXPECT_EQ(g.integer_below(7), v.get<std::int64_t>());
  }
}
