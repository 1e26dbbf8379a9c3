/*
 * Checks the report statistics, the CSV text and the saving of models. Statistics and CSV cells
 * are compared with fixed results and also with a Python reference that receives the same input
 * and computes its own answer. Comparing dumped text makes 2 and 2.0 differ, so the number type is
 * tested along with the value. The saving test hands one model to the writer twice and relies on
 * the time stamp that the first call leaves in it.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "ethology_engine/motif_detection.h"
#include "ethology_engine/motif_model.h"
#include "python_reference.h"
#include "testing/support.h"

namespace eth = zorvela::ethology;
namespace json = zorvela::json;
namespace zt = zorvela::testing;
using eth::testing::python_reference;
using zorvela::json::Value;

TEST(ReportStatistics, SummariesAgainstPython) {
  const double nan = std::nan("");
  const double inf = HUGE_VAL;
  // The NaN is dropped first, which leaves 1 and 5 with their midpoint 3.
  EXPECT_EQ(json::dumps(eth::median_value(Value::array({1.0, nan, 5.0}))), "3.0");
  // With an odd number of values the middle one is returned as it is, so integers stay integers.
  EXPECT_EQ(json::dumps(eth::median_value(Value::array({3, 1, 2}))), "2");
  EXPECT_EQ(json::dumps(eth::median_value(Value::array({4.0, 1.0, 3.0, 2.0}))), "2.5");
  EXPECT_EQ(json::dumps(eth::median_value(Value::array())), "0.0");
  // 7 / 3, rounded to six decimals like the other statistics.
  EXPECT_EQ(json::dumps(eth::mean_value(Value::array({1, 2, 4}))), "2.333333");
  EXPECT_EQ(json::dumps(eth::mean_value(Value::array({1.0, inf, 2.0}))), "1.5");
  // Population deviation: the mean is 5, the squared differences add up to 32, and 32 / 8 = 4 has
  // the root 2. Dividing by 7 would give about 2.138.
  EXPECT_EQ(json::dumps(eth::std_value(Value::array({2, 4, 4, 4, 5, 5, 7, 9}))), "2.0");
  EXPECT_EQ(json::dumps(eth::std_value(Value::array({3.0}))), "0.0");
  EXPECT_EQ(json::dumps(eth::std_value(Value::array({1.0, 2.0}))), "0.5");
  // The means are 2 and 4 and the pooled deviation is 1. The sign follows first minus second, as
  // the swapped call below shows.
  EXPECT_EQ(json::dumps(eth::cohen_d(Value::array({1, 2, 3}), Value::array({3, 4, 5}))), "-2.0");
  EXPECT_EQ(json::dumps(eth::cohen_d(Value::array({3, 4, 5}), Value::array({1, 2, 3}))), "2.0");
  // Unequal sizes show the weighting: the squared differences are 32 and 2, pooled over 8 + 3 - 2
  // = 9, so d is 3 / sqrt(34 / 9).
  EXPECT_EQ(json::dumps(eth::cohen_d(Value::array({2, 4, 4, 4, 5, 5, 7, 9}), Value::array({1, 2, 3}))), "1.543487");
  // Equal means with some spread give a real 0.0, unlike the null below for samples without
  // spread.
  EXPECT_EQ(json::dumps(eth::cohen_d(Value::array({1.0, 3.0}), Value::array({2.0, 2.0}))), "0.0");
  EXPECT_TRUE(eth::cohen_d(Value::array({1, 1}), Value::array({1, 1})).is_null());
  EXPECT_TRUE(eth::cohen_d(Value::array({1, 2}), Value::array({1})).is_null());
  // Both samples have at least two entries, but after the NaNs are dropped the second has one
  // left, too few for a sample variance.
  EXPECT_TRUE(eth::cohen_d(Value::array({1, 2}), Value::array({1.0, nan, nan})).is_null());
  // A sum past the double range fails rather than give an infinite mean.
  EXPECT_THROW(eth::mean_value(Value::array({1e308, 1e308})), std::overflow_error);
  // The square of 1e308 doesn't fit a double, so a plain sum of squares would end in infinity
  // although the result itself fits.
  EXPECT_EQ(json::dumps(eth::std_value(Value::array({1e308, -1e308}))), "1e+308");

  // Random samples against statistics and a NumPy formula for d.
  Value cases = Value::array();
  std::vector<std::string> ours;
  // Sizes run from 3 to 9 and from 2 to 6, never below the two values that Python's variance
  // needs. Sine and cosine give the same samples on each run.
  for (int c = 0; c < 20; ++c) {
    Value a = Value::array(), b = Value::array();
    for (int i = 0; i < 3 + c % 7; ++i) a.push_back(std::sin(c * 7.1 + i) * 10);
    for (int i = 0; i < 2 + c % 5; ++i) b.push_back(std::cos(c * 3.3 + i) * 10 + 1);
    cases.push_back(Value::array({a, b}));
    ours.push_back(
        json::dumps(Value::array({eth::median_value(a), eth::mean_value(a), eth::std_value(a), eth::cohen_d(a, b)})));
  }
  const Value expected = python_reference(R"py(
import statistics
import numpy as np
def d(a, b):
    a, b = np.array(a), np.array(b)
    va = float(statistics.variance(list(a))); vb = float(statistics.variance(list(b)))
    pooled = math.sqrt(((len(a) - 1) * va + (len(b) - 1) * vb) / (len(a) + len(b) - 2))
    return None if pooled <= 1e-12 else round((statistics.fmean(a) - statistics.fmean(b)) / pooled, 6)
def f(cases):
    return [[round(statistics.median(a), 6), round(statistics.fmean(a), 6), round(statistics.pstdev(a), 6), d(a, b)]
            for a, b in cases]
)py",
                                          cases);
  for (std::size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], json::dumps(expected[i])) << i;
}

TEST(ReportCsv, CellsAndRowsAsPythonsCsvModuleWritesThem) {
  // The numbers sit on both sides of the points where Python changes to exponent form, such as
  // 0.0001 and 1e-05. The texts cover what forces quotes and, with the semicolon and the tab, what
  // doesn't.
  const Value cells = Value::array({nullptr, "", "a,b", "line\nbreak", "say \"hi\"", " pad ", "tab\there", 3.0, 3,
                                    1e-05, 1e16, 123456.789, 0.0001, -0.0, -7, "semi;colon", true});
  std::vector<std::string> columns;
  Value row = Value::object();
  for (std::size_t i = 0; i < cells.size(); ++i) {
    columns.push_back("c" + std::to_string(i));
    row[columns.back()] = cells[i];
  }
  // No row has this column, so its cell is empty in both. The reference joins the header without
  // quoting, so the comma in this name stays bare.
  columns.push_back("missing,name");
  // The second row has just one known column: the others are left empty, and "extra" is dropped
  // because the column list decides what is written.
  const std::string ours = eth::csv_rows({row, Value::object({{"c1", "x"}, {"extra", 1}})}, columns);
  const Value expected = python_reference(R"py(
import csv, io
def f(data):
    cells, columns = data
    out = io.StringIO()
    w = csv.writer(out, lineterminator="\n")
    out.write(",".join(columns) + "\n")
    w.writerow(["" if v is None else v for v in cells] + [""])
    w.writerow(["", "x"] + [""] * (len(columns) - 2))
    return out.getvalue()
)py",
                                          Value::array({cells, Value(columns)}));
  EXPECT_EQ(ours, expected.get<std::string>());
  EXPECT_EQ(eth::csv_rows({}, {"a", "b"}), "a,b\n");
  EXPECT_EQ(eth::csv_cell(std::nan("")), "nan");
  // A carriage return is quoted too (Python's writer leaves it bare when its terminator is "\n").
  EXPECT_EQ(eth::csv_cell("cr\rhere"), "\"cr\rhere\"");
  EXPECT_EQ(eth::csv_cell(-HUGE_VAL), "-inf");
}

TEST(ModelSaving, WritesEveryCopyAndRefusesPathIds) {
  zt::TempDir dir;
  const std::string project = (dir.path() / "p").string();
  const std::string models = project + "/.zorvela/behavior-models";
  Value model = Value::object({{"manifestVersion", "zorvela-behavior-model-v1"}, {"modelId", "m1"}, {"label", "L"}});
  // Without a project just the given path is written. The folder "elsewhere" doesn't exist yet, so
  // the writer has to create it.
  const Value alone = eth::write_behavior_model(std::nullopt, (dir.path() / "elsewhere" / "m.json").string(), model);
  EXPECT_EQ(json::dumps(alone), "{\"modelPath\": \"" + (dir.path() / "elsewhere" / "m.json").string() + "\"}");
  // The stamp is put into the caller's own model, not just into the file.
  EXPECT_TRUE(model.contains("updatedAt"));
  const std::string first_time = model["updatedAt"];

  const Value both = eth::write_behavior_model(project, models + "/m1.json", model);
  std::vector<std::string> keys;
  for (auto it = both.begin(); it != both.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"modelPath", "specificModelPath", "latestModelPath"}));
  EXPECT_EQ(zt::read_text(models + "/m1.json"), zt::read_text(models + "/latest.json"));
  EXPECT_EQ(zt::read_text(models + "/m1.json"), json::dumps(model, json::indented(2, false)));
  // Three keys from the start plus the stamp: the second save replaces its value and adds no fifth
  // key.
  EXPECT_EQ(model.size(), 4u);  // updatedAt kept its place
  // Greater or equal, because both saves can fall within the same tick of the clock.
  EXPECT_GE(model["updatedAt"].get<std::string>(), first_time);

  Value bad = Value::object({{"modelId", "../x"}});
  EXPECT_THROW(eth::write_behavior_model(project, models + "/bad.json", bad), std::invalid_argument);
  // The id is refused before the model is stamped or a file written, so a failed save leaves no
  // trace.
  EXPECT_FALSE(bad.contains("updatedAt"));
  EXPECT_FALSE(std::filesystem::exists(models + "/bad.json"));
  // The length of 3 is needed for the second id; without it the string would end at the zero byte
  // and be a plain "a".
  for (const std::string& id : {std::string("a\\b"), std::string("a\0b", 3)}) {
    Value odd = Value::object({{"modelId", id}});
    EXPECT_THROW(eth::write_behavior_model(project, models + "/odd.json", odd), std::invalid_argument) << id;
    EXPECT_FALSE(std::filesystem::exists(models + "/odd.json")) << id;
  }
  Value no_id = Value::object({{"label", "x"}});
  // Without an id there is no specific file to name, which leaves two paths instead of three.
  EXPECT_EQ(eth::write_behavior_model(project, models + "/n.json", no_id).size(), 2u);

  // Only a separator could lead out of the folder: "." and ".." give "..json" and "...json" in it.
  for (const char* id : {".", ".."}) {
    Value dotted = Value::object({{"modelId", id}});
    const std::string file =
        (std::filesystem::path(eth::default_model_dir(project)) / (std::string(id) + ".json")).string();
    const Value saved = eth::write_behavior_model(project, models + "/d.json", dotted);
    EXPECT_EQ(saved["specificModelPath"], file) << id;
    EXPECT_TRUE(std::filesystem::is_regular_file(file)) << id;
    // Reading by the same id must lead to the same file, so reader and writer have to agree on
    // which ids they accept.
    EXPECT_EQ(eth::read_behavior_model(project, std::string(id), std::nullopt).second, file);
  }
}
