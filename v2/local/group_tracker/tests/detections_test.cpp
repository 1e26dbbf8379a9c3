// The detections reader: CSV and JSON forms, aliases, conversions, provenance.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <tuple>

#include "group_tracker/detections.h"
#include "testing/support.h"

namespace gt = zorvela::group_tracker;
namespace zt = zorvela::testing;
using gt::Value;

namespace {

Value J(const char* text) { return zorvela::json::loads(text); }

std::vector<gt::Detection> load_text(const zt::TempDir& dir, const std::string& name, const std::string& text) {
  const auto path = dir / name;
  zt::write_text(path, text);
  return gt::load_detections(path.string());
}

}  // namespace

TEST(GroupTrackerDetections, ConversionsAndAliases) {
  EXPECT_EQ(gt::to_float(Value("3,5")), 3.5);
  EXPECT_EQ(gt::to_float(Value("1,234.5"), -1.0), -1.0);
  EXPECT_EQ(gt::to_float(Value(" -2e1 ")), -20.0);
  EXPECT_EQ(gt::to_float(Value(true), 7.0), 7.0);
  EXPECT_TRUE(std::isinf(*gt::to_float(Value("inf"))));
  EXPECT_EQ(gt::to_int(Value("12.9")), 12);
  EXPECT_EQ(gt::to_int(Value("-3.7")), -3);
  EXPECT_EQ(gt::to_int(Value("1,5")), 1);
  EXPECT_EQ(gt::to_int(Value("nan"), 4), 4);
  EXPECT_EQ(gt::to_int(Value("inf"), 4), 4);
  EXPECT_EQ(gt::first_present(J(R"({"a": "", "b": " ", "c": 1})"), {"a", "b", "c"}), " ");
  EXPECT_TRUE(gt::first_present(J(R"({"a": null})"), {"a", "z"}).is_null());

  struct Case {
    const char* row;
    bool kept;
    std::int64_t frame;
    double x, y;
    std::optional<double> w, h;
    double score;
  };
  const Case cases[] = {
      {R"({"frame": "abc", "frame_id": "7", "x": "1", "y": "2"})", true, 9, 1, 2, {}, {}, 1.0},
      // An infinite frame is no frame number: the ordinal, as for NaN.
      {R"({"frame": "inf", "x": "1", "y": "2"})", true, 9, 1, 2, {}, {}, 1.0},
      {R"({"frame_id": "-Infinity", "x": "1", "y": "2"})", true, 9, 1, 2, {}, {}, 1.0},
      {R"({"frame_idx": "12.9", "cx": "3,25", "centroid_y": "4"})", true, 12, 3.25, 4, {}, {}, 1.0},
      {R"({"n": "2", "center_x": "1", "coord_y": "2", "width": "3", "bbox_height": "5", "conf": "1.7"})", true, 2, 1, 2,
       3, 5, 1.0},
      {R"({"x1": "10", "y1": "20", "x2": "30", "y2": "60"})", true, 9, 20, 40, 20, 40, 1.0},
      {R"({"xmin": "10", "ymin": "20", "xmax": "5", "ymax": "60"})", true, 9, 10, 40, 0, 40, 1.0},
      {R"({"x": "1", "y": "2", "x2": "30", "y2": "60"})", true, 9, 1, 2, {}, {}, 1.0},
      {R"({"x": "100", "bbox_x": "10", "bbox_y": "20", "bbox_width": "4", "bbox_height": "6"})", true, 9, 12, 23, 4, 6,
       1.0},
      {R"({"x": "abc", "cx": "10", "y": "2"})", false, 0, 0, 0, {}, {}, 0},
      {R"({"left": "1", "top": "1", "w": "3"})", false, 0, 0, 0, {}, {}, 0},
      {R"({"x": "nan", "y": "2"})", false, 0, 0, 0, {}, {}, 0},
      {R"({"x": "1", "y": "-inf"})", false, 0, 0, 0, {}, {}, 0},
      {R"({"x": "1", "y": "2", "w": "nan", "h": "inf"})", true, 9, 1, 2, {}, {}, 1.0},
      {R"({"x": "1", "y": "2", "score": "-0.2"})", true, 9, 1, 2, {}, {}, 0.0},
      {R"({"x": "1", "y": "2", "confidence": "nan"})", true, 9, 1, 2, {}, {}, 1.0},
      {R"({"x": "1", "y": "2", "accuracy": "high"})", true, 9, 1, 2, {}, {}, 1.0},
  };
  for (const auto& c : cases) {
    auto d = gt::normalize_detection_row(J(c.row), 9);
    ASSERT_EQ(d.has_value(), c.kept) << c.row;
    if (!d) continue;
    EXPECT_EQ(d->frame, c.frame) << c.row;
    EXPECT_EQ(d->x, c.x) << c.row;
    EXPECT_EQ(d->y, c.y) << c.row;
    EXPECT_EQ(d->width, c.w) << c.row;
    EXPECT_EQ(d->height, c.h) << c.row;
    EXPECT_EQ(d->score, c.score) << c.row;
    EXPECT_EQ(d->raw, J(c.row));
  }

  auto app = [](const char* row) -> std::optional<std::vector<double>> {
    const auto a = gt::normalize_detection_row(J(row), 1)->appearance;
    if (!a) return std::nullopt;
    return a->values();
  };
  EXPECT_EQ(app(R"({"x": 1, "y": 1, "appearance_json": "[0.1,0.2]", "mean_gray": "9"})"),
            (std::vector<double>{0.1, 0.2}));
  EXPECT_EQ(app(R"({"x": 1, "y": 1, "appearance_json": "[true, \"0.5\"]"})"), (std::vector<double>{1.0, 0.5}));
  for (const char* broken : {"[]", "{}", "7", "[1,null]", "not json", "[\"1,5\"]"}) {
    Value row =
        J(R"({"x": 1, "y": 1, "mean_gray": "128", "std_gray": "", "mean_r": "0.5", "mean_g": "1.0", "mean_b": "255"})");
    row["appearance_json"] = broken;
    EXPECT_EQ(gt::normalize_detection_row(row, 1)->appearance->values(),
              (std::vector<double>{128 / 255.0, 0.5, 1.0, 1.0}))
        << broken;
  }
  // Embeddings as the detections file writes them are read without the JSON
  // reader; every text, of that form or near it, gives the values the JSON
  // reader gives, to the bit, or the colour columns where it gives none.
  const Value colours = J(R"({"x": 1, "y": 1, "mean_gray": "51"})");
  for (const char* text : {"[0.1234567,-0.0000001,1e-07,-2.5e+20,0.0,-0.0]",
                           "[1.7976931348623157e+308,5e-324,2.2250738585072014e-308]",
                           "[0.30000000000000004,123456789.12345679,1E+2,1e2,3.0E-2]",
                           "[5.12e-05,-9.99e-05,1e-07,-3e-06,1.2E-5,-0e-07,4.5e+3,7e22,1e-22,1.5e-23,8e23]",
                           "[123456789012345e-10,1234567890123456e-5,9.999999999999999e-5,1e-022,1e-999]",
                           "[5e-0,5e+00,1e-,1e+]",
                           "[1.5e-05x]",
                           "[1e--5]",
                           "[1.e-5]",
                           "[1,2.5]",
                           "[0.5, 0.25]",
                           "[ 0.5]",
                           "[NaN,0.5]",
                           "[Infinity]",
                           "[1e400]",
                           "[01.5]",
                           "[.5]",
                           "[1.]",
                           "[-]",
                           "[1.5,]",
                           "[,1.5]",
                           "[1.5]]",
                           "[[1.5]]",
                           "[0.5e]",
                           "[0x1p3]",
                           "[+0.5]",
                           "[0.5]x"}) {
    Value row = colours;
    row["appearance_json"] = text;
    std::vector<double> want;
    try {
      const Value parsed = zorvela::json::loads(text);
      for (const Value& e : parsed) want.push_back(e.get<double>());
    } catch (const std::exception&) {
      want = {51 / 255.0};
    }
    if (want.empty()) want = {51 / 255.0};
    const auto got = gt::normalize_detection_row(row, 1)->appearance;
    ASSERT_TRUE(got) << text;
    ASSERT_EQ(got->size(), want.size()) << text;
    const std::vector<double> values = got->values();
    for (std::size_t i = 0; i < want.size(); ++i) {
      if (std::isnan(want[i])) {
        EXPECT_TRUE(std::isnan(values[i])) << text;
        continue;
      }
      EXPECT_EQ(std::memcmp(&values[i], &want[i], sizeof(double)), 0) << text << " value " << i;
    }
  }
  // The identity runtime's seven decimals are held in 4 bytes a value, read
  // back as the same doubles; any other list as it is.
  const std::pair<const char*, bool> held[] = {
      {"[0.1234567,-0.0000001,1e-07,0.0,-0.5,-0.9999999,0.25]", true},
      {"[199.9999999,-3.1415927]", true},
      {"[0.5,-0.0,-1e-07,0.0]", true},
      {"[0.30000000000000004,0.5]", false},
      {"[0.12345678]", false},
      {"[250.5]", false},
  };
  for (const auto& [text, compact] : held) {
    Value row = colours;
    row["appearance_json"] = text;
    const auto got = gt::normalize_detection_row(row, 1)->appearance;
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(got->compact(), compact) << text;
    std::vector<double> want;
    for (const Value& e : zorvela::json::loads(text)) want.push_back(e.get<double>());
    ASSERT_EQ(got->size(), want.size()) << text;
    for (std::size_t i = 0; i < want.size(); ++i) {
      const double v = (*got)[i];
      EXPECT_EQ(std::memcmp(&v, &want[i], sizeof(double)), 0) << text << " value " << i;
    }
  }
  EXPECT_EQ(app(R"({"x": 1, "y": 1, "appearance_json": [0.25, 1]})"), (std::vector<double>{0.25, 1.0}));
  EXPECT_FALSE(app(R"({"x": 1, "y": 1, "appearance_json": [0.25, "1"]})"));
  EXPECT_FALSE(app(R"({"x": 1, "y": 1})"));
}

TEST(GroupTrackerDetections, FilesInEveryForm) {
  zt::TempDir dir;
  // Byte-order mark, CRLF, a quoted line break and a quoted comma, an empty
  // line, a short record, a duplicate column, a decimal comma.
  const std::string csv =
      "\xEF\xBB\xBF"
      "frame,x,y,note,x\r\n"
      "3,10,5,\"two\nlines, here\",11\r\n"
      "\r\n"
      "1,7,7,,\"3,25\"\n"
      "2,1,1\n"
      "1,2,7,\"say \"\"hi\"\"\",2\n";
  auto rows = load_text(dir, "clip.detections.csv", csv);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].frame, 1);
  EXPECT_EQ(rows[0].x, 2.0);  // the later "x" column wins
  EXPECT_EQ(rows[0].raw["note"], "say \"hi\"");
  EXPECT_EQ(rows[1].x, 3.25);
  EXPECT_EQ(rows[1].raw["note"], "");
  // "2,1,1" is short: its second "x" is null and, being later, wins: no centre.
  EXPECT_EQ(rows[2].raw["note"], "two\nlines, here");
  EXPECT_EQ(rows[2].x, 11.0);

  // No frame column: the ordinals, empty lines not counted; ties keep file order.
  auto ordinals = load_text(dir, "plain.csv", "x,y,tag\n5,5,a\n\n5,5,b\n1,1,c\n");
  ASSERT_EQ(ordinals.size(), 3u);
  EXPECT_EQ(ordinals[0].frame, 1);
  EXPECT_EQ(ordinals[1].raw["tag"], "b");
  EXPECT_EQ(ordinals[1].frame, 2);
  EXPECT_EQ(ordinals[2].frame, 3);
  EXPECT_TRUE(load_text(dir, "header.csv", "frame,x,y\n").empty());
  EXPECT_TRUE(load_text(dir, "empty.csv", "").empty());

  // The colour statistics of school mode in place of an appearance vector.
  auto colour =
      load_text(dir, "school.csv", "frame,x,y,mean_gray,std_gray,mean_r,mean_g,mean_b\n0,1,1,51,0.5,,255,1\n");
  EXPECT_EQ(colour[0].appearance->values(), (std::vector<double>{0.2, 0.5, 1.0, 1.0}));

  // Only the last suffix counts, in any letter case.
  const std::string json_rows = R"([{"frame": 2, "x": 1, "y": 1}, 5, {"x": 0, "y": 0}])";
  EXPECT_EQ(load_text(dir, "detections.json.bak", "frame,x,y\n1,2,3\n").size(), 1u);
  EXPECT_TRUE(load_text(dir, "rows.json.bak", json_rows).empty());  // CSV without a usable column
  auto upper = load_text(dir, "detections.JSON", json_rows);
  ASSERT_EQ(upper.size(), 2u);
  EXPECT_EQ(upper[1].frame, 3);  // the ordinal, the number counted
  EXPECT_EQ(load_text(dir, "a.json", R"({"detections": [], "rows": [{"x": 1, "y": 1}]})").size(), 1u);
  EXPECT_EQ(load_text(dir, "b.json", R"({"detections": {"x": 1}, "rows": [{"x": 1, "y": 1}]})").size(), 0u);
  EXPECT_EQ(load_text(dir, "c.json", R"({"track_data": [{"x": 1, "y": 1}, {"x": 2, "y": 2}]})").size(), 2u);
  EXPECT_EQ(load_text(dir, "d.json", "7").size(), 0u);

  struct Bad {
    std::string name, text, message;
  };
  const Bad bad[] = {
      {"bom.json", "\xEF\xBB\xBF" + json_rows, "byte-order mark"},
      {"broken.json", "[{\"x\": 1,", "is not valid JSON"},
      {"latin1.csv", "x,y,name\n1,1,Becken \xFC\n", "not valid UTF-8"},
  };
  for (const auto& b : bad) {
    try {
      load_text(dir, b.name, b.text);
      ADD_FAILURE() << b.name;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(gt::load_detections((dir / "missing.csv").string()), std::runtime_error);
}

// An embedding's values read as the general reader reads them, bit for bit,
// whether short plain decimals or not: the runtime's seven decimals, their
// signs and zeros, the most digits read directly and one more, exponents,
// and values nearest a halfway point between two doubles.
TEST(GroupTrackerDetections, EmbeddingValuesReadAsTheGeneralReaderReadsThem) {
  zt::TempDir dir;
  const std::vector<std::string> values{"0.0063255",
                                        "-0.0063255",
                                        "0.0",
                                        "-0.0",
                                        "1.5",
                                        "-123.4567891",
                                        "0.1",
                                        "0.3",
                                        "9.999999",
                                        "12345678.9012345",
                                        "-99999999999999.9",
                                        "123456789.01234567",
                                        "0.30000000000000004",
                                        "2.93e-05",
                                        "-1.9E+2",
                                        "1e-7",
                                        "0.000000000000001",
                                        "4503599627370.497"};
  std::string list = "[";
  for (std::size_t i = 0; i < values.size(); ++i) list += (i ? "," : "") + values[i];
  list += "]";
  const auto rows = load_text(dir, "values.detections.csv", "frame,x,y,appearance_json\n1,2,3,\"" + list + "\"\n");
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_TRUE(rows[0].appearance);
  const std::vector<double> got = rows[0].appearance->values();
  ASSERT_EQ(got.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    double want = 0;
    std::from_chars(values[i].data(), values[i].data() + values[i].size(), want);
    EXPECT_EQ(std::memcmp(&got[i], &want, sizeof want), 0) << values[i] << " read as " << got[i];
  }
  // Forms JSON does not allow stay refused, as before: the row keeps no embedding from them.
  for (const std::string bad : {"[01.5]", "[1.]", "[.5]", "[+1.5]", "[1.5.2]"}) {
    const auto refused = load_text(dir, "bad.detections.csv", "frame,x,y,appearance_json\n1,2,3,\"" + bad + "\"\n");
    ASSERT_EQ(refused.size(), 1u) << bad;
    EXPECT_FALSE(refused[0].appearance) << bad;
  }
}

// A long file's embeddings are read ahead of its rows, side by side: every
// row still gets its own, as it gets it read alone, in each form the reader
// knows (plain, spaced or integer lists, broken text, none, a short record
// that falls back on its colour columns), across batches and lanes.
TEST(GroupTrackerDetections, EmbeddingsReadAheadAreEachRowsOwn) {
  zt::TempDir dir;
  const std::string header = "frame,x,y,mean_gray,appearance_json";
  std::string text = header + "\n";
  std::vector<Value> rows;
  for (int k = 0; k < 2600; ++k) {
    const std::string v = std::to_string(k) + "." + std::to_string(k % 7 + 1);
    const std::string forms[] = {
        "[" + v + ",0.25,-1.5]", "[" + v + ", 2]", "[" + std::to_string(k) + ",3]", "[" + v + ",", "", "-"};
    const std::string& form = forms[k % 6];
    const std::string gray = std::to_string(k % 200);
    Value row = Value::object();
    row["frame"] = std::to_string(k / 14 + 1);
    row["x"] = std::to_string(k);
    row["y"] = "4";
    row["mean_gray"] = gray;
    if (form == "-") {
      text += row["frame"].get<std::string>() + "," + std::to_string(k) + ",4," + gray + "\n";
      row["appearance_json"] = nullptr;
    } else {
      text += row["frame"].get<std::string>() + "," + std::to_string(k) + ",4," + gray + ",\"" + form + "\"\n";
      row["appearance_json"] = form;
    }
    rows.push_back(std::move(row));
  }
  const auto read = load_text(dir, "long.detections.csv", text);
  ASSERT_EQ(read.size(), rows.size());
  for (const auto& d : read) {
    const auto k = static_cast<std::size_t>(d.x);
    const auto alone = gt::normalize_detection_row(rows.at(k), std::int64_t(k) + 1);
    ASSERT_TRUE(alone && alone->appearance && d.appearance) << k;
    EXPECT_EQ(d.appearance->values(), alone->appearance->values()) << k;
  }
}

// The record reader takes runs of plain and quoted text at once; every turn
// of quoting still splits as one character at a time would.
TEST(GroupTrackerDetections, RecordsAcrossQuotingTurns) {
  using Records = std::vector<std::vector<std::string>>;
  const std::pair<std::string, Records> cases[] = {
      {"a,\"b\"c,d\n", {{"a", "bc", "d"}}},         // text after a closing quote
      {"a\"b,c\n", {{"a\"b", "c"}}},                // a quote inside a plain field
      {"x,\"open\nstill", {{"x", "open\nstill"}}},  // a quote left open at the end
      {"\"\"\n", {{""}}},
      {"\"", {{""}}},
      {"a\rb\r\nc", {{"a"}, {"b"}, {"c"}}},
      {",,\n", {{"", "", ""}}},
      {"\"q\"\"\",z", {{"q\"", "z"}}},
      {"\"a\"\"b\"x\"y\",\"\n\"", {{"a\"bx\"y\"", "\n"}}},
      {"a,\"b\"\"\"", {{"a", "b\""}}},
      {"1,\"[1.5,2]\",3\r\n4,\"\",5\r\n", {{"1", "[1.5,2]", "3"}, {"4", "", "5"}}},
      {"a,b,\n\n\nc", {{"a", "b", ""}, {"c"}}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(gt::parse_csv_records(text), want) << text;
}

TEST(GroupTrackerDetections, DetectorProvenance) {
  gt::Detection d;
  d.raw = J(
      R"({"detector_validated_scope": "reviewed", "detector_tile_size": "512", "detector_nms_iou": "n/a", "detector_tile_overlap": "inf",
                "detector_validation_warning_code": "other", "detector_model_id": 7, "detector_kind": 1.5,
                "detector_runtime_device": true})");
  EXPECT_EQ(zorvela::json::dumps(gt::detector_provenance_from_detection(d)),
            R"({"detector_model_id": "7", "detector_kind": "1.5", "detector_tile_size": 512.0, )"
            R"("detector_runtime_device": "True", "detector_validated_scope": "multi_fish_unvalidated", )"
            R"("detector_validation_warning_code": "other"})");
  d.raw = Value::object();
  EXPECT_EQ(
      zorvela::json::dumps(gt::detector_provenance_from_detection(d)),
      R"({"detector_validated_scope": "multi_fish_unvalidated", "detector_validation_warning_code": "multi_fish_detection_not_validated"})");
  EXPECT_EQ(gt::DETECTOR_PROVENANCE_FIELDS.size(), 28u);
  EXPECT_EQ(gt::NUMERIC_DETECTOR_PROVENANCE_FIELDS.size(), 12u);
}

// A file longer than the reader takes at once, its rows made side by side:
// every row keeps its own values and its place, a row without a frame gets
// the number of records before it, rows without a centre drop out, and rows
// of one detector share one set of columns, a new set where it changes.
TEST(GroupTrackerDetections, LongFilesReadAsTheirRowsInOrder) {
  zt::TempDir dir;
  constexpr int kRecords = 5000;
  std::string csv = "frame,x,y,score,appearance_json,detector_model_id\n";
  auto model_of = [](int k) { return "m" + std::to_string(k / 1700); };
  for (int k = 1; k <= kRecords; ++k) {
    csv += (k % 7 == 0 ? std::string() : std::to_string(k)) + ",";
    csv += (k % 11 == 0 ? std::string() : std::to_string(0.5 * k)) + ",2,0.9,";
    csv += "\"[" + std::to_string(k) + ".25,-0.5]\"," + model_of(k) + "\n";
    if (k % 1000 == 0) csv += "\n";  // empty lines are no records
  }
  const auto rows = load_text(dir, "long.detections.csv", csv);
  std::size_t i = 0;
  const Value* previous_columns = nullptr;
  std::string previous_model;
  for (int k = 1; k <= kRecords; ++k) {
    if (k % 11 == 0) continue;
    ASSERT_LT(i, rows.size());
    const gt::Detection& d = rows[i++];
    ASSERT_EQ(d.frame, k);
    EXPECT_EQ(d.x, 0.5 * k);
    ASSERT_TRUE(d.appearance);
    EXPECT_EQ(d.appearance->values(), (std::vector<double>{k + 0.25, -0.5})) << k;
    ASSERT_TRUE(d.columns);
    EXPECT_EQ((*d.columns)["detector_model_id"], model_of(k));
    EXPECT_EQ(d.columns.get() == previous_columns, model_of(k) == previous_model) << k;
    previous_columns = d.columns.get();
    previous_model = model_of(k);
  }
  EXPECT_EQ(i, rows.size());
}

// A sidecar longer than the reader's pieces (4 MiB) reads as the same
// detections as its whole text does, with a piece's end falling between the
// two characters of a "\r\n", inside a doubled quote and inside a character
// of two bytes; its embeddings at seven decimals are held compact and give
// back the values of their text.
TEST(GroupTrackerDetections, SidecarReadInPiecesMatchesItsWholeText) {
  constexpr std::size_t kPiece = std::size_t{4} << 20;
  auto record = [](int k, const std::string& pad) {
    std::string embedding = "\"[";
    for (int i = 0; i < 256; ++i) {
      const double v = std::round(std::sin(k * 0.37 + i * 0.11) * 0.3 * 1e7) / 1e7;
      if (i) embedding += ',';
      embedding += zorvela::json::python_float_repr(v);
    }
    embedding += "]\"";
    return std::to_string(k / 8 + 1) + "," + std::to_string(10.0 + (k % 8) * 40.5) + "," +
           std::to_string(20.25 + k % 5) + ",0.9," + embedding + ",zfd,\"t\xC3\xA9 \"\"" + pad + "\"\"\"\r\n";
  };
  // Each case: the text, whose pad is grown until the byte before the first
  // piece's end is the one named.
  const std::pair<const char*, std::string> cuts[] = {
      {"\\r\\n", "\r"}, {"doubled quote", "\"\""}, {"two-byte character", "\xC3"}};
  zt::TempDir dir;
  for (const auto& [what, marker] : cuts) {
    auto text_with = [&](std::size_t pad) {
      std::string text = "frame,x,y,score,appearance_json,detector_model_id,tag\r\n" + record(0, std::string(pad, 'p'));
      for (int k = 1; text.size() < 2 * kPiece + 1000; ++k) text += record(k, "");
      return text;
    };
    // The pad moves everything after it: the last place of the marker before
    // the piece's end is moved onto it.
    const std::size_t at = kPiece - 1;
    const std::string plain = text_with(0);
    std::size_t q = plain.rfind(marker, at);
    while (q != std::string::npos && marker == "\"\"" && plain[q - 1] == '"') q = plain.rfind(marker, q - 1);
    ASSERT_NE(q, std::string::npos) << what;
    const std::string text = text_with(at - q);
    ASSERT_EQ(text.compare(at, marker.size(), marker), 0) << what;
    const auto path = dir / "long.detections.csv";
    zt::write_text(path, text);
    const auto got = gt::load_detections(path.string());
    // The whole text, its records made rows one by one.
    const auto records = gt::parse_csv_records(text);
    std::vector<gt::Detection> want;
    for (std::size_t r = 1; r < records.size(); ++r) {
      Value row = Value::object();
      for (std::size_t c = 0; c < records[0].size(); ++c)
        row[records[0][c]] = c < records[r].size() ? Value(records[r][c]) : Value();
      if (auto d = gt::normalize_detection_row(row, static_cast<std::int64_t>(r))) want.push_back(std::move(*d));
    }
    std::stable_sort(want.begin(), want.end(), [](const gt::Detection& a, const gt::Detection& b) {
      if (a.frame != b.frame) return a.frame < b.frame;
      if (a.x != b.x) return a.x < b.x;
      return a.y < b.y;
    });
    ASSERT_EQ(got.size(), want.size()) << what;
    ASSERT_GT(got.size(), 3000u) << what;
    for (std::size_t i = 0; i < got.size(); ++i) {
      // The row as read, less the embedding's text, which is held as its values.
      Value read = want[i].row();
      read.erase("appearance_json");
      const Value kept = got[i].row();
      ASSERT_EQ(kept.size(), read.size()) << what << " detection " << i;
      for (auto it = read.begin(); it != read.end(); ++it) ASSERT_EQ(kept.at(it.key()), it.value()) << it.key();
      EXPECT_EQ(got[i].frame, want[i].frame);
      EXPECT_EQ(got[i].x, want[i].x);
      ASSERT_TRUE(got[i].appearance && want[i].appearance) << what;
      EXPECT_TRUE(got[i].appearance->compact()) << what << " detection " << i;
      const std::vector<double> a = got[i].appearance->values(), b = want[i].appearance->values();
      ASSERT_EQ(a.size(), 256u);
      ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(double)), 0) << what << " detection " << i;
    }
  }
}

