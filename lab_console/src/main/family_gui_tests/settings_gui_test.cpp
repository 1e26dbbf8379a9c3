// Settings and information in the window: every menu item of the native menu
// that has a view opens it; the compute mode, the cloud session and API token
// (stored, never shown back), the application's versions, and an update from
// a picked release description whose checksum is bad.
#include "family_session.h"

namespace family {
namespace {

TEST(FamilyViews, SettingsMenuItemsSecretsAndARefusedUpdate) {
  zt::VirtualDisplay display;
  Window w(display);
  auto& wd = w.wd();
  make_project(w, "Settings");

  const std::pair<const char*, const char*> items[] = {
      {"settings", "general"},       {"account", "account"},
      {"account:cloud", "cloud"},    {"help:docs", "documents"},
      {"help:privacy", "documents"}, {"help:license", "about"},
      {"help:about", "about"},       {"help:check-updates", "updates"},
  };
  for (const auto& [id, tab] : items) {
    SCOPED_TRACE(id);
    w.press("[data-nav=projects]");
    w.menu(id);
    EXPECT_TRUE(w.shown(std::string("#settings-view[data-tab=") + tab + "]")) << w.body();
  }
  // The same item again, with another page of the settings showing.
  w.press("[data-settings-tab=audit]");
  ASSERT_TRUE(w.shown("#settings-view[data-tab=audit]"));
  w.menu("help:check-updates");
  EXPECT_TRUE(w.shown("#settings-view[data-tab=updates]"));
  w.menu("vision:scenarios");
  EXPECT_TRUE(w.shown("#scenarios-view"));

  // The compute mode, as the command reads it back.
  w.menu("settings");
  ASSERT_TRUE(w.shown("#compute-mode-value"));
  w.press("#compute-cpu");
  EXPECT_TRUE(w.shown("#compute-mode-value[data-mode=cpu]"));
  EXPECT_EQ(w.text_of("#compute-mode-value"), "Tracking runs on: cpu");
  ASSERT_TRUE(w.shown("#python-env-status[data-done='1']", 60s));
  ASSERT_TRUE(w.shown("#media-toolchain-status[data-done='1']", 60s));
  w.screenshot("settings-general");

  // A cloud session and an API token go to the keyring; the page only says they are there.
  const std::string access = "access-" + std::string(24, 'q'), token = "token-" + std::string(24, 'z');
  w.menu("account");
  ASSERT_TRUE(w.shown("#cloud-session-stored[data-stored='0']")) << w.body();
  w.fill("#cloud-access-token", access);
  w.fill("#cloud-refresh-token", "refresh-1");
  w.press("#cloud-session-save");
  ASSERT_TRUE(w.shown("#cloud-session-stored[data-stored='1']")) << w.body();
  EXPECT_EQ(w.call("local_auth_session_get", zj::Value::object())["accessToken"], access);
  w.menu("account:cloud");
  ASSERT_TRUE(w.shown("#api-token-stored[data-stored='0']")) << w.body();
  w.fill("#api-token-value", token);
  w.press("#api-token-save");
  ASSERT_TRUE(w.shown("#api-token-stored[data-stored='1']")) << w.body();
  EXPECT_TRUE(w.shown("#cloud-binding-none"));
  const std::string html = wd.execute("return document.documentElement.outerHTML").get<std::string>();
  EXPECT_EQ(html.find(token), std::string::npos);
  w.menu("account");
  ASSERT_TRUE(w.shown("#cloud-session-stored"));
  EXPECT_EQ(wd.execute("return document.documentElement.outerHTML").get<std::string>().find(access), std::string::npos);
  w.press("#cloud-session-clear");
  EXPECT_TRUE(w.shown("#cloud-session-stored[data-stored='0']"));

  // The application's own versions.
  w.menu("help:about");
  ASSERT_TRUE(w.shown("#about-versions [data-key=app_version]"));
  EXPECT_EQ(w.text_of("#about-versions [data-key=app_version]"),
            w.call("platform_format_versions", zj::Value::object())["app_version"]);
  EXPECT_TRUE(w.shown("#agent-bus-instances[data-done='1']"));

  // A release description with a checksum that is no digest: refused before any download, nothing staged.
  const stdfs::path description = w.home() / "release.json";
  zt::write_text(
      description,
      zj::dumps(zj::Value{
          {"version", "99.0.0"},
          {"download_url",
           "https://downloads.zorvela.example/downloads/zorvela-vision/zorvela-dariza-99.0.0-linux-portable.zip"},
          {"checksum_sha256", "abc"},
          {"signature", "AAAA"}}));
  zt::write_text(w.answer_file(), description.string() + "\n");
  w.menu("help:check-updates");
  w.press("#update-pick");
  ASSERT_TRUE(w.shown("#update-description [data-key=checksum_sha256]")) << w.body();
  EXPECT_EQ(w.text_of("#update-file"), description.string());
  w.press("#update-apply");
  EXPECT_EQ(w.text_of("#update-outcome .notice-error", 60s), "The update checksum is invalid.") << w.body();
  w.screenshot("settings-update-refused");
  EXPECT_FALSE(stdfs::exists(w.home() / "data" / "Zorvela" / "Dariza" / "cache" / "updates"));
  // The refusal leaves the command free for the next description.
  w.press("#update-apply-portable");
  EXPECT_TRUE(
      w.wait_for("document.querySelector('#update-outcome .notice-error') && document.querySelector('#update-outcome "
                 ".notice-error').innerText === 'The update checksum is invalid.'",
                 60s) == true);
}

}  // namespace
}  // namespace family
