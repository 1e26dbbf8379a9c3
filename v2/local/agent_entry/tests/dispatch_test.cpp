// The dispatcher's own rules: name resolution, envelopes, the catalogue, the
// data-set slug, and the refusals of paths that would leave the project.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "agent_entry/agent.h"
#include "base/json.h"
#include "keypoint_catalogue/keypoint_catalogue.h"
#include "testing/support.h"

namespace eth = zorvela::ethology;
namespace json = zorvela::json;
namespace zt = zorvela::testing;
namespace stdfs = std::filesystem;
using json::Value;

namespace {

// Uses the same lenient reader as the command line, not the strict one.
Value parse(const char* text) { return json::loads(text); }

// Every regular file below root, relative.
std::set<std::string> files_below(const stdfs::path& root) {
  std::set<std::string> out;
  // A folder that was never created counts as empty; the iterator would throw on it.
  if (!stdfs::exists(root)) return out;
  // By default the iterator does not descend into linked folders, so a link is listed as one entry
  // and what lies behind it is not.
  for (const auto& e : stdfs::recursive_directory_iterator(root))
    if (e.is_regular_file() || e.is_symlink()) out.insert(stdfs::relative(e.path(), root).string());
  return out;
}

// A short straight swim with still and fast stretches, as the engine reads it.
std::string write_track(const stdfs::path& path) {
  Value rows = Value::array();
  double x = 100.0;
  for (int f = 1; f <= 240; ++f) {
    // Integer division makes blocks of 40 frames: frames 1 to 39 stand still, 40 to 79 move 2 px a
    // frame, 80 to 119 move 9 px a frame, and then the pattern repeats. At 32 frames a second that
    // is 0, 64 and 288 px/s, and x ends at 980.
    const int phase = (f / 40) % 3;
    x += phase == 0 ? 0.0 : phase == 1 ? 2.0 : 9.0;
    // x stands at 180 after frame 79 and reaches 180 + 25 * 9 = 405 at frame 104, so x_zone
    // changes from 10 to 50 there. It stays at 50, since x does not fall.
    rows.push_back(Value::object({{"num", f},
                                  {"time", (f - 1) / 32.0},
                                  {"x", x},
                                  {"y", 50.0},
                                  {"x_zone", x < 400 ? 10.0 : 50.0},
                                  {"y_zone", 50.0}}));
  }
  zt::write_text(path, json::dumps(rows));
  return path.string();
}

}  // namespace

