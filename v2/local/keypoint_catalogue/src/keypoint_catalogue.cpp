/*
 * Registers annotated fish-pose data sets in a JSON registry and exports the redistributable ones,
 * files included, into a bundle with a registry of its own. Registering checks its inputs, may
 * copy the annotations into the data set folder, summarises what is on disk into an entry, merges
 * that entry into the registry by data set id and then writes the registry. The export rereads a
 * registry from disk, copies the qualifying folders next to the bundle registry and writes that
 * registry last. The state lives in those files, not in memory, so the order of checks, copies and
 * writes decides what a failure leaves behind. The command line at the end maps its options onto
 * these functions and prints their JSON results.
 */
#include "keypoint_catalogue/keypoint_catalogue.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <iostream>
#include <stdexcept>

#include "base/atomic_file.h"
#include "base/path_id.h"
#include "base/pyvalue.h"
#include "base/text.h"
#include "base/time.h"
#include "base/utf8.h"
#include "base/whole_number.h"
#include "common/argparse.h"

namespace zorvela::keypoint_catalogue {

namespace fs = std::filesystem;

namespace {

const char* const kLocalDescription = "Persistent registry of Zorvela native fish-pose annotation datasets.";
const char* const kBundleDescription = "Bundled redistributable Zorvela native fish-pose annotation datasets.";
// Used both as an entry's distribution value and as the bundle registry's distribution scope, so
// the two agree.
const char* const kDistribution = "bundled_with_zorvela";
const char* const kQcSchema = "zorvela-keypoint-annotation-qc-v1";
// A second report format, with camelCase keys; read_dataset_summary picks its field mapping by
// comparing the report's schema with this value.
const char* const kLabellerQcSchema = "zorvela-keypoint-annotator-qc-v1";

// A link whose target is gone counts as absent, because the second test follows the link. Errors
// such as a forbidden folder also give false instead of throwing.
bool exists_at(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec)) && fs::exists(p, ec);
}

// The parts of `path` after `root` when root is path or one of its ancestors.
std::optional<std::string> relative_inside(const fs::path& path, const fs::path& root) {
  // Compares whole path components, not characters, so /data/set is no ancestor of /data/set2.
  // Nothing is resolved here: links and ".." must be settled by the caller before the comparison
  // means anything.
  auto pi = path.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
    // A trailing slash yields an empty last component; skipping it lets /data/ match /data/set.
    if (ri->empty()) continue;
    if (pi == path.end() || *pi != *ri) return std::nullopt;
  }
  std::string rest;
  for (; pi != path.end(); ++pi) {
    if (pi->empty()) continue;
    if (!rest.empty()) rest += "/";
    rest += pi->string();
  }
  // With root /a, the path /a/b/c gives "b/c", and /a itself gives "." so that the result is never
  // an empty string.
  return rest.empty() ? std::string(".") : rest;
}

// Python truthiness: null, false, zero, and empty strings or containers all count as not set.
bool is_set(const json::Value& v) { return py::truthy(v); }

// Writes a value the way Python's str() shows scalars, so true becomes "True" and null becomes
// "None"; arrays and objects come out as JSON text. The results serve as status keys, data set ids
// and parts of error messages.
std::string text_of(const json::Value& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_integer()) return v.dump();
  if (v.is_number_float()) return json::python_float_repr(v.get<double>());
  if (v.is_null()) return "None";
  return json::dumps(v, json::python_default());
}

// int() of a manifest count.
std::int64_t as_integer(const json::Value& v, const char* what) {
  // Booleans go first and count as 1 and 0, as int() treats them in Python.
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<std::int64_t>();
  // A text is a whole decimal number: int() alone would also read digit-group underscores.
  const bool underscored = v.is_string() && v.get_ref<const std::string&>().find('_') != std::string::npos;
  // A text such as "12_000" skips this branch and ends in the exception below, as does any text or
  // float that to_int cannot convert.
  if (v.is_number_float() || (v.is_string() && !underscored)) {
    if (auto i = py::to_int(v)) return *i;
  }
  throw std::invalid_argument(std::string("invalid integer for ") + what + ": " + text_of(v));
}

// Only the presence and type of both coordinates matter; their range is not looked at. Booleans
// pass because Python counts them as numbers.
bool point_present(const json::Value& p) {
  if (!p.is_object()) return false;
  auto number = [](const json::Value& v) { return v.is_number() || v.is_boolean(); };
  return number(json::member(p, "x")) && number(json::member(p, "y"));
}

