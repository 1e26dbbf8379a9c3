/*
 * Answers three read-only commands: the version constants of the app, the third-party notices text
 * and the tracking compute mode kept under the app data folder. For the notices, one function
 * lists candidate folders by priority and another takes the first usable copy. A call without an
 * app handle simply starts without a resource folder.
 */
#include "commands/app_info.h"

#include "capture_feeds/tracking_settings.h"

#include <unistd.h>

#include <system_error>

#include "app/identity.h"
#include "app/paths.h"
#include "base/atomic_file.h"
#include "base/text.h"
#include "base/utf8.h"
#include "commands/dispatch.h"

namespace zorvela::commands {

namespace stdfs = std::filesystem;

json::Value platform_format_versions() {
  json::Value v = json::Value::object();
  v["project_format_version"] = std::string(app::kProjectFormatVersion);
  v["min_readable_project_format_version"] = std::string(app::kMinReadableProjectFormatVersion);
  v["analysis_engine_contract_version"] = std::string(app::kAnalysisEngineContractVersion);
  v["api_contract_version"] = std::string(app::kApiContractVersion);
  v["app_version"] = std::string(app::kAppVersion);
  return v;
}

// With no resource folder and the executable at /opt/lab/bin/console, the list is /opt/lab/bin,
// then /opt/lab. If the link cannot be read, only the resource folder remains, or nothing.
std::vector<stdfs::path> notice_folders(const std::optional<stdfs::path>& resource_folder) {
  std::vector<stdfs::path> folders;
  if (resource_folder) folders.push_back(*resource_folder);
  std::error_code ec;
  stdfs::path exe = stdfs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) {
    stdfs::path dir = exe.parent_path();
    folders.push_back(dir);
    // The parent of "/" is "/" itself, so the comparison keeps the root from being listed twice.
    if (dir.has_parent_path() && dir.parent_path() != dir) folders.push_back(dir.parent_path());
  }
  return folders;
}

// A copy that is not valid UTF-8 is passed over like an absent one, so a later folder can still
// supply the text.
std::optional<std::string> read_third_party_notices(const std::vector<stdfs::path>& folders) {
  for (const auto& folder : folders) {
    auto text = zorvela::fs::try_read_file((folder / "THIRD_PARTY_NOTICES.txt").string());
    if (text && utf8::valid(*text)) return text;
  }
  return std::nullopt;
}

std::string load_tracking_compute_mode(const stdfs::path& app_data) {
  return feeds::load_tracking_compute_mode(app_data);
}

void register_app_info_commands(CommandTable& table) {
  table.set_handler("platform_format_versions", [](Call&) { return platform_format_versions(); });
  table.set_handler("local_read_third_party_notices", [](Call& call) -> json::Value {
    auto text = read_third_party_notices(notice_folders(call.app ? call.app->resource_folder() : std::nullopt));
    return text ? json::Value(*text) : json::Value(nullptr);
  });
  table.set_handler("local_get_tracking_compute_mode",
                    [](Call&) { return json::Value(load_tracking_compute_mode(app::app_data_dir())); });
}

}  // namespace zorvela::commands
