/*
 * Sends commands to a running desktop program by way of files: a request is written as JSON into
 * an inbox folder, and the answer is looked for under the same file name in an outbox folder. The
 * folders hang below one or more bus roots, which are worked out from the environment again on
 * each call, so no state is carried between calls. Programs that can take requests announce
 * themselves by heartbeat files, and the age of a heartbeat decides whether its instance is live.
 * client_main ties this together in a fixed order: load the command, settle the target, send, then
 * optionally wait and clean up after a timeout. The target must be settled before sending, because
 * it also decides which root receives the request.
 */
#include "desk_link_client/client.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <istream>
#include <iterator>
#include <ostream>
#include <regex>
#include <thread>

#include "base/atomic_file.h"
#include "base/bus_id.h"
#include "base/data_home.h"
#include "base/digest.h"
#include "base/iso_datetime.h"
#include "base/pyvalue.h"
#include "base/read_error.h"
#include "base/rounding.h"
#include "base/text.h"
#include "base/time.h"
#include "base/utf8.h"
#include "common/argparse.h"
#include "common/json_path.h"

#ifndef ZORVELA_APP_IDENTIFIER
// Both names can be set by the build. They serve as folder names below the data base folder, so a
// build with other names looks at other buses.
#define ZORVELA_APP_IDENTIFIER "org.zorvela.dariza.desktop"
#endif
#ifndef ZORVELA_LEGACY_APP_IDENTIFIER
#define ZORVELA_LEGACY_APP_IDENTIFIER "org.zorvela.dariza"
#endif

namespace zorvela::desk_link {

namespace stdfs = std::filesystem;
using json::Value;

// The order matters: the first entry is the default of app_data_dir and the first root that
// bus_roots returns, which is also the fallback of bus_root.
const std::array<std::string, 2>& app_identifiers() {
  static const std::array<std::string, 2> ids{ZORVELA_APP_IDENTIFIER, ZORVELA_LEGACY_APP_IDENTIFIER};
  return ids;
}

namespace {

// A variable that is set but empty counts as unset, so an empty ZORVELA_APP_IDENTIFIER leaves both
// identifiers in use.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// HOME wins over the user database. If neither gives a folder the call throws, which client_main
// reports as a plain error line.
stdfs::path home_dir() {
  if (auto home = env("HOME")) return *home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  throw std::runtime_error("cannot determine the home folder");
}

// The base folder of the application-data folders. APPDATA is the Windows
// variable; off Windows the desktop keeps its data under XDG_DATA_HOME.
stdfs::path data_base() {
  // The desktop's own rule, so that both find one agent bus.
  if (auto home = folders::data_home()) return *home;
  // Reached when the shared rule yields no folder, for instance when XDG_DATA_HOME is empty or a
  // relative path.
  return home_dir() / ".local" / "share";
}

// The error_code form makes a folder that cannot be looked into count as "no such entry" instead
// of throwing.
bool has_entry(const stdfs::path& folder, const std::string& name) {
  std::error_code ec;
  return stdfs::exists(folder / name, ec);
}

// Tells whether any heartbeat file lies in the folder, live or not. A missing folder sets ec, so
// the loop never starts and the answer is false. A file named just ".json" does not count here,
// although read_instances does list it.
bool has_json_entry(const stdfs::path& folder) {
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".json" && it->path().filename().string().size() > 5) return true;
  return false;
}

// Reads heartbeats and replies. The byte order mark goes first, so the parser sees JSON from the
// first byte, and bytes that are not UTF-8 throw. read_instances swallows that exception and skips
// the file, while wait_response lets it end the wait.
std::string read_json_text(const std::string& path) {
  std::string text = fs::read_file(path);
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  if (!utf8::valid(text)) throw std::invalid_argument("not valid UTF-8: " + path);
  return text;
}

// The id's text form: text as it is, an integer by its digits, anything else as JSON.
std::string id_text(const Value& id) {
  if (id.is_string()) return id.get<std::string>();
  return json::dumps(id);
}

// One plain file name: no separator, no colon, not dots only.
void require_plain_request_id(const std::string& id) {
  // all_of is true for an empty range, so an empty id is refused here along with "." and "..".
  const bool dots_only = std::all_of(id.begin(), id.end(), [](char c) { return c == '.'; });
  // The id becomes part of a path in the inbox and outbox. With a separator in it, "../x" would
  // name a file outside those folders.
  if (id.find_first_of("/\\:") != std::string::npos || dots_only)
    throw std::invalid_argument("command id must be a plain file name: " + id);
}

// Any process of the user that can write the inbox gets its requests run:
// folders the client creates are the user's alone.
void create_private_folders(const stdfs::path& folder) {
  // The missing folders must be collected before create_directories runs, since afterwards they
  // can't be told from those that were there. With only the data folder present, the inbox,
  // "agent-control" and the application folder are collected, and the data folder keeps its
  // permissions.
  std::vector<stdfs::path> missing;
  for (stdfs::path p = folder; !p.empty() && !stdfs::exists(p); p = p.parent_path()) {
    missing.push_back(p);
    // The root folder is its own parent, so without this exit the walk could not end there. A
    // relative path ends by becoming empty instead.
    if (p == p.parent_path()) break;
  }
  stdfs::create_directories(folder);
  // Replacing the mode makes the result independent of the process's umask.
  for (const auto& p : missing) stdfs::permissions(p, stdfs::perms::owner_all, stdfs::perm_options::replace);
}

// The flag is the one read_instances computes. A record without it, or one that is no object,
// counts as not live.
bool is_live(const Value& record) { return record.is_object() && record.value("isLive", Value(false)) == true; }

Value live_of(const Value& records) {
  Value out = Value::array();
  for (const Value& r : records)
    if (is_live(r)) out.push_back(r);
  return out;
}

// Everything that is not live counts, including records whose timestamp could not be read.
std::int64_t stale_count(const Value& records) {
  std::int64_t n = 0;
  for (const Value& r : records) n += is_live(r) ? 0 : 1;
  return n;
}

// The age in milliseconds up to which a heartbeat is live. Numbers are taken as they are, true and
// false as 1 and 0, and text such as " 7e3 " as 7000. A missing, null or unreadable value gives
// 6000.
double stale_limit(const Value& heartbeat) {
  auto it = heartbeat.find("staleAfterMs");
  if (it == heartbeat.end()) return 6000.0;
  const Value& v = *it;
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string())
    if (auto x = py::parse_decimal(v.get<std::string>())) return *x;
  return 6000.0;
}

