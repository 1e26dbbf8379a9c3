/*
 * Keeps projects both as folders and as rows of the local store. A folder holds project.json and,
 * under .zorvela, a manifest with the versions it was saved with; the row lets the rest of the
 * program find the folder by id. Creating writes the files and then the row, while opening and
 * listing go from the files to the rows. Metadata, zones and calibration are changed by finding
 * the folder, reading project.json, altering the record and writing it back whole, which leaves
 * the row untouched. The manifest decides on opening whether this application may use the project.
 */
#include "local_store/projects.h"
#include "store_util.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "app/identity.h"
#include "base/path_id.h"
#include "base/text.h"
#include "local_store/data_files.h"
#include "local_store/records_store.h"
#include "records/codec.h"
#include "records/store_records.h"

namespace zorvela::store {

using namespace detail;

namespace stdfs = std::filesystem;

namespace {
// Held as strings so that they can go straight into JSON and messages. The format version is
// written into new projects and is also the highest one accepted on opening.
const std::string kProjectFormatVersion(app::kProjectFormatVersion);
const std::string kMinimumProjectFormatVersion(app::kMinReadableProjectFormatVersion);
const std::string kApiContractVersion(app::kApiContractVersion);
const std::string kAnalysisEngineContractVersion(app::kAnalysisEngineContractVersion);
const std::string kApplicationVersion(app::kAppVersion);
}  // namespace

namespace {

// Scenario ids are compared exactly after trimming, so a difference in case is refused.
const char* kScenarios[] = {"fry_plate_top", "adult_tank_top", "adult_tank_side", "adult_dedor_side"};

// Makes the readable part of a folder name: "Fish Tank_2 (A)" becomes fish-tank-2-a. Other
// characters, slashes and dots among them, are dropped, so the result is one path component. A
// name without a single usable character, such as one in a non-Latin script, gives "project".
std::string slug_of(const std::string& name) {
  std::string slug;
  for (unsigned char c : name) {
    if (c >= 'A' && c <= 'Z') slug.push_back(static_cast<char>(c - 'A' + 'a'));
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) slug.push_back(static_cast<char>(c));
    else if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '-' || c == '_') slug.push_back('-');
  }
  return slug.empty() ? "project" : slug;
}

stdfs::path manifest_file(const stdfs::path& p) { return p / ".zorvela" / "project-manifest.json"; }
stdfs::path profile_file(const stdfs::path& p) { return p / ".zorvela" / "installation-profile.json"; }

// The handler for DecodeError stands first so that this kind passes through unchanged, while other
// failures become StoreError.
std::string read_text_or_os_error(const stdfs::path& path) {
  try {
    return records::read_text_file(path.string());
  } catch (const records::DecodeError&) {
    throw;
  } catch (const std::exception& e) {
    throw StoreError(e.what());
  }
}

// Gives callers one kind of error for text that is no valid JSON, with the decoder's message kept.
json::Value parse_tree(const std::string& text) {
  try {
    return records::from_text<json::Value>(text);
  } catch (const records::DecodeError& e) {
    throw StoreError(e.what());
  }
}

void create_dirs(const stdfs::path& p) {
  std::error_code ec;
  stdfs::create_directories(p, ec);
  if (ec) throw StoreError(os_text(ec));
}

// A path that cannot be examined counts as no file instead of throwing.
bool is_file(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec);
}

}  // namespace

// Sorting first makes the text depend on the content alone and not on the order in which keys were
// added.
std::string compact_sorted(const json::Value& value) { return records::write_compact(records::sorted_tree(value)); }

// Keeps the count from 1 to 100: 0 becomes 1 and 250 becomes 100.
std::int64_t clamp_animal_count(std::int64_t count) { return std::clamp<std::int64_t>(count, 1, 100); }
// The mode follows from the count, so the two cannot disagree where both are set through this
// function.
std::string subject_mode_for_count(std::int64_t count) { return count >= 2 ? "school" : "single_animal"; }

