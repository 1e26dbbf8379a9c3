/*
 * Pins down how the driver reads loosely typed task values and tracker text: animal count,
 * permission flag, lane, stop request, folder layout and string rules. The tables for count,
 * permission and lane hold JSON source that J parses just before the call, so the number 1 and the
 * string "1" stay distinct cases. The table loops stream the row's input into the failure message,
 * which is how a failing row is found. Tests that need files work in a TempDir of their own.
 */
#include <gtest/gtest.h>

#include "base/job_folder.h"
#include "base/text.h"
#include "common/unicode_case.h"
#include "testing/support.h"
#include "video_track_driver/driver.h"
#include "video_track_driver/text.h"

namespace zorvela::video_track_driver {
namespace {

json::Value J(const char* text) { return json::loads(text); }

// A usable count is truncated and held to 1..100: 2.9 gives 2, -3 gives 1, 250 and "1e3" give 100.
// Text that is no finite number falls back on the mode, so "inf" with "school" gives 2, not 100.
// An explicit 1, or true, beats the school default of 2.
TEST(AnimalCount, Table) {
  struct Case {
    const char* count;  // JSON text; nullptr: key absent
    const char* mode;
    int expected;
  } cases[] = {
      {nullptr, R"("school")", 2},
      {R"("")", R"("school")", 2},
      {nullptr, R"("single_animal")", 1},
      {R"("")", "null", 1},
      {"0", "null", 1},
      {"-3", "null", 1},
      {R"("-3")", "null", 1},
      {"250", "null", 100},
      {R"("1e3")", "null", 100},
      {"2.9", "null", 2},
      {R"(" 2.9 ")", "null", 2},
      {"true", R"("school")", 1},
      {"1", R"("school")", 1},
      {R"("abc")", R"("school")", 2},
      {R"("nan")", "null", 1},
      {R"("inf")", R"("school")", 2},
      {"null", R"("school")", 2},
      {"[3]", "null", 1},
      {"4", "null", 4},
  };
  for (const auto& c : cases) {
    json::Value count = c.count ? J(c.count) : json::Value("");
    EXPECT_EQ(normalize_animal_count(count, J(c.mode)), c.expected) << (c.count ? c.count : "absent") << " " << c.mode;
  }
}

// A number grants permission when it equals 1, so 1.0 passes and 2 does not. Text is trimmed and
// compared without regard to case against a few words; the string "1.0" is refused although the
// number 1.0 is accepted. A list is refused even when it holds true.
TEST(Authorization, Table) {
  struct Case {
    const char* value;
    bool expected;
  } cases[] = {
      {"null", false},      {"true", true},      {"false", false}, {"1", true},
      {"1.0", true},        {"0", false},        {"2", false},     {"0.5", false},
      {R"(" YeS ")", true}, {R"("TRUE")", true}, {R"("1")", true}, {R"("y")", false},
      {R"("on")", false},   {R"("1.0")", false}, {R"("")", false}, {"[true]", false},
  };
  // A task without the key has no permission.
  EXPECT_FALSE(external_compatibility_execution_authorized(J("{}")));
  for (const auto& c : cases) {
    json::Value task = json::Value::object();
    task["external_compatibility_execution_authorized"] = J(c.value);
    EXPECT_EQ(external_compatibility_execution_authorized(task), c.expected) << c.value;
  }
}

TEST(RuntimeLayout, CanonicalParentsOfTheDriverFile) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "inst" / "v2" / "local");
  std::filesystem::create_directories(dir / "inst" / "other");
  // Only the folders exist here: the driver file and the fish folder were not created, so
  // resolving must not depend on either. The ".." has to be folded away before the parents are
  // counted.
  auto [v2_root, fish] =
      resolve_tracker_runtime_layout(dir / "inst" / "other" / ".." / "v2" / "local" / "video_track_driver.py");
  // The temporary folder may itself lie behind a link, so the expected side is made canonical too.
  auto inst = std::filesystem::canonical(dir / "inst");
  EXPECT_EQ(v2_root, inst / "v2");
  EXPECT_EQ(fish, inst / "fish");
  // Through a link to the install folder the real folder counts.
  std::filesystem::create_directory_symlink(dir / "inst", dir / "link");
  EXPECT_EQ(resolve_tracker_runtime_layout(dir / "link" / "v2" / "local" / "video_track_driver.py").first, inst / "v2");
}