// Stands in when there is no usable annotation document. It carries the two counts that
// register_dataset copies into its result, so that code needs no separate case; keep those keys in
// both forms of the summary.
json::Value empty_annotation_summary() {
  json::Value s = json::Value::object();
  s["available"] = false;
  s["annotation_entries"] = 0;
  s["status_counts"] = json::Value::object();
  s["strict_ok_head_tail_centerline_5plus"] = 0;
  s["headtail_ok"] = 0;
  return s;
}

// Best effort: a source that cannot be read leaves the target as it is, and failures of chmod or
// utimensat are ignored, since the content is already in place.
void copy_stat(const fs::path& from, const fs::path& to) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return;
  ::chmod(to.c_str(), st.st_mode & 07777);
  // utimensat expects the access time first and the modification time second.
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::utimensat(AT_FDCWD, to.c_str(), times, 0);
}

// shutil.copy2: content, then permission bits and times.
void copy_file2(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  copy_stat(from, to);
}

// copytree(dirs_exist_ok=True), following a link only to a target inside `root`:
// nothing from outside a data set folder reaches a bundle that ships.
std::uint64_t copy_tree(const fs::path& root, const fs::path& from, const fs::path& to) {
  // The target may exist already; its files are overwritten by name, and those with no counterpart
  // in the source stay.
  fs::create_directories(to);
  std::uint64_t copied = 0;
  for (const auto& entry : fs::directory_iterator(from)) {
    fs::path source = entry.path();
    // Named before a link is followed, so the copy keeps the link's own name while holding the
    // content of what it points to.
    fs::path target = to / source.filename();
    std::error_code ec;
    if (entry.is_symlink(ec)) {
      // The canonical form removes every link and "..", so a path that only looks as if it were
      // inside root fails the test. root must be in resolved form too, because relative_inside
      // compares components only. Broken links are left out as well.
      fs::path real = fs::canonical(source, ec);
      if (ec || !relative_inside(real, root)) continue;
      source = real;
    }
    if (fs::is_directory(source)) {
      copied += copy_tree(root, source, target);
    } else if (fs::is_regular_file(source)) {
      // Sockets, pipes and devices match neither branch and are not copied.
      copy_file2(source, target);
      ++copied;
    }
  }
  // Must come after the children: writing them changes the folder's modification time, and a
  // read-only mode applied earlier could block the writes.
  copy_stat(from, to);
  return copied;
}

// A data set id that names exactly one folder inside "datasets".
bool safe_folder_name(const std::string& id) {
  // An empty id or "." would make the target the shared "datasets" folder itself, and ".." would
  // make it the folder that holds the bundle registry.
  if (id.empty() || id == "." || id == "..") return false;
  return id.find('/') == std::string::npos && id.find('\\') == std::string::npos && id.find('\0') == std::string::npos;
}

}  // namespace

// Unlike copy_file2, which overwrites the target directly, this replaces it through atomic_copy;
// the mode and times are then set on the finished file.
void copy_with_times(const std::string& from, const std::string& to) {
  zorvela::fs::atomic_copy(from, to);
  copy_stat(from, to);
}

std::string module_v2_root() {
  Dl_info info{};
  // Asks the dynamic loader which file holds this very function, so the answer does not depend on
  // the working directory or on the host program.
  if (dladdr(reinterpret_cast<void*>(&module_v2_root), &info) == 0 || !info.dli_fname)
    throw std::runtime_error("cannot locate the keypoint_catalogue library");
  fs::path lib = zorvela::resolve_path(info.dli_fname);
  // The library lies in local/lib/ of the runtime root.
  fs::path dir = lib.parent_path();
  // For /x/local/lib/k.so this step goes from /x/local/lib to /x/local, and the return gives /x. A
  // library placed directly in local/ skips the step and gives the same root.
  if (dir.filename() == "lib") dir = dir.parent_path();
  return dir.parent_path().string();
}

std::string default_registry_path(const OptPath& v2_root) {
  // An empty string counts as no root given, the same as nullopt.
  fs::path root = v2_root && !v2_root->empty() ? fs::path(*v2_root) : fs::path(module_v2_root());
  return (root / ".zorvela" / "keypoint" / "registry.json").string();
}

std::string default_bundle_registry_path(const OptPath& v2_root) {
  fs::path root = v2_root && !v2_root->empty() ? fs::path(*v2_root) : fs::path(module_v2_root());
  return (root / "local" / "assets" / "keypoint" / "registry.json").string();
}

std::string utc_now_iso() { return time::utc_iso_python(); }