// The sort key is the timestamp's own text, not the parsed instant. A missing, null or empty stamp
// gives "", which comes last in the descending sort; a number sorts by its JSON text.
std::string sort_text(const Value& record) {
  auto it = record.find("lastSeenAt");
  if (it == record.end() || !py::truthy(*it)) return "";
  return it->is_string() ? it->get<std::string>() : json::dumps(*it);
}

}  // namespace

// An explicit identifier beats the environment variable, which beats the built-in default. An
// empty argument is treated as no argument.
std::string app_data_dir(const std::optional<std::string>& app_identifier) {
  std::string id;
  if (app_identifier && !app_identifier->empty()) id = *app_identifier;
  else if (auto e = env("ZORVELA_APP_IDENTIFIER")) id = *e;
  else id = app_identifiers()[0];
  return (data_base() / id).string();
}

// The environment variable narrows the list to one root; without it there is one per built-in
// identifier, in their order. The list is never empty, which bus_root relies on when it falls back
// to the first entry.
std::vector<std::string> bus_roots() {
  std::vector<std::string> ids;
  if (auto e = env("ZORVELA_APP_IDENTIFIER")) ids.push_back(*e);
  else ids.assign(app_identifiers().begin(), app_identifiers().end());
  std::vector<std::string> roots;
  for (const auto& id : ids) roots.push_back((stdfs::path(app_data_dir(id)) / "agent-control").string());
  return roots;
}