TEST(ControlFile, OnlyAnExactStopAsks) {
  testing::TempDir dir;
  auto path = dir / zorvela::job_folder::kControlFile;
  // No control file has been written yet, which counts as no request.
  EXPECT_FALSE(control_requests_stop(path));
  struct Case {
    const char* text;
    bool stop;
  } cases[] = {{R"({"action": "stop"})", true},
               {R"({"action": "stop", "reason": "user"})", true},
               {R"({"action": "STOP"})", false},
               {R"({"action": "pause"})", false},
               {R"({"reason": "x"})", false},
               {R"({"action": "st)", false},
               {R"(["stop"])", false},
               {"", false},
               {"\xEF\xBB\xBF"
                R"({"action": "stop"})",
                false}};
  // Rows overwrite the same path, so each call has to read the file afresh. Cut-off JSON, a list
  // or a leading byte order mark means no request, not an error.
  for (const auto& c : cases) {
    testing::write_text(path, c.text);
    EXPECT_EQ(control_requests_stop(path), c.stop) << c.text;
  }
}

TEST(LaneSelection, InProcessLanes) {
  struct Case {
    const char* task;
    std::optional<Lane> inprocess;
  } cases[] = {
      {R"({})", std::nullopt},
      {R"({"tracking_backend_id": " zebrazoom "})", std::nullopt},
      {R"({"scenario_tracking_abi": "zorvela-tracking-python-v1"})", Lane::SignedScenario},
      {R"({"experiment_scenario_id": "fry_plate_top"})", Lane::FryPlate},
      {R"({"experiment_scenario_id": "adult_dedor_side"})", Lane::AdultShoal},
      {R"({"experiment_scenario_id": "adult_tank_side"})", std::nullopt},
  };
  // An empty optional means that no in-process lane takes the task, as with the zebrazoom backend
  // or a scenario id such as adult_tank_side.
  for (const auto& c : cases) EXPECT_EQ(selected_inprocess_lane(J(c.task)), c.inprocess) << c.task;
}

TEST(Text, PythonRulesForTrackerLines) {
  EXPECT_EQ(unicode::lower("Фреймов В Секунду ОШИБКА Error"), "фреймов в секунду ошибка error");
  // Each undecodable byte here becomes its own U+FFFD: FF FE gives two, and the lead byte D0 cut
  // off at the end gives one.
  EXPECT_EQ(text::decode_replace("ok \xFF\xFE end \xD0"), "ok \xEF\xBF\xBD\xEF\xBF\xBD end \xEF\xBF\xBD");
  EXPECT_EQ(text::decode_replace("кадр"), "кадр");
  // C2 A0 is a no-break space, which Python's strip removes along with ASCII blanks.
  EXPECT_EQ(text::py_strip("\t \xC2\xA0 start frame 5 \r\n"), "start frame 5");
  EXPECT_EQ(text::py_split(" start  frame\t12 "), (std::vector<std::string_view>{"start", "frame", "12"}));
  // CR LF is one break, a lone CR is a break too, and the empty line between c and d is kept.
  EXPECT_EQ(split_lines("a\r\nb\rc\n\nd"), (std::vector<std::string>{"a", "b", "c", "", "d"}));
  EXPECT_EQ(python_str(J("7")), "7");
  EXPECT_EQ(python_str(J("2.0")), "2.0");
  EXPECT_EQ(python_str(J(R"("v")")), "v");
}

}  // namespace
}  // namespace zorvela::video_track_driver
