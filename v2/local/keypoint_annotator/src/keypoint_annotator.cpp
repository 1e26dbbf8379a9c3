/*
 * Finds registered pose data sets, joins their samples with the stored labels, checks the labels
 * and saves them. Reading and writing share one path: the registries are searched for an entry,
 * the entry gives the data set folder and annotations file, the samples are merged, and the
 * quality check runs over the full set. Loosely typed JSON goes through small converters that
 * follow Python's rules, so bad values turn into defaults or dropped points. No state is kept
 * between calls: the files are read afresh. A save does its checks first, then writes backup,
 * annotations, report and history in that order.
 */
#include "keypoint_annotator/keypoint_annotator.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <system_error>

#include "base/atomic_file.h"
#include "base/descriptor_io.h"
#include "base/path_id.h"
#include "base/pyvalue.h"
#include "base/rounding.h"
#include "base/text.h"
#include "base/time.h"
#include "base/whole_number.h"
#include "common/unicode_case.h"
#include "keypoint_catalogue/keypoint_catalogue.h"

namespace zorvela::keypoint_annotator {

namespace fs = std::filesystem;
namespace kc = keypoint_catalogue;

namespace {

// Stands in for an empty updatedBy, both in a single annotation and in the saved document.
const char* const kDefaultUser = "zorvela_native_labeler";

// Python's truth test. Many fallbacks below rest on it, so an empty or false value is treated like
// an absent one.
bool truthy(const json::Value& v) { return py::truthy(v); }

// The error_code overload does not throw on a failed lookup: a path that cannot be examined, for
// example for lack of permission, counts as absent. A symbolic link whose target is gone does too.
bool exists_at(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// None when the file is missing or cannot be used.
std::optional<json::Value> try_read_json(const std::string& path) {
  // Bytes that are not UTF-8 make the file unusable, as a text read would.
  json::TryLoadOptions how;
  how.require_utf8 = true;
  how.skip_bom = true;
  how.whole = true;
  return json::try_load_file(path, how);
}

// The type name for Python's "object is not iterable" text. centerline_points calls it after
// lists, texts, objects and false values are dealt with: true gives bool, 7 gives int, 0.5 gives
// float.
const char* type_name(const json::Value& v) {
  if (v.is_boolean()) return "bool";
  if (v.is_number_integer() || json::big_integer_digits(v)) return "int";
  return "float";
}

// The points of a centre line value; a value that cannot be walked fails.
std::vector<json::Value> centerline_points(const json::Value& raw) {
  std::vector<json::Value> points;
  // A false value, such as null, means that no line was drawn and is no error.
  if (!truthy(raw)) return points;
  if (raw.is_array()) {
    for (const auto& element : raw) {
      json::Value p = point_from_value(element);
      // Unusable elements are left out, not kept as gaps, so later length checks count valid
      // points: [{"x": 1, "y": 2}, {"x": 3}] gives one point.
      if (!p.is_null()) points.push_back(std::move(p));
    }
    return points;
  }
  if (raw.is_string() || raw.is_object()) return points;  // characters or member names: never points
  // A true value or a nonzero number ends up here. The exception passes through
  // normalize_annotation and the quality check, so one such value fails the whole read or save.
  throw TypeError(std::string("'") + type_name(raw) + "' object is not iterable");
}

// Both arguments must be non-null results of point_from_value, since x and y are read without a
// test; callers check head and tail for null first.
double distance(const json::Value& a, const json::Value& b) {
  double dx = a["x"].get<double>() - b["x"].get<double>();
  double dy = a["y"].get<double>() - b["y"].get<double>();
  return std::sqrt(dx * dx + dy * dy);
}

// Trimmed ids, empty ones dropped, values normalised; a later duplicate wins in the first one's place.
json::Value normalized_set(const json::Value& raw) {
  // raw must be an object; the callers test that before the call.
  json::Value out = json::Value::object();
  for (const auto& [key, value] : raw.items()) {
    std::string id = safe_text(json::Value(key));
    if (id.empty()) continue;
    // Ids that differ in outer spaces meet here: of " f1" and "f1", the record that comes later in
    // raw is kept under "f1".
    out[id] = normalize_annotation(value);
  }
  return out;
}

// write_pose_annotations starts from this when no usable file is stored, and read_pose_dataset
// uses it when the file holds JSON that is not an object.
json::Value default_payload() {
  return json::Value{
      {"schema", POSE_ANNOTATIONS_SCHEMA}, {"samples", json::Value::array()}, {"annotations", json::Value::object()}};
}

json::Value as_text_or_null(const std::optional<std::string>& p) { return p ? json::Value(*p) : json::Value(nullptr); }

}  // namespace

std::string safe_text(const json::Value& value) {
  // Numbers equal to zero and false end here as empty text, which is why the boolean branch below
  // has just one word to give.
  if (!truthy(value)) return {};
  std::string text;
  // The texts follow Python's str() for single values: 12 gives "12" and 2.0 gives "2.0". Integers
  // past 64 bits keep their digits. Lists and objects give their JSON text instead.
  if (value.is_string()) text = value.get<std::string>();
  else if (value.is_boolean()) text = "True";
  else if (value.is_number_integer()) text = value.dump();
  else if (auto digits = json::big_integer_digits(value)) text = *digits;
  else if (value.is_number_float()) text = json::python_float_repr(value.get<double>());
  else text = json::dumps(value, json::python_default());
  // Trimming comes last and covers each branch, so a text of nothing but spaces turns empty and
  // callers treat it as not given.
  return std::string(text::py_strip(text));
}

// v stays empty for null, lists, objects and texts that are no number, and these end at the
// fallback. Booleans count as 1 and 0, as in Python, so a point {"x": true, "y": 2} is read as (1,
// 2).
std::optional<double> safe_float(const json::Value& value, std::optional<double> fallback) {
  std::optional<double> v;
  // Plain decimal text only: digits grouped with underscores are no number here
  // (the non-finite words would give the default anyway).
  if (value.is_string()) v = py::parse_decimal(value.get<std::string>());
  else if (value.is_boolean()) v = value.get<bool>() ? 1.0 : 0.0;
  else if (value.is_number()) v = value.get<double>();
  else if (auto digits = json::big_integer_digits(value)) {
    // float() of an int past 64 bits: its nearest double, or Python's overflow.
    v = std::strtod(digits->c_str(), nullptr);
    // strtod gives infinity for digits beyond the range of a double, such as an integer of 400
    // nines. This throws instead of using the fallback, and so do safe_int and point_from_value
    // for such a value.
    if (!std::isfinite(*v)) throw std::overflow_error("int too large to convert to float");
  }
  if (!v || !std::isfinite(*v)) return fallback;
  return v;
}

// Fractions are cut toward zero: 7.9 gives 7 and -7.9 gives -7. The fallback covers values that
// are no number; a number that does not fit throws.
std::int64_t safe_int(const json::Value& value, std::int64_t fallback) {
  auto v = safe_float(value);
  if (!v) return fallback;
  double t = std::trunc(*v);
  // The limit is 2^63, the first double too large for the type, so the upper test includes it.
  // -2^63 itself still fits, so the lower test does not. Without this check the cast would be
  // undefined behaviour.
  if (t >= 9.2233720368547758e18 || t < -9.2233720368547758e18) throw std::overflow_error("integer out of range");
  return static_cast<std::int64_t>(t);
}

namespace {

// safe_int's value as Python's int holds it: a whole double of any size keeps
// its digits.
json::Value safe_whole(const json::Value& value, json::Value fallback) {
  // Gives crop sizes as JSON integers: 640.0 and "640.7" both become 640.
  auto v = safe_float(value);
  if (!v) return fallback;
  char digits[400];  // a double's whole part has at most 309 digits
  // trunc has to come first, because "%.0f" alone rounds: 2.7 would print as 3, not 2. The format
  // writes out the digits in full, so 1e20 gives 100000000000000000000 without an exponent.
  std::snprintf(digits, sizeof digits, "%.0f", std::trunc(*v));
  return json::whole_number(digits);
}

// The same as a double, for comparisons with coordinates (exact, as Python
// compares an int with a float).
double safe_whole_double(const json::Value& value) { return std::trunc(safe_float(value).value_or(0.0)); }

}  // namespace

json::Value point_from_value(const json::Value& value) {
  if (!value.is_object()) return nullptr;
  auto x = safe_float(json::member(value, "x"));
  auto y = safe_float(json::member(value, "y"));
  // Half a point is no point: one unusable coordinate drops the other as well.
  if (!x || !y) return nullptr;
  json::Value p = json::Value::object();
  // Coordinates are kept to 4 decimals, so 1.23456 is stored as 1.2346. Other members of the input
  // object are not carried over.
  p["x"] = round_half_even(*x, 4);
  p["y"] = round_half_even(*y, 4);
  return p;
}

json::Value normalize_annotation(const json::Value& value) {
  // Static, so that the reference below can point to it when value is not an object; such a value
  // gives a full record with the defaults.
  static const json::Value empty = json::Value::object();
  const json::Value& in = value.is_object() ? value : empty;
  std::string status = safe_text(json::member(in, "status"));
  if (status.empty()) status = "unlabeled";
  // The comparison is exact, letter case included. An unknown word such as "OK" becomes
  // "uncertain" rather than "unlabeled": the record still shows as touched, but the completeness
  // checks for "ok" do not apply to it.
  if (status != "ok" && status != "unlabeled" && status != "bad" && status != "uncertain") status = "uncertain";
  json::Value line = json::Value::array();
  for (auto& p : centerline_points(json::member(in, "centerline"))) line.push_back(std::move(p));
  json::Value r = json::Value::object();
  r["status"] = status;
  r["head"] = point_from_value(json::member(in, "head"));
  r["tail_tip"] = point_from_value(json::member(in, "tail_tip"));
  r["centerline"] = std::move(line);
  r["occlusion"] = truthy(json::member(in, "occlusion"));
  r["body_mask_ok"] = truthy(json::member(in, "body_mask_ok"));
  r["notes"] = safe_text(json::member(in, "notes"));
  std::string at = safe_text(json::member(in, "updatedAt"));
  // A time that is already there is kept, so saving again does not refresh untouched records. A
  // record without one gets the current time each time it is normalised, also on a plain read.
  r["updatedAt"] = at.empty() ? utc_now_iso() : at;
  std::string by = safe_text(json::member(in, "updatedBy"));
  r["updatedBy"] = by.empty() ? kDefaultUser : by;
  return r;
}

std::string utc_now_iso() { return time::utc_iso_python(); }

json::Value read_json(const std::string& path, json::Value fallback) {
  // The fallback replaces a missing or unusable file and nothing else. A file that holds null or a
  // list returns just that, so callers that need an object still have to test the type.
  auto v = try_read_json(path);
  return v ? std::move(*v) : std::move(fallback);
}

void write_json(const std::string& path, const json::Value& payload) {
  // The whole text is built before the folder or file is touched, so a failure here leaves the old
  // file in place.
  std::string text = json::dumps(payload, json::indented(2, false)) + "\n";
  fs::path parent = fs::path(path).parent_path();
  // A bare file name has no parent folder to create. Folders that already exist are no error.
  if (!parent.empty()) fs::create_directories(parent);
  // A temporary sibling and a rename: readers never meet a torn file.
  zorvela::fs::atomic_write(path, text);
}

std::vector<Candidate> registry_candidates(const json::Value& request) {
  static const json::Value empty = json::Value::object();
  const json::Value& r = request.is_object() ? request : empty;
  // An absent switch means on. One that is present goes by its truth value, so an explicit null
  // turns that registry off.
  auto flag = [&](const char* key) { return !r.contains(key) || truthy(r[key]); };
  std::vector<Candidate> list;
  std::string custom = safe_text(json::member(r, "registryPath"));
  // The order of the list is the order of the search. A custom registry comes in front of the
  // other two and does not replace them, so a data set it lacks can still be found there.
  if (!custom.empty()) list.push_back({"custom", zorvela::resolve_path_text(custom)});
  std::string project_root = safe_text(json::member(r, "projectPath"));
  // projectPath wins; v2Root counts when projectPath is empty.
  if (project_root.empty()) project_root = safe_text(json::member(r, "v2Root"));
  std::string bundle_root = safe_text(json::member(r, "bundleV2Root"));
  // An empty text becomes an empty optional, which leaves the choice of root to the catalogue.
  auto root_of = [](const std::string& t) -> kc::OptPath {
    if (t.empty()) return std::nullopt;
    return zorvela::resolve_path_text(t);
  };
  if (flag("includeProjectRegistry"))
    list.push_back({"project", zorvela::resolve_path_text(kc::default_registry_path(root_of(project_root)))});
  if (flag("includeBundledRegistry"))
    list.push_back({"bundled", zorvela::resolve_path_text(kc::default_bundle_registry_path(root_of(bundle_root)))});
  // Paths on this file system compare with their letter case.
  std::vector<Candidate> unique;
  // The first of two equal paths stays, with its scope. If the custom path is the project registry
  // too, it appears once, as "custom", and its data sets are not listed twice. The paths can be
  // compared as text because they have all been through resolve_path_text.
  for (auto& c : list) {
    bool seen = std::any_of(unique.begin(), unique.end(), [&](const Candidate& u) { return u.path == c.path; });
    if (!seen) unique.push_back(std::move(c));
  }
  return unique;
}

std::optional<std::string> resolve_registry_file(const json::Value& value, const std::string& registry_path,
                                                 const std::optional<std::string>& dataset_dir) {
  std::string text = safe_text(value);
  if (text.empty()) return std::nullopt;
  fs::path p(text);
  // An absolute path is returned without a test that it exists; the other folders have no part in
  // it.
  if (p.is_absolute()) return zorvela::resolve_path_text(text);
  // The order decides which file wins. For registry /r/registry.json, data set /d/sets/a and value
  // img/1.png, the tries are /r/img/1.png, /d/sets/a/img/1.png and /d/img/1.png.
  std::vector<fs::path> candidates{fs::path(registry_path).parent_path() / p};
  if (dataset_dir) {
    candidates.push_back(fs::path(*dataset_dir) / p);
    candidates.push_back(fs::path(*dataset_dir).parent_path().parent_path() / p);
  }
  for (const auto& c : candidates)
    if (exists_at(c)) return zorvela::resolve_path_text(c.string());
  // When no candidate exists, the one beside the registry is returned, so the caller still gets a
  // definite path for a file that may be created later. The list holds at least that one entry.
  return zorvela::resolve_path_text(candidates[0].string());
}

std::optional<std::string> dataset_dir_for_entry(const json::Value& entry, const std::string& registry_path) {
  const json::Value& files = json::member(entry, "files");
  // No data set folder is passed, since that is what is being worked out. An empty result makes
  // load_dataset_entry pass over the entry.
  return resolve_registry_file(json::member(files, "dataset_dir"), registry_path);
}

std::string annotations_path_for_entry(const json::Value& entry, const std::string& registry_path,
                                       const std::string& dataset_dir) {
  const json::Value& files = json::member(entry, "files");
  if (auto p = resolve_registry_file(json::member(files, "annotations"), registry_path, dataset_dir)) return *p;
  // The default is not tested for existence. On a new data set the first save creates both file
  // and folder.
  return (fs::path(dataset_dir) / "annotations" / "fish-pose-annotations.json").string();
}

ResolvedEntry load_dataset_entry(const json::Value& request) {
  std::string wanted = safe_text(json::member(request, "datasetId"));
  for (const auto& c : registry_candidates(request)) {
    // A registry that is missing or unreadable reads as an empty object. It then has no list, and
    // the search moves on to the next candidate instead of failing.
    json::Value doc = read_json(c.path, json::Value::object());
    const json::Value& list = json::member(doc, "datasets");
    if (!list.is_array()) continue;
    for (const auto& entry : list) {
      if (!entry.is_object()) continue;
      // The wanted id was turned into trimmed text, but the entry's id is compared as stored and
      // must be a string: a registry number 12 does not match "12". With no wanted id, the first
      // entry with a folder is taken.
      if (!wanted.empty() && json::member(entry, "dataset_id") != json::Value(wanted)) continue;
      auto dir = dataset_dir_for_entry(entry, c.path);
      // An entry without a folder is skipped even when its id matches, so a later registry can
      // still supply the data set.
      if (!dir) continue;
      // entry refers into doc, which ends with this loop pass, so it is copied into the result.
      return {entry, *dir, c.scope, c.path};
    }
  }
  if (!wanted.empty()) throw std::runtime_error("Zoza-pose dataset not found: " + wanted);
  throw std::runtime_error("No fish-pose annotation datasets are registered.");
}

json::Value list_pose_datasets(const json::Value& request) {
  struct Row {
    // The sort key is two-part: project rows first, then the lower-cased display name, worked out
    // once per row.
    bool not_project;
    std::string key;
    json::Value row;
  };
  std::vector<Row> rows;
  for (const auto& c : registry_candidates(request)) {
    json::Value doc = read_json(c.path, json::Value::object());
    const json::Value& list = json::member(doc, "datasets");
    if (!list.is_array()) continue;
    for (const auto& entry : list) {
      if (!entry.is_object()) continue;
      // Held as copies, so that a value of the wrong type can be replaced by an empty object and
      // the lookups below need no further tests.
      json::Value summary = json::member(entry, "summary");
      if (!summary.is_object()) summary = json::Value::object();
      json::Value annotations = json::member(summary, "annotations");
      if (!annotations.is_object()) annotations = json::Value::object();
      json::Value qc = json::member(summary, "qc");
      if (!qc.is_object()) qc = json::Value::object();
      // A data_policy that is not an object lists as empty.
      const json::Value& policy = json::member(entry, "data_policy");
      // Takes the figure from the annotations summary, then from the QC summary, then the
      // fallback. A zero or empty value counts as missing: 0 in the first and 12 in the second
      // gives 12.
      auto first_true = [&](const char* key, json::Value fallback) {
        if (truthy(json::member(annotations, key))) return annotations[key];
        if (truthy(json::member(qc, key))) return qc[key];
        return fallback;
      };
      json::Value row = json::Value::object();
      row["datasetId"] = json::member(entry, "dataset_id");
      row["displayName"] =
          truthy(json::member(entry, "display_name")) ? entry["display_name"] : json::member(entry, "dataset_id");
      row["scope"] = c.scope;
      row["registryPath"] = c.path;
      row["datasetDir"] = as_text_or_null(dataset_dir_for_entry(entry, c.path));
      row["role"] = json::member(entry, "role");
      row["species"] = json::member(entry, "species");
      row["assay"] = json::member(entry, "assay");
      row["redistributable"] = policy.is_object() && truthy(json::member(policy, "redistributable"));
      row["sampleCount"] = json::member(summary, "dataset_samples");
      row["annotationEntries"] = json::member(annotations, "annotation_entries");
      row["statusCounts"] = first_true("status_counts", json::Value::object());
      row["strictOkCenterlineCount"] = first_true("strict_ok_head_tail_centerline_5plus", 0);
      row["notes"] = json::member(entry, "notes");
      std::string key = unicode::lower(safe_text(row["displayName"]));
      rows.push_back({c.scope != "project", std::move(key), std::move(row)});
    }
  }
  // Custom and bundled rows form one group after the project rows and are mixed by name. The sort
  // is stable, so equal names keep the order in which the registries were searched.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.not_project != b.not_project) return !a.not_project;
    return a.key < b.key;  // UTF-8 byte order is code point order
  });
  json::Value list = json::Value::array();
  for (auto& r : rows) list.push_back(std::move(r.row));
  json::Value reply = json::Value::object();
  reply["schema"] = "zorvela-keypoint-corpus-list-v1";
  reply["createdAt"] = utc_now_iso();
  // Must be read before the next line moves the list away.
  reply["datasetCount"] = list.size();
  reply["datasets"] = std::move(list);
  return reply;
}

