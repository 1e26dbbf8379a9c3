// The control client against bus folders in a scratch home: locations,
// heartbeat listing and selection, sending, waiting and the failure documents.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "base/time.h"
#include "desk_link_client/client.h"
#include "testing/scoped_env.h"
#include "testing/support.h"

namespace dl = zorvela::desk_link;
namespace json = zorvela::json;
namespace zt = zorvela::testing;
namespace stdfs = std::filesystem;
using json::Value;

namespace {

// Both names must equal the defaults compiled into the client, since the expected paths are built
// from them.
constexpr const char* kApp = "org.zorvela.dariza.desktop";
constexpr const char* kLegacy = "org.zorvela.dariza";

// A scratch home and data folder that the client finds through the environment. Each test makes
// its own, so heartbeats and requests do not leak between tests.
struct Bus {
  zt::TempDir dir;
  zt::ScopedEnv env;
  Bus() {
    stdfs::create_directories(dir / "data");
    // The group bits differ from the owner-only mode the client gives its own folders, so a test
    // can see that this existing folder was left alone.
    stdfs::permissions(dir / "data", stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::group_exec);
    env.set("HOME", (dir / "home").string());
    env.set("XDG_DATA_HOME", (dir / "data").string());
    // A value inherited from the surrounding environment would narrow the client to a single root
    // and change the results.
    env.unset("ZORVELA_APP_IDENTIFIER");
    env.unset("APPDATA");
  }
  // Only builds the path; the folder may not exist yet.
  stdfs::path root(const char* app = kApp) const { return dir / "data" / app / "agent-control"; }
  // Takes the raw text and a free file name, so tests can also place broken or oddly named
  // heartbeats.
  void heartbeat(const std::string& name, const std::string& text, const char* app = kApp) const {
    stdfs::create_directories(root(app) / "instances");
    zt::write_text(root(app) / "instances" / name, text);
  }
  // Writes a heartbeat without a limit of its own, so it counts as live for the default 6000 ms
  // after its stamp.
  void live(const std::string& id, const char* app = kApp, int ago_ms = 0) const {
    const auto t = zorvela::time::Clock::now() - std::chrono::milliseconds(ago_ms);
    heartbeat(id + ".json", json::dumps(Value{{"instanceId", id}, {"lastSeenAt", zorvela::time::utc_iso_python(t)}}),
              app);
  }
  // Collects every name in both inboxes, not just those ending in ".json", so a leftover temporary
  // file would show up too. A missing inbox counts as empty.
  std::set<std::string> inbox_files() const {
    std::set<std::string> out;
    for (const char* app : {kApp, kLegacy}) {
      std::error_code ec;
      for (stdfs::directory_iterator it(root(app) / "inbox", ec), end; !ec && it != end; it.increment(ec))
        out.insert(it->path().filename().string());
    }
    return out;
  }
};

struct ClientRun {
  int status;
  std::string out, err;
  // Parses the whole standard output, so it works only for runs that printed exactly one document;
  // runs that fail on err alone must be checked through the strings.
  Value doc() const { return json::loads(out); }
};

// Runs the client inside the test process, with strings in place of the standard streams. The
// environment set by Bus therefore applies directly.
ClientRun run(const std::vector<std::string>& args, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out, err;
  const int status = dl::client_main(args, "desk_link_client.py", in, out, err);
  return {status, out.str(), err.str()};
}

// A record without an instance id shows as "?", so it stays visible in a comparison instead of
// vanishing.
std::vector<std::string> ids_of(const Value& records) {
  std::vector<std::string> out;
  for (const Value& r : records) out.push_back(r.value("instanceId", std::string("?")));
  return out;
}

}  // namespace

