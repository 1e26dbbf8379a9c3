/*
 * Runs the whole analysis on small built documents and checks its report, from the refusals of bad
 * input to the published figures and the command line. The builders row, track, pair_document and
 * scene_document make the input, and each test changes its own copy before calling
 * analyse_dedor_artifact. Independent answers come from outside: NumPy recomputes the group
 * figures of the scene, and the Python interpreter supplies the error texts the command line must
 * repeat. Tests that need files work in a TempDir of their own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "base/json.h"
#include "dedor_metrics/dedor_metrics.h"
#include "testing/support.h"

namespace dm = zorvela::dedor_metrics;
namespace json = zorvela::json;
namespace zt = zorvela::testing;

namespace {

// Rows carry no identity_ambiguous entry; a test that needs one adds it afterwards.
json::Value row(std::int64_t frame, double x, double depth, double height, const char* mode = "stereo") {
  json::Value r = json::Value::object();
  r["frame"] = frame;
  r["world_3d_cm"] = {{"x_cm", x}, {"depth_cm", depth}, {"height_cm", height}, {"measurement_mode", mode}};
  return r;
}

json::Value track(const std::string& id, json::Value rows) { return {{"identity_id", id}, {"rows", std::move(rows)}}; }

// Two still fish, 1 cm apart, over frames 1..n.
json::Value pair_document(int n = 10) {
  // Each fish gets one row per frame and never moves, so no step has a direction and every frame
  // is complete.
  json::Value a = json::Value::array(), b = json::Value::array();
  for (int f = 1; f <= n; ++f) a.push_back(row(f, 10, 5, 5)), b.push_back(row(f, 11, 5, 5));
  // The frame rate stands at the top level and no calibration_status is given, so the publication
  // gate blocks this document until a test sets one.
  return {{"fps", 10}, {"tracks", json::Value::array({track("A", a), track("B", b)})}};
}

// The text "(no failure)" is given for a call that returns normally, so that an accepted document
// cannot be mistaken for one that failed with an empty message.
std::string failure_of(const json::Value& doc) {
  return zt::failure_of([&] { dm::analyse_dedor_artifact(doc); }, "(no failure)");
}

// Three fish swimming along x at 10 cm/s: a tight school (frames 1-40), C
// breaking off 8 cm in depth (41-70, one fission and one fusion), A missing
// in frame 50, an ambiguous row of C in frame 10, B's last row a jump (the
// one speed outlier), inside a declared tank.
json::Value scene_document() {
  const double fps = 30.0;
  json::Value a = json::Value::array(), b = json::Value::array(), c = json::Value::array();
  for (int f = 1; f <= 100; ++f) {
    // At 10 cm/s and 30 frames per second each fish advances 1/3 cm per frame, and x reaches about
    // 43.3 in frame 100.
    const double x = 10.0 + 10.0 * f / fps;
    const double wobble = 0.05 * std::sin(f * 0.3);
    if (f != 50) a.push_back(row(f, x, 10.0 + wobble, 12.0));
    // The extra 12 cm make B's last step 12.33 cm, or 370 cm/s, which is above the limit of 250
    // cm/s that the NumPy reference uses.
    b.push_back(row(f, x + 2.0 + (f == 100 ? 12.0 : 0.0), 10.0, 12.5 + wobble));
    const bool apart = f > 40 && f <= 70;
    // C's move of 8 cm in one frame is 240 cm/s, about 240.2 with the forward motion. That is just
    // below the 250 cm/s limit, so frames 41 and 71 count as real movement; a larger shift would
    // add outliers and change the expected counts.
    json::Value rc = row(f, x + 1.0, 11.5 + (apart ? 8.0 : 0.0), 11.5 - wobble);
    // The row keeps its position, so frame 10 still counts as complete; only the count of
    // ambiguous rows goes up.
    if (f == 10) rc["identity_ambiguous"] = true;
    c.push_back(std::move(rc));
  }
  // The frame rate appears only under inputs, unlike in pair_document, so both places where it may
  // stand are covered. The declared bounds hold every position, even B's jump to x = 57.3.
  return {
      {"schema", "zorvela-multiview-school-track-3d-v2"},
      {"runtime_id", "zorvela-shoal-view-3d-v2"},
      {"inputs", {{"fps", fps}, {"frame_count", 100}}},
      {"calibration_status", "unity_render_camera_model_physical_centimetres"},
      {"volume_calibration", {{"coordinate_bounds_cm", {{"x", {0, 100}}, {"depth", {0, 30}}, {"height", {0, 30}}}}}},
      {"tracks", json::Value::array({track("A", a), track("B", b), track("C", c)})}};
}

// The same group figures computed with NumPy from the document's rows.
const char* kNumpyReference = R"PY(
import json, sys
import numpy as np
doc = json.load(open(sys.argv[1]))
fps = doc["inputs"]["fps"]
pos = {}
for t in doc["tracks"]:
    for r in t["rows"]:
        w = r["world_3d_cm"]
        pos.setdefault(r["frame"], {})[t["identity_id"]] = np.array([w["x_cm"], w["depth_cm"], w["height_cm"]])
ids = sorted(t["identity_id"] for t in doc["tracks"])
def velocity(i, f):
    if f not in pos or f - 1 not in pos or i not in pos[f] or i not in pos[f - 1]:
        return None
    v = (pos[f][i] - pos[f - 1][i]) * fps
    return v if np.linalg.norm(v) <= 250.0 else None
out = {}
for f in sorted(pos):
    if len(pos[f]) != len(ids):
        continue
    m = np.array([pos[f][i] for i in ids])
    c = m.mean(axis=0)
    d = np.linalg.norm(m[:, None, :] - m[None, :, :], axis=2)
    iu = np.triu_indices(len(ids), 1)
    nn = np.where(np.eye(len(ids), dtype=bool), np.inf, d).min(axis=1)
    lam = np.sort(np.clip(np.linalg.eigvalsh(np.cov(m.T, bias=True)), 0, None))[::-1]
    rec = {"mean_nearest_neighbour_cm": nn.mean(), "mean_inter_individual_distance_cm": d[iu].mean(),
           "mean_spread_cm": np.linalg.norm(m - c, axis=1).mean(), "vertical_spread_cm": m[:, 2].std(),
           "dedor_ellipsoid_volume_cm3": 4.0 / 3.0 * np.pi * np.sqrt(lam).prod() if len(ids) >= 4 else 0.0,
           "dedor_elongation": np.sqrt(lam[0] / max(lam[1], 1e-12))}
    vs = [velocity(i, f) for i in ids]
    if all(v is not None and np.linalg.norm(v) > 1e-9 for v in vs):
        u = np.array([v / np.linalg.norm(v) for v in vs])
        rec["polarization"] = np.linalg.norm(u.mean(axis=0))
        radial = (m - c) / np.linalg.norm(m - c, axis=1)[:, None]
        rec["milling_index"] = np.linalg.norm(np.cross(radial, u).mean(axis=0))
    if f - 1 in pos and len(pos[f - 1]) == len(ids):
        c0 = np.array([pos[f - 1][i] for i in ids]).mean(axis=0)
        rec["centroid_speed_cm_s"] = np.linalg.norm(c - c0) * fps
    out[str(f)] = {k: float(v) for k, v in rec.items()}
print(json.dumps(out))
)PY";

}  // namespace

TEST(DedorReport, ValidationMessagesInTheirOrder) {
  // Each case changes a fresh pair document, so everything it does not touch is valid and only the
  // intended check can fail.
  auto with = [](std::function<void(json::Value&)> change) {
    json::Value doc = pair_document();
    change(doc);
    return doc;
  };
  struct Case {
    json::Value doc;
    const char* message;
  };
  // The id " A" is trimmed and so repeats "A". A numeric id of 0 is refused under the same
  // message, while the 7 used further down is accepted as text.
  const Case cases[] = {
      {with([](json::Value& d) { d.erase("fps"); }), "Tracking artifact must declare a positive frame rate"},
      {with([](json::Value& d) { d["fps"] = -1; }), "Tracking artifact must declare a positive frame rate"},
      {with([](json::Value& d) { d["fps"] = "inf"; }), "Tracking artifact must declare a positive frame rate"},
      {with([](json::Value& d) { d["tracks"].erase(1); }), "A shoal report requires at least two identities"},
      {with([](json::Value& d) {
         d["analysis_parameters"] = {{"reference_body_length_cm", 0}};
       }),
       "reference_body_length_cm must be finite and between 0.01 and 1000"},
      {with([](json::Value& d) {
         // Equal thresholds are refused too: compact must lie strictly below dispersed.
         d["analysis_parameters"] = {{"compact_nnd_body_lengths", 2.0}, {"dispersed_nnd_body_lengths", 2.0}};
       }),
       "compact_nnd_body_lengths must be below dispersed_nnd_body_lengths"},
      {with([](json::Value& d) { d["tracks"][1] = 5; }), "Each identity track must be an object"},
      {with([](json::Value& d) { d["tracks"][1]["identity_id"] = " A"; }), "Identity IDs must be unique"},
      {with([](json::Value& d) { d["tracks"][1]["identity_id"] = 0; }), "Identity IDs must be unique"},
      {with([](json::Value& d) {
         // Frame numbers are cut to whole numbers before they are compared, so 7.2 and 7.9 are
         // both frame 7. The original row of frame 7 is the one that becomes 7.9, so no third row
         // takes part.
         d["tracks"][0]["rows"][1]["frame"] = 7.2;
         d["tracks"][0]["rows"][6]["frame"] = 7.9;
       }),
       "Duplicate frame 7 for identity A"},
      {with([](json::Value& d) { d["tracks"][0]["rows"][0]["frame"] = nullptr; }),
       "frame must be an integer, not null"},
      {with([](json::Value& d) { d["processed_frames"] = 9; }),
       "Processed frame count must cover the observed frame span"},
      {with([](json::Value& d) {
         // Without any row and without processed_frames there is no frame count to report on. The
         // same empty tracks pass below once processed_frames is given.
         d["tracks"][0]["rows"] = json::Value::array();
         d["tracks"][1]["rows"] = json::Value::array();
       }),
       "Processed frame count must cover the observed frame span"},
  };
  for (const auto& c : cases) {
    // A whole dumped document would swamp the failure output, so the trace keeps the first 160
    // characters.
    SCOPED_TRACE(json::dumps(c.doc).substr(0, 160));
    EXPECT_EQ(failure_of(c.doc), c.message);
  }
  // What passes: fps from the top level when inputs has 0, fps as text, an id
  // given as a number, "a" beside "A", processed_frames covering the span.
  json::Value ok = with([](json::Value& d) {
    d["inputs"] = {{"fps", 0}};
    d["fps"] = "30";
    d["tracks"][1]["identity_id"] = 7;
    d["processed_frames"] = 10;
  });
  auto report = dm::analyse_dedor_artifact(ok);
  EXPECT_EQ(report["source"]["fps"], 30.0);
  // Individuals are ordered by id as text, not by their place in the document: "7" sorts before
  // "A" although it is the second track.
  EXPECT_EQ(report["individuals"][0]["identity_id"], "7");
  json::Value empty_tracks = with([](json::Value& d) {
    d["tracks"][0]["rows"] = json::Value::array();
    d["tracks"][1]["rows"] = json::Value::array();
    d["processed_frames"] = 100;
  });
  report = dm::analyse_dedor_artifact(empty_tracks);
  EXPECT_EQ(report["quality_control"]["valid_3d_rows"], 0);
  // With no rows the displacement is the integer 0, which is written as 0 and not 0.0; the type is
  // checked because a comparison by value would accept both.
  EXPECT_EQ(report["individuals"][0]["net_displacement_cm"].type(), json::Value::value_t::number_integer);
  // A path of no length has no straightness, so the value is null and not 0.
  EXPECT_TRUE(report["individuals"][0]["path_straightness"].is_null());
  EXPECT_EQ(json::dumps(report["quality_control"]["measurement_mode_counts"]), "{}");
}

TEST(DedorReport, SceneMatchesNumpyAndTheScript) {
  zt::TempDir dir;
  const json::Value doc = scene_document();
  zt::write_text(dir / "scene.json", json::dumps(doc));
  auto ref = zt::run_python(kNumpyReference, {(dir / "scene.json").string()});
  // Stops here if the script failed, because its output could not be parsed as the expected
  // figures.
  ASSERT_EQ(ref.exit_code, 0) << ref.err;
  const json::Value expected = json::loads(ref.out);
  const json::Value report = dm::analyse_dedor_artifact(doc);

  // Every complete frame but 50 (A missing) has a row.
  const auto& rows = report["time_series"];
  // Only complete frames get a row: 100 frames less frame 50, where A is missing.
  ASSERT_EQ(rows.size(), 99u);
  std::size_t compared = 0;
  for (const auto& r : rows) {
    const std::string f = std::to_string(r["frame"].get<std::int64_t>());
    SCOPED_TRACE(f);
    ASSERT_TRUE(expected.contains(f));
    for (const auto& [key, value] : expected[f].items()) {
      // The presence check comes first, since at() on a missing key would end the test without
      // saying which figure was absent.
      ASSERT_TRUE(r.contains(key) && r.at(key).is_number()) << key << " " << json::dumps(r.value(key, json::Value()));
      const double want = value.get<double>();
      // The tolerance is relative for figures above 1 and absolute below, so a figure near 0 does
      // not demand impossible precision.
      EXPECT_NEAR(r.at(key).get<double>(), want, 1e-9 * std::max(1.0, std::fabs(want))) << key;
      ++compared;
    }
    // The reference leaves a figure out where it has no value, and the report must then hold null.
    // Frames 1 and 51 have no complete frame before them, and in frame 100 B's outlier step leaves
    // polarization and milling without a velocity.
    for (const char* key : {"polarization", "milling_index", "centroid_speed_cm_s"})
      if (!expected[f].contains(key)) {
        EXPECT_TRUE(r.at(key).is_null()) << key;
      }
  }
  // Guards against a loop that compares nothing. Six figures in 99 frames, two in 96 and the
  // centroid speed in 97 come to 883 comparisons.
  EXPECT_GT(compared, 700u);

  const auto& events = report["events"];
  // B's jump in the last frame also leaves the group for that one frame.
  EXPECT_EQ(
      json::dumps(events["fission_events"]),
      R"([{"frame": 41, "from_components": 1, "to_components": 2}, {"frame": 100, "from_components": 1, "to_components": 2}])");
  // An event carries the first frame with the new number of groups: C is back in frame 71, the
  // first after the stretch that ends with 70.
  EXPECT_EQ(json::dumps(events["fusion_events"]), R"([{"frame": 71, "from_components": 2, "to_components": 1}])");
  // Fragmented while apart, split by the gap at 50; the 0.3 s before the gap
  // is shorter than the 0.5 s minimum.
  EXPECT_EQ(json::dumps(events["fragmentation_bouts"]),
            R"([{"start_frame": 51, "end_frame": 70, "duration_s": 0.6666666666666666}])");
  // The first compact stretch ends with frame 40, the last before C leaves, and the next begins on
  // its return.
  EXPECT_EQ(events["compact_bouts"][0]["start_frame"], 1);
  EXPECT_EQ(events["compact_bouts"][0]["end_frame"], 40);
  EXPECT_EQ(events["compact_bouts"][1]["start_frame"], 71);

  const auto& qc = report["quality_control"];
  // Only B's jump counts; C's two moves of about 240 cm/s stay under the limit.
  EXPECT_EQ(qc["kinematic_outlier_steps"], 1);
  EXPECT_EQ(qc["ambiguous_identity_rows"], 1);
  // Three fish over 100 frames make 300 expected rows, and A's absence in frame 50 leaves 299.
  EXPECT_EQ(qc["valid_3d_rows"], 299);
  EXPECT_EQ(qc["expected_identity_rows"], 300);
  EXPECT_EQ(qc["complete_group_frames"], 99);
  EXPECT_EQ(qc["outside_volume_rows"], 0);
  // One ambiguous row in about 300 is a third of a percent, too little to block. The outlier alone
  // gives a caution, and that caution is enough to ask for a review.
  EXPECT_EQ(json::dumps(qc["publication_gate"]),
            R"({"status": "review_required", "blockers": [], "cautions": ["kinematic_outlier_steps_excluded"]})");
  // The outlier step adds no distance: B's 98 accepted steps are about 1/3 cm each.
  EXPECT_NEAR(report["individuals"][1]["distance_cm"].get<double>(), 98.0 / 3.0, 0.05);
  EXPECT_EQ(report["source"]["identity_count"], 3);

  // The keys are collected in the order of the document and compared as a list, so a reordered
  // report fails as well as one with a missing section.
  std::vector<std::string> keys;
  for (const auto& [key, _] : report.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "source", "summary", "individuals", "pairwise_relations",
                                            "quality_control", "events", "time_series"}));
}

TEST(DedorReport, GateThresholdsAndCounts) {
  // 19 of 20 frames per fish is 95.0 % coverage: no blocker; 18 is below.
  auto coverage = [](int frames) {
    json::Value doc = pair_document(frames);
    doc["calibration_status"] = "physical";
    // The declared 20 frames are the base of the percentages: with n frames tracked, 2n of 40
    // expected rows are valid, so 19 frames give 38 / 40.
    doc["processed_frames"] = 20;
    return dm::analyse_dedor_artifact(doc);
  };
  auto codes = [](const json::Value& r) { return json::dumps(r["quality_control"]["publication_gate"]["blockers"]); };
  EXPECT_EQ(coverage(19)["quality_control"]["valid_3d_coverage_pct"], 95.0);
  EXPECT_EQ(codes(coverage(19)), "[]");
  // At 18 frames both shares are 90 %, which blocks the row coverage but still passes for complete
  // group frames.
  EXPECT_EQ(codes(coverage(18)), R"(["low_3d_coverage"])");
  // At 17 of 20 frames, 85 %, the share of complete group frames is too low as well.
  EXPECT_EQ(codes(coverage(17)), R"(["low_3d_coverage", "low_complete_group_frame_fraction"])");

  json::Value doc = pair_document(100);
  // The leading space matters: the status is not trimmed, so " physical" does not count as a
  // physical calibration and the gate is blocked.
  doc["calibration_status"] = " physical";
  doc["validation_scope"] = "synthetic render pair";
  // One ambiguous row in 200 is 0.5 %: within the 1 % allowed; 3 is above it.
  doc["tracks"][0]["rows"][3]["identity_ambiguous"] = "yes";
  // 40 of 200 rows side-only is a stereo share of exactly 80.0.
  for (int f = 0; f < 40; ++f) doc["tracks"][1]["rows"][f]["world_3d_cm"]["measurement_mode"] = "Stereo";
  auto r = dm::analyse_dedor_artifact(doc);
  // The mode is compared exactly, so "Stereo" with a capital does not count as stereo. That leaves
  // 160 of 200 rows, and a share of exactly 80.0 raises no blocker.
  EXPECT_EQ(r["quality_control"]["stereo_measured_pct"], 80.0);
  // The text "yes" counts as a mark just as the number 1 does below: the flag is read for its
  // truth, not its type.
  EXPECT_EQ(r["quality_control"]["ambiguous_identity_pct"], 0.5);
  EXPECT_EQ(
      json::dumps(r["quality_control"]["publication_gate"]),
      R"({"status": "blocked", "blockers": ["physical_calibration_missing"], "cautions": ["synthetic_technical_validation_not_biological_validation"]})");
  // Together with row 3 this makes three marked rows, 1.5 % of 200.
  for (int f : {10, 20}) doc["tracks"][0]["rows"][f]["identity_ambiguous"] = 1;
  // With the calibration accepted, the ambiguity is the only blocker left to see.
  doc["calibration_status"] = "physical";
  r = dm::analyse_dedor_artifact(doc);
  EXPECT_EQ(codes(r), R"(["identity_ambiguity_above_one_percent"])");
  // Two still fish 1 cm apart: a close pair, density 1.0, one proximity bout over all frames.
  EXPECT_EQ(r["time_series"][0]["proximity_network_density"], 1.0);
  EXPECT_EQ(r["time_series"][0]["cohesion_ratio"], 1.0);
  // In the first frame only A is measured in stereo, since B's mode there is the capitalised one.
  EXPECT_EQ(r["time_series"][0]["stereo_identity_count"], 1);
  EXPECT_EQ(r["pairwise_relations"][0]["proximity_bout_count"], 1);
  EXPECT_EQ(r["summary"]["compact_frame_pct"], 100.0);
  EXPECT_EQ(r["summary"]["fragmented_frame_pct"], 0.0);
  // The pair document declares no tank, so there is no height to divide and the share is null.
  EXPECT_TRUE(r["individuals"][0]["upper_height_occupancy_pct"].is_null());
}

// One turn of A between frames 2 and 3; B stays still. Expected values come
// from Python: math.degrees(math.acos(c)) * fps / 1, with c from NumPy unit vectors.
TEST(DedorReport, TurningRateInDegrees) {
  // A moves by (1, 0, 0) and then by (0.6, 0.3, 0.2), which is 0.7 cm long. The cosine is 0.6 /
  // 0.7, the angle about 31.003 degrees, and at 10 frames per second the rate is about 310.03
  // degrees per second.
  json::Value a = json::Value::array({row(1, 0.0, 0.0, 0.0), row(2, 1.0, 0.0, 0.0), row(3, 1.6, 0.3, 0.2)});
  json::Value b = json::Value::array({row(1, 5.0, 5.0, 5.0), row(2, 5.0, 5.0, 5.0), row(3, 5.0, 5.0, 5.0)});
  const json::Value doc = {{"fps", 10.0}, {"tracks", json::Value::array({track("A", a), track("B", b)})}};
  const auto turning = dm::analyse_dedor_artifact(doc)["individuals"][0]["turning_rate_deg_s"];
  // The dumped text is compared so that the last digit counts too.
  EXPECT_EQ(json::dumps(turning["mean"]), "310.02719133873984");
  // B never moves, so it has no direction to turn from and its mean is null.
  EXPECT_TRUE(dm::analyse_dedor_artifact(doc)["individuals"][1]["turning_rate_deg_s"]["mean"].is_null());
}

TEST(DedorReport, CommandLineThroughTheLaunchLine) {
  zt::TempDir dir;
  json::Value doc = pair_document();
  // A name outside ASCII shows the difference between the two outputs: the report file keeps the
  // letter as UTF-8, while standard output escapes it.
  doc["tracks"][0]["identity_id"] = "Ärm";
  const std::string text = json::dumps(doc, json::indented(2, false));
  zt::write_text(dir / "in.json", text);
  // Neither folder exists yet; the command has to create both.
  const auto out = dir / "deep" / "er" / "report.json";

  auto ok = zt::run_module("dedor_metrics", {(dir / "in.json").string(), out.string()});
  ASSERT_EQ(ok.exit_code, 0) << ok.err;
  const std::string written = zt::read_text(out);
  EXPECT_NE(written.back(), '\n');
  const json::Value report = json::loads(written);
  // Parsing and dumping again must give the same bytes, which pins the two-space indent and the
  // number format of the file.
  EXPECT_EQ(written, json::dumps(report, json::indented(2, false)));
  EXPECT_NE(written.find("\"identity_id\": \"\xc3\x84rm\""), std::string::npos);
  EXPECT_EQ(report["schema"], "zorvela-shoal-3d-behaviour-report-v2");
  EXPECT_EQ(ok.out.back(), '\n');
  const json::Value excerpt = json::loads(ok.out);
  EXPECT_EQ(ok.out, json::dumps(excerpt, json::indented(2, true)) + "\n");
  // Standard output carries only the summary and the quality control, in that order, not the whole
  // report.
  EXPECT_EQ(excerpt.size(), 2u);
  EXPECT_EQ(excerpt.begin().key(), "summary");
  EXPECT_EQ(excerpt["quality_control"], report["quality_control"]);
  // The bytes are read as unsigned, because a plain char can be signed and a byte of 0x80 or more
  // would then be negative and pass.
  for (unsigned char ch : ok.out) EXPECT_LT(ch, 0x80);

  // A byte order mark is refused as the interpreter's JSON reader refuses it, and since the input
  // is read first, no output folder is left behind.
  zt::write_text(dir / "bom.json", "\xEF\xBB\xBF" + text);
  auto bom = zt::run_module("dedor_metrics", {(dir / "bom.json").string(), (dir / "bom-out" / "r.json").string()});
  EXPECT_EQ(bom.exit_code, 1);
  EXPECT_NE(bom.err.find("JSONDecodeError"), std::string::npos) << bom.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "bom-out"));

  // The report is never written over the document it was made from.
  const std::string in_text = zt::read_text(dir / "in.json");
  // The path goes through "." so that the text differs from the input's: the two must be
  // recognised as one file, not as equal strings.
  auto over = zt::run_module("dedor_metrics", {(dir / "in.json").string(), (dir / "." / "in.json").string()});
  EXPECT_EQ(over.exit_code, 1);
  EXPECT_NE(over.err.find("ValueError: output is the same file as input: "), std::string::npos) << over.err;
  EXPECT_EQ(zt::read_text(dir / "in.json"), in_text);

  // A wrong command line ends with status 2, as argparse does, while a failed run ends with 1.
  auto one = zt::run_module("dedor_metrics", {(dir / "in.json").string()});
  EXPECT_EQ(one.exit_code, 2);
  EXPECT_NE(one.err.find("the following arguments are required: output"), std::string::npos) << one.err;

  // The document reads well but is refused by the analysis, and even then nothing is printed and
  // no folder is created.
  doc["tracks"].erase(1);
  zt::write_text(dir / "single.json", json::dumps(doc));
  auto single = zt::run_module("dedor_metrics", {(dir / "single.json").string(), (dir / "no" / "r.json").string()});
  EXPECT_EQ(single.exit_code, 1);
  EXPECT_NE(single.err.find("ValueError: A shoal report requires at least two identities"), std::string::npos);
  EXPECT_TRUE(single.out.empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "no"));
}

// A file that cannot be read or written ends the run with the kind and words
// the interpreter's own open(), makedirs() and json.loads() give, naming the
// user's path, never the temporary sibling the report goes through.
TEST(DedorReport, FileFailuresInTheInterpretersWords) {
  zt::TempDir dir;
  zt::write_text(dir / "in.json", json::dumps(pair_document()));
  // A plain file in a place where the output path needs a folder.
  zt::write_text(dir / "a file", "");
  // The byte 0xE9 is a letter in Latin-1 but no complete character in UTF-8, so decoding fails
  // before any JSON is parsed.
  zt::write_text(dir / "latin.json", "{\"fps\": \"\xe9\"}");
  zt::write_text(dir / "comma.json", "{\"fps\": 10,}");
  std::filesystem::create_directories(dir / "a folder");
  const auto in = (dir / "in.json").string();
  // The interpreter's last traceback line for the same call.
  const auto python = [&](const std::string& call, const std::string& path) {
    // The call runs inside a try block of a small script, and the text comes back with the newline
    // that print adds. The later search therefore also proves that the message ends its line.
    const auto r = zt::run_python("import json, os, sys\np = sys.argv[1]\ntry:\n    " + call +
                                      "\nexcept Exception as e:\n    print(type(e).__qualname__ + ': ' + str(e))\n",
                                  {path});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  };
  const auto read = "json.loads(open(p, encoding='utf-8').read())";
  // The second statement carries four spaces of its own, since it has to stay inside the script's
  // try block.
  const auto write = "os.makedirs(os.path.dirname(p), exist_ok=True)\n    open(p, 'w')";
  struct Case {
    std::string input, output, call, path;
  };
  // Each case names the interpreter call that must fail the same way and the path it fails on: the
  // input for the four reading cases, the output for the three writing ones.
  const std::vector<Case> cases{
      {(dir / "missing.json").string(), (dir / "out" / "r.json").string(), read, (dir / "missing.json").string()},
      {(dir / "a folder").string(), (dir / "out" / "r.json").string(), read, (dir / "a folder").string()},
      {(dir / "latin.json").string(), (dir / "out" / "r.json").string(), read, (dir / "latin.json").string()},
      {(dir / "comma.json").string(), (dir / "out" / "r.json").string(), read, (dir / "comma.json").string()},
      {in, (dir / "a file" / "r.json").string(), write, (dir / "a file" / "r.json").string()},
      {in, (dir / "a file" / "deeper" / "r.json").string(), write, (dir / "a file" / "deeper" / "r.json").string()},
      {in, (dir / "a folder").string(), write, (dir / "a folder").string()},
  };
  for (const auto& c : cases) {
    const auto run = zt::run_module("dedor_metrics", {c.input, c.output});
    EXPECT_EQ(run.exit_code, 1) << c.input << " " << c.output;
    EXPECT_TRUE(run.out.empty()) << run.out;
    std::string expected = python(c.call, c.path);
    // The script prints the bare class name, but a traceback puts the module in front of any class
    // that is not built in.
    if (expected.starts_with("JSONDecodeError")) expected = "json.decoder." + expected;
    // If the interpreter's call succeeded the text would be empty, and searching for an empty text
    // succeeds anywhere, so the next check would prove nothing.
    EXPECT_NE(expected, "") << c.call;
    EXPECT_NE(run.err.find(expected), std::string::npos) << run.err << "\nwanted: " << expected;
  }
  // The reading cases all aim at this folder, so its absence shows that the input is read before
  // any output is prepared.
  EXPECT_FALSE(std::filesystem::exists(dir / "out"));
}

// A document that is no JSON object fails as reading it as a dict fails, with
// no message of the report's own, from Python and on the command line.
TEST(DedorReport, DocumentThatIsNoObjectFailsAtItsFirstRead) {
  // The else branch turns a call that returns normally into a failure, and "ok" is printed only
  // after all four kinds have been tried.
  const auto r = zt::run_python(R"py(
import dedor_metrics as m
for payload, kind in [([], "list"), ("x", "str"), (None, "NoneType"), (3, "int")]:
    try:
        m.analyse_dedor_artifact(payload)
    except AttributeError as err:
        assert str(err) == "'%s' object has no attribute 'get'" % kind, err
    else:
        raise AssertionError(payload)
print("ok")
)py");
  EXPECT_EQ(r.out, "ok\n") << r.err;
  zt::TempDir dir;
  zt::write_text(dir / "list.json", "[{\"fps\": 10}]");
  const auto run = zt::run_module("dedor_metrics", {(dir / "list.json").string(), (dir / "out" / "r.json").string()});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("AttributeError: 'list' object has no attribute 'get'"), std::string::npos) << run.err;
  EXPECT_TRUE(run.out.empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "out"));
}

// The summary takes each value as float() reads it: numbers and numeric text,
// and the interpreter's own error for a value float() refuses.
TEST(DedorReport, SummaryReadsEachValueAsFloatDoes) {
  // The values come from a generator, so any iterable must do. NaN and "inf" are left out, and 1,
  // 1, 4 and 2.5 remain: their sum is 8.5 and the median lies halfway between 1 and 2.5, at 1.75.
  const auto r = zt::run_python(R"py(
import dedor_metrics as m
s = m._summary(v for v in [1, True, "4", 2.5, float("nan"), "inf"])
assert list(s) == ["mean", "median", "p05", "p95"], s
assert s["mean"] == 8.5 / 4 and s["median"] == 1.75, s
for values, kind, text in [([None], TypeError, "float() argument must be a string or a real number, not 'NoneType'"),
                           (["x"], ValueError, "could not convert string to float: 'x'"),
                           (5, TypeError, "'int' object is not iterable")]:
    try:
        m._summary(values)
    except kind as err:
        assert str(err) == text, err
    else:
        raise AssertionError(values)
print("ok")
)py");
  EXPECT_EQ(r.out, "ok\n") << r.err;
}
