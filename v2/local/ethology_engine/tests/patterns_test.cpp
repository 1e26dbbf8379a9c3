/*
 * Exercises the behaviour pattern catalog from its path on disk to its use on a track. Paths are
 * confined to the project, the catalog is read, written and merged, discovery drafts patterns from
 * an analysis, and detection applies catalog patterns to episodes. The sequence report counts
 * which state follows which. The helpers build analyses in memory, so most expectations rest on a
 * few hand-made episodes; the storage tests use temporary folders because file contents and
 * leftovers matter there.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/csv.h"
#include "common/py_error.h"
#include "ethology_engine/analysis.h"
#include "ethology_engine/patterns.h"
#include "ethology_engine/values.h"
#include "testing/support.h"

namespace eth = zorvela::ethology;
namespace zt = zorvela::testing;
namespace json = zorvela::json;
namespace stdfs = std::filesystem;
using zorvela::json::Value;

namespace {

// The duration is rounded to three places because the subtraction can leave binary noise: 1.05 -
// 1.0 must read as 0.05 in the expected text.
Value episode(const std::string& label, std::int64_t start, std::int64_t end, double start_sec, double end_sec,
              double speed = 10.0) {
  Value e = Value::object();
  e["episodeId"] = "motion_state:" + label;
  e["kind"] = "motion_state";
  e["label"] = label;
  e["startFrame"] = start;
  e["endFrame"] = end;
  e["startSec"] = start_sec;
  e["endSec"] = end_sec;
  e["durationSec"] = eth::round_to(end_sec - start_sec, 3);
  e["meanSpeedPxPerSec"] = speed;
  e["meanAngularSpeedDegPerSec"] = 5.0;
  return e;
}

Value analysis_of(const std::vector<Value>& motion, const std::vector<Value>& zone, double duration) {
  Value a = Value::object();
  a["frameCount"] = 100;
  a["durationSec"] = duration;
  a["dominantState"] = "cruise";
  a["dominantZone"] = nullptr;
  a["motionEpisodes"] = Value(motion);
  a["zoneEpisodes"] = Value(zone);
  return a;
}

// With the default step each episode lasts 0.5 s and is followed by a 0.5 s gap, which is inside
// the 1.0 s limit the sequence tests see. Episode i covers frames 10i + 1 to 10i + 9.
std::vector<Value> chain(const std::vector<std::string>& labels, double step = 1.0) {
  std::vector<Value> out;
  for (std::size_t i = 0; i < labels.size(); ++i)
    out.push_back(episode(labels[i], 10 * i + 1, 10 * i + 9, step * i, step * i + 0.5));
  return out;
}

// Turns an exception into its message so that a test can compare the exact wording.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(PathGuard, RefusesEscapesAndResolvesInsideTheProject) {
  zt::TempDir dir;
  const stdfs::path project = dir.path() / "project";
  // The expected root is canonicalised too, since the temporary folder may itself be reached
  // through a link and a plain string comparison would then fail.
  const std::string root = stdfs::weakly_canonical(project).string();
  EXPECT_EQ(eth::default_catalog_path(project.string()), root + "/.zorvela/behavior-patterns/catalog.json");
  EXPECT_FALSE(stdfs::exists(project));  // nothing created for a project that does not exist yet
  EXPECT_EQ(eth::resolve_project_relative_path(project.string(), "a\\b"), root + "/a/b");
  EXPECT_EQ(eth::resolve_project_relative_path(project.string(), ""), root);
  // The check concerns the path as written: a/../b is refused although it would end inside the
  // project. The backslash in the last entry counts as a separator, which makes that path
  // absolute.
  for (const char* bad : {"a/../b", "/etc/passwd", "..", "x/..", "\\abs"})
    EXPECT_EQ(error_of([&] { eth::resolve_project_relative_path(project.string(), bad); }),
              "relative path must stay inside project")
        << bad;

  // A .zorvela folder that links outside the project.
  stdfs::create_directories(project);
  stdfs::create_directories(dir.path() / "elsewhere");
  // The text of the default path is harmless here; only following the link shows that it leaves
  // the project. The check must therefore resolve links, and must do so before creating any
  // folder.
  stdfs::create_directory_symlink(dir.path() / "elsewhere", project / ".zorvela");
  EXPECT_EQ(error_of([&] { eth::default_catalog_path(project.string()); }), "relative path escapes project");
  EXPECT_TRUE(stdfs::is_empty(dir.path() / "elsewhere"));
}

TEST(CatalogStore, ReadsFreshOrParsedAndRefusesBrokenFilesUntouched) {
  zt::TempDir dir;
  const std::string path = (dir.path() / "c" / "catalog.json").string();
  // Reading a missing catalog returns a new one in memory and leaves the disk alone, not even
  // creating the parent folder. The key order is checked because it is kept when the catalog is
  // written.
  const Value fresh = eth::read_catalog(path);
  std::vector<std::string> keys;
  for (auto it = fresh.begin(); it != fresh.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"manifestVersion", "projectId", "createdAt", "updatedAt", "patterns"}));
  EXPECT_EQ(fresh["manifestVersion"], "zorvela-behavior-pattern-catalog-v1");
  EXPECT_FALSE(stdfs::exists(dir.path() / "c"));

  stdfs::create_directories(dir.path() / "c");
  // The reader accepts NaN and a top-level array, so code that receives a catalog cannot assume it
  // is an object. Detection below is given an array for this reason.
  zt::write_text(path, "[1, NaN]");
  EXPECT_EQ(json::dumps(eth::read_catalog(path)), "[1, NaN]");

  // Bad JSON fails as the JSON reader, bytes that are no UTF-8 as the decoder.
  for (const std::string text : {"{\"patterns\": [", "\xEF\xBB\xBF{}"}) {
    zt::write_text(path, text);
    EXPECT_THROW(eth::read_catalog(path), zorvela::pyerr::Error) << text;
    EXPECT_EQ(zt::read_text(path), text);
  }
  // The byte E9 is an accented letter in Latin-1 but starts an incomplete sequence in UTF-8, so
  // decoding fails before any JSON is parsed.
  const std::string latin1 = "{\"label\": \"caf\xE9\"}";
  zt::write_text(path, latin1);
  EXPECT_THROW(eth::read_catalog(path), zorvela::csv::Utf8Error);
  EXPECT_EQ(zt::read_text(path), latin1);
  // A folder in the catalog's place is a read error of the file layer, not bad JSON.
  stdfs::remove(path);
  stdfs::create_directory(path);
  // The two handlers tell the layers apart: std::invalid_argument derives from std::logic_error
  // and is not caught as a std::runtime_error. The message carries the system's own text and
  // number for opening a folder as a file.
  try {
    eth::read_catalog(path);
    ADD_FAILURE() << "a folder read as a catalog";
  } catch (const std::invalid_argument& e) {
    ADD_FAILURE() << e.what();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot read " + path + ": Is a directory (os error 21)");
  }
}

TEST(CatalogStore, WritesTheFileFormAndKeepsTheCallersMap) {
  zt::TempDir dir;
  const std::string path = (dir.path() / "deep" / "catalog.json").string();
  Value catalog = Value::object();
  catalog["projectId"] = "p";
  catalog["patterns"] = Value::array({Value::object({{"id", "zone_a"}, {"label", "Zone \u00c4"}, {"score", NAN}})});
  catalog["empty"] = Value::object();
  // The parent folder does not exist yet, so the write has to create it. The returned value holds
  // the added fields, while the caller's map stays without them.
  const Value written = eth::write_catalog(path, catalog);
  EXPECT_FALSE(catalog.contains("createdAt"));
  const std::string text = zt::read_text(path);
  // Missing fields are appended after the caller's own keys, which keep their order. The text is
  // indented by two spaces, leaves non-ASCII letters unescaped, writes NaN as a bare word and has
  // no final newline.
  EXPECT_EQ(text,
            "{\n  \"projectId\": \"p\",\n  \"patterns\": [\n    {\n      \"id\": \"zone_a\",\n      \"label\": \"Zone "
            "\u00c4\",\n"
            "      \"score\": NaN\n    }\n  ],\n  \"empty\": {},\n  \"manifestVersion\": "
            "\"zorvela-behavior-pattern-catalog-v1\",\n"
            "  \"createdAt\": \"" +
                written["createdAt"].get<std::string>() + "\",\n  \"updatedAt\": \"" +
                written["updatedAt"].get<std::string>() + "\"\n}");

  // Rewriting keeps manifestVersion and createdAt and their places.
  Value again = written;
  // Values that are already present win over the defaults, even an unfamiliar version string, so a
  // rewrite does not relabel a catalog. Merging differs and sets the current version.
  again["manifestVersion"] = "older";
  again["createdAt"] = "then";
  const Value second = eth::write_catalog(path, again);
  EXPECT_EQ(second["manifestVersion"], "older");
  EXPECT_EQ(second["createdAt"], "then");
  EXPECT_EQ(second.begin().key(), "projectId");
}

TEST(CatalogStore, AWriteCutShortLeavesTheOldCatalogWhole) {
  zt::TempDir dir;
  const std::string path = (dir.path() / "catalog.json").string();
  Value old = Value::object({{"patterns", Value::array()}});
  eth::write_catalog(path, old);
  const std::string before = zt::read_text(path);

  Value big = Value::object();
  big["patterns"] = Value::array();
  // The labels alone take 400 * 40 = 16000 bytes, well beyond the 4096-byte limit set below, so
  // the write must fail part-way.
  for (int i = 0; i < 400; ++i)
    big["patterns"].push_back(Value::object({{"id", "p" + std::to_string(i)}, {"label", std::string(40, 'x')}}));
  // The limit applies to a whole process and its hard value cannot normally be raised again, so it
  // is set in a child and leaves the other tests unaffected.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The file-size limit stops the write part-way; the failure must be reported.
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    try {
      eth::write_catalog(path, big);
    } catch (const std::exception&) {
      // Leaves without running exit handlers or flushing buffers copied from the parent, which
      // could repeat test output. Status 0 means that the failure was reported and 1 that the
      // write claimed success.
      _exit(0);
    }
    _exit(1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // A child killed by a signal has no exit status, so this must hold before the status is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the cut-short write was not reported";
  // The old bytes are intact although the new text was partly written, which rules out overwriting
  // the catalog in place.
  EXPECT_EQ(zt::read_text(path), before);
  std::size_t files = 0;
  for (const auto& entry : stdfs::directory_iterator(dir.path())) files += entry.is_regular_file();
  EXPECT_EQ(files, 1u);  // no temporary file left behind
}

TEST(CatalogStore, MergeKeepsPositionsAndOrdersByLabel) {
  // The existing side mixes cases on purpose: an id with spaces that must match a, a numeric id
  // and a plain string that are dropped, and a field the merge does not know, which is kept.
  Value existing = Value::object();
  existing["manifestVersion"] = "old";
  existing["projectId"] = "keep";
  existing["createdAt"] = nullptr;
  existing["custom"] = 7;
  existing["patterns"] = Value::array({Value::object({{"id", " a "}, {"label", "beta"}}), Value::object({{"id", 5}}),
                                       "not a map", Value::object({{"id", "b"}, {"label", "Alpha"}})});
  Value incoming = Value::object();
  incoming["projectId"] = nullptr;
  incoming["sourceTrackId"] = "t";
  // The id c appears twice, and the later entry with v 3 is the one that survives.
  incoming["patterns"] = Value::array(
      {Value::object({{"id", "a"}, {"label", "alpha"}, {"v", 2}}), Value::object({{"id", "z"}, {"label", ""}}),
       Value::object({{"id", "c"}, {"label", "Zone"}}), Value::object({{"id", "c"}, {"label", "Zone"}, {"v", 3}})});
  const Value merged = eth::merge_catalog(existing, incoming);
  std::vector<std::string> keys;
  for (auto it = merged.begin(); it != merged.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"manifestVersion", "projectId", "createdAt", "custom", "patterns", "updatedAt"}));
  // The version is set to the current one, while projectId becomes null because the incoming map
  // has that key. A null createdAt also counts as present and is not filled in.
  EXPECT_EQ(merged["manifestVersion"], "zorvela-behavior-pattern-catalog-v1");
  EXPECT_TRUE(merged["projectId"].is_null());
  EXPECT_TRUE(merged["createdAt"].is_null());
  // Labels compare by character code, so capitals come first: Alpha, Zone, alpha. Pattern a is
  // replaced as a whole by the incoming one, losing its old label beta.
  EXPECT_EQ(json::dumps(merged["patterns"]),
            "[{\"id\": \"b\", \"label\": \"Alpha\"}, {\"id\": \"c\", \"label\": \"Zone\", \"v\": 3}, "
            "{\"id\": \"a\", \"label\": \"alpha\", \"v\": 2}, {\"id\": \"z\", \"label\": \"\"}]");
  EXPECT_EQ(existing["patterns"].size(), 4u);  // arguments unchanged

  Value without = Value::object({{"patterns", Value::array()}});
  // An incoming catalog without projectId leaves the existing one alone, unlike the explicit null
  // above.
  const Value kept = eth::merge_catalog(existing, without);
  EXPECT_EQ(kept["projectId"], "keep");
  const Value from_fresh = eth::merge_catalog(Value::object(), incoming);
  EXPECT_FALSE(from_fresh.contains("sourceTrackId"));
  EXPECT_TRUE(from_fresh["createdAt"].is_string());
}

TEST(Discovery, PatternsFromEpisodesWithSupportAndOrder) {
  // A occurs three times for 1.5 s and B twice for 1.0 s. The four neighbouring pairs are A-B,
  // B-A, A-B and B-A, so each sequence has 2 of 4 windows, or 50 %.
  const auto motion = chain({"A", "B", "A", "B", "A"});
  const std::vector<Value> zone = {episode("center_zone", 1, 20, 0.0, 2.0), episode("center_zone", 30, 40, 3.0, 3.4)};
  const Value result = eth::discover_from_analysis(analysis_of(motion, zone, 10.0), "t.track", "proj", "t1");
  const Value& patterns = result["catalogDraft"]["patterns"];
  std::vector<std::string> ids;
  for (const auto& p : patterns)
    ids.push_back(p["id"].get<std::string>() + "/" + p["stats"]["confidence"].get<std::string>());
  // All moderate (sequences 50 % with 2 windows, the zone 24 %, A 15 %, B 10 %): A has the most
  // support, the rest tie on 2 and go by label.
  EXPECT_EQ(ids, (std::vector<std::string>{"motion_a/moderate", "sequence_a_to_b/moderate", "motion_b/moderate",
                                           "sequence_b_to_a/moderate", "zone_center_zone/moderate"}));
  const Value& seq = patterns[1];
  EXPECT_EQ(seq["stats"]["supportEpisodes"], 2);
  EXPECT_EQ(seq["stats"]["supportPct"], 50.0);
  EXPECT_EQ(seq["label"], "A -> B");
  EXPECT_EQ(seq["description"], "Detected repeated transition from a to b.");
  EXPECT_EQ(json::dumps(seq["definition"]), "{\"sequence\": [\"A\", \"B\"], \"maxGapSec\": 1.0}");
  // An example runs from the start of the first episode to the end of the last, gap included:
  // frames 1 to 19 and 0.0 to 1.5 s.
  EXPECT_EQ(json::dumps(seq["stats"]["examples"][0]),
            "{\"trackId\": \"t1\", \"startFrame\": 1, \"endFrame\": 19, \"startSec\": 0.0, \"endSec\": 1.5}");
  const Value& zone_pattern = patterns[4];
  EXPECT_EQ(zone_pattern["label"], "Center Zone");
  EXPECT_EQ(zone_pattern["description"], "Detected recurring dwell in center zone.");
  // The learned minimum of 0.8 s is not the shortest dwell, which was 0.4 s, while the maximum
  // equals the longest.
  EXPECT_EQ(json::dumps(zone_pattern["definition"]),
            "{\"zoneLabel\": \"center_zone\", \"minDurationSec\": 0.8, \"maxDurationSec\": 2.0}");
  EXPECT_EQ(result["patternCount"], 5);
  EXPECT_EQ(result["primaryPattern"], patterns[0]);
  EXPECT_FALSE(result["catalogDraft"].contains("analysis"));
  EXPECT_EQ(result["catalogDraft"]["sourceTrackFile"], "t.track");

  // One burst episode: one pattern, no sequence, its definition from that episode.
  const Value one = eth::discover_from_analysis(analysis_of({episode("burst_swim", 5, 9, 1.0, 1.05, 30.0)}, {}, 0.0),
                                                "f", nullptr, nullptr);
  const Value& burst = one["catalogDraft"]["patterns"][0];
  EXPECT_EQ(one["patternCount"], 1);
  EXPECT_EQ(burst["id"], "motion_burst_swim");
  EXPECT_EQ(burst["description"], "Detected recurring burst swim episodes from trajectory kinematics.");
  EXPECT_EQ(json::dumps(burst["definition"]),
            "{\"stateLabel\": \"burst_swim\", \"minDurationSec\": 0.1, \"maxDurationSec\": 0.05, "
            "\"meanSpeedRangePxPerSec\": [30.0, 30.0], \"meanAngularSpeedRangeDegPerSec\": [5.0, 5.0]}");
  EXPECT_EQ(burst["stats"]["confidence"], "low");  // no duration, no share
  const Value none = eth::discover_from_analysis(analysis_of({}, {}, 5.0), "f", nullptr, nullptr);
  EXPECT_TRUE(none["primaryPattern"].is_null());
}

TEST(Detection, ScoresAndEvidenceOfOneEpisode) {
  // Each row joins the match, the score and the evidence into one string, so the order of the
  // evidence is checked as well.
  struct Case {
    double duration, speed;
    Value definition;
    std::string type;
    std::string expected;  // matched/score/evidence
  };
  auto def = [](std::initializer_list<std::pair<const std::string, Value>> entries) {
    Value d = Value::object();
    for (const auto& [k, v] : entries) d[k] = v;
    return d;
  };
  // The minimum is inclusive, and falling below it gives no match, score 0 and no evidence. Above
  // the maximum there is leeway of half: with 2.0, a duration of 3.0 costs nothing and 3.001
  // multiplies the score by 0.75. A speed range of 10 to 20 accepts 5 to 30, and 4.999 multiplies
  // it by 0.65. Both penalties together give 0.75 * 0.65 = 0.4875, rounded to 0.488.
  const Case cases[] = {
      {2.5, 10, Value::object(), "motion_state", "true 1.0 [\"duration 2.500s >= 0.000s\"]"},
      {0.4, 10, def({{"minDurationSec", 0.4}}), "motion_state", "true 1.0 [\"duration 0.400s >= 0.400s\"]"},
      {0.399, 10, def({{"minDurationSec", 0.4}}), "motion_state", "false 0.0 []"},
      {3.0, 10, def({{"maxDurationSec", 2.0}}), "motion_state", "true 1.0 [\"duration 3.000s >= 0.000s\"]"},
      {3.001, 10, def({{"maxDurationSec", 2.0}}), "motion_state",
       "true 0.75 [\"duration 3.001s >= 0.000s\", \"duration exceeds learned max (3.001s > 2.000s)\"]"},
      {9.0, 10, def({{"maxDurationSec", 0}}), "motion_state", "true 1.0 [\"duration 9.000s >= 0.000s\"]"},
      {9.0, 10, def({{"maxDurationSec", "x"}}), "motion_state", "true 1.0 [\"duration 9.000s >= 0.000s\"]"},
      {1.0, 5.0, def({{"meanSpeedRangePxPerSec", Value::array({10, 20})}}), "motion_state",
       "true 1.0 [\"duration 1.000s >= 0.000s\", \"mean speed 5.000px/s against learned range 10.000-20.000\"]"},
      {1.0, 30.0, def({{"meanSpeedRangePxPerSec", Value::array({10, 20})}}), "motion_state",
       "true 1.0 [\"duration 1.000s >= 0.000s\", \"mean speed 30.000px/s against learned range 10.000-20.000\"]"},
      {1.0, 4.999, def({{"meanSpeedRangePxPerSec", Value::array({10, 20})}}), "motion_state",
       "true 0.65 [\"duration 1.000s >= 0.000s\", \"mean speed 4.999px/s against learned range 10.000-20.000\"]"},
      {3.001, 30.001, def({{"maxDurationSec", 2.0}, {"meanSpeedRangePxPerSec", Value::array({10, 20})}}),
       "motion_state",
       "true 0.488 [\"duration 3.001s >= 0.000s\", \"duration exceeds learned max (3.001s > 2.000s)\", "
       "\"mean speed 30.001px/s against learned range 10.000-20.000\"]"},
      {1.0, 99, def({{"meanSpeedRangePxPerSec", Value::array({0, 0})}}), "motion_state",
       "true 1.0 [\"duration 1.000s >= 0.000s\", \"mean speed 99.000px/s against learned range 0.000-0.000\"]"},
      {1.0, 99, def({{"meanSpeedRangePxPerSec", Value::array({1, 2, 3})}}), "motion_state",
       "true 1.0 [\"duration 1.000s >= 0.000s\"]"},
      {1.0, 10, def({{"stateLabel", "Cruise"}}), "motion_state", "false 0.0 []"},
      {1.0, 10, def({{"stateLabel", " cruise "}}), "motion_state", "true 1.0 [\"duration 1.000s >= 0.000s\"]"},
      {1.0, 10, Value::object(), "zone_dwell", "true 1.0 [\"duration 1.000s >= 0.000s\", \"zone cruise\"]"},
      {1.0, 10, def({{"zoneLabel", "left_zone"}}), "zone_dwell", "false 0.0 []"},
      {1.0, 10, Value::object(), "other", "true 1.0 [\"duration 1.000s >= 0.000s\"]"},
  };
  // The label cruise meets three definitions: Cruise fails because case counts, cruise with spaces
  // matches after trimming, and left_zone fails for a dwell. Limits of zero or of the wrong type
  // are ignored, as is a speed range without exactly two numbers.
  for (const auto& c : cases) {
    Value e = Value::object({{"label", "cruise"}, {"durationSec", c.duration}, {"meanSpeedPxPerSec", c.speed}});
    const Value r = eth::episode_matches_definition(e, c.definition, c.type);
    EXPECT_EQ(json::dumps(r["matched"]) + " " + json::dumps(r["score"]) + " " + json::dumps(r["evidence"]), c.expected)
        << json::dumps(c.definition) << " " << c.duration;
  }
}

TEST(Detection, CatalogPatternsInATrack) {
  const auto motion = chain({"A", "B", "A", "B"});
  const std::vector<Value> zone = {episode("left_zone", 1, 30, 0.0, 3.0)};
  Value catalog = Value::object();
  catalog["manifestVersion"] = "zorvela-behavior-pattern-catalog-v1";
  // Just three of these entries can match. The type Motion_State fails on its capitals, a
  // definition of 3 is no map, and a sequence with a blank second label lacks a usable pair.
  catalog["patterns"] = Value::array({
      Value::object({{"id", "seq"},
                     {"type", "transition_sequence"},
                     {"definition", Value::object({{"sequence", Value::array({"A", "B", "C"})}, {"maxGapSec", 0}})}}),
      Value::object({{"definition", Value::object({{"stateLabel", "B"}})}}),
      Value::object({{"id", "z"}, {"label", "Left"}, {"type", "zone_dwell"}, {"definition", Value::object()}}),
      Value::object({{"id", "skip"}, {"type", "Motion_State"}, {"definition", Value::object()}}),
      Value::object({{"id", "nodef"}, {"definition", 3}}),
      Value::object({{"id", "blank"},
                     {"type", "transition_sequence"},
                     {"definition", Value::object({{"sequence", Value::array({"A", " "})}})}}),
      "not a map",
  });
  const Value doc = eth::detect_in_analysis(analysis_of(motion, zone, 4.0), "t.track", catalog, nullptr);
  std::string got;
  for (const auto& d : doc["detections"])
    got += d["patternId"].get<std::string>() + "@" + json::dumps(d["startSec"]) + "-" + json::dumps(d["endSec"]) + "/" +
           json::dumps(d["score"]) + " ";
  // Detections are ordered by start time across patterns. The sequence A, B, C still matches A
  // followed by B, so its third label is not required, and the entry without id, label or type is
  // treated as a motion state named pattern.
  EXPECT_EQ(got, "seq@0.0-1.5/1.0 z@0.0-3.0/1.0 pattern@1.0-1.5/1.0 seq@2.0-3.5/1.0 pattern@3.0-3.5/1.0 ");
  EXPECT_EQ(doc["detectionCount"], 5);
  EXPECT_EQ(doc["catalogVersion"], "zorvela-behavior-pattern-catalog-v1");
  const Value& seq = doc["detections"][0];
  // The catalog's maxGapSec of 0 is replaced by 1.0, otherwise the 0.5 s gap would exclude the
  // match.
  EXPECT_EQ(json::dumps(seq["evidence"]), "[\"sequence A -> B\", \"gap 0.500s <= 1.000s\"]");
  EXPECT_EQ(seq["durationSec"], 1.5);
  EXPECT_EQ(doc["detections"][2]["patternLabel"], "pattern");
  EXPECT_EQ(doc["detections"][1]["patternLabel"], "Left");
  // The result carries a short summary of the analysis, without the episode lists.
  EXPECT_EQ(json::dumps(doc["analysis"]),
            "{\"frameCount\": 100, \"durationSec\": 4.0, \"dominantState\": \"cruise\", \"dominantZone\": null}");
  // A catalog that is not a map gives no detections and no version instead of an error.
  const Value empty = eth::detect_in_analysis(analysis_of(motion, zone, 4.0), "t", Value::array(), "x");
  EXPECT_EQ(empty["detectionCount"], 0);
  EXPECT_TRUE(empty["catalogVersion"].is_null());
}

TEST(SequenceReport, CountsProbabilitiesChainsAndReadiness) {
  // Builds 127 times a, then b, then a: 129 episodes and 128 transitions, of which 126 are a to a,
  // one a to b and one b to a.
  std::vector<std::string> states(127, "a");
  states.push_back("b");
  states.push_back("a");
  const Value report = eth::sequence_report_from_analysis(analysis_of(chain(states), {}, 0), "f.track", "t");
  EXPECT_EQ(report["episodeCount"], 129);
  EXPECT_EQ(report["transitionCount"], 128);
  EXPECT_EQ(report["uniqueTransitionCount"], 3);
  const Value& rows = report["topTransitions"];
  EXPECT_EQ(rows[0]["from"], "a");
  EXPECT_EQ(rows[0]["count"], 126);
  // Examples stop at five although this transition occurs 126 times, which keeps the report small.
  EXPECT_EQ(rows[0]["examples"].size(), 5u);
  // b -> a (1 of 1) before a -> b (1 of 128).
  EXPECT_EQ(json::dumps(rows[1]["probability"]), "1.0");
  // The divisor is the number of episodes in the from state, 128, not the 127 transitions that
  // leave it, because the last a counts too. 1 / 128 = 0.0078125 is a tie and rounds to the even
  // digit.
  EXPECT_EQ(json::dumps(rows[2]["probability"]), "0.007812");
  EXPECT_EQ(json::dumps(report["stateCounts"]), "{\"a\": 128, \"b\": 1}");
  EXPECT_EQ(report["readiness"]["status"], "ready");
  EXPECT_EQ(report["topTriplets"][0]["label"], "A -> A -> A");

  const Value small =
      eth::sequence_report_from_analysis(analysis_of(chain({"pause", "cruise", "pause"}), {}, 0), "f", "t");
  EXPECT_EQ(json::dumps(small["topTransitions"][0]["probability"]), "1.0");
  EXPECT_EQ(small["topTransitions"][0]["from"], "cruise");
  // The same divisor shows here: pause occurs twice and is left once, so the result is 1 / 2. Both
  // transitions have count 1, and the higher probability goes first.
  EXPECT_EQ(json::dumps(small["topTransitions"][1]["probability"]), "0.5");
  EXPECT_EQ(small["topTriplets"][0]["label"], "Pause -> Cruise -> Pause");

  // A label of spaces is counted as unknown instead of being dropped, so the transition into it
  // still appears. Two episodes are too few and the report is blocked.
  auto blank = chain({"cruise", " "});
  const Value two = eth::sequence_report_from_analysis(analysis_of(blank, {}, 0), "f", "t");
  EXPECT_EQ(two["readiness"]["status"], "blocked");
  EXPECT_EQ(two["topTransitions"][0]["to"], "unknown");
  EXPECT_EQ(json::dumps(two["topTransitions"][0]["examples"][0]),
            "{\"startSec\": 0.0, \"endSec\": 1.5, \"startFrame\": 1, \"endFrame\": 19}");

  // A missing path, one of spaces only and a number all give the same message, so the type is
  // checked before the text is trimmed.
  for (const Value& request :
       {Value::object(), Value::object({{"trackFile", "  "}}), Value::object({{"trackFile", 3}})})
    EXPECT_EQ(error_of([&] { eth::build_sequence_report(request); }), "trackFile is required");

  zt::TempDir dir;
  const std::string path = (dir.path() / "fish1.tracks.json").string();
  zt::write_text(path, "[]");
  const Value r = eth::build_sequence_report(Value::object({{"trackFile", " " + path + " "}}));
  // Only the last extension is removed, which leaves fish1.tracks, and the path itself is reported
  // without the surrounding spaces.
  EXPECT_EQ(r["trackId"], "fish1.tracks");
  EXPECT_EQ(r["trackFile"], path);
  EXPECT_EQ(r["episodeCount"], 0);
  EXPECT_EQ(json::dumps(r["stateCounts"]), "{}");
  // Backslashes separate folders on every platform. A leading dot does not start an extension, and
  // a trailing dot is kept as part of the name.
  EXPECT_EQ(eth::track_file_stem("C:\\data\\.hidden"), ".hidden");
  EXPECT_EQ(eth::track_file_stem("a/name."), "name.");
  EXPECT_EQ(eth::track_file_stem("plain"), "plain");
}