TEST(DeskLinkClient, BusLocations) {
  Bus bus;
  // Both listing options are given on purpose: the paths document must win.
  const auto paths = run({"--paths", "--instances"}).doc();
  EXPECT_EQ(paths["preferredRoot"], bus.root().string());
  ASSERT_EQ(paths["roots"].size(), 2u);
  EXPECT_EQ(paths["roots"][0]["root"], bus.root().string());
  EXPECT_EQ(paths["roots"][0]["outbox"], (bus.root() / "outbox").string());
  EXPECT_EQ(paths["roots"][1]["root"], bus.root(kLegacy).string());
  EXPECT_FALSE(stdfs::exists(bus.dir / "data" / kApp)) << "listing paths creates nothing";

  // Heartbeats only under the legacy root make it the preferred one; a named
  // instance picks the root that holds its heartbeat.
  bus.live("old", kLegacy);
  EXPECT_EQ(dl::bus_root(), bus.root(kLegacy).string());
  // With heartbeats under both roots the first identifier is preferred again, though the legacy
  // one was written earlier.
  bus.live("new", kApp);
  EXPECT_EQ(dl::bus_root(), bus.root().string());
  EXPECT_EQ(dl::bus_root("old"), bus.root(kLegacy).string());
  // No heartbeat carries this name, so the choice falls back to the first root that has any.
  EXPECT_EQ(dl::bus_root("nobody"), bus.root().string());

  // An empty variable must act like an unset one and keep both roots.
  bus.env.set("ZORVELA_APP_IDENTIFIER", "");
  EXPECT_EQ(dl::bus_roots().size(), 2u);
  bus.env.set("ZORVELA_APP_IDENTIFIER", "lab.custom");
  EXPECT_EQ(dl::bus_roots(), std::vector<std::string>{bus.root("lab.custom").string()});
  // "old" is registered under the legacy root, but the variable has narrowed the list, so that
  // root is no longer searched.
  EXPECT_EQ(dl::bus_root("old"), bus.root("lab.custom").string());

  bus.env.unset("ZORVELA_APP_IDENTIFIER");
  // An empty data variable leads to the default folder below HOME.
  bus.env.set("XDG_DATA_HOME", "");
  EXPECT_EQ(dl::app_data_dir(), (bus.dir / "home" / ".local" / "share" / kApp).string());
  bus.env.set("XDG_DATA_HOME", "relative/data");  // the desktop ignores it too
  EXPECT_EQ(dl::app_data_dir(), (bus.dir / "home" / ".local" / "share" / kApp).string());
  // An identifier passed in replaces the default name but not the base folder.
  EXPECT_EQ(dl::app_data_dir("x.y"), (bus.dir / "home" / ".local" / "share" / "x.y").string());
}

