/*
 * Tests the wavelet transform against SciPy, the scale at which a pure oscillation peaks, and the
 * analyser's whole report on generated tracks. The SciPy comparison passes its input through a
 * JSON file to a Python process, which needs NumPy and a SciPy that still offers cwt and morlet2.
 * Random input comes from fixed seeds.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "analyzers/spectral_analysis.h"
#include "base/json.h"
#include "testing/support.h"
#include "track_fixture.h"

namespace an = zorvela::analyzers;
namespace fx = zorvela::analyzers::fixture;
namespace json = zorvela::json;
using zorvela::testing::TempDir;

// The two lengths reach both methods of morlet_cwt_row. At 300 frames no kernel exceeds 300
// points, so all widths are summed directly; at 5000 frames widths 8 to 64 go through FFTW, while
// 4 and 2.5 stay direct.
TEST(MorletTransform, EqualsScipyOnShortAndLongSeries) {
  std::mt19937_64 rng(4);
  std::normal_distribution<double> n(0, 1);
  const std::vector<double> widths{4, 8, 16, 32, 64, 2.5};
  for (std::size_t len : {300u, 5000u}) {
    std::vector<double> x(len);
    double walk = 0;
    for (double& v : x) v = (walk += n(rng)) + 3 * std::sin(v);
    TempDir dir;
    zorvela::testing::write_text(dir / "x.json", json::dumps(json::Value{{"x", x}, {"w", widths}}));
    auto r = zorvela::testing::run_python(R"(
import json, sys, warnings
warnings.simplefilter("ignore")
import numpy as np
from scipy.signal import cwt, morlet2
d = json.load(open(sys.argv[1]))
out = cwt(np.array(d["x"]), morlet2, np.array(d["w"]), w=5)
print(json.dumps({"re": out.real.tolist(), "im": out.imag.tolist()}))
)",
                                          {(dir / "x.json").string()});
    // Stops here with the script's error text, since the output of a failed run could not be
    // parsed.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const json::Value ref = json::loads(r.out);
    for (std::size_t w = 0; w < widths.size(); ++w) {
      const auto row = an::morlet_cwt_row(x, widths[w]);
      ASSERT_EQ(row.size(), len);
      double scale = 0;
      // The tolerance is relative to the row's largest magnitude, so points where the transform is
      // nearly zero are not held to an impossible relative error.
      for (std::size_t i = 0; i < len; ++i) scale = std::max(scale, std::abs(row[i]));
      for (std::size_t i = 0; i < len; ++i) {
        const std::complex<double> want(ref["re"][w][i].get<double>(), ref["im"][w][i].get<double>());
        ASSERT_LE(std::abs(row[i] - want), 1e-9 * scale) << "len " << len << " width " << widths[w] << " at " << i;
      }
    }
  }
}

// The period is about 20.1 frames, and index 2 of the widths is 16. With 2000 frames and a longest
// kernel of 640 points, cwt_power takes its FFT way, so this also covers the shared transform of
// the series.
TEST(MorletTransform, OscillationPeaksAtItsScale) {
  // A period of 2 pi 16 / 5 frames matches width 16 of the w = 5 wavelet.
  const double period = 2 * M_PI * 16 / 5;
  std::vector<double> x(2000);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(2 * M_PI * static_cast<double>(i) / period);
  const std::vector<double> widths{4, 8, 16, 32, 64};
  const auto p = an::cwt_power(x, widths);
  EXPECT_EQ(std::max_element(p.begin(), p.end()) - p.begin(), 2) << p[0] << " " << p[1] << " " << p[2] << " " << p[3];
}

TEST(SpectralRun, DocumentsLabelsAndShortSeries) {
  TempDir dir;
  auto tracks = [&](const std::string& name, int period, int frames, double fps) {
    // Each group has three tracks, above the analyser's minimum of two. The seeds are 8, 39 and 70
    // for period 8 and 60, 91 and 122 for period 60, so no two tracks of a comparison share one.
    return fx::write_group(dir.path(), name, 3, [=](int i) {
      fx::TrackPlan s;
      s.fps = fps;
      s.n_frames = frames;
      s.speed = fx::burst_speed(20, 200, period, period / 2, i);
      s.seed = static_cast<std::uint64_t>(period + i * 31);
      return s;
    });
  };
  const auto a = tracks("a", 8, 1200, 30), b = tracks("b", 60, 1200, 30);
  // The 2.5 pixels per centimetre has no effect on the result, as analyze leaves that parameter
  // unnamed.
  const json::Value out = an::SpectralAnalysis().analyze(a, b, json::Value::object(), 2.5);
  ASSERT_TRUE(out["ok"].get<bool>()) << json::dumps(out);
  std::vector<std::string> keys;
  for (auto it = out.begin(); it != out.end(); ++it) keys.push_back(it.key());
  // Comparing vectors checks the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "analyzer_id", "analyzer_name", "result_type", "summary", "warnings",
                                            "comparison", "n_significant", "n_a", "n_b", "fps"}));
  // A set leaves the order of the rows open; only the labels matter here.
  std::set<std::string> labels;
  for (const auto& r : out["comparison"]) labels.insert(r["label"].get<std::string>());
  EXPECT_EQ(labels, (std::set<std::string>{"speed @ 4 fr (0.13s)", "speed @ 8 fr (0.27s)", "speed @ 16 fr (0.53s)",
                                           "speed @ 32 fr (1.07s)", "speed @ 64 fr (2.13s)"}));
  EXPECT_EQ(out["fps"], 30.0);
  EXPECT_GE(out["n_significant"].get<int>(), 1);
  const std::string summary = out["summary"].get<std::string>();
  // A search limited to position 0 returns 0 only when the summary starts with this text.
  EXPECT_EQ(summary.rfind(std::to_string(out["n_significant"].get<int>()) + "/5 timescales differ between groups. ", 0),
            0u)
      << summary;
  EXPECT_NE(summary.find(": Group A "), std::string::npos) << summary;

  const json::Value both = an::SpectralAnalysis().analyze(a, b, json::loads(R"({"signal": "both"})"), std::nullopt);
  // Five speed scales and five angular ones make ten rows.
  EXPECT_EQ(both["comparison"].size(), 10u);
  EXPECT_NE(both["summary"].get<std::string>().find("/10 timescales"), std::string::npos);
  // 127 frames are fewer than twice the largest scale: no values, still counted.
  const auto sa = tracks("sa", 8, 127, 30), sb = tracks("sb", 60, 128, 30);
  // Group B has exactly 128 frames, twice the scale 64, and so keeps its values. Group A's rows
  // count 0 tracks while the report's own n_a stays 3.
  const json::Value short_out = an::SpectralAnalysis().analyze(sa, sb, {}, std::nullopt);
  for (const auto& r : short_out["comparison"]) {
    EXPECT_EQ(r["n_a"], 0);
    EXPECT_EQ(r["n_b"], 3);
    EXPECT_EQ(r["p_value"], 1.0);
  }
  EXPECT_EQ(short_out["n_a"], 3);
  EXPECT_EQ(short_out["summary"], "0/5 timescales differ between groups. No significant scales.");
  // One file in group A is below the minimum of two, so the result carries an error instead of a
  // comparison.
  EXPECT_EQ(an::SpectralAnalysis().analyze({a[0]}, b, {}, std::nullopt)["error"],
            "Need \u2265 2 valid tracks per group.");
}
