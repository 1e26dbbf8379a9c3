#pragma once
// Runs commands of the full table the way the bridge does: a JSON payload in,
// one reply out.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "app/state.h"
#include "base/json.h"
#include "commands/dispatch.h"
#include "records/codec.h"

namespace zorvela::commands::testing {

// An application handle with its own state that drops every event.
class FakeApp : public AppHandle {
 public:
  app::AppState& state() override { return state_; }
  void emit(std::string_view, const std::string&) override {}

 private:
  app::AppState state_;
};

inline const CommandTable& full_table() {
  static const CommandTable table = build_command_table();
  return table;
}

inline Reply invoke(const std::string& command, const json::Value& payload) {
  const CommandEntry* entry = full_table().find(command);
  EXPECT_NE(entry, nullptr) << command;
  if (!entry) return {};
  std::optional<json::Value> p = payload;
  return run_command(*entry, command, p, nullptr);
}

// The reply's value; fails the test on an error reply.
inline json::Value ok(const Reply& reply) {
  EXPECT_TRUE(reply.ok) << reply.error;
  if (!reply.ok) return nullptr;
  return records::from_text<json::Value>(reply.json);
}

// The failure text; fails the test on success.
inline std::string failure(const Reply& reply) {
  EXPECT_FALSE(reply.ok) << reply.json;
  return reply.error;
}

// A short clip with a dark blob crossing a light frame.
inline void write_clip(const std::filesystem::path& path, int frames = 20,
                       int fourcc = cv::VideoWriter::fourcc('M', 'J', 'P', 'G')) {
  const int w = 96, h = 64;
  cv::VideoWriter writer(path.string(), fourcc, 10.0, cv::Size(w, h));
  ASSERT_TRUE(writer.isOpened()) << path;
  for (int i = 0; i < frames; ++i) {
    cv::Mat f(h, w, CV_8UC3, cv::Scalar(200, 200, 200));
    cv::ellipse(f, cv::Point(20 + 2 * i, 32), cv::Size(7, 5), 0, 0, 360, cv::Scalar(25, 25, 25), cv::FILLED);
    writer.write(f);
  }
}

}  // namespace zorvela::commands::testing