json::Value empty_registry() {
  json::Value r = json::Value::object();
  r["schema"] = REGISTRY_SCHEMA;
  r["created_at"] = utc_now_iso();
  r["updated_at"] = utc_now_iso();
  r["description"] = kLocalDescription;
  r["datasets"] = json::Value::array();
  return r;
}

// The fallback covers a missing file, invalid UTF-8 and a parse error alike, so a caller cannot
// tell them apart from the result. Code that must know whether a file was there has to test for it
// first, as refuse_unusable_registry does.
json::Value read_json(const std::string& path, json::Value fallback) {
  if (!exists_at(path)) return fallback;
  try {
    const std::string text = zorvela::fs::read_file(path);
    // Bytes that are not UTF-8 make the file unusable, not a registry with
    // stand-in characters that the next write would make permanent.
    if (!utf8::valid(text)) return fallback;
    // An int past 64 bits keeps its digits, as json.load reads it.
    return json::loads_whole(text);
  } catch (const std::exception&) {
    return fallback;
  }
}

// Lenient by design: a missing, unreadable or foreign file gives a fresh empty registry in memory
// and nothing is written. Whoever means to write the result back to the same path must call
// refuse_unusable_registry first, or the old content would be replaced.
json::Value load_registry(const OptPath& path) {
  std::string p = path ? *path : default_registry_path();
  json::Value doc = read_json(p, nullptr);
  if (!doc.is_object() || json::member(doc, "schema") != json::Value(REGISTRY_SCHEMA)) return empty_registry();
  // Callers can rely on "datasets" being an array, though its elements may still be of any type.
  if (!doc.contains("datasets") || !doc["datasets"].is_array()) doc["datasets"] = json::Value::array();
  return doc;
}

void write_json(const std::string& path, const json::Value& payload) {
  // The text is complete before anything is touched; a temporary sibling and
  // a rename mean a reader never meets a truncated registry.
  std::string text = json::dumps(payload, json::indented(2, false)) + "\n";
  fs::path parent = fs::path(path).parent_path();
  // A bare file name has no parent part, and there is then no folder to create.
  if (!parent.empty()) fs::create_directories(parent);
  zorvela::fs::atomic_write(path, text);
}

// Changes the registry in place and returns the same object; saving it is up to the caller. An
// entry with a known id keeps its place in the list, and a new one goes to the end.
json::Value& upsert_entry(json::Value& registry, const json::Value& entry) {
  if (!registry.contains("datasets") || !registry["datasets"].is_array()) registry["datasets"] = json::Value::array();
  json::Value& list = registry["datasets"];
  const json::Value& id = json::member(entry, "dataset_id");
  bool replaced = false;
  for (auto& element : list) {
    if (!element.is_object() || json::member(element, "dataset_id") != id) continue;
    json::Value copy = entry;
    // This refers into the element that is about to be overwritten, so its value has to be copied
    // before the assignment below. Registering a data set again therefore keeps its first
    // registered_at, while the other fields come from the new entry.
    const json::Value& old = json::member(element, "registered_at");
    if (is_set(old)) copy["registered_at"] = old;
    element = std::move(copy);
    replaced = true;
    // Only the first element with this id is replaced.
    break;
  }
  if (!replaced) list.push_back(entry);
  registry["updated_at"] = utc_now_iso();
  return registry;
}

// Paths under the registry's folder are stored relative to it, so the folder can be moved as a
// whole. With the registry at /d/registry.json, /d/datasets/a is stored as "datasets/a", while
// /e/a stays absolute.
std::string path_for_registry(const std::string& path, const std::string& registry_path) {
  fs::path target = zorvela::resolve_path(path);
  try {
    fs::path folder = zorvela::resolve_path(fs::path(registry_path)).parent_path();
    if (auto rel = relative_inside(target, folder)) return *rel;
  } catch (const std::exception&) {
  }
  // Also reached when resolving the registry path throws; the absolute form needs no reference
  // folder.
  return target.string();
}

// The reverse of path_for_registry: relative texts are taken from the registry's folder, not the
// working directory. Absolute texts come back unchanged, blank or non-string values give nullopt,
// and whether the path exists is left to the caller.
std::optional<std::string> resolve_registered_path(const json::Value& value, const std::string& registry_path) {
  if (!value.is_string()) return std::nullopt;
  std::string text = value.get<std::string>();
  if (text::py_strip(text).empty()) return std::nullopt;
  fs::path p(text);
  if (p.is_absolute()) return text;
  return zorvela::resolve_path(zorvela::resolve_path(fs::path(registry_path)).parent_path() / p).string();
}

