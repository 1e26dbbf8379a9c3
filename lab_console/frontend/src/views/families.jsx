import { t } from "../i18n.js";
import { StreamsView } from "./Streams.jsx";
import { WorkersView } from "./Workers.jsx";
import { ScenariosView } from "./Scenarios.jsx";
import { AssistantView } from "./Assistant.jsx";
import { ToolsView } from "./Tools.jsx";
import { SettingsView, SETTINGS_MENU } from "./Settings.jsx";

// The views of cameras, workers, packages, the assistant, outside tools and
// settings, beside the project views.
export const FAMILY_VIEWS = [
  ["streams", "app.streams", StreamsView],
  ["workers", "app.workers", WorkersView],
  ["scenarios", "app.scenarios", ScenariosView],
  ["assistant", "app.assistant", AssistantView],
  ["tools", "app.tools", ToolsView],
  ["settings", "app.settings", SettingsView],
];

// Native menu items that open one of these views.
export const FAMILY_MENU = {
  "vision:scenarios": "scenarios",
  ...Object.fromEntries(Object.keys(SETTINGS_MENU).map((id) => [id, "settings"])),
};

export function familyNav() {
  return FAMILY_VIEWS.map(([id, key]) => [id, t(key)]);
}

export function FamilyView({ view, project, menu }) {
  const found = FAMILY_VIEWS.find(([id]) => id === view);
  if (!found) return null;
  const View = found[2];
  return <View project={project} menu={menu} />;
}