// The keys are the same for each row, whichever function made it. Rows from list_projects and
// create_project_folder leave the descriptive fields unset, since those live in project.json.
json::Value project_row_json(const ProjectRow& r) {
  json::Value v = json::Value::object();
  v["id"] = r.id;
  v["name"] = r.name;
  v["path"] = r.path;
  v["created_at"] = r.created_at;
  v["updated_at"] = r.updated_at;
  v["description"] = opt(r.description);
  v["hypothesis"] = opt(r.hypothesis);
  v["protocol_id"] = opt(r.protocol_id);
  v["ethics_approval"] = opt(r.ethics_approval);
  v["principal_investigator"] = opt(r.principal_investigator);
  v["start_date"] = opt(r.start_date);
  v["end_date"] = opt(r.end_date);
  return v;
}

// The same file as profile_file, but relative to the project, because this text is stored in the
// manifest and must hold after the folder is moved. The two have to be changed together.
std::string installation_profile_path() { return ".zorvela/installation-profile.json"; }

// A record that cannot be parsed is reported as StoreError with the decoder's text.
records::ProjectMeta read_project_json(const stdfs::path& project_folder) {
  std::string text = read_text_or_os_error(project_folder / "project.json");
  try {
    return records::parse_project_meta_json(text);
  } catch (const records::DecodeError& e) {
    throw StoreError(e.what());
  }
}

// The record alone replaces the file: keys outside it (the creation form's
// version stamps among them) are gone after the first rewrite.
void serialize_project_meta(const stdfs::path& project_folder, const records::ProjectMeta& meta) {
  write_file_atomic(project_folder / "project.json", records::serialize_project_meta(meta));
}

// Builds the document from nothing, so a profile reference in an existing manifest would be lost.
// It is therefore called only for a new project or where the manifest is missing.
void write_project_manifest(const stdfs::path& p, const std::string& id, const std::string& name,
                            const std::string& created_at, const std::string& updated_at) {
  create_dirs(p / ".zorvela");
  json::Value doc = json::Value::object();
  doc["experiment"] = {{"createdAt", created_at}, {"id", id}, {"name", name}, {"updatedAt", updated_at}};
  doc["zorvela"] = {{"analysisEngineContractVersion", kAnalysisEngineContractVersion},
                    {"apiContractVersion", kApiContractVersion},
                    {"formatVersion", kProjectFormatVersion},
                    {"kind", kProjectKind},
                    {"savedByAppVersion", kApplicationVersion}};
  write_file_atomic(manifest_file(p), manifest_text(doc));
}

// Changes one key of the parsed document and writes it back, so entries of other origin survive.
// The manifest must already exist, since this function could not fill in its version fields.
void set_manifest_profile_ref(const stdfs::path& p, const std::string& profile_id, const std::string& relative_path) {
  if (!is_file(manifest_file(p))) throw StoreError("project-manifest.json missing under .zorvela");
  json::Value doc = parse_tree(read_text_or_os_error(manifest_file(p)));
  if (!doc.is_object()) throw StoreError("manifest root must be object");
  doc["installationProfileRef"] = {{"profileId", profile_id}, {"relativePath", relative_path}};
  write_file_atomic(manifest_file(p), manifest_text(doc));
}

VersionTriple parse_version_triple(const std::string& text, const std::string& label) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = text.find('.', start);
    // Empty parts are kept, so "1..2" yields three parts and then fails on the empty one in the
    // middle.
    parts.push_back(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // Always throws. The return type is there so that it can be used in a return statement.
  auto fail = [&]() -> VersionTriple { throw StoreError(label + " must use major.minor.patch versioning."); };
  if (parts.size() != 3) return fail();
  unsigned long long v[3];
  for (int i = 0; i < 3; ++i) {
    std::string_view s = parts[static_cast<std::size_t>(i)];
    // One leading plus sign is allowed in each part; a second one fails the digit test.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return fail();
    // The characters are known to be digits by now, so what can still fail is a number too large
    // for the type.
    auto r = std::from_chars(s.data(), s.data() + s.size(), v[i]);
    if (r.ec != std::errc()) return fail();
  }
  return {v[0], v[1], v[2]};
}

