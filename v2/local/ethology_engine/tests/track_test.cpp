/*
 * Checks that a track gives the same samples whichever form it is stored in and whichever way it
 * is read. Samples are turned into one text and compared whole, so a difference in a listed field
 * shows up without a check of its own. The first test writes one trajectory in several file forms.
 * The middle ones feed short texts to the in-memory reader to fix rules for records, defaults,
 * aliases and identity choice. The last takes that reader as the reference for the file readers,
 * over sound, broken and multi-megabyte texts.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "common/pyrepr.h"
#include "ethology_engine/track.h"
#include "sidepair_functions/track_storage.h"
#include "testing/support.h"

namespace eth = zorvela::ethology;
namespace sp = zorvela::sidepair;
namespace zt = zorvela::testing;
namespace stdfs = std::filesystem;
namespace json = zorvela::json;
using zorvela::json::Value;
using Literal = zorvela::pyrepr::Value;

namespace {

// An absent value becomes null, which keeps it apart from 0 or an empty text when descriptions are
// compared.
Value opt(const std::optional<double>& v) { return v ? Value(*v) : Value(nullptr); }
Value opt(const std::optional<std::string>& v) { return v ? Value(*v) : Value(nullptr); }

// Every field of every sample, for whole-list comparisons.
std::string describe(const std::vector<eth::TrackPoint>& points) {
  // Each sample becomes a list without names, so a difference in the output is located by its
  // position in the order given here.
  Value out = Value::array();
  for (const auto& p : points) {
    out.push_back(Value::array({p.frame, p.time_sec, p.x, p.y, opt(p.x_zone), opt(p.y_zone), opt(p.detection),
                                opt(p.head_x), opt(p.head_y), opt(p.tail_tip_x), opt(p.tail_tip_y),
                                Value(p.tail_points_x), Value(p.tail_points_y), opt(p.tail_points_semantics),
                                opt(p.tail_points_source), opt(p.body_axis_source), opt(p.native_pose_confidence)}));
  }
  return json::dumps(out);
}

// The samples are filled by position, in the table below and in the one-off row of the
// multi-identity document, so the order of these fields must not change.
struct Sample {
  int num;
  double time, x, y, zx, zy, hx, hy, tx, ty;
};

// Frame 4 is left out and its time skipped too, so a reader that numbered samples by position
// would give 4 where 5 is expected. Times are (num - 1) / 30.
const Sample kTrajectory[] = {
    {1, 0.0, 100.5, 40.25, 10.0, 50.0, 110.0, 40.0, 90.0, 41.0},
    {2, 1.0 / 30, 101.75, 41.0, 12.5, 52.0, 111.0, 41.0, 91.0, 42.0},
    {3, 2.0 / 30, 103.0, 42.5, 15.0, 55.5, 113.0, 42.0, 93.0, 43.0},
    {5, 4.0 / 30, 108.125, 44.0, 20.0, 60.0, 118.0, 44.0, 98.0, 45.0},
    {6, 5.0 / 30, 110.0, 44.5, 22.0, 61.0, 120.0, 44.5, 100.0, 45.5},
};

// The same sample as json_row gives, but in the written forms of a record: some numbers wrapped as
// numpy floats and others plain, and tail points as comma-separated text. The shape list and
// kinematics_valid are extra keys that the samples do not show.
Literal literal_row(const Sample& s) {
  return Literal::dict({{"num", s.num},
                        {"time", Literal::np_float(s.time)},
                        {"raw_x", Literal::np_float(s.x)},
                        {"raw_y", s.y},
                        {"x_zone", s.zx},
                        {"y_zone", Literal::np_float(s.zy)},
                        {"detection", "Fish"},
                        {"qc_status", "ok"},
                        {"head_x", s.hx},
                        {"head_y", s.hy},
                        {"tail_x", s.tx},
                        {"tail_y", s.ty},
                        {"tail_points_x", "90,95,100"},
                        {"tail_points_y", "41,42,41"},
                        {"tail_points_semantics", "body_centerline"},
                        {"tail_points_source", "tracker"},
                        {"kinematics_valid", true},
                        {"shape", Literal::list({320, 320})},
                        {"native_pose_confidence", 0.875}});
}

Value json_row(const Sample& s) {
  Value r = Value::object();
  r["num"] = s.num;
  r["time"] = s.time;
  r["raw_x"] = s.x;
  r["raw_y"] = s.y;
  r["x_zone"] = s.zx;
  r["y_zone"] = s.zy;
  r["detection"] = "Fish";
  r["qc_status"] = "ok";
  r["head_x"] = s.hx;
  r["head_y"] = s.hy;
  r["tail_x"] = s.tx;
  r["tail_y"] = s.ty;
  r["tail_points_x"] = Value::array({90, 95, 100});
  // Text, float and integer are mixed on purpose and must read as 41, 42, 41, the same as the text
  // "41,42,41" in the record form.
  r["tail_points_y"] = Value::array({"41", 42.0, 41});
  r["tail_points_semantics"] = "body_centerline";
  r["tail_points_source"] = "tracker";
  r["kinematics_valid"] = true;
  r["native_pose_confidence"] = 0.875;
  return r;
}

// The tests write to relative names such as "tracks" and "array.json", so the working directory is
// moved into a temporary folder first. TearDown runs before the members are destroyed, so the
// process has left the folder by the time dir_ goes away.
class TrackForms : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = stdfs::current_path();
    stdfs::current_path(dir_.path());
  }
  void TearDown() override { stdfs::current_path(old_); }
  zt::TempDir dir_;
  stdfs::path old_;
};

}  // namespace

TEST_F(TrackForms, EveryTrackFormReadsBackAsTheSameSamples) {
  // The row format as the real track storage writes it.
  sp::TrackStorage::path_tracks = "tracks";
  const std::string ident = sp::prepare_storage("local", "tracks", "run-1", "p1", "v1");
  sp::TrackStorage storage(ident, "p1", "v1");
  for (const auto& s : kTrajectory) storage.track_storage_add(literal_row(s));
  const auto published = storage.publish();
  // Has to stop the test on failure, because the next statement dereferences the result.
  ASSERT_TRUE(published);
  const auto from_storage = eth::load_track_points(*published);
  ASSERT_EQ(from_storage.size(), std::size(kTrajectory));
  // The stored form serves as the reference for the other forms. Since that alone would not notice
  // a mistake common to all of them, the end of the test compares one sample with literal values.
  const std::string expected = describe(from_storage);

  // Plate rows: the record text and ",\n" per row.
  std::string plate;
  for (const auto& s : kTrajectory) plate += zorvela::pyrepr::repr(literal_row(s)) + ",\n";
  zt::write_text("well_A1.track", plate);
  EXPECT_EQ(describe(eth::load_track_points("well_A1.track")), expected);

  Value rows = Value::array();
  for (const auto& s : kTrajectory) rows.push_back(json_row(s));
  zt::write_text("array.json", json::dumps(rows, json::indented(2)));
  EXPECT_EQ(describe(eth::load_track_points("array.json")), expected);

  Value object = Value::object();
  object["fps"] = 30;
  object["track_data"] = rows;
  zt::write_text("object.json", json::dumps(object));
  EXPECT_EQ(describe(eth::load_track_points("object.json")), expected);

  // The primary identity is read, not the first one.
  Value other = Value::array({json_row({1, 0.0, 1, 1, 50, 50, 0, 0, 0, 0})});
  Value multi = Value::object();
  multi["format"] = "zorvela-track-v1-multi";
  multi["primaryIdentityId"] = " fish-2 ";
  multi["identities"] = Value::array({Value::object({{"identityId", "fish-1"}, {"track_data", other}}),
                                      Value::object({{"identityId", "fish-2"}, {"track_data", rows}})});
  zt::write_text("multi.json", json::dumps(multi));
  EXPECT_EQ(describe(eth::load_track_points("multi.json")), expected);

  // The fields themselves, once.
  const auto& p = from_storage[3];
  EXPECT_EQ(p.frame, 5);
  EXPECT_EQ(p.x, 108.125);
  EXPECT_EQ(p.detection, "Fish");
  EXPECT_EQ(p.tail_tip_x, 98.0);
  EXPECT_EQ(p.tail_points_y, (std::vector<double>{41, 42, 41}));
  EXPECT_EQ(p.native_pose_confidence, 0.875);
  EXPECT_EQ(p.body_axis_source, std::nullopt);
}

TEST(TrackReading, RecordScanTakesLeftmostInnermostRecordsAndItsFields) {
  // A record here has no braces inside it: of the nested pair only the inner {'c': 2} is returned,
  // and 'd' is lost with the outer one. A line break within a record is kept, and an opening brace
  // that is not closed gives nothing.
  const auto records = eth::scan_records("x {'a': 1} {'b': {'c': 2}, 'd': 3} {'e'\n: 4} {unclosed");
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], "{'a': 1}");
  EXPECT_EQ(records[1], "{'c': 2}");
  EXPECT_EQ(records[2], "{'e'\n: 4}");

  // Numbers come out as doubles and texts keep their spaces. A repeated key takes the last value
  // but keeps its first place, so num is 13.0 and still leads. nan, wrapped or not, and the
  // overflowing 1e999 become null, whereas lists, True, None, a bare inf and .5 leave no key at
  // all.
  const Value row = eth::parse_legacy_record(
      "{'num': 12, 'time': np.float64(0.5), 'raw_x': nan, 'coord_x': 12.5, 'q': ' a b ', 'e': '', 'l': [1, 2], "
      "'ok': True, 'n': None, 'inf': inf, 'pt': .5, 'big': 1e999, 'w': np.float64(nan), 'exp': -2.5E+2, "
      "'sp':\n\t 7, 'num': 13}");
  EXPECT_EQ(json::dumps(row),
            "{\"num\": 13.0, \"time\": 0.5, \"raw_x\": null, \"coord_x\": 12.5, \"q\": \" a b \", \"e\": \"\", "
            "\"big\": null, \"w\": null, \"exp\": -250.0, \"sp\": 7.0}");
}

TEST(TrackReading, RowRulesAndDefaults) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;  // frame/time/x per sample
  };
  // Writes a sample as frame@time:x, so one string checks numbering, timing, order and which rows
  // were kept.
  auto brief = [](const std::vector<eth::TrackPoint>& pts) {
    std::string out;
    for (const auto& p : pts)
      out += std::to_string(p.frame) + "@" + json::python_float_repr(p.time_sec) + ":" + json::python_float_repr(p.x) +
             " ";
    return out;
  };
  // Without num, a row's frame is its position plus one, and dropped rows still use up a position:
  // the second and fourth rows become frames 2 and 4. Without time, it is (frame - 1) / 30 and not
  // below zero, so frames 0 and -4 both land at 0.0 and are then ordered by frame. Text that is
  // not JSON may still hold single-quoted records, as in the last case.
  const Case cases[] = {
      {"white space only", " \n\t\u00a0 ", ""},
      {"empty array", "[]", ""},
      {"empty object", "{}", ""},
      {"objects one after another", "{\"x\": 1, \"y\": 2}\n{\"x\": 3, \"y\": 4}", ""},
      {"byte-order mark before JSON", "\xEF\xBB\xBF[{\"x\": 1, \"y\": 2}]", ""},
      {"default frames count dropped rows",
       "[{\"x\": 1, \"y\": 1, \"qc_status\": \" Missing \"}, {\"x\": 2, \"y\": 2}, {\"x\": 3, \"y\": 3, \"detection\": "
       "\"NONE\"},"
       " {\"x\": 4, \"y\": 4}]",
       "2@0.03333333333333333:2.0 4@0.1:4.0 "},
      {"position 30 is one second",
       "[" +
           [] {
             std::string s;
             for (int i = 0; i < 31; ++i)
               s += std::string(i ? "," : "") + "{\"x\": " + std::to_string(i) + ", \"y\": 0}";
             return s;
           }() +
           "]",
       ""},
      {"zero and negative frames without time", "[{\"num\": 0, \"x\": 1, \"y\": 1}, {\"num\": -4, \"x\": 2, \"y\": 2}]",
       "-4@0.0:2.0 0@0.0:1.0 "},
      {"first usable position wins", "{'raw_x': nan, 'coord_x': 12.5, 'raw_y': np.float64(nan), 'y': 3}",
       "1@0.0:12.5 "},
      {"sorted by time then frame, stable",
       "[{\"num\": 5, \"time\": 1, \"x\": 1, \"y\": 0}, {\"num\": 2, \"time\": 1, \"x\": 2, \"y\": 0},"
       " {\"num\": 2, \"time\": 1, \"x\": 3, \"y\": 0}, {\"num\": 9, \"time\": 0.5, \"x\": 4, \"y\": 0}]",
       "9@0.5:4.0 2@1.0:2.0 2@1.0:3.0 5@1.0:1.0 "},
      {"booleans are no positions", "[{\"x\": true, \"y\": 1}, {\"x\": \" 7 \", \"y\": \"1e1\"}]",
       "2@0.03333333333333333:7.0 "},
      {"JSON that fails goes to the record scan", "[{'num': 3, 'x': 1, 'y': 2}", "3@0.06666666666666667:1.0 "},
  };
  for (const auto& c : cases) {
    const auto points = eth::track_points_from_content(c.text);
    // Thirty-one samples would make an unwieldy expected string, so this case checks its two ends
    // and leaves the loop round early; its empty expected text is not compared.
    if (std::string(c.name) == "position 30 is one second") {
      ASSERT_EQ(points.size(), 31u);
      EXPECT_EQ(points[0].frame, 1);
      EXPECT_EQ(points[0].time_sec, 0.0);
      EXPECT_EQ(points[30].frame, 31);
      // Exact equality holds because the time is the quotient 30 / 30. Adding up steps of 1/30
      // could miss 1.0 by a rounding error.
      EXPECT_EQ(points[30].time_sec, 1.0);
      continue;
    }
    EXPECT_EQ(brief(points), c.expected) << c.name;
  }
}

TEST(TrackReading, FieldPriorityPresenceAndIdentityChoice) {
  // One row mixes the accepted spellings of a field with values that cannot be used. The checks
  // below tell apart two rules: for some fields a bad value lets the next alias be tried, for
  // others the mere presence of the key decides.
  const auto pts = eth::track_points_from_content(
      "[{\"x\": 1, \"y\": 2, \"detection\": \" Fish \", \"headX\": 3, \"head_y\": \"4\", \"tailTipX\": 5, \"tail_y\": "
      "6,"
      " \"tail_points_x\": null, \"centerline_x\": [1, 2], \"centerline_y\": \"1 2\", \"pose_confidence\": \"0.5\","
      " \"native_pose_confidence\": \"nan\", \"tail_points_semantics\": \"  \"}]");
  ASSERT_EQ(pts.size(), 1u);
  EXPECT_EQ(pts[0].detection, "Fish");
  EXPECT_EQ(pts[0].head_x, 3.0);
  EXPECT_EQ(pts[0].head_y, 4.0);
  EXPECT_EQ(pts[0].tail_tip_x, 5.0);
  EXPECT_EQ(pts[0].tail_tip_y, 6.0);
  EXPECT_TRUE(pts[0].tail_points_x.empty());  // present but null: presence decides
  // The tail_points_y key is absent, unlike its x partner, so centerline_y is used, and its text
  // may be separated by a space.
  EXPECT_EQ(pts[0].tail_points_y, (std::vector<double>{1, 2}));
  // Here presence does not decide: the preferred native_pose_confidence holds "nan", which is no
  // usable number, so pose_confidence supplies the 0.5.
  EXPECT_EQ(pts[0].native_pose_confidence, 0.5);
  EXPECT_FALSE(pts[0].segment_start);
  // A row where the tracker broke the trajectory is kept and says so, in the
  // whole-text reading and the streamed one alike.
  const std::string broken =
      "[{\"num\": 1, \"x\": 1, \"y\": 0, \"qc_status\": \"valid\"},"
      " {\"num\": 2, \"x\": 9, \"y\": 0, \"qc_status\": \"Segment_Start\"}]";
  const auto kept = eth::track_points_from_content(broken);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_FALSE(kept[0].segment_start);
  // The status is matched without regard to case, and unlike "missing" it does not drop the row.
  EXPECT_TRUE(kept[1].segment_start);
  {
    zt::TempDir dir;
    const std::string file = (std::filesystem::path(dir.str()) / "broken.json").string();
    zt::write_text(file, broken);
    const auto streamed = eth::load_track_points(file);
    ASSERT_EQ(streamed.size(), 2u);
    EXPECT_TRUE(streamed[1].segment_start);
  }
  // A text of blanks counts as absent, not as an empty text.
  EXPECT_EQ(pts[0].tail_points_semantics, std::nullopt);

  auto xs_of = [](const std::string& text) {
    std::string out;
    for (const auto& p : eth::track_points_from_content(text)) out += json::python_float_repr(p.x) + " ";
    return out;
  };
  // Each list has one row with its own x, so the output of xs_of names the list that was chosen,
  // and an empty output means that none was.
  const std::string rows1 = "[{\"x\": 1, \"y\": 0}]", rows2 = "[{\"x\": 2, \"y\": 0}]",
                    rows3 = "[{\"x\": 3, \"y\": 0}]";
  // The named identity lacks a track_data array: the first identity that has one.
  EXPECT_EQ(xs_of("{\"format\": \"zorvela-track-v1-multi\", \"primaryIdentityId\": \"b\", \"identities\": ["
                  "{\"identityId\": \"a\", \"track_data\": " +
                  rows1 + "}, {\"identityId\": \"b\"}]}"),
            "1.0 ");
  // No usable primary id: the first identity without a usable id of its own.
  EXPECT_EQ(
      xs_of("{\"format\": \"zorvela-track-v1-multi\", \"identities\": [{\"identityId\": \"a\", \"track_data\": " +
            rows1 + "}, {\"identityId\": \" \", \"track_data\": " + rows2 + "}, {\"track_data\": " + rows3 + "}]}"),
      "2.0 ");
  // track_data at the top wins over the multi-identity form; a format that differs in case is no multi document.
  EXPECT_EQ(xs_of("{\"format\": \"zorvela-track-v1-multi\", \"track_data\": " + rows3 +
                  ", \"identities\": [{\"track_data\": " + rows1 + "}]}"),
            "3.0 ");
  EXPECT_EQ(xs_of("{\"format\": \"Zorvela-track-v1-multi\", \"identities\": [{\"track_data\": " + rows1 + "}]}"), "");
}

TEST(TrackReading, BrokenBytesAndMissingFiles) {
  // Invalid UTF-8 in a text value is replaced and reading goes on.
  const auto pts = eth::track_points_from_content("{'x': 1, 'y': 2, 'detection': 'a\xff'}");
  ASSERT_EQ(pts.size(), 1u);
  // The three bytes are U+FFFD, the replacement character. The rest of the record survives, so one
  // bad byte does not cost the sample.
  EXPECT_EQ(pts[0].detection, "a\xEF\xBF\xBD");
  zt::TempDir dir;
  // An unreadable path must throw, because an empty result already has a meaning: a text without
  // samples.
  EXPECT_THROW(eth::load_track_points((dir.path() / "missing.track").string()), std::runtime_error);
  // A folder is no empty track.
  stdfs::create_directory(dir.path() / "folder.track");
  EXPECT_THROW(eth::load_track_points((dir.path() / "folder.track").string()), std::runtime_error);
}

// A file read in pieces (only the fields a sample needs) gives the samples of
// the whole-text reading, for every document form and for the texts that the
// whole-text reading has to settle (broken bytes, trailing text, no rows).
TEST(TrackReading, FileReadInPiecesMatchesTheWholeText) {
  // The fields mix numbers, numeric text, a list and a list written as text, and the bulk object
  // is one that no sample needs. Whatever is passed as extra comes last in the object, so it can
  // repeat a key that was set before.
  auto row = [](int num, double x, const char* extra) {
    return "{\"num\": " + std::to_string(num) + ", \"time\": " + std::to_string(num / 30.0) +
           ", \"coord_x\": " + std::to_string(x) + ", \"coord_y\": 12.5, \"head_x\": 3, \"tail_x\": \"4.5\"" +
           ", \"centerline_x\": [1, 2.5], \"centerline_y\": \"[3, 4]\", \"detection\": \"Fish\"" +
           ", \"native_pose_confidence\": 0.75, \"tail_points_source\": \"pose\", \"bulk\": {\"a\": [1, 2, 3]}, " +
           "\"qc_status\": \"ok\"" + extra + "}";
  };
  auto rows = [&](int from, double x) {
    std::string out;
    // Rows 7 and 9 of the 40 repeat a key with a value that marks the row as unusable. Both ways
    // of reading have to settle the repeated key alike, or their samples differ.
    for (int k = 0; k < 40; ++k)
      out += (k ? ",\n" : "") + row(from + k, x + k,
                                    k == 7   ? ", \"qc_status\": \"missing\""
                                    : k == 9 ? ", \"detection\": \"none\""
                                             : "");
    return out;
  };
  // The three lists differ in both frame numbers and x (from 100, 300 and 50), so rows taken from
  // the wrong list cannot pass as the right ones.
  const std::string a = rows(1, 100.0), b = rows(41, 300.0), c = rows(3, 50.0);
  // With `top` set, the rows of fish_02 also stand at the top of the document. The identityQc list
  // at the end holds an object with an x that is no track row.
  auto multi = [&](bool top, const std::string& primary) {
    return std::string("{\"format\": \"zorvela-track-v1-multi\", \"primaryIdentityId\": \"") + primary + "\", " +
           (top ? "\"track_data\": [" + b + "], " : "") +
           "\"identities\": [{\"identityId\": \"fish_01\", \"track_data\": [" + a +
           "], \"qc\": {}}, {\"identityId\": \"fish_02\", \"track_data\": [" + b + "]}], \"identityQc\": [{\"x\": 1}]}";
  };
  std::vector<std::pair<std::string, std::string>> docs = {
      {"multi with its primary rows at the top", multi(true, "fish_02")},
      {"multi without them, primary named", multi(false, "fish_02")},
      {"multi without them, primary unknown", multi(false, "fish_09")},
      {"bare list", "\n [" + c + "]\n"},
      {"track_data object",
       "{\"track_data\": [" + c + "], \"identities\": [{\"identityId\": \"x\", \"track_data\": [" + a + "]}]}"},
      {"no rows", "{\"format\": \"zorvela-track-v1-multi\", \"identities\": [], \"track_data\": []}"},
      {"broken bytes in a field", "[" + row(1, 5.0, ", \"note\": \"\xff\"") + "]"},
      {"trailing text", "[" + c + "] and more {'num': 9, 'coord_x': 1, 'coord_y': 2}"},
      {"repeated rows key", "{\"track_data\": [" + a + "], \"track_data\": [" + c + "]}"},
      {"legacy rows", "[\n{'num': 1, 'coord_x': 5.0, 'coord_y': 6.0},\n{'num': 2, 'coord_x': 7.0, 'coord_y': 8.0}\n]"},
  };
  // Texts that are no JSON value, read a megabyte at a time: records and
  // characters of two and three bytes cut by the pieces' ends, bad bytes.
  std::string legacy = "{'num': 0, 'coord_x': 1, 'coord_y': 1, 'detection': '";
  // At five bytes a turn this makes a single text value of 1.25 million bytes, more than a
  // mebibyte, so the first record itself runs across the end of a piece.
  for (int k = 0; k < 250000; ++k) legacy += "\xC3\xA9\xE2\x82\xAC";  // past the first piece's end
  legacy += "'}\n";
  // Grows the text to 2.5 MiB, which takes more than two pieces. The changing number of trailing
  // spaces varies the row length, so cuts fall at different places in a row. Every third row ends
  // its text with the first two bytes of a three-byte character.
  for (int k = 0; legacy.size() < (std::size_t{5} << 19); ++k)
    legacy += "{'num': " + std::to_string(k + 1) + ", 'coord_x': " + std::to_string(k % 97) +
              ", 'coord_y': 2.5, 'detection': '" + (k % 3 ? "poisson \xC3\xA9t\xC3\xA9" : "\xE2\x82\xAC\xE2\x82") +
              "', 'tail_points_x': '[1, 2]'}" + std::string(static_cast<std::size_t>(k % 5), ' ') + "\n";
  // Two bytes in front move all the text against the piece ends, so the cuts hit other points of
  // records and characters.
  std::string shifted = "xx" + legacy, broken = legacy;
  // The middle is about 1.25 MiB in, so the bad byte lies beyond the first piece.
  broken[broken.size() / 2] = '\xff';
  // These add the borders between JSON and plain records, and contents that are no track at all.
  // The image bytes contain zeros, so that string is built with an explicit length of 20;
  // otherwise it would end at the first zero.
  docs.insert(
      docs.end(),
      {
          {"legacy text over several pieces", legacy},
          {"the same two bytes later", shifted},
          {"the same with a bad byte", broken},
          {"a record open to the end", "{'num': 1, 'coord_x': 1, 'coord_y': 2} {'num': 2, 'coord_x': 3"},
          {"wide space before JSON", "\u3000[" + c + "]"},
          {"wide space after JSON", "[" + c + "]\u00a0\n"},
          {"bad byte in JSON without rows", "{\"note\": \"\xff\", \"more\": {'num': 1, 'coord_x': 1, 'coord_y': 2}}"},
          {"byte-order mark", "\xEF\xBB\xBF[" + c + "]"},
          {"JSON without a track's form", "{\"a\": 1}"},
          {"a JSON text", "\"{'x': 1}\""},
          {"an image", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01", 20)},
          {"a table", "frame,x,y\n1,10.5,20\n"},
          {"white space", " \n\t\n"},
          {"nothing", ""},
      });
  zt::TempDir dir;
  for (const auto& [what, text] : docs) {
    const auto path = dir.path() / "t.track";
    zt::write_text(path, text);
    // The in-memory result is the reference for both file readers. No case lists expected samples,
    // so this test shows agreement only; the rules themselves are fixed by the tests above.
    const auto whole = eth::track_points_from_content(text);
    EXPECT_EQ(describe(eth::load_track_points(path.string())), describe(whole)) << what;
    const eth::TrackFileRead read = eth::read_track_file(path.string());
    // The flag is compared separately from the points, since a text can be a track and still have
    // no samples.
    EXPECT_EQ(read.holds_track, eth::holds_track(text)) << what;
    EXPECT_EQ(describe(read.points), describe(whole)) << what;
    // Two empty results would agree as well, so the larger documents must also yield a fair number
    // of samples. Above 30 leaves room for the two marked rows of the 40.
    if (what.rfind("multi", 0) == 0 || what == "bare list") {
      EXPECT_GT(whole.size(), 30u) << what;
    }
    if (what.rfind("legacy text", 0) == 0) {
      EXPECT_GT(whole.size(), 10000u) << what;
    }
  }
}
