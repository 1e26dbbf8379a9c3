#include <stdexcept>

#include "commands/agent_bus_commands.h"
#include "commands/agent_commands.h"
#include "commands/dialog_commands.h"
#include "commands/dispatch.h"
#include "commands/distributed_commands.h"
#include "commands/group_commands.h"
#include "commands/key_commands.h"
#include "commands/pipeline_demo_commands.h"
#include "commands/project_commands.h"
#include "commands/project_file_commands.h"
#include "commands/protocol_commands.h"
#include "commands/runtime_status_commands.h"
#include "commands/scenario_commands.h"
#include "commands/stream_commands.h"
#include "commands/system_commands.h"
#include "commands/take_commands.h"
#include "commands/track_file_commands.h"
#include "commands/tracking_batch_commands.h"
#include "commands/tracking_job_commands.h"
#include "commands/update_commands.h"
#include "commands/video_commands.h"
#include "commands/zone_commands.h"

namespace zorvela::commands {

namespace {
struct Row {
  const char* name;
  Mode mode;
  bool no_arguments;
};

// Every command the page may invoke, grouped by area; fixed at build time.
constexpr Row kRows[] = {
    {"local_list_projects", Mode::Sync, false},
    {"local_create_project", Mode::Sync, false},
    {"local_open_project", Mode::Sync, false},
    {"local_get_project_metadata", Mode::Sync, false},
    {"local_update_project_metadata", Mode::Sync, false},
    {"local_get_project_cloud_binding", Mode::Sync, false},
    {"local_save_project_cloud_binding", Mode::Sync, false},
    {"local_get_installation_profile", Mode::Sync, false},
    {"local_save_installation_profile", Mode::Sync, false},
    {"local_clear_installation_profile", Mode::Sync, false},
    {"local_get_api_token", Mode::Sync, false},
    {"local_set_api_token", Mode::Sync, false},
    {"local_clear_api_token", Mode::Sync, false},
    {"local_create_audit_log", Mode::Sync, false},
    {"local_get_audit_trail", Mode::Sync, false},
    {"local_bootstrap_pipeline_demo_project", Mode::Sync, false},
    {"local_delete_agent_qa_project", Mode::Sync, false},
    {"local_list_groups", Mode::Sync, false},
    {"local_create_group", Mode::Sync, false},
    {"local_rename_group", Mode::Sync, false},
    {"local_set_group_role", Mode::Sync, false},
    {"local_set_group_tracking_settings", Mode::Sync, false},
    {"local_reorder_groups", Mode::Sync, false},
    {"local_create_subject", Mode::Sync, false},
    {"local_list_subjects", Mode::Sync, false},
    {"local_create_protocol", Mode::Sync, false},
    {"local_list_protocols", Mode::Sync, false},
    {"local_get_protocol", Mode::Sync, false},
    {"local_update_protocol_phases", Mode::Sync, false},
    {"local_update_protocol", Mode::Sync, false},
    {"local_delete_protocol", Mode::Sync, false},
    {"local_list_videos", Mode::Sync, false},
    {"local_get_video_detail", Mode::Sync, false},
    {"local_delete_video", Mode::Sync, false},
    {"local_preview_video_removal", Mode::Sync, false},
    {"local_retry_video_playback", Mode::Sync, false},
    {"local_import_video", Mode::Sync, false},
    {"local_import_videos", Mode::Sync, false},
    {"local_register_video", Mode::Sync, false},
    {"local_pick_video_files", Mode::Async, false},
    {"local_set_video_tracking_settings", Mode::Sync, false},
    {"local_set_video_assay_template", Mode::Sync, false},
    {"local_set_video_assay_session_record", Mode::Sync, false},
    {"local_set_video_review", Mode::Sync, false},
    {"local_set_video_review_annotations", Mode::Sync, false},
    {"local_set_video_session", Mode::Sync, false},
    {"local_set_video_phase_segments", Mode::Sync, false},
    {"local_list_tracks", Mode::Sync, false},
    {"local_get_project_zones", Mode::Sync, false},
    {"local_set_project_zones", Mode::Sync, false},
    {"local_get_group_zones", Mode::Sync, false},
    {"local_set_group_zones", Mode::Sync, false},
    {"local_set_video_zones", Mode::Sync, false},
    {"local_get_zone_frame_overlay", Mode::Async, false},
    {"local_get_calibration", Mode::Sync, false},
    {"local_set_calibration", Mode::Sync, false},
    {"local_delete_calibration", Mode::Sync, false},
    {"local_save_multiview_take", Mode::Sync, false},
    {"local_list_multiview_takes", Mode::Sync, false},
    {"local_delete_multiview_take", Mode::Sync, false},
    {"local_estimate_multiview_stream_offsets", Mode::Sync, false},
    {"local_audit_video_arena", Mode::Sync, false},
    {"local_list_cameras", Mode::Sync, true},
    {"local_create_stream", Mode::Sync, false},
    {"local_list_streams", Mode::Sync, false},
    {"local_start_stream", Mode::Sync, false},
    {"local_stop_stream", Mode::Sync, false},
    {"local_delete_stream", Mode::Sync, false},
    {"local_rename_stream", Mode::Sync, false},
    {"local_start_recording", Mode::Sync, false},
    {"local_pause_recording", Mode::Sync, false},
    {"local_resume_recording", Mode::Sync, false},
    {"local_stop_recording", Mode::Sync, false},
    {"local_start_tracking", Mode::Sync, false},
    {"local_pause_tracking", Mode::Sync, false},
    {"local_resume_tracking", Mode::Sync, false},
    {"local_stop_tracking", Mode::Sync, false},
    {"start_local_stream", Mode::Async, false},
    {"stop_local_stream", Mode::Async, false},
    {"get_resource_stats", Mode::Sync, true},
    {"local_start_video_tracking", Mode::Sync, false},
    {"local_restart_video_tracking", Mode::Sync, false},
    {"local_stop_video_tracking", Mode::Sync, false},
    {"local_get_video_tracking_status", Mode::Sync, false},
    {"local_list_video_tracking_jobs", Mode::Sync, false},
    {"local_runtime_start_tracking_batch", Mode::Sync, false},
    {"local_runtime_cancel_tracking_batch", Mode::Sync, false},
    {"local_runtime_snapshot", Mode::Sync, false},
    {"local_get_tracking_compute_mode", Mode::Sync, true},
    {"local_set_tracking_compute_mode", Mode::Sync, false},
    {"local_get_tracking_data", Mode::Sync, false},
    {"local_read_tracking_file", Mode::Sync, false},
    {"local_read_identity_corrections", Mode::Async, false},
    {"local_save_identity_correction", Mode::Async, false},
    {"local_identity_corrected_track", Mode::Async, false},
    {"local_delete_tracking_data", Mode::Sync, false},
    {"local_write_tracking_artifact", Mode::Sync, false},
    {"local_promote_tracking_variant", Mode::Sync, false},
    {"local_probe_pipeline_capability", Mode::Sync, false},
    {"local_validate_pipeline_output", Mode::Sync, false},
    {"local_generate_pipeline_sample_output", Mode::Sync, false},
    {"local_probe_zebrazoom", Mode::Sync, true},
    {"local_get_python_env_status", Mode::Sync, true},
    {"local_get_runtime_readiness", Mode::Async, true},
    {"local_get_runtime_setup_status", Mode::Sync, true},
    {"local_repair_runtime", Mode::Async, false},
    {"local_media_toolchain_status", Mode::Sync, true},
    {"local_install_media_toolchain", Mode::Sync, true},
    {"local_apply_portable_update", Mode::Async, false},
    {"local_apply_desktop_update", Mode::Async, false},
    {"local_get_scenario_registry", Mode::Async, false},
    {"local_load_scenario_ui", Mode::Async, false},
    {"local_install_scenario_package", Mode::Async, false},
    {"local_remove_scenario_package", Mode::Sync, false},
    {"local_run_scenario_module", Mode::Async, false},
    {"local_prepare_distributed_tracking_source", Mode::Async, false},
    {"local_upload_cloud_tracking_source", Mode::Async, false},
    {"local_pair_wnet_worker", Mode::Async, false},
    {"local_disconnect_wnet_worker", Mode::Async, false},
    {"local_forget_wnet_worker", Mode::Sync, false},
    {"local_revoke_wnet_worker_client", Mode::Async, false},
    {"local_rotate_wnet_pairing_code", Mode::Async, false},
    {"local_probe_wnet_worker", Mode::Async, false},
    {"local_measure_wnet_worker", Mode::Async, false},
    {"local_list_wnet_worker_clients", Mode::Async, false},
    {"local_submit_wnet_tracking_source", Mode::Async, false},
    {"local_get_wnet_tracking_job", Mode::Async, false},
    {"local_cancel_wnet_tracking_job", Mode::Async, false},
    {"local_import_cloud_tracking_artifact", Mode::Async, false},
    {"local_import_wnet_tracking_artifact", Mode::Async, false},
    {"local_list_managed_tracking_workers", Mode::Async, false},
    {"local_start_managed_tracking_worker", Mode::Async, false},
    {"local_stop_managed_tracking_worker", Mode::Async, false},
    {"local_auth_session_get", Mode::Sync, true},
    {"local_auth_session_set", Mode::Sync, false},
    {"local_auth_session_clear", Mode::Sync, true},
    {"local_agent_command", Mode::Sync, false},
    {"local_agent_bus_submit", Mode::Sync, false},
    {"local_agent_bus_heartbeat", Mode::Sync, false},
    {"local_agent_bus_unregister_instance", Mode::Sync, false},
    {"local_agent_bus_poll", Mode::Sync, false},
    {"local_agent_bus_complete", Mode::Sync, false},
    {"local_agent_bus_paths", Mode::Sync, true},
    {"local_agent_bus_list_instances", Mode::Sync, true},
    {"local_llm_gateway_chat", Mode::Async, false},
    {"local_llm_secret_set", Mode::Sync, false},
    {"local_llm_secret_has", Mode::Sync, false},
    {"local_llm_secret_delete", Mode::Sync, false},
    {"local_list_project_relative_files", Mode::Sync, false},
    {"local_read_project_relative_file", Mode::Sync, false},
    {"local_write_project_relative_file", Mode::Sync, false},
    {"local_resolve_project_relative_file_path", Mode::Sync, false},
    {"local_pick_json_text_file", Mode::Async, false},
    {"local_save_text_file", Mode::Async, false},
    {"local_save_trajectories_csv", Mode::Async, false},
    {"local_open_path", Mode::Sync, false},
    {"local_open_external_url", Mode::Sync, false},
    {"local_reveal_path", Mode::Sync, false},
    {"local_clipboard_write_text", Mode::Sync, false},
    {"local_clipboard_read_text", Mode::Sync, true},
    {"local_set_native_menu_labels", Mode::Sync, false},
    {"local_read_third_party_notices", Mode::Sync, true},
    {"platform_format_versions", Mode::Sync, true},
};
}  // namespace

CommandTable CommandTable::standard() {
  CommandTable t;
  t.entries_.reserve(std::size(kRows));
  for (const auto& row : kRows) {
    t.index_.emplace(row.name, t.entries_.size());
    t.entries_.push_back(CommandEntry{row.name, row.mode, row.no_arguments, {}});
  }
  return t;
}

const CommandEntry* CommandTable::find(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &entries_[it->second];
}

void CommandTable::set_handler(std::string_view name, Handler handler) {
  auto it = index_.find(name);
  if (it == index_.end()) throw std::logic_error("no such command in the table: " + std::string(name));
  entries_[it->second].handler = std::move(handler);
}

CommandTable build_command_table() {
  CommandTable table = CommandTable::standard();
  // Each area of commands adds its handlers here as it lands.
  register_app_info_commands(table);
  register_shell_commands(table);
  register_project_commands(table);
  register_group_commands(table);
  register_protocol_commands(table);
  register_tracking_job_commands(table);
  register_runtime_status_commands(table);
  register_video_commands(table);
  register_zone_commands(table);
  register_take_commands(table);
  register_track_file_commands(table);
  register_tracking_batch_commands(table);
  register_system_commands(table);
  register_stream_commands(table);
  register_project_file_commands(table);
  register_key_commands(table);
  register_agent_bus_commands(table);
  register_pipeline_demo_commands(table);
  register_agent_commands(table);
  register_scenario_commands(table);
  register_distributed_commands(table);
  register_dialog_commands(table);
  register_update_commands(table);
  return table;
}

}  // namespace zorvela::commands
