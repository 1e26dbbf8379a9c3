#pragma once
// The native menu's texts and its fixed tree of items.
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "records/codec.h"

namespace zorvela::shell {

struct NativeMenuLabels {
  std::string home, goHome, file, newProject, openProject, recentProjects, closeProject, settings, applicationSettings,
      help, welcome, documentation, privacy, viewLicense, setUpTracking, checkUpdates, about, account, signIn,
      serverCloud, scenarioRegistry;
};

// The record's 21 fields in declaration order: name, dictionary key, member.
struct LabelField {
  const char* name;
  const char* dictionary_key;
  std::string NativeMenuLabels::*member;
};
const std::vector<LabelField>& label_fields();

// The English labels from a dictionary text; a key that is absent or holds no
// string gives the key itself. A dictionary that is no JSON is fatal.
NativeMenuLabels menu_locale_labels(std::string_view dictionary);
// From the compiled-in English dictionary.
NativeMenuLabels menu_locale_labels();

struct MenuItemSpec {
  std::string id;
  std::string text;
};
struct SubmenuSpec {
  std::string text;
  std::vector<MenuItemSpec> items;
};
// Home, File, Settings, Help, Account with their sixteen items.
std::vector<SubmenuSpec> native_menu_model(const NativeMenuLabels& labels);

// The "menu-event" payload: the item id as one JSON string.
std::string menu_event_payload(std::string_view id);

}  // namespace zorvela::shell

namespace zorvela::records {
// JSON form: an object by field name, or an array of the 21 texts in order.
template <>
struct RecordTraits<shell::NativeMenuLabels> {
  using L = shell::NativeMenuLabels;
  static constexpr std::string_view name = "NativeMenuLabels";
  static constexpr auto fields =
      std::make_tuple(field("home", &L::home), field("goHome", &L::goHome), field("file", &L::file),
                      field("newProject", &L::newProject), field("openProject", &L::openProject),
                      field("recentProjects", &L::recentProjects), field("closeProject", &L::closeProject),
                      field("settings", &L::settings), field("applicationSettings", &L::applicationSettings),
                      field("help", &L::help), field("welcome", &L::welcome), field("documentation", &L::documentation),
                      field("privacy", &L::privacy), field("viewLicense", &L::viewLicense),
                      field("setUpTracking", &L::setUpTracking), field("checkUpdates", &L::checkUpdates),
                      field("about", &L::about), field("account", &L::account), field("signIn", &L::signIn),
                      field("serverCloud", &L::serverCloud), field("scenarioRegistry", &L::scenarioRegistry));
};
}  // namespace zorvela::records