// A "command" that is a non-blank string wins, even when it is unknown and "action" holds a good
// name. A blank, missing or non-string one lets "action" speak. Outer white space is trimmed and
// case counts. The prefixes "behavior.group." and "behavior.analyzers." accept any ending, even
// none after "behavior.group.", but need their final dot.
TEST(AgentDispatch, NameResolutionAndRouting) {
  struct Case {
    const char* request;
    const char* outcome;  // resolved command, or "!" + error text
  };
  // The argument rows name files that do not exist, such as "v.avi", and still expect the
  // complaint about a missing argument: arguments are checked before files are opened. The
  // analyzer rows show two kinds of failure. An unknown or missing analyzer_id is answered in a
  // normal envelope, while a pixels_per_cm that is not a number throws.
  const Case cases[] = {
      {"{}", "!command is required"},
      {R"({"command": "   "})", "!command is required"},
      {R"({"command": 5})", "!command is required"},
      {R"([1, 2])", "!command is required"},
      {R"("agent.status")", "!command is required"},
      {R"({"command": "  agent.status\t"})", "agent.status"},
      {R"({"command": "", "action": " agent.status "})", "agent.status"},
      {R"({"command": 7, "action": "agent.status"})", "agent.status"},
      {R"({"command": "behavior.unknown", "action": "agent.status"})", "!unsupported command: behavior.unknown"},
      {R"({"action": "nope"})", "!unsupported command: nope"},
      {R"({"command": "Agent.Status"})", "!unsupported command: Agent.Status"},
      {R"({"command": "behavior.group"})", "!unsupported command: behavior.group"},
      {R"({"command": "behavior.groups.compare"})", "!unsupported command: behavior.groups.compare"},
      {R"({"command": "Behavior.group.compare"})", "!unsupported command: Behavior.group.compare"},
      {R"({"command": "behavior.analyzers"})", "!unsupported command: behavior.analyzers"},
      {R"({"command": "behavior.group."})", "behavior.group."},
      {R"({"command": "behavior.group.anything.at.all"})", "behavior.group.anything.at.all"},
      {R"({"command": "behavior.analyzers.list"})", "behavior.analyzers.list"},
      {R"({"command": "behavior.analyzers.anything"})", "behavior.analyzers.anything"},
      {R"({"command": "behavior.analyzers.run", "analyzer_id": "nope", "track_files_a": ["a"], "track_files_b": ["b"]})",
       "behavior.analyzers.run"},
      {R"({"command": "behavior.analyzers.run", "track_files_a": ["a"]})", "behavior.analyzers.run"},
      {R"({"command": "behavior.analyzers.run", "analyzer_id": "hmm", "pixels_per_cm": "abc"})",
       "!could not convert string to float: 'abc'"},
      {R"({"command": "behavior.analyze_track"})", "!trackFile is required"},
      {R"({"command": "video.extract_frame", "videoPath": "  "})", "!videoPath is required"},
      {R"({"command": "video.extract_frame", "videoPath": "v.avi"})", "!outputPath or projectPath is required"},
      {R"({"command": "behavior.catalog.write", "catalog": [1]})", "!catalog object is required"},
      {R"({"command": "behavior.catalog.read"})", "!projectPath or catalogPath is required"},
      {R"({"command": "behavior.detect_catalog", "trackFile": "t"})",
       "!catalog, projectPath, or catalogPath is required"},
      {R"({"command": "behavior.model.list"})", "!projectPath is required"},
      {R"({"command": "fish_pose.model.apply", "projectPath": "p"})", "!trackFile is required"},
      {R"({"command": "fish_pose.dataset.create", "projectPath": "p", "rows": []})",
       "!rows must contain at least one video and track pair"},
      {R"({"command": "fish_pose.models.list"})", "fish_pose.models.list"},
      {R"({"command": "fish_pose.model.read", "modelId": "nope"})", "!Bundled fish-pose model not found: nope"},
      {R"({"command": "fish_pose.datasets.list", "includeProjectRegistry": false, "includeBundledRegistry": false})",
       "fish_pose.datasets.list"},
      {R"({"command": "fish_pose.dataset.read", "includeProjectRegistry": false, "includeBundledRegistry": false})",
       "!No fish-pose annotation datasets are registered."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const Value request = parse(c.request);
    const std::string outcome = c.outcome;
    if (outcome[0] == '!') {
      // The whole message is compared, so rewording an error in the dispatcher means changing its
      // row here.
      EXPECT_EQ(zt::failure_of([&] { eth::run_agent_command(request); }), outcome.substr(1));
    } else {
      const Value reply = eth::run_agent_command(request);
      // The reply carries the resolved name and not the text sent: "  agent.status" with a tab
      // after it comes back as "agent.status".
      EXPECT_EQ(reply["command"], outcome);
      EXPECT_EQ(reply["ok"], true);
    }
  }
  // The registry's refusal is its answer, inside the success envelope.
  const Value refusal =
      eth::run_agent_command(parse(R"({"command": "behavior.analyzers.run", "track_files_a": ["a"]})"));
  // One reply can therefore say ok true outside and ok false in its result, and a caller of the
  // analyzers has to look at both.
  EXPECT_EQ(refusal["result"], parse(R"({"ok": false, "error": "analyzer_id is required"})"));
}

TEST(AgentDispatch, EnvelopesAndCatalogue) {
  const Value reply = eth::run_agent_command(parse(R"({"command": "agent.status", "projectPath": "/x"})"));
  std::vector<std::string> keys;
  // Objects keep the order in which their keys were added. Comparing a vector and not a set makes
  // that order part of the reply's contract.
  for (const auto& [k, v] : reply.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "command", "completedAt", "result"}));
  // The stamp carries an explicit UTC offset and is not bare local time.
  EXPECT_NE(reply["completedAt"].get<std::string>().find("+00:00"), std::string::npos);

  const Value& result = reply["result"];
  // The projectPath sent with the request must not turn up in the result.
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result["apiVersion"], "zorvela-agent-control-v1");
  const Value& commands = result["commands"];
  // Adding or removing a command has to change this count, and the neighbour checks below if it
  // lands between two of the named entries.
  ASSERT_EQ(commands.size(), 32u);
  EXPECT_EQ(commands.begin().key(), "behavior.analyze_track");
  EXPECT_EQ((--commands.end()).key(), "agent.status");
  // Gives the key that follows name in catalogue order. The name must exist and must not be the
  // last one, since the iterator is read without a check against the end.
  auto after = [&](const char* name) { return std::next(commands.find(name)).key(); };
  EXPECT_EQ(after("behavior.social.cohort"), "behavior.model.validation_report");
  EXPECT_EQ(after("fish_pose.model.apply"), "video.extract_frame");
  // An empty list means that the command declares no arguments. In the other lists a question mark
  // follows an argument the command can do without: behavior.analyze_track refuses a request
  // without trackFile but answers one without trackId.
  EXPECT_EQ(commands["fish_pose.models.list"], Value::array());
  EXPECT_EQ(commands["agent.status"], Value::array());
  EXPECT_EQ(commands["behavior.analyze_track"], Value::array({"trackFile", "trackId?"}));
  EXPECT_EQ(commands["video.extract_frame"],
            Value::array({"videoPath", "timeSec? or frameIndex?", "outputPath or projectPath"}));

  // Changes made to one answer must not show in the next call, so nested objects may not be shared
  // between a caller's copy and the catalogue.
  Value copy = eth::schema();
  copy["commands"].erase("agent.status");
  copy["apiVersion"] = "changed";
  EXPECT_EQ(eth::schema(), result);

  // An error envelope echoes "command" exactly as it was sent. It is neither trimmed nor replaced
  // by "action", unlike the resolved name in a success envelope, and it may even be an object.
  // Without a "command", or with a request that is no object, the field is null.
  const Value error = eth::command_error(parse(R"({"command": " Agent.Status ", "action": "agent.status"})"), "boom");
  // The vector still holds the keys of the success envelope.
  keys.clear();
  for (const auto& [k, v] : error.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "command", "completedAt", "error"}));
  EXPECT_EQ(error["command"], " Agent.Status ");
  EXPECT_TRUE(eth::command_error(parse(R"({"action": "x"})"), "e")["command"].is_null());
  EXPECT_TRUE(eth::command_error(parse("[1]"), "e")["command"].is_null());
  EXPECT_EQ(eth::command_error(parse(R"({"command": {"a": 1}})"), "e")["command"], parse(R"({"a": 1})"));
}

