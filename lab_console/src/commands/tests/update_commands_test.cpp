// The two update commands through the dispatcher against a release served
// over HTTPS from 127.0.0.1; the helper launch is recorded, never run, and the
// exit goes to the test's application handle.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "../../portable_update/tests/update_fixtures.h"
#include "app/identity.h"
#include "command_harness.h"
#include "commands/update_commands.h"
#include "portable_update/versions.h"
#include "scenario_registry/registry.h"
#include "testing/scoped_env.h"
#include "testing/support.h"

namespace zc = zorvela::commands;
namespace zj = zorvela::json;
namespace zu = zorvela::update;
namespace fsys = std::filesystem;
using namespace zorvela::commands::testing;
using namespace zorvela::update::testing;
using zorvela::testing::ScopedEnv;
using zorvela::testing::TempDir;

namespace {

// Has to compare newer than zu::desktop_version(), or the updates that should succeed would be
// refused as not newer.
const std::string kVersion = "99.0.0";

// Counts the exits a command schedules instead of ending the test process. The counter is atomic
// because commands run on the dispatcher's threads while the test thread reads it.
class ExitCountingApp : public FakeApp {
 public:
  void schedule_exit() override { ++exits; }
  std::atomic<int> exits{0};
};

// Returns at once with a future; the reply arrives when the command calls the resolver from its
// own thread. The promise is shared with the resolver because it must outlive this function. A
// promise takes one value, so a command that answered twice would throw in set_value.
std::future<zc::Reply> dispatch(const zc::Dispatcher& dispatcher, const std::string& command, const zj::Value& payload,
                                zc::AppHandle* app) {
  auto answer = std::make_shared<std::promise<zc::Reply>>();
  auto future = answer->get_future();
  zc::Invoke invoke;
  invoke.command = command;
  invoke.payload = payload;
  invoke.app = app;
  invoke.resolver = [answer](zc::Reply r) { answer->set_value(std::move(r)); };
  dispatcher.dispatch_or_reject(std::move(invoke));
  return future;
}

// Gives each test its own data folder, program folder, signing key and HTTPS server. The server is
// declared after tmp and so is destroyed before the folder it serves from.
struct UpdateCommands : ::testing::Test {
  TempDir tmp;
  ScopedEnv env;
  ReleaseKey key;
  fsys::path docroot = tmp / "www";
  fsys::path requests = tmp / "requests.log";
  fsys::path app_folder = tmp / "app";
  std::unique_ptr<HttpsServer> server;
  // Each command gets a detached thread, which is what lets two of them overlap. Nothing joins
  // these threads, so a test must collect the reply of each command it starts: the launch callback
  // uses this fixture.
  zc::Dispatcher dispatcher{zc::build_command_table(), [](std::function<void()> task) { std::thread(task).detach(); }};
  ExitCountingApp app;
  std::mutex lock;
  int launched = 0;
  std::function<void()> on_launch;

  // The server must exist before overrides() runs, because the settings take its CA file.
  void SetUp() override {
    fsys::create_directories(docroot / "downloads" / "zorvela-vision");
    fsys::create_directories(app_folder);
    zorvela::testing::write_text(app_folder / "lab_console", "old");
    env.set("XDG_DATA_HOME", (tmp / "data").string());
    server = std::make_unique<HttpsServer>(docroot, requests);
    overrides();
  }
  // The installed launch callback captures this fixture, so it must be removed before the fixture
  // is destroyed.
  void TearDown() override { zc::set_update_overrides_for_testing(std::nullopt); }

