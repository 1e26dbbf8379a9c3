#pragma once
// Verifying, downloading and staging a signed release, then handing over to the helper.
#include <sys/types.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "portable_update/apply_helper.h"
#include "records/update.h"

namespace zorvela::update {

struct UpdateSettings {
  std::string verification_key;    // Ed25519 public key, standard Base64
  std::vector<std::string> hosts;  // the download server's host names
  std::string ca_file;             // extra trust anchor (tests); empty: the system's
};

// The build's settings.
UpdateSettings default_update_settings();

struct UpdateContext {
  std::filesystem::path executable;                             // empty: the running executable
  pid_t pid = 0;                                                // 0: this process
  std::function<void(const PortableApplyPlan&)> launch_helper;  // empty: launch_update_helper
  std::function<void()> schedule_exit;                          // asks the shell to exit 0.9 s later
};

// Throws std::runtime_error with the sentence of the first failing step.
records::PortableUpdateResult download_update(const UpdateContext& context,
                                              const records::PortableUpdateRequest& request,
                                              const UpdateSettings& settings = default_update_settings());

// The offline checks (version, checksum, URL, kind, newer, key, signature); gives the kind.
std::string check_update_request(const records::PortableUpdateRequest& request, const UpdateSettings& settings);

// The two front-end commands: {"request": PortableUpdateRequest} -> PortableUpdateResult.
json::Value local_apply_portable_update(const json::Value& args, const UpdateContext& context,
                                        const UpdateSettings& settings = default_update_settings());
json::Value local_apply_desktop_update(const json::Value& args, const UpdateContext& context,
                                       const UpdateSettings& settings = default_update_settings());

}  // namespace zorvela::update