// Chooses in three steps: the root holding a heartbeat file named after the instance, then the
// first root holding any heartbeat, then simply the first root. Only the presence of a file
// counts, not its age, so a stale heartbeat still attracts requests. An unknown instance id is no
// error and falls through to the later steps.
std::string bus_root(const std::optional<std::string>& instance_id) {
  const auto roots = bus_roots();
  if (instance_id && !instance_id->empty())
    for (const auto& r : roots)
      if (has_entry(stdfs::path(r) / "instances", *instance_id + ".json")) return r;
  for (const auto& r : roots)
    if (has_json_entry(stdfs::path(r) / "instances")) return r;
  return roots.front();
}

// Gives microseconds since the Unix epoch, in UTC. Anything but text, blank text and text in no
// accepted form give nullopt, which read_instances turns into a record that is not live.
std::optional<std::int64_t> parse_timestamp(const Value& value) {
  if (!value.is_string()) return std::nullopt;
  std::string text = std::string(text::py_strip(value.get<std::string>()));
  if (text.empty()) return std::nullopt;
  // This has to come before the patterns below, because the first one recognises only a numeric
  // offset.
  if (text.back() == 'Z') text = text.substr(0, text.size() - 1) + "+00:00";
  // Fractions are cut, not rounded, to six digits: ".123456789+00:00" becomes ".123456+00:00". The
  // second pattern does the same for a stamp without an offset.
  static const std::regex with_offset(R"((\.\d{6})\d+([+-]\d{2}:\d{2})$)");
  static const std::regex bare(R"((\.\d{6})\d+$)");
  text = std::regex_replace(text, with_offset, "$1$2");
  text = std::regex_replace(text, bare, "$1");
  return time::fromisoformat_utc_micros(text);
}

Value read_instances() {
  // The wall clock is needed here, in the unit of parse_timestamp, since the stamps are written by
  // other processes.
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  Value records = Value::array();
  for (const auto& root : bus_roots()) {
    const stdfs::path folder = stdfs::path(root) / "instances";
    std::error_code ec;
    // A root that has no heartbeat folder adds nothing to the listing, and reading never creates
    // one.
    if (!stdfs::is_directory(folder, ec)) continue;
    std::vector<stdfs::path> files;
    // "*.json": the star matches nothing as well, so a file named ".json" is one.
    for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().ends_with(".json")) files.push_back(it->path());
    // Directory order is unspecified. Sorting by path gives records with equal timestamps a fixed
    // order, which the stable sorts below preserve.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      Value heartbeat;
      try {
        heartbeat = json::loads(read_json_text(file.string()));
      } catch (const std::exception&) {
        continue;  // being rewritten, a folder, broken: not in this listing
      }
      if (!heartbeat.is_object()) continue;
      const auto seen = parse_timestamp(json::member(heartbeat, "lastSeenAt"));
      const double limit = stale_limit(heartbeat);
      // The heartbeat's own keys keep their places and the computed ones follow. A heartbeat that
      // brings its own "isLive" or "ageMs" has it overwritten, so liveness is always this
      // function's verdict.
      Value record = heartbeat;
      record["registryPath"] = file.string();
      record["busRoot"] = root;
      // The root is "<data>/<identifier>/agent-control", so the name of its parent is the
      // identifier.
      record["appIdentifier"] = stdfs::path(root).parent_path().filename().string();
      if (seen) {
        // Microseconds become milliseconds. A stamp ahead of this clock would give a negative age;
        // it is raised to 0 and the instance counts as live.
        const double age = std::max<double>(0.0, static_cast<double>(now - *seen) / 1000.0);
        // Rounding is for display only, as the limit is compared with the exact age: with a limit
        // of 6000, an age of 6000.04 shows as 6000.0 and is not live.
        record["ageMs"] = round_half_even(age, 1);
        record["isLive"] = age <= limit;
      } else {
        record["ageMs"] = nullptr;
        record["isLive"] = false;
      }
      records.push_back(std::move(record));
    }
  }
  std::vector<Value> list(records.begin(), records.end());
  // Newest first here, then live before stale in the second sort. That sort must come last and be
  // stable, so that each of the two groups stays newest first.
  std::stable_sort(list.begin(), list.end(),
                   [](const Value& a, const Value& b) { return sort_text(a) > sort_text(b); });
  std::stable_sort(list.begin(), list.end(), [](const Value& a, const Value& b) { return is_live(a) && !is_live(b); });
  return Value(list);
}