// Throws when the project must not be opened and returns silently otherwise. The kind is tested
// before the versions, so a manifest of something else is reported as such and not as a version
// problem. The format must lie between the minimum and the supported version, both included. The
// contract versions and the minimum application version count only when present.
void check_project_version_gate(const std::string& text) {
  json::Value doc;
  try {
    doc = records::from_text<json::Value>(text);
  } catch (const records::DecodeError& e) {
    throw StoreError(std::string("Project version manifest is invalid JSON: ") + e.what());
  }
  if (!doc.is_object() || !doc.contains("zorvela") || !doc["zorvela"].is_object())
    throw StoreError("Project version manifest has no zorvela contract.");
  const json::Value& z = doc["zorvela"];
  auto kind = z.find("kind");
  if (kind == z.end() || !kind->is_string() || kind->get<std::string>() != kProjectKind)
    throw StoreError("The selected folder is not a Zorvela Zoza project.");
  auto fmt = z.find("formatVersion");
  if (fmt == z.end() || !fmt->is_string()) throw StoreError("Project format version is missing.");
  std::string format = fmt->get<std::string>();
  // The application's own two versions go through the same parser, with labels that tell a bad
  // constant from a bad manifest.
  VersionTriple have = parse_version_triple(format, "Project format version");
  VersionTriple supported = parse_version_triple(kProjectFormatVersion, "Application project format version");
  VersionTriple minimum = parse_version_triple(kMinimumProjectFormatVersion, "Minimum readable project format version");
  if (have > supported)
    throw StoreError("This project was saved in format " + format + ", but this Zorvela Zoza release supports up to " +
                     kProjectFormatVersion + ". Update the application before opening it.");
  if (have < minimum)
    throw StoreError("Project format " + format + " is older than the minimum supported format " +
                     kMinimumProjectFormatVersion + ". Migrate it with a compatible Zorvela Zoza release.");
  // Only the major number decides. With 1.9.3 on our side, 1.12.0 passes and 2.0.0 is refused, and
  // an older major passes as well. A missing key is accepted, but a text that is no version
  // throws.
  auto contract = [&](const char* key, const std::string& label, const std::string& ours) {
    auto it = z.find(key);
    if (it == z.end() || !it->is_string()) return;
    std::string t = it->get<std::string>();
    VersionTriple theirs = parse_version_triple(t, label);
    VersionTriple mine = parse_version_triple(ours, label);
    if (theirs.major > mine.major)
      throw StoreError("This project requires " + label + " " + t + ", but this application supports " + ours +
                       ". Update Zorvela Zoza.");
  };
  contract("apiContractVersion", "Cloud API contract", kApiContractVersion);
  contract("analysisEngineContractVersion", "analysis engine contract", kAnalysisEngineContractVersion);
  auto min_app = z.find("appMinVersion");
  // An optional demand by the project, compared in full and not by major number alone.
  // write_project_manifest does not set this key.
  if (min_app != z.end() && min_app->is_string()) {
    std::string t = min_app->get<std::string>();
    VersionTriple need = parse_version_triple(t, "Minimum application version");
    VersionTriple ours = parse_version_triple(kApplicationVersion, "Application version");
    if (need > ours)
      throw StoreError("This project requires Zorvela Zoza " + t + " or newer. The current version is " +
                       kApplicationVersion + ".");
  }
}

