/*
 * Sends JSON payloads through the command dispatcher and checks the single reply: argument
 * decoding, the exact failure texts, sync and async modes, and numbers JSON cannot hold. Harness
 * owns the dispatcher, runs its async tasks on real threads and blocks until the resolver has been
 * called. The argument tests put small handlers on names the table already has, which must happen
 * before the table is moved into a dispatcher. The last tests run the built-in handlers for
 * version numbers and third-party notices, and call the function that loads the stored compute
 * mode directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "app/state.h"
#include "capture_feeds/system_usage.h"
#include "capture_feeds/tracking_settings.h"
#include "commands/app_info.h"
#include "commands/dispatch.h"
#include "testing/support.h"

namespace zc = zorvela::commands;
namespace zj = zorvela::json;

namespace {

// The least an app handle can be: it owns a state, drops emitted events and offers a resource
// folder only when a test has set one.
class BareApp : public zc::AppHandle {
 public:
  zorvela::app::AppState& state() override { return state_; }
  void emit(std::string_view, const std::string&) override {}
  std::optional<std::filesystem::path> resource_folder() const override { return resource_; }
  // Empty by default, which tells a command that there is no resource folder.
  std::optional<std::filesystem::path> resource_;

 private:
  zorvela::app::AppState state_;
};

// Drives the dispatcher the way the bridge does: JSON text in, one reply out.
struct Harness {
  // The runner starts one thread for a task and counts it. Neither async_tasks nor workers is
  // locked, so this relies on the dispatcher calling the runner on the thread that dispatched.
  explicit Harness(zc::CommandTable table)
      : dispatcher(std::move(table), [this](std::function<void()> task) {
          ++async_tasks;
          workers.emplace_back(std::move(task));
        }) {}
  // Joining in the destructor body comes before members are destroyed, so app and dispatcher
  // outlive tasks that are still running. Destroying a std::thread that is still joinable would
  // end the program.
  ~Harness() {
    for (auto& w : workers) w.join();
  }

  // Works alike for both modes: a sync command has answered by the time dispatch returns, an async
  // one answers from its worker thread while this call waits.
  zc::Reply call(const std::string& command, const std::string& payload_text) {
    std::mutex m;
    std::condition_variable cv;
    std::optional<zc::Reply> got;
    int answers = 0;
    zc::Invoke inv;
    inv.command = command;
    inv.payload = zj::loads(payload_text);
    inv.app = &app;
    inv.resolver = [&](zc::Reply r) {
      std::lock_guard<std::mutex> g(m);
      ++answers;
      got = std::move(r);
      // Notified with the lock still held. cv is a local of call, and the waiting side cannot
      // return and destroy it until the lock is released.
      cv.notify_all();
    };
    dispatcher.dispatch_or_reject(std::move(inv));
    // Locked only after the dispatch. A sync command runs the resolver on this very thread, and a
    // std::mutex must not be locked twice by one thread.
    std::unique_lock<std::mutex> lock(m);
    // The predicate is tested before waiting, so a reply that is already in returns at once. The
    // time limit turns a lost reply into a failed count of 0 instead of a test that hangs.
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.has_value(); });
    EXPECT_EQ(answers, 1) << command;
    // Without a reply the caller gets a default one, so its own checks can still run after the
    // failure above.
    return got.value_or(zc::Reply{});
  }

  BareApp app;
  int async_tasks = 0;
  std::vector<std::thread> workers;
  zc::Dispatcher dispatcher;
};

// Handlers that declare the arguments of two real commands, so the argument
// conventions are exercised on names of the table.
zc::CommandTable table_with_argument_handlers() {
  // Starts from the full table because set_handler only accepts names that are in it; the modes of
  // the replaced commands stay those of the table.
  auto table = zc::build_command_table();
  // Stands for a command whose handler has not landed, whatever has by now.
  table.set_handler("local_list_projects", {});
  table.set_handler("local_open_path", [](zc::Call& c) -> zj::Value {
    auto path = c.args.required<std::string>("path");
    return zj::Value("opened " + path);
  });
  table.set_handler("local_get_zone_frame_overlay", [](zc::Call& c) -> zj::Value {
    // Read first, so a payload with only a frameCount is refused for the missing projectId.
    auto project = c.args.required<std::string>("projectId");
    // A null reads as no value, but a value of the wrong type or width is still an error.
    auto limit = c.args.optional<std::uint32_t>("frameCount");
    zj::Value v = zj::Value::object();
    v["projectId"] = project;
    // The missing count is written out as null, so the reply shows that the handler really saw no
    // value.
    v["frameCount"] = limit ? zj::Value(*limit) : zj::Value(nullptr);
    return v;
  });
  return table;
}

TEST(CommandTable, HoldsTheFixedCommandsWithTheirModes) {
  auto table = zc::CommandTable::standard();
  EXPECT_EQ(table.entries().size(), 163u);
  int async = 0, no_args = 0;
  for (const auto& e : table.entries()) {
    // The comparison gives 0 or 1, so the sum is the number of async entries.
    async += e.mode == zc::Mode::Async;
    no_args += e.no_arguments;
  }
  EXPECT_EQ(async, 36);
  EXPECT_EQ(no_args, 16);
  ASSERT_NE(table.find("start_local_stream"), nullptr);
  ASSERT_NE(table.find("local_start_stream"), nullptr);
  // These two names hold the same words in another order and have different modes, so swapping
  // them in the table would be caught here.
  EXPECT_EQ(table.find("start_local_stream")->mode, zc::Mode::Async);
  EXPECT_EQ(table.find("local_start_stream")->mode, zc::Mode::Sync);
  // It may run the identity audit over a long track.
  ASSERT_NE(table.find("local_identity_corrected_track"), nullptr);
  EXPECT_EQ(table.find("local_identity_corrected_track")->mode, zc::Mode::Async);
  // A handler for an unknown name throws and does not add a command, so a misspelt registration
  // cannot go unnoticed.
  EXPECT_THROW(table.set_handler("no_such_command", {}), std::logic_error);
}

TEST(Dispatcher, AnswersWithTheFixedTexts) {
  Harness h(table_with_argument_handlers());
  // Rules the cases pin: command names are case-sensitive; an array payload counts as one without
  // the key; 3.0 is reported as a floating point and not as an integer; of duplicate keys the last
  // wins; unknown keys are ignored. 4294967296 is 2 to the power of 32, one more than a u32 can
  // hold.
  struct Case {
    const char* command;
    const char* payload;
    bool ok;
    const char* expected;  // JSON text of the result, or the failure text
  } cases[] = {
      {"local_open_pathx", "{}", false, "Command local_open_pathx not found"},
      {"Local_open_path", "{\"path\":\"a.md\"}", false, "Command Local_open_path not found"},
      {"local_open_path", "{}", false,
       "invalid args `path` for command `local_open_path`: command local_open_path missing required key path"},
      {"local_open_path", "[]", false,
       "invalid args `path` for command `local_open_path`: command local_open_path missing required key path"},
      {"local_open_path", "{\"path\":null}", false,
       "invalid args `path` for command `local_open_path`: invalid type: null, expected a string"},
      {"local_open_path", "{\"path\":5}", false,
       "invalid args `path` for command `local_open_path`: invalid type: integer `5`, expected a string"},
      {"local_open_path", "{\"path\":3.0}", false,
       "invalid args `path` for command `local_open_path`: invalid type: floating point `3.0`, expected a string"},
      {"local_open_path", "{\"path\":{\"a\":1}}", false,
       "invalid args `path` for command `local_open_path`: invalid type: map, expected a string"},
      {"local_open_path", "{\"path\":\"x\\\"y\",\"extra\":[1]}", true, "\"opened x\\\"y\""},
      {"local_open_path", "{\"path\":\"a\",\"path\":\"b\"}", true, "\"opened b\""},
      // Async: still the same texts, answered from the task.
      {"local_get_zone_frame_overlay", "{\"frameCount\":1}", false,
       "invalid args `projectId` for command `local_get_zone_frame_overlay`: command local_get_zone_frame_overlay "
       "missing required key projectId"},
      {"local_get_zone_frame_overlay", "{\"projectId\":\"p\",\"frameCount\":null}", true,
       "{\"projectId\":\"p\",\"frameCount\":null}"},
      {"local_get_zone_frame_overlay", "{\"projectId\":\"p\",\"frameCount\":4294967296}", false,
       "invalid args `frameCount` for command `local_get_zone_frame_overlay`: invalid value: integer `4294967296`, "
       "expected u32"},
      {"local_get_zone_frame_overlay", "{\"projectId\":\"p\",\"frameCount\":2.5}", false,
       "invalid args `frameCount` for command `local_get_zone_frame_overlay`: invalid type: floating point `2.5`, "
       "expected u32"},
      {"local_list_projects", "{}", false, "Command local_list_projects is not available yet in this build"},
  };
  for (const auto& c : cases) {
    auto reply = h.call(c.command, c.payload);
    EXPECT_EQ(reply.ok, c.ok) << c.command << " " << c.payload;
    // The flag expected by the case picks the field to compare, so a reply of the wrong kind fails
    // here as well as above.
    EXPECT_EQ(c.ok ? reply.json : reply.error, c.expected) << c.command << " " << c.payload;
  }
  // The four cases of local_get_zone_frame_overlay went through the runner, including the three
  // with bad arguments. The unavailable command and those on local_open_path were answered without
  // it.
  EXPECT_EQ(h.async_tasks, 4);
}

TEST(Dispatcher, NonFiniteNumbersAnswerAsNull) {
  auto table = table_with_argument_handlers();
  // A sample whose readings went wrong still answers JSON the page can parse.
  table.set_handler("get_resource_stats", [](zc::Call&) -> zj::Value {
    zorvela::feeds::UsageFigures f;
    // One bad core among good ones: only its own entry may turn into null, and the list has to
    // keep its length.
    f.per_core_percent = {std::nanf(""), 50.0f};
    f.gpu = zorvela::feeds::GpuQuerySample{"card", std::numeric_limits<float>::infinity(), 1.0f, 2.0f, std::nanf("")};
    return zorvela::feeds::assemble_usage_reply(f);
  });
  // This handler returns the non-finite values directly, so turning them into null cannot depend
  // on assemble_usage_reply.
  table.set_handler("local_open_path", [](zc::Call&) -> zj::Value {
    return zj::Value::array({-std::numeric_limits<double>::infinity(), 0.5, std::nan("")});
  });
  Harness h(std::move(table));
  auto sample = h.call("get_resource_stats", "{}");
  ASSERT_TRUE(sample.ok) << sample.error;
  EXPECT_EQ(sample.json.find("NaN"), std::string::npos) << sample.json;
  EXPECT_EQ(sample.json.find("Infinity"), std::string::npos) << sample.json;
  // A strict read, which would refuse NaN or Infinity as number words if the reply still held
  // them.
  zj::Value parsed = zj::loads(sample.json, zj::ReadOptions{.allow_non_finite = false});
  EXPECT_EQ(parsed["per_core_percent"], zj::Value::array({nullptr, 50.0}));
  EXPECT_TRUE(parsed["cpu_percent"].is_null());
  EXPECT_TRUE(parsed["gpu_percent"].is_null());
  EXPECT_TRUE(parsed["gpu_temperature_c"].is_null());
  // Memory of 1 out of 2 gives 50 percent: the infinite load and the missing temperature beside it
  // do not spoil a good figure.
  EXPECT_EQ(parsed["gpu_memory_percent"], 50.0);
  EXPECT_EQ(h.call("local_open_path", "{}").json, "[null,0.5,null]");
}

TEST(Dispatcher, RawBytePayloadIsRefusedPerKey) {
  auto table = table_with_argument_handlers();
  // No runner is needed, as local_open_path is answered synchronously and got can be read right
  // after the dispatch.
  zc::Dispatcher d(std::move(table), {});
  BareApp app;
  zc::Reply got;
  zc::Invoke inv;
  inv.command = "local_open_path";
  // An empty payload stands for a call made with raw bytes. It differs from an empty object, which
  // would give the "missing required key" text.
  inv.payload.reset();
  inv.app = &app;
  inv.resolver = [&](zc::Reply r) { got = std::move(r); };
  d.dispatch_or_reject(std::move(inv));
  EXPECT_EQ(got.error,
            "invalid args `path` for command `local_open_path`: command local_open_path expected a value for key path "
            "but the IPC call used a bytes payload");
}

TEST(AppInfoCommands, VersionsAndComputeMode) {
  Harness h(zc::build_command_table());
  auto versions = h.call("platform_format_versions", "{}");
  ASSERT_TRUE(versions.ok);
  // Compared as text and not as parsed JSON, so the order of the keys is pinned along with the
  // values.
  EXPECT_EQ(versions.json,
            "{\"project_format_version\":\"1.0.0\",\"min_readable_project_format_version\":\"1.0.0\","
            "\"analysis_engine_contract_version\":\"1.0.0\",\"api_contract_version\":\"1.0.0\","
            "\"app_version\":\"0.1.10\"}");

  zorvela::testing::TempDir dir;
  // Nothing usable stored: the GPU only where a CUDA session can be made.
  const std::string fallback = zorvela::feeds::default_tracking_compute_mode(zorvela::feeds::cuda_device_usable());
  // A stored mode is trimmed and lowercased, and "cpu-only" counts as "cpu". The schemaVersion
  // must be there and be a whole number that is not negative, yet 7 is as good as 1. Text after
  // the object, an unknown mode such as "cuda", or a file that is not an object leads to the
  // default.
  struct Case {
    const char* content;  // nullptr: no file
    const char* mode;     // nullptr: this computer's default
  } cases[] = {{nullptr, nullptr},
               {"{\"schemaVersion\":1,\"mode\":\" CPU \\n\"}", "cpu"},
               {"{\"schemaVersion\":1,\"mode\":\"  Cpu-Only \"}", "cpu"},
               {"{\"schemaVersion\":7,\"mode\":\"cpu\"}", "cpu"},
               {"{\"mode\":\"cpu\"}", nullptr},
               {"{\"schemaVersion\":-1,\"mode\":\"cpu\"}", nullptr},
               {"{\"schemaVersion\":1.5,\"mode\":\"cpu\"}", nullptr},
               {"{\"schemaVersion\":1,\"mode\":\"cpu\"} {}", nullptr},
               {"{\"schemaVersion\":1,\"mode\":\"cuda\"}", nullptr},
               {"{\"schemaVersion\":1,\"mode\":\"gpu\"}", "gpu"},
               {"[1,2]", nullptr},
               {"not json", nullptr}};
  for (const auto& c : cases) {
    // Removed first so that a case without content means an absent file wherever it stands in the
    // table.
    std::filesystem::remove(dir / "tracking-compute.json");
    if (c.content) zorvela::testing::write_text(dir / "tracking-compute.json", c.content);
    EXPECT_EQ(zc::load_tracking_compute_mode(dir.path()), c.mode ? std::string(c.mode) : fallback)
        << (c.content ? c.content : "(none)");
  }
  // Both outcomes are asked for by argument, since one computer can only show one of them above.
  EXPECT_EQ(zorvela::feeds::default_tracking_compute_mode(true), "gpu");
  EXPECT_EQ(zorvela::feeds::default_tracking_compute_mode(false), "cpu");
}

TEST(AppInfoCommands, NoticesComeFromTheFirstReadableCandidate) {
  zorvela::testing::TempDir dir;
  auto a = dir / "a", b = dir / "b", c = dir / "c", d = dir / "d";
  for (auto& p : {a, b, c, d}) std::filesystem::create_directories(p);
  std::filesystem::create_directories(a / "THIRD_PARTY_NOTICES.txt");  // a folder: skipped
  // The byte FF makes this file invalid UTF-8, so it is passed over just as the folder in a is.
  zorvela::testing::write_text(b / "THIRD_PARTY_NOTICES.txt", "bad \xff utf8");
  zorvela::testing::write_text(c / "THIRD_PARTY_NOTICES.txt", "notices of c");
  zorvela::testing::write_text(d / "THIRD_PARTY_NOTICES.txt", "notices of d");
  // Both c and d are readable; the order of the list decides, not the contents.
  EXPECT_EQ(zc::read_third_party_notices({a, b, c, d}), "notices of c");
  // With no readable candidate the result is nullopt, not an empty text.
  EXPECT_EQ(zc::read_third_party_notices({a, b}), std::nullopt);

  Harness h(zc::build_command_table());
  // Set before the call, because the command asks the app for its resource folder when it runs.
  h.app.resource_ = d;
  auto reply = h.call("local_read_third_party_notices", "{}");
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.json, "\"notices of d\"");
}

// The program ships its notices beside itself, where the About page's command
// finds them, and they name every package bundled into the front end.
TEST(AppInfoCommands, TheProgramFolderHoldsTheNoticesOfWhatItBundles) {
  // Both paths in this test are macros set by the build, so it checks the notices and the package
  // list of the tree being built.
  const auto text = zc::read_third_party_notices({ZORVELA_TEST_PROGRAM_DIR});
  ASSERT_TRUE(text.has_value()) << ZORVELA_TEST_PROGRAM_DIR;
  const auto package = zj::loads(zorvela::testing::read_text(ZORVELA_TEST_FRONTEND_PACKAGE));
  ASSERT_TRUE(package.contains("dependencies"));
  for (const auto& [name, version] : package["dependencies"].items()) {
    std::string capitalised = name;
    // The notices may write a name with a capital, as "React" for "react", so both spellings
    // count. The cast to unsigned char is needed because toupper is undefined for negative values.
    capitalised[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(capitalised[0])));
    EXPECT_TRUE(text->find(name) != std::string::npos || text->find(capitalised) != std::string::npos) << name;
  }
}

}  // namespace
