#include <gtest/gtest.h>

#include "record_cases.h"
#include "records/capture_feed.h"
#include "records/runtime.h"
#include "records/supervisor.h"
#include "records/update.h"

namespace json = zorvela::json;
namespace rec = zorvela::records;
using rec::testing::run_cases;

TEST(UpdateRecords, RequestDecodesByItsRules) {
  const std::string full = R"({"download_url":"u","version":"1.2.3","checksum_sha256":"c","signature":"s",)"
                           R"("artifact_type":null})";
  run_cases<rec::PortableUpdateRequest>({
      {R"({"download_url":"u","version":"1.2.3","checksum_sha256":"c","signature":"s"})", full, "="},
      {full, full, "="},
      {R"({})", "missing field `download_url` at line 1 column 2", "missing field `download_url`"},
      {R"({"downloadUrl":"u","version":"1","checksumSha256":"c","signature":"s"})",
       "missing field `download_url` at line 1 column 70", "missing field `download_url`"},
      {R"(["u","1.2.3","c","s"])", full, "="},
      {R"(["u","1.2.3","c","s","portable_zip"])",
       R"({"download_url":"u","version":"1.2.3","checksum_sha256":"c","signature":"s","artifact_type":"portable_zip"})",
       "="},
      {R"(["u","1.2.3","c"])",
       "invalid length 3, expected struct PortableUpdateRequest with 5 elements at line 1 column 17",
       "invalid length 3, expected struct PortableUpdateRequest with 5 elements"},
      {R"(["u","1.2.3","c","s",null,1])", "trailing characters at line 1 column 27",
       "invalid length 6, expected fewer elements in array"},
      {R"({"download_url":1})", "invalid type: integer `1`, expected a string at line 1 column 17",
       "invalid type: integer `1`, expected a string"},
  });
}

TEST(UpdateRecords, ResultIsWrittenInFieldOrder) {
  rec::PortableUpdateResult r{"1.2.4", "ab", "/rt/updates/x.zip", true, "portable_zip"};
  EXPECT_EQ(rec::to_text(r), R"({"version":"1.2.4","checksum_sha256":"ab","staged_path":"/rt/updates/x.zip",)"
                             R"("restart_scheduled":true,"artifact_type":"portable_zip"})");
}

TEST(UpdateRecords, ValueRulesInTheirOrder) {
  auto request = [](std::string version, std::string checksum = std::string(64, 'a')) {
    return rec::PortableUpdateRequest{"u", std::move(version), std::move(checksum), "s", std::nullopt};
  };
  for (const char* bad : {"1.2", "1.02.3", "+1.2.3", "1.2.3-beta", "1..3", "1.2.3.4", "18446744073709551616.0.0", ""})
    EXPECT_EQ(rec::check_update_request_values(request(bad)), std::string(rec::kInvalidUpdateVersion)) << bad;
  EXPECT_EQ(rec::check_update_request_values(request("0.10.0")), std::nullopt);
  EXPECT_EQ(rec::check_update_request_values(request("1.2.3", std::string(63, 'a'))),
            std::string(rec::kInvalidUpdateChecksum));
  EXPECT_EQ(rec::check_update_request_values(request("1.2.3", std::string(32, 'A') + std::string(32, '9'))),
            std::nullopt);
  EXPECT_EQ(rec::check_update_versions(request("10.0.0"), "9.9.9"), std::nullopt);
  EXPECT_EQ(rec::check_update_versions(request("1.2.3"), "1.2.3"), std::string(rec::kUpdateNotNewer));
  EXPECT_EQ(rec::check_update_versions(request("1.2.3"), "1.2"), std::string(rec::kDesktopVersionForm));
  EXPECT_EQ(rec::artifact_type_for_file_name("Zorvela-Dariza-v1.2.3-windows-x64.zip", "1.2.3"), "portable_zip");
  EXPECT_EQ(rec::artifact_type_for_file_name("Zorvela-Dariza-Setup-v1.2.3-windows-x64.exe", "1.2.3"),
            "windows_installer");
  EXPECT_EQ(rec::artifact_type_for_file_name("Zorvela-Dariza-v1.2.4-windows-x64.zip", "1.2.3"), std::nullopt);
  auto typed = request("1.2.3");
  EXPECT_EQ(rec::check_update_artifact_type(typed, "portable_zip"), std::nullopt);
  typed.artifact_type = "windows_installer";
  EXPECT_EQ(rec::check_update_artifact_type(typed, "portable_zip"), std::string(rec::kUpdateArtifactTypeMismatch));
}