// The scenario is checked before anything touches the disk. The files are written before the row,
// so a row never names a folder without its project.json. A folder left without a row is taken up
// by list_projects.
ProjectRow create_project_folder(const LocalStore& store, const std::string& name,
                                 const std::optional<std::string>& scenario_id) {
  std::string scenario = scenario_id ? std::string(text::trim_unicode(*scenario_id)) : std::string();
  if (std::none_of(std::begin(kScenarios), std::end(kScenarios), [&](const char* s) { return scenario == s; }))
    throw StoreError("A supported experiment scenario is required before creating a project");
  std::string id = new_store_id(), now = store_now();
  if (!store.projects_root) throw StoreError("store not initialized");
  // The id in the folder name keeps projects with the same name apart.
  stdfs::path p = *store.projects_root / (slug_of(name) + "_" + id);
  // Also creates the project folder itself on the way.
  create_dirs(p / "groups");
  // The one scenario that starts with two animals, for which subject_mode_for_count would likewise
  // give "school".
  bool dedor = scenario == "adult_dedor_side";
  json::Value doc = json::Value::object();
  doc["api_contract_version"] = kApiContractVersion;
  doc["created_at"] = now;
  doc["default_expected_animal_count"] = dedor ? 2 : 1;
  doc["default_tracking_subject_mode"] = dedor ? "school" : "single_animal";
  // The field holds JSON as text, so the scenario is turned into a string of its own before it
  // goes into the outer document.
  doc["external_tool_config_json"] = compact_sorted(json::Value{{"experimentScenarioId", scenario}});
  doc["id"] = id;
  doc["name"] = name;
  doc["project_format_version"] = kProjectFormatVersion;
  doc["saved_by_app_version"] = kApplicationVersion;
  doc["zones"] = json::Value::array();
  write_file_atomic(p / "project.json", compact_sorted(doc));
  // Gets the same time for creation and update as project.json and the row below.
  write_project_manifest(p, id, name, now, now);
  auto c = local_store_connection(store);
  c.prepare("INSERT INTO projects (id, name, path, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5)")
      .bind(1, std::string_view(id))
      .bind(2, std::string_view(name))
      .bind(3, std::string_view(p.string()))
      .bind(4, std::string_view(now))
      .bind(5, std::string_view(now))
      .run();
  ProjectRow row;
  row.id = id;
  row.name = name;
  row.path = p.string();
  row.created_at = row.updated_at = now;
  return row;
}

// Registers an existing folder, or refreshes the row of one already known by its id. Everything
// that can refuse the project comes before the row is touched, so a failed opening leaves the
// table as it was.
ProjectRow open_project_folder(const LocalStore& store, const std::string& path) {
  std::error_code ec;
  // Resolves links and dots, so the row keeps one form of the path whichever way the folder was
  // reached. A path that does not exist fails here.
  stdfs::path p = stdfs::canonical(path, ec);
  if (ec) throw StoreError("invalid path: " + os_text(ec));
  if (!stdfs::is_directory(p)) throw StoreError("selected path is not a directory");
  if (!is_file(p / "project.json")) throw StoreError("project.json not found in selected folder");
  records::ProjectMeta meta = read_project_json(p);
  // The id names folders (tracks, proxies): it must be one plain name.
  if (!is_safe_path_component(meta.id) || meta.id.find(':') != std::string::npos)
    throw StoreError("invalid project id: " + meta.id);
  std::string now = store_now();
  // Used for the manifest and for a new row. A record without a creation time takes the time of
  // this opening.
  std::string created = meta.created_at.value_or(now);
  // Any entry under the manifest's name is read (a folder fails as unreadable); only a
  // missing one is written.
  std::error_code exists_ec;
  if (stdfs::exists(manifest_file(p), exists_ec)) {
    std::string text;
    try {
      text = records::read_text_file(manifest_file(p).string());
    } catch (const std::exception& e) {
      throw StoreError(std::string("Cannot read project version manifest: ") + e.what());
    }
    // Comes before the table is changed, so a project in an unsupported format gets no row by
    // being opened.
    check_project_version_gate(text);
  } else {
    write_project_manifest(p, meta.id, meta.name, created, now);
  }
  std::string folder = p.string();
  auto c = local_store_connection(store);
  std::optional<std::string> existing_created;
  try {
    if (auto existing = records::project_row_by_id(c.handle(), meta.id)) existing_created = existing->created_at;
  } catch (const std::runtime_error& e) {
    throw StoreError(e.what());
  }
  // The id decides, not the path. A folder that was moved and is opened from its new place updates
  // its old row and keeps its creation time.
  if (!existing_created) {
    c.prepare("INSERT INTO projects (id, name, path, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5)")
        .bind(1, std::string_view(meta.id))
        .bind(2, std::string_view(meta.name))
        .bind(3, std::string_view(folder))
        .bind(4, std::string_view(created))
        .bind(5, std::string_view(now))
        .run();
  } else {
    c.prepare("UPDATE projects SET name = ?1, path = ?2, updated_at = ?3 WHERE id = ?4")
        .bind(1, std::string_view(meta.name))
        .bind(2, std::string_view(folder))
        .bind(3, std::string_view(now))
        .bind(4, std::string_view(meta.id))
        .run();
  }
  ProjectRow row;
  row.id = meta.id;
  row.name = meta.name;
  row.path = folder;
  // The time in the table wins over the one in project.json when the project was already known.
  row.created_at = existing_created.value_or(created);
  row.updated_at = now;
  row.description = meta.description;
  row.hypothesis = meta.hypothesis;
  row.protocol_id = meta.protocol_id;
  row.ethics_approval = meta.ethics_approval;
  row.principal_investigator = meta.principal_investigator;
  row.start_date = meta.start_date;
  row.end_date = meta.end_date;
  return row;
}

