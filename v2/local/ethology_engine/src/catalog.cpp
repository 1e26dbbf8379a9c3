/*
 * Loads, saves and merges the behaviour pattern catalog, a JSON map whose patterns array holds one
 * record per id after a merge. Paths given relative to a project are resolved and checked against
 * its root. read_catalog then gives the parsed file or a fresh catalog, merge_catalog joins two
 * catalogs in memory, and write_catalog stamps and saves one. No state is kept between calls, and
 * the catalogs passed in are left unchanged.
 */
#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "base/atomic_file.h"
#include "base/path_id.h"
#include "base/pyvalue.h"
#include "base/text.h"
#include "base/utf8.h"
#include "common/csv.h"
#include "common/json_path.h"
#include "common/py_error.h"
#include "common/write_error.h"
#include "ethology_engine/patterns.h"
#include "ethology_engine/values.h"
#include "text_form.h"

namespace zorvela::ethology {

namespace stdfs = std::filesystem;
using json::Value;

// Backslashes become slashes first, so that "a\..\b" shows its parent step even where the
// backslash is no separator. Absolute, drive-rooted and ".." paths are refused before the join.
// weakly_canonical then follows links in the part that exists, and the is_within test on that
// result catches a link that leads out of the project.
std::string resolve_project_relative_path(const std::string& project_path, const std::string& relative_path) {
  const stdfs::path root = stdfs::weakly_canonical(stdfs::absolute(project_path));
  std::string rel = relative_path;
  for (char& c : rel)
    if (c == '\\') c = '/';
  const stdfs::path relative(rel);
  bool parent_step = false;
  for (const auto& part : relative) parent_step = parent_step || part == "..";
  if (relative.is_absolute() || relative.has_root_name() || parent_step)
    throw std::invalid_argument("relative path must stay inside project");
  stdfs::path target = stdfs::weakly_canonical(root / relative).lexically_normal();
  // A trailing slash leaves an empty last part: "data/" comes out as the folder data.
  if (!target.has_filename() && target != target.root_path()) target = target.parent_path();
  if (!is_within(root, target)) throw std::invalid_argument("relative path escapes project");
  return target.string();
}

std::string default_catalog_path(const std::string& project_path) {
  return resolve_project_relative_path(project_path, ".zorvela/behavior-patterns/catalog.json");
}

namespace {

Value fresh_catalog() {
  Value c = Value::object();
  c["manifestVersion"] = CATALOG_VERSION;
  c["projectId"] = nullptr;
  c["createdAt"] = utc_now_iso();
  c["updatedAt"] = utc_now_iso();
  c["patterns"] = Value::array();
  return c;
}

}  // namespace

Value read_catalog(const std::string& path) {
  std::error_code ec;
  if (!stdfs::exists(path, ec)) {
    // A missing file means a new catalog, but other errors must throw: an unreadable catalog taken
    // for an empty one could end up overwritten.
    if (ec && ec != std::errc::no_such_file_or_directory)
      throw std::runtime_error("cannot read catalog " + path + ": " + ec.message());
    return fresh_catalog();
  }
  const std::string text = fs::read_file(path);
  // Read as json.load(open(path, encoding="utf-8")) reads it: the decoder's and
  // the JSON reader's own errors, a byte-order mark failing the parse.
  if (auto why = text::utf8_decode_error(text)) throw csv::Utf8Error(*why, text);
  return pyerr::loads_json_text(text);
}

std::string catalog_text(const Value& catalog) { return json::dumps(catalog, json::indented(2, false)); }

Value write_catalog(const std::string& path, const Value& catalog) {
  if (!catalog.is_object()) throw std::invalid_argument("catalog must be a map");
  Value copy = catalog;
  if (!copy.contains("manifestVersion")) copy["manifestVersion"] = CATALOG_VERSION;
  if (!copy.contains("createdAt")) copy["createdAt"] = utc_now_iso();
  copy["updatedAt"] = utc_now_iso();
  const stdfs::path parent = stdfs::path(path).parent_path();
  if (!parent.empty()) zorvela::pyerr::make_folders(parent.string());
  const std::string text = catalog_text(copy);
  // A temporary sibling renamed into place: a torn catalog would block every later read.
  fs::atomic_write(path, text);
  return copy;
}

Value merge_catalog(const Value& existing, const Value& incoming) {
  if (!existing.is_object() || !incoming.is_object()) throw std::invalid_argument("catalogs to merge must be maps");
  std::vector<std::pair<std::string, const Value*>> by_id;
  // A later record replaces the whole earlier one but keeps its position, so incoming beats
  // existing; records without a usable id are dropped. The pointers refer into the two arguments,
  // which must stay unchanged until the patterns are copied out.
  auto take = [&by_id](const Value& side) {
    auto it = side.find("patterns");
    if (it == side.end() || !it->is_array()) return;
    for (const Value& item : *it) {
      if (!item.is_object()) continue;
      auto id_it = item.find("id");
      if (id_it == item.end()) continue;
      auto id = safe_text(*id_it);
      if (!id) continue;
      auto found = std::find_if(by_id.begin(), by_id.end(), [&](const auto& e) { return e.first == *id; });
      if (found == by_id.end()) by_id.emplace_back(*id, &item);
      else found->second = &item;
    }
  };
  take(existing);
  take(incoming);

  Value result = existing;
  result["manifestVersion"] = CATALOG_VERSION;
  // An incoming projectId wins even when it is null; a missing key is what falls back to the
  // existing one.
  if (auto it = incoming.find("projectId"); it != incoming.end()) result["projectId"] = *it;
  else if (auto e = existing.find("projectId"); e != existing.end()) result["projectId"] = *e;
  else result["projectId"] = nullptr;
  if (!result.contains("createdAt")) {
    auto it = incoming.find("createdAt");
    result["createdAt"] = (it != incoming.end() && py::truthy(*it)) ? *it : Value(utc_now_iso());
  }
  result["updatedAt"] = utc_now_iso();

  std::vector<std::pair<std::string, const Value*>> ordered;
  ordered.reserve(by_id.size());
  for (const auto& [id, record] : by_id) {
    auto label = record->find("label");
    const Value& key = (label != record->end() && py::truthy(*label)) ? *label : record->at("id");
    ordered.emplace_back(detail::text_form(key), record);
  }
  // Compares bytes, so "Zebra" sorts before "apple"; equal labels keep first-seen order.
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Value patterns = Value::array();
  for (const auto& entry : ordered) patterns.push_back(*entry.second);
  result["patterns"] = std::move(patterns);
  return result;
}

}  // namespace zorvela::ethology