  // Installing the overrides also makes the commands forget an update they have staged, so tests
  // call this again to stand for a newly started process.
  void overrides() {
    zc::UpdateOverrides o;
    o.settings = {key.public_base64(), {"localhost"}, server->ca_file()};
    o.executable = app_folder / "lab_console";
    // The hook runs before the lock is taken, so a test may block in it without holding the mutex.
    // The count rises after the hook has returned.
    o.launch_helper = [this](const zu::PortableApplyPlan&) {
      if (on_launch) on_launch();
      std::lock_guard<std::mutex> hold(lock);
      ++launched;
    };
    zc::set_update_overrides_for_testing(std::move(o));
  }
  std::string url(const std::string& file, const std::string& scheme = "https", const std::string& host = "localhost") {
    return scheme + "://" + host + ":" + std::to_string(server->port()) + "/downloads/zorvela-vision/" + file;
  }
  // Publishes a release archive for version and answers its request record.
  zj::Value publish(const std::string& version) {
    const auto archive = make_zip(release_entries(version, {{"lab_console", "new " + version}}));
    zorvela::testing::write_text(docroot / "downloads" / "zorvela-vision" / zu::portable_archive_name(version),
                                 archive);
    // The signature covers the hex text of the digest, not the archive bytes, so the letter case
    // of that text matters.
    const auto digest = zorvela::sha256_hex(archive);
    return {{"download_url", url(zu::portable_archive_name(version))},
            {"version", version},
            {"checksum_sha256", digest},
            {"signature", key.sign_base64(digest)}};
  }
  // Blocks until the command has replied. A test that needs two commands at once starts the first
  // with dispatch() instead.
  zc::Reply call(const std::string& command, const zj::Value& request) {
    return dispatch(dispatcher, command, {{"request", request}}, &app).get();
  }
  // The server's log holds one line per request, so newlines are counted; a log that does not
  // exist yet means no request.
  std::size_t requests_seen() {
    if (!fsys::exists(requests)) return 0;
    const auto text = zorvela::testing::read_text(requests);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
};

TEST_F(UpdateCommands, RefusalsComeBeforeAnyRequestReachesTheServer) {
  // The files for both versions and the installer are really on the server, so a refusal cannot be
  // blamed on a missing download.
  const zj::Value good = publish(kVersion);
  publish(zu::desktop_version());
  zorvela::testing::write_text(docroot / "downloads" / "zorvela-vision" / zu::installer_name(kVersion), "setup");
  struct Case {
    // Changes a fresh copy of the good record. The expected text shows which check answered first:
    // the last case leaves a signature that no longer fits "abc", yet the checksum format is what
    // gets reported.
    std::function<void(zj::Value&)> change;
    std::string text;
  } cases[] = {
      {[&](zj::Value& r) { r["download_url"] = url(zu::portable_archive_name(kVersion), "http"); },
       "Updates must be downloaded over HTTPS."},
      {[&](zj::Value& r) { r = publish(zu::desktop_version()); },
       "The staged update must be newer than this Desktop version."},
      {[&](zj::Value& r) {
         r["download_url"] = url(zu::installer_name(kVersion));
         r["artifact_type"] = "portable_zip";
       },
       "The update artifact type does not match its URL."},
      {[&](zj::Value& r) {
         // Signs the upper-case spelling while the record keeps the lower-case one. Both name the
         // same digest, but the signed text differs, so the signature must fail.
         std::string upper = r["checksum_sha256"].get<std::string>();
         for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         r["signature"] = key.sign_base64(upper);
       },
       "The update signature does not match this Zorvela release."},
      {[&](zj::Value& r) { r["download_url"] = url(zu::portable_archive_name(kVersion), "https", "127.0.0.1"); },
       "The update URL is not hosted by a trusted Zorvela Dariza service."},
      {[&](zj::Value& r) { r["checksum_sha256"] = "abc"; }, "The update checksum is invalid."},
  };
  for (const char* command : {"local_apply_desktop_update", "local_apply_portable_update"}) {
    for (const auto& c : cases) {
      zj::Value r = good;
      c.change(r);
      EXPECT_EQ(failure(call(command, r)), c.text) << command;
    }
    // A record without its signature is an argument error that names the field.
    zj::Value unsigned_request = good;
    unsigned_request.erase("signature");
    const auto text = failure(call(command, unsigned_request));
    EXPECT_NE(text.find("signature"), std::string::npos) << text;
    EXPECT_NE(text.find(command), std::string::npos) << text;
    // An empty payload fails one level higher, naming the missing request argument itself.
    EXPECT_NE(failure(dispatch(dispatcher, command, zj::Value::object(), &app).get()).find("request"),
              std::string::npos);
  }
  // After all the refusals under both command names there is no request, launch or exit, and the
  // updates cache folder has not been created either.
  EXPECT_EQ(requests_seen(), 0u);
  EXPECT_EQ(launched, 0);
  EXPECT_EQ(app.exits, 0);
  EXPECT_FALSE(fsys::exists(tmp / "data" / "Zorvela" / "Dariza" / "cache" / "updates"));
}

TEST_F(UpdateCommands, OneUpdateStagesOnceAndBothNamesAnswerAlike) {
  const zj::Value request = publish(kVersion);
  const zj::Value first = ok(call("local_apply_desktop_update", request));
  EXPECT_EQ(first["version"], kVersion);
  EXPECT_EQ(first["restart_scheduled"], true);
  EXPECT_EQ(first["artifact_type"], "portable_zip");
  // The reply keeps the order in which its fields were written: sorted by name, artifact_type
  // would come before version.
  EXPECT_EQ(first.begin().key(), "version");
  EXPECT_EQ(requests_seen(), 1u);
  // Read straight after the reply, so the launch and the exit must both have happened before the
  // command answered.
  EXPECT_EQ(launched, 1);
  EXPECT_EQ(app.exits, 1);

  // Staged and about to exit: a further call does nothing at all.
  EXPECT_EQ(failure(call("local_apply_portable_update", request)),
            "An update is already staged; Zorvela Dariza is restarting to apply it.");
  EXPECT_EQ(requests_seen(), 1u);
  EXPECT_EQ(launched, 1);
  EXPECT_EQ(app.exits, 1);

  // A fresh process (the test's reset) gets the same reply from the other name.
  overrides();
  EXPECT_EQ(ok(call("local_apply_portable_update", request)), first);
  EXPECT_EQ(app.exits, 2);
  // The program folder itself is untouched until the helper runs.
  EXPECT_EQ(zorvela::testing::read_text(app_folder / "lab_console"), "old");
}

TEST_F(UpdateCommands, ASecondCallWhileOneRunsIsRefused) {
  const zj::Value request = publish(kVersion);
  // entered reports that the worker has reached the helper launch; release keeps it there, with
  // the update still unfinished.
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  on_launch = [&] {
    entered.set_value();
    released.wait();
  };
  auto running = dispatch(dispatcher, "local_apply_portable_update", {{"request", request}}, &app);
  // Without this wait the next call could get in first and become the running update itself.
  entered.get_future().wait();
  EXPECT_EQ(failure(call("local_apply_desktop_update", request)),
            "Another update is already being downloaded and staged.");
  EXPECT_EQ(failure(call("local_apply_portable_update", request)),
            "Another update is already being downloaded and staged.");
  // Must come before running.get(), which would otherwise wait forever on a worker that is itself
  // waiting for release.
  release.set_value();
  EXPECT_EQ(ok(running.get())["restart_scheduled"], true);
  EXPECT_EQ(requests_seen(), 1u);
  EXPECT_EQ(launched, 1);
  EXPECT_EQ(app.exits, 1);

  // A failed update leaves the way open for the next one.
  overrides();
  // The old hook would call set_value on entered a second time, which throws.
  on_launch = nullptr;
  zj::Value wrong = request;
  // The wrong digest is properly signed, so the record passes the checks made beforehand and fails
  // once the downloaded archive is hashed.
  wrong["checksum_sha256"] = zorvela::sha256_hex("something else");
  wrong["signature"] = key.sign_base64(wrong["checksum_sha256"].get<std::string>());
  EXPECT_EQ(failure(call("local_apply_desktop_update", wrong)),
            "The downloaded update checksum does not match the signed release.");
  EXPECT_EQ(ok(call("local_apply_desktop_update", request))["version"], kVersion);
  // One exit from the first update and one from the last; the failed one in between adds none.
  EXPECT_EQ(app.exits, 2);
}

// The maker signs releases and the scenario registry with one key, and serves
// both from one download server: the build settles each once.
TEST(ReleaseTrust, UpdatesAndTheScenarioRegistryTrustOneKeyAndOneServer) {
  // Compares the built-in defaults, not the fixture's test key and localhost, so changing the key
  // or host list on one side alone fails here.
  const auto update = zu::default_update_settings();
  const zorvela::scenario::RegistrySettings registry;
  EXPECT_EQ(update.verification_key, registry.verifying_key);
  EXPECT_EQ(update.hosts, registry.hosts);
  // One release version: the one the project manifests and the About page
  // name is the one updates and scenario packages are compared with.
  EXPECT_EQ(std::string(zorvela::app::kAppVersion), zu::desktop_version());
  EXPECT_EQ(zorvela::app::kAppVersion, zorvela::scenario::desktop_version());
}

}  // namespace
