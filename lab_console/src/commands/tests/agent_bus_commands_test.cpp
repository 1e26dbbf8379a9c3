/*
 * Drives the agent bus commands through the command harness and checks the folder tree they work
 * on. A request is a JSON file that a poll moves from inbox to processing, or to rejected when it
 * cannot be read; completing it files a response in outbox and clears the processing entry.
 * Heartbeats keep one record per window under instances. The Bus fixture gives each test its own
 * tree in a temporary directory, and the last test runs the Python control client as a second
 * process on the same folders.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "app/paths.h"
#include "base/process.h"
#include "command_harness.h"
#include "testing/support.h"

namespace zj = zorvela::json;
namespace fsys = std::filesystem;
using namespace zorvela::commands::testing;
using zorvela::testing::TempDir;

namespace {

// SetUp takes root only after XDG_DATA_HOME points into the temporary directory; in the other
// order root would name a different tree from the one the commands use.
struct Bus : ::testing::Test {
  TempDir dir;
  fsys::path root;
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    root = zorvela::app::app_data_dir() / "agent-control";
  }
  void TearDown() override { ::unsetenv("XDG_DATA_HOME"); }
  // Writes straight into the inbox instead of going through local_agent_bus_submit, so a test can
  // plant malformed text and file names which that command would not produce.
  void submit(const std::string& name, const std::string& text) {
    fsys::create_directories(root / "inbox");
    zorvela::testing::write_text(root / "inbox" / name, text);
  }
  // Counts entries of any kind. The folder must exist, because directory_iterator throws on a
  // missing one.
  std::size_t count(const char* folder) {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : fsys::directory_iterator(root / folder)) ++n;
    return n;
  }
  // Expects success, as ok() fails the test on an error reply. Polls that should fail therefore
  // call invoke directly and pass the reply to failure().
  zj::Value poll(zj::Value args = zj::Value::object()) { return ok(invoke("local_agent_bus_poll", args)); }
};

TEST_F(Bus, ClaimLimitsOrderAndTargets) {
  // The numbers run from 100 to 159, all three digits long, so name order and numeric order agree.
  // Sixty files are more than one poll can claim.
  for (int i = 0; i < 60; ++i)
    submit("r" + std::to_string(100 + i) + ".json",
           R"({"id": "r)" + std::to_string(100 + i) + R"(", "command": "agent.status"})");
  submit("upper.JSON", "{}");
  submit("note.txt", "{}");
  struct Case {
    zj::Value max;
    std::size_t claimed;
  };
  // A limit of 0 is raised to 1 and 51 is cut to 50. The null case leaves maxRequests out and gets
  // the default of 8, which brings the total to 1 + 50 + 8 = 59.
  for (const Case& c : {Case{0, 1}, Case{51, 50}, Case{nullptr, 8}}) {
    zj::Value args = zj::Value::object();
    if (!c.max.is_null()) args["maxRequests"] = c.max;
    EXPECT_EQ(poll(args).size(), c.claimed) << c.max;
  }
  // 59 of 60 were claimed, in name order; the last one is r159.
  EXPECT_EQ(poll()[0]["id"], "r159");
  EXPECT_EQ(count("processing"), 60u);
  EXPECT_EQ(count("inbox"), 2u);  // the upper-case and the other extension stay

  submit("a.json", R"({"targetInstanceId": "other", "x": 1})");
  submit("b.json", R"({"targetInstanceId": 7, "id": "  spaced  "})");
  // The poll for "me" passes over a.json, which names another instance, and takes b.json, since a
  // target that is not a string, here 7, does not restrict the request. The id is trimmed, and the
  // claimed file is named after the id instead of keeping its inbox name.
  auto mine = poll({{"instanceId", "me"}});
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0]["id"], "spaced");
  EXPECT_TRUE(fsys::exists(root / "processing" / "spaced.json"));
  auto any = poll();
  ASSERT_EQ(any.size(), 1u);  // without an instance every target is taken
  EXPECT_EQ(any[0]["x"], 1);
  EXPECT_EQ(any[0]["id"].get<std::string>().size(), 36u);  // a fresh id
  EXPECT_TRUE(fsys::exists(root / "processing" / (any[0]["id"].get<std::string>() + ".json")));
  struct stat st {};
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be 0700, so only the owner can list or
  // enter the bus root.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Bus, AMalformedRequestNeitherBlocksLaterPollsNorLosesClaimedOnes) {
  submit("1.json", R"({"id": "first"})");
  submit("2.json", "{not json");
  submit("3.json", R"({"id": "third"})");
  // The poll claims 1.json, meets the malformed 2.json and stops there. It returns what it already
  // holds instead of an error, because an error reply would lose the claimed request, and 3.json
  // waits for the next poll.
  auto got = poll();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["id"], "first");
  EXPECT_TRUE(fsys::exists(root / "rejected" / "2.json"));  // kept, out of the way
  auto next = poll();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0]["id"], "third");
  submit("4.json", "[1]");
  // Here the bad request comes first and nothing has been claimed, so the poll can report the
  // failure. The file is set aside all the same, which is why the following poll is empty and not
  // a second error.
  EXPECT_EQ(failure(invoke("local_agent_bus_poll", zj::Value::object())), "agent request must be a JSON object");
  EXPECT_TRUE(poll().empty());
  // Bytes that are no UTF-8 are refused as the read's failure, not handed on with replacement characters.
  submit("5.json",
         "{\"command\": \"agent.st\xff"
         "atus\"}");
  // The byte 0xff never occurs in UTF-8. The literal above is split after it because the "a" that
  // follows would otherwise be read as a further hex digit of the escape.
  EXPECT_EQ(failure(invoke("local_agent_bus_poll", zj::Value::object())), "stream did not contain valid UTF-8");
  EXPECT_TRUE(fsys::exists(root / "rejected" / "5.json"));
  EXPECT_TRUE(poll().empty());
  EXPECT_EQ(count("processing"), 2u);
  // Requests are read by the bus's one JSON parser: NaN is no JSON.
  submit("6.json", R"({"id": "nan", "v": NaN})");
  // Column 20 is the N of NaN, counted from 1 at the opening brace.
  EXPECT_EQ(failure(invoke("local_agent_bus_poll", zj::Value::object())),
            "failed to parse " + (root / "inbox" / "6.json").string() + ": expected value at line 1 column 20");
  EXPECT_FALSE(fsys::exists(root / "processing" / "nan.json"));
}

// A folder or a pipe under a request's name is never opened (a pipe would
// block the poll) and is set aside like a malformed request.
TEST_F(Bus, AFolderOrPipeUnderARequestNameIsSetAsideUnopened) {
  submit("1.json", R"({"id": "first"})");
  fsys::create_directories(root / "inbox" / "2.json");
  ASSERT_EQ(::mkfifo((root / "inbox" / "3.json").c_str(), 0600), 0);
  submit("4.json", R"({"id": "fourth"})");
  // Three polls are needed: the first returns "first" and sets the folder aside silently, the
  // second finds the pipe before any claim and reports it, and the third reaches 4.json.
  auto got = poll();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["id"], "first");
  EXPECT_TRUE(fsys::is_directory(root / "rejected" / "2.json"));
  EXPECT_EQ(failure(invoke("local_agent_bus_poll", zj::Value::object())),
            "not a request file: " + (root / "inbox" / "3.json").string());
  EXPECT_TRUE(fsys::exists(fsys::symlink_status(root / "rejected" / "3.json")));
  auto next = poll();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0]["id"], "fourth");
}

TEST_F(Bus, HeartbeatKeepsItsStartAndUnregisterRemovesTheRecord) {
  auto first = ok(
      invoke("local_agent_bus_heartbeat", {{"instanceId", " ui-1 "}, {"statusJson", R"({"pid": 1, "page": "home"})"}}));
  EXPECT_EQ(first["instanceId"], "ui-1");
  // The pid sent in the status, 1, is overwritten with that of this process, while unknown members
  // such as page pass through. staleAfterMs falls back to 6000 only when the status lacks it, as
  // the second heartbeat shows.
  EXPECT_EQ(first["pid"], static_cast<std::int64_t>(::getpid()));
  EXPECT_EQ(first["staleAfterMs"], 6000);
  EXPECT_EQ(first["page"], "home");
  auto second =
      ok(invoke("local_agent_bus_heartbeat", {{"instanceId", "ui-1"}, {"statusJson", R"({"staleAfterMs": 15000})"}}));
  // The start time is carried over from the existing record, so repeated heartbeats do not make a
  // window look newly started.
  EXPECT_EQ(second["startedAt"], first["startedAt"]);
  EXPECT_EQ(second["staleAfterMs"], 15000);
  EXPECT_EQ(zj::loads(zorvela::testing::read_text(root / "instances" / "ui-1.json")), second);
  struct Case {
    const char* id;
    const char* status;
    const char* error;
  };
  for (const Case& c : {Case{"  ", "{}", "agent request id is empty"},
                        Case{"a/b", "{}", "agent request id contains unsupported characters"},
                        Case{"ok", "[]", "instance status must be a JSON object"}}) {
    EXPECT_EQ(failure(invoke("local_agent_bus_heartbeat", {{"instanceId", c.id}, {"statusJson", c.status}})), c.error);
  }
  // rfind with position 0 matches only at the start, so this pins the prefix and leaves the
  // parser's own wording open.
  EXPECT_EQ(failure(invoke("local_agent_bus_heartbeat", {{"instanceId", "ok"}, {"statusJson", "{x"}}))
                .rfind("failed to parse instance status: ", 0),
            0u);
  EXPECT_EQ(failure(invoke("local_agent_bus_heartbeat", {{"instanceId", "ok"}, {"statusJson", R"({"v": NaN})"}})),
            "failed to parse instance status: expected value at line 1 column 7");
  // The id "ok" is valid, so a record would exist if any of the refused statuses had been written
  // before it was checked.
  EXPECT_FALSE(fsys::exists(root / "instances" / "ok.json"));
  EXPECT_EQ(ok(invoke("local_agent_bus_unregister_instance", {{"instanceId", "ui-1"}})), zj::Value(nullptr));
  EXPECT_FALSE(fsys::exists(root / "instances" / "ui-1.json"));
  // Removing an instance that has no record succeeds as well, so a window may unregister without
  // knowing whether it was ever recorded.
  EXPECT_EQ(ok(invoke("local_agent_bus_unregister_instance", {{"instanceId", "never"}})), zj::Value(nullptr));
}

}  // namespace

namespace {

TEST_F(Bus, SubmitCompletePathsAndInstancesMeetThePoll) {
  auto submitted =
      ok(invoke("local_agent_bus_submit", {{"commandJson", R"({"id": " job-7 ", "command": "agent.status"})"}}));
  // The id is trimmed before it is stored and before it names the file. The stored text has its
  // members in key order, so command comes before id although it was sent second.
  EXPECT_EQ(submitted["id"], "job-7");
  EXPECT_EQ(zorvela::testing::read_text(root / "inbox" / "job-7.json"),
            "{\n  \"command\": \"agent.status\",\n  \"id\": \"job-7\"\n}");
  // An id that is not a string is replaced by a fresh one, whereas a blank string is refused in
  // the cases below.
  auto fresh = ok(invoke("local_agent_bus_submit", {{"commandJson", R"({"id": 42})"}}));
  EXPECT_EQ(fresh["id"].get<std::string>().size(), 36u);
  struct Case {
    const char* text;
    const char* error_start;
  };
  for (const Case& c : {Case{"[1]", "agent request must be a JSON object"},
                        Case{"{", "failed to parse agent request: EOF while parsing an object at line 1 column 1"},
                        Case{"{'id': 1}", "failed to parse agent request: expected `\"` at line 1 column 2"},
                        Case{R"({"id": "a/b"})", "agent request id contains unsupported characters"},
                        Case{R"({"id": "   "})", "agent request id is empty"}}) {
    const std::string error = failure(invoke("local_agent_bus_submit", {{"commandJson", c.text}}));
    EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << c.text << ": " << error;
  }
  // 120 characters is the longest id accepted; one more is refused.
  EXPECT_EQ(
      ok(invoke("local_agent_bus_submit", {{"commandJson", R"({"id": ")" + std::string(120, 'a') + R"("})"}}))["id"]
          .get<std::string>()
          .size(),
      120u);
  EXPECT_EQ(
      failure(invoke("local_agent_bus_submit", {{"commandJson", R"({"id": ")" + std::string(121, 'a') + R"("})"}})),
      "agent request id is too long");

  auto claimed = poll();
  // Exactly the accepted submissions are waiting: job-7, the fresh id and the 120-character one. A
  // refused submission that had left a file behind would change this result.
  EXPECT_EQ(claimed.size(), 3u);
  EXPECT_EQ(ok(invoke("local_agent_bus_complete", {{"requestId", "job-7"}, {"responseJson", "null"}})),
            zj::Value(nullptr));
  EXPECT_EQ(zorvela::testing::read_text(root / "outbox" / "job-7.json"), "null");
  EXPECT_FALSE(fsys::exists(root / "processing" / "job-7.json"));
  // Completing a request that was never claimed is no error.
  EXPECT_EQ(ok(invoke("local_agent_bus_complete", {{"requestId", "never"}, {"responseJson", "{}"}})),
            zj::Value(nullptr));
  // A response is read by the same parser as a request: no NaN, the same message, nothing filed.
  for (const Case& c : {Case{R"({"v": NaN})", "failed to parse agent response: expected value at line 1 column 7"},
                        Case{"nope", "failed to parse agent response: expected ident at line 1 column 2"}}) {
    EXPECT_EQ(failure(invoke("local_agent_bus_complete", {{"requestId", "r3"}, {"responseJson", c.text}})),
              c.error_start);
    EXPECT_FALSE(fsys::exists(root / "outbox" / "r3.json")) << c.text;
  }

  auto dirs = ok(invoke("local_agent_bus_paths", zj::Value::object()));
  // In key order inbox_dir and instances_dir would come before root_dir, so this shows that the
  // reply keeps the order it was built in.
  EXPECT_EQ(dirs.begin().key(), "root_dir");
  EXPECT_EQ(dirs["root_dir"], root.string());
  EXPECT_EQ(dirs["instances_dir"], (root / "instances").string());

  ok(invoke("local_agent_bus_heartbeat", {{"instanceId", "old"}, {"statusJson", "{}"}}));
  zorvela::testing::write_text(root / "instances" / "old.json",
                               R"({"instanceId": "old", "lastSeenAt": "2026-01-01T00:00:00+00:00"})");
  ok(invoke("local_agent_bus_heartbeat", {{"instanceId", "new"}, {"statusJson", "{}"}}));
  zorvela::testing::write_text(root / "instances" / "none.json", R"({"instanceId": "none"})");
  zorvela::testing::write_text(root / "instances" / "bad.json", "{");
  zorvela::testing::write_text(root / "instances" / "upper.JSON", "{}");
  zorvela::testing::write_text(root / "instances" / "latin1.json", "{\"instanceId\": \"caf\xe9\"}");
  auto listed = ok(invoke("local_agent_bus_list_instances", zj::Value::object()));
  // The unparsable file, the upper-case extension and the record that is not UTF-8 are skipped
  // without failing the listing. The rest come newest first by lastSeenAt, with the record that
  // has none at the end.
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["instanceId"], "new");
  EXPECT_EQ(listed[1]["instanceId"], "old");
  EXPECT_EQ(listed[2]["instanceId"], "none");
  // A window that died a moment ago keeps its record, listed as it was written:
  // staleness is the reader's to judge.
  zorvela::proc::SpawnOptions gone;
  gone.argv = {"true"};
  auto child = zorvela::proc::spawn(gone);
  const auto dead_pid = child.pid();
  // Waiting reaps the child, so the record written next carries the pid of a process that has
  // ended.
  child.wait();
  zj::Value crashed = {{"instanceId", "crashed"},
                       {"pid", static_cast<std::int64_t>(dead_pid)},
                       {"lastSeenAt", "2099-01-01T00:00:00+00:00"},
                       {"staleAfterMs", 60000}};
  zorvela::testing::write_text(root / "instances" / "crashed.json", zj::dumps(crashed));
  listed = ok(invoke("local_agent_bus_list_instances", zj::Value::object()));
  ASSERT_EQ(listed.size(), 4u);
  // The far-off lastSeenAt puts this record ahead of "new", and the dead pid neither hides nor
  // alters it.
  EXPECT_EQ(listed[0], crashed);
  EXPECT_EQ(listed[2], zj::loads(R"({"instanceId": "old", "lastSeenAt": "2026-01-01T00:00:00+00:00"})"));
  EXPECT_EQ(listed[3], zj::loads(R"({"instanceId": "none"})"));
}

// The bus's control client against the commands driven in this process.
std::vector<std::string> link_client(std::initializer_list<std::string> options) {
  std::vector<std::string> argv = {zorvela::testing::python_executable(),
                                   zorvela::testing::runtime_local_dir() + "/desk_link_client.py"};
  argv.insert(argv.end(), options);
  return argv;
}

// Blocks until the client exits, so it suits only options that need no answer from this process. A
// request sent with --wait has to be spawned instead, since this thread must poll and complete it.
zj::Value run_link_client(std::initializer_list<std::string> options) {
  zorvela::proc::SpawnOptions o;
  o.argv = link_client(options);
  const auto r = zorvela::proc::run(o, std::chrono::seconds(60));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return zj::loads(r.out);
}

TEST_F(Bus, TheControlClientsRequestIsClaimedAndAnsweredHere) {
  // A heartbeat written here makes the live instance that the client addresses.
  ok(invoke("local_agent_bus_heartbeat", {{"instanceId", "desk-1"}, {"statusJson", R"({"page": "projects"})"}}));
  zorvela::proc::SpawnOptions o;
  o.argv = link_client({"--command-json", R"({"command": "agent.status", "id": "link-1"})", "--wait", "--poll-sec",
                        "0.1", "--timeout-sec", "60"});
  o.stdout_mode = zorvela::proc::Stream::File;
  o.stdout_path = (dir / "client.out").string();
  zorvela::proc::Child client = zorvela::proc::spawn(o);

  zj::Value claimed = zj::Value::array();
  ASSERT_TRUE(zorvela::testing::wait_until([&] {
    // The claim is kept in the outer variable because a poll moves the request out of the inbox,
    // and a later poll would not return it again.
    claimed = poll({{"instanceId", "desk-1"}});
    return !claimed.empty();
  }));
  ASSERT_EQ(claimed.size(), 1u);
  EXPECT_EQ(claimed[0]["id"], "link-1");
  EXPECT_EQ(claimed[0]["command"], "agent.status");
  // The request text names no target; the client added the live instance itself.
  EXPECT_EQ(claimed[0]["targetInstanceId"], "desk-1");
  // This has to come before client.wait(): the client is waiting for the response and would
  // otherwise sit until its own timeout.
  EXPECT_EQ(ok(invoke("local_agent_bus_complete",
                      {{"requestId", "link-1"}, {"responseJson", R"({"answer": 42, "ok": true})"}})),
            zj::Value(nullptr));
  EXPECT_EQ(client.wait(), 0);
  const zj::Value printed = zj::loads(zorvela::testing::read_text(dir / "client.out"));
  EXPECT_EQ(printed["id"], "link-1");
  EXPECT_EQ(printed["response"], zj::Value({{"answer", 42}, {"ok", true}}));
  EXPECT_EQ(count("processing"), 0u);

  // Both sides name the same folders.
  const zj::Value dirs = ok(invoke("local_agent_bus_paths", zj::Value::object()));
  const zj::Value listed = run_link_client({"--paths"});
  EXPECT_EQ(listed["roots"][0]["root"], dirs["root_dir"]);
  EXPECT_EQ(listed["roots"][0]["inbox"], dirs["inbox_dir"]);
  EXPECT_EQ(listed["preferredRoot"], dirs["root_dir"]);

  const zj::Value instances = run_link_client({"--instances"});
  ASSERT_EQ(instances["instances"].size(), 1u) << instances;
  EXPECT_EQ(instances["instances"][0]["instanceId"], "desk-1");
  EXPECT_EQ(instances["staleInstanceCount"], 0);
}

}  // namespace