// First takes up folders under the projects root that have no row yet, then returns the whole
// table. The scan neither removes rows nor refreshes them, so projects opened from elsewhere stay
// in the list, and a name changed in project.json does not show until the folder is opened again.
std::vector<ProjectRow> list_projects(const LocalStore& store) {
  if (!store.projects_root) throw StoreError("store not initialized");
  auto c = local_store_connection(store);
  std::error_code ec;
  stdfs::directory_iterator it(*store.projects_root, ec);
  if (ec) throw StoreError(os_text(ec));
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) throw StoreError(os_text(ec));
    // An entry whose kind cannot be read (a link to itself) is passed over.
    std::error_code kind;
    if (!it->is_directory(kind) || !is_file(it->path() / "project.json")) continue;
    std::string text = read_text_or_os_error(it->path() / "project.json");
    records::ProjectMeta meta;
    try {
      // One damaged record must not hide the other projects, so its folder is passed over.
      meta = records::parse_project_meta_json(text);
    } catch (const records::DecodeError&) {
      continue;
    }
    // As on open: an id that is no plain name would steer the folders it names.
    if (!is_safe_path_component(meta.id) || meta.id.find(':') != std::string::npos) continue;
    bool known = false;
    try {
      auto st = c.prepare("SELECT id FROM projects WHERE id = ?1");
      st.bind(1, std::string_view(meta.id));
      known = st.step();
    } catch (const StoreError&) {
    }
    // Two folders with the same id, such as a project and its copy, share one row: the first one
    // met gets it, and the second is then known.
    if (known) continue;
    std::string now = store_now();
    c.prepare("INSERT INTO projects (id, name, path, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5)")
        .bind(1, std::string_view(meta.id))
        .bind(2, std::string_view(meta.name))
        .bind(3, std::string_view(it->path().string()))
        .bind(4, std::string_view(meta.created_at.value_or(now)))
        .bind(5, std::string_view(now))
        .run();
  }
  // A failed step turns the iterator into the end iterator, so the loop ends without reaching its
  // own check. Without this line, a scan cut short would look complete.
  if (ec) throw StoreError(os_text(ec));
  std::vector<ProjectRow> rows;
  // The most recently opened or created projects come first. Only these five columns are read, so
  // the descriptive fields of the rows stay unset.
  auto st = c.prepare("SELECT id, name, path, created_at, updated_at FROM projects ORDER BY updated_at DESC");
  while (st.step()) {
    ProjectRow r;
    r.id = st.text(0);
    r.name = st.text(1);
    r.path = st.text(2);
    r.created_at = st.text(3);
    r.updated_at = st.text(4);
    rows.push_back(std::move(r));
  }
  return rows;
}

