/*
 * Checks the group comparison at three levels: hand-worked values, reference results computed by
 * Python scripts, and whole runs through the Python module. Helpers build single frames or
 * synthetic track files, which the tests write to a temporary directory and pass on by path.
 * Scripts started by run_python report either JSON, which is then compared here, or a plain "ok"
 * after their own asserts. The reference tests therefore need NumPy, SciPy and statsmodels in the
 * interpreter, and a failed script shows its error output through the exit code check.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "base/json.h"
#include "ethology_engine/features.h"
#include "group_ethology/group_ethology.h"
#include "testing/support.h"

namespace ge = zorvela::group_ethology;
namespace eth = zorvela::ethology;
namespace json = zorvela::json;
namespace zt = zorvela::testing;

namespace {

// Sets just the fields that extract_window_vector reads, so a test can state a window's expected
// vector by hand.
eth::FrameFeature frame(double t, double x, double y, double speed, double angular, const char* state) {
  eth::FrameFeature f;
  f.time_sec = t;
  f.x = x;
  f.y = y;
  f.speed_px_per_sec = speed;
  f.angular_speed_deg_per_sec = angular;
  f.state_label = state;
  return f;
}

// A track file of rows with the given speed and turning, as the track reader takes them.
std::string track_rows(int frames, double speed, double turn, double fps, int seed) {
  // The seed fixes the noise, so the same arguments give the same track within one build. Tests
  // give each track its own seed, or the tracks of a group would be copies of each other.
  std::mt19937 rng(static_cast<unsigned>(seed));
  std::normal_distribution<double> noise(0.0, 0.15);
  json::Value rows = json::Value::array();
  double x = 300, y = 300, heading = 0;
  for (int i = 0; i < frames; ++i) {
    // Speed comes in blocks of 23 frames, one fast and two normal: frames 0 to 22 run at 2.2 times
    // the speed, 23 to 68 at the plain speed, and 69 starts the next fast block. This gives the
    // windows of one track differing speeds.
    const double burst = (i / 23) % 3 == 0 ? 2.2 : 1.0;
    // turn is in radians per second, since heading goes straight into cos and sin. A turn of 0.3
    // at 30 fps adds 0.01 per frame before noise.
    heading += (turn + noise(rng)) / fps;
    x += std::cos(heading) * speed * burst / fps;
    y += std::sin(heading) * speed * burst / fps;
    rows.push_back({{"num", i + 1}, {"time", i / fps}, {"x", x}, {"y", y}});
  }
  return json::dumps(rows);
}

// Reference for both k-means back ends and the normalisation. The NumPy version works in float32
// and draws all restarts from one RandomState, so each restart depends on the draws before it; the
// plain version works in doubles and reseeds with seed + trial. They also stop differently: the
// first when centroids barely move, the second when assignments repeat. Both keep the earlier
// restart on equal inertia because the test is a strict less-than. The script reads the case file
// named by its first argument and prints one result per run.
const char* kReference = R"PY(
import json, random, sys
import numpy as np

def kmeans_numpy(vectors, k, n_init, max_iter, seed):
    X = np.asarray(vectors, dtype=np.float32)
    n = X.shape[0]
    best_assign, best_centroids, best_inertia = [], [], float("inf")
    rng = np.random.RandomState(seed)
    for _ in range(n_init):
        C = [X[rng.randint(0, n)]]
        for _ in range(k - 1):
            C_arr = np.array(C, dtype=np.float32)
            dists = ((X[:, None, :] - C_arr[None, :, :]) ** 2).sum(axis=2).min(axis=1)
            total = float(dists.sum())
            probs = dists / total if total > 0 else np.full(n, 1.0 / n)
            probs = probs.astype(np.float64)
            probs /= probs.sum()
            C.append(X[rng.choice(n, p=probs)])
        C_arr = np.array(C, dtype=np.float32)
        for _ in range(max_iter):
            assigns = ((X[:, None, :] - C_arr[None, :, :]) ** 2).sum(axis=2).argmin(axis=1)
            new_C = np.array([X[assigns == j].mean(axis=0) if np.any(assigns == j) else C_arr[j] for j in range(k)],
                             dtype=np.float32)
            if np.allclose(C_arr, new_C, rtol=1e-4, atol=1e-4):
                break
            C_arr = new_C
        inertia = float(((X[:, None, :] - C_arr[None, :, :]) ** 2).sum(axis=2).min(axis=1).sum())
        if inertia < best_inertia:
            best_inertia, best_assign = inertia, [int(a) for a in assigns]
            best_centroids = [[float(v) for v in row] for row in C_arr]
    return best_assign, best_centroids

def sq(a, b):
    return sum((x - y) ** 2 for x, y in zip(a, b))

def kmeans_pure(vectors, k, n_init, max_iter, seed):
    n = len(vectors)
    best = ([], [], float("inf"))
    for trial in range(n_init):
        g = random.Random(seed + trial)
        C = [list(vectors[g._randbelow(n)])]
        for _ in range(k - 1):
            dists = [min(sq(v, c) for c in C) for v in vectors]
            total = sum(dists)
            r = g.random() * total if total > 0 else 0.0
            cum, chosen = 0.0, vectors[-1]
            for v, dv in zip(vectors, dists):
                cum += dv
                if cum >= r:
                    chosen = v
                    break
            C.append(list(chosen))
        assigns = [0] * n
        for _ in range(max_iter):
            new = []
            for v in vectors:
                bj, bd = 0, float("inf")
                for j, c in enumerate(C):
                    dd = sq(v, c)
                    if dd < bd:
                        bj, bd = j, dd
                new.append(bj)
            if new == assigns:
                break
            assigns = new
            for j in range(k):
                members = [v for v, a in zip(vectors, assigns) if a == j]
                if members:
                    C[j] = [sum(m[i] for m in members) / len(members) for i in range(len(vectors[0]))]
        inertia = sum(sq(v, C[a]) for v, a in zip(vectors, assigns))
        if inertia < best[2]:
            best = (list(assigns), [list(c) for c in C], inertia)
    return best[0], best[1]

def normalize(raw):
    X = np.asarray(raw, dtype=np.float32)
    m = X.mean(axis=0); s = X.std(axis=0); s[s < 1e-9] = 1.0
    return [[float(v) for v in r] for r in (X - m) / s], [float(v) for v in m], [float(v) for v in s]

case = json.loads(open(sys.argv[1]).read())
out = {"numpy": [], "pure": [], "normalize": normalize(case["raw"])}
for k, n_init, max_iter, seed in case["runs"]:
    out["numpy"].append(kmeans_numpy(case["vectors"], k, n_init, max_iter, seed))
    out["pure"].append(kmeans_pure(case["vectors"], k, n_init, max_iter, seed))
print(json.dumps(out))
)PY";

}  // namespace

TEST(GroupStatistics, TablesOfTheRankTestEffectSizeAndCorrection) {
  // Matches expected values written to six decimals; exact results use EXPECT_EQ instead.
  auto near = [](double a, double b) { return std::fabs(a - b) < 5e-7; };
  EXPECT_EQ(ge::norm_cdf(0), 0.5);
  EXPECT_TRUE(near(ge::norm_cdf(1.96), 0.975002));
  // Complete separation: x holds ranks 1, 2 and 3, so its rank sum 6 less 3 * 4 / 2 leaves U = 0.
  // With mean 4.5 and variance 9 * 7 / 12 = 5.25, z is about -1.964 and p about 0.0495.
  auto t = ge::mann_whitney_u(std::vector<double>{1, 2, 3}, std::vector<double>{4, 5, 6});
  EXPECT_EQ(t.u, 0.0);
  EXPECT_TRUE(near(t.p_value, 0.049535));
  EXPECT_EQ(t.effect_r, 0.0);
  // Swapping the samples leaves U at 0 but turns the effect from 0 to 1, because the effect is
  // taken from the first sample's own count.
  t = ge::mann_whitney_u(std::vector<double>{4, 5, 6}, std::vector<double>{1, 2, 3});
  EXPECT_EQ(t.effect_r, 1.0);
  // The three 2s fill ranks 2 to 4 and each takes rank 3. x then sums to 1 + 3 + 3 = 7, U is 7 - 6
  // = 1 and the effect 1 / 6.
  t = ge::mann_whitney_u(std::vector<double>{1, 2, 2}, std::vector<double>{2, 3});
  EXPECT_EQ(t.u, 1.0);
  EXPECT_TRUE(near(t.p_value, 0.248213));
  EXPECT_TRUE(near(t.effect_r, 0.166667));
  // Both values take rank 1.5, so U is 0.5, exactly its mean; z is 0 and p is 1.
  t = ge::mann_whitney_u(std::vector<double>{5}, std::vector<double>{5});
  EXPECT_EQ(std::tuple(t.u, t.p_value, t.effect_r), std::tuple(0.5, 1.0, 0.5));
  // With an empty sample there is nothing to rank, and the neutral answer comes back: p = 1 and
  // effect 0.5, which favours neither side.
  t = ge::mann_whitney_u(std::vector<double>{}, std::vector<double>{1, 2});
  EXPECT_EQ(std::tuple(t.u, t.p_value, t.effect_r), std::tuple(0.0, 1.0, 0.5));
  // Fully separated samples on either side of the p-value floor. With 35 a side |z| is about 7.19
  // and the raw p falls below 1e-12, so the floor itself is returned; with 34 a side |z| is about
  // 7.09 and p is still a computed 1.35e-12.
  std::vector<double> lo35, hi35, lo34, hi34;
  for (int i = 0; i < 35; ++i) lo35.push_back(i), hi35.push_back(100 + i);
  for (int i = 0; i < 34; ++i) lo34.push_back(i), hi34.push_back(100 + i);
  EXPECT_EQ(ge::mann_whitney_u(lo35, hi35).p_value, 1e-12);
  EXPECT_NEAR(ge::mann_whitney_u(lo34, hi34).p_value, 1.35e-12, 0.01e-12);

  // The means differ by -3 and both variances are 2/3, so d is -3 / 0.8165. Dividing by n - 1
  // would make both variances 1 and give -3 instead.
  EXPECT_TRUE(near(ge::cohens_d(std::vector<double>{1, 2, 3}, std::vector<double>{4, 5, 6}), -3.674235));
  // A single value has deviation 0 but still takes half the weight: the pooled value is sqrt((1 +
  // 0) / 2) = 0.7071, and d is (3 - 1) / 0.7071.
  EXPECT_TRUE(near(ge::cohens_d(std::vector<double>{2, 4}, std::vector<double>{1}), 2.828427));
  EXPECT_EQ(ge::cohens_d(std::vector<double>{3}, std::vector<double>{3}), 0.0);

  // Each p is multiplied by 4 and divided by its rank: 0.01 gives 0.04, 0.03 gives 0.06, 0.04
  // gives 0.0533 and 0.20 stays. A larger p may not end up with a smaller q, so 0.03 takes 0.0533
  // as well. Results keep the input order.
  auto q = ge::fdr_correct(std::vector<double>{0.01, 0.04, 0.03, 0.20});
  EXPECT_EQ(q[0], 0.04);
  EXPECT_TRUE(near(q[1], 0.053333) && near(q[2], 0.053333));
  EXPECT_EQ(q[3], 0.2);
  // Unsorted input shows that each q returns to its own place: 0.01 is doubled to 0.02 in the
  // second slot, while 0.04 has the highest rank and stays.
  EXPECT_EQ(ge::fdr_correct(std::vector<double>{0.04, 0.01}), (std::vector<double>{0.04, 0.02}));
  EXPECT_TRUE(ge::fdr_correct({}).empty());

  // Against scipy and statsmodels on random tie-free samples.
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(0, 1);
  json::Value cases = json::Value::array();
  std::vector<std::pair<std::vector<double>, std::vector<double>>> samples;
  for (int c = 0; c < 12; ++c) {
    // Sizes grow from 4 and 5 up to 15 and 27, always unequal, while the second sample shifts up
    // by 0.05 per case. The p-values therefore differ in size across the twelve cases.
    std::vector<double> x(4 + c), y(5 + 2 * c);
    for (auto& v : x) v = u(rng);
    for (auto& v : y) v = u(rng) + 0.05 * c;
    samples.emplace_back(x, y);
    cases.push_back({x, y});
  }
  // SciPy applies a continuity correction by default and may choose an exact method for small
  // samples. Both are switched off, because mann_whitney_u uses the plain normal approximation.
  auto ref = zt::run_python(R"PY(
import json, sys
from scipy.stats import mannwhitneyu
from statsmodels.stats.multitest import multipletests
cases = json.loads(sys.argv[1])
ps = [float(mannwhitneyu(x, y, use_continuity=False, alternative="two-sided", method="asymptotic").pvalue) for x, y in cases]
print(json.dumps({"p": ps, "q": [float(v) for v in multipletests(ps, method="fdr_bh")[1]]}))
)PY",
                            {json::dumps(cases)});
  ASSERT_EQ(ref.exit_code, 0) << ref.err;
  const json::Value expected = json::loads(ref.out);
  std::vector<double> ours;
  for (std::size_t c = 0; c < samples.size(); ++c) {
    const double p = ge::mann_whitney_u(samples[c].first, samples[c].second).p_value;
    // The tolerance is absolute, so it would say little about a tiny p. Comparing above 1e-6 alone
    // also stays well clear of the 1e-12 floor.
    if (expected["p"][c].get<double>() > 1e-6) {
      EXPECT_NEAR(p, expected["p"][c].get<double>(), 1e-12) << c;
    }
    // Despite its name, this list takes the reference p-values. The correction below then gets the
    // same input as statsmodels, and a difference in the rank test cannot hide or cause one there.
    ours.push_back(expected["p"][c].get<double>());
  }
  const auto ours_q = ge::fdr_correct(ours);
  for (std::size_t c = 0; c < ours.size(); ++c) EXPECT_NEAR(ours_q[c], expected["q"][c].get<double>(), 1e-15);
}

// Per-track cluster fractions tie often (many tracks never enter a cluster).
// The group comparison keeps the rank test's variance as it is without ties,
// and pools the two population deviations unweighted; the reference
// computes both from their formulas with NumPy, and SciPy's tie-corrected
// p-value shows that no correction was made.
TEST(GroupStatistics, TiedFractionsKeepTheUncorrectedVariance) {
  // Every pair has ties within and across its samples. In the last one x is constant, so its
  // deviation is 0 and the pooled value comes from y alone, yet d is still defined.
  const std::vector<std::pair<std::vector<double>, std::vector<double>>> samples = {
      {{0, 0, 0, 0.25, 0.5}, {0, 0.25, 0.25, 0.5, 0.5, 0.75}},
      {{0, 0, 0, 0, 0.1, 0.1}, {0, 0, 0.1, 0.2, 0.2, 0.2, 0.3}},
      {{1, 2, 2}, {2, 3}},
      {{0.5, 0.5, 0.5, 0.5}, {0.5, 0.5, 0.5, 0.75}},
  };
  json::Value cases = json::Value::array();
  for (const auto& [x, y] : samples) cases.push_back({x, y});
  // Ranks are found here by counting instead of sorting: the number of smaller values plus half of
  // one more than the number of equal ones. For the 2s in {1, 2, 2} and {2, 3} that is 1 + (3 + 1)
  // / 2 = 3, the same as the mean of ranks 2 to 4.
  auto ref = zt::run_python(R"PY(
import json, sys
from math import erfc, sqrt
import numpy as np
from scipy.stats import mannwhitneyu
out = []
for x, y in json.loads(sys.argv[1]):
    x, y = np.asarray(x, float), np.asarray(y, float)
    a = np.concatenate([x, y])
    rank = (a[:, None] > a[None, :]).sum(1) + ((a[:, None] == a[None, :]).sum(1) + 1) / 2
    n1, n2 = len(x), len(y)
    u1 = rank[:n1].sum() - n1 * (n1 + 1) / 2
    u = min(u1, n1 * n2 - u1)
    z = (u - n1 * n2 / 2) / sqrt(n1 * n2 * (n1 + n2 + 1) / 12)
    p = max(1e-12, min(1.0, 2 * (1 - 0.5 * erfc(-abs(z) / sqrt(2)))))
    d = (x.mean() - y.mean()) / sqrt((x.std() ** 2 + y.std() ** 2) / 2)
    tied = mannwhitneyu(x, y, use_continuity=False, method="asymptotic").pvalue
    out.append([u, p, u1 / (n1 * n2), d, float(tied)])
print(json.dumps(out))
)PY",
                            {json::dumps(cases)});
  ASSERT_EQ(ref.exit_code, 0) << ref.err;
  const json::Value expected = json::loads(ref.out);
  for (std::size_t c = 0; c < samples.size(); ++c) {
    const auto& [x, y] = samples[c];
    const auto t = ge::mann_whitney_u(x, y);
    // Tied ranks are multiples of one half, which doubles hold exactly, so U needs no tolerance.
    EXPECT_EQ(t.u, expected[c][0].get<double>()) << c;
    EXPECT_NEAR(t.p_value, expected[c][1].get<double>(), 1e-12) << c;
    EXPECT_NEAR(t.effect_r, expected[c][2].get<double>(), 1e-15) << c;
    EXPECT_NEAR(ge::cohens_d(x, y), expected[c][3].get<double>(), 1e-12) << c;
    // A tie correction shrinks the variance, which makes |z| larger and p smaller. With ties in
    // every pair and no U at its mean, the uncorrected p must be strictly the larger one.
    EXPECT_GT(t.p_value, expected[c][4].get<double>()) << c;
  }
}

TEST(GroupWindows, VectorsLabelsAndWindowPositions) {
  // An empty window still has the full length of 11, so it can stand in a table next to other
  // vectors.
  EXPECT_EQ(ge::extract_window_vector({}), ge::Vector(11, 0.0));
  // Speeds 1 and 3 have mean 2 and population deviation 1, hence a cv of 0.5. Both frames lie at
  // the same point, so the path length is 0 and straightness cannot come from a division.
  const std::vector<eth::FrameFeature> two{frame(0, 0, 0, 1.0, 10, "pause"), frame(1, 0, 0, 3.0, 30, "cruise")};
  const auto v = ge::extract_window_vector(two);
  EXPECT_EQ(v[0], 2.0);
  EXPECT_EQ(v[1], 0.5);
  EXPECT_EQ(v[2], 3.0);
  EXPECT_EQ(v[9], 1.0);   // one change over one second
  EXPECT_EQ(v[10], 1.0);  // no movement: straightness 1
  // Two legs of length 5, from (0,0) over (3,4) to (6,0), make a path of 10 and a net distance of
  // 6. The scale of 0.5 halves the speeds only; straightness is a ratio of distances and stays at
  // 0.6.
  const std::vector<eth::FrameFeature> path{frame(0, 0, 0, 1, 0, "cruise"), frame(0.01, 3, 4, 1, 0, "burst_swim"),
                                            frame(0.02, 6, 0, 1, 0, "exploratory_swim")};
  const auto p = ge::extract_window_vector(path, 0.5);
  EXPECT_DOUBLE_EQ(p[10], 0.6);
  EXPECT_EQ(p[9], 40.0);  // two changes over the 0.05 s floor
  EXPECT_EQ(p[0], 0.5);
  // The third frame's label belongs to none of the counted states but is still part of the
  // divisor, so cruise and burst add up to 2/3 and not 1.
  EXPECT_DOUBLE_EQ(p[8] + p[6], 2.0 / 3.0);

  // Each row pins a limit or the order of the rules. In the first, pause and burst are both high
  // and pause wins. A straightness of exactly 0.5 is still erratic, 0.6 is linear. In the fifth
  // row a high speed does not count as sustained cruise because the path is not straight, so the
  // later straightness rule decides. In the sixth, -0.3 is not below -0.3, and nothing else
  // matches.
  const struct {
    std::vector<double> c;
    const char* label;
  } labels[] = {{{0, 0, 0, 0, 0, 1.5, 2.0, 0, 0, 0, 0}, "freeze / stationary"},
                {{0, 0, 0, 0, 0, 0, 1.2, 0, 0, 0, 0.5}, "burst erratic swim"},
                {{0, 0, 0, 0, 0, 0, 1.2, 0, 0, 0, 0.6}, "burst linear swim"},
                {std::vector<double>(11, 0.0), "moderate mixed activity"},
                {{2.0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1.5}, "tortuous low-speed swim"},
                {{0, 0, 0, 0, 1.5, 0, 0, 0, 0, 0, -0.3}, "moderate mixed activity"},
                {{-0.8, 0.6, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "slow variable drift"}};
  for (const auto& l : labels) EXPECT_EQ(ge::describe_cluster(l.c), l.label);

  zt::TempDir dir;
  json::Value rows = json::Value::array();
  // Frames every 0.25 s run from 0 to 4.0 s. Windows of 2 s can start at 0, 0.5, 1, 1.5 and 2, the
  // last one ending exactly on the final frame, which makes five.
  for (int i = 0; i < 17; ++i) rows.push_back({{"num", i + 1}, {"time", 0.25 * i}, {"x", 10.0 * i}, {"y", 5.0}});
  zt::write_text(dir / "t.json", json::dumps(rows));
  auto r = ge::extract_track_windows((dir / "t.json").string(), std::nullopt, 2.0, 0.5);
  EXPECT_EQ(r["n_frames"], 17);
  EXPECT_EQ(r["duration_sec"], 4.0);
  ASSERT_EQ(r["windows"].size(), 5u);
  EXPECT_EQ(r["windows"][4]["start_sec"], 2.0);
  rows = json::Value::array();
  // Thirteen frames reach 0.6 s, so windows of 0.3 s fit at 0, 0.1, 0.2 and 0.3. Each holds enough
  // frames to pass the minimum of five.
  for (int i = 0; i < 13; ++i) rows.push_back({{"num", i + 1}, {"time", 0.05 * i}, {"x", 1.0 * i}, {"y", 0.0}});
  zt::write_text(dir / "u.json", json::dumps(rows));
  r = ge::extract_track_windows((dir / "u.json").string(), std::nullopt, 0.3, 0.1);
  ASSERT_EQ(r["windows"].size(), 4u);  // the accumulated cursor's last position is still taken
  // The cursor is a sum of steps and slightly off 0.3; rounding to three decimals is what makes
  // the exact comparison hold.
  EXPECT_EQ(r["windows"][3]["start_sec"], 0.3);
  // Nine rows are left, one short of the minimum of ten frames.
  rows.erase(rows.begin() + 9, rows.end());
  zt::write_text(dir / "v.json", json::dumps(rows));
  // Comparing the whole text also checks what is absent: a track that is too short reports neither
  // duration_sec nor n_windows.
  EXPECT_EQ(json::dumps(ge::extract_track_windows((dir / "v.json").string(), std::nullopt, 2.0, 0.5)),
            json::dumps(json::Value{{"track_file", (dir / "v.json").string()},
                                    {"windows", json::Value::array()},
                                    {"n_frames", 9},
                                    {"ok", false}}));
}

TEST(GroupClustering, BothBackEndsMatchTheirReferences) {
  std::mt19937 rng(11);
  std::normal_distribution<double> noise(0, 0.4);
  std::vector<ge::Vector> vectors;
  for (int i = 0; i < 90; ++i) {
    ge::Vector v(11);
    // Three groups of 30, centred on 0, 2 and 4 in size with the sign alternating by dimension.
    // Noise of 0.4 is small next to the distance between them, so the groups are clearly apart.
    for (int d = 0; d < 11; ++d) v[d] = (i % 3) * 2.0 * (d % 2 ? 1 : -1) + noise(rng);
    vectors.push_back(v);
  }
  std::vector<ge::Vector> raw;
  for (int i = 0; i < 40; ++i) {
    ge::Vector v(11);
    // Dimension 3 is constant, which gives a deviation of 0 and tests the replacement value. The
    // others have a spread of about 40 around their own index.
    for (int d = 0; d < 11; ++d) v[d] = d == 3 ? 10.0 : 100 * noise(rng) + d;
    raw.push_back(v);
  }
  // Each run is k, n_init, max_iter and seed. They cover more clusters than groups, exactly as
  // many, and fewer. With max_iter = 1 the loop ends before it settles: in the NumPy reference the
  // assignments then still belong to the starting centroids, while the centroids returned have
  // moved once.
  const json::Value runs = json::Value::array({{4, 8, 150, 42}, {3, 8, 150, 7}, {5, 2, 1, 3}, {2, 1, 150, 0}});
  zt::TempDir dir;
  zt::write_text(dir / "case.json", json::dumps(json::Value{{"vectors", vectors}, {"raw", raw}, {"runs", runs}}));
  auto ref = zt::run_python(kReference, {(dir / "case.json").string()});
  ASSERT_EQ(ref.exit_code, 0) << ref.err;
  const json::Value expected = json::loads(ref.out);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(json::dumps(runs[i]));
    const auto k = runs[i][0].get<std::int64_t>(), n_init = runs[i][1].get<std::int64_t>(),
               max_iter = runs[i][2].get<std::int64_t>(), seed = runs[i][3].get<std::int64_t>();
    const auto array = ge::kmeans_numpy(vectors, k, n_init, max_iter, seed);
    ASSERT_EQ(array.assignments.size(), vectors.size());
    ASSERT_EQ(array.centroids.size(), static_cast<std::size_t>(k));
    // Compared without a tolerance. The reference widens its float32 centroids to doubles before
    // printing, so the values here must agree to the last bit, and the random draws must follow
    // NumPy's sequence.
    EXPECT_EQ(json::Value(array.assignments), expected["numpy"][i][0]);
    EXPECT_EQ(json::Value(array.centroids), expected["numpy"][i][1]);
    const auto plain = ge::kmeans_pure(vectors, k, n_init, max_iter, seed);
    // The plain back end has its own random source and stopping rule, so it is checked against its
    // own reference and not against the array version.
    EXPECT_EQ(json::Value(plain.assignments), expected["pure"][i][0]);
    EXPECT_EQ(json::Value(plain.centroids), expected["pure"][i][1]);
  }
  const auto norm = ge::normalize_pool(raw);
  EXPECT_EQ(json::Value(norm.normed), expected["normalize"][0]);
  EXPECT_EQ(json::Value(norm.means), expected["normalize"][1]);
  EXPECT_EQ(json::Value(norm.stds), expected["normalize"][2]);
  // A deviation below 1e-9 is replaced by 1.0 in the array version, while the plain one puts 1e-9
  // there. A constant feature comes out as 0 either way, but the reported deviations differ.
  EXPECT_EQ(norm.stds[3], 1.0);  // the constant feature
  EXPECT_EQ(ge::normalize_pool_plain(raw).stds[3], 1e-9);

  // Three distinct vectors and k = 5: one cluster each; identical vectors: all in cluster 0.
  const std::vector<ge::Vector> three{{0.0}, {1.0}, {5.0}};
  // k is cut down to the number of distinct vectors, so no centroid is left without a member.
  auto c = ge::kmeans(three, 5, 8, 150, 42);
  EXPECT_EQ(c.centroids.size(), 3u);
  std::vector<ge::Vector> same(4, ge::Vector{2.0, 2.0});
  c = ge::kmeans(same, 2, 8, 150, 42);
  EXPECT_EQ(c.assignments, (std::vector<std::int64_t>{0, 0, 0, 0}));
  // With k = 1 there is no further centre to pick after the first draw.
  EXPECT_EQ(ge::kmeans_pure(three, 1, 3, 150, 42).centroids.size(), 1u);
  // A negative seed is refused with an exception, as NumPy's RandomState refuses one.
  EXPECT_THROW(ge::kmeans(three, 2, 8, 150, -1), std::invalid_argument);
  // Without a restart there is no best result to return, so the assignments stay empty, just as
  // the reference's best starts out empty.
  EXPECT_TRUE(ge::kmeans(three, 2, 0, 150, 1).assignments.empty());
  // The shorter vector sets the length, as zip does in the reference: (1 - 1)² + (2 - 5)² = 9, and
  // the 3 is ignored.
  EXPECT_EQ(ge::sq_dist(std::vector<double>{1, 2, 3}, std::vector<double>{1, 5}), 9.0);
}

TEST(GroupAnalysis, TwoGroupsThroughTheInterpreter) {
  zt::TempDir dir;
  json::Value a = json::Value::array(), b = json::Value::array();
  // Group B moves three times as fast as group A and turns much harder, so at least one feature
  // must differ even with four tracks a side. Distinct seeds keep the tracks from being identical.
  for (int i = 0; i < 4; ++i) {
    const auto fa = dir / ("a" + std::to_string(i) + ".json"), fb = dir / ("b" + std::to_string(i) + ".json");
    zt::write_text(fa, track_rows(300, 40, 0.3, 30, i));
    zt::write_text(fb, track_rows(300, 120, 2.5, 30, 100 + i));
    a.push_back(fa.string());
    b.push_back(fb.string());
  }
  // Inputs that must be reported without stopping the run: nine frames are one too few, the empty
  // file yields no frames, and missing.json is never written.
  zt::write_text(dir / "short.json", track_rows(9, 40, 0.3, 30, 9));
  zt::write_text(dir / "empty.json", "");
  a.push_back((dir / "short.json").string());
  a.push_back((dir / "missing.json").string());
  b.push_back((dir / "empty.json").string());
  const json::Value request = {{"command", "behavior.group.compare"},
                               {"track_files_a", a},
                               {"track_files_b", b},
                               {"n_clusters", 6},
                               {"seed", 3}};
  zt::write_text(dir / "request.json", json::dumps(request));
  // Runs the same request twice to show that a fixed seed gives an equal reply, then once with a
  // single track in group B, and once with group B's list left out.
  auto r = zt::run_python(R"PY(
import json, sys, group_ethology as g
req = json.load(open(sys.argv[1]))
first, second = g.run_group_analysis(req), g.run_group_analysis(req)
one = dict(req, track_files_b=req["track_files_b"][:1])
print(json.dumps({"first": first, "same": first == second, "few": g.run_group_analysis(one),
                  "empty": g.run_group_analysis({"track_files_a": req["track_files_a"]})}))
)PY",
                          {(dir / "request.json").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json::Value out = json::loads(r.out);
  const auto& first = out["first"];
  EXPECT_EQ(first["ok"], true);
  EXPECT_EQ(out["same"], true);
  // Four tracks against four is the smallest comparison this test makes, so it asks for at least
  // one significant feature and not for a particular number.
  EXPECT_GE(first["feature_comparison"]["n_significant"].get<int>(), 1);
  const auto& top = first["feature_comparison"]["features"][0];
  EXPECT_EQ(top["significant"], true);
  EXPECT_GT(top["group_b_mean"].get<double>(), top["group_a_mean"].get<double>()) << json::dumps(top);
  // Six paths were submitted for group A: four good ones, the short one and the missing one. Each
  // failed path appears as an error in the order given.
  EXPECT_EQ(first["dataset_a"]["n_tracks_submitted"], 6);
  EXPECT_EQ(first["dataset_a"]["n_tracks_valid"], 4);
  ASSERT_EQ(first["dataset_a"]["errors"].size(), 2u);
  EXPECT_EQ(first["dataset_a"]["errors"][0]["error"], "too few frames");
  // The text must be what Python itself says for a file that does not exist, quotes around the
  // path included.
  EXPECT_EQ(first["dataset_a"]["errors"][1]["error"],
            "[Errno 2] No such file or directory: '" + (dir / "missing.json").string() + "'");
  // An empty file counts as a track without frames, not as a read error.
  EXPECT_EQ(first["dataset_b"]["errors"][0]["error"], "too few frames");
  EXPECT_EQ(json::dumps(first["warnings"]),
            "[\"Group A has only 4 tracks \\u2014 statistical power is limited.\", "
            "\"Group B has only 4 tracks \\u2014 statistical power is limited.\"]");
  EXPECT_EQ(first["micropatterns"]["n_clusters"], 6);
  EXPECT_EQ(first["micropatterns"]["clusters"].size(), 6u);
  EXPECT_EQ(out["few"]["ok"], false);
  // The literal is split after the last byte of the sign because a hex escape takes in every hex
  // digit that follows, and the 2 would become part of it.
  EXPECT_EQ(out["few"]["error"],
            "Need \xe2\x89\xa5"
            "2 valid tracks per group (got 4 for A, 1 for B).");
  EXPECT_EQ(json::dumps(out["empty"]),
            R"({"ok": false, "error": "track_files_a and track_files_b must be non-empty lists."})");
}

// Where the array library cannot be loaded, normalisation and k-means take the
// plain back end; the choice is made again on every call.
TEST(GroupAnalysis, PlainBackEndWhereTheArrayLibraryCannotBeLoaded) {
  // Setting sys.modules["numpy"] to None makes any import of it fail, and deleting the entry
  // allows it again. The 1e-9 deviation shows that the plain normalisation ran, and the centroids
  // differ because float32 cannot hold 0.05 as a double does. The last assert would fail if the
  // choice of back end were remembered from an earlier call.
  auto r = zt::run_python(R"PY(
import sys, group_ethology as g
raw = [[1.0] + [10.0] * 10, [3.0] + [10.0] * 10, [2.0] + [10.0] * 10]
vectors = [[0.1, 0.0], [0.0, 1.0], [10.0, 10.0], [10.0, 11.0]]
array = (g._normalize_pool(raw), g._kmeans(vectors, 2))
sys.modules["numpy"] = None
plain = (g._normalize_pool(raw), g._kmeans(vectors, 2))
assert plain[0][2][1] == 1e-9 and plain[0][0][0][1] == 0.0, plain[0][2]
assert plain[1] == g._kmeans_pure(vectors, 2, 8, 150, 42), plain[1]
assert plain[1][1] != array[1][1] and array[0][2][1] == 1.0
del sys.modules["numpy"]
assert (g._normalize_pool(raw), g._kmeans(vectors, 2)) == array
print("ok")
)PY");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
}

// A track path reaches both modules as text, as a path object or as bytes,
// each read as the same file; anything else is a TypeError.
TEST(GroupWindows, TrackPathsAsTextPathOrBytesInBothModules) {
  zt::TempDir dir;
  zt::write_text(dir / "t.json", track_rows(40, 40, 0.3, 20, 1));
  // Whatever form the path takes, the reply must name the track as text. Python's own open() would
  // accept the 3 as a file descriptor, so the type has to be refused before the file is opened.
  // The missing file is asked for through both modules, which must raise the same error with the
  // same message.
  auto r = zt::run_python(R"PY(
import os, pathlib, sys
import ethology_engine as e, group_ethology as g
track = sys.argv[1]
for form in (track, pathlib.Path(track), os.fsencode(track)):
    windows = g._extract_track_windows(form, None, 1.0, 0.5)
    assert windows["track_file"] == track and windows["n_frames"] == 40, (form, windows["track_file"])
    assert len(e.load_track_points(form)) == 40, form
def type_error(call):
    try:
        call()
    except TypeError as err:
        return str(err)
    return "no TypeError"
for bad in (3, None):
    assert "expected str, bytes or os.PathLike object" in type_error(lambda: g._extract_track_windows(bad, None, 1.0, 0.5))
    assert "expected str, bytes or os.PathLike object" in type_error(lambda: e.load_track_points(bad))
# A file that is not there is the file system's own error.
missing = os.path.join(os.path.dirname(track), "missing.json")
for call in (lambda: g._extract_track_windows(missing, None, 1.0, 0.5), lambda: e.load_track_points(missing)):
    try:
        call()
        raise SystemExit("read")
    except FileNotFoundError as err:
        assert str(err) == "[Errno 2] No such file or directory: %r" % missing, str(err)
print("ok")
)PY",
                          {(dir / "t.json").string()});
  // A failed assert in the script ends it with a non-zero code, and its traceback becomes the
  // failure message here.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
}

// Tracks are read through the behaviour engine module found by its name at the
// first read, not when this module loads: readers put on that module are the
// ones used, and an engine that cannot be loaded fails every read with the
// import's own error.
TEST(GroupWindows, TracksAreReadThroughTheEngineModuleFoundAtTheFirstRead) {
  zt::TempDir dir;
  zt::write_text(dir / "t.json", track_rows(40, 40, 0.3, 20, 1));
  // The wrapped readers record each call. The missing file shows a load without a build, since the
  // load raises first. Removing the builder gives an AttributeError, so the function is looked up
  // on the module at each read. With the engine blocked, all four paths, the missing one included,
  // report the import's message, so the engine is needed before the file is touched. Putting the
  // module back makes reads work again, which shows that the failure was not kept.
  auto r = zt::run_python(R"PY(
import sys
import group_ethology as g
assert "ethology_engine" not in sys.modules, "loaded with the group module"
track, missing = sys.argv[1], sys.argv[2]
first = g._extract_track_windows(track, None, 1.0, 0.5)
assert "ethology_engine" in sys.modules, "not loaded by the read"
import ethology_engine as e

own_load, own_build = e.load_track_points, e.build_frame_features
calls = []
def load(path):
    calls.append(("load", path))
    return own_load(path)
def build(points):
    calls.append(("build", len(points)))
    return own_build(points)
e.load_track_points, e.build_frame_features = load, build
assert g._extract_track_windows(track, None, 1.0, 0.5) == first
run = g.run_group_analysis({"track_files_a": [track], "track_files_b": [missing]})
e.load_track_points, e.build_frame_features = own_load, own_build
assert calls == [("load", track), ("build", 40), ("load", track), ("build", 40), ("load", missing)], calls
assert run["dataset_b"]["errors"][0]["error"] == "[Errno 2] No such file or directory: %r" % missing, run

del e.build_frame_features
try:
    g._extract_track_windows(track, None, 1.0, 0.5)
    raise SystemExit("read without the engine's feature builder")
except AttributeError as err:
    assert "build_frame_features" in str(err), str(err)
e.build_frame_features = own_build

sys.modules["ethology_engine"] = None
try:
    g._extract_track_windows(track, None, 1.0, 0.5)
    raise SystemExit("read without the engine")
except ImportError as err:
    message = str(err)
reply = g.run_group_analysis({"track_files_a": [track, track], "track_files_b": [track, missing]})
sys.modules["ethology_engine"] = e
assert reply["ok"] is False and reply["error"].endswith("(got 0 for A, 0 for B)."), reply
errors = reply["dataset_a"]["errors"] + reply["dataset_b"]["errors"]
assert [x["error"] for x in errors] == [message] * 4, errors
assert g._extract_track_windows(track, None, 1.0, 0.5) == first
print("ok")
)PY",
                          {(dir / "t.json").string(), (dir / "missing.json").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The word is printed after the last assert, so it also proves that the script ran to its end.
  EXPECT_EQ(r.out, "ok\n");
}
