/*
 * Turns the English UI dictionary into the labels of the native menu, and the labels into its
 * submenus and items. label_fields ties each dictionary key to a member of NativeMenuLabels;
 * menu_locale_labels walks that table to fill the struct, and native_menu_model arranges the
 * result. The item ids are fixed and independent of the dictionary, so a changed text leaves them
 * as they are.
 */
#include "main/menu.h"

#include <algorithm>

#include "main/assets.h"
#include "main/crash_log.h"

namespace zorvela::shell {

const std::vector<LabelField>& label_fields() {
  using L = NativeMenuLabels;
  // The middle string is the key looked up. A label member without a row here is not filled by
  // menu_locale_labels.
  static const std::vector<LabelField> f = {
      {"home", "menu.home", &L::home},
      {"goHome", "menu.goHome", &L::goHome},
      {"file", "menu.file", &L::file},
      {"newProject", "menu.newProject", &L::newProject},
      {"openProject", "menu.openProject", &L::openProject},
      {"recentProjects", "menu.recentProjects", &L::recentProjects},
      {"closeProject", "menu.closeProject", &L::closeProject},
      {"settings", "menu.settings", &L::settings},
      {"applicationSettings", "menu.applicationSettings", &L::applicationSettings},
      {"help", "menu.help", &L::help},
      {"welcome", "menu.welcome", &L::welcome},
      {"documentation", "menu.documentation", &L::documentation},
      {"privacy", "menu.privacy", &L::privacy},
      {"viewLicense", "menu.viewLicense", &L::viewLicense},
      {"setUpTracking", "menu.setUpTracking", &L::setUpTracking},
      {"checkUpdates", "menu.checkUpdates", &L::checkUpdates},
      {"about", "menu.about", &L::about},
      {"account", "menu.account", &L::account},
      {"signIn", "cloud-integration.sign.in.or.create.account", &L::signIn},
      {"serverCloud", "menu.serverCloud", &L::serverCloud},
      {"scenarioRegistry", "menu.scenarioRegistry", &L::scenarioRegistry},
  };
  return f;
}

NativeMenuLabels menu_locale_labels(std::string_view dictionary) {
  json::Value dict;
  try {
    dict = json::loads(dictionary, json::ReadOptions{false, false, false});
  } catch (const json::ParseError&) {
    // A dictionary that does not parse is treated as a broken program, not as a missing
    // translation.
    panic("English UI dictionary must be valid JSON");
  }
  NativeMenuLabels labels;
  for (const auto& f : label_fields()) {
    std::string& out = labels.*f.member;
    // The key itself stands in first, so a missing or non-string entry shows up as its key:
    // without "menu.file" the label reads "menu.file". A dictionary that is valid JSON but no
    // object leaves every label that way.
    out = f.dictionary_key;
    if (dict.is_object()) {
      auto it = dict.find(f.dictionary_key);
      if (it != dict.end() && it->is_string()) out = it->get<std::string>();
    }
  }
  return labels;
}

NativeMenuLabels menu_locale_labels() { return menu_locale_labels(en_ui_dictionary()); }

// Each inner pair is an item's id and its label. Order here is the order in the returned model,
// for submenus and items alike.
std::vector<SubmenuSpec> native_menu_model(const NativeMenuLabels& l) {
  return {
      {l.home, {{"home", l.goHome}}},
      {l.file,
       {{"file:new", l.newProject},
        {"file:open", l.openProject},
        {"file:recent", l.recentProjects},
        {"file:close", l.closeProject}}},
      {l.settings, {{"vision:scenarios", l.scenarioRegistry}, {"settings", l.applicationSettings}}},
      {l.help,
       {{"help:welcome", l.welcome},
        {"help:docs", l.documentation},
        {"help:privacy", l.privacy},
        {"help:license", l.viewLicense},
        {"help:tracking-setup", l.setUpTracking},
        {"help:check-updates", l.checkUpdates},
        {"help:about", l.about}}},
      {l.account, {{"account", l.signIn}, {"account:cloud", l.serverCloud}}},
  };
}

// The payload is a JSON string, quotes included: the id file:open becomes "file:open" in quotes.
std::string menu_event_payload(std::string_view id) { return json::quote(id, false); }

}  // namespace zorvela::shell