// Returns the chosen id together with the listing it was chosen from, so the caller reports the
// same snapshot. A request must match a live instance exactly; without a request there must be
// exactly one live instance. Every other case throws SelectionError.
std::pair<std::string, Value> select_target_instance(const std::optional<std::string>& requested) {
  Value records = read_instances();
  // These pointers lead into records, so records must not change while they are in use. Instances
  // with a missing or empty id are left out, as nothing could address them.
  std::vector<const Value*> candidates;
  for (const Value& r : records)
    if (is_live(r) && py::truthy(json::member(r, "instanceId"))) candidates.push_back(&r);
  if (requested && !requested->empty()) {
    for (const Value* c : candidates) {
      const Value& id = (*c)["instanceId"];
      // Only an id that is text can match here. A numeric one can still be chosen below as the
      // sole candidate, and is then returned in text form.
      if (id.is_string() && id.get<std::string>() == *requested) return {*requested, std::move(records)};
    }
    throw SelectionError("Zorvela instance is not running or not live: " + *requested);
  }
  if (candidates.size() == 1) return {id_text((*candidates[0])["instanceId"]), std::move(records)};
  if (candidates.empty())
    throw SelectionError(
        "No running Zorvela instance was found. Start or reload the Zorvela desktop development build before "
        "sending commands.");
  std::string names;
  for (const Value* c : candidates) names += (names.empty() ? "" : ", ") + id_text((*c)["instanceId"]);
  throw SelectionError("Multiple running Zorvela instances found; specify --instance-id. Live: " + names);
}

namespace {

// The file name a command-line path names: Python holds each byte of it that
// is not UTF-8 as a surrogate U+DC80..U+DCFF (three bytes here), which stands
// for that byte.
std::string os_path(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    // Surrogates U+DC80..U+DCFF are encoded as ED B2 xx or ED B3 xx. The length check keeps a
    // cut-off sequence at the end of the text from being read past; its bytes are copied as they
    // are.
    if (b0 == 0xED && i + 2 < text.size()) {
      const auto b1 = static_cast<unsigned char>(text[i + 1]), b2 = static_cast<unsigned char>(text[i + 2]);
      if ((b1 == 0xB2 || b1 == 0xB3) && (b2 & 0xC0) == 0x80) {
        // The low bit of the second byte and the six low bits of the third rebuild the lower seven
        // bits. For ED B3 A9 that is 0x80 | 0x40 | 0x29 = 0xE9.
        out.push_back(static_cast<char>(0x80 | ((b1 & 0x01) << 6) | (b2 & 0x3F)));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i++]);
  }
  return out;
}

// Text that is no JSON is an invalid value, as the standard reader's error is.
Value parse_command_text(const std::string& text) {
  try {
    return json::loads(text);
  } catch (const json::ParseError& e) {
    // Changing the type lets callers treat bad syntax like the other invalid values that
    // load_command reports.
    throw std::invalid_argument(e.what());
  }
}

}  // namespace

// The first source given wins, in the order file, standard input, inline JSON; with none, a status
// request is made up. An empty file name or empty inline text counts as not given. The result is
// always an object with an "id" key.
Value load_command(const CommandSource& source, std::istream& in) {
  Value doc;
  if (source.command_file && !source.command_file->empty()) {
    std::string text;
    try {
      text = fs::read_file(os_path(*source.command_file));
    } catch (const fs::ReadError& e) {
      // The report quotes the failure, so it carries the system's own words for it.
      const std::string bare = "cannot read " + e.path();
      // Only a failure that has a system error code and still carries the bare message gets the
      // system's text added. Anything else already says more and is passed on unchanged.
      if (e.code() == 0 || e.what() != bare) throw;
      throw fs::ReadError(bare + ": " + fs::os_error_text(e.code()), e.path(), e.code());
    }
    // Only a command file may start with a byte order mark; standard input and inline text go to
    // the parser untouched.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
    if (!utf8::valid(text)) throw std::invalid_argument("not valid UTF-8: " + *source.command_file);
    doc = parse_command_text(text);
  } else if (source.command_stdin) {
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    doc = parse_command_text(text);
  } else if (source.command_json && !source.command_json->empty()) {
    doc = parse_command_text(*source.command_json);
  } else {
    doc = Value::object({{"command", "agent.status"}});
  }
  if (!doc.is_object()) throw std::invalid_argument("agent command must be a JSON object");
  // An id that is present is kept as it is, even if empty or malformed; send_command judges it.
  if (!doc.contains("id")) doc["id"] = uuid4();
  return doc;
}

