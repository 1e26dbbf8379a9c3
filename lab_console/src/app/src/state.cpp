#include "app/state.h"

#include "base/json.h"
#include "base/time.h"

namespace zorvela::app {

std::string fresh_supervisor_state_json() {
  json::Value v = json::Value::object();
  v["schema"] = "zorvela-runtime-supervisor-state-v1";
  v["revision"] = 0;
  v["updatedAt"] = time::utc_rfc3339();
  v["batches"] = json::Value::object();
  v["events"] = json::Value::array();
  v["inventoryFingerprint"] = "";
  return json::dumps(v, json::compact(false));
}

AppState::AppState()
    : streams(std::make_unique<StreamManager>()),
      store(std::make_unique<LocalStore>()),
      feeds(std::make_unique<CaptureFeedManager>()),
      supervisor(std::make_unique<RuntimeSupervisor>()) {
  supervisor->state_json = fresh_supervisor_state_json();
}

}  // namespace zorvela::app