json::Value annotation_summary(const OptPath& annotations_path) {
  if (!annotations_path || !exists_at(*annotations_path)) return empty_annotation_summary();
  // An unreadable document becomes an empty object, has no annotations and so ends as the "not
  // available" summary rather than as an error.
  json::Value doc = read_json(*annotations_path, json::Value::object());
  const json::Value& annotations = json::member(doc, "annotations");
  if (!annotations.is_object()) return empty_annotation_summary();
  json::Value counts = json::Value::object();
  std::int64_t headtail = 0, strict = 0;
  for (const auto& [key, entry] : annotations.items()) {
    if (!entry.is_object()) continue;
    const json::Value& raw = json::member(entry, "status");
    // An absent, null or empty status is counted under "missing".
    std::string status = is_set(raw) ? text_of(raw) : "missing";
    counts[status] = (counts.contains(status) ? counts[status].get<std::int64_t>() : 0) + 1;
    const json::Value& line = json::member(entry, "centerline");
    std::size_t points = line.is_array() ? line.size() : 0;
    // The two counts are nested, so strict never exceeds headtail. An "ok" entry with head,
    // tail_tip and 4 centerline points raises only headtail; with 5 points it raises both. The
    // points are counted, not inspected.
    if (status == "ok" && point_present(json::member(entry, "head")) &&
        point_present(json::member(entry, "tail_tip"))) {
      ++headtail;
      if (points >= 5) ++strict;
    }
  }
  json::Value s = json::Value::object();
  s["available"] = true;
  s["schema"] = json::member(doc, "schema");
  const json::Value& samples = json::member(doc, "samples");
  s["sample_count_embedded"] = samples.is_array() ? samples.size() : 0;
  // Counts all entries, including non-object ones that the loop skipped, so it can exceed the sum
  // of the status counts.
  s["annotation_entries"] = annotations.size();
  s["status_counts"] = std::move(counts);
  s["headtail_ok"] = headtail;
  s["strict_ok_head_tail_centerline_5plus"] = strict;
  return s;
}

// Each of the files may be missing or unreadable without stopping the summary. A manifest count
// that is set but is not an integer does stop it, with the exception from as_integer.
json::Value read_dataset_summary(const std::string& dataset_dir, const OptPath& annotations_path) {
  fs::path dir(dataset_dir);
  json::Value manifest = read_json((dir / "manifest.json").string(), json::Value::object());
  json::Value report = read_json((dir / "annotation_qc_report.json").string(), json::Value::object());
  // A missing or unreadable sample list is no list: the manifest's count stands in.
  json::Value samples = read_json((dir / "samples.json").string(), nullptr);
  json::Value annotations = annotation_summary(annotations_path);

  auto manifest_count = [&](const char* key) -> std::int64_t {
    if (!manifest.is_object()) return 0;
    const json::Value& v = json::member(manifest, key);
    // Null, zero and empty values count as 0 and do not reach as_integer.
    return is_set(v) ? as_integer(v, key) : 0;
  };
  json::Value s = json::Value::object();
  // An empty sample list is still a list and gives 0; the manifest's count is used only when there
  // is no list at all.
  s["dataset_samples"] =
      samples.is_array() ? static_cast<std::int64_t>(samples.size()) : manifest_count("sample_count");
  s["video_count_available"] = manifest_count("video_count_available");
  s["project_id"] = json::member(manifest, "project_id");
  s["created_at"] = json::member(manifest, "created_at");

  json::Value qc = json::Value::object();
  const json::Value& schema = json::member(report, "schema");
  if (report.is_object() && schema == json::Value(kLabellerQcSchema)) {
    // The labeller's own report, in its camelCase form.
    qc["available"] = true;
    // Set to null rather than 0, so that an unknown number is not read as none.
    qc["visited_entries"] = nullptr;
    qc["missing_entries"] = nullptr;
    qc["needs_work_count"] = json::member(report, "invalidCount");
    qc["status_counts"] = json::member(report, "statusCounts");
    qc["strict_ok_head_tail_centerline_5plus"] = json::member(report, "strictOkCenterlineCount");
  } else {
    // A report with another schema is marked not available, yet the fields below are still taken
    // from it by name.
    qc["available"] = report.is_object() && schema == json::Value(kQcSchema);
    for (const char* key : {"visited_entries", "missing_entries", "needs_work_count", "status_counts",
                            "strict_ok_head_tail_centerline_5plus"})
      qc[key] = json::member(report, key);
  }
  s["qc"] = std::move(qc);
  s["annotations"] = std::move(annotations);
  return s;
}