TEST(AgentDispatch, DataSetSlug) {
  // Letters of any script are lowered, each run of other characters becomes one hyphen, and
  // hyphens at the ends are dropped. In "My Dataset #2" the space and the # together give one
  // hyphen, hence my-dataset-2. The underscore counts as a separator too, so "___" leaves nothing
  // and gets the fallback name, as does the empty string.
  const std::pair<const char*, const char*> cases[] = {
      {"My Dataset #2", "my-dataset-2"}, {"WT/Day 1 (pilot)", "wt-day-1-pilot"},
      {"Рыбки День 3", "рыбки-день-3"},  {"ΣΟΦΙΑ_42", "σοφια-42"},
      {"___", "project-fish-pose"},      {"#!?", "project-fish-pose"},
      {"", "project-fish-pose"},         {"  x  ", "x"},
  };
  for (const auto& [name, slug] : cases) EXPECT_EQ(eth::dataset_slug(name), slug) << name;
}

// A file that holds no track (an image, a table, nothing) is an error; a
// track document without rows is still a track of zero frames.
TEST(AgentDispatch, AnalyzeTrackRefusesFilesThatAreNoTrack) {
  zt::TempDir dir;
  // The binary samples are built with a length because a plain literal would stop at its first
  // zero byte. The clip's literal is split after \x18, since the f of "ftypisom" would otherwise
  // be read as one more hex digit.
  const std::pair<const char*, std::string> refused[] = {
      {"frame.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01", 20)},
      {"table.csv", "frame,x,y\n1,10.5,20\n2,11,21\n"},
      {"empty.json", ""},
      {"blank.txt", " \n\t\n"},
      // Braces turn up in any binary file: a record without a row's fields is none.
      {"clip.mp4", std::string("\0\0\0\x18"
                               "ftypisom\0\0\x02\0{\x01\x02}\0moov{ab\xff}",
                               34)},
  };
  for (const auto& [name, content] : refused) {
    const std::string path = (dir / name).string();
    zt::write_text(path, content);
    const Value request = Value::object({{"command", "behavior.analyze_track"}, {"trackFile", path}});
    // The file's extension plays no part in the message: an image, a table and a blank text are
    // refused with the same words and the path as given.
    EXPECT_EQ(zt::failure_of([&] { eth::run_agent_command(request); }), "Not a track file (no track rows): " + path);
  }
  // The third text does have a row, but one marked missing and without coordinates. It makes the
  // file a track while adding nothing to frameCount.
  for (const char* text : {R"({"track_data": []})", "[]", R"([{"num": 1, "qc_status": "missing"}])"}) {
    const std::string path = (dir / "empty_track.json").string();
    zt::write_text(path, text);
    const Value reply =
        eth::run_agent_command(Value::object({{"command", "behavior.analyze_track"}, {"trackFile", path}}));
    EXPECT_EQ(reply["ok"], true) << text;
    EXPECT_EQ(reply["result"]["frameCount"], 0) << text;
  }
}