// What the reader hands Python keeps each row whole: the detector columns and
// the embedding's text stay in the row, in the file's order.
TEST(GroupTrackerDetections, PythonRowsKeepEveryColumnInOrder) {
  zt::TempDir dir;
  zt::write_text(dir / "d.csv",
                 "frame,detector_model_id,x,y,appearance_json,note\n1,m1,3,4,\"[0.5, 0.25]\",a\n2,m1,5,6,,b\n");
  zt::write_text(
      dir / "d.json",
      R"([{"frame": 1, "detector_model_id": "m1", "x": 3, "y": 4, "appearance_json": "[0.5]", "note": "a"}])");
  auto r = zt::run_python(R"(
import os, sys
import group_tracker as g
for name in ("d.csv", "d.json"):
    for d in g.load_detections(os.path.join(sys.argv[1], name)):
        print(name, list(d.raw.items()), d.appearance)
)",
                          {dir.path().string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "d.csv [('frame', '1'), ('detector_model_id', 'm1'), ('x', '3'), ('y', '4'), ('appearance_json', '[0.5, "
            "0.25]'), ('note', 'a')] (0.5, 0.25)\n"
            "d.csv [('frame', '2'), ('detector_model_id', 'm1'), ('x', '5'), ('y', '6'), ('appearance_json', ''), "
            "('note', 'b')] None\n"
            "d.json [('frame', 1), ('detector_model_id', 'm1'), ('x', 3), ('y', 4), ('appearance_json', '[0.5]'), "
            "('note', 'a')] (0.5,)\n");
}

