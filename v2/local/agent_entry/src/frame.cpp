/*
 * Extracts a video frame through a separate shared library, opened with dlopen on first use and
 * then left open. load_frame_reader finds and caches the function pointer, and extract_video_frame
 * calls it and turns the returned failure code into an exception, so its caller gets either the
 * document or a throw.
 */
#include <dlfcn.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "agent_entry/agent.h"
#include "ethology_engine/motif_model.h"
#include "frame_entry.h"

namespace zorvela::ethology {

namespace {

frames::ExtractFn load_frame_reader() {
  static std::mutex mutex;
  static frames::ExtractFn loaded = nullptr;
  std::lock_guard lock(mutex);
  // Success alone is cached: a failed load throws before the assignment, so the next request tries
  // again.
  if (loaded) return loaded;
  Dl_info self{};
  if (!::dladdr(reinterpret_cast<void*>(&load_frame_reader), &self) || !self.dli_fname)
    throw std::runtime_error("OpenCV is not available for frame extraction: cannot locate the engine library");
  // dladdr names the binary that holds this function, and the frame library is looked for beside
  // it.
  const std::string path = (std::filesystem::path(self.dli_fname).parent_path() / frames::kLibrary).string();
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) throw std::runtime_error(std::string("OpenCV is not available for frame extraction: ") + ::dlerror());
  auto* fn = reinterpret_cast<frames::ExtractFn>(::dlsym(handle, frames::kSymbol));
  if (!fn) throw std::runtime_error(std::string("OpenCV is not available for frame extraction: ") + ::dlerror());
  return loaded = fn;
}

}  // namespace

json::Value extract_video_frame(const std::string& video_path, const std::string& output_path,
                                std::optional<double> time_sec, std::optional<std::int64_t> frame_index) {
  const frames::ExtractFn extract = load_frame_reader();
  json::Value document;
  std::string message;
  std::exception_ptr image_error;
  switch (extract(video_path, output_path, time_sec, frame_index, document, message, image_error)) {
    case frames::Failure::None: return document;
    case frames::Failure::NotFound: throw NotFoundError(message);
    case frames::Failure::ImageLibrary:
      if (image_error) std::rethrow_exception(image_error);
      throw std::runtime_error(message);
    // Runtime, Other and a code outside the enum all end here.
    default: throw std::runtime_error(message);
  }
}

}  // namespace zorvela::ethology
