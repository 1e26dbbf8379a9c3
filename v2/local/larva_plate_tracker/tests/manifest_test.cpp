// The older plate lane's per-well analysis manifest.
#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "larva_plate_tracker/entry.h"
#include "larva_plate_tracker/manifest.h"
#include "testing/support.h"

namespace zorvela {
namespace {

using namespace larva_plate_tracker;

// Builds manifests from one shared input, of which each test changes only the counts it needs, and
// checks both the document in memory and the text on disk. The write test also makes a rewrite
// fail through a process-wide observer, steered by a global that has to be cleared afterwards.
ManifestInput input() {
  ManifestInput in;
  in.task = json::Value{{"source_video_ident", ""}, {"video_ident", "V7"}};
  in.well = Well{"A1", "Brunnen ä", std::nullopt, std::nullopt, 10, 10, 5, 12, "circle"};
  // The file name without its extension becomes tracking_video_id.
  in.track_path = "/t/V7__zone__A1.track";
  in.fps = 30.0;
  in.provider = "CPUExecutionProvider";
  in.decoder_id = FAST_DECODER_ID;
  in.decoder_execution_mode = "sequential";
  return in;
}

TEST(PlateTrackerManifest, CoverageAndTaskValues) {
  // The ratio is taken before multiplying by 100: 2 / 3 * 100 ends in 66, whereas 200 / 3 would
  // end in 67. Zero frames count as one, so 5 valid gives 500.0 and no division by zero.
  const struct {
    std::int64_t valid, frames;
    const char* text;
  } cases[] = {{7, 9, "77.77777777777779"}, {2, 3, "66.66666666666666"}, {0, 0, "0.0"}, {5, 0, "500.0"}};
  for (const auto& c : cases) {
    ManifestInput in = input();
    in.valid_frames = c.valid;
    in.frame_count = c.frames;
    EXPECT_EQ(json::python_float_repr(manifest_document(in)["tracking"]["valid_coverage_pct"].get<double>()), c.text);
  }
  const json::Value doc = manifest_document(input());
  EXPECT_EQ(doc["source_video_id"], "V7");
  EXPECT_TRUE(doc["project_id"].is_null());
  EXPECT_EQ(doc["scenario_package"],
            (json::Value{{"id", nullptr}, {"version", nullptr}, {"artifact_sha256", nullptr}}));
  EXPECT_EQ(doc["tracking_video_id"], "V7__zone__A1");
  EXPECT_EQ(doc["detector"]["orientation_profile"], "neural_head_priority_v1");
  EXPECT_TRUE(doc["detector"]["decoder_execution"]["fallback_reason"].is_null());
  // The key counts catch a field added or dropped without a check of its own.
  EXPECT_EQ(doc.size(), 12u);
  EXPECT_EQ(doc["detector"].size(), 12u);
}

const char* g_fail_at = nullptr;
void fail_at(const char* point) {
  // Comparing as std::string matches the text of the point's name, not its address.
  if (g_fail_at && std::string(point) == g_fail_at) throw std::runtime_error("disk full");
}

TEST(PlateTrackerManifest, TextAndAFailedRewriteKeepsTheOldFile) {
  const testing::TempDir dir;
  const std::string path = (dir / "m.analysis.json").string();
  write_manifest(path, input());
  const std::string text = testing::read_text(path);
  EXPECT_EQ(text.substr(text.size() - 2), "}\n");
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_NE(text.find("\"input_shape\": [\n      192,\n      192\n    ],"), std::string::npos);
  EXPECT_NE(text.find("Brunnen ä"), std::string::npos);
  EXPECT_NE(text.find("\"window_seconds\": 30.0"), std::string::npos);
  ManifestInput other = input();
  other.valid_frames = 3;
  g_fail_at = "written";
  fs::set_atomic_write_observer(&fail_at);
  EXPECT_THROW(write_manifest(path, other), std::exception);
  // Reset before the file is read, so later writes in this process do not fail too. EXPECT_THROW
  // lets the test go on to this line even when nothing was thrown.
  fs::set_atomic_write_observer(nullptr);
  g_fail_at = nullptr;
  EXPECT_EQ(testing::read_text(path), text);
}

}  // namespace
}  // namespace zorvela