// Checks the id completely before touching the disk, then creates the inbox if needed and writes
// the request. Returns the path of the file. The name uses the trimmed id while the payload keeps
// the original: " req-7 " is written to "req-7.json" with its spaces inside.
std::string send_command(const Value& payload) {
  const std::string id = text::trim(id_text(json::member(payload, "id")));
  if (id.empty()) throw std::invalid_argument("command id is empty");
  require_plain_request_id(id);
  // The desktop answers only ids that pass its own rule; anything else would sit in the inbox unanswered.
  std::string problem;
  if (!checked_agent_bus_id(id, problem)) throw std::invalid_argument(problem + ": " + id);
  const Value& target = json::member(payload, "targetInstanceId");
  // The root follows the target's heartbeat, so the request lands on the bus where that instance
  // is registered. A target that is not text is treated as none.
  const std::string root = bus_root(target.is_string() ? std::optional(target.get<std::string>()) : std::nullopt);
  const stdfs::path inbox = stdfs::path(root) / "inbox";
  create_private_folders(inbox);
  const std::string path = (inbox / (id + ".json")).string();
  // Under a temporary sibling first (".<id>.json.<uuid>.tmp", which the desktop's
  // inbox scan never takes), so the desktop never reads half a request.
  fs::atomic_write(path, json_text(payload, true, json::LoneSurrogates::Refuse));
  return path;
}

// Polls the outbox of every root until a reply with this name exists, and returns the first one
// found. The reply is not deleted, so one left from an earlier request with the same id is
// returned at once. A reply that exists but cannot be read or parsed throws immediately instead of
// being tried again.
Value wait_response(const std::string& request_id, double timeout_sec, double poll_sec) {
  require_plain_request_id(request_id);
  using clock = std::chrono::steady_clock;
  // A steady clock keeps changes of the system time from stretching or shortening the wait.
  const auto start = clock::now();
  const auto limit = std::chrono::duration<double>(timeout_sec);
  // The time is checked before each look, so a timeout of 0 gives up without looking at all.
  while (clock::now() - start < limit) {
    for (const auto& root : bus_roots()) {
      const stdfs::path reply = stdfs::path(root) / "outbox" / (request_id + ".json");
      std::error_code ec;
      // A torn reply fails as json.loads does, with a JSONDecodeError.
      if (stdfs::exists(reply, ec)) return pyerr::loads_json_text(read_json_text(reply.string()));
    }
    // Zero or a negative interval polls without a pause. The sleep isn't cut to the time left, so
    // the wait may overrun its limit by about one interval.
    if (poll_sec > 0) std::this_thread::sleep_for(std::chrono::duration<double>(poll_sec));
  }
  char seconds[64];
  std::snprintf(seconds, sizeof seconds, "%.1f", timeout_sec);
  throw ResponseTimeout("no Zorvela response for " + request_id + " within " + seconds + "s");
}

// Withdraws a request that was not taken, searching every root since it isn't told where the
// request went. True means that at least one file was removed here.
bool cleanup_inbox_request(const std::string& request_id) {
  require_plain_request_id(request_id);
  bool removed = false;
  for (const auto& root : bus_roots()) {
    const stdfs::path file = stdfs::path(root) / "inbox" / (request_id + ".json");
    std::error_code ec;
    if (stdfs::exists(file, ec)) {
      // Taken by the desktop between the look and the removal: nothing removed.
      removed = stdfs::remove(file, ec) || removed;
      // Any other failure means the request may still be pending, so it is reported rather than
      // returned as "not removed".
      if (ec && ec != std::errc::no_such_file_or_directory) throw std::filesystem::filesystem_error("remove", file, ec);
    }
  }
  return removed;
}

