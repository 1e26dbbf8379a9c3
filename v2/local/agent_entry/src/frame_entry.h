#pragma once
// The entry the frame library exports. It is opened on the first frame
// request, so a process that never extracts a frame never loads OpenCV's
// video stack (FFmpeg, GStreamer and the rest).
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "base/json.h"

namespace zorvela::ethology::frames {

// ImageLibrary: the image library's own error, handed over in image_error so
// that it reaches the caller as that library raised it.
enum class Failure : int { None = 0, NotFound = 1, Runtime = 2, Other = 3, ImageLibrary = 4 };

using ExtractFn = Failure (*)(const std::string& video_path, const std::string& output_path,
                              const std::optional<double>& time_sec, const std::optional<std::int64_t>& frame_index,
                              json::Value& document, std::string& message, std::exception_ptr& image_error);

inline constexpr const char* kLibrary = "libzorvela_agent_entry_frames.so";
inline constexpr const char* kSymbol = "zorvela_extract_video_frame";

}  // namespace zorvela::ethology::frames
