// Behaviour result files in each tool's layout, summarised.
#include <gtest/gtest.h>

#include "behaviour_import_bridge/behaviour_import.h"
#include "common/py_error.h"
#include "testing/support.h"

namespace zorvela::behaviour_import_bridge {
namespace {

namespace sfs = std::filesystem;
using json::Value;

// Comparing serialised text checks key order and number formatting along with the values.
std::string compact(const Value& v) { return json::dumps(v, json::compact()); }

TEST(BehaviourValues, ColumnRulesAndCounts) {
  // The pairs 2.5 to 2 and 3.5 to 4 pin rounding to even; plain rounding up would give 3 for the
  // first. Text that is no number, an empty string and null all give no value, not 0.
  struct Count {
    Value in;
    std::optional<std::int64_t> out;
  } counts[] = {{"2.5", 2}, {" 7 ", 7}, {true, 1}, {"abc", std::nullopt}, {"", std::nullopt}, {nullptr, std::nullopt},
                {3.5, 4},   {-0.5, 0},  {"-2", -2}};
  for (const auto& c : counts) EXPECT_EQ(_coerce_int(c.in), c.out) << c.in.dump();
  // 1e30 is finite but far beyond int64, so it reaches the range check and not the infinity error.
  EXPECT_THROW(_coerce_int("1e30"), std::runtime_error);
  // A count of nan or inf has no integer: the conversion fails, as Python's int() does.
  EXPECT_EQ(testing::failure_of<pyerr::Error>([] { _coerce_int("nan"); }), "cannot convert float NaN to integer");
  EXPECT_EQ(testing::failure_of<pyerr::Error>([] { _coerce_int("-inf"); }), "cannot convert float infinity to integer");

  // Covers prefix, suffix, both together, and the two headers that must not shrink to nothing,
  // "prob_" and "---".
  struct Label {
    const char* field;
    const char* label;
  } labels[] = {{"Probability_Attack", "Attack"},
                {"sniff_prob", "sniff"},
                {"behavior_attack", "attack"},
                {"prob_", "prob"},
                {"---", "---"},
                {" classifier_Groom_event ", "Groom"}};
  for (const auto& l : labels) EXPECT_EQ(_normalize_behavior_label_from_column(l.field), l.label) << l.field;
  // Each header hits a different rule: a token inside the name, a fixed name, a frame name after
  // stripping, and coordinate suffixes with a space or an underscore.
  for (const char* meta : {"behavior_speed", "Time", " frame_number ", "Video", "Tail x", "Nose_x", "body_part_1"})
    EXPECT_TRUE(_is_wide_behavior_metadata_column(meta)) << meta;
  // Near misses: "Tailx" lacks the separator before its x, and "time_ms" is not equal to "time".
  for (const char* not_meta : {"Tailx", "time_ms", "Attack"})
    EXPECT_FALSE(_is_wide_behavior_metadata_column(not_meta)) << not_meta;
  // The two values straddle the rounding step: at six decimals 0.9999996 becomes 1, while 0.999999
  // is left unchanged.
  EXPECT_TRUE(_is_binaryish({0, 1, 0.9999996}));
  EXPECT_FALSE(_is_binaryish({0, 1, 0.999999}));
  // Negative zero compares equal to zero, so it counts as a flag value.
  EXPECT_TRUE(_is_binaryish({-0.0}));
  EXPECT_FALSE(_is_binaryish({}));
  EXPECT_TRUE(_is_probabilityish({0.0, 1.0, 0.5}));
  EXPECT_FALSE(_is_probabilityish({0.5, NAN}));
}

TEST(BehaviourClassification, TablesAndJson) {
  testing::TempDir dir;
  auto write = [&](const char* name, const std::string& text) { testing::write_text(dir / name, text); };
  // The nose columns and behavior_speed are metadata, leaving Probability_Attack, Attack and Sniff
  // to compete. Row 4 has no number in any of them and must not be counted.
  write("simba.csv",
        "frame,Nose_x,Nose_y,Probability_Attack,Attack,Sniff,behavior_speed\n"
        "1,5,5,0.8,1,0,3\n2,5,5,0.3,0,0,3\n3,5,5,0.1,1,1,3\n4,5,5,,,,3\n");
  write("counts.csv", "label,count\nwalk,3\nrest,1\nwalk,2\n");
  // A byte-order mark, padding and capitals in the header must not hide the columns. Frames 1 and
  // 2 each appear twice, so the total is five rows, not three frames.
  write("frames.csv", "\xEF\xBB\xBF Frame ,BEHAVIOR\n1,Groom\n1,groom\n2,Groom\n2,groom\n3,walk\n");
  write("nolabel.csv", "frame,x\n");
  write("empty.csv", "");
  // The stray 7 is skipped here, while the 3 in bad_rows.json below fails the import: only the
  // summary layout tolerates elements that are not objects.
  write(
      "labels.json",
      R"({"label_counts": [{"label": "A", "count": 3, "mean_score": 0.9}, {"label": "B", "count": 1, "mean_score": 0.5}, 7]})");
  // The count is text and still counts as 4, the numeric label is dropped, and the last row has no
  // count and so weighs 1.
  write("rows.json", R"([{"label": "x", "count": "4", "score": 1}, {"label": 5}, {"label": "y"}])");
  // label_counts is an object here, not an array, so the layout is refused.
  write("mapping.json", R"({"label_counts": {"A": 3}})");
  write("bom.json", "\xEF\xBB\xBF[]");
  write("cut.json", "[");
  write("bad_rows.json", R"([{"label": "x"}, 3])");
  write("blank.csv", "label,count\n  ,3\n");
  // The invalid byte follows "label", "walk" and two line ends, 6 + 5 bytes, hence position 11 in
  // the expected message.
  write("bad.csv", "label\nwalk\n\xff\n");

  // Frame 1 goes to the raised Attack flag with score 1, not to the probability of 0.8. Frame 2
  // has no raised flag, so 0.3 wins for Attack. In frame 3 both flags are raised and Attack
  // precedes Sniff by name. The mean is (1 + 0.3 + 1) / 3.
  EXPECT_EQ(compact(_parse_behavior_classification_import(dir / "simba.csv", "simba")),
            R"({"tool_id":"simba","import_format":"csv_wide_behavior_columns","classified_frame_count":3,)"
            R"("dominant_label":"Attack","dominant_share_pct":100.0,"mean_score":0.7666666666666666,"label_counts":[)"
            R"({"label":"Attack","count":3,"share_pct":100.0,"mean_score":0.7666666666666666}]})");
  // The two walk rows merge to 5 of 6. With no score column the means are null, not 0.
  EXPECT_EQ(
      compact(_parse_behavior_classification_import(dir / "counts.csv", "mars")),
      R"({"tool_id":"mars","import_format":"csv_label_counts","classified_frame_count":6,"dominant_label":"walk",)"
      R"("dominant_share_pct":83.33333333333334,"mean_score":null,"label_counts":[)"
      R"({"label":"walk","count":5,"share_pct":83.33333333333334,"mean_score":null},)"
      R"({"label":"rest","count":1,"share_pct":16.666666666666664,"mean_score":null}]})");
  const Value frames = _parse_behavior_classification_import(dir / "frames.csv", "bonsai");
  EXPECT_EQ(frames["import_format"], "csv_rows");
  EXPECT_EQ(compact(frames["label_counts"][0]), R"({"label":"Groom","count":2,"share_pct":40.0,"mean_score":null})");
  EXPECT_EQ(frames["label_counts"][1]["label"], "groom");
  // The share is 3 of 4, but the overall mean gives both scores equal weight: (0.9 + 0.5) / 2 is
  // 0.7.
  const Value json_counts = _parse_behavior_classification_import(dir / "labels.json", "simba");
  EXPECT_EQ(json_counts["import_format"], "json_label_counts");
  EXPECT_EQ(json_counts["dominant_share_pct"], 75.0);
  EXPECT_EQ(json_counts["mean_score"], 0.7);
  const Value rows = _parse_behavior_classification_import(dir / "rows.json", "simba");
  EXPECT_EQ(compact(rows["label_counts"]), R"([{"label":"x","count":4,"share_pct":80.0,"mean_score":1.0},)"
                                           R"({"label":"y","count":1,"share_pct":20.0,"mean_score":null}])");

  // Whole messages are compared, so a change of wording in the readers fails here. In nolabel.csv
  // column x has no data rows and thus no numbers, so the wide layout finds no candidate and the
  // missing label column is reported.
  struct Bad {
    const char* file;
    std::string message;
  } bad[] = {
      {"nolabel.csv", "Could not find behavior label column in nolabel.csv."},
      {"empty.csv", "Empty behavior-classification CSV: empty.csv"},
      {"mapping.json", "Unsupported JSON behavior-classification format: mapping.json"},
      {"bom.json", "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)"},
      {"cut.json", "Expecting value: line 1 column 2 (char 1)"},
      {"missing.json", "[Errno 2] No such file or directory: '" + (dir / "missing.json").string() + "'"},
      {"bad_rows.json", "Behavior rows must be JSON objects: bad_rows.json"},
      {"blank.csv", "simba behavior-classification import did not contain usable labels."},
      {"bad.csv", "'utf-8' codec can't decode byte 0xff in position 11: " + (dir / "bad.csv").string()},
      {"missing.csv", "cannot read " + (dir / "missing.csv").string()},
  };
  for (const auto& b : bad)
    EXPECT_EQ(testing::failure_of([&] { _parse_behavior_classification_import(dir / b.file, "simba"); }), b.message)
        << b.file;
}

TEST(BehaviourDiscovery, PatternSummaries) {
  testing::TempDir dir;
  auto write = [&](const char* name, const std::string& text) { testing::write_text(dir / name, text); };
  // Patterns 3 and 1 tie at 10, and the label order puts 1 first although 3 comes first in the
  // file. The top two cover 20 of 25.
  write("syllables.csv", "syllable,frames\n3,10\n1,10\n2,5\n");
  // An extension other than .json is read as CSV. Frame 3 has an empty id and is dropped, which
  // leaves a total of 3.
  write("motifs.TXT", "frame,motif_id\n1,a\n2,a\n3,\n4,b\n");
  // The upper-case extension must still select JSON. The second entry's id is a number, not text,
  // so it is dropped with its count of 9; the 4 that remain make up 100 percent.
  write(
      "counts.JSON",
      R"({"pattern_counts": [{"pattern_id": "7", "pattern_label": "dart", "count": 4}, {"pattern_id": 8, "count": 9}]})");
  // One id under two labels must stay two patterns; merging by id alone would give one entry.
  write("rows.json",
        R"([{"pattern_id": "s", "pattern_label": "one", "count": 1}, {"pattern_id": "s", "pattern_label": "two"}])");
  write("nopatterns.csv", "frame,x\n1,2\n");
  // Reading a table with only a header succeeds, so the failure has to come from the summary.
  write("header.csv", "syllable\n");
  write("object.json", R"({"patterns": []})");
  EXPECT_EQ(
      compact(_parse_behavior_discovery_import(dir / "syllables.csv", "keypoint_moseq")),
      R"({"tool_id":"keypoint_moseq","import_format":"csv_pattern_counts","pattern_frame_count":25,)"
      R"("dominant_pattern_id":"1","dominant_pattern_label":"1","dominant_pattern_pct":40.0,"recurrent_share_pct":80.0,)"
      R"("pattern_counts":[{"pattern_id":"1","pattern_label":"1","count":10,"share_pct":40.0},)"
      R"({"pattern_id":"3","pattern_label":"3","count":10,"share_pct":40.0},)"
      R"({"pattern_id":"2","pattern_label":"2","count":5,"share_pct":20.0}]})");
  const Value motifs = _parse_behavior_discovery_import(dir / "motifs.TXT", "keypoint_moseq");
  EXPECT_EQ(motifs["import_format"], "csv_rows");
  EXPECT_EQ(motifs["pattern_frame_count"], 3);
  const Value counts = _parse_behavior_discovery_import(dir / "counts.JSON", "keypoint_moseq");
  EXPECT_EQ(counts["import_format"], "json_pattern_counts");
  EXPECT_EQ(counts["pattern_frame_count"], 4);
  EXPECT_EQ(counts["recurrent_share_pct"], 100.0);
  EXPECT_EQ(_parse_behavior_discovery_import(dir / "rows.json", "keypoint_moseq")["pattern_counts"].size(), 2u);
  EXPECT_EQ(testing::failure_of([&] { _parse_behavior_discovery_import(dir / "nopatterns.csv", "keypoint_moseq"); }),
            "Could not find behavior discovery pattern columns in nopatterns.csv.");
  EXPECT_EQ(testing::failure_of([&] { _parse_behavior_discovery_import(dir / "header.csv", "keypoint_moseq"); }),
            "keypoint_moseq behavior-discovery import did not contain usable patterns.");
  EXPECT_EQ(testing::failure_of([&] { _parse_behavior_discovery_import(dir / "object.json", "keypoint_moseq"); }),
            "Unsupported JSON behavior-discovery format: object.json");
}

TEST(BehaviourSelection, SlotsAndResultFiles) {
  // The slots text is pasted into the plan unquoted, so a case can also pass something that is not
  // a list, such as null or 7.
  auto plan = [](const std::string& slots) { return Value{{"external_tool_plan_json", "{\"slots\": " + slots + "}"}}; };
  // The first slot names a tool outside the supported set, so the search must go on to the second,
  // whose id is trimmed before it is returned.
  EXPECT_EQ(get_selected_behavior_classification_tool(
                plan(R"([{"taskSlot": "behavior_classification", "mode": "selected", "selectedToolId": "trex"},
                         {"taskSlot": "behavior_classification", "mode": "selected", "selectedToolId": " mars "}])")),
            "mars");
  // Tool ids and modes are case-sensitive, and a slots value that is not a list means no
  // selection, not an error.
  for (const char* slots :
       {R"([{"taskSlot": "behavior_classification", "mode": "selected", "selectedToolId": "SimBA"}])",
        R"([{"taskSlot": "behavior_classification", "mode": "Selected", "selectedToolId": "simba"}])", "null", "7",
        "true", "[]"})
    EXPECT_FALSE(get_selected_behavior_classification_tool(plan(slots))) << slots;
  // The plan has to be JSON text; an object already parsed selects nothing.
  EXPECT_FALSE(get_selected_behavior_classification_tool(Value{{"external_tool_plan_json", Value::object()}}));
  EXPECT_EQ(get_selected_behavior_discovery_tool(plan(
                R"([{"taskSlot": "behavior_discovery", "mode": "selected", "selectedToolId": "keypoint_moseq"}])")),
            "keypoint_moseq");

  testing::TempDir dir;
  const sfs::path video = dir / "v" / "Fish01.mp4";
  // The content is a dummy, since these checks compare paths only.
  auto touch = [&](const sfs::path& p) {
    sfs::create_directories(p.parent_path());
    testing::write_text(p, "x");
  };
  touch(video);
  // The steps from here on build on each other: each new file should take precedence over those
  // already present, so their order matters. The name matches the video regardless of case, while
  // fish010 must not match Fish01, because the extra digit makes it another recording.
  touch(dir / "v" / "results" / "FISH01_run2.csv");
  touch(dir / "v" / "results" / "fish010.csv");
  EXPECT_EQ(_resolve_import_path(video, "simba", nullptr), dir / "v" / "results" / "FISH01_run2.csv");
  // Files beside the video now win over the one in the results folder.
  touch(dir / "v" / "Fish01.classification.csv");
  touch(dir / "v" / "Fish01.discovery.csv");
  EXPECT_EQ(_resolve_import_path(video, "simba", nullptr), dir / "v" / "Fish01.classification.csv");
  // Both files beside the video: each slot takes its own.
  EXPECT_EQ(_resolve_import_path(video, "keypoint_moseq", nullptr, "behavior_discovery"),
            dir / "v" / "Fish01.discovery.csv");
  // A file named after the tool wins over the one named after the slot.
  touch(dir / "v" / "Fish01_keypoint_moseq.json");
  EXPECT_EQ(_resolve_import_path(video, "keypoint_moseq", nullptr, "behavior_discovery"),
            dir / "v" / "Fish01_keypoint_moseq.json");
  // Uses a folder of its own so that none of the files created above can be found.
  const sfs::path lonely = dir / "w" / "clip.mp4";
  touch(lonely);
  // The configured path contains single backslashes; the message shows them doubled, as Python's
  // repr does.
  EXPECT_EQ(testing::failure_of([&] {
              _resolve_import_path(lonely, "simba", {{"importPath", "C:\\exp\\out"}});
            }),
            "Could not resolve imported behavior file for simba. Checked configured path 'C:\\\\exp\\\\out' and common "
            "video-adjacent CSV/JSON locations.");
  // With only an output folder set there is no configured path to quote, so the message tells the
  // user where to put a file.
  EXPECT_EQ(testing::failure_of([&] {
              _resolve_import_path(lonely, "simba", {{"outputRootDir", "/x"}});
            }),
            "Could not resolve imported behavior file for simba. Set an import path in project tool settings or place "
            "an exported behavior file near the video.");
}

// The outside-tool check and the job script read the module's constants from
// Python: the tool sets are sets, the column candidates lists in their order.
TEST(BehaviourModule, ConstantsFromPython) {
  // The sets are printed sorted because their own order is not fixed. For the lists, the first
  // entry and the length are checked.
  auto r = testing::run_python(R"(
import behaviour_import_bridge as b
print(type(b.SUPPORTED_BEHAVIOR_CLASSIFICATION_TOOLS).__name__, sorted(b.SUPPORTED_BEHAVIOR_CLASSIFICATION_TOOLS))
print(type(b.SUPPORTED_BEHAVIOR_DISCOVERY_TOOLS).__name__, sorted(b.SUPPORTED_BEHAVIOR_DISCOVERY_TOOLS))
for name in ("FRAME", "LABEL", "PATTERN_ID", "PATTERN_LABEL", "COUNT", "SCORE"):
    value = getattr(b, name + "_COLUMN_CANDIDATES")
    print(type(value).__name__, value[0], len(value))
)",
                               {});
  // Stops the test if the script failed, showing its error output instead of a confusing mismatch
  // below.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "set ['bonsai', 'mars', 'simba']\n"
            "set ['keypoint_moseq']\n"
            "list frame 5\nlist label 5\nlist pattern_id 5\nlist pattern_label 5\nlist count 3\nlist score 4\n");
}