json::Value merge_samples(const std::string& dataset_dir, const json::Value& annotation_payload) {
  json::Value store = json::Value::object();
  json::Value file = read_json((fs::path(dataset_dir) / "samples.json").string(), json::Value::array());
  if (file.is_array()) {
    for (const auto& element : file) {
      if (!element.is_object() || !truthy(json::member(element, "sample_id"))) continue;
      // A text id is used as it stands, without trimming; other types go through safe_text, so 12
      // becomes "12". A repeated id in samples.json replaces the earlier sample as a whole.
      store[json::member(element, "sample_id").is_string() ? element["sample_id"].get<std::string>()
                                                           : safe_text(element["sample_id"])] = element;
    }
  }
  const json::Value& embedded = json::member(annotation_payload, "samples");
  if (embedded.is_array()) {
    for (const auto& element : embedded) {
      if (!element.is_object() || !truthy(json::member(element, "sample_id"))) continue;
      std::string id =
          element["sample_id"].is_string() ? element["sample_id"].get<std::string>() : safe_text(element["sample_id"]);
      json::Value before = store.contains(id) ? store[id] : json::Value::object();
      json::Value merged = json::Value::object();
      // The values from samples.json win over those embedded in the annotations file, which fill
      // in what is missing. File {a: 1, b: 2} and embedded {b: 9, c: 3} merge to a 1, b 2, c 3. A
      // sample known only to the annotations file is kept too.
      for (const auto& [k, v] : element.items()) merged[k] = before.contains(k) ? before[k] : v;
      for (const auto& [k, v] : before.items())
        if (!merged.contains(k)) merged[k] = v;
      store[id] = std::move(merged);
    }
  }
  // Two folders up from the folder itself, whether its path ends in a separator or a "." part or not.
  const fs::path folder(pure_path_text(dataset_dir));
  // This name serves for its folder alone: resolve_registry_file takes the parent path and does
  // not open the file. For /d/sets/a, relative image names are thus tried against /d first.
  std::string registry = (folder.parent_path().parent_path() / "registry.json").string();
  struct Item {
    std::string group, filename;
    double frame;  // safe_int's value, kept whole past 64 bits
    json::Value record;
  };
  std::vector<Item> items;
  for (auto& [id, stored] : store.items()) {
    json::Value r = stored;
    // The long member name wins if it holds a true value; otherwise the short one is taken as it
    // is, null included.
    auto pick = [&](const char* long_key, const char* short_key) {
      return truthy(json::member(r, long_key)) ? r[long_key] : json::member(r, short_key);
    };
    json::Value image = pick("crop_image", "image");
    json::Value enhanced = pick("enhanced_image", "enhanced");
    json::Value overlay = pick("overlay_image", "overlay");
    // The crop size comes first, then the image size, then 0. A crop_width of 0 is a number and
    // therefore stays 0 instead of falling back to width. The quality check reads 0 as an unknown
    // size.
    json::Value width = safe_whole(json::member(r, "crop_width"), safe_whole(json::member(r, "width"), 0));
    json::Value height = safe_whole(json::member(r, "crop_height"), safe_whole(json::member(r, "height"), 0));
    // The id is written back from the store's key, so it is text in the result even if the source
    // held a number.
    r["sample_id"] = id;
    r["image"] = image;
    r["enhanced"] = enhanced;
    r["overlay"] = overlay;
    r["imagePath"] = as_text_or_null(resolve_registry_file(image, registry, dataset_dir));
    r["enhancedPath"] = as_text_or_null(resolve_registry_file(enhanced, registry, dataset_dir));
    r["overlayPath"] = as_text_or_null(resolve_registry_file(overlay, registry, dataset_dir));
    r["crop_width"] = width;
    r["crop_height"] = height;
    // Braces evaluate their parts from left to right, so the sort keys are read before r is moved
    // away. The move has to stay last.
    items.push_back({safe_text(json::member(r, "group")), safe_text(json::member(r, "filename")),
                     std::trunc(safe_float(json::member(r, "frame_num")).value_or(0.0)), std::move(r)});
  }
  // Frames compare as numbers, so frame 9 comes before frame 10, and a missing frame counts as 0.
  // Samples equal in all three keys keep their stored order.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return std::tie(a.group, a.filename, a.frame) < std::tie(b.group, b.filename, b.frame);
  });
  json::Value out = json::Value::array();
  for (auto& i : items) out.push_back(std::move(i.record));
  return out;
}

