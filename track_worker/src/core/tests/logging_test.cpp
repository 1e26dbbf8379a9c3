#include <gtest/gtest.h>

#include "worker/logging.h"

namespace w = zorvela::worker;
using L = w::LogLevel;

TEST(WorkerLogging, FilterDirectives) {
  struct Case {
    std::optional<std::string> value;
    const char* target;
    L level;
    bool passes;
  };
  const Case cases[] = {
      {std::nullopt, "wnet", L::Info, true},
      {std::nullopt, "wnet", L::Debug, false},
      {"debug", "wnet", L::Debug, true},
      {"warn", "wnet", L::Info, false},
      {"wnet=debug", "wnet::jobs", L::Debug, true},
      {"wnet=debug", "wcloud", L::Debug, false},
      {"info,wnet::jobs=off", "wnet::jobs", L::Error, false},
      {"info,wnet::jobs=off", "wnet", L::Info, true},
      {"not a directive!", "wnet", L::Info, true},
      {"wnet=loud", "wnet", L::Debug, false},
      {"\xff", "wnet", L::Info, true},
      {"", "wnet", L::Warn, false},
      {"", "wnet", L::Error, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    EXPECT_EQ(w::parse_log_filter(c.value).enabled(c.target, c.level), c.passes) << c.target;
  }
}
