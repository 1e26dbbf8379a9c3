/*
 * Checks how a group pattern report is rendered as Markdown and saved as files. One fixed JSON
 * report is rendered and compared with a full expected text, so the two constants have to change
 * together. Smaller reports built in code then probe the end of the text, the row limit and
 * wrongly typed sections. A Python script covers integers wider than 64 bits. The last test parses
 * the fixed report afresh, edits it, saves it in a temporary directory and compares the files with
 * the report and with the renderer's own output.
 */
#include <gtest/gtest.h>

#include "ethology_engine/group_patterns.h"
#include "testing/support.h"

namespace eth = zorvela::ethology;
namespace json = zorvela::json;
using zorvela::json::Value;

namespace {

// One fixed report, as the aggregation lays it out (keys the Markdown skips included).
const char* kReport = R"json({
  "reportVersion": "ignored", "modelId": "planted_motifs-1", "trackCount": 6, "minScore": 1.0, "groupCount": 99,
  "readiness": {"status": "screening_ready", "summary": "Ready for screening.  ",
                "blockers": [], "warnings": ["Few tracks per group.", "Second warning."]},
  "groups": [
    {"groupName": "Control", "groupRole": "control",
     "topPatterns": [{"prototypeLabel": "Burst Swim", "meanRatePerMin": 1.23456, "trackSupportCount": 3, "trackCount": 5,
                      "totalDetectionCount": 40},
                     {"prototypeLabel": "Pause", "meanRatePerMin": 1.0005, "trackSupportCount": 0, "trackCount": 5,
                      "totalDetectionCount": 0},
                     {"prototypeLabel": "Glide", "trackSupportCount": 1, "trackCount": 5, "totalDetectionCount": 2}],
     "patterns": [{"prototypeLabel": "never shown"}]},
    {"groupName": "Treated", "groupRole": "experimental"}
  ],
  "groupSimilarities": {"method": "cosine_similarity_on_group_mean_motif_rate_vector",
                        "unit": "mean detections per minute per motif", "motifCount": 3,
                        "pairs": [{"leftGroupName": "Control", "rightGroupName": "Treated", "similarity": 0.8125,
                                   "relationship": "moderately_similar"}]},
  "controlContrasts": [
    {"groupName": "Treated", "controlName": "pooled controls",
     "topContrasts": [{"prototypeLabel": "Burst Swim", "groupMeanRatePerMin": 2.5, "controlMeanRatePerMin": "1.25",
                       "deltaRatePerMin": 1.25, "cohensD": 1.5},
                      {"prototypeLabel": "Pause", "groupMeanRatePerMin": 0.1, "controlMeanRatePerMin": 0.1002,
                       "deltaRatePerMin": -0.0002, "cohensD": null},
                      {"prototypeLabel": "Glide", "groupMeanRatePerMin": -0.0, "controlMeanRatePerMin": 0,
                       "deltaRatePerMin": 0.0, "cohensD": -0.0}]}
  ]
})json";

// Several cells pin edge cases. The group count is the length of the array, 2, not the 99 in
// groupCount. A missing rate prints 0.000, and a group without topPatterns keeps its table header.
// 1.0005 prints 1.000 because the nearest double lies just below it, and 0.8125, an exact tie,
// rounds to the even 0.812. The text "1.25" is read as a number. A null d leaves a blank cell. A
// mean of -0.0 loses its sign while a d of -0.0 keeps it.
const char* kGolden = R"md(# Behavior model group patterns

- Model: `planted_motifs-1`
- Tracks: 6
- Groups: 2
- Min score: 1.0
- Independent unit: subject_tank with track_file fallback when metadata is missing

## Readiness

Ready for screening.  

Warnings:

- Few tracks per group.
- Second warning.

## Control (control)

| motif | mean/min | support tracks | total detections |
|---|---:|---:|---:|
| Burst Swim | 1.235 | 3/5 | 40 |
| Pause | 1.000 | 0/5 | 0 |
| Glide | 0.000 | 1/5 | 2 |

## Treated (experimental)

| motif | mean/min | support tracks | total detections |
|---|---:|---:|---:|

## Group similarity by motif profile

Method: `cosine_similarity_on_group_mean_motif_rate_vector`; unit: mean detections per minute per motif; motifs: 3.

| group A | group B | similarity | relationship |
|---|---|---:|---|
| Control | Treated | 0.812 | moderately_similar |

## Top contrasts vs pooled controls

### Treated vs pooled controls

| motif | group mean/min | control mean/min | delta | d |
|---|---:|---:|---:|---:|
| Burst Swim | 2.500 | 1.250 | 1.250 | 1.500 |
| Pause | 0.100 | 0.100 | -0.000 |  |
| Glide | 0.000 | 0.000 | 0.000 | -0.000 |
)md";

}  // namespace

