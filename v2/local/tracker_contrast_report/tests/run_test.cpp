// The comparison run through the launch line, on a generated project: six
// pairs in three groups, one pair rejected on the command line.
#include <gtest/gtest.h>

#include <cstdlib>

#include <filesystem>
#include <regex>

#include "base/json.h"
#include "testing/support.h"

namespace zt = zorvela::testing;
namespace json = zorvela::json;
namespace stdfs = std::filesystem;
using json::Value;

namespace {

// The trailing slash matters: names such as make_fixture.py and golden_report.md are joined on by
// plain concatenation.
const std::string kTests = std::string(ZORVELA_TEST_SOURCE_DIR) + "/v2/local/tracker_contrast_report/tests/";

// The order carries meaning. The run test walks neighbouring entries and expects write times that
// never go down, and it compares a sorted copy with the folder listing, so a new output has to be
// inserted at the position where it is written.
const std::vector<std::string> kFiles = {"tracker-cohort-comparison.json",
                                         "old-cohort-behavior-report.json",
                                         "new-cohort-behavior-report.json",
                                         "old-behavior-sequence-per-track.json",
                                         "new-behavior-sequence-per-track.json",
                                         "old-behavior-qc-per-track.json",
                                         "new-behavior-qc-per-track.json",
                                         "pairwise-video-comparison.csv",
                                         "metric-comparison.csv",
                                         "group-comparison.csv",
                                         "group-integrity.csv",
                                         "motif-rate-comparison.csv",
                                         "motif-paired-comparison.csv",
                                         "report.md"};

// Keys come out in iteration order, so comparing the result with a list checks the order of the
// keys as well as their names. The value must be an object, since other kinds have no key to read.
std::vector<std::string> keys_of(const Value& v) {
  std::vector<std::string> out;
  for (auto it = v.begin(); it != v.end(); ++it) out.push_back(it.key());
  return out;
}

// A final newline adds no empty line: "a\nb\n" and "a\nb" both give two entries. The second `if`
// keeps an unterminated tail, so output that lacks its last newline still shows up in the count.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i; (i = text.find('\n', start)) != std::string::npos; start = i + 1)
    out.push_back(text.substr(start, i - start));
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// A missing folder reads as an empty one, which lets the refusal tests accept either outcome as
// "nothing written". Sorting is needed because directory iteration has no fixed order.
std::vector<std::string> files_in(const stdfs::path& dir) {
  std::vector<std::string> out;
  if (!stdfs::exists(dir)) return out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Builds a fresh input project by running the fixture script on its own temporary folder. A
// failing script throws, because gtest's ASSERT macros cannot be used in a constructor, and the
// test then ends before it compares anything.
struct Project {
  zt::TempDir dir;
  Project() {
    // The one-line wrapper drops the first argv entry so that the script finds its own path at
    // argv[0] and the folder at argv[1]; the `__main__` run name makes its main guard fire.
    const auto r =
        zt::run_python("import runpy, sys; sys.argv = sys.argv[1:]; runpy.run_path(sys.argv[0], run_name='__main__')",
                       {kTests + "make_fixture.py", dir.str()});
    if (r.exit_code != 0) throw std::runtime_error(r.err);
  }
  // Paths are relative, so callers must also pass the project folder to run_module as the working
  // directory. One root ends in a slash and the other does not, which covers both spellings.
  std::vector<std::string> args(const std::string& output, const std::string& mapping = "mapping.json") const {
    return {"--mapping",   mapping,        "--old-track-root", "old_tracks",   "--new-track-root",
            "new_tracks/", "--model-path", "model.json",       "--output-dir", output};
  }
};

}  // namespace

TEST(ComparisonRun, WritesTheFourteenFilesAndTheSummaryLine) {
  Project p;
  auto args = p.args("out/run");
  // The first id matches a mapped pair and yields the single excluded entry checked below. The
  // second matches nothing, and the run is still expected to succeed.
  args.insert(args.end(), {"--exclude-old-video-id", "old_rejected", "--exclude-old-video-id", "no_such_video"});
  const auto r = zt::run_module("tracker_contrast_report", args, {}, p.dir.str());
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  // The tool prints resolved paths, so the expected one is resolved too; otherwise a symlinked
  // temporary folder would make equal locations compare unequal.
  const stdfs::path out = stdfs::weakly_canonical(p.dir / "out" / "run");
  const auto lines = lines_of(r.out);
  // Six progress lines, two detector lines and one summary make nine. This is an ASSERT because
  // the lines are indexed right after it.
  ASSERT_EQ(lines.size(), 9u) << r.out;
  EXPECT_EQ(lines[0], "[1/6] ctl_fish0.avi");
  EXPECT_EQ(lines[5], "[6/6] wash_fish1.avi");
  EXPECT_EQ(lines[6], "Applying frozen behavior detector to old cohort");
  EXPECT_EQ(lines[7], "Applying frozen behavior detector to new cohort");
  EXPECT_EQ(lines[8], "{\"ok\": true, \"outputDir\": " + json::quote(out.string(), false) + ", \"pairedTracks\": 6}");

  std::vector<std::string> sorted = kFiles;
  std::sort(sorted.begin(), sorted.end());
  // Equality with the full listing also fails on a stray extra file, not just on a missing one.
  ASSERT_EQ(files_in(out), sorted);
  // Written in the listed order.
  for (std::size_t i = 1; i < kFiles.size(); ++i)
    EXPECT_LE(stdfs::last_write_time(out / kFiles[i - 1]), stdfs::last_write_time(out / kFiles[i])) << kFiles[i];

  const std::string text = zt::read_text(out / "tracker-cohort-comparison.json");
  ASSERT_EQ(text.back(), '\n');
  EXPECT_NE(text.find("\"groupName\": \"Контроль\""), std::string::npos);  // not escaped
  const Value report = json::loads(text);
  EXPECT_EQ(keys_of(report),
            (std::vector<std::string>{"reportVersion", "generatedAt", "mappingPath", "oldProject", "newProject",
                                      "frozenBehaviorModelPath", "inclusion", "newIntegritySummary",
                                      "metricComparisons", "groupComparisons", "groupRankStability",
                                      "groupIntegritySummary", "oldCohortBehaviorReport", "newCohortBehaviorReport",
                                      "motifRateRows", "motifComparison", "interpretation", "perVideo"}));
  EXPECT_EQ(report["reportVersion"], "zorvela-tracker-cohort-comparison-v1");
  // The fraction is optional because Python's isoformat leaves it out when the microseconds are
  // zero. The offset must be UTC.
  EXPECT_TRUE(std::regex_match(report["generatedAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)")));
  EXPECT_EQ(report["mappingPath"], stdfs::weakly_canonical(p.dir / "mapping.json").string());
  EXPECT_EQ(report["frozenBehaviorModelPath"], stdfs::weakly_canonical(p.dir / "model.json").string());
  EXPECT_EQ(keys_of(report["oldProject"]), (std::vector<std::string>{"path", "name"}));
  const Value& inclusion = report["inclusion"];
  // The counts have to add up: 7 mapped pairs are 6 compared plus 1 excluded.
  EXPECT_EQ(inclusion["mappedVideoCount"], 7);
  EXPECT_EQ(inclusion["pairedTrackCount"], 6);
  ASSERT_EQ(inclusion["excluded"].size(), 1u);
  EXPECT_EQ(keys_of(inclusion["excluded"][0]),
            (std::vector<std::string>{"oldVideoId", "newVideoId", "reviewNote", "oldTrack", "newTrack", "reason"}));
  EXPECT_EQ(inclusion["excluded"][0]["reason"], "source_review_rejected");
  EXPECT_EQ(keys_of(report["newIntegritySummary"]),
            (std::vector<std::string>{"validPctMean", "suspectPctMean", "missingPctMean",
                                      "medianRawAnalysisLagPxMedian", "p95RawAnalysisLagPxMedian"}));
  const Value& metrics = report["metricComparisons"];
  ASSERT_EQ(metrics.size(), 15u);
  // A metric may read differently named fields on the two sides: here the old value comes from the
  // trajectory block and the new one from the analysis block.
  EXPECT_EQ(metrics[1]["metric"], "analysis_distancePxPerMin");
  EXPECT_EQ(metrics[1]["oldField"], "old_trajectory_distancePxPerMin");
  EXPECT_EQ(metrics[1]["newField"], "new_analysis_distancePxPerMin");
  EXPECT_EQ(metrics[14]["metric"], "behavior_state_reorientation_pct");
  for (const auto& m : metrics) {
    // The q-value is added after the other keys of a row, so it stands last.
    EXPECT_EQ(keys_of(m).back(), "fdrQ");
    EXPECT_EQ(m["pairCount"], 6);
  }
  EXPECT_EQ(report["groupComparisons"].size(), 3u);
  // 43 is three identity keys (name, role, pair count) plus four per metric (old, new, delta,
  // relative) for ten metrics, the same ten that appear in the rank stability list.
  EXPECT_EQ(report["groupComparisons"][0].size(), 43u);
  EXPECT_EQ(report["groupRankStability"].size(), 10u);
  EXPECT_EQ(report["oldCohortBehaviorReport"]["tracks"].size(), 6u);
  EXPECT_EQ(report["interpretation"].size(), 6u);
  const Value& motif_rows = report["motifRateRows"];
  ASSERT_FALSE(motif_rows.empty());
  EXPECT_EQ(motif_rows.front()["tracker"], "old");
  EXPECT_EQ(motif_rows.back()["tracker"], "new");

  const Value& row = report["perVideo"][0];
  const auto keys = keys_of(row);
  // The indexes below pin the column layout, so a key inserted or lost early in the row shifts the
  // later ones and fails here. Index 89, the last, is a copy of the old trajectory distance under
  // the analysis name, giving both sides matching old_ and new_ names for that metric.
  ASSERT_EQ(keys.size(), 90u);
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 6),
            (std::vector<std::string>{"filename", "oldVideoId", "newVideoId", "groupName", "groupRole",
                                      "old_trajectory_coordinateMode"}));
  EXPECT_EQ(keys[47], "new_integrity_rowCount");
  EXPECT_EQ(keys[53], "old_behavior_frameCount");
  EXPECT_EQ(keys[88], "new_behavior_state_reorientation_pct");
  EXPECT_EQ(keys.back(), "old_analysis_distancePxPerMin");
  EXPECT_EQ(row["old_analysis_distancePxPerMin"], row["old_trajectory_distancePxPerMin"]);
  EXPECT_EQ(row["new_analysis_coordinateMode"], "analysis");
  EXPECT_EQ(row["groupName"], "Контроль");

  const Value sequences = json::loads(zt::read_text(out / "new-behavior-sequence-per-track.json"));
  EXPECT_EQ(keys_of(sequences[0]), (std::vector<std::string>{"videoId", "filename", "groupName", "result"}));
  EXPECT_EQ(sequences[0]["videoId"], "new-1");
  EXPECT_EQ(sequences[0]["result"]["trackId"], "new-1");

  const std::string pairwise = zt::read_text(out / "pairwise-video-comparison.csv");
  // One header and six rows. Counting newlines works as a row count as long as no cell contains a
  // line break.
  EXPECT_EQ(std::count(pairwise.begin(), pairwise.end(), '\n'), 7);
  EXPECT_EQ(pairwise.substr(pairwise.size() - 2), "\r\n");
  const std::string metric_csv = zt::read_text(out / "metric-comparison.csv");
  // CSV columns are in alphabetical order, unlike the JSON rows, where fdrQ comes last.
  EXPECT_EQ(metric_csv.substr(0, metric_csv.find("\r\n")),
            "fdrQ,meanDelta,medianDelta,medianDeltaCi95,medianRelativeChangePct,metric,newField,newMean,newMedian,"
            "oldField,oldMean,oldMedian,pairCount,pairedCohenDz,spearmanR,wilcoxonP");

  std::string markdown = zt::read_text(out / "report.md");
  // The creation time changes from run to run, so it is replaced by a fixed word before the
  // comparison.
  markdown = std::regex_replace(markdown, std::regex("Сформировано: [^\n]*"), "Сформировано: GENERATED_AT");
  // Setting the variable to any value, even an empty one, rewrites the golden file first, so the
  // comparison after it then reads back what was just written. Leave it unset for a real check.
  if (std::getenv("ZORVELA_WRITE_GOLDEN")) zt::write_text(kTests + "golden_report.md", markdown);
  EXPECT_EQ(markdown, zt::read_text(kTests + "golden_report.md"));

  // A second run into the same folder replaces the files.
  const auto again = zt::run_module("tracker_contrast_report", args, {}, p.dir.str());
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(files_in(out), sorted);
}