// A detections file that cannot be opened, or whose bytes are no UTF-8, fails
// from Python as open() and its decoder fail on it, in the reader and in the
// run that links it.
TEST(GroupTrackerDetections, UnreadableFilesFailFromPythonAsOpenDoes) {
  zt::TempDir dir;
  zt::write_text(dir / "latin1.csv",
                 "\xEF\xBB\xBF"
                 "frame,x,y,name\n1,1,1,Becken \xFC\n");
  zt::write_text(dir / "latin1.json", "[{\"x\": 1, \"y\": 1, \"name\": \"Becken \xFC\"}]");
  std::filesystem::create_directory(dir / "folder.csv");
  auto r = zt::run_python(R"(
import os, sys
import group_tracker as g

def failure(call):
    try:
        call()
    except Exception as e:
        return type(e).__name__, str(e)
    return None

def opened(path, encoding):
    with open(path, encoding=encoding) as f:
        f.read()

base = sys.argv[1]
for name, encoding in (("missing.csv", "utf-8-sig"), ("missing.json", "utf-8"), ("folder.csv", "utf-8-sig"),
                       ("latin1.csv", "utf-8-sig"), ("latin1.json", "utf-8")):
    path = os.path.join(base, name)
    ours = failure(lambda: g.load_detections(path))
    linked = failure(lambda: g.run_native_school_tracking_from_detections(
        detections_path=path, output_track_path=os.path.join(base, "out.track"), project_id="p", video_id="v"))
    print(name, ours[0], ours == failure(lambda: opened(path, encoding)), linked == ours)
print(os.path.exists(os.path.join(base, "out.track")))
)",
                          {dir.path().string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "missing.csv FileNotFoundError True True\n"
            "missing.json FileNotFoundError True True\n"
            "folder.csv IsADirectoryError True True\n"
            "latin1.csv UnicodeDecodeError True True\n"
            "latin1.json UnicodeDecodeError True True\n"
            "False\n");
}