// Compares the whole text, so blank lines, column order and the two spaces kept after the
// readiness summary all count.
TEST(GroupMarkdown, GoldenReport) { EXPECT_EQ(eth::group_pattern_markdown(json::loads(kReport)), kGolden); }

// The text ends in exactly one newline, whatever blanks the last section brings. The summary's
// trailing spaces survive inside a longer report but are cut here, where the summary comes last.
TEST(GroupMarkdown, EndsWithItsLastNonBlankLine) {
  // There is no groups key, which counts as 0 groups, and groupSimilarities is an empty array
  // instead of an object, which leaves that section out without an error.
  Value report = Value::object({{"modelId", "m"},
                                {"trackCount", 0},
                                {"minScore", 0.25},
                                {"groupSimilarities", Value::array()},
                                {"readiness", Value::object({{"summary", "All clear.  \n"}})}});
  const std::string bare = eth::group_pattern_markdown(report);
  EXPECT_EQ(bare,
            "# Behavior model group patterns\n\n- Model: `m`\n- Tracks: 0\n- Groups: 0\n- Min score: 0.25\n"
            "- Independent unit: subject_tank with track_file fallback when metadata is missing\n\n## Readiness\n\n"
            "All clear.\n");
  // With an empty summary the heading becomes the last line. "## Readiness" is 12 characters long,
  // so the prefix of the earlier text stops right after it, before the blank line.
  report["readiness"]["summary"] = "";
  EXPECT_EQ(eth::group_pattern_markdown(report), bare.substr(0, bare.find("## Readiness") + 12) + "\n");

  Value pairs = Value::array();
  // Builds 25 pairs named L0 to L24, more than the table shows. The cut comes after 20 rows, so
  // L19 is the last one printed and L20 is absent.
  for (int i = 0; i < 25; ++i)
    pairs.push_back(Value::object({{"leftGroupName", "L" + std::to_string(i)},
                                   {"rightGroupName", "R"},
                                   {"similarity", 0.5},
                                   {"relationship", "weakly_similar"}}));
  report["groupSimilarities"] = Value::object({{"method", "m"}, {"unit", "u"}, {"motifCount", 2}, {"pairs", pairs}});
  const std::string many = eth::group_pattern_markdown(report);
  EXPECT_NE(many.find("| L19 | R | 0.500 |"), std::string::npos);
  EXPECT_EQ(many.find("| L20 |"), std::string::npos);

  // Each key is spoiled in a fresh copy, so the error can come from that key alone. Text in place
  // of a section is refused, unlike the empty similarity array above.
  for (const char* key : {"readiness", "groups"}) {
    Value bad = report;
    bad[key] = "text";
    EXPECT_THROW(eth::group_pattern_markdown(bad), std::invalid_argument) << key;
  }
}

// From Python, counts of any size are written as str() writes them, also in a
// saved report, and a rate past 64 bits is read as float() reads it.
TEST(GroupMarkdown, WideIntegersFromPythonKeepTheirDigits) {
  // The script receives this directory as its first argument and saves its report there.
  zorvela::testing::TempDir dir;
  // The values sit just outside 64-bit ranges: 2**64 is one above the largest unsigned value and
  // -2**63 - 1 is one below the smallest signed value. 2**65 is a power of two, so a double holds
  // it exactly and it prints in full with .000. The second half saves a report and reads both
  // files back, giving one True for the JSON and one for the Markdown.
  auto r = zorvela::testing::run_python(R"(
import ethology_engine as e
text = e.group_pattern_markdown({"modelId": 2**64, "trackCount": 2**70, "minScore": 1.0, "groups": [
    {"groupName": "G", "groupRole": "r", "topPatterns": [{"prototypeLabel": "p", "meanRatePerMin": 2**65,
     "trackSupportCount": 3, "trackCount": 5, "totalDetectionCount": -2**63 - 1}]}]})
print("\n".join(l for l in text.splitlines() if l.startswith(("- Model", "- Tracks", "| p "))))
import sys, json
saved = e.save_group_pattern_artifacts(sys.argv[1], {"modelId": "m", "trackCount": 2**70, "minScore": 0.25})
print(json.load(open(saved["jsonPath"]))["trackCount"] == 2**70, "- Tracks: %d" % 2**70 in open(saved["markdownPath"]).read())
)",
                                        {dir.str()});
  // Stops here if the script failed, showing its error output instead of a confusing text
  // mismatch.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "- Model: `18446744073709551616`\n- Tracks: 1180591620717411303424\n"
            "| p | 36893488147419103232.000 | 3/5 | -9223372036854775809 |\nTrue True\n");
}

