// A LAN worker on 127.0.0.1 paired from the window: a wrong code is refused in
// the worker's words and leaves nothing behind; the right one pins the
// worker's certificate, and a tracking job goes there and its track comes back.
#include "family_session.h"

namespace family {
namespace {

TEST(FamilyViews, WorkersPairMeasureSendAndFetch) {
  zt::WnetWorkerProcess worker(ZORVELA_TEST_TRACK_WORKER);
  ASSERT_TRUE(worker.start()) << worker.log();
  zt::VirtualDisplay display;
  Window w(display);
  auto& wd = w.wd();
  const auto ids = make_project(w, "Network");
  const stdfs::path clip = w.home() / "clips" / "net.avi";
  stdfs::create_directories(clip.parent_path());
  write_clip(clip);
  w.call("local_import_videos",
         {{"projectId", ids.project}, {"groupId", ids.group}, {"sourcePaths", zj::Value::array({clip.string()})}});

  w.press("[data-nav=workers]");
  // A local worker's Start says what it needs while it cannot start, and
  // beside it what a started worker does: it outlives the window and the
  // network reaches it.
  EXPECT_EQ(w.text_of("#managed-needs"), "Give the worker a name and a port (1024 or higher) to start it.");
  EXPECT_EQ(wd.execute("return document.getElementById('managed-start').disabled"), true);
  EXPECT_EQ(w.text_of("#managed-reach")
                .rfind("A local worker keeps running after this program closes, until it is stopped here, "
                       "and listens on every network interface of this computer",
                       0),
            0u)
      << w.text_of("#managed-reach");
  w.fill("#managed-name", "bench");
  w.fill("#managed-port", "47001");
  EXPECT_EQ(w.wait_for("document.getElementById('managed-needs') === null && "
                       "!document.getElementById('managed-start').disabled ? 'yes' : ''"),
            "yes");
  wd.execute("document.getElementById('managed-workers').scrollIntoView(); return true;");
  w.screenshot("workers-managed-start");
  w.fill("#wnet-address", worker.address());
  w.press("#wnet-probe");
  ASSERT_TRUE(w.shown("#wnet-probe-result[data-done='1']", 60s));

  // A code whose phrase is wrong: the worker's refusal, and no worker kept.
  const std::string code = worker.connection_code();
  const std::string wrong = std::string(code.rfind('.'), 'x') + code.substr(code.rfind('.'));
  w.fill("#wnet-code", wrong);
  w.press("#wnet-pair-button");
  EXPECT_EQ(w.text_of("#wnet-paired .notice-error", 60s), "pairing phrase is invalid") << w.body();
  EXPECT_EQ(wd.execute("return document.querySelectorAll('#wnet-worker-list .worker').length"), 0);
  w.screenshot("workers-wrong-code");

  w.fill("#wnet-code", code);
  w.press("#wnet-pair-button");
  ASSERT_TRUE(w.shown("#wnet-paired-value [data-key=certificateSha256]", 60s)) << w.body();
  EXPECT_EQ(w.text_of("#wnet-paired-value [data-key=certificateSha256]"), worker.fingerprint());
  EXPECT_EQ(w.text_of("#wnet-paired-value [data-key=workerInstanceId]"), worker.instance_id());
  const std::string item = "#wnet-worker-list .worker[data-worker-id=\"" + worker.instance_id() + "\"]";
  ASSERT_TRUE(w.shown(item));

  // The measured link.
  w.press(item + " [data-act=wnet-measure]");
  ASSERT_TRUE(w.shown(item + " .outcome[data-done='1']", 90s));
  EXPECT_EQ(wd.execute("return document.querySelector('" + item + " .outcome .notice-error') === null"), true)
      << w.body();

  // A job sent there runs to its end; its track is fetched into the project.
  ASSERT_TRUE(w.shown(item + " #wnet-video option"));
  w.fill(item + " #wnet-task", R"({"fake": "ok"})");
  w.press(item + " #wnet-send-button");
  ASSERT_TRUE(w.shown(item + " #wnet-job[data-status=succeeded]", 120s)) << w.body() << worker.log();
  ASSERT_TRUE(w.shown(item + " [data-act=wnet-import]"));
  w.screenshot("workers-job-succeeded");
  w.press(item + " [data-act=wnet-import]");
  ASSERT_TRUE(w.shown(item + " #wnet-imported[data-done='1']", 60s));
  const std::string track = w.text_of(item + " #wnet-imported");
  const stdfs::path tracks = stdfs::path(ZORVELA_TEST_RUNTIME_ROOT) / "tracks" / ids.project;
  EXPECT_NE(track.find(tracks.string()), std::string::npos) << track << w.body();
  EXPECT_TRUE(stdfs::exists(tracks)) << track;
  std::error_code ec;
  stdfs::remove_all(tracks, ec);
}

}  // namespace
}  // namespace family