// Turns an unknown id into an error, so the functions below need not test for a missing folder
// themselves.
stdfs::path require_project_folder(const LocalStore& store, const std::string& project_id) {
  auto p = project_path_by_id(store, project_id);
  if (!p) throw StoreError("project not found");
  return *p;
}

// A field that is absent from the update keeps its stored value.
void update_project_metadata(const LocalStore& store, const std::string& project_id, const ProjectMetadataUpdate& u) {
  stdfs::path p = require_project_folder(store, project_id);
  records::ProjectMeta meta = read_project_json(p);
  // Tested before the record is altered. The value sent is only checked: the mode that gets stored
  // is derived from the animal count further down.
  if (u.default_tracking_subject_mode && *u.default_tracking_subject_mode != "school" &&
      *u.default_tracking_subject_mode != "single_animal")
    throw StoreError("unsupported tracking subject mode: " + *u.default_tracking_subject_mode);
  if (u.name) meta.name = *u.name;
  // An empty text is stored as an empty text. Unlike the JSON fields below, these cannot be unset
  // through an update.
  auto set = [](std::optional<std::string>& field, const std::optional<std::string>& value) {
    if (value) field = *value;
  };
  set(meta.description, u.description);
  set(meta.hypothesis, u.hypothesis);
  set(meta.protocol_id, u.protocol_id);
  set(meta.ethics_approval, u.ethics_approval);
  set(meta.principal_investigator, u.principal_investigator);
  set(meta.start_date, u.start_date);
  set(meta.end_date, u.end_date);
  set(meta.tracker_profile_id, u.tracker_profile_id);
  if (u.default_expected_animal_count)
    meta.default_expected_animal_count = clamp_animal_count(*u.default_expected_animal_count);
  // Runs even when the count was not sent, so the stored pair agrees after each update. A count of
  // 5 gives "school" even if "single_animal" came with it.
  meta.default_tracking_subject_mode = subject_mode_for_count(meta.default_expected_animal_count);
  // Blank text is no valid JSON, so here it means removal: the field is unset and not stored as an
  // empty string.
  auto json_text = [](std::optional<std::string>& field, const std::optional<std::string>& value) {
    if (!value) return;
    if (text::trim_unicode(*value).empty()) field.reset();
    else field = *value;
  };
  json_text(meta.external_tool_config_json, u.external_tool_config_json);
  json_text(meta.assay_sessions_json, u.assay_sessions_json);
  json_text(meta.assay_session_records_json, u.assay_session_records_json);
  // Only project.json changes: the list keeps the row's name and times until the folder is opened again.
  serialize_project_meta(p, meta);
}

// Leaves out zones and calibration, which have readers of their own below.
json::Value get_project_metadata(const LocalStore& store, const std::string& project_id) {
  records::ProjectMeta m = read_project_json(require_project_folder(store, project_id));
  json::Value v = json::Value::object();
  v["name"] = m.name;
  v["description"] = opt(m.description);
  v["hypothesis"] = opt(m.hypothesis);
  v["protocol_id"] = opt(m.protocol_id);
  v["ethics_approval"] = opt(m.ethics_approval);
  v["principal_investigator"] = opt(m.principal_investigator);
  v["start_date"] = opt(m.start_date);
  v["end_date"] = opt(m.end_date);
  v["tracker_profile_id"] = opt(m.tracker_profile_id);
  // The file may hold a count written by other means, so it is limited again on reading, without
  // changing the file.
  v["default_expected_animal_count"] = clamp_animal_count(m.default_expected_animal_count);
  // Derived from the count and not read from the record. Since 1 and 2 survive the limits, the raw
  // count gives the same mode as the limited one.
  v["default_tracking_subject_mode"] = subject_mode_for_count(m.default_expected_animal_count);
  v["external_tool_config_json"] = opt(m.external_tool_config_json);
  v["assay_sessions_json"] = opt(m.assay_sessions_json);
  v["assay_session_records_json"] = opt(m.assay_session_records_json);
  return v;
}