std::string dataset_id_from_dir(const std::string& dataset_dir) {
  fs::path p(dataset_dir);
  std::string name = p.filename().string();
  // A trailing slash leaves the last component empty: /data/fish/ has no file name, but its parent
  // path ends in "fish". The root folder has no name to offer and falls through to the time-based
  // id.
  if (name.empty() && p.has_parent_path() && p != p.root_path()) name = p.parent_path().filename().string();
  std::string id(text::py_strip(name));
  if (!id.empty()) return id;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &local);
  return std::string("dataset-") + buf;
}

// Gathers the entry from the disk and the given fields but writes nothing. It runs after the
// annotations have been copied, because both the summary and the stored annotations path describe
// the file passed in here.
json::Value build_entry(const std::string& dataset_dir, const std::string& registry_path,
                        const OptPath& annotations_path, const EntryFields& f) {
  std::string id = f.dataset_id && !f.dataset_id->empty() ? *f.dataset_id : dataset_id_from_dir(dataset_dir);
  json::Value summary = read_dataset_summary(dataset_dir, annotations_path);
  json::Value files = json::Value::object();
  fs::path dir(dataset_dir);
  files["dataset_dir"] = path_for_registry(dir.string(), registry_path);
  // These paths are recorded whether or not the files exist, so a reader must check before opening
  // one.
  for (auto [key, name] : {std::pair<const char*, const char*>{"manifest", "manifest.json"},
                           {"samples", "samples.json"},
                           {"samples_jsonl", "samples.jsonl"},
                           {"labeler", "labeler.html"},
                           {"contact_sheet", "contact_sheet.jpg"},
                           {"qc_report", "annotation_qc_report.json"},
                           {"qc_todo", "annotation_qc_todo.csv"}})
    files[key] = path_for_registry((dir / name).string(), registry_path);
  if (annotations_path) files["annotations"] = path_for_registry(*annotations_path, registry_path);

  json::Value policy = json::Value::object();
  policy["owner"] = f.owner;
  policy["license"] = f.license_name;
  policy["redistributable"] = f.redistributable;
  policy["allowed_use"] = f.allowed_use ? json::Value(*f.allowed_use) : json::Value::array();
  policy["distribution"] = is_set(f.redistributable) ? kDistribution : "local_private";
  policy["requires_attribution"] = true;
  policy["contains_experiment_frames"] = true;

  json::Value e = json::Value::object();
  e["schema"] = DATASET_ENTRY_SCHEMA;
  e["dataset_id"] = id;
  e["display_name"] = f.display_name && !f.display_name->empty() ? *f.display_name : id;
  e["version"] = "v1";
  // Provisional for a data set that is already registered: upsert_entry puts the earlier value
  // back.
  e["registered_at"] = utc_now_iso();
  e["updated_at"] = utc_now_iso();
  e["role"] = f.role;
  e["species"] = f.species;
  e["assay"] = f.assay;
  e["project_id"] = summary["project_id"];
  // One known project id gets a fixed source name; other projects get null.
  e["source_project_name"] = summary["project_id"] == json::Value("409d078b-6893-44ee-9863-4b3e334b9e68")
                                 ? json::Value("Compressed_All_20fps_720p")
                                 : json::Value(nullptr);
  e["data_policy"] = std::move(policy);
  // Moved out here, so the reads of summary for project_id and source_project_name must stay
  // above.
  e["summary"] = std::move(summary);
  e["files"] = std::move(files);
  e["notes"] = f.notes;
  return e;
}

std::string copy_annotations_into_dataset(const std::string& dataset_dir, const std::string& annotations_path) {
  fs::path folder = fs::path(dataset_dir) / "annotations";
  fs::create_directories(folder);
  // rewrite_bundle_files relies on this same relative name; change the two together.
  fs::path target = folder / "fish-pose-annotations.json";
  // If the given file already is the one in the data set, there is nothing to copy, and the path
  // is returned as usual.
  if (zorvela::resolve_path(annotations_path) != zorvela::resolve_path(target)) {
    // Through a temporary sibling, so a failed copy leaves the old document whole.
    copy_with_times(annotations_path, target.string());
  }
  return target.string();
}

