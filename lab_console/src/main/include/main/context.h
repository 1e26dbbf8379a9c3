#pragma once
// The fixed description of the program that the shell needs before it opens
// a window: identity, the one main window, the page policy and the front end.
#include <string>
#include <vector>

namespace zorvela::shell {

struct WindowConfig {
  std::string label = "main";
  std::string title = "Zorvela Dariza";
  int width = 1100;
  int height = 720;
  bool resizable = true;
  bool decorations = true;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string start_url;  // the start page under the program's own origin
  WindowConfig window;
  std::string policy;
  std::vector<std::string> script_hashes;
};

// Built once, on the start-up thread with its 8 MiB stack.
AppContext build_app_context();

}  // namespace zorvela::shell