TEST(DeskLinkClient, TimestampsAndInstanceOrder) {
  // Each pair must denote the same instant. The rows cover cutting the fraction with "Z" and
  // without an offset, surrounding spaces with a conversion to UTC, and a stamp without an offset
  // being read as UTC.
  const std::pair<const char*, const char*> stamps[] = {
      {"2024-05-01T10:00:00.123456789Z", "2024-05-01T10:00:00.123456+00:00"},
      {"2024-05-01T10:00:00.1234567", "2024-05-01T10:00:00.123456+00:00"},
      {" 2024-05-01T12:00:00+02:00 ", "2024-05-01T10:00:00+00:00"},
      {"2024-05-01T10:00:00", "2024-05-01T10:00:00+00:00"},
  };
  for (const auto& [text, same] : stamps) {
    auto a = dl::parse_timestamp(text), b = dl::parse_timestamp(same);
    ASSERT_TRUE(a && b) << text;
    EXPECT_EQ(*a, *b) << text;
  }
  for (const Value& bad : {Value(""), Value("  "), Value(5), Value(nullptr), Value("yesterday")})
    EXPECT_FALSE(dl::parse_timestamp(bad)) << bad;
  // Every ISO 8601 form the runtime's reader takes, against that reader.
  const std::vector<std::string> forms = {"2024-05-01T10",
                                          "20240501T100000",
                                          "2024-05-01T10:00:00+0200",
                                          "2024-05-01T10:00:00,5",
                                          "2024-05-01",
                                          "20240501",
                                          "2024-W18-3",
                                          "2024W183",
                                          "2024-W18",
                                          "2024W18",
                                          "2020-W53-7",
                                          "2024-W53-1",
                                          "2024-05-01 10:00-01:30",
                                          "2024-05-01x10:00:00+02:00:30",
                                          "2024-05-01T10:00:00-02:00:30.5",
                                          "2024-05-01T1000",
                                          "2024-05-01T10.25",
                                          "2024-05-01T10:00:00.1234567+01",
                                          "2024-05-01T10:00:00+2",
                                          "2024-13-01",
                                          "2024-02-30T10",
                                          "2024-05-01T25",
                                          "2024-05-01T10:00:00Zx",
                                          "2024-05-01T10:60",
                                          "2024-05-01T10:00:",
                                          "2024-05-01T",
                                          "2024-0501",
                                          "2024-05-01T1",
                                          "2024-05-01T10:00:00+24:00",
                                          "0000-01-01",
                                          "2024-05-01T10:00:00.",
                                          "2024-05-01T10:00:00.12x"};
  // The expected values come from Python's own date reader, after the same trimming and fraction
  // cutting that parse_timestamp does. Floor division by one microsecond gives whole numbers that
  // can be compared exactly, and None marks a refused form.
  const auto reference = zt::run_python(R"py(
import datetime, json, re, sys
def parse(text):
    text = text.strip()
    if text.endswith("Z"):
        text = text[:-1] + "+00:00"
    text = re.sub(r"(\.\d{6})\d+([+-]\d{2}:\d{2})$", r"\1\2", text)
    text = re.sub(r"(\.\d{6})\d+$", r"\1", text)
    try:
        t = datetime.datetime.fromisoformat(text)
    except ValueError:
        return None
    if t.tzinfo is None:
        t = t.replace(tzinfo=datetime.timezone.utc)
    return (t - datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)) // datetime.timedelta(microseconds=1)
print(json.dumps([parse(t) for t in json.loads(sys.argv[1])]))
)py",
                                        {json::dumps(Value(forms))});
  // Stops the test if the interpreter failed, because the output could not be parsed below.
  ASSERT_EQ(reference.exit_code, 0) << reference.err;
  const Value expected = json::loads(reference.out);
  for (std::size_t i = 0; i < forms.size(); ++i) {
    const auto got = dl::parse_timestamp(forms[i]);
    // A refused form compares as null, so both sides must agree on refusals as well as on values.
    EXPECT_EQ(got ? Value(*got) : Value(nullptr), expected[i]) << forms[i];
  }

  Bus bus;
  // One base time serves all stamps, so the gaps between them are exact. Ages are measured later,
  // when the client runs, so the live entries need some distance to their limits, such as 5000
  // against 6000 ms.
  const auto now = zorvela::time::Clock::now();
  auto stamp = [&](int ms_ago) { return zorvela::time::utc_iso_python(now - std::chrono::milliseconds(ms_ago)); };
  // Both twins share this exact text, which leaves their order to the file names.
  const std::string same = stamp(1000);
  // A negative distance puts the stamp one minute into the future; its age must be raised to 0.
  bus.heartbeat("a-future.json", json::dumps(Value{{"instanceId", "future"}, {"lastSeenAt", stamp(-60000)}}));
  bus.heartbeat("b-stale.json", json::dumps(Value{{"instanceId", "stale"}, {"lastSeenAt", stamp(9000)}}));
  bus.heartbeat("c-twin1.json", json::dumps(Value{{"instanceId", "twin1"}, {"lastSeenAt", same}}));
  bus.heartbeat("d-twin2.json", json::dumps(Value{{"instanceId", "twin2"}, {"lastSeenAt", same}}));
  // The text limit is read as 7000, so an age of 6500 is still live where the default of 6000
  // would make it stale.
  bus.heartbeat("e-text.json",
                json::dumps(Value{{"instanceId", "text7000"}, {"lastSeenAt", stamp(6500)}, {"staleAfterMs", " 7e3 "}}));
  // True counts as a limit of 1 ms, so this half-second-old heartbeat is stale.
  bus.heartbeat("f-true.json",
                json::dumps(Value{{"instanceId", "true1"}, {"lastSeenAt", stamp(500)}, {"staleAfterMs", true}}));
  // A null limit falls back to 6000 ms. The unusual key order is there for the check of key order
  // further down.
  bus.heartbeat("g-null.json",
                json::dumps(Value{{"staleAfterMs", nullptr}, {"instanceId", "nulls"}, {"lastSeenAt", stamp(5000)}}));
  // Neither "7_000" nor "inf" is accepted as a number, so this heartbeat and the next get the
  // default limit and are stale at 6500 ms.
  bus.heartbeat(
      "l-underscore.json",
      json::dumps(Value{{"instanceId", "underscore"}, {"lastSeenAt", stamp(6500)}, {"staleAfterMs", "7_000"}}));
  bus.heartbeat("m-inf.json",
                json::dumps(Value{{"instanceId", "inf"}, {"lastSeenAt", stamp(6500)}, {"staleAfterMs", "inf"}}));
  // A numeric stamp is no timestamp: the record is listed, but without an age and never live.
  bus.heartbeat("h-nostamp.json", R"({"instanceId": "nostamp", "lastSeenAt": 12})");
  // Broken JSON, a top-level array and a name without the ".json" ending must all be left out of
  // the listing.
  bus.heartbeat("i-broken.json", R"({"instanceId": "broken", )");
  bus.heartbeat("j-array.json", R"([{"instanceId": "array"}])");
  bus.heartbeat("k-old.json", json::dumps(Value{{"instanceId", "legacy"}, {"lastSeenAt", stamp(100)}}), kLegacy);
  bus.heartbeat("notes.txt", "{}");
  // A file whose whole name is the ending still counts as a heartbeat.
  bus.heartbeat(".json", json::dumps(Value{{"instanceId", "bare"}, {"lastSeenAt", stamp(20000)}}));

  const Value records = dl::read_instances();
  // Live instances come first and stale ones after, each group newest first. "true1" leads the
  // stale group although it is newer than most live ones. "nostamp" sorts by the text "12", which
  // is below any stamp starting with "20".
  EXPECT_EQ(ids_of(records), (std::vector<std::string>{"future", "legacy", "twin1", "twin2", "nulls", "text7000",
                                                       "true1", "underscore", "inf", "stale", "bare", "nostamp"}));
  const Value& future = records[0];
  EXPECT_EQ(future["ageMs"], 0.0);
  EXPECT_EQ(future["isLive"], true);
  EXPECT_EQ(future["appIdentifier"], kApp);
  EXPECT_EQ(future["registryPath"], (bus.root() / "instances" / "a-future.json").string());
  EXPECT_EQ(records[1]["busRoot"], bus.root(kLegacy).string());
  std::vector<std::string> keys;
  // Record 4 is "nulls". Its own keys must come first in the order they were written, followed by
  // the six the client adds...
  for (const auto& [k, v] : records[4].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"staleAfterMs", "instanceId", "lastSeenAt", "registryPath", "busRoot",
                                            "appIdentifier", "ageMs", "isLive"}));
  // The last record is "nostamp", whose age is unknown and must be null rather than 0.
  EXPECT_TRUE(records[11]["ageMs"].is_null());

  // Several live instances: the selection names them, newest first.
  EXPECT_EQ(zt::failure_of([] { dl::select_target_instance(std::nullopt); }),
            "Multiple running Zorvela instances found; specify --instance-id. Live: future, legacy, twin1, twin2, "
            "nulls, text7000");
  // A stale instance can't be selected even by its exact name.
  EXPECT_EQ(zt::failure_of([] { dl::select_target_instance("stale"); }),
            "Zorvela instance is not running or not live: stale");
  // Naming one instance settles the choice among several, and the listing returned still holds the
  // stale records.
  auto [id, listing] = dl::select_target_instance("twin2");
  EXPECT_EQ(id, "twin2");
  EXPECT_EQ(listing.size(), records.size());

  const auto listed = run({"--instances"}).doc();
  // Of the twelve records, six are live and six stale. The plain listing shows only the live ones
  // but still reports the stale count.
  EXPECT_EQ(listed["instances"].size(), 6u);
  EXPECT_EQ(listed["staleInstanceCount"], 6);
  EXPECT_EQ(run({"--instances", "--include-stale"}).doc()["instances"].size(), 12u);
}