// The school metrics of one track: a file that cannot be read (missing, a
// folder, a video, text that is no JSON) is the command's failure naming it,
// and nothing is saved; a readable file that is no multi-identity track is
// still answered as not applicable.
TEST(AgentDispatch, SocialMetricsRefusesAFileItCannotRead) {
  zt::TempDir dir;
  // The sample is 16 bytes long: four of size, eight of type, then \xff\xfe, which cannot occur in
  // UTF-8, and a pair of braces.
  zt::write_text(dir / "clip.mp4", std::string("\0\0\0\x18"
                                               "ftypisom\xff\xfe{}",
                                               16));
  zt::write_text(dir / "notes.json", "{\"a\": 1,");
  zt::write_text(dir / "single.json", R"({"track_data": [{"num": 1, "coord_x": 1, "coord_y": 2}]})");
  // Each row fails at a later step than the one before: finding the file, opening it as a file,
  // decoding it and parsing it. The last reason stops at the colon because the parser's own words
  // follow.
  const std::pair<std::string, std::string> refused[] = {
      {(dir / "missing.track").string(), "file not found"},
      {dir.str(), "not a file"},
      {(dir / "clip.mp4").string(), "not valid UTF-8"},
      {(dir / "notes.json").string(), "not valid JSON: "},
  };
  for (const auto& [path, why] : refused) {
    SCOPED_TRACE(path);
    const Value request = Value::object({{"command", "behavior.social.metrics"},
                                         {"trackFile", path},
                                         {"projectPath", (dir / "p").string()},
                                         {"saveReport", true}});
    const std::string failure = zt::failure_of([&] { eth::run_agent_command(request); });
    // Only the start of the message is compared, which leaves room for those words and the closing
    // bracket.
    EXPECT_EQ(failure.rfind("Track file could not be read: " + path + " (" + why, 0), 0u) << failure;
  }
  // The project folder was not created beforehand and saveReport was set, so its absence shows
  // that the track is read before anything is made for the report.
  EXPECT_FALSE(std::filesystem::exists(dir / "p"));
  const Value reply = eth::run_agent_command(
      Value::object({{"command", "behavior.social.metrics"}, {"trackFile", (dir / "single.json").string()}}));
  EXPECT_EQ(reply["ok"], true);
  // One animal's track is readable but has no school to measure. That is an answer with ok true
  // and a status, not a failure.
  EXPECT_EQ(reply["result"]["readiness"]["status"], "not_applicable");
}