json::Value qc_pose_annotations(const json::Value& samples, const json::Value& annotations,
                                std::int64_t min_centerline_points) {
  // The Python binding passes on whatever the caller gave, so the shapes are checked here before
  // members are read.
  if (!samples.is_array()) throw TypeError("samples must be a list");
  if (!annotations.is_object()) throw TypeError("annotations must be a dict");
  json::Value by_id = json::Value::object();
  for (const auto& s : samples) {
    if (!s.is_object()) throw TypeError("sample entries must be dicts");
    // Samples whose trimmed ids are equal are checked once, the last one standing for them.
    // sampleCount further down is the length of the list as passed in and can therefore be larger
    // than the sum of the status counts.
    by_id[safe_text(json::member(s, "sample_id"))] = s;
  }
  std::map<std::string, std::int64_t> status_counts;
  std::int64_t ok_headtail = 0, strict_ok = 0, unlabeled = 0, invalid = 0;
  json::Value invalid_items = json::Value::array();
  // Built once and shared by the samples that have no annotation; its status is "unlabeled", so
  // they are counted as such.
  const json::Value default_record = normalize_annotation(nullptr);
  // The loop goes over samples, not annotations. An annotation whose id matches no sample is not
  // checked, though annotationEntryCount includes it.
  for (const auto& [id, sample] : by_id.items()) {
    const json::Value& found = json::member(annotations, id);
    const json::Value& a = truthy(found) ? found : default_record;
    if (!a.is_object()) throw TypeError("annotation entries must be dicts");
    std::string status = safe_text(json::member(a, "status"));
    // The status is not limited to the four known words here, because this function may be called
    // with records that were not normalised. Another word is counted under its own name.
    if (status.empty()) status = "unlabeled";
    ++status_counts[status];
    if (status == "unlabeled") ++unlabeled;
    json::Value head = point_from_value(json::member(a, "head"));
    json::Value tail = point_from_value(json::member(a, "tail_tip"));
    std::vector<json::Value> line = centerline_points(json::member(a, "centerline"));
    const double width = safe_whole_double(json::member(sample, "crop_width"));
    const double height = safe_whole_double(json::member(sample, "crop_height"));
    std::vector<std::string> issues;
    // Completeness is asked of "ok" records alone. The bounds test further down applies to any
    // status, since a misplaced point is wrong in a draft too.
    if (status == "ok") {
      if (head.is_null()) issues.push_back("ok annotation has no head point");
      if (tail.is_null()) issues.push_back("ok annotation has no tail tip point");
      if (!head.is_null() && !tail.is_null()) {
        // The limit is in image units: (10, 10) and (12, 12) lie about 2.83 apart and are
        // reported. Such a pair does not count toward ok_headtail.
        if (distance(head, tail) < 3) issues.push_back("head and tail tip are too close");
        else ++ok_headtail;
      }
      // This count goes by the number of valid points alone; a missing head or a reversed line is
      // reported as an issue but does not lower it.
      if (static_cast<std::int64_t>(line.size()) < min_centerline_points)
        issues.push_back("centerline has fewer than " + std::to_string(min_centerline_points) + " points");
      else ++strict_ok;
      if (!line.empty() && !head.is_null() && !tail.is_null()) {
        const json::Value& first = line.front();
        const json::Value& last = line.back();
        // Each end must not lie nearer to the opposite landmark. With head (0, 0) and tail (100,
        // 0), a line from (90, 0) to (10, 0) starts 10 from the tail and 90 from the head, so it
        // is reported. Equal distances pass.
        if (distance(first, tail) < distance(first, head) || distance(last, head) < distance(last, tail))
          issues.push_back("centerline order should run from head toward tail");
      }
    }
    // A width or height of 0 means the size is not known, so there is nothing to test against.
    if (width > 0 && height > 0) {
      // Pointers into head, tail and line, which must not change while this list is in use.
      std::vector<const json::Value*> points;
      if (!head.is_null()) points.push_back(&head);
      if (!tail.is_null()) points.push_back(&tail);
      for (const auto& p : line) points.push_back(&p);
      for (const json::Value* p : points) {
        double x = (*p)["x"].get<double>(), y = (*p)["y"].get<double>();
        // The far edge belongs to the image: x equal to width passes. One report per annotation is
        // enough, so the loop stops at the first point outside.
        if (x < 0 || y < 0 || x > width || y > height) {
          issues.push_back("point outside crop bounds");
          break;
        }
      }
    }
    if (!issues.empty()) {
      ++invalid;
      // The report lists the first 50 records with issues, while invalid goes on counting the
      // rest.
      if (invalid_items.size() < 50) {
        if (issues.size() > 4) issues.resize(4);
        invalid_items.push_back(json::Value{{"sampleId", id}, {"issues", issues}});
      }
    }
  }
  json::Value warnings = json::Value::array(), blockers = json::Value::array();
  if (ok_headtail < 20) warnings.push_back("Fewer than 20 ok head/tail annotations; pose model remains exploratory.");
  if (strict_ok < 20)
    warnings.push_back("Fewer than 20 strict centerline annotations; centerline claims remain provisional.");
  if (invalid > 0)
    blockers.push_back(std::to_string(invalid) + " annotation(s) need correction before production pose training.");
  // Blockers outrank everything else. "ready" takes at least 20 in both ok counts, no invalid
  // record and no unlabeled sample: 25 good records with 3 samples unlabeled are still
  // "provisional".
  std::string status = !blockers.empty() ? "blocked" : (!warnings.empty() || unlabeled > 0) ? "provisional" : "ready";
  json::Value counts = json::Value::object();
  for (const auto& [k, v] : status_counts) counts[k] = v;
  json::Value r = json::Value::object();
  r["schema"] = POSE_LABELER_QC_SCHEMA;
  r["createdAt"] = utc_now_iso();
  r["sampleCount"] = samples.size();
  r["annotationEntryCount"] = annotations.size();
  r["statusCounts"] = std::move(counts);
  r["okHeadTailCount"] = ok_headtail;
  r["strictOkCenterlineCount"] = strict_ok;
  r["unlabeledCount"] = unlabeled;
  r["invalidCount"] = invalid;
  r["invalidItems"] = std::move(invalid_items);
  r["status"] = status;
  r["blockers"] = std::move(blockers);
  r["warnings"] = std::move(warnings);
  r["nextSteps"] = json::Value::array(
      {invalid > 0 ? "Correct invalid ok annotations." : "Keep adding strict head-to-tail centerlines.",
       "Prioritize uncertain and unlabeled samples across groups/videos.",
       "Train the native pose template only after QC status is ready or explicitly accepted as provisional."});
  return r;
}