// The records every stage shares, built from Python as the stages build them.
TEST(GroupTrackerRecords, BuiltFromPythonWithTheirDefaults) {
  auto r = zt::run_python(R"(
import group_tracker as g
c = g.SchoolTrackingConfig()
print(c.expected_animal_count, c.fps, c.max_assignment_distance_px, c.track_buffer_frames,
      c.max_prediction_horizon_frames, c.velocity_weight, c.distance_weight, c.size_weight, c.confidence_weight,
      c.appearance_weight, c.velocity_smoothing, c.ambiguous_velocity_smoothing_factor, c.occlusion_distance_px,
      c.occlusion_lock_frames, c.missed_assignment_cost, c.ambiguity_cost_margin, c.anti_swap_window_frames,
      c.anti_swap_alignment_margin, c.min_detection_score)
print(c == g.SchoolTrackingConfig(), c == g.SchoolTrackingConfig(fps=25), g.SchoolTrackingConfig(fps=-1).fps)
d = g.Detection(3, 1.0, 2.0, width=4, height=5)
e = g.Detection(frame=4, x=0, y=0, width=0, height=5)
print(d.area, e.area, d.score, d.appearance, d.raw, g.Detection(1, 0, 0, appearance=[0.5, 0.25]).appearance)
# Detections are values: equal when every field is.
same = g.Detection(3, 1.0, 2.0, width=4.0, height=5.0)
print(d == same, d != same, d == g.Detection(3, 1.0, 2.0, width=4, height=5, score=0.5),
      g.Detection(1, 0, 0, appearance=[1]) == g.Detection(1, 0, 0, appearance=[1.0]),
      g.Detection(1, 0, 0, raw={"a": 1}) == g.Detection(1, 0, 0), d == (3, 1.0, 2.0))
t = g.TrackState("fish_01", 10, 10, 100.0, 50.0, vx=2.0, vy=-1.0, width=3, height=4)
print(t.predicted_center(13), t.predicted_center(20, 4), t.predicted_center(5), t.predicted_center(20, 0), t.area)
u = g.TrackState(identity_id="fish_02", started_frame=1, last_frame=1, x=0, y=0)
u.swap_risk_frames = {4, 4, 5}
u.x = 7
print(u.vx, u.score, u.missed_frames, u.width, u.appearance, u.x, t.rows, t.assignment_costs, t.swap_risk_frames,
      sorted(u.swap_risk_frames), u.occlusion_locked_until_frame)
print(len(g._NUMERIC_DETECTOR_PROVENANCE_FIELDS), g._NUMERIC_DETECTOR_PROVENANCE_FIELDS <= set(g.DETECTOR_PROVENANCE_FIELDS))
# The linker itself, its arguments by position, the default settings without a config.
dets = [g.Detection(0, 10.0, 10.0), g.Detection(1, 11.0, 10.0)]
doc = g.link_school_detections_to_tracks(dets, "p", "v")
slow = g.link_school_detections_to_tracks(dets, "p", "v", None, g.SchoolTrackingConfig(fps=10.0))
print(doc["format"], [e["identityId"] for e in doc["identities"]], [r["time"] for r in doc["track_data"]],
      [r["time"] for r in slow["track_data"]], len(dets))
# The top-level rows are the primary identity's own list; each QC block is computed twice, equal.
print(doc["track_data"] is doc["identities"][0]["track_data"], doc["identityQc"][0] == doc["identities"][0]["qc"],
      doc["identityQc"][0] is doc["identities"][0]["qc"], g.link_school_detections_to_tracks([], "p", "v")["track_data"])
for name, call in [("config field set", lambda: setattr(c, "fps", 2.0)), ("detection field set", lambda: setattr(d, "x", 2.0)),
                   ("area set", lambda: setattr(t, "area", 2.0))]:
    try:
        call()
        print(name, "ran")
    except AttributeError:
        print(name, "refused")
for name, call in [("config by position", lambda: g.SchoolTrackingConfig(3)), ("track without y", lambda: g.TrackState("a", 1, 1, 0))]:
    try:
        call()
        print(name, "ran")
    except TypeError:
        print(name, "refused")
# Fields keep what they are given; the link converts them when it reads them.
odd = g.Detection("7", "1.5", 2, width="3", raw=None)
print(odd.frame, odd.x, odd.y, odd.width, odd.raw, g.SchoolTrackingConfig(fps="fast").fps,
      g.Detection(1, 0, 0).raw is not g.Detection(1, 0, 0).raw, g.TrackState("a", 1, 1, 0, 0, rows=None).rows)
for name, call in [("text frame", lambda: g.link_school_detections_to_tracks([odd], "p", "v")),
                   ("text x", lambda: g.link_school_detections_to_tracks([g.Detection(0, "left", 1)], "p", "v")),
                   ("text fps", lambda: g.link_school_detections_to_tracks(dets, "p", "v", None, g.SchoolTrackingConfig(fps="fast"))),
                   ("float frame", lambda: g.TrackState("a", 1, 1, 0, 0).predicted_center(2.5)),
                   ("raw not a mapping", lambda: g.link_school_detections_to_tracks([g.Detection(0, 1, 1, raw=[1])], "p", "v"))]:
    try:
        call()
        print(name, "ran")
    except (TypeError, ValueError) as e:
        print(name, type(e).__name__, e)
)");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "None 30.0 120.0 90 4 0.34 0.5 0.08 0.08 0.1 0.45 0.18 24.0 12 0.82 0.08 5 0.35 0.0\n"
            "True False -1\n"
            "20.0 None 1.0 None {} [0.5, 0.25]\n"
            "True False False True False False\n"
            "(106.0, 47.0) (108.0, 46.0) (102.0, 49.0) (102.0, 49.0) 12.0\n"
            "0.0 1.0 0 None None 7 [] [] set() [4, 5] 0\n"
            "12 True\n"
            "zorvela-track-v1-multi ['fish_01'] [0.0, 0.03333333333333333] [0.0, 0.1] 2\n"
            "True True False []\n"
            "config field set refused\n"
            "detection field set refused\n"
            "area set refused\n"
            "config by position refused\n"
            "track without y refused\n"
            "7 1.5 2 3 None fast True None\n"
            "text frame TypeError 'str' object cannot be interpreted as an integer\n"
            "text x ValueError could not convert string to float: 'left'\n"
            "text fps ValueError could not convert string to float: 'fast'\n"
            "float frame TypeError 'float' object cannot be interpreted as an integer\n"
            "raw not a mapping TypeError a Detection's raw must be a mapping, not list\n");
}