// A multi-identity track answers for each animal asked by its id, the primary
// one without; each animal's mean speed is over all its 32 frames, the first
// one's 0.0 among them (31 steps of 64 px/s give 62.0). The group tracker
// repeats the primary's rows at the top of its document, which must not
// answer for another animal; nor may the whole reading of a file that is not
// UTF-8 throughout, nor an identity whose id follows its rows.
TEST(AgentDispatch, AnalyzeTrackAnswersForTheAnimalAskedFor) {
  zt::TempDir dir;
  // The number is the step in px per frame. With 32 frames a second, fish_03 moves at 5 * 32 = 160
  // px/s.
  const std::pair<const char*, double> fish[] = {{"fish_01", 0.0}, {"fish_02", 2.0}, {"fish_03", 5.0}};
  auto rows_of = [](double step) {
    Value rows = Value::array();
    for (int f = 0; f < 32; ++f)
      rows.push_back(Value::object({{"num", f}, {"time", f / 32.0}, {"x", 10.0 + step * f}, {"y", 50.0}}));
    return rows;
  };
  // top_rows repeats the rows of fish_02, the primary, at the top level. id_last puts each id
  // behind its rows, which works because objects are written in the order their keys were added; a
  // reader that goes through the text in sequence then meets the rows before it knows whose they
  // are.
  auto document = [&](bool top_rows, bool id_last) {
    Value identities = Value::array();
    for (const auto& [id, step] : fish)
      identities.push_back(id_last ? Value::object({{"track_data", rows_of(step)}, {"identityId", id}})
                                   : Value::object({{"identityId", id}, {"track_data", rows_of(step)}}));
    Value doc = Value::object({{"format", "zorvela-track-v1-multi"}, {"primaryIdentityId", "fish_02"}});
    if (top_rows) doc["track_data"] = rows_of(2.0);
    doc["identities"] = identities;
    return json::dumps(doc);
  };
  std::string broken = document(true, false);
  // Inserts just before the closing brace. The bad byte sits in an extra field, so the rows stay
  // intact and the expected numbers stay the same.
  broken.insert(broken.size() - 1, ", \"note\": \"caf\xff\"");
  const std::pair<const char*, std::string> documents[] = {
      {"identities only", document(false, false)},
      {"the primary's rows at the top", document(true, false)},
      {"the same with a byte that is not UTF-8", broken},
      {"ids after the rows", document(true, true)},
  };
  // A null identity means that the request has no identityId, and the answer is that of fish_02.
  // For fish_03 the mean is 31 * 160 / 32 = 155.
  struct Case {
    Value identity;
    double mean_speed;
  } cases[] = {{nullptr, 62.0}, {"fish_01", 0.0}, {"fish_02", 62.0}, {"fish_03", 155.0}};
  for (const auto& [what, text] : documents) {
    SCOPED_TRACE(what);
    const std::string path = (dir / "shoal.json").string();
    zt::write_text(path, text);
    for (const auto& c : cases) {
      SCOPED_TRACE(json::dumps(c.identity));
      Value request = Value::object({{"command", "behavior.analyze_track"}, {"trackFile", path}});
      if (!c.identity.is_null()) request["identityId"] = c.identity;
      const Value result = eth::run_agent_command(request)["result"];
      EXPECT_EQ(result["frameCount"], 32);
      // The time from the first frame to the last, 31 / 32 = 0.96875 s, rounded to three places;
      // 32 whole frames would give 1.0.
      EXPECT_EQ(result["durationSec"], 0.969);
      EXPECT_EQ(result["meanSpeedPxPerSec"], c.mean_speed);
    }
    const Value unknown =
        Value::object({{"command", "behavior.analyze_track"}, {"trackFile", path}, {"identityId", "fish_09"}});
    // An id the track does not have is an error and does not fall back to the primary animal,
    // whose numbers would pass for the wrong fish.
    EXPECT_EQ(zt::failure_of([&] { eth::run_agent_command(unknown); }), "The track has no identity fish_09");
  }
}