// Non-ASCII characters are written as themselves. The last argument decides about lone surrogates:
// send_command refuses them, and since the text is made before the write begins, such a request
// leaves no file behind.
std::string json_text(const Value& payload, bool pretty, json::LoneSurrogates lone_surrogates) {
  json::WriteOptions o = pretty ? json::indented(2, false) : json::python_default();
  o.ensure_ascii = false;
  return json::dumps(payload, o, lone_surrogates);
}

namespace {

void print(std::ostream& out, const Value& doc, bool pretty) {
  out << json_text(doc, pretty) << "\n";
  out.flush();
}

// The order of these assignments is the key order of the printed document. The id is shown as the
// payload has it, untrimmed. Callers later overwrite "waited", which keeps its place.
Value request_document(const Value& payload, const std::string& path, const Value& instances, bool waited) {
  Value doc = Value::object();
  doc["id"] = json::member(payload, "id");
  doc["requestPath"] = path;
  doc["targetInstanceId"] = json::member(payload, "targetInstanceId");
  doc["waited"] = waited;
  doc["instances"] = live_of(instances);
  doc["staleInstanceCount"] = stale_count(instances);
  return doc;
}

}  // namespace

// Returns 0 on success, 1 on a failed command and the parser's own status for bad options.
// Expected refusals are printed as JSON documents on out; any other exception becomes one line on
// err.
int client_main(const std::vector<std::string>& args, const std::string& prog, std::istream& in, std::ostream& out,
                std::ostream& err) {
  using argparse::Argument;
  argparse::ArgumentParser parser(prog, "Send interactive agent commands to running Zorvela");
  parser.add_argument(Argument::option({"--command-json"}).with_help("Command JSON object"));
  parser.add_argument(Argument::option({"--command-file"}).with_help("Path to command JSON object"));
  parser.add_argument(
      Argument::option({"--command-stdin"}).store_true().with_help("Read the command JSON object from standard input"));
  parser.add_argument(Argument::option({"--instance-id"}).with_help("Target a specific running Zorvela instance"));
  parser.add_argument(Argument::option({"--no-require-instance"})
                          .store_true()
                          .with_help("Write the request even when no live Zorvela instance is registered"));
  parser.add_argument(Argument::option({"--wait"}).store_true().with_help("Wait for outbox response"));
  parser.add_argument(Argument::option({"--timeout-sec"}).typed(argparse::Type::Float).with_default(60.0));
  parser.add_argument(Argument::option({"--poll-sec"}).typed(argparse::Type::Float).with_default(0.25));
  parser.add_argument(Argument::option({"--keep-pending-on-timeout"})
                          .store_true()
                          .with_help("Do not remove an inbox request if waiting times out"));
  parser.add_argument(Argument::option({"--paths"}).store_true().with_help("Print agent bus paths"));
  parser.add_argument(Argument::option({"--instances"}).store_true().with_help("Print registered Zorvela instances"));
  parser.add_argument(Argument::option({"--include-stale"})
                          .store_true()
                          .with_help("Include stale instance heartbeats in --instances output"));
  parser.add_argument(Argument::option({"--pretty"}).store_true());
  argparse::Namespace ns;
  try {
    ns = parser.parse(args);
  } catch (const argparse::ParseExit& e) {
    out << e.out;
    err << e.err;
    return e.status;
  }
  const bool pretty = ns.flag("pretty");
  auto opt_text = [&ns](const char* dest) -> std::optional<std::string> {
    if (ns.is_none(dest)) return std::nullopt;
    return ns.str(dest);
  };

  try {
    // Paths take precedence when both listing options are given. Neither listing loads a command
    // or writes to the bus.
    if (ns.flag("paths")) {
      Value roots = Value::array();
      for (const auto& r : bus_roots()) {
        const stdfs::path p(r);
        roots.push_back({{"root", r},
                         {"inbox", (p / "inbox").string()},
                         {"processing", (p / "processing").string()},
                         {"outbox", (p / "outbox").string()},
                         {"instances", (p / "instances").string()}});
      }
      Value doc = Value::object();
      doc["preferredRoot"] = bus_root();
      doc["roots"] = std::move(roots);
      print(out, doc, pretty);
      return 0;
    }
    if (ns.flag("instances")) {
      const Value records = read_instances();
      Value doc = Value::object();
      doc["instances"] = ns.flag("include_stale") ? records : live_of(records);
      doc["liveInstances"] = live_of(records);
      doc["staleInstanceCount"] = stale_count(records);
      print(out, doc, pretty);
      return 0;
    }

    Value payload;
    // This inner handler turns load failures into a JSON document. Without it they would reach the
    // outer handler and appear on err only.
    try {
      payload = load_command({opt_text("command_file"), ns.flag("command_stdin"), opt_text("command_json")}, in);
    } catch (const std::exception& e) {
      print(out, {{"ok", false}, {"error", std::string("Invalid agent command JSON: ") + e.what()}}, pretty);
      return 1;
    }
    // Null is accepted and means the same as no target. Other types are stopped here, before the
    // value is compared with the option or used to find a root.
    const Value target = json::member(payload, "targetInstanceId");
    if (!target.is_null() && !target.is_string()) {
      print(out, {{"ok", false}, {"error", "targetInstanceId must be a string"}}, pretty);
      return 1;
    }
    const std::string option_id = opt_text("instance_id").value_or("");
    const std::string target_text = target.is_string() ? target.get<std::string>() : "";
    if (!option_id.empty() && !target_text.empty() && option_id != target_text) {
      Value doc = Value::object();
      doc["ok"] = false;
      doc["error"] = "Conflicting --instance-id and payload targetInstanceId";
      doc["instanceId"] = option_id;
      doc["targetInstanceId"] = target_text;
      print(out, doc, pretty);
      return 1;
    }
    const std::string requested = !option_id.empty() ? option_id : target_text;

    // Stays empty under --no-require-instance, where heartbeats are not listed, so the document
    // then reports no instances and a stale count of 0.
    Value instances = Value::array();
    if (!ns.flag("no_require_instance")) {
      try {
        auto [chosen, listing] =
            select_target_instance(requested.empty() ? std::nullopt : std::optional<std::string>(requested));
        instances = std::move(listing);
        // The chosen id goes into the payload even if the user named none. The request then states
        // its target, and send_command finds the matching root from it.
        payload["targetInstanceId"] = chosen;
      } catch (const SelectionError& e) {
        // The listing used by the selection is lost when it throws, so the report reads the
        // heartbeats again.
        const Value fresh = read_instances();
        Value doc = Value::object();
        doc["ok"] = false;
        doc["error"] = e.what();
        doc["instances"] = fresh;
        doc["liveInstances"] = live_of(fresh);
        print(out, doc, pretty);
        return 1;
      }
    } else if (!requested.empty()) {
      payload["targetInstanceId"] = requested;
    }

    const std::string path = send_command(payload);
    Value doc = request_document(payload, path, instances, false);
    if (!ns.flag("wait")) {
      doc["ok"] = true;
      print(out, doc, pretty);
      return 0;
    }
    // Must be derived exactly as in send_command, because the reply is looked up under the
    // request's file name.
    const std::string request_id = text::trim(id_text(json::member(payload, "id")));
    try {
      Value reply = wait_response(request_id, ns.number("timeout_sec"), ns.number("poll_sec"));
      doc["waited"] = true;
      doc["ok"] = true;
      doc["response"] = std::move(reply);
      print(out, doc, pretty);
      return 0;
    } catch (const ResponseTimeout& e) {
      // Removing the request keeps it from being picked up after the caller has given up. The
      // value is false when the request was kept on purpose, and also when it had already been
      // taken from the inbox.
      const bool cleaned = ns.flag("keep_pending_on_timeout") ? false : cleanup_inbox_request(request_id);
      doc["waited"] = true;
      doc["ok"] = false;
      doc["response"] = nullptr;
      doc["error"] = e.what();
      doc["cleanedInboxRequest"] = cleaned;
      print(out, doc, pretty);
      return 1;
    }
  } catch (const std::exception& e) {
    // Errors from sending, and replies that cannot be read, end here. In the latter case nothing
    // is cleaned up.
    err << prog << ": error: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace zorvela::desk_link