json::Value read_pose_dataset(const json::Value& request) {
  ResolvedEntry found = load_dataset_entry(request);
  std::string annotations_path = annotations_path_for_entry(found.entry, found.registry_path, found.dataset_dir);
  // A missing file gives an empty object, so a data set that has not been labelled yet opens with
  // no annotations instead of failing.
  json::Value payload = read_json(annotations_path, json::Value::object());
  if (!payload.is_object()) payload = default_payload();
  const json::Value& raw = json::member(payload, "annotations");
  json::Value annotations = raw.is_object() ? normalized_set(raw) : json::Value::object();
  json::Value samples = merge_samples(found.dataset_dir, payload);
  std::int64_t max = safe_int(json::member(request, "maxSamples"), 0);
  // The check runs over the full sample set before the list is cut, so its counts do not depend on
  // maxSamples.
  json::Value qc = qc_pose_annotations(samples, annotations, safe_int(json::member(request, "minCenterlinePoints"), 5));
  json::Value listed = json::Value::array();
  // A maxSamples of 0, below 0 or absent lists everything. With 10 samples and a limit of 3,
  // samples holds 3 while sampleCount stays 10; the annotations are not cut.
  for (std::size_t i = 0; i < samples.size() && (max <= 0 || static_cast<std::int64_t>(i) < max); ++i)
    listed.push_back(samples[i]);
  const json::Value& entry = found.entry;
  json::Value r = json::Value::object();
  r["schema"] = POSE_LABELER_DATASET_SCHEMA;
  r["createdAt"] = utc_now_iso();
  r["datasetId"] = json::member(entry, "dataset_id");
  r["displayName"] =
      truthy(json::member(entry, "display_name")) ? entry["display_name"] : json::member(entry, "dataset_id");
  r["scope"] = found.scope;
  r["registryPath"] = found.registry_path;
  r["datasetDir"] = found.dataset_dir;
  r["annotationsPath"] = annotations_path;
  r["sampleCount"] = samples.size();
  r["samples"] = std::move(listed);
  r["annotations"] = std::move(annotations);
  r["qc"] = std::move(qc);
  r["dataPolicy"] = truthy(json::member(entry, "data_policy")) ? entry["data_policy"] : json::Value::object();
  r["summary"] = truthy(json::member(entry, "summary")) ? entry["summary"] : json::Value::object();
  return r;
}