// Ids, relative paths and a hidden folder linked elsewhere: every entry point
// that derives a file inside the project refuses, and nothing lands outside.
TEST(AgentDispatch, RefusesPathsThatLeaveTheProject) {
  // The two folders are siblings, so "../outside" from the project leads to a place that really
  // exists and could be written to.
  zt::TempDir dir;
  const stdfs::path project = dir / "project";
  const stdfs::path outside = dir / "outside";
  stdfs::create_directories(project);
  stdfs::create_directories(outside);
  const std::string track = write_track(dir / "fish.json");
  const std::string p = project.string();

  // A model without prototypes is enough here, because the test is about where the detections
  // would be saved and not about what is found.
  Value model = Value::object({{"modelId", "m1"}, {"prototypes", Value::array()}});
  struct Case {
    Value request;
    const char* error;
  };
  // The guard covers a dot-dot path, an absolute path, backslashes, and ids that become part of a
  // default file name. It refuses dot-dot as such, not just a path that ends up outside: from
  // .zorvela/behavior-models/detections, the trackId "../../outside/x" would still land inside the
  // project. Reading a model is stricter and has its own message, since there the id must be a
  // plain file name.
  const std::vector<Case> cases = {
      {{{"command", "behavior.detect_catalog"},
        {"trackFile", track},
        {"projectPath", p},
        {"catalog", Value::object()},
        {"saveDetections", true},
        {"detectionsRelativePath", "../outside/d.json"}},
       "relative path must stay inside project"},
      {{{"command", "behavior.detect_catalog"},
        {"trackFile", track},
        {"projectPath", p},
        {"catalog", Value::object()},
        {"saveDetections", true},
        {"detectionsRelativePath", (outside / "d.json").string()}},
       "relative path must stay inside project"},
      {{{"command", "behavior.detect_catalog"},
        {"trackFile", track},
        {"projectPath", p},
        {"catalog", Value::object()},
        {"saveDetections", "no"},
        {"detectionsRelativePath", "..\\outside\\d.json"}},
       "relative path must stay inside project"},
      {{{"command", "behavior.model.detect"},
        {"trackFile", track},
        {"projectPath", p},
        {"model", model},
        {"saveDetections", true},
        {"trackId", "../../outside/x"}},
       "relative path must stay inside project"},
      {{{"command", "behavior.model.detect"},
        {"trackFile", track},
        {"projectPath", p},
        {"model", Value::object({{"modelId", "../../../outside/m"}})},
        {"saveDetections", true}},
       "relative path must stay inside project"},
      {{{"command", "behavior.model.read"}, {"projectPath", p}, {"modelId", "../../outside/m"}},
       "modelId must be a plain file name: ../../outside/m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json::dumps(c.request));
    EXPECT_EQ(zt::failure_of([&] { eth::run_agent_command(c.request); }), c.error);
  }

  // The hidden folder is a link to a folder outside the project.
  stdfs::create_directory_symlink(outside, project / ".zorvela");
  // None of these requests contains a dot-dot, so nothing in their text is wrong and only
  // following the link shows that the target lies outside. That check has its own message. The
  // video request names a JSON track as its video and the data-set request has an empty row, yet
  // both expect the path error: the target is checked before the input is used.
  const std::vector<Value> linked = {
      {{"command", "behavior.discover_patterns"}, {"trackFile", track}, {"projectPath", p}, {"saveCatalog", true}},
      {{"command", "behavior.catalog.write"}, {"projectPath", p}, {"catalog", Value::object()}},
      {{"command", "behavior.detect_catalog"},
       {"trackFile", track},
       {"projectPath", p},
       {"catalog", Value::object()},
       {"saveDetections", true}},
      {{"command", "behavior.model.detect"},
       {"trackFile", track},
       {"projectPath", p},
       {"model", model},
       {"saveDetections", true}},
      {{"command", "video.extract_frame"}, {"videoPath", track}, {"projectPath", p}},
      {{"command", "fish_pose.dataset.create"}, {"projectPath", p}, {"rows", Value::array({Value::object()})}},
  };
  for (const Value& request : linked) {
    SCOPED_TRACE(json::dumps(request));
    EXPECT_EQ(zt::failure_of([&] { eth::run_agent_command(request); }), "relative path escapes project");
  }
  // Checked once after both tables, so a file written by any of the refused requests would show up
  // here.
  EXPECT_TRUE(files_below(outside).empty());
}

// The saved detections' default name is the track id, the model id and the
// stamp as they are: the project guard alone decides where it may go.
TEST(AgentDispatch, ModelDetectionsSavedUnderTheIdsAsGiven) {
  zt::TempDir dir;
  const stdfs::path project = dir / "project";
  stdfs::create_directories(project);
  const std::string track = write_track(dir / "fish.json");
  struct Case {
    Value track_id;
    const char* model_id;
    const char* prefix;
  };
  // The ids ".." and "." are harmless once joined, as "..-m1-" is an ordinary file name and not a
  // step upwards. A blank track id, like a missing one, is replaced by the track file's stem,
  // "fish". The slash in "a/b" is kept and makes a subfolder "fish-a".
  const std::vector<Case> cases = {
      {"..", "m1", ".zorvela/behavior-models/detections/..-m1-"},
      {".", "m1", ".zorvela/behavior-models/detections/.-m1-"},
      {"  ", "m1", ".zorvela/behavior-models/detections/fish-m1-"},
      {"fish", "a/b", ".zorvela/behavior-models/detections/fish-a/b-"},
      {Value(), ".", ".zorvela/behavior-models/detections/fish-.-"},
  };
  for (const Case& c : cases) {
    Value request = {{"command", "behavior.model.detect"},
                     {"trackFile", track},
                     {"projectPath", project.string()},
                     {"model", Value::object({{"modelId", c.model_id}, {"prototypes", Value::array()}})},
                     {"saveDetections", true}};
    // A null track_id leaves the key out of the request instead of sending null.
    if (!c.track_id.is_null()) request["trackId"] = c.track_id;
    SCOPED_TRACE(json::dumps(request));
    const Value result = eth::run_agent_command(request)["result"];
    const std::string shown = result["detectionsPath"].get<std::string>();
    // The name goes on with a stamp that differs from run to run, so only the part before it is
    // compared.
    EXPECT_EQ(shown.rfind(c.prefix, 0), 0u) << shown;
    // The path in the reply is relative to the project, and missing parent folders, such as the
    // one from "a/b", have been created.
    EXPECT_TRUE(stdfs::is_regular_file(project / shown));
  }
}

TEST(AgentDispatch, UnparsableCatalogIsLeftAsItWas) {
  zt::TempDir dir;
  const std::string track = write_track(dir / "fish.json");
  const stdfs::path catalog = dir / "project" / ".zorvela" / "behavior-patterns" / "catalog.json";
  stdfs::create_directories(catalog.parent_path());
  // The text breaks off after 25 characters, inside an object. The parser therefore fails at
  // offset 25, which is the end of the text and column 26 when counted from one.
  const std::string broken = "{\"patterns\": [ {\"id\": \"x\"";
  zt::write_text(catalog, broken);
  const Value request = {{"command", "behavior.discover_patterns"},
                         {"trackFile", track},
                         {"projectPath", (dir / "project").string()},
                         {"saveCatalog", "false"}};
  // The command has to fail with the parser's words. Going on as if the catalogue were empty could
  // replace the user's stored patterns with new ones.
  EXPECT_NE(zt::failure_of([&] {
              eth::run_agent_command(request);
            }).find("Expecting ',' delimiter: line 1 column 26 (char 25)"),
            std::string::npos);
  EXPECT_EQ(zt::read_text(catalog), broken);
}

// The labeller's three commands on a scratch project: list, read, save, read back.
TEST(AgentDispatch, PoseLabellerCommandsOnAProject) {
  zt::TempDir dir;
  const stdfs::path project = dir / "project";
  const stdfs::path set = project / ".zorvela" / "keypoint" / "datasets" / "set-1";
  stdfs::create_directories(set);
  // The image named here is not created; listing, reading and saving annotations work from the
  // sample's record alone.
  zt::write_text(set / "samples.json",
                 R"([{"sample_id": "a", "group": "g", "filename": "v.mp4", "frame_num": 3, "crop_image": "images/a.jpg",
                      "crop_width": 100, "crop_height": 100}])");
  // The commands find data sets through the project's registry and not by searching folders, so
  // the set has to be registered before the first request.
  zorvela::keypoint_catalogue::RegisterRequest reg;
  reg.dataset_dir = set.string();
  reg.registry_path = zorvela::keypoint_catalogue::default_registry_path(project.string());
  zorvela::keypoint_catalogue::register_dataset(reg);
  const std::string p = project.string();

  // Leaving the bundled registry out makes the count depend on this project alone.
  Value listed = eth::run_agent_command(
      {{"command", "fish_pose.datasets.list"}, {"projectPath", p}, {"includeBundledRegistry", false}});
  EXPECT_EQ(listed["ok"], true);
  EXPECT_EQ(json::dumps(listed).find("\"datasetCount\": 1") != std::string::npos, true) << json::dumps(listed);
  // Annotations are keyed by sample_id, so "a" has to match the record above. Both points lie
  // within its 100 by 100 crop.
  const Value saved = eth::run_agent_command(
      {{"command", "fish_pose.annotations.write"},
       {"projectPath", p},
       {"includeBundledRegistry", false},
       {"datasetId", "set-1"},
       {"annotations",
        {{"a", {{"status", "ok"}, {"head", {{"x", 10}, {"y", 50}}}, {"tail_tip", {{"x", 90}, {"y", 50}}}}}}}});
  EXPECT_EQ(saved["ok"], true) << json::dumps(saved);
  // Saving makes the annotations folder itself and also writes a report next to samples.json.
  EXPECT_TRUE(stdfs::exists(set / "annotations" / "fish-pose-annotations.json"));
  EXPECT_TRUE(stdfs::exists(set / "annotation_qc_report.json"));
  const Value read = eth::run_agent_command({{"command", "fish_pose.dataset.read"},
                                             {"projectPath", p},
                                             {"includeBundledRegistry", false},
                                             {"datasetId", "set-1"}});
  // Searching the written text finds a field at whatever depth it sits. The points were sent as
  // the integers 10 and 50 and come back as 10.0 and 50.0, so coordinates are stored as
  // floating-point numbers.
  const std::string text = json::dumps(read);
  EXPECT_NE(text.find("\"schema\": \"zorvela-keypoint-annotator-dataset-v1\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"head\": {\"x\": 10.0, \"y\": 50.0}"), std::string::npos) << text;
  // A save without annotations is refused, not taken as an empty set, which could wipe the labels
  // saved above.
  EXPECT_EQ(zt::failure_of([&] {
              eth::run_agent_command({{"command", "fish_pose.annotations.write"},
                                      {"projectPath", p},
                                      {"includeBundledRegistry", false},
                                      {"datasetId", "set-1"}});
            }),
            "annotations object is required");
}
