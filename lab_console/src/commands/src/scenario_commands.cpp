#include "commands/scenario_commands.h"

#include <fstream>
#include <sstream>

#include "base/atomic_file.h"
#include "base/digest.h"
#include "base/text.h"
#include "command_support.h"
#include "records/codec.h"
#include "scenario_modules/modules.h"
#include "scenario_registry/registry.h"

namespace zorvela::commands {

namespace fs = std::filesystem;
namespace sc = scenario;

namespace {

// Registry failures are the command's reply text, unchanged.
template <class F>
auto registry_call(F&& fn) {
  try {
    return fn();
  } catch (const sc::RegistryError& e) {
    throw CommandError(e.code());
  }
}

json::Value get_scenario_registry(Call& call) {
  const auto refresh = call.args.optional<bool>("forceRefresh");
  const auto url_arg = call.args.optional<Text>("registryUrl");
  return registry_call([&] {
    const sc::RegistrySettings settings;
    const std::string url = url_arg ? *url_arg : sc::default_registry_url(settings);
    if (url_arg) sc::check_registry_url(url, settings);
    const auto loaded = sc::load_signed_registry(url, refresh.value_or(true), settings);
    const auto installed = sc::list_installed_scenarios();
    return records::from_text<json::Value>(
        records::serialize_registry_state(loaded.catalog, sc::installed_packages_json(installed), loaded.source, url));
  });
}

json::Value load_scenario_ui(Call& call) {
  const Text package_id = call.args.required<Text>("packageId");
  const Text version = call.args.required<Text>("version");
  const Text artifact = call.args.required<Text>("artifactSha256");
  return registry_call([&] {
    if (!sc::is_valid_identifier(package_id) || !sc::parse_semver(version) || !is_sha256_hex(artifact))
      throw sc::RegistryError("vision_scenario_ui_request_invalid");
    const fs::path folder = sc::scenario_storage_root() / "installed" / package_id / version;
    const auto receipt_bytes =
        zorvela::fs::try_read_file((folder / std::string(records::kInstallReceiptFileName)).string());
    if (!receipt_bytes) throw sc::RegistryError("vision_scenario_ui_package_missing");
    records::ScenarioInstallReceipt receipt;
    try {
      receipt = sc::parse_install_receipt(*receipt_bytes);
    } catch (const std::exception&) {
      throw sc::RegistryError("vision_scenario_ui_package_invalid");
    }
    if (receipt.package_id != package_id || receipt.version != version || receipt.artifact_sha256.size() != 64 ||
        text::lower(receipt.artifact_sha256) != text::lower(artifact))
      throw sc::RegistryError("vision_scenario_ui_pin_mismatch");
    const auto manifest_bytes = zorvela::fs::try_read_file((folder / "manifest.json").string());
    if (!manifest_bytes) throw sc::RegistryError("vision_registry_manifest_missing");
    if (!receipt.manifest_sha256) throw sc::RegistryError("vision_scenario_ui_manifest_pin_missing");
    if (sha256_hex(*manifest_bytes) != text::lower(*receipt.manifest_sha256))
      throw sc::RegistryError("vision_registry_manifest_invalid");
    records::ScenarioPackageManifest manifest;
    try {
      manifest = sc::parse_package_manifest(*manifest_bytes);
    } catch (const std::exception&) {
      throw sc::RegistryError("vision_registry_manifest_invalid");
    }
    sc::check_install_receipt(receipt, manifest);
    if (manifest.package_id != package_id || manifest.version != version || manifest.schema != sc::kPackageV2)
      throw sc::RegistryError("vision_scenario_ui_package_invalid");
    const auto set = sc::check_scenario_package(folder, manifest);
    if (!set) throw sc::RegistryError("vision_scenario_ui_contract_missing");
    if (!receipt.contract_sha256.empty() && receipt.contract_sha256 != set->sha256)
      throw sc::RegistryError("vision_registry_contract_checksum_invalid");
    const auto ui = set->presentation.find("ui");
    if (ui == set->presentation.end()) throw sc::RegistryError("vision_scenario_ui_contract_missing");
    const auto contract = sc::parse_scenario_ui_contract(*ui);
    const auto entry = sc::read_scenario_ui_asset(folder, manifest.files, contract.entry, 2000000);
    const auto style = sc::read_scenario_ui_asset(folder, manifest.files, contract.stylesheet, 500000);
    json::Value reply = json::Value::object();
    reply["abi"] = contract.abi;
    reply["javascript"] = entry.text;
    reply["stylesheet"] = style.text;
    reply["entry_sha256"] = entry.sha256;
    reply["stylesheet_sha256"] = style.sha256;
    return reply;
  });
}

json::Value remove_scenario_package(Call& call) {
  const Text package_id = call.args.required<Text>("packageId");
  const Text version = call.args.required<Text>("version");
  return registry_call([&] {
    if (!sc::is_valid_identifier(package_id) || !sc::parse_semver(version))
      throw sc::RegistryError("vision_registry_remove_request_invalid");
    for (const auto& p : sc::list_installed_scenarios()) {
      if (p.package_id == package_id && p.version == version) continue;
      const fs::path manifest_path = fs::path(p.install_path) / "manifest.json";
      std::error_code ec;
      if (!fs::is_regular_file(manifest_path, ec)) continue;
      const auto bytes = zorvela::fs::try_read_file(manifest_path.string());
      records::ScenarioPackageManifest m;
      try {
        if (!bytes) throw std::runtime_error("unreadable");
        m = sc::parse_package_manifest(*bytes);
      } catch (const std::exception&) {
        throw sc::RegistryError("vision_registry_manifest_invalid");
      }
      for (const auto& d : m.dependencies)
        if (d.package_id == package_id && d.version == version)
          throw sc::RegistryError("vision_registry_dependency_in_use");
    }
    const fs::path folder = sc::scenario_storage_root() / "installed" / package_id / version;
    std::error_code ec;
    if (fs::symlink_status(folder, ec).type() != fs::file_type::not_found && !ec) {
      fs::remove_all(folder, ec);
      if (ec) throw sc::RegistryError("vision_registry_remove_failed");
    }
    const json::Value list = sc::installed_packages_json(sc::list_installed_scenarios());
    if (call.app) {
      try {
        call.app->emit("vision-scenario-registry-changed", records::write_compact(list));
      } catch (...) {
      }
    }
    return list;
  });
}

json::Value install_scenario_package(Call& call) {
  const Text package_id = call.args.required<Text>("packageId");
  const Text version = call.args.required<Text>("version");
  const auto url = call.args.optional<Text>("registryUrl");
  return registry_call([&] {
    sc::InstallEvents events;
    if (call.app) {
      AppHandle* app = call.app;
      events.progress = [app](const std::string& payload) { app->emit("vision-scenario-download-progress", payload); };
      events.changed = [app](const std::string& payload) { app->emit("vision-scenario-registry-changed", payload); };
    }
    return sc::installed_package_json(
        sc::install_scenario_package(package_id, version, url, sc::RegistrySettings{}, events));
  });
}

json::Value run_scenario_module(Call& call) {
  sc::ScenarioModuleRequest r;
  r.package_id = call.args.required<Text>("packageId");
  r.version = call.args.required<Text>("version");
  r.artifact_sha256 = call.args.required<Text>("artifactSha256");
  r.operation = call.args.required<Text>("operation");
  r.locale = call.args.required<Text>("locale");
  r.payload = call.args.required<json::Value>("payload");
  return registry_call([&] { return sc::execute_scenario_module(r); });
}

}  // namespace

void register_scenario_commands(CommandTable& table) {
  table.set_handler("local_get_scenario_registry", get_scenario_registry);
  table.set_handler("local_load_scenario_ui", load_scenario_ui);
  table.set_handler("local_remove_scenario_package", remove_scenario_package);
  table.set_handler("local_install_scenario_package", install_scenario_package);
  table.set_handler("local_run_scenario_module", run_scenario_module);
}

}  // namespace zorvela::commands
