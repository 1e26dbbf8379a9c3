#pragma once
// The native menu's texts and its fixed tree of items.
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace zorvela::shell {

struct NativeMenuLabels {
  std::string home, goHome, file, newProject, openProject, recentProjects, closeProject, settings,
      applicationSettings, help, welcome, documentation, privacy, viewLicense, setUpTracking, checkUpdates, about,
      account, signIn, serverCloud, scenarioRegistry;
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

// JSON form (object by field name, or an array of 21 strings); throws
// commands::DecodeError with the reader's message.
void decode_value(const json::Value& v, NativeMenuLabels& out);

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
