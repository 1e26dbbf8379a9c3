/*
 * Serves the zone and calibration commands by passing their arguments to the local store and
 * turning what comes back into JSON. Zones are written at three levels, project, group and video,
 * and read here at the first two; calibration belongs to a project alone. The handlers share no
 * state: each takes its arguments out of the call before it opens the store, and the ones that
 * change data answer null. Nothing is reachable by name until register_zone_commands has filled
 * the table.
 */
#include "commands/zone_commands.h"

#include <string>
#include <vector>

#include "command_support.h"
#include "local_store/groups.h"
#include "local_store/projects.h"
#include "local_store/records_store.h"
#include "local_store/video_edits.h"
#include "records/codec.h"
#include "records/zones.h"

namespace zorvela::commands {

namespace {

// Both zone getters answer through this helper, so project zones and group zones have the same
// JSON shape.
json::Value zones_json(const std::vector<records::Zone>& zones) {
  return json_array(zones, [](const records::Zone& z) { return records::to_tree(z); });
}

// ---- Zones ----

json::Value get_project_zones(Call& call) {
  auto project_id = call.args.required<Text>("projectId");
  return zones_json(store::read_project_zones(open_store(), project_id));
}

json::Value get_group_zones(Call& call) {
  auto project_id = call.args.required<Text>("projectId");
  auto group_id = call.args.required<Text>("groupId");
  return zones_json(store::read_group_zones(open_store(), project_id, group_id));
}

json::Value set_project_zones(Call& call) {
  auto project_id = call.args.required<std::string>("projectId");
  auto zones = call.args.required<std::vector<records::Zone>>("zones");
  auto s = open_store();
  // The list is handed over by move, so nothing after this call may read zones.
  store::set_project_zones(s, project_id, std::move(zones));
  return nullptr;
}

json::Value set_group_zones(Call& call) {
  auto project_id = call.args.required<std::string>("projectId");
  auto group_id = call.args.required<std::string>("groupId");
  auto zones = call.args.required<std::vector<records::Zone>>("zones");
  auto s = open_store();
  store::set_group_zones(s, project_id, group_id, std::move(zones));
  return nullptr;
}

// A video is addressed by its whole path, so the project and group ids are required along with the
// video id.
json::Value set_video_zones(Call& call) {
  auto project_id = call.args.required<std::string>("projectId");
  auto group_id = call.args.required<std::string>("groupId");
  auto video_id = call.args.required<std::string>("videoId");
  auto zones = call.args.required<std::vector<records::Zone>>("zones");
  auto s = open_store();
  store::save_video_zones(s, project_id, group_id, video_id, std::move(zones));
  return nullptr;
}

// ---- Calibration ----

json::Value get_calibration(Call& call) {
  auto project_id = call.args.required<Text>("projectId");
  auto cal = store::get_calibration(open_store(), project_id);
  // A project without a stored calibration is answered with JSON null, not with an error, so the
  // caller has to test for null.
  return cal ? records::to_tree(*cal) : json::Value(nullptr);
}

json::Value set_calibration(Call& call) {
  auto project_id = call.args.required<std::string>("projectId");
  auto calibration = call.args.required<records::CalibrationData>("calibration");
  auto s = open_store();
  store::set_calibration(s, project_id, calibration);
  return nullptr;
}

json::Value delete_calibration(Call& call) {
  auto project_id = call.args.required<std::string>("projectId");
  auto s = open_store();
  store::delete_calibration(s, project_id);
  return nullptr;
}

}  // namespace

// The handlers have internal linkage, so this table is their only way out: a new handler stays
// unreachable until it gets a line here.
void register_zone_commands(CommandTable& table) {
  table.set_handler("local_get_project_zones", get_project_zones);
  table.set_handler("local_set_project_zones", set_project_zones);
  table.set_handler("local_get_group_zones", get_group_zones);
  table.set_handler("local_set_group_zones", set_group_zones);
  table.set_handler("local_set_video_zones", set_video_zones);
  table.set_handler("local_get_calibration", get_calibration);
  table.set_handler("local_set_calibration", set_calibration);
  table.set_handler("local_delete_calibration", delete_calibration);
}

}  // namespace zorvela::commands
