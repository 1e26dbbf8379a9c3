// Cameras in the window: a test camera behind index 0 and one that goes away
// behind index 1, through the real capture feed, recorder and frame relay.
#include "family_session.h"

namespace family {
namespace {

TEST(FamilyViews, StreamsRecordingPreviewAndAVanishingCamera) {
  zt::TempDir rig;
  const stdfs::path clip = rig / "tank.avi";
  write_clip(clip, 60);
  zt::write_text(
      rig / "rig.json",
      zj::dumps(zj::Value{{"cameras",
                           {{"0", {{"clip", clip.string()}, {"paced", true}, {"loop", true}, {"label", "Tank camera"}}},
                            {"1", {{"clip", clip.string()}, {"paced", true}, {"unplug_after_reads", 15}}}}}}));
  zt::VirtualDisplay display;
  Window w(display, {{"ZORVELA_TEST_CAMERA_RIG", (rig / "rig.json").string()}});
  const auto ids = make_project(w, "Cameras");

  w.press("[data-nav=streams]");
  ASSERT_TRUE(w.shown("#cameras-list[data-done='1']", 60s)) << w.body();
  const std::string cameras = w.text_of("#cameras-list");
  ASSERT_TRUE(w.shown("#pick-group option"));

  // A stream on the test camera: it streams, its preview and figures show.
  w.fill("#stream-name", "Top view");
  w.press("#stream-create");
  ASSERT_TRUE(w.shown("#stream-list .stream")) << w.body();
  const std::string row = "#stream-list .stream[data-stream-name=\"Top view\"]";
  w.press(row + " [data-act=stream-start]");
  ASSERT_TRUE(w.shown(row + "[data-status=streaming]", 60s)) << w.body();
  EXPECT_TRUE(w.wait_for("(() => { const i = document.querySelector('" + row +
                             " img.stream-preview'); return i && i.naturalWidth > 0; })()",
                         60s) == true)
      << w.body();

  // Recording: started, then stopped; the stop's answer names the registered video.
  w.press(row + " [data-act=recording-start]");
  ASSERT_TRUE(w.shown(row + "[data-recording=recording]", 60s)) << w.body();
  EXPECT_NE(w.text_of(row + " [data-key=recording_state]"), "");
  ASSERT_TRUE(
      w.wait_for("Number((document.querySelector('" + row + " [data-key=recorded_frames]') || {}).innerText) > 5",
                 60s) == true)
      << w.body();
  w.press(row + " [data-act=recording-stop]");
  ASSERT_TRUE(w.shown(row + " .outcome[data-done='1'] [data-key=videoId]", 150s)) << w.body();
  const std::string video_id = w.text_of(row + " .outcome [data-key=videoId]");
  const zj::Value videos = w.call("local_list_videos", {{"projectId", ids.project}, {"groupId", ids.group}});
  ASSERT_EQ(videos.size(), 1u);
  EXPECT_EQ(videos[0]["id"], video_id);
  EXPECT_TRUE(w.shown("#resource-stats", 30s));
  w.screenshot("streams-recorded", row);

  // The local frame relay's preview of the same camera: frames arrive with their numbers.
  w.press("#relay-start");
  ASSERT_TRUE(w.wait_for("(() => { const i = document.getElementById('relay-frame'); return i && i.complete && "
                         "i.naturalWidth === 320; })()",
                         60s) == true)
      << w.body();
  EXPECT_TRUE(w.wait_for("Number(document.getElementById('relay-frame').dataset.frame) > 2", 30s) == true);
  w.screenshot("streams-relay-preview", "#relay");
  w.press("#relay-stop");

  // The second camera goes away after a few frames: its stream says so in the feed's words.
  w.fill("#stream-camera", "1");
  w.fill("#stream-name", "Side view");
  w.press("#stream-create");
  const std::string second = "#stream-list .stream[data-stream-name=\"Side view\"]";
  ASSERT_TRUE(w.shown(second)) << w.body();
  w.press(second + " [data-act=stream-start]");
  const zj::Value gone =
      w.wait_for("(() => { const r = document.querySelector('" + second +
                     "'); if (!r) return null;"
                     " const e = r.querySelector('[data-key=error]') || r.querySelector('.notice-error');"
                     " const c = r.querySelector('[data-key=camera_connection_state]');"
                     " return e && e.innerText ? e.innerText : (c && c.innerText !== 'connected' && c.innerText !== '' "
                     "? c.innerText : null); })()",
                 120s);
  ASSERT_TRUE(gone.is_string()) << w.body();
  const zj::Value listed = w.call("local_list_streams", zj::Value::object());
  std::string said;
  for (const auto& r : listed)
    if (r["name"] == "Side view")
      said = r["error"].is_string() ? r["error"].get<std::string>() : r["camera_connection_state"].get<std::string>();
  EXPECT_EQ(gone, said) << zj::dumps(listed);
  w.screenshot("streams-camera-gone", second);
  // The first stream and its recording are untouched.
  EXPECT_EQ(w.call("local_list_videos", {{"projectId", ids.project}, {"groupId", ids.group}}).size(), 1u);
  EXPECT_TRUE(w.shown(row + "[data-status=streaming]"));

  // A multi-view take saved, listed and deleted.
  ASSERT_TRUE(w.wait_for("document.getElementById('take-json').value.includes('takeId')") == true);
  // The outline holds the flash regions where the offset estimate reads them.
  EXPECT_TRUE(w.wait_for("JSON.parse(document.getElementById('take-json').value).sync"
                         ".flashRoiByCameraId['cam-b'].width === 32") == true);
  w.press("#take-save");
  ASSERT_TRUE(w.shown("#take-list [data-take-id]")) << w.body();
  w.press("#take-list [data-act=take-delete]");
  EXPECT_TRUE(w.wait_for("document.querySelectorAll('#take-list [data-take-id]').length === 0") == true);

  for (const char* name : {"Top view", "Side view"})
    for (const auto& r : w.call("local_list_streams", zj::Value::object()))
      if (r["name"] == name) w.call("local_delete_stream", {{"streamId", r["id"]}});
  (void)cameras;
  EXPECT_EQ(w.violations(), zj::Value::array());
}

}  // namespace
}  // namespace family
