/*
 * Keeps lab records (subjects, protocols, multiview takes, audit entries) in the local SQL store,
 * and keeps two things elsewhere: a project's cloud binding in its manifest file, and an API token
 * in a credential store. The record functions get a connection from `local_store_connection`, run
 * parameterised SQL and hand back JSON objects whose keys are the column names. Listings go
 * through the row readers at the top, which depend on the column order of the SELECT. The cloud
 * binding passes through decode and validation on reading, and through validation and an atomic
 * rewrite of the whole manifest on saving. The token functions treat the credential store as the
 * main place and the `settings` table as a leftover that is emptied when possible.
 */
#include "local_store/records_store.h"
#include "store_util.h"

#include <filesystem>

#include "app/identity.h"
#include "base/atomic_file.h"
#include "base/text.h"
#include "base/utf8.h"
#include "local_store/data_files.h"
#include "local_store/projects.h"
#include "records/codec.h"
#include "records/store_records.h"

namespace zorvela::store {

using namespace detail;

namespace {

// This order is a contract: the INSERT in insert_subject binds ?1 to ?12 along it, and subject_row
// reads the same columns back by position 0 to 11. A column added or moved here has to move in
// both places.
constexpr const char* kSubjectColumns =
    "id, project_id, group_id, subject_code, species, strain, age_days, weight_g, sex, treatment, notes, created_at";
// Shared by the insert and both selects of protocols, and read by position in protocol_row.
// `phases_json` is ninth, which is why insert_protocol has a literal in that place of its VALUES
// list.
constexpr const char* kProtocolColumns =
    "id, name, test_type, duration_minutes, temperature_c, light_intensity, water_conditions, description, "
    "phases_json, created_at";

// A value of the wrong kind (a hand-edited database) fails the row, not read as 0.
json::Value subject_row(const Statement& st) {
  // Result columns count from 0 while bind parameters count from 1, so `weight_g` is read at 7
  // here but bound at 8 in insert_subject. The optional readers are used for the columns that
  // SubjectInput may leave unset.
  json::Value r = json::Value::object();
  r["id"] = st.strict_text(0);
  r["project_id"] = st.strict_text(1);
  r["group_id"] = st.strict_text(2);
  r["subject_code"] = st.strict_text(3);
  r["species"] = opt(st.strict_optional_text(4));
  r["strain"] = opt(st.strict_optional_text(5));
  r["age_days"] = opt(st.strict_optional_integer(6));
  r["weight_g"] = opt(st.strict_optional_real(7));
  r["sex"] = opt(st.strict_optional_text(8));
  r["treatment"] = opt(st.strict_optional_text(9));
  r["notes"] = opt(st.strict_optional_text(10));
  r["created_at"] = st.strict_text(11);
  return r;
}

// The phases stay a string holding JSON text; they are not parsed into the returned tree, so a
// caller has to decode `phases_json` itself.
json::Value protocol_row(const Statement& st) {
  json::Value r = json::Value::object();
  r["id"] = st.strict_text(0);
  r["name"] = st.strict_text(1);
  r["test_type"] = st.strict_text(2);
  r["duration_minutes"] = opt(st.strict_optional_integer(3));
  r["temperature_c"] = opt(st.strict_optional_real(4));
  r["light_intensity"] = opt(st.strict_optional_text(5));
  r["water_conditions"] = opt(st.strict_optional_text(6));
  r["description"] = opt(st.strict_optional_text(7));
  r["phases_json"] = st.strict_text(8);
  r["created_at"] = st.strict_text(9);
  return r;
}

// Every column is text: a blob or NULL fails the read, never listed as text.
json::Value take_row(const Statement& st) {
  json::Value r = json::Value::object();
  // The keys pair with columns purely by index, so this list must keep the order of the SELECT in
  // list_multiview_takes: i = 3 puts the fourth selected column under `payload_json`.
  for (int i = 0; i < 6; ++i) {
    static const char* keys[] = {"take_id", "project_id", "group_id", "payload_json", "created_at", "updated_at"};
    r[keys[i]] = st.strict_text(i);
  }
  return r;
}

std::filesystem::path manifest_path(const std::filesystem::path& project) {
  return project / ".zorvela" / "project-manifest.json";
}

}  // namespace

// The tree passes through `sorted_tree` before it is written out, so the text does not simply
// follow the order in which members were added to the document.
std::string manifest_text(const json::Value& document) {
  return records::write_indented(records::sorted_tree(document));
}

// The id and timestamp are made once, up front, so that the stored row and the returned object
// carry the same values.
json::Value insert_subject(const LocalStore& store, const SubjectInput& in) {
  std::string id = new_store_id(), now = store_now();
  auto c = local_store_connection(store);
  c.prepare("INSERT INTO subjects (" + std::string(kSubjectColumns) +
            ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)")
      .bind(1, std::string_view(id))
      .bind(2, std::string_view(in.project_id))
      .bind(3, std::string_view(in.group_id))
      .bind(4, std::string_view(in.subject_code))
      .bind(5, in.species)
      .bind(6, in.strain)
      .bind(7, in.age_days)
      .bind(8, in.weight_g)
      .bind(9, in.sex)
      .bind(10, in.treatment)
      .bind(11, in.notes)
      .bind(12, std::string_view(now))
      .run();
  // Built from the input instead of a second query. The keys must stay the same as those of
  // subject_row, or a freshly inserted subject would look different from a listed one.
  json::Value r = json::Value::object();
  r["id"] = id;
  r["project_id"] = in.project_id;
  r["group_id"] = in.group_id;
  r["subject_code"] = in.subject_code;
  r["species"] = opt(in.species);
  r["strain"] = opt(in.strain);
  r["age_days"] = opt(in.age_days);
  r["weight_g"] = opt(in.weight_g);
  r["sex"] = opt(in.sex);
  r["treatment"] = opt(in.treatment);
  r["notes"] = opt(in.notes);
  r["created_at"] = now;
  return r;
}

// Without a group the whole project is listed. A group that is present but empty still filters,
// because the test is on the optional and not on its text.
json::Value list_subjects(const LocalStore& store, const std::string& project_id,
                          const std::optional<std::string>& group_id) {
  auto c = local_store_connection(store);
  std::string sql = "SELECT " + std::string(kSubjectColumns) + "\n             FROM subjects WHERE project_id = ?1";
  if (group_id) sql += " AND group_id = ?2";
  sql += " ORDER BY subject_code";
  auto st = c.prepare(sql);
  st.bind(1, std::string_view(project_id));
  // Bound under the same condition that added ?2 to the SQL; without the group clause the
  // statement has no second parameter to bind.
  if (group_id) st.bind(2, std::string_view(*group_id));
  json::Value out = json::Value::array();
  while (st.step()) out.push_back(subject_row(st));
  return out;
}

// A new protocol starts with an empty phase list. The literal '[]' fills the ninth column, so ?9
// is the tenth one, `created_at`. Phases are set later through update_protocol_phases.
json::Value insert_protocol(const LocalStore& store, const ProtocolInput& in) {
  std::string id = new_store_id(), now = store_now();
  auto c = local_store_connection(store);
  c.prepare("INSERT INTO protocols (" + std::string(kProtocolColumns) +
            ")\nVALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, '[]', ?9)")
      .bind(1, std::string_view(id))
      .bind(2, std::string_view(in.name))
      .bind(3, std::string_view(in.test_type))
      .bind(4, in.duration_minutes)
      .bind(5, in.temperature_c)
      .bind(6, in.light_intensity)
      .bind(7, in.water_conditions)
      .bind(8, in.description)
      .bind(9, std::string_view(now))
      .run();
  json::Value r = json::Value::object();
  r["id"] = id;
  r["name"] = in.name;
  r["test_type"] = in.test_type;
  r["duration_minutes"] = opt(in.duration_minutes);
  r["temperature_c"] = opt(in.temperature_c);
  r["light_intensity"] = opt(in.light_intensity);
  r["water_conditions"] = opt(in.water_conditions);
  r["description"] = opt(in.description);
  r["phases_json"] = "[]";
  r["created_at"] = now;
  return r;
}

json::Value list_protocols(const LocalStore& store) {
  auto c = local_store_connection(store);
  auto st = c.prepare("SELECT " + std::string(kProtocolColumns) + " FROM protocols ORDER BY name");
  json::Value out = json::Value::array();
  while (st.step()) out.push_back(protocol_row(st));
  return out;
}

// An unknown id is an error here, not an empty result, so callers never get a null row to check
// for.
json::Value get_protocol(const LocalStore& store, const std::string& protocol_id) {
  auto c = local_store_connection(store);
  auto st = c.prepare("SELECT " + std::string(kProtocolColumns) + " FROM protocols WHERE id = ?1");
  st.bind(1, std::string_view(protocol_id));
  if (!st.step()) throw StoreError("Query returned no rows");
  return protocol_row(st);
}

// Replaces the descriptive fields as a whole: an unset optional in the input overwrites the
// earlier value instead of keeping it. `phases_json` and `created_at` are not in the SET list and
// survive. The inner block ends the life of `c` before get_protocol asks for a connection of its
// own.
json::Value update_protocol(const LocalStore& store, const std::string& id, const ProtocolInput& in) {
  {
    auto c = local_store_connection(store);
    int changed = c.prepare(
                       "UPDATE protocols SET name = ?1, test_type = ?2, duration_minutes = ?3, temperature_c = ?4, "
                       "light_intensity = ?5, water_conditions = ?6, description = ?7 WHERE id = ?8")
                      .bind(1, std::string_view(in.name))
                      .bind(2, std::string_view(in.test_type))
                      .bind(3, in.duration_minutes)
                      .bind(4, in.temperature_c)
                      .bind(5, in.light_intensity)
                      .bind(6, in.water_conditions)
                      .bind(7, in.description)
                      .bind(8, std::string_view(id))
                      .run();
    if (changed == 0) throw StoreError("Protocol not found");
  }
  return get_protocol(store, id);
}

// The text is stored exactly as given, with no check that it is JSON; only a missing protocol is
// reported.
void update_protocol_phases(const LocalStore& store, const std::string& protocol_id, const std::string& phases_json) {
  auto c = local_store_connection(store);
  int changed = c.prepare("UPDATE protocols SET phases_json = ?1 WHERE id = ?2")
                    .bind(1, std::string_view(phases_json))
                    .bind(2, std::string_view(protocol_id))
                    .run();
  if (changed == 0) throw StoreError("Protocol not found");
}

// Refuses to delete while a project still refers to the protocol. The link check comes first, so
// an id that projects name but that has no row gives the "linked" error, not "not found".
void delete_protocol(const LocalStore& store, const std::string& id) {
  auto c = local_store_connection(store);
  // A project names its protocol in its project.json (the metadata commands leave
  // the row alone), so the file counts as well as the row; an unreadable file
  // counts by its row only.
  std::int64_t n = 0;
  auto rows = c.prepare("SELECT path, protocol_id FROM projects");
  while (rows.step()) {
    // A NULL `protocol_id` comes back as an empty optional, which never equals a string. When the
    // row already matches, the project file is not opened, and a project named by both row and
    // file counts once. With one project linked by row and another only by file, n is 2.
    bool named = rows.optional_text(1) == id;
    if (!named) {
      try {
        named = read_project_json(rows.text(0)).protocol_id == id;
      } catch (const std::exception&) {
      }
    }
    if (named) ++n;
  }
  if (n > 0)
    throw StoreError("Protocol is linked to " + std::to_string(n) + " project(s); clear protocol on projects first");
  if (c.prepare("DELETE FROM protocols WHERE id = ?1").bind(1, std::string_view(id)).run() == 0)
    throw StoreError("Protocol not found");
}

// Inserts a take or overwrites the one with the same id. The ids are pulled from the JSON and
// checked before the database is touched, and the payload is stored as the caller's own text, not
// as a rewritten form of the parsed tree.
json::Value save_multiview_take(const LocalStore& store, const std::string& project_id, const std::string& take_json) {
  json::Value doc;
  try {
    doc = records::from_text<json::Value>(take_json);
  } catch (const records::DecodeError& e) {
    throw StoreError(e.what());
  }
  // Gives a pointer into `doc`, or null when the root is not an object, the key is absent or the
  // value is not a string. The pointers are used down to the final result, so `doc` must stay
  // alive and unchanged until then.
  auto str_member = [&](const char* key) -> const std::string* {
    if (!doc.is_object()) return nullptr;
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
  };
  const std::string* take_id = str_member("takeId");
  if (!take_id || take_id->empty()) throw StoreError("takeJson must contain takeId");
  const std::string* experiment = str_member("experimentId");
  if (!experiment) throw StoreError("takeJson must contain experimentId");
  if (*experiment != project_id) throw StoreError("take.experimentId must match project_id");
  const std::string* group_id = str_member("groupId");
  if (!group_id || group_id->empty()) throw StoreError("takeJson must contain groupId");

  std::string now = store_now();
  auto c = local_store_connection(store);
  // A first save uses the current time for both stamps. For a take already stored, the earlier
  // creation time is looked up so that the returned object agrees with the row: saved at T1 and
  // again at T2, it reports created T1 and updated T2. The conflict branch below leaves
  // `created_at` out of its SET list for the same reason.
  std::string created = now;
  try {
    if (auto stored = records::read_take_created_at(c.handle(), *take_id)) created = *stored;
  } catch (const std::runtime_error& e) {
    throw StoreError(e.what());
  }
  c.prepare(
       "INSERT INTO multiview_takes (take_id, project_id, group_id, payload_json, created_at, updated_at) VALUES "
       "(?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(take_id) DO UPDATE SET project_id = excluded.project_id, group_id = "
       "excluded.group_id, payload_json = excluded.payload_json, updated_at = excluded.updated_at")
      .bind(1, std::string_view(*take_id))
      .bind(2, std::string_view(project_id))
      .bind(3, std::string_view(*group_id))
      .bind(4, std::string_view(take_json))
      .bind(5, std::string_view(created))
      .bind(6, std::string_view(now))
      .run();
  json::Value r = json::Value::object();
  r["take_id"] = *take_id;
  r["project_id"] = project_id;
  r["group_id"] = *group_id;
  r["payload_json"] = take_json;
  r["created_at"] = created;
  r["updated_at"] = now;
  return r;
}

// The selected columns must stay in the order that take_row expects. Saving a take again refreshes
// `updated_at`, the column this listing is sorted by in descending order.
json::Value list_multiview_takes(const LocalStore& store, const std::string& project_id,
                                 const std::optional<std::string>& group_id) {
  auto c = local_store_connection(store);
  std::string sql =
      "SELECT take_id, project_id, group_id, payload_json, created_at, updated_at\n"
      "FROM multiview_takes WHERE project_id = ?1";
  if (group_id) sql += " AND group_id = ?2";
  sql += " ORDER BY updated_at DESC";
  auto st = c.prepare(sql);
  st.bind(1, std::string_view(project_id));
  if (group_id) st.bind(2, std::string_view(*group_id));
  json::Value out = json::Value::array();
  while (st.step()) out.push_back(take_row(st));
  return out;
}

// The number of deleted rows is ignored, so removing a take that does not exist succeeds quietly,
// unlike delete_protocol.
void delete_multiview_take(const LocalStore& store, const std::string& take_id) {
  auto c = local_store_connection(store);
  c.prepare("DELETE FROM multiview_takes WHERE take_id = ?1").bind(1, std::string_view(take_id)).run();
}

// The id and timestamp are temporaries bound as views. They live until the end of the full
// expression, which includes `run()`, so the chain must not be split into separate statements
// without first giving them names.
void create_audit_entry(const LocalStore& store, const std::string& entity_type, const std::string& entity_id,
                        const std::string& action, const std::optional<std::string>& changes) {
  auto c = local_store_connection(store);
  // Entries are written without a user: ?5 stays NULL.
  c.prepare(
       "INSERT INTO audit_log (id, entity_type, entity_id, action, user_id, changes, timestamp)\n"
       "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)")
      .bind(1, std::string_view(new_store_id()))
      .bind(2, std::string_view(entity_type))
      .bind(3, std::string_view(entity_id))
      .bind(4, std::string_view(action))
      .bind_null(5)
      .bind(6, changes)
      .bind(7, std::string_view(store_now()))
      .run();
}

json::Value list_audit_trail(const LocalStore& store, const std::string& entity_type, const std::string& entity_id) {
  auto c = local_store_connection(store);
  auto st = c.prepare(
      "SELECT id, entity_type, entity_id, action, user_id, changes, timestamp FROM audit_log WHERE entity_type = ?1 "
      "AND entity_id = ?2 ORDER BY timestamp DESC");
  st.bind(1, std::string_view(entity_type)).bind(2, std::string_view(entity_id));
  json::Value out = json::Value::array();
  while (st.step()) {
    // The members are filled by key name, not in column order, so the indexes jump about; they
    // refer to the SELECT above, where `user_id` is 4 and `changes` is 5.
    json::Value r = json::Value::object();
    // A row that is not text where text is due fails the trail, as the other listings do.
    r["action"] = st.strict_text(3);
    r["changes"] = opt(st.strict_optional_text(5));
    r["entity_id"] = st.strict_text(2);
    r["entity_type"] = st.strict_text(1);
    r["id"] = st.strict_text(0);
    r["timestamp"] = st.strict_text(6);
    r["user_id"] = opt(st.strict_optional_text(4));
    out.push_back(std::move(r));
  }
  return out;
}

// Checks shape only: a value that cannot be decoded becomes a StoreError. Rules about the values
// themselves, such as a positive version, belong to validate_cloud_binding.
ProjectCloudBindingRecord cloud_binding_from_json(const json::Value& v) {
  // The one reader of the record, also behind the save command's argument.
  records::ProjectCloudBindingRecord b;
  try {
    b = records::from_tree<records::ProjectCloudBindingRecord>(v);
  } catch (const records::DecodeError& e) {
    throw StoreError(e.what());
  }
  // Filled by position. Several of these fields are strings, so swapping two of them would still
  // compile and silently mix up their values.
  return {b.cloudProjectId, b.cloudVersion, b.lastSyncedAt, b.sourceVideoPolicy, b.shareMode, b.workspaceId};
}

json::Value cloud_binding_to_json(const ProjectCloudBindingRecord& r) {
  json::Value v = json::Value::object();
  v["cloudProjectId"] = r.cloud_project_id;
  v["cloudVersion"] = r.cloud_version;
  v["lastSyncedAt"] = r.last_synced_at;
  v["sourceVideoPolicy"] = r.source_video_policy;
  v["shareMode"] = r.share_mode;
  v["workspaceId"] = opt(r.workspace_id);
  return v;
}

// Works on its own copy and returns a normalised record, so callers must go on with the result,
// not with what they passed in. Trimming comes before the empty checks, so an id made only of
// spaces is rejected. A version of 0 fails and 1 is the lowest accepted.
ProjectCloudBindingRecord validate_cloud_binding(ProjectCloudBindingRecord r) {
  r.cloud_project_id = std::string(text::trim_unicode(r.cloud_project_id));
  if (r.cloud_project_id.empty()) throw StoreError("cloudProjectId must not be empty");
  if (r.cloud_version < 1) throw StoreError("cloudVersion must be a positive integer");
  r.last_synced_at = std::string(text::trim_unicode(r.last_synced_at));
  if (r.last_synced_at.empty()) throw StoreError("lastSyncedAt must not be empty");
  if (r.source_video_policy != "no_source_video") throw StoreError("sourceVideoPolicy must be no_source_video");
  // The mode is matched exactly, so "private" in lower case is refused. A workspace id is required
  // and trimmed for WORKSPACE; for PRIVATE it is dropped even if given, so PRIVATE with "w1" comes
  // back with no workspace.
  if (r.share_mode == "WORKSPACE") {
    std::string ws = r.workspace_id ? std::string(text::trim_unicode(*r.workspace_id)) : std::string();
    if (ws.empty()) throw StoreError("workspaceId is required for WORKSPACE shareMode");
    r.workspace_id = ws;
  } else if (r.share_mode == "PRIVATE") {
    r.workspace_id.reset();
  } else {
    throw StoreError("shareMode must be PRIVATE or WORKSPACE");
  }
  return r;
}

namespace {
json::Value read_manifest_document(const std::filesystem::path& path) {
  // The reason comes with the failed read: errno is not kept across an exception.
  int error = 0;
  const auto text = fs::try_read_file(path.string(), &error);
  if (!text) throw StoreError("Cannot read project manifest: " + fs::os_error_text(error));
  // Checked before parsing so that bad encoding is reported as a read failure and not as invalid
  // JSON.
  if (!utf8::valid(*text)) throw StoreError("Cannot read project manifest: stream did not contain valid UTF-8");
  try {
    return records::from_text<json::Value>(*text);
  } catch (const records::DecodeError& e) {
    throw StoreError(std::string("Project manifest is invalid JSON: ") + e.what());
  }
}
}  // namespace

// An empty result means that no binding is there: no regular manifest file, or no `cloudBinding`
// member. An unknown project, an unreadable manifest or a malformed binding throws instead.
std::optional<ProjectCloudBindingRecord> read_cloud_binding(const LocalStore& store, const std::string& project_id) {
  auto project = project_path_by_id(store, project_id);
  if (!project) throw StoreError("project not found");
  auto path = manifest_path(*project);
  std::error_code ec;
  // With the error_code overload a failed lookup does not throw; it yields false and is treated
  // like a missing manifest.
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  json::Value doc = read_manifest_document(path);
  if (!doc.is_object() || !doc.contains("cloudBinding")) return std::nullopt;
  ProjectCloudBindingRecord r;
  try {
    r = cloud_binding_from_json(doc["cloudBinding"]);
  } catch (const StoreError& e) {
    throw StoreError(std::string("Project cloud binding is invalid: ") + e.what());
  }
  // This call is outside the try block, so its messages arrive without the "Project cloud binding
  // is invalid" prefix. Trimming affects the returned record only; the file is not rewritten.
  return validate_cloud_binding(r);
}

// Updates an existing manifest and never creates one. The record is validated before the file is
// read or written, so a rejected binding leaves the manifest as it was. The normalised record is
// returned because that is what was saved.
ProjectCloudBindingRecord save_cloud_binding(const LocalStore& store, const std::string& project_id,
                                             const ProjectCloudBindingRecord& record) {
  auto project = project_path_by_id(store, project_id);
  if (!project) throw StoreError("project not found");
  ProjectCloudBindingRecord clean = validate_cloud_binding(record);
  auto path = manifest_path(*project);
  std::error_code ec;
  // A FIFO or device in the manifest's place counts as missing too: reading
  // it could block for ever. Anything else that is there is read, and a
  // folder fails as a read does.
  switch (std::filesystem::status(path, ec).type()) {
    // `status` follows symbolic links, so the type is that of the target. Failures other than "not
    // found", such as a denied lookup, reach the default branch, and the read that follows reports
    // the reason.
    case std::filesystem::file_type::not_found:
    case std::filesystem::file_type::fifo:
    case std::filesystem::file_type::socket:
    case std::filesystem::file_type::block:
    case std::filesystem::file_type::character: throw StoreError("project-manifest.json missing under .zorvela");
    default: break;
  }
  // The whole document is loaded and only selected members are replaced, so the manifest's other
  // content is carried over into the rewritten file.
  json::Value doc = read_manifest_document(path);
  if (!doc.is_object()) throw StoreError("Project manifest root must be an object");
  doc["cloudBinding"] = cloud_binding_to_json(clean);
  // The version stamps are refreshed only where a `zorvela` object already exists; a manifest
  // without one does not gain it by saving a binding.
  auto z = doc.find("zorvela");
  if (z != doc.end() && z->is_object()) {
    (*z)["savedByAppVersion"] = std::string(app::kAppVersion);
    (*z)["apiContractVersion"] = std::string(app::kApiContractVersion);
    (*z)["analysisEngineContractVersion"] = std::string(app::kAnalysisEngineContractVersion);
  }
  try {
    write_file_atomic(path, manifest_text(doc));
  } catch (const StoreError& e) {
    throw StoreError(std::string("Cannot save project cloud binding: ") + e.what());
  }
  return clean;
}

namespace {
// Run ahead of the token statements so that they do not fail on a database that has no such table
// yet. Repeating it is harmless.
void ensure_settings(Connection& c) {
  c.exec("CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT)");
}
}  // namespace

// The token functions below take the credential store as a parameter instead of calling this, so
// the caller decides which entry they work on.
std::unique_ptr<CredentialStore> api_token_entry() {
  return credentials::secret_service_entry("api_token", "Zorvela Dariza API token");
}

// The keyring's answer wins over the table. A keyring that cannot be read is handled like one with
// no entry, and the old row is then tried. An empty string means no token was found.
std::string read_api_token(const LocalStore& store, CredentialStore& credentials) {
  auto c = local_store_connection(store);
  try {
    if (auto secret = credentials.read()) return *secret;
  } catch (const credentials::CredentialError&) {
  }
  ensure_settings(c);
  // Declared outside the try block so that the text outlives `st`, which is gone before the DELETE
  // further down runs on the same connection.
  std::string legacy;
  try {
    auto st = c.prepare("SELECT value FROM settings WHERE key = 'api_token'");
    // A missing row and a value that is not text, NULL included, both count as no token.
    if (!st.step() || !st.is_text(0)) return "";
    legacy = st.text(0);
  } catch (const StoreError&) {
    return "";
  }
  // A token kept by an older release moves into the keyring; the row goes
  // only once the keyring holds it, so a refused write loses nothing.
  try {
    credentials.write(legacy);
  } catch (const credentials::CredentialError&) {
    return legacy;
  }
  // Failing to delete the row is tolerated, since the keyring now holds the token and the next
  // read finds it there first.
  try {
    c.exec("DELETE FROM settings WHERE key = 'api_token'");
  } catch (const StoreError&) {
  }
  return legacy;
}

void store_api_token(const LocalStore& store, CredentialStore& credentials, const std::string& token) {
  // The keyring first: a database that cannot be reached leaves the new token
  // stored and only an older release's row behind.
  try {
    credentials.write(token);
  } catch (const credentials::CredentialError& e) {
    throw StoreError(e.what());
  }
  auto c = local_store_connection(store);
  ensure_settings(c);
  // Left in place, the old row could come back as the token whenever read_api_token gets nothing
  // from the keyring.
  c.exec("DELETE FROM settings WHERE key = 'api_token'");
}

// Takes the connection first, the reverse of store_api_token: if the database cannot be reached,
// this fails before the keyring entry is touched.
void clear_api_token(const LocalStore& store, CredentialStore& credentials) {
  auto c = local_store_connection(store);
  try {
    credentials.remove();
  } catch (const credentials::CredentialError& e) {
    throw StoreError(e.what());
  }
  ensure_settings(c);
  // The row must go along with the keyring entry. Otherwise the next read_api_token would find it,
  // write it back into the keyring and undo the clearing.
  c.exec("DELETE FROM settings WHERE key = 'api_token'");
}

}  // namespace zorvela::store