TEST(ComparisonRun, RefusedIdsEmptySelectionsAndUsageErrors) {
  Project p;
  // An id that would name a file outside the track roots.
  Value mapping = json::loads(zt::read_text(p.dir / "mapping.json").substr(3));
  // The parse above skips three bytes that precede the JSON text. The altered copy gets its own
  // name, so mapping.json stays intact for the cases that follow.
  mapping["videos"][2]["newVideoId"] = "../x";
  zt::write_text(p.dir / "escape.json", json::dumps(mapping));
  const auto escaped = zt::run_module("tracker_contrast_report", p.args("out/escape", "escape.json"), {}, p.dir.str());
  EXPECT_EQ(escaped.exit_code, 1);
  EXPECT_NE(escaped.err.find("../x"), std::string::npos) << escaped.err;
  // Empty output shows that the refusal comes before any progress line, although the bad id sits
  // in the third entry.
  EXPECT_EQ(escaped.out, "");
  EXPECT_TRUE(files_in(p.dir / "out" / "escape").empty());

  // Every pair rejected or missing: the engine refuses the empty cohort.
  auto args = p.args("out/none");
  // These are the six usable pairs. The seventh mapped pair is not named, yet it drops out as
  // well, since the expected output below has no progress line.
  for (const char* id : {"old_ctl_0", "old_ctl_1", "old_drug_0", "old_drug_1", "old_wash_0", "old_wash_1"})
    args.insert(args.end(), {"--exclude-old-video-id", id});
  const auto none = zt::run_module("tracker_contrast_report", args, {}, p.dir.str());
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_NE(none.err.find("trackFile or trackFiles is required"), std::string::npos) << none.err;
  // The failure comes from the detector step for the old cohort: that line is printed, the one for
  // the new cohort is not, and no file has been written by then.
  EXPECT_EQ(none.out, "Applying frozen behavior detector to old cohort\n");
  EXPECT_TRUE(files_in(p.dir / "out" / "none").empty());

  const auto usage = zt::run_module("tracker_contrast_report", {"--mapping", "mapping.json"}, {}, p.dir.str());
  // Usage errors exit with 2, failures during a run with 1. The message starts at --old-track-root
  // because --mapping was supplied.
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_NE(usage.err.find("the following arguments are required: --old-track-root"), std::string::npos) << usage.err;
  // Help succeeds even though the required arguments are absent, and it goes to standard output.
  const auto help = zt::run_module("tracker_contrast_report", {"-h"}, {}, p.dir.str());
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Build paired cohort and behavior comparison for old/new Zorvela tracks."),
            std::string::npos);
}