namespace {

// Registration must not write over a registry it could not read: the lenient
// reader would take it as empty and the rewrite would drop its entries.
void refuse_unusable_registry(const std::string& path) {
  // No file means a first registration, which is allowed.
  if (!exists_at(path)) return;
  json::Value doc = read_json(path, nullptr);
  if (!doc.is_object() || json::member(doc, "schema") != json::Value(REGISTRY_SCHEMA))
    throw UnusableRegistry("Refusing to overwrite unreadable or foreign registry file: " + path);
}

}  // namespace

// Inputs are checked before anything is written. The registry is saved only after build_entry has
// succeeded, so a bad manifest count leaves it untouched.
json::Value register_dataset(const RegisterRequest& r) {
  std::string dataset_dir = zorvela::resolve_path(r.dataset_dir).string();
  if (!exists_at(dataset_dir)) throw std::runtime_error("Dataset directory does not exist: " + dataset_dir);
  std::string registry_path =
      zorvela::resolve_path(r.registry_path ? *r.registry_path : default_registry_path()).string();
  OptPath annotations;
  if (r.annotations_path) {
    annotations = zorvela::resolve_path(*r.annotations_path).string();
    if (!exists_at(*annotations)) throw std::runtime_error("Annotations file does not exist: " + *annotations);
  }
  // Placed before the annotations are copied, so a refused registration does not alter the data
  // set folder.
  refuse_unusable_registry(registry_path);
  // From here on the path points at the copy inside the data set, which is what the entry records
  // and what travels with the folder on export.
  if (annotations && r.copy_annotations) annotations = copy_annotations_into_dataset(dataset_dir, *annotations);
  EntryFields fields = r.fields;
  // An empty list is treated like a missing one. The change is made on a copy because the request
  // is const.
  if (!fields.allowed_use || fields.allowed_use->empty())
    fields.allowed_use = std::vector<std::string>{"training", "validation", "benchmark", "demo"};
  json::Value entry = build_entry(dataset_dir, registry_path, annotations, fields);
  json::Value registry = load_registry(registry_path);
  upsert_entry(registry, entry);
  write_json(registry_path, registry);

  const json::Value& qc = entry["summary"]["annotations"];
  json::Value result = json::Value::object();
  result["schema"] = "zorvela-keypoint-register-result-v1";
  result["status"] = "registered";
  result["registry_path"] = registry_path;
  result["dataset_id"] = entry["dataset_id"];
  result["redistributable"] = r.fields.redistributable;
  result["strict_ok_head_tail_centerline_5plus"] = qc["strict_ok_head_tail_centerline_5plus"];
  result["annotation_entries"] = qc["annotation_entries"];
  // Runs after the registry is saved, because the export reads it back from disk. It exports every
  // redistributable entry, not just this one, and if it throws, the registration itself remains.
  if (r.bundle_registry_path) {
    std::string bundle = zorvela::resolve_path(*r.bundle_registry_path).string();
    export_bundle_registry(registry_path, bundle);
    result["bundle_registry_path"] = bundle;
  }
  return result;
}

// Gives the fixed file names under the copied folder, expressed relative to the bundle registry,
// so the entry no longer points into the source data set. As in build_entry, existence is not
// checked.
json::Value rewrite_bundle_files(const std::string&, const std::string& bundle_registry_path,
                                 const std::string& copied_dataset_dir) {
  fs::path dir(copied_dataset_dir);
  json::Value files = json::Value::object();
  files["dataset_dir"] = path_for_registry(dir.string(), bundle_registry_path);
  for (auto [key, name] : {std::pair<const char*, const char*>{"manifest", "manifest.json"},
                           {"samples", "samples.json"},
                           {"samples_jsonl", "samples.jsonl"},
                           {"labeler", "labeler.html"},
                           {"contact_sheet", "contact_sheet.jpg"},
                           {"qc_report", "annotation_qc_report.json"},
                           {"qc_todo", "annotation_qc_todo.csv"},
                           {"annotations", "annotations/fish-pose-annotations.json"}})
    files[key] = path_for_registry((dir / name).string(), bundle_registry_path);
  return files;
}

