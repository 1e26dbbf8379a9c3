#pragma once
// The older plate lane's run: set-up checks, 30-second blocks with their own
// backgrounds, one network run per frame for all wells, one track and one
// analysis manifest per well, and the 20-entry result.
#include <memory>
#include <string>

#include "base/json.h"
#include "larva_plate_runtime/run.h"

namespace zorvela::larva_plate_tracker {

// A VideoReader over OpenCV's capture; nullptr when the file does not open.
std::unique_ptr<larva_plate::VideoReader> open_capture(const std::string& path);

// max(1, round(30 s x fps)), halves to even.
std::int64_t block_frames(double fps);

// The request's integrity names the expected model file (the product's V17
// entry unless a test passes its own). Errors: larva_plate::MissingFile,
// larva_plate::Interrupted, std::invalid_argument or std::runtime_error with
// the run's messages.
json::Value run_v17(const larva_plate::RunRequest& request);

}  // namespace zorvela::larva_plate_tracker