// A long session holds an embedding for each of its hundreds of thousands of
// detections: those written to seven decimals are held in a scratch file
// and read back as the very values given, however many are read in turn.
TEST(GroupTrackerRecords, EmbeddingsAreHeldOutOfMemoryAndReadBackExactly) {
  std::vector<std::vector<double>> lists;
  std::vector<gt::Embedding> held;
  for (int k = 0; k < 9; ++k) {
    // As the runtime's text reads: counts of 1e-7.
    auto v = [](std::int64_t count) { return static_cast<double>(count) / 1e7; };
    lists.push_back({v(1234567 * k), -0.0, -4.0672302, v(248 * k), 199.9999999, 0.0, v(-k)});
    held.emplace_back(lists.back());
  }
  auto same_bits = [](double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
  };
  // Each list read value by value and two read in turn, as a distance reads them, more than the thread keeps at hand.
  for (int round = 0; round < 2; ++round)
    for (std::size_t k = 0; k < held.size(); ++k) {
      const std::size_t other = (k * 5 + 3) % held.size();
      ASSERT_TRUE(held[k].stored()) << k;
      ASSERT_TRUE(held[k].compact()) << k;
      ASSERT_EQ(held[k].size(), lists[k].size());
      for (std::size_t i = 0; i < lists[k].size(); ++i) {
        EXPECT_TRUE(same_bits(held[k][i], lists[k][i])) << k << " " << i;
        EXPECT_TRUE(same_bits(held[other][i], lists[other][i])) << other << " " << i;
      }
      EXPECT_EQ(held[k].count(1), gt::Embedding::kNegativeZeroCount);
      EXPECT_EQ(held[k].values(), lists[k]);
    }
  // Copies read the same values; the file outlives every list read from it.
  const gt::Embedding copy = held[4];
  held.clear();
  EXPECT_EQ(copy.values(), lists[4]);
  // Values with more decimals, or none at all, stay in memory as they are.
  const gt::Embedding wide(std::vector<double>{0.12345678, 1.0});
  EXPECT_FALSE(wide.compact());
  EXPECT_FALSE(wide.stored());
  EXPECT_EQ(wide.values(), (std::vector<double>{0.12345678, 1.0}));
  EXPECT_FALSE(gt::Embedding(std::vector<double>{}).stored());
  EXPECT_TRUE(gt::Embedding(std::vector<double>{}).values().empty());
  // Held in the file, each costs a few dozen bytes of memory, as its
  // detection and its rows share it (it was 112).
  const auto in_use = [] {
    const struct mallinfo2 m = mallinfo2();
    return static_cast<double>(m.uordblks + m.hblkhd);
  };
  constexpr std::size_t kMany = 10000;
  std::vector<std::shared_ptr<const gt::Embedding>> many;
  many.reserve(kMany);
  const double before = in_use();
  for (std::size_t k = 0; k < kMany; ++k) many.push_back(std::make_shared<const gt::Embedding>(lists[k % 9]));
  EXPECT_LT((in_use() - before) / kMany, 80.0);
  EXPECT_TRUE(many.back()->stored());
  EXPECT_EQ(many.back()->values(), lists[(kMany - 1) % 9]);
}