json::Value export_bundle_registry(const OptPath& registry_path, const OptPath& bundle_registry_path) {
  std::string source = zorvela::resolve_path(registry_path ? *registry_path : default_registry_path()).string();
  std::string bundle =
      zorvela::resolve_path(bundle_registry_path ? *bundle_registry_path : default_bundle_registry_path()).string();
  // The bundle keeps only redistributable entries, so writing it over its source would drop the
  // others.
  if (source == bundle)
    throw std::invalid_argument("Refusing to export the bundle registry over its source registry: " + source);
  json::Value registry = load_registry(source);
  fs::path datasets_dir = fs::path(bundle).parent_path() / "datasets";
  json::Value entries = json::Value::array();
  std::int64_t copied = 0;
  for (const auto& element : registry["datasets"]) {
    if (!element.is_object()) continue;
    json::Value policy = json::member_or(element, "data_policy", json::Value::object());
    // Stops the whole export instead of guessing the policy. Folders copied for earlier entries
    // stay on disk, but the bundle registry has not been written yet.
    if (!policy.is_object())
      throw std::runtime_error("data_policy is not an object in entry " + text_of(json::member(element, "dataset_id")));
    // Requires the JSON value true itself: the text "true", a missing key or a missing policy all
    // leave the data set out.
    if (json::member(policy, "redistributable") != json::Value(true)) continue;
    const json::Value& raw_id = json::member(element, "dataset_id");
    std::string id = is_set(raw_id) ? text_of(raw_id) : "dataset";
    json::Value stored = json::member(element, "files");
    if (!stored.is_object()) stored = json::Value::object();
    auto folder = resolve_registered_path(json::member(stored, "dataset_dir"), source);
    // An entry whose folder cannot be found is still listed, with a warning and without copied
    // files, so the gap shows in the bundle.
    if (!folder || !exists_at(*folder)) {
      json::Value e = element;
      e["bundle_warning"] = "Source dataset directory was not found during export: " +
                            (folder ? zorvela::resolve_path(*folder).string() : std::string("None"));
      entries.push_back(std::move(e));
      continue;
    }
    if (!safe_folder_name(id)) {
      json::Value e = element;
      e["bundle_warning"] = "Dataset id cannot name a folder inside the bundle: " + id;
      entries.push_back(std::move(e));
      continue;
    }
    fs::path target = datasets_dir / id;
    fs::path real_source = zorvela::resolve_path(*folder);
    // When the registered folder already is the bundle's folder, copying it onto itself is
    // skipped, yet it still counts as copied because its files are in place.
    if (zorvela::resolve_path(target) != real_source) {
      fs::create_directories(target.parent_path());
      // The data set's own folder is passed as root, so links may lead anywhere within it but not
      // beyond.
      copy_tree(real_source, real_source, target);
    }
    ++copied;
    json::Value e = element;
    e["updated_at"] = utc_now_iso();
    // Replaces the paths of the source registry, which were relative to a different folder.
    e["files"] = rewrite_bundle_files(id, bundle, target.string());
    json::Value packaging = json::Value::object();
    packaging["packaged_at"] = utc_now_iso();
    packaging["packaged_dataset_dir"] = path_for_registry(target.string(), bundle);
    packaging["source_registry_path"] = source;
    e["bundle_packaging"] = std::move(packaging);
    entries.push_back(std::move(e));
  }
  json::Value doc = json::Value::object();
  doc["schema"] = REGISTRY_SCHEMA;
  const json::Value& created = json::member(registry, "created_at");
  // Takes over the source registry's creation time; only the update time belongs to this export.
  doc["created_at"] = is_set(created) ? created : json::Value(utc_now_iso());
  doc["updated_at"] = utc_now_iso();
  doc["description"] = kBundleDescription;
  doc["distribution_scope"] = kDistribution;
  // Taken before entries is moved into the document, which leaves it without its content.
  std::int64_t count = static_cast<std::int64_t>(entries.size());
  doc["datasets"] = std::move(entries);
  // Written after all the copies, so if a copy throws, the previous bundle registry stays as it
  // was.
  write_json(bundle, doc);

  json::Value result = json::Value::object();
  result["schema"] = "zorvela-keypoint-bundle-registry-export-v1";
  result["status"] = "exported";
  result["registry_path"] = source;
  result["bundle_registry_path"] = bundle;
  // Includes entries listed with a warning. Three redistributable data sets, one of them with a
  // missing folder, give a dataset_count of 3 and a copied_dataset_count of 2.
  result["dataset_count"] = count;
  result["copied_dataset_count"] = copied;
  return result;
}

// Reads only: a missing registry is reported as zero data sets, and no file is created for it.
json::Value list_registry(const OptPath& registry_path) {
  std::string path = zorvela::resolve_path(registry_path ? *registry_path : default_registry_path()).string();
  json::Value doc = load_registry(path);
  json::Value list = json::member(doc, "datasets");
  if (!list.is_array()) list = json::Value::array();
  json::Value r = json::Value::object();
  r["schema"] = "zorvela-keypoint-registry-list-v1";
  r["registry_path"] = path;
  r["dataset_count"] = list.size();
  r["datasets"] = std::move(list);
  return r;
}