// A project without a zone list and one with an empty list look the same to the caller.
std::vector<records::Zone> read_project_zones(const LocalStore& store, const std::string& project_id) {
  auto meta = read_project_json(require_project_folder(store, project_id));
  return meta.zones.value_or(std::vector<records::Zone>{});
}

// Replaces the whole list, so a caller that wants to add one zone must pass the existing ones too.
void set_project_zones(const LocalStore& store, const std::string& project_id, std::vector<records::Zone> zones) {
  auto p = require_project_folder(store, project_id);
  auto meta = read_project_json(p);
  meta.zones = std::move(zones);
  serialize_project_meta(p, meta);
}

// An empty result means that the project has no calibration. An unknown project throws instead.
std::optional<records::CalibrationData> get_calibration(const LocalStore& store, const std::string& project_id) {
  return read_project_json(require_project_folder(store, project_id)).calibration;
}

void set_calibration(const LocalStore& store, const std::string& project_id, const records::CalibrationData& cal) {
  auto p = require_project_folder(store, project_id);
  auto meta = read_project_json(p);
  meta.calibration = cal;
  serialize_project_meta(p, meta);
}

// Clearing a calibration that was never set is no error, and the file is rewritten all the same.
void delete_calibration(const LocalStore& store, const std::string& project_id) {
  auto p = require_project_folder(store, project_id);
  auto meta = read_project_json(p);
  meta.calibration.reset();
  serialize_project_meta(p, meta);
}

// The profile is stored as its own file, and the manifest then gets a reference to it. The file is
// written first, so the reference never points at something not yet there.
void save_installation_profile(const LocalStore& store, const std::string& project_id,
                               const std::string& profile_json) {
  auto p = require_project_folder(store, project_id);
  json::Value doc = parse_tree(profile_json);
  // The search runs only on an object. For other JSON the end iterator fills the variable, and the
  // test below refuses the document before it is used.
  auto pid = doc.is_object() ? doc.find("profileId") : doc.end();
  if (!doc.is_object() || pid == doc.end() || !pid->is_string() || pid->get<std::string>().empty())
    throw StoreError("profileJson must contain profileId");
  create_dirs(p / ".zorvela");
  // Stores the parsed document written anew, so the caller's own spacing is not kept.
  write_file_atomic(profile_file(p), manifest_text(doc));
  set_manifest_profile_ref(p, pid->get<std::string>(), installation_profile_path());
}

// Having no profile is an ordinary state and gives an empty result. The text is returned as it
// stands in the file, without being parsed.
std::optional<std::string> get_installation_profile(const LocalStore& store, const std::string& project_id) {
  auto p = require_project_folder(store, project_id);
  if (!is_file(profile_file(p))) return std::nullopt;
  return read_text_or_os_error(profile_file(p));
}

// Undoes save_installation_profile. Each half is skipped if its file is missing, so the call can
// be repeated, or used where no profile was ever saved.
void clear_installation_profile(const LocalStore& store, const std::string& project_id) {
  auto p = require_project_folder(store, project_id);
  if (is_file(profile_file(p))) {
    std::error_code ec;
    stdfs::remove(profile_file(p), ec);
    if (ec) throw StoreError(os_text(ec));
  }
  if (is_file(manifest_file(p))) {
    json::Value doc = parse_tree(read_text_or_os_error(manifest_file(p)));
    // Erasing a key that is not there does nothing, and the remaining entries of the manifest are
    // written back unchanged.
    if (doc.is_object()) doc.erase("installationProfileRef");
    write_file_atomic(manifest_file(p), manifest_text(doc));
  }
}

}  // namespace zorvela::store