TEST(DeskLinkClient, SendAndWaitForTheReply) {
  Bus bus;
  bus.live("desk-1");
  // A desktop stand-in: takes each request out of the inbox and answers it.
  std::atomic<bool> stop{false};
  // Imitates the other side of the bus in a second thread, until stop is set.
  std::thread responder([&] {
    while (!stop) {
      // The inbox does not exist until the client sends; the error code makes that an empty round
      // instead of an exception.
      std::error_code ec;
      for (stdfs::directory_iterator it(bus.root() / "inbox", ec), end; !ec && it != end; it.increment(ec)) {
        // Skips the temporary file, which ends in ".tmp", so only a completely written request is
        // read.
        if (it->path().extension() != ".json") continue;
        const Value request = json::loads(zt::read_text(it->path()));
        stdfs::create_directories(bus.root() / "outbox");
        const auto name = it->path().filename();
        // The request is removed before the reply is written, as it would be when taken; the
        // client must not need it any more.
        stdfs::remove(it->path());
        zt::write_text(bus.root() / "outbox" / name,
                       json::dumps(Value{{"ok", true}, {"command", request["command"]}, {"echo", request["id"]}}));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // The spaces around the id test that the file name is trimmed while the echoed values are not.
  // The 20 seconds are only an upper bound, as the reply normally arrives within a few polls.
  const ClientRun r = run({"--command-json", R"({"command": "agent.status", "id": " req-7 "})", "--wait", "--poll-sec",
                           "0.01", "--timeout-sec", "20"});
  // The thread is stopped and joined before the first assertion. A failing ASSERT returns from the
  // test, and destroying a thread that is still joinable would end the whole process.
  stop = true;
  responder.join();
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  const Value doc = r.doc();
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  // "waited" is overwritten after the reply arrives, yet must keep its place before "instances".
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "requestPath", "targetInstanceId", "waited", "instances",
                                            "staleInstanceCount", "ok", "response"}));
  EXPECT_EQ(doc["id"], " req-7 ");
  EXPECT_EQ(doc["requestPath"], (bus.root() / "inbox" / "req-7.json").string());
  // Neither the command nor the options named a target, so this is the only live instance, filled
  // in by the client.
  EXPECT_EQ(doc["targetInstanceId"], "desk-1");
  EXPECT_EQ(doc["response"], (Value{{"ok", true}, {"command", "agent.status"}, {"echo", " req-7 "}}));
  EXPECT_EQ(ids_of(doc["instances"]), std::vector<std::string>{"desk-1"});
}

TEST(DeskLinkClient, RequestFileTimeOutAndRefusals) {
  Bus bus;
  // Without a live desktop: written anyway, default request with a fresh id.
  ClientRun sent = run({"--no-require-instance", "--instance-id", "A"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  const Value doc = sent.doc();
  const std::string text = zt::read_text(doc["requestPath"].get<std::string>());
  const Value request = json::loads(text);
  EXPECT_EQ(request["command"], "agent.status");
  // A UUID in text form has 32 hex digits and 4 hyphens, 36 characters in all.
  EXPECT_EQ(request["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(request["targetInstanceId"], "A");
  // The request file ends with the closing brace, without the newline that printed documents get.
  EXPECT_EQ(text.back(), '}');
  // Shows the two-space indent and that "command" is not the last key, as the id and the target
  // are added after it.
  EXPECT_NE(text.find("\n  \"command\": \"agent.status\",\n"), std::string::npos) << text;
  // Heartbeats are not read at all under --no-require-instance.
  EXPECT_EQ(doc["staleInstanceCount"], 0);
  // Folders the client made are the user's alone; the data folder it found stays as it was.
  for (const stdfs::path& p : {bus.root() / "inbox", bus.root(), bus.root().parent_path()})
    EXPECT_EQ(stdfs::status(p).permissions() & stdfs::perms::all, stdfs::perms::owner_all) << p;
  // The data folder existed before, so it must not have been given the owner-only mode.
  EXPECT_NE(stdfs::status(bus.dir / "data").permissions() & stdfs::perms::all, stdfs::perms::owner_all);
  // Cleared so that the empty-inbox check below speaks only of the next request.
  stdfs::remove(doc["requestPath"].get<std::string>());

  // With a timeout of 0 the wait ends before its first look, which makes the timeout certain and
  // quick.
  ClientRun timed =
      run({"--no-require-instance", "--wait", "--timeout-sec", "0", "--command-json", R"({"id": "t1", "x": "ё"})"});
  EXPECT_EQ(timed.status, 1);
  const Value late = timed.doc();
  EXPECT_EQ(late["error"], "no Zorvela response for t1 within 0.0s");
  // Nothing took the request, so the client itself must have removed it.
  EXPECT_EQ(late["cleanedInboxRequest"], true);
  EXPECT_TRUE(late["response"].is_null());
  EXPECT_EQ(late["waited"], true);
  EXPECT_TRUE(bus.inbox_files().empty());
  ClientRun kept = run({"--no-require-instance", "--wait", "--timeout-sec", "0", "--keep-pending-on-timeout",
                        "--command-json", R"({"id": "t2"})"});
  // False here because the option forbids the removal; the file must still be in the inbox.
  EXPECT_EQ(kept.doc()["cleanedInboxRequest"], false);
  EXPECT_EQ(bus.inbox_files(), std::set<std::string>{"t2.json"});
  stdfs::remove(bus.root() / "inbox" / "t2.json");

  // With "A" live, the refusal for "B" comes from the name not matching. It also lets the
  // malformed ids below get through the selection and reach the check in send_command.
  bus.live("A");
  // The error is only the beginning of the expected message, since the rest can be the parser's or
  // the system's own words.
  struct Refusal {
    std::vector<std::string> args;
    const char* error;
  };
  // Rows 1 and 4 are used again by index below, so new rows belong at the end.
  const std::vector<Refusal> refusals = {
      {{"--command-json", R"({"command": "x", "targetInstanceId": 5})", "--instance-id", "A"},
       "targetInstanceId must be a string"},
      {{"--command-json", R"({"command": "x", "targetInstanceId": "B"})", "--instance-id", "A"},
       "Conflicting --instance-id and payload targetInstanceId"},
      {{"--command-json", "[1]"}, "Invalid agent command JSON: agent command must be a JSON object"},
      {{"--command-json", "{nope"}, "Invalid agent command JSON: "},
      {{"--command-file", (bus.dir / "missing.json").string()}, "Invalid agent command JSON: "},
      {{"--command-stdin"}, "Invalid agent command JSON: "},
      {{"--instance-id", "B"}, "Zorvela instance is not running or not live: B"},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.error);
    // The input is read only by the row with --command-stdin. It would be valid JSON without the
    // byte order mark, which is accepted in a command file but not on standard input.
    const ClientRun r = run(c.args, "\xEF\xBB\xBF{}");
    EXPECT_EQ(r.status, 1) << r.err;
    const Value d = r.doc();
    EXPECT_EQ(d["ok"], false);
    EXPECT_EQ(d["error"].get<std::string>().rfind(c.error, 0), 0u) << d["error"];
  }
  // The report of an unreadable command file carries the operating system's message.
  const std::string missing = run(refusals[4].args).doc()["error"].get<std::string>();
  EXPECT_NE(missing.find("No such file or directory"), std::string::npos) << missing;
  const Value conflict = run(refusals[1].args).doc();
  // The conflict document must name both sides: the option's value and the payload's.
  EXPECT_EQ(conflict["instanceId"], "A");
  EXPECT_EQ(conflict["targetInstanceId"], "B");
  const Value none = run({"--instance-id", "B"}).doc();
  // The report for an unknown instance still lists those that are there, so the user can pick one.
  EXPECT_EQ(ids_of(none["instances"]), std::vector<std::string>{"A"});

  // Ids the desktop would never answer are refused before anything is written.
  for (const char* id : {R"("two words")", R"("   ")", R"("../x")", R"("a:b")", R"("ё")"}) {
    SCOPED_TRACE(id);
    // The payload is put together as raw JSON, so each id in the list brings its own quotes.
    const ClientRun r = run({"--command-json", std::string(R"({"command": "x", "id": )") + id + "}"});
    EXPECT_EQ(r.status, 1);
    // These failures are exceptions from send_command, not expected refusals, so no document is
    // printed and the message goes to err.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("error: "), std::string::npos) << r.err;
  }
  EXPECT_TRUE(bus.inbox_files().empty());

  // Bad options end in the parser with status 2, unlike the status 1 of a failed command.
  EXPECT_EQ(run({"--bogus"}).status, 2);
  EXPECT_EQ(run({"--timeout-sec", "soon"}).status, 2);
  // A shortened option is accepted as long as it fits just one name.
  EXPECT_EQ(run({"--pat"}).doc()["roots"].size(), 2u);
}

// Through the real interpreter and the launcher script, as a user runs it.
TEST(DeskLinkClient, LauncherScript) {
  Bus bus;
  zorvela::proc::SpawnOptions o;
  // Starts the script as a separate process, so the environment is passed through the spawn
  // options instead of relying on Bus alone.
  o.argv = {zt::python_executable(), (stdfs::path(zt::runtime_local_dir()) / "desk_link_client.py").string(), "--paths",
            "--pretty"};
  o.env["HOME"] = (bus.dir / "home").string();
  o.env["XDG_DATA_HOME"] = (bus.dir / "data").string();
  const auto r = zorvela::proc::run(o, std::chrono::minutes(1));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(json::loads(r.out)["roots"][0]["root"], bus.root().string());
  // Checks the start of the raw text, because the indentation is lost once the output is parsed.
  EXPECT_EQ(r.out.rfind("{\n  \"preferredRoot\": ", 0), 0u) << r.out;

  // Also uses the script as an imported module, where a timestamp must come back as a Python
  // datetime and the roots in the same order as before.
  const auto lib = zt::run_python(
      "import desk_link_client as c\n"
      "assert c.APP_IDENTIFIERS == ['org.zorvela.dariza.desktop', 'org.zorvela.dariza']\n"
      "print(c.parse_timestamp('2024-05-01T12:00:00+02:00').isoformat(), "
      "str(c.bus_roots()[1]).endswith('dariza/agent-control'))",
      {}, {{"HOME", (bus.dir / "home").string()}, {"XDG_DATA_HOME", (bus.dir / "data").string()}});
  ASSERT_EQ(lib.exit_code, 0) << lib.err;
  EXPECT_EQ(lib.out, "2024-05-01T10:00:00+00:00 True\n");
}

// A command-line value that is not UTF-8 reaches Python as lone surrogates:
// an echo of it prints them as backslash escapes, as a lone surrogate read
// from the command's JSON does, and a request file, which is UTF-8, cannot
// hold one, so that run fails without a document.
TEST(DeskLinkClient, ValuesThatAreNotUtf8AreEchoedAsEscapes) {
  Bus bus;
  // Goes through a real process, because the bytes of an argument turn into surrogates only on the
  // way through the interpreter.
  auto launch = [&bus](std::vector<std::string> args) {
    zorvela::proc::SpawnOptions o;
    o.argv = {zt::python_executable(), (stdfs::path(zt::runtime_local_dir()) / "desk_link_client.py").string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env["HOME"] = (bus.dir / "home").string();
    o.env["XDG_DATA_HOME"] = (bus.dir / "data").string();
    return zorvela::proc::run(o, std::chrono::minutes(1));
  };
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--instance-id", "\xed\xa0\x80", "--command-json", R"({"targetInstanceId": "B"})"},
       R"({"ok": false, "error": "Conflicting --instance-id and payload targetInstanceId", "instanceId": )"
       R"("\udced\udca0\udc80", "targetInstanceId": "B"})"
       "\n"},
      {{"--instance-id", "A", "--command-json", R"({"targetInstanceId": "\ud800x"})"},
       R"({"ok": false, "error": "Conflicting --instance-id and payload targetInstanceId", "instanceId": "A", )"
       R"("targetInstanceId": "\ud800x"})"
       "\n"},
      {{"--instance-id", "A\xff"},
       R"({"ok": false, "error": "Zorvela instance is not running or not live: A\udcff", "instances": [], )"
       R"("liveInstances": []})"
       "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    const auto r = launch(c.args);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    // The whole output is compared, including the closing newline, so spacing and key order are
    // fixed as well.
    EXPECT_EQ(r.out, c.out);
  }
  // Skipping the instance check brings the run as far as writing the request, where the surrogate
  // is refused and no file may remain.
  const auto written = launch({"--no-require-instance", "--instance-id", "A\xff"});
  EXPECT_EQ(written.exit_code, 1);
  EXPECT_EQ(written.out, "");
  EXPECT_NE(written.err.find("surrogate"), std::string::npos) << written.err;
  EXPECT_TRUE(bus.inbox_files().empty());
  // A command file is opened by the bytes its name was given as.
  const std::string file = (bus.dir / "caf\xe9.json").string();
  zt::write_text(file, R"({"id": "r1", "command": "agent.status"})");
  // The name holds the byte 0xE9, which arrives as U+DCE9 and has to be turned back into that
  // byte, or the file would not be found.
  const auto sent = launch({"--no-require-instance", "--command-file", file});
  EXPECT_EQ(sent.exit_code, 0) << sent.err << sent.out;
  EXPECT_EQ(bus.inbox_files(), (std::set<std::string>{"r1.json"}));
}

// load_command fails as the standard readers do: text that is no JSON object
// with a ValueError, a command file that cannot be read with an OSError.
TEST(DeskLinkClient, AReplyThatCannotBeReadFailsTheWaitWithTheReadersErrorKind) {
  Bus bus;
  // The replies lie only under the legacy root, so finding them also shows that the wait searches
  // every root.
  stdfs::create_directories(bus.root(kLegacy) / "outbox");
  // The three names cover JSON cut off in the middle, a byte that is not UTF-8, and a folder
  // standing where a file should be.
  zt::write_text(bus.root(kLegacy) / "outbox" / "torn.json", "{\"ok\": tr");
  zt::write_text(bus.root(kLegacy) / "outbox" / "bytes.json", "{\"a\": \"\xff\"}");
  stdfs::create_directories(bus.root(kLegacy) / "outbox" / "folder.json");
  // An entry that merely exists ends the wait, so each error comes at once and the 20 seconds are
  // never used up. A wait that returned, or an error of another kind, would change the printed
  // line.
  const auto r = zt::run_python(R"py(
import json
import desk_link_client as c
for rid, kind in [("torn", json.JSONDecodeError), ("bytes", ValueError), ("folder", IsADirectoryError)]:
    try:
        c.wait_response(rid, 20.0, 0.01)
        print(rid, "returned")
    except Exception as e:
        print(rid, isinstance(e, kind) or type(e).__name__)
)py");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "torn True\nbytes True\nfolder True\n");
}

TEST(DeskLinkClient, LoadCommandFailsWithTheReadersErrorKinds) {
  // No bus is needed, since loading a command touches neither the roots nor the environment.
  zt::TempDir dir;
  // Each case sets one source and leaves the others at their empty defaults. The last lines check
  // that the error keeps its number, the system's text and the file name as separate fields, as
  // Python's own open() does.
  const auto r = zt::run_python(R"py(
import argparse, sys
import desk_link_client as c
def failure(**given):
    ns = argparse.Namespace(command_file=None, command_stdin=False, command_json=None)
    vars(ns).update(given)
    try:
        c.load_command(ns)
    except Exception as e:
        return e
    return None
folder = sys.argv[1]
open(folder + "/bad.json", "w").write("{bad")
# An unreadable file is the operating system's own error, as open() gives it.
cases = [(dict(command_json="{bad"), ValueError), (dict(command_json="[1]"), ValueError),
         (dict(command_file=folder + "/bad.json"), ValueError), (dict(command_file=folder + "/none.json"), FileNotFoundError),
         (dict(command_file=folder), IsADirectoryError)]
for given, kind in cases:
    e = failure(**given)
    print(isinstance(e, kind), type(e).__name__ if not isinstance(e, kind) else "")
e = failure(command_file=folder + "/none.json")
print(e.errno, e.strerror, e.filename == folder + "/none.json")
)py",
                                {dir.path().string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The space after each "True" comes from print separating it from an empty second value, which
  // would hold the type name on a mismatch.
  EXPECT_EQ(r.out, "True \nTrue \nTrue \nTrue \nTrue \n2 No such file or directory True\n");
}