TEST(GroupReportFiles, FiveFilesWithOneStamp) {
  zorvela::testing::TempDir dir;
  const std::string project = (dir.path() / "p").string();
  Value report = json::loads(kReport);
  // The padded id tests two things: the file name uses the trimmed "m1", while the JSON file keeps
  // the report as given.
  report["modelId"] = " m1 ";
  // The CSV takes trackCount from the group, so its rows show 5 and not the 99 set on the first
  // pattern below.
  report["groups"][0]["trackCount"] = 5;
  report["groups"][0]["independentUnitCount"] = 4;
  report["groups"][0]["patterns"] = Value::array(
      {Value::object(
           {{"prototypeId", "a"}, {"prototypeLabel", "Burst, fast"}, {"trackCount", 99}, {"meanRatePerMin", 3.0}}),
       Value::object({{"prototypeId", "b"}, {"meanScore", 1e-05}})});
  const Value paths = eth::save_group_pattern_artifacts(project, report);
  std::vector<std::string> keys;
  for (auto it = paths.begin(); it != paths.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"jsonPath", "markdownPath", "csvPath", "similarityCsvPath", "latestPath"}));
  const std::string json_path = paths["jsonPath"];
  // Resolves links in the temporary path, since the returned paths are expected in that form.
  const std::string folder =
      std::filesystem::weakly_canonical(project).string() + "/.zorvela/behavior-models/group-patterns/";
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. It
  // is an assertion because the checks below cut the path by length.
  ASSERT_EQ(json_path.rfind(folder + "group-patterns-m1-", 0), 0u) << json_path;
  // After the prefix come 16 characters of stamp and the 5 of ".json". Removing those 5 gives the
  // stem that the CSV names must share.
  EXPECT_EQ(json_path.size(), (folder + "group-patterns-m1-").size() + 16 + 5);
  const std::string stem = json_path.substr(0, json_path.size() - 5);
  EXPECT_EQ(paths["csvPath"], stem + ".csv");
  EXPECT_EQ(paths["similarityCsvPath"], stem + "-similarities.csv");
  EXPECT_EQ(zorvela::testing::read_text(json_path), json::dumps(report, json::indented(2, false)));
  EXPECT_EQ(zorvela::testing::read_text(paths["latestPath"].get<std::string>()),
            zorvela::testing::read_text(json_path));
  EXPECT_EQ(zorvela::testing::read_text(paths["markdownPath"].get<std::string>()), eth::group_pattern_markdown(report));
  // A label with a comma is quoted, missing fields become empty cells, and 1e-05 keeps its
  // exponent. The Treated group has no patterns and so adds no row.
  EXPECT_EQ(zorvela::testing::read_text(paths["csvPath"].get<std::string>()),
            "groupName,groupRole,trackCount,independentUnitCount,prototypeId,prototypeLabel,trackSupportCount,"
            "trackSupportPct,"
            "totalDetectionCount,meanRatePerMin,medianRatePerMin,stdRatePerMin,meanScore,patternStatus\n"
            "Control,control,5,4,a,\"Burst, fast\",,,,3.0,,,,\n"
            "Control,control,5,4,b,,,,,,,,1e-05,\n");
  // motifCount stays empty because it is read from the pair; the 3 stored beside the pairs is not
  // used as a fallback.
  EXPECT_EQ(zorvela::testing::read_text(paths["similarityCsvPath"].get<std::string>()),
            "leftGroupName,rightGroupName,similarity,distance,relationship,motifCount\n"
            "Control,Treated,0.8125,,moderately_similar,\n");

  // The length argument of the last string matters: without it the text would end at the NUL and
  // become a plain "a". Saving goes to a separate project "q", so the absence of the folder shows
  // that the id is refused before anything is created.
  for (const std::string& bad : {std::string("a/b"), std::string("a\\b"), std::string("a\0b", 3)}) {
    const std::string other = (dir.path() / "q").string();
    report["modelId"] = bad;
    EXPECT_THROW(eth::save_group_pattern_artifacts(other, report), std::invalid_argument) << bad;
    EXPECT_FALSE(std::filesystem::exists(other + "/.zorvela")) << bad;
  }
  // Between the prefix and the stamp these are ordinary file-name characters.
  for (const char* id : {"..", ".", "a:b"}) {
    report["modelId"] = id;
    // Taking a std::string copies the path out of the temporary result, which is gone after this
    // statement.
    const std::string saved = eth::save_group_pattern_artifacts(project, report)["jsonPath"];
    EXPECT_EQ(saved.rfind(folder + "group-patterns-" + id + "-", 0), 0u) << saved;
    EXPECT_TRUE(std::filesystem::is_regular_file(saved)) << saved;
  }
}