// A table that cannot be opened or is no UTF-8 fails with the reader's own
// error, as a JSON result does.
TEST(BehaviourModule, UnreadableTablesFailAsOpenDoes) {
  testing::TempDir dir;
  // The bad byte sits at offset 11 again: 9 bytes for the header line and 2 for the first row.
  testing::write_text(dir / "bad.csv", "syllable\n1\n\xff\n");
  // Run through the interpreter because the exception type as Python sees it is under test. The
  // temporary folder is cut from each message, as its path is not known in advance.
  auto r = testing::run_python(R"(
import sys
import behaviour_import_bridge as b
for name in ("missing.csv", "missing.json", "bad.csv"):
    for read in (b._parse_behavior_discovery_import, b._parse_behavior_classification_import):
        try:
            read(sys.argv[1] + "/" + name, "t")
        except Exception as e:
            print(type(e).__name__, str(e).replace(sys.argv[1] + "/", ""))
)",
                               {dir.path().string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Each file gives two lines, one per reader, in the order of the loops. The type and wording
  // differ from the C++ side, where a missing table reads "cannot read" followed by the path.
  EXPECT_EQ(r.out,
            "FileNotFoundError [Errno 2] No such file or directory: 'missing.csv'\n"
            "FileNotFoundError [Errno 2] No such file or directory: 'missing.csv'\n"
            "FileNotFoundError [Errno 2] No such file or directory: 'missing.json'\n"
            "FileNotFoundError [Errno 2] No such file or directory: 'missing.json'\n"
            "UnicodeDecodeError 'utf-8' codec can't decode byte 0xff in position 11: invalid start byte\n"
            "UnicodeDecodeError 'utf-8' codec can't decode byte 0xff in position 11: invalid start byte\n");
}

}  // namespace
}  // namespace zorvela::behaviour_import_bridge
