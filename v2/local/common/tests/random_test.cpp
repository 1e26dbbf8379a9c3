#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/json.h"
#include "common/random.h"
#include "testing/support.h"

namespace rnd = zorvela::random;
namespace json = zorvela::json;
namespace zt = zorvela::testing;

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