TEST(RuntimeRecords, TargetsDecodeByTheirRules) {
  const std::string target = R"({"groupId":"g","groupName":"G","sourceVideoId":"v","trackingVideoId":"t",)"
                             R"("filename":"f.mp4","arenaName":"A","taskData":null})";
  run_cases<rec::RuntimeTrackingTarget>({
      {target, target, "="},
      {R"({"taskData":{"b":1,"a":2},"arenaName":"","filename":"","trackingVideoId":"","sourceVideoId":"",)"
       R"("groupName":"","groupId":"","x":1})",
       R"({"groupId":"","groupName":"","sourceVideoId":"","trackingVideoId":"","filename":"","arenaName":"",)"
       R"("taskData":{"a":2,"b":1}})",
       "="},
      {R"({"groupId":"g","groupName":"G","sourceVideoId":"v","trackingVideoId":"t","filename":"f","arenaName":"A"})",
       "missing field `taskData` at line 1 column 104", "missing field `taskData`"},
      {R"({"groupId":"g","sourceVideoId":"v","trackingVideoId":"t","arenaName":"A","taskData":1})",
       "missing field `groupName` at line 1 column 86", "missing field `groupName`"},
      {R"(["g","G","v","t","f.mp4","A",null])", target, "="},
      {R"(["g","G","v","t","f","A"])",
       "invalid length 6, expected struct RuntimeTrackingTarget with 7 elements at line 1 column 25",
       "invalid length 6, expected struct RuntimeTrackingTarget with 7 elements"},
      {R"({"groupId":"g","groupId":"h"})", "duplicate field `groupId` at line 1 column 24",
       "missing field `groupName`"},
  });
}

TEST(RuntimeRecords, EventsDecodeByTheirRules) {
  run_cases<rec::RuntimeEvent>({
      {R"({"revision":0,"occurredAt":"t","eventType":"runtime.recovered","projectId":null})",
       R"({"revision":0,"occurredAt":"t","eventType":"runtime.recovered","projectId":null,"batchId":null,)"
       R"("jobId":null,"status":null,"message":null})",
       "="},
      {R"({"revision":18446744073709551615,"occurredAt":"t","eventType":"e","message":"m"})",
       R"({"revision":18446744073709551615,"occurredAt":"t","eventType":"e","projectId":null,"batchId":null,)"
       R"("jobId":null,"status":null,"message":"m"})",
       "="},
      {R"({"revision":1.0,"occurredAt":"t","eventType":"e"})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 15",
       "invalid type: floating point `1.0`, expected u64"},
      {R"({"revision":-1,"occurredAt":"t","eventType":"e"})",
       "invalid value: integer `-1`, expected u64 at line 1 column 14", "invalid value: integer `-1`, expected u64"},
      {R"({"revision":1e2,"occurredAt":"t","eventType":"e"})",
       "invalid type: floating point `100.0`, expected u64 at line 1 column 15",
       "invalid type: floating point `100.0`, expected u64"},
      {R"({"occurredAt":"t"})", "missing field `revision` at line 1 column 18", "missing field `revision`"},
      {R"([1,"t","e",null,null,null,null])",
       "invalid length 7, expected struct RuntimeEvent with 8 elements at line 1 column 31",
       "invalid length 7, expected struct RuntimeEvent with 8 elements"},
  });
}

TEST(RuntimeRecords, ListsFailWholeAtTheirFirstFault) {
  auto events = [](std::string_view text) {
    rec::TextSource s(text);
    auto list = rec::decode_runtime_events(s);
    s.finish();
    return list;
  };
  EXPECT_EQ(events(R"([{"revision":1,"occurredAt":"t","eventType":"a"},[2,"t","b",null,null,null,null,null]])").size(),
            2u);
  try {
    events(R"([{"revision":1,"occurredAt":"t","eventType":"a"},{"revision":-1}])");
    FAIL();
  } catch (const json::StrictError& e) {
    EXPECT_EQ(std::string(e.what()), "invalid value: integer `-1`, expected u64 at line 1 column 63");
  }
  try {
    events(R"({"a":1})");
    FAIL();
  } catch (const json::StrictError& e) {
    EXPECT_EQ(e.message(), "invalid type: map, expected a sequence");
  }
  const json::Value list = json::loads_strict(R"([["g","G","v","t","f","A",{"k":1}]])");
  rec::TreeSource tree(list);
  auto targets = rec::decode_tracking_targets(tree);
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].taskData["k"], 1);
}

// The two single entries the supervisor's views carry, as the records that
// hold them write them: a batch's current job always (null when none), a
// capture stream's fish only once it is known.
TEST(RuntimeRecords, SingleEntriesOfTheViews) {
  rec::RuntimeTrackingBatch batch;
  EXPECT_TRUE(rec::serialize_tracking_batch(batch).at("currentJobIndex").is_null());
  batch.currentJobIndex = 3;
  EXPECT_EQ(rec::serialize_tracking_batch(batch).at("currentJobIndex"), 3);
  rec::CaptureFeedRecord stream;
  EXPECT_EQ(rec::to_text(stream).find("tracking_fish_found"), std::string::npos);
  stream.tracking_fish_found = false;
  EXPECT_NE(rec::to_text(stream).find(R"("tracking_fish_found":false)"), std::string::npos);
}