// The reader's steps are on the module under their own names, and give what
// load_detections gives for the same row.
TEST(GroupTrackerDetections, ReaderStepsFromPython) {
  auto r = zt::run_python(R"PY(
import group_tracker as g
print(g._to_float("3,5"), g._to_float("1,234.5", 7.0), g._to_float(" INF "), g._to_float(True, 2.0), g._to_float(None))
print(g._to_int("-3.7"), g._to_int("1,5"), g._to_int("nan", 4), g._to_int(12.9), g._to_int("1e30"), g._to_int(-2.0**63))
print(repr(g._first_present({"a": "", "b": " ", "c": 1}, ["a", "b", "c"])), g._first_present({"a": None}, ["a"]))
d = g._normalize_detection_row({"frame": "x", "x1": "10", "y1": "20", "x2": "30", "y2": "60", "score": "nan"}, 9)
print(d.frame, d.x, d.y, d.width, d.height, d.score, g._normalize_detection_row({"x": 1}, 1))
p = g._detector_provenance_from_detection(g.Detection(1, 2.0, 3.0, raw={"detector_kind": "k", "detector_nms_iou": "0.5"}))
print(p["detector_kind"], p["detector_nms_iou"], g._detector_provenance_value("detector_nms_iou", "x"))
print(len(g._utc_now()) in (25, 32))
)PY");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "3.5 7.0 inf 2.0 None\n"
            "-3 1 4 12 1000000000000000019884624838656 -9223372036854775808\n"
            "' ' None\n"
            "9 20.0 40.0 20.0 40.0 1.0 None\n"
            "k 0.5 None\n"
            "True\n");
}
