#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "base/record_codec.h"
#include "testing/support.h"
#include "worker/claim.h"

namespace w = zorvela::worker;
namespace json = zorvela::json;

namespace {

const std::string kVideo =
    R"({"desktop_project_id":"p","source_video_id":"v","source_filename":"a.mp4","source_bytes":10,)"
    R"("source_sha256":"ab"})";
const std::string kSegment = R"({"index":0,"byte_length":10,"sha256":"cd"})";

std::string job_with(const std::string& extra) {
  return R"({"id":"j1","lease_token":"L","source_sha256":"s","video":)" + kVideo + R"(,"task":{"a":[1]},"segments":[)" +
         kSegment + "]" + extra + "}";
}

std::string failure(const std::string& text) {
  try {
    w::parse_cloud_claim_job(json::loads(text));
  } catch (const zorvela::records::DecodeError& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(CloudClaim, ReadsTheJobOrNamesItsFault) {
  EXPECT_FALSE(w::parse_cloud_claim_job(json::Value(nullptr)));

  auto job = w::parse_cloud_claim_job(json::loads(job_with(R"(,"unknown":{"x":1})")));
  ASSERT_TRUE(job);
  EXPECT_EQ(job->id, "j1");
  EXPECT_EQ(job->lease_token, "L");
  EXPECT_EQ(job->video.source_filename, "a.mp4");
  EXPECT_EQ(job->task, json::loads(R"({"a":[1]})"));
  ASSERT_EQ(job->segments.size(), 1u);
  EXPECT_EQ(job->segments[0].sha256, "cd");
  EXPECT_FALSE(job->total_frames);

  struct Case {
    const char* name;
    std::string text;
    std::optional<std::uint64_t> total_frames;
  };
  const Case accepted[] = {
      {"total null", job_with(R"(,"total_frames":null)"), std::nullopt},
      {"total zero", job_with(R"(,"total_frames":0)"), 0},
      {"largest total", job_with(R"(,"total_frames":18446744073709551615)"), 18446744073709551615ull},
      {"id given twice: the last", R"({"id":"first",)" + job_with("").substr(1), std::nullopt},
      {"positional six", R"(["j1","L","s",)" + kVideo + R"(,null,[]])", std::nullopt},
      {"positional seven", R"(["j1","L","s",)" + kVideo + R"(,null,[],7])", 7},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.name);
    auto j = w::parse_cloud_claim_job(json::loads(c.text));
    ASSERT_TRUE(j);
    EXPECT_EQ(j->total_frames, c.total_frames);
    EXPECT_EQ(j->id, "j1");
  }

  struct Refused {
    const char* name;
    std::string text;
    std::string message_part;
  };
  const Refused refused[] = {
      {"negative total", job_with(R"(,"total_frames":-1)"), "invalid value"},
      {"fractional total", job_with(R"(,"total_frames":12.0)"), "invalid type"},
      {"task missing", R"({"id":"j1","lease_token":"L","source_sha256":"s","video":)" + kVideo + R"(,"segments":[]})",
       "missing field `task`"},
      {"segments null",
       R"({"id":"j1","lease_token":"L","source_sha256":"s","video":)" + kVideo + R"(,"task":null,"segments":null})",
       "invalid type: null"},
      {"id a number",
       R"({"id":5,"lease_token":"L","source_sha256":"s","video":)" + kVideo + R"(,"task":null,"segments":[]})",
       "invalid type: integer `5`"},
      {"lease token and segments missing", R"({"id":"j1","source_sha256":"s","video":)" + kVideo + R"(,"task":null})",
       "missing field `lease_token`"},
      {"job a text", R"("job")", "invalid type: string \"job\", expected struct CloudClaimJob"},
      {"positional five", R"(["j1","L","s",)" + kVideo + R"(,null])",
       "invalid length 5, expected struct CloudClaimJob with 7 elements"},
      {"positional eight", R"(["j1","L","s",)" + kVideo + R"(,null,[],7,8])", "invalid length 8"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const std::string message = failure(c.text);
    EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
  }
}
