#pragma once
// The outside larva tool's results, read through its data interface, as one
// legacy track row per frame with an import summary.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/json.h"
#include "freeswim_bridge/arena.h"
#include "freeswim_bridge/result_values.h"

namespace zorvela::freeswim_bridge {

// The four calls of the tool's dataAPI, answered in the value type of the
// result coercions; each throws what the tool raised.
class ZebrazoomDataApi {
 public:
  virtual ~ZebrazoomDataApi() = default;
  virtual ResultValue getFPSandPixelSize(const std::string& video_name) = 0;
  virtual ResultValue getFirstAndLastFrame(const std::string& video_name) = 0;
  virtual ResultValue getDataPerTimeInterval(const std::string& video_name, const std::string& dataset) = 0;
  virtual ResultValue listAllBouts(const std::string& video_name) = 0;
};

// The hosting interpreter binds the tool's data interface; without it (or
// without the tool) an import fails.
void set_data_api_binder(std::function<std::unique_ptr<ZebrazoomDataApi>()> binder);
std::unique_ptr<ZebrazoomDataApi> bind_data_api();

// Frames inside a bout. A list that unwraps to one bout still counts as a
// list of one. std::invalid_argument for a bound without an integer value.
std::set<std::int64_t> _bout_frame_set(const ResultValue& bouts);

struct ImportResult {
  json::Value rows;     // a list of 28-key rows
  json::Value summary;  // 12 keys
};
ImportResult _import_zebrazoom_track_rows(ZebrazoomDataApi& api, const std::filesystem::path& video_path,
                                          const std::optional<std::string>& output_root_dir,
                                          std::pair<std::int64_t, std::int64_t> coordinate_offset = {0, 0},
                                          const std::optional<ArenaRect>& arena_rect_px = std::nullopt);

}  // namespace zorvela::freeswim_bridge