argparse::ArgumentParser command_parser(const std::string& prog) {
  using argparse::Argument;
  argparse::ArgumentParser p(prog, "Manage Zorvela native fish-pose annotation dataset registry.");
  p.add_subparsers("command", true);
  auto& reg = p.add_parser("register");
  reg.add_argument(Argument::option({"--dataset-dir"}).required_option());
  // An empty default means "not given"; non_empty later turns it into nullopt, and the library
  // functions then apply their own defaults.
  for (const char* o : {"--annotations", "--registry", "--bundle-registry", "--dataset-id", "--display-name"})
    reg.add_argument(Argument::option({o}).with_default(std::string()));
  // The defaults here and below repeat those in EntryFields, which serve callers that bypass the
  // command line; change both together.
  reg.add_argument(Argument::option({"--role"}).with_default(std::string("seed_train")));
  reg.add_argument(Argument::option({"--owner"}).with_default(std::string("Zorvela project")));
  reg.add_argument(
      Argument::option({"--license"}).with_default(std::string("Zorvela-Redistributable-Research-Asset-1.0")));
  reg.add_argument(Argument::option({"--redistributable"}).store_true());
  reg.add_argument(Argument::option({"--allowed-use"})
                       .nargs_plus()
                       .with_default(std::vector<std::string>{"training", "validation", "benchmark", "demo"}));
  reg.add_argument(Argument::option({"--species"}).with_default(std::string("fish")));
  reg.add_argument(Argument::option({"--assay"}).with_default(std::string("top-view single-fish behavior tracking")));
  reg.add_argument(Argument::option({"--notes"}).with_default(std::string()));
  reg.add_argument(Argument::option({"--no-copy-annotations"}).store_true());
  auto& list = p.add_parser("list");
  list.add_argument(Argument::option({"--registry"}).with_default(std::string()));
  auto& exp = p.add_parser("export-bundle");
  exp.add_argument(Argument::option({"--registry"}).with_default(std::string()));
  exp.add_argument(Argument::option({"--bundle-registry"}).with_default(std::string()));
  return p;
}

namespace {

// Also makes an explicitly empty option value behave as if the option had been left out.
OptPath non_empty(const argparse::Namespace& ns, const std::string& dest) {
  const std::string& v = ns.str(dest);
  return v.empty() ? OptPath{} : OptPath{v};
}

}  // namespace

int run_command_line(const std::vector<std::string>& args, const std::string& prog) {
  auto parser = command_parser(prog);
  argparse::Namespace ns;
  // A returned status means the parser has already settled the call, so no command runs and the
  // status is passed on.
  if (auto status = parser.parse_or_exit(args, ns)) return *status;
  const std::string& command = ns.str("command");
  json::Value result;
  {
    if (command == "register") {
      RegisterRequest r;
      r.dataset_dir = ns.str("dataset_dir");
      r.annotations_path = non_empty(ns, "annotations");
      r.registry_path = non_empty(ns, "registry");
      r.bundle_registry_path = non_empty(ns, "bundle_registry");
      r.fields.dataset_id = non_empty(ns, "dataset_id");
      r.fields.display_name = non_empty(ns, "display_name");
      r.fields.role = ns.str("role");
      r.fields.owner = ns.str("owner");
      r.fields.license_name = ns.str("license");
      // The flag yields a real boolean, which is the form the export's test requires.
      r.fields.redistributable = ns.flag("redistributable");
      r.fields.allowed_use = ns.list("allowed_use");
      r.fields.species = ns.str("species");
      r.fields.assay = ns.str("assay");
      r.fields.notes = ns.str("notes");
      r.copy_annotations = !ns.flag("no_copy_annotations");
      result = register_dataset(r);
    } else if (command == "list") {
      result = list_registry(non_empty(ns, "registry"));
    } else if (command == "export-bundle") {
      result = export_bundle_registry(non_empty(ns, "registry"), non_empty(ns, "bundle_registry"));
    } else {
      std::cerr << parser.format_usage() << prog << ": error: Unsupported command: " << command << "\n";
      return 2;
    }
  }
  // Only the result goes to standard output, so a script can parse it as JSON; error messages go
  // to standard error.
  std::cout << json::dumps(result, json::indented(2, false)) << "\n";
  return 0;
}

int main(const std::vector<std::string>& args, const std::string& prog) {
  try {
    return run_command_line(args, prog);
  } catch (const std::exception& e) {
    std::cerr << prog << ": error: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace zorvela::keypoint_catalogue