namespace {

// name.STAMP.bak, or name.STAMP-2.bak, -3, ... when that second's name is taken.
std::string backup_name(const std::string& path) {
  std::string stamp = time::format_utc(time::Clock::now(), "%Y%m%dT%H%M%SZ");
  std::string base = path + "." + stamp;
  std::string name = base + ".bak";
  // Stops at the first free name. Nothing is created here; the caller makes the copy.
  for (int n = 2; exists_at(name); ++n) name = base + "-" + std::to_string(n) + ".bak";
  return name;
}

void append_line(const std::string& path, const std::string& line) {
  // O_APPEND puts the text at the end of the file as it is at that moment, so earlier lines stay.
  // The file is created on first use, but its folder must exist already.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
  // The error code comes back as a value, so closing the file cannot overwrite it before it is
  // reported.
  if (const int e = zorvela::fs::write_all(fd, line)) {
    ::close(fd);
    throw std::system_error(e, std::generic_category(), "cannot append to " + path);
  }
  // Some file systems report a failed write only at close, so its result is checked too.
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "cannot close " + path);
}

}  // namespace

json::Value write_pose_annotations(const json::Value& request) {
  ResolvedEntry found = load_dataset_entry(request);
  // A path in the request redirects the annotations file and its backup. The QC report and the
  // history still go to the data set's own folder.
  std::string explicit_path = safe_text(json::member(request, "annotationsPath"));
  std::string annotations_path = explicit_path.empty()
                                     ? annotations_path_for_entry(found.entry, found.registry_path, found.dataset_dir)
                                     : zorvela::resolve_path_text(explicit_path);
  std::string mode = safe_text(json::member(request, "mode"));
  // Just the exact word "merge" merges; any other text acts as "replace".
  if (mode.empty()) mode = "replace";
  auto stored_read = try_read_json(annotations_path);
  // Merging over a file that exists but cannot be read would drop its labels.
  if (mode == "merge" && exists_at(annotations_path) && (!stored_read || !stored_read->is_object()))
    throw std::runtime_error("Refusing to merge into unreadable annotations file: " + annotations_path);
  json::Value stored = stored_read && stored_read->is_object() ? *stored_read : default_payload();
  // The samples embedded in the stored file are merged in both modes, so replacing the annotations
  // does not lose samples known only to that file.
  json::Value samples = merge_samples(found.dataset_dir, stored);
  const json::Value& incoming_raw = json::member(request, "annotations");
  // Up to the backup below, the steps only read and compute. A request refused here or by the QC
  // test leaves the files unchanged.
  if (!incoming_raw.is_object()) throw std::invalid_argument("annotations object is required");
  json::Value incoming = normalized_set(incoming_raw);
  json::Value saved;
  if (mode == "merge") {
    const json::Value& raw = json::member(stored, "annotations");
    saved = raw.is_object() ? normalized_set(raw) : json::Value::object();
    // An incoming record replaces the stored one whole, not member by member. Stored a and b with
    // incoming b and c give the old a, the new b and c.
    for (auto& [id, record] : incoming.items()) saved[id] = record;
  } else {
    // In replace mode, ids that the request leaves out disappear from the file.
    saved = std::move(incoming);
  }
  // Checks the complete set about to be saved, so in merge mode old records can raise blockers
  // too.
  json::Value qc = qc_pose_annotations(samples, saved, safe_int(json::member(request, "minCenterlinePoints"), 5));
  const json::Value& blockers = qc["blockers"];
  // Warnings do not stop a save, so a "provisional" result still passes; without requireQcPass,
  // blockers do not stop it either.
  if (truthy(json::member(request, "requireQcPass")) && blockers.is_array() && !blockers.empty())
    throw std::runtime_error("Refusing to save pose annotations with QC blockers.");
  bool backup = !request.contains("backup") || truthy(request["backup"]);
  // Must happen before write_json replaces the file. On a first save there is nothing to copy.
  if (backup && exists_at(annotations_path)) kc::copy_with_times(annotations_path, backup_name(annotations_path));

  std::string updated_by = safe_text(json::member(request, "updatedBy"));
  if (updated_by.empty()) updated_by = kDefaultUser;
  // Taken once, so the document, the history line and the reply carry the same time.
  std::string saved_at = utc_now_iso();
  json::Value sample_rows = json::Value::array();
  for (const auto& s : samples) {
    json::Value row = json::Value::object();
    // A fixed choice of members is stored, with null for those a sample lacks. The resolved
    // imagePath, enhancedPath and overlayPath are left out: merge_samples works them out again on
    // each read, so a moved data set does not carry old absolute paths.
    for (const char* key : {"sample_id", "image", "enhanced", "overlay", "group", "filename", "frame_num", "time",
                            "crop_origin_x", "crop_origin_y", "crop_width", "crop_height"})
      row[key] = json::member(s, key);
    sample_rows.push_back(std::move(row));
  }
  const json::Value& dataset_id = json::member(found.entry, "dataset_id");
  // Taken before saved is moved into the document; the history line and the reply need it
  // afterwards.
  std::size_t count = saved.size();
  json::Value doc = json::Value::object();
  doc["schema"] = POSE_ANNOTATIONS_SCHEMA;
  doc["datasetId"] = dataset_id;
  doc["updatedAt"] = saved_at;
  doc["updatedBy"] = updated_by;
  doc["samples"] = std::move(sample_rows);
  doc["annotations"] = std::move(saved);
  doc["qc"] = qc;
  // The annotations go first and the history line last, so a line in the history stands for
  // annotations that were written. If a later step throws, the new annotations are already in
  // place.
  write_json(annotations_path, doc);
  std::string qc_path = (fs::path(found.dataset_dir) / "annotation_qc_report.json").string();
  write_json(qc_path, qc);
  fs::path history_dir = fs::path(found.dataset_dir) / "annotations";
  // append_line does not create folders, and the annotations file may lie elsewhere when the
  // request names its path.
  fs::create_directories(history_dir);
  std::string history_path = (history_dir / "fish-pose-annotation-history.jsonl").string();
  json::Value line = json::Value::object();
  line["schema"] = POSE_LABELER_WRITE_SCHEMA;
  line["savedAt"] = saved_at;
  line["datasetId"] = dataset_id;
  line["annotationCount"] = count;
  line["qcStatus"] = qc["status"];
  line["statusCounts"] = qc["statusCounts"];
  line["updatedBy"] = updated_by;
  json::WriteOptions single = json::python_default();
  // Characters outside ASCII are written as they are. The layout stays on one line, which the
  // history needs: one record per line.
  single.ensure_ascii = false;
  append_line(history_path, json::dumps(line, single) + "\n");

  json::Value reply = json::Value::object();
  reply["schema"] = POSE_LABELER_WRITE_SCHEMA;
  reply["savedAt"] = saved_at;
  reply["datasetId"] = dataset_id;
  reply["scope"] = found.scope;
  reply["annotationsPath"] = annotations_path;
  reply["qcPath"] = qc_path;
  reply["historyPath"] = history_path;
  reply["annotationCount"] = count;
  // Moved in the last use; the document above took a copy, and the history line has already read
  // its members.
  reply["qc"] = std::move(qc);
  return reply;
}

}  // namespace zorvela::keypoint_annotator
