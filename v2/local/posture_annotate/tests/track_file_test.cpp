/*
 * Checks enrichment of whole track files, from C++, from the command line and from Python. Most
 * tests write a track into a fresh temporary directory, enrich it, and compare the text or the
 * JSON read back, because layout, key order and number form must survive. Legacy record tracks and
 * JSON documents are both covered, with the summary going into the document, the manifest and the
 * returned result. The refusal cases also check that a failed run leaves its input files
 * unchanged.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "posture_annotate/enrich.h"
#include "testing/support.h"

namespace pa = zorvela::posture_annotate;
namespace zt = zorvela::testing;
namespace json = zorvela::json;

namespace {

// The keys come in the order the object holds them, so comparing these lists also checks where a
// key stands.
std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> out;
  for (auto it = v.begin(); it != v.end(); ++it) out.push_back(it.key());
  return out;
}

// With no output path set, the track itself is rewritten.
pa::EnrichFileOptions with_manifest(const std::filesystem::path& p) {
  pa::EnrichFileOptions o;
  o.manifest_path = p.string();
  return o;
}

pa::EnrichFileOptions with_output(const std::filesystem::path& p) {
  pa::EnrichFileOptions o;
  o.output_path = p.string();
  return o;
}

}  // namespace

TEST(BodyStateTrackFile, LegacyTrackIsRewrittenAsOneChunkAndTheManifestKeepsItsKeys) {
  zt::TempDir dir;
  auto track = dir / "v.track";
  // The records stand on lines of their own here; the rewritten text joins them with a comma and a
  // space and drops the line breaks.
  zt::write_text(track, "\"{'num': 1, 'x': 0, 'y': 0}\",\n\"{'num': 2, 'x': 3, 'y': 4}\",\n");
  auto manifest = dir / "v.analysis.json";
  zt::write_text(manifest, "{\"zeta\": 1, \"posture_annotate\": {\"old\": true}, \"alpha\": [1]}");
  json::Value result = pa::enrich_track_file(track.string(), with_manifest(manifest));
  EXPECT_EQ(keys_of(result),
            (std::vector<std::string>{"schema", "track_path", "output_path", "summary", "analysis_manifest_path"}));
  EXPECT_EQ(result["output_path"], track.string());
  EXPECT_EQ(
      zt::read_text(track),
      "\"{'num': 1, 'x': 0, 'y': 0}\", \"{'num': 2, 'x': 3, 'y': 4, 'heading_deg': 53.1301, 'speed_px_s': 150.0, "
      "'head_x': 5.4, 'head_y': 7.2, 'tail_tip_x': 0.6, 'tail_tip_y': 0.8, 'body_axis_source': 'motion_axis_proxy', "
      "'body_axis_confidence': 0.45, 'tail_point_count': 2}\",");
  json::Value m = json::loads(zt::read_text(manifest));
  // The old posture_annotate block is replaced where it stood, between zeta and alpha, while the
  // key that is new goes to the end.
  EXPECT_EQ(keys_of(m),
            (std::vector<std::string>{"zeta", "posture_annotate", "alpha", "body_state_enrichment_source"}));
  EXPECT_EQ(m["posture_annotate"], result["summary"]);
  EXPECT_EQ(m["body_state_enrichment_source"], "native_zorvela_tracker_postprocess");
}

TEST(BodyStateTrackFile, DocumentsKeepTheirKeysAndGainTheSummary) {
  zt::TempDir dir;
  auto track = dir / "multi.track";
  const std::string identities = "[{\"identityId\": 1, \"track_data\": [{\"num\": 1}]}]";
  // The input opens with a UTF-8 byte order mark and holds a bare NaN, which strict JSON does not
  // allow, and a letter outside ASCII. All of it has to be read, and the last two written back as
  // they were.
  zt::write_text(
      track, "\xEF\xBB\xBF{\"format\": \"zorvela-track-v1-multi\", \"identities\": " + identities +
                 ", \"track_data\": [{\"num\": 1, \"x\": 0, \"y\": 0, \"w\": NaN}, {\"num\": 2, \"x\": 3, \"y\": 4}],"
                 " \"primaryIdentityId\": 1, \"name\": \"Fisch \xC3\xBC\"}");
  // Neither parent directory exists yet; the run has to create both.
  auto out = dir / "new" / "deeper" / "out.track";
  const std::string before = zt::read_text(track);
  json::Value result = pa::enrich_track_file(track.string(), with_output(out));
  // With an output path given, the input is only read.
  EXPECT_EQ(zt::read_text(track), before);
  const std::string text = zt::read_text(out);
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.find("\"w\": NaN"), std::string::npos);
  EXPECT_NE(text.find("Fisch \xC3\xBC"), std::string::npos);
  json::Value doc = json::loads(text);
  EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"format", "identities", "track_data", "primaryIdentityId", "name",
                                                    "postureAnnotate"}));
  // The track_data inside an identity is not enriched; only the document's own list is.
  EXPECT_EQ(doc["identities"], json::loads(identities));
  EXPECT_EQ(doc["track_data"][1]["heading_deg"], 53.1301);
  // The way through Row and back must not turn the integer 1 into 1.0.
  EXPECT_TRUE(doc["track_data"][0]["num"].is_number_integer());
  EXPECT_EQ(doc["postureAnnotate"], result["summary"]);
  // A second run replaces the summary in place.
  pa::enrich_track_file(out.string());
  EXPECT_EQ(keys_of(json::loads(zt::read_text(out))), keys_of(doc));
}

// A document is read and written out a member (and an identity) at a time;
// its text must be the one the whole document makes, whatever the input's
// own layout and whatever its strings hold.
TEST(BodyStateTrackFile, DocumentsWrittenInPiecesAreTheWholeDocumentsText) {
  zt::TempDir dir;
  // The note holds brackets, braces and a comma inside a string, which a reader looking for the
  // ends of elements must not count.
  const std::string rows =
      R"([{"num": 1, "x": 0, "y": 0, "w": NaN}, {"num": 2, "x": 3, "y": 4, "note": "a, b ] } {"}])";
  // The inputs differ in where the summary goes. In the first and third it is new and follows the
  // last member. In the second it stands before the rows, so the rows are enriched once to learn
  // it and again as they are written. The third has an object under `identities` where the others
  // have a list.
  const std::vector<std::string> inputs = {
      // Compact, with brackets, braces, commas and escaped quotes inside strings and keys.
      R"({"format":"zorvela-track-v1-multi","identities":[{"identityId":"f\"1","track_data":[{"num":1,"s":"[{,}]\\"}]},)"
      R"(  {"identityId":"f2","rows":[]} ],"track_data":)" +
          rows + R"(,"k\u00e9y":{"a":[1,2.50,{}]},"n":null})",
      // Spread over lines, an empty identity list and a summary of an earlier run in the middle.
      "{\n\t\"identities\" : [ ] ,\r\n \"postureAnnotate\": {\"old\": true},\n \"track_data\" : " + rows + "\n}\n\n",
      // No identities at all.
      R"({"track_data": [{"num": 1}], "z": [[], [[]]], "identities": {"not": "a list"}})",
  };
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto track = dir / ("doc" + std::to_string(i) + ".track");
    zt::write_text(track, inputs[i]);
    const auto out = dir / ("doc" + std::to_string(i) + ".out.track");
    const json::Value result = pa::enrich_track_file(track.string(), with_output(out));
    // The expected text is made the other way round: the whole input is parsed, its rows enriched
    // in memory, and the document dumped in one go.
    json::Value expected = json::loads(inputs[i]);
    std::vector<pa::Row> read;
    for (const auto& r : expected["track_data"]) read.push_back(zorvela::pyrepr::from_json(r));
    json::Value enriched = json::Value::array();
    for (const auto& r : pa::enrich_track_rows(read).rows) enriched.push_back(zorvela::pyrepr::to_json(r));
    // Assigning to a key that exists keeps its place, and a new key goes last; the writer has to
    // arrive at the same order.
    expected["track_data"] = enriched;
    // Taken from the run itself, since the summary carries created_at and one made here could
    // differ in it.
    expected["postureAnnotate"] = result["summary"];
    EXPECT_EQ(zt::read_text(out), json::dumps(expected, json::indented(2, false))) << inputs[i];
  }
}

TEST(BodyStateTrackFile, EmptyFileIsEnrichedAsNoRows) {
  zt::TempDir dir;
  auto track = dir / "empty.track";
  zt::write_text(track, "");
  json::Value result = pa::enrich_track_file(track.string());
  EXPECT_EQ(result["summary"]["status"], "empty_track");
  // A file of no bytes is let through where " \n " is refused: there is nothing to lose, and no
  // rows serialize to an empty text.
  EXPECT_EQ(zt::read_text(track), "");
}

TEST(BodyStateTrackFile, RefusalsLeaveTrackAndManifestAsTheyWere) {
  struct Case {
    const char* name;
    std::string track;
    std::string manifest;
    // Only the fixed part is kept here, as the path is not known until the directory exists.
    std::string message;  // start of the failure, the path follows
  };
  // A track that would be enriched on its own, so each case built on it fails for what is added to
  // it or for its manifest.
  const std::string good = "\"{'num': 1, 'x': 0, 'y': 0}\",";
  // Zero rows are reported before unreadable records. Two records that both hold nan therefore
  // give the first message, while one good record beside a bad one gives the second.
  const std::vector<Case> cases = {
      {"blank", " \n ", "{\"a\": 1}", "Refusing to overwrite non-empty track with zero parsed rows: "},
      {"nan in every record", "\"{'x': nan}\", \"{'x': nan}\",", "{\"a\": 1}",
       "Refusing to overwrite non-empty track with zero parsed rows: "},
      {"document with no rows", "{\"track_data\": []}", "{\"a\": 1}",
       "Refusing to overwrite non-empty track with zero parsed rows: "},
      {"one unreadable record", good + " \"{'x': np.float64(nan)}\",", "{\"a\": 1}",
       "Refusing to overwrite track with unreadable records: "},
      {"stray brace", good + " }", "{\"a\": 1}", "Refusing to overwrite track with unreadable records: "},
      {"non-object row in a document", "{\"track_data\": [{\"num\": 1}, 3]}", "{\"a\": 1}",
       "Refusing to overwrite track with unreadable records: "},
      {"no row list", "{\"rows\": []}", "{\"a\": 1}", "JSON track artifact has no track_data list: "},
      {"manifest is a list", good, "[1, 2]", "Analysis manifest is not a readable JSON object: "},
      {"manifest is cut short", good, "{\"a\": ", "Analysis manifest is not a readable JSON object: "},
      {"manifest is not UTF-8", good, "{\"a\": \"\xFF\"}", "Analysis manifest is not a readable JSON object: "},
  };
  zt::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto track = dir / "t.track";
    auto manifest = dir / "t.analysis.json";
    // Both files are written anew for each case, because all cases share the same two names.
    zt::write_text(track, c.track);
    zt::write_text(manifest, c.manifest);
    std::string failure = zt::failure_of([&] { pa::enrich_track_file(track.string(), with_manifest(manifest)); });
    // rfind with position 0 asks whether the message starts with the word; those messages name the
    // manifest, the others the track.
    const std::string named = c.message.rfind("Analysis", 0) == 0 ? manifest.string() : track.string();
    EXPECT_EQ(failure, c.message + named);
    EXPECT_EQ(zt::read_text(track), c.track);
    EXPECT_EQ(zt::read_text(manifest), c.manifest);
    // The two inputs are the only entries, so a refused run leaves no temporary or index file
    // behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
  }
}

TEST(BodyStateTrackFile, CommandLine) {
  zt::TempDir dir;
  auto usage = zt::run_module("posture_annotate", {});
  // A missing argument is settled by the parser before main starts its own error handling, so
  // unlike the failures below it does have a status of its own.
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_NE(usage.err.find("the following arguments are required: --track"), std::string::npos) << usage.err;

  // A handled failure is told by the printed object, not by the status.
  auto missing = zt::run_module("posture_annotate", {"--track", (dir / "none.track").string()});
  EXPECT_EQ(missing.exit_code, 0);
  json::Value failed = json::loads(missing.out);
  EXPECT_EQ(keys_of(failed), (std::vector<std::string>{"schema", "status", "track_path", "error"}));
  EXPECT_EQ(failed["status"], "failed");
  // The error carries a system code, so main words it by that code and the path and does not use
  // the exception's own text.
  EXPECT_EQ(failed["error"], "[Errno 2] No such file or directory: '" + (dir / "none.track").string() + "'");
  // In Python the file system's error is Python's own, by errno.
  auto raised = zt::run_python(R"(
import sys, posture_annotate as m
for path in (sys.argv[1] + "/none.track", sys.argv[1]):
    try:
        m.load_track_rows(path)
    except OSError as e:
        print(type(e).__name__, e.errno, e.filename == path)
)",
                               {dir.path().string()});
  // The second path is the directory itself: it exists but cannot be read as a file, which gives a
  // different errno and exception type.
  EXPECT_EQ(raised.out, "FileNotFoundError 2 True\nIsADirectoryError 21 True\n") << raised.err;

  auto track = dir / "t.track";
  zt::write_text(track, "\"{'num': 1, 'x': 0, 'y': 0}\", \"{'num': 2, 'x': 0, 'y': 5}\",");
  // An empty --output counts as not given, so the track is rewritten in place. The manifest does
  // not exist yet, nor does its directory.
  auto ok = zt::run_module("posture_annotate", {"--track", track.string(), "--output=", "--manifest",
                                                (dir / "m" / "a.json").string(), "--fps-fallback", "10"});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  json::Value result = json::loads(ok.out);
  EXPECT_EQ(result["output_path"], result["track_path"]);
  EXPECT_EQ(ok.out.back(), '\n');
  // 5 px between neighbouring frames at 10 frames per second is 50 px/s, which shows that the
  // option reaches the enrichment; the default would give 150.
  EXPECT_NE(zt::read_text(track).find("'speed_px_s': 50.0"), std::string::npos);
  // A manifest made from nothing holds just the two keys this step sets.
  EXPECT_EQ(keys_of(json::loads(zt::read_text(dir / "m" / "a.json"))),
            (std::vector<std::string>{"posture_annotate", "body_state_enrichment_source"}));

  // A manifest named like the track would be saved over the enriched rows.
  auto doc = dir / "doc.track";
  const std::string doc_text = R"({"track_data": [{"num": 1, "x": 0, "y": 0}, {"num": 2, "x": 0, "y": 5}]})";
  zt::write_text(doc, doc_text);
  auto over = zt::run_module("posture_annotate", {"--track", doc.string(), "--manifest", doc.string()});
  EXPECT_EQ(over.exit_code, 0);
  EXPECT_EQ(json::loads(over.out)["error"], "manifest_path is the same file as track_path: " + doc.string());
  // The paths are compared before the track is read, so the refusal comes ahead of any write.
  EXPECT_EQ(zt::read_text(doc), doc_text);
}

TEST(BodyStateTrackFile, PythonCallersSeeTheSameRows) {
  zt::TempDir dir;
  // The tuple under pt has no JSON form; it has to come back as a tuple, not a list.
  zt::write_text(dir / "t.track", "\"{'num': 1, 'x': 0, 'y': 0, 'pt': (1, 2)}\", \"{'num': 2, 'x': 3, 'y': 4}\",");
  // Rows taken from a document are new dicts whose nested values are shared with the document, and
  // the element 3 is skipped. The script's quiet() redirects descriptors 1 and 2, not sys.stdout,
  // because native code writes to the descriptors directly. The last check wants exit code 2;
  // should main return without --track, the SystemExit raised with a text would fail that same
  // assertion.
  auto r = zt::run_python(
      "import sys, posture_annotate as p\n"
      "rows, doc = p.load_track_rows(sys.argv[1])\n"
      "assert doc is None and rows[0]['pt'] == (1, 2), rows\n"
      "import json\n"
      "open(sys.argv[1] + '.json', 'w').write(json.dumps({'track_data': [{'pts': [1, 2], 'q': {'a': 1}}, 3]}))\n"
      "drows, ddoc = p.load_track_rows(sys.argv[1] + '.json')\n"
      "first = ddoc['track_data'][0]\n"
      "assert drows == [first] and drows[0] is not first and drows[0]['pts'] is first['pts'], drows\n"
      "assert drows[0]['q'] is first['q'], drows\n"
      "out, summary = p.enrich_track_rows(rows, fps_fallback=30.0)\n"
      "assert out[1]['heading_deg'] == 53.1301 and summary['frames_with_speed'] == 1, out\n"
      "assert p.serialize_legacy_rows(rows) == open(sys.argv[1]).read().replace(',\\n', ',')\n"
      "try:\n    p.enrich_track_rows(rows, 30.0)\n    raise SystemExit('positional fps accepted')\n"
      "except TypeError:\n    pass\n"
      "res = p.enrich_track_file(sys.argv[1], output_path=sys.argv[1] + '.out')\n"
      "assert res['output_path'].endswith('.out') and p._angle_delta_degrees(0.0, 180.0) == -180.0\n"
      "import os\n"
      "def quiet():\n"
      "    kept = os.dup(1), os.dup(2)\n"
      "    null = os.open(os.devnull, os.O_WRONLY)\n"
      "    os.dup2(null, 1); os.dup2(null, 2)\n"
      "    try:\n        return p.main()\n"
      "    finally:\n        os.dup2(kept[0], 1); os.dup2(kept[1], 2)\n"
      "sys.argv = ['posture_annotate', '--track', sys.argv[1] + '.out']\n"
      "assert quiet() == 0\n"
      "sys.argv = ['posture_annotate']\n"
      "try:\n    quiet()\n    raise SystemExit('no --track accepted')\n"
      "except SystemExit as e:\n    assert e.code == 2, e.code\n"
      "print('ok')\n",
      {(dir / "t.track").string()});
  // The script prints ok as its last step, so a failed assertion leaves the output without it and
  // the error text explains why.
  EXPECT_EQ(r.out, "ok\n") << r.err;
}
