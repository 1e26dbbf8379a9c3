/*
 * Checks which pairs of scenario and detector profile a tracking task may use, and which error
 * code comes back for the others.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture_feeds/tracking_settings.h"

namespace feeds = zorvela::feeds;
namespace json = zorvela::json;

namespace {

// An outcome that holds a value carries an error code; an empty one means the task was admitted.
std::string text(const feeds::Outcome& o) { return o ? *o : std::string("ok"); }

TEST(ScenarioGate, AdmitsOnlyTheListedProfiles) {
  struct Case {
    const char* scenario;
    const char* detector;
    const char* expected;
  } cases[] = {
      {"fry_plate_top", "zorvela-fry-plate-pose-v17", "ok"},
      {"fry_plate_top", "zorvela-fry-plate-pose-v57", "ok"},
      {"adult_dedor_side", "zorvela-adult-shoal-side-v1", "ok"},
      {"adult_tank_side", "zorvela-zezivo-duridaze-rozi-v2-adult-side", "ok"},
      {"adult_tank_top", "zorvela-zezivo-duridaze-rozi-atlas-v1-adult-top", "ok"},
      {"adult_tank_top", "zorvela-zezivo-duridaze-rozi-v2-adult-side", "tracking_scenario_detector_mismatch"},
      {"Fry_plate_top", "zorvela-fry-plate-pose-v57", "tracking_scenario_required"},
      {"legacy_custom", "", "tracking_scenario_required"},
  };
  // Names match by exact case, so "Fry_plate_top" is refused despite a detector that passes with
  // the lowercase name. An unlisted scenario is reported as such, not as a detector mismatch.
  for (const auto& c : cases)
    EXPECT_EQ(text(feeds::check_tracking_scenario(
                  {{"experiment_scenario_id", c.scenario}, {"detector_profile_id", c.detector}})),
              c.expected)
        << c.scenario << " " << c.detector;
  // An object without a scenario gets the scenario error, while a value that is no object is an
  // invalid task.
  EXPECT_EQ(text(feeds::check_tracking_scenario(json::Value::object())), "tracking_scenario_required");
  EXPECT_EQ(text(feeds::check_tracking_scenario("x")), "tracking_task_invalid");
}

}  // namespace
