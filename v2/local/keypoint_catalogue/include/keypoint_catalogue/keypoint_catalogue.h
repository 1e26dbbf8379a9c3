#pragma once
// Registries of fish-pose annotation data sets: registration with provenance,
// data policy and annotation counts, listing, and the export of the
// redistributable data sets into the bundle that ships with the runtime.
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "common/argparse.h"

namespace zorvela::keypoint_catalogue {

inline constexpr const char* REGISTRY_SCHEMA = "zorvela-keypoint-dataset-registry-v1";
inline constexpr const char* DATASET_ENTRY_SCHEMA = "zorvela-keypoint-dataset-entry-v1";

using OptPath = std::optional<std::string>;

// A registry file that exists but cannot be used; registration refuses to
// write over it so that its entries are not lost.
struct UnusableRegistry : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// shutil.copy2: content through a temporary sibling, then permission bits and times.
void copy_with_times(const std::string& from, const std::string& to);

// The runtime root: the folder that holds local/, found from this library's own file.
std::string module_v2_root();
std::string default_registry_path(const OptPath& v2_root = std::nullopt);
std::string default_bundle_registry_path(const OptPath& v2_root = std::nullopt);

std::string utc_now_iso();
json::Value empty_registry();
json::Value read_json(const std::string& path, json::Value fallback = nullptr);
json::Value load_registry(const OptPath& path = std::nullopt);
void write_json(const std::string& path, const json::Value& payload);
json::Value& upsert_entry(json::Value& registry, const json::Value& entry);
std::string path_for_registry(const std::string& path, const std::string& registry_path);
std::optional<std::string> resolve_registered_path(const json::Value& value, const std::string& registry_path);

json::Value annotation_summary(const OptPath& annotations_path);
json::Value read_dataset_summary(const std::string& dataset_dir, const OptPath& annotations_path);
std::string dataset_id_from_dir(const std::string& dataset_dir);

struct EntryFields {
  OptPath dataset_id;
  OptPath display_name;
  std::string role = "seed_train";
  std::string owner = "Zorvela project";
  std::string license_name = "Zorvela-Redistributable-Research-Asset-1.0";
  // Stored as the caller gave it; only the value true qualifies for the bundle.
  json::Value redistributable = false;
  std::optional<std::vector<std::string>> allowed_use;
  std::string species = "fish";
  std::string assay = "top-view single-fish behavior tracking";
  std::string notes;
};

json::Value build_entry(const std::string& dataset_dir, const std::string& registry_path,
                        const OptPath& annotations_path, const EntryFields& fields);

struct RegisterRequest {
  std::string dataset_dir;
  OptPath annotations_path;
  OptPath registry_path;
  OptPath bundle_registry_path;
  EntryFields fields;
  bool copy_annotations = true;
};

std::string copy_annotations_into_dataset(const std::string& dataset_dir, const std::string& annotations_path);
json::Value register_dataset(const RegisterRequest& request);

json::Value rewrite_bundle_files(const std::string& dataset_id, const std::string& bundle_registry_path,
                                 const std::string& copied_dataset_dir);
json::Value export_bundle_registry(const OptPath& registry_path = std::nullopt,
                                   const OptPath& bundle_registry_path = std::nullopt);
json::Value list_registry(const OptPath& registry_path = std::nullopt);

// The parser of the command line, as main() builds it.
argparse::ArgumentParser command_parser(const std::string& prog);

// The command line ("register", "list", "export-bundle"); prog names the program in usage lines.
// run_command_line lets a failed register or export leave as its exception;
// main reports it on stderr and returns 1.
int run_command_line(const std::vector<std::string>& args, const std::string& prog = "keypoint_catalogue.py");
int main(const std::vector<std::string>& args, const std::string& prog = "keypoint_catalogue.py");

}  // namespace zorvela::keypoint_catalogue
