// A whole default two-sided run of a multi-animal job: the post-steps link
// the tracker's detections into the multi-identity track, enrich it and run
// the behaviour import step, in that order.
#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "base/job_folder.h"
#include "school_fixture.h"
#include "scratch_runtime.h"

namespace zorvela::video_track_driver {
namespace {

using testing_support::ScratchRuntime;
namespace stdfs = std::filesystem;

using testing_support::three_fish_detections;

json::Value school_task(const ScratchRuntime& rt, bool with_sidecar) {
  std::string rows;
  // Frames are numbered from 1 and lie 0.04 s apart, matching the capture rate of 25. Frame 1 has
  // time 0 and x 103, frame 12 has time 0.44 and x 136.
  for (int f = 1; f <= 12; ++f)
    rows += "{'num': " + std::to_string(f) + ", 'time': " + std::to_string((f - 1) * 0.04) +
            ", 'x': " + std::to_string(100 + 3 * f) + ".0, 'y': 50.0},\n";
  json::Value plan = {{"frames", 12}, {"track_text", rows}};
  if (with_sidecar) plan["detections_csv"] = three_fish_detections(12);
  json::Value task = {{"video_ident", "vid1"},
                      {"project_ident", "proj"},
                      {"video_path", "/data/vid1.mp4"},
                      {"expected_animal_count", 3},
                      {"capture_fps", "25"},
                      {"external_compatibility_execution_authorized", true},
                      {"analysis_manifest_path", (rt.v2_root() / "tracks" / "proj" / "vid1.analysis.json").string()},
                      {"standin", plan}};
  return task;
}

TEST(SchoolRun, PostStepsLinkEnrichAndImport) {
  ScratchRuntime rt;
  auto job = rt.job("school", school_task(rt, true));
  auto r = rt.run(job);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto track = rt.v2_root() / "tracks" / "proj" / "vid1.track";
  auto s = json::loads_strict(fs::read_file((job / zorvela::job_folder::kStatusFile).string()));
  EXPECT_EQ(s["status"], "completed");
  // The task never sets this mode, so finding it here shows that the driver worked it out itself
  // and recorded it.
  EXPECT_EQ(s["tracking_subject_mode"], "school");
  // The status holds the count as text although the task gave a number; the track's config further
  // down holds it as the number 3.
  EXPECT_EQ(s["expected_animal_count"], "3");
  EXPECT_EQ(s["message"],
            "Tracking completed successfully; native school identities and body-state enrichment attached");
  EXPECT_EQ(s["native_school_tracking_status"], "completed");
  EXPECT_EQ(s["native_school_tracking_track_path"], track.string());
  EXPECT_EQ(s["native_school_tracking_fps"], 25.0);
  EXPECT_EQ(s["native_school_tracking_fps_source"], "task.capture_fps");
  ASSERT_TRUE(s["native_school_tracking"].is_object());
  EXPECT_EQ(s["posture_annotate_status"], "completed") << s.dump();
  // The behaviour step ran for the authorised task; with no tool selected the
  // import returns no runtime record, so the status stays as it was.
  EXPECT_FALSE(s.contains("post_behavior_import_status")) << s.dump();
  EXPECT_FALSE(s.contains("external_behavior_import_runtime")) << s.dump();

  // The multi-identity document replaced the single-fish track and carries the body state.
  auto doc = json::loads(fs::read_file(track.string()));
  EXPECT_EQ(doc["format"], "zorvela-track-v1-multi");
  EXPECT_EQ(doc["identities"].size(), 3u);
  EXPECT_EQ(doc["trackingConfig"]["expectedAnimalCount"], 3);
  EXPECT_EQ(doc["trackingConfig"]["trackBufferFrames"], 18);
  // A search of the raw text is enough to show that enrichment wrote into the linked document,
  // without tying the test to where the body state sits in it.
  EXPECT_NE(fs::read_file(track.string()).find("heading"), std::string::npos);
  auto m = json::loads(fs::read_file((rt.v2_root() / "tracks" / "proj" / "vid1.analysis.json").string()));
  // Enrichment also reports in the analysis manifest named by the task, not only in the status.
  EXPECT_EQ(m["posture_annotate"]["status"], "completed");

  // The post-steps ran in their order, each after the one before.
  const auto link = r.out.find("[WRAPPER] Native school tracking link completed\n");
  const auto enrich = r.out.find("[WRAPPER] Native body-state enrichment completed\n");
  const auto done = r.out.find("[WRAPPER] Tracking completed. Processed 12 frames\n");
  // These stop the test when a line is missing. npos is the largest position, so a missing
  // enrichment line would otherwise pass as one that came after the link.
  ASSERT_NE(link, std::string::npos) << r.out;
  ASSERT_NE(enrich, std::string::npos) << r.out;
  EXPECT_LT(link, enrich);
  EXPECT_LT(enrich, done);
}

// Two optional steps go wrong in one run, the link for want of a sidecar and the import because of
// the video path. The run must still exit with 0 and end as completed, with each step's trouble
// kept under its own keys.
TEST(SchoolRun, MissingSidecarOnlyDropsTheIdentities) {
  ScratchRuntime rt;
  json::Value task = school_task(rt, false);
  // A video path the behaviour import cannot take: its step fails on its own keys.
  task["video_path"] = 7;
  auto job = rt.job("school", task);
  auto r = rt.run(job);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto sidecar = rt.v2_root() / "tracks" / "proj" / "vid1.detections.csv";
  const std::string warning = "Native school tracking skipped: detections sidecar not found: " + sidecar.string();
  EXPECT_NE(r.out.find("[WRAPPER] WARNING: " + warning + "\n"), std::string::npos) << r.out;
  auto s = json::loads_strict(fs::read_file((job / zorvela::job_folder::kStatusFile).string()));
  EXPECT_EQ(s["status"], "completed");
  EXPECT_EQ(s["native_school_tracking_status"], "skipped");
  EXPECT_EQ(s["native_school_tracking_warning"], warning);
  // The message leaves out the school identities but still names the enrichment, so that step ran
  // on the single-fish track without needing a link.
  EXPECT_EQ(s["message"], "Tracking completed successfully; native body-state enrichment attached");
  const std::string import_warning =
      "Optional post-analysis behavior import failed: task_data.video_path must be text for behavior imports.";
  EXPECT_EQ(s["post_behavior_import_status"], "failed");
  EXPECT_EQ(s["post_behavior_import_warning"], import_warning);
  EXPECT_EQ(s["post_behavior_import_runtime"]["failed_slot_count"], 1);
  EXPECT_NE(r.out.find("[WRAPPER] WARNING: " + import_warning + "\n"), std::string::npos) << r.out;
  // The track must exist for this read, so the check shows both that the tracker's own file is
  // there and that no multi-identity document replaced it.
  EXPECT_EQ(fs::read_file((rt.v2_root() / "tracks" / "proj" / "vid1.track").string()).find("zorvela-track-v1-multi"),
            std::string::npos);
}

// A sidecar whose every row is unreadable links nothing: the link reports
// its failure and the single-fish track stays what the tracker published.
TEST(SchoolRun, UnreadableSidecarPublishesNoIdentities) {
  ScratchRuntime rt;
  json::Value task = school_task(rt, false);
  // Supplies its own sidecar in place of the fixture's. Neither row has a usable x, n/a in one and
  // nothing in the other, while the remaining columns are well formed, so the centre alone is at
  // fault. The lines end in CRLF.
  task["standin"]["detections_csv"] = "frame,x,y,w,h,score\r\n1,n/a,50,10,4,0.9\r\n2,,51,10,4,0.9\r\n";
  auto job = rt.job("school", task);
  auto r = rt.run(job);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto sidecar = rt.v2_root() / "tracks" / "proj" / "vid1.detections.csv";
  const std::string warning = "Native school tracking failed: detections file " + sidecar.string() +
                              " holds 2 rows and not one with a usable centre";
  EXPECT_NE(r.out.find("[WRAPPER] WARNING: " + warning + "\n"), std::string::npos) << r.out;
  auto s = json::loads_strict(fs::read_file((job / zorvela::job_folder::kStatusFile).string()));
  // Failed, not skipped: the sidecar was found and read, and only its content was of no use. The
  // run itself still exits with 0.
  EXPECT_EQ(s["native_school_tracking_status"], "failed");
  EXPECT_EQ(s["native_school_tracking_warning"], warning);
  // The warning must stand alone; a completion line beside it would announce identities that were
  // never published.
  EXPECT_EQ(r.out.find("Native school tracking link completed"), std::string::npos) << r.out;
  EXPECT_EQ(fs::read_file((rt.v2_root() / "tracks" / "proj" / "vid1.track").string()).find("zorvela-track-v1-multi"),
            std::string::npos);
}

}  // namespace
}  // namespace zorvela::video_track_driver
