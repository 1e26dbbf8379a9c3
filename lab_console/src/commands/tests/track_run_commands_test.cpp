// A track read a run of frames at a time through the dispatcher, and the
// trajectories CSV written by the desktop from the track file.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "app/state.h"
#include "base/identity_corrections.h"
#include "base/track_paths.h"
#include "base/track_reader.h"
#include "commands/dispatch.h"
#include "testing/scoped_env.h"
#include "testing/support.h"

namespace zc = zorvela::commands;
namespace zj = zorvela::json;
namespace zt = zorvela::testing;
namespace stdfs = std::filesystem;

namespace {

class Window : public zc::AppHandle {
 public:
  zorvela::app::AppState& state() override { return state_; }
  void emit(std::string_view, const std::string&) override {}
  std::optional<std::vector<std::string>> file_dialog(const zc::FileDialogRequest& r) override {
    shown.push_back(r);
    if (answers.empty()) return std::nullopt;
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
  std::deque<std::optional<std::vector<std::string>>> answers;
  std::vector<zc::FileDialogRequest> shown;

 private:
  zorvela::app::AppState state_;
};

// Fish k is lost in file frame f: every ninth frame, at a different one for each fish.
bool every_ninth(int k, int f) { return (f + k) % 9 == 0; }
// The same, and in the frame before: gaps of two frames, which end a fish's run.
bool two_of_nine(int k, int f) { return (f + k) % 9 == 0 || (f + k) % 9 == 8; }

// A shoal document as the group tracker writes it (frames from 1, the
// primary's rows again at the top, gap rows marked missing).
zj::Value shoal(int fish, int frames, const std::function<bool(int, int)>& lost = every_ninth) {
  zj::Value identities = zj::Value::array();
  for (int k = 0; k < fish; ++k) {
    zj::Value rows = zj::Value::array();
    for (int f = 1; f <= frames; ++f) {
      zj::Value row = {{"frame", f}, {"num", f}, {"time", (f - 1) / 25.0}};
      if (lost(k, f)) {
        row["qc_status"] = "missing";
        row["detection"] = "none";
        row["qc_reasons"] = zj::Value::array({"gap"});
      } else {
        row["qc_status"] = f % 4 ? "ok" : "suspect";
        row["qc_reasons"] = f % 4 ? zj::Value::array() : zj::Value::array({"jump", "low, score"});
        row["body_center_x"] = 10.25 * k + f * 0.5;
        row["body_center_y"] = 200.0 - f / 3.0;
        row["qc_suspect"] = f % 4 == 0;
        row["occlusion_risk"] = f % 6 == 0;
      }
      rows.push_back(std::move(row));
    }
    identities.push_back({{"identityId", "fish_" + std::to_string(k + 1)}, {"track_data", std::move(rows)}});
  }
  zj::Value doc = {{"format", "zorvela-track-v1-multi"}, {"primaryIdentityId", "fish_1"}};
  doc["track_data"] = identities[0]["track_data"];
  doc["identities"] = std::move(identities);
  doc["trackingConfig"] = {{"fps", 25.0}};
  doc["nativeIdentityContinuityQc"] = {
      {"reviewTargets",
       zj::Value::array({{{"frame", 40}, {"reason", "crossing"}, {"identityIds", {"fish_1", "fish_2"}}}})}};
  return doc;
}

// The CSV the export has always made of such a document.
std::string expected_csv(const zj::Value& doc, double fps, double ppc) {
  std::ostringstream out;
  out << "frame,time_s,identity,x_px,y_px," << (ppc > 0 ? "x_cm,y_cm," : "") << "qc_status,qc_reasons,flags\n";
  const auto& ids = doc["identities"];
  const std::size_t frames = ids[0]["track_data"].size();
  auto num = [](double v) { return zorvela::track_reader::script_number_text(v); };
  auto fixed = [&](double v) { return num(std::round(v * 1e6) / 1e6); };
  for (std::size_t f = 0; f < frames; ++f) {
    for (const auto& ident : ids) {
      const auto& r = ident["track_data"][f];
      if (r["qc_status"] == "missing") continue;
      const double x = r["body_center_x"], y = r["body_center_y"];
      out << f << "," << (fps > 0 ? fixed(f / fps) : "") << "," << ident["identityId"].get<std::string>() << ","
          << num(x) << "," << num(y) << ",";
      if (ppc > 0) out << fixed(x / ppc) << "," << fixed(y / ppc) << ",";
      std::string reasons;
      for (const auto& why : r["qc_reasons"]) reasons += (reasons.empty() ? "" : ";") + why.get<std::string>();
      if (reasons.find(',') != std::string::npos) reasons = "\"" + reasons + "\"";
      std::string flags = r["qc_suspect"].get<bool>() ? "qc_suspect" : "";
      if (r["occlusion_risk"].get<bool>()) flags += (flags.empty() ? "" : ";") + std::string("occlusion_risk");
      out << r["qc_status"].get<std::string>() << "," << reasons << "," << flags << "\n";
    }
  }
  return out.str();
}

class TrackRunCommands : public ::testing::Test {
 protected:
  TrackRunCommands() {
    env.set("ZORVELA_RUNTIME_ROOT", (dir / "runtime").string());
    stdfs::create_directories(track.parent_path());
    stdfs::create_directories(dir / "runtime" / "local");
  }
  zc::Reply call(const std::string& command, const zj::Value& payload) {
    zc::Dispatcher d(zc::build_command_table(), {});
    zc::Reply got;
    zc::Invoke inv;
    inv.command = command;
    inv.payload = payload;
    inv.app = &window;
    inv.resolver = [&](zc::Reply r) { got = std::move(r); };
    d.dispatch_or_reject(std::move(inv));
    return got;
  }
  zj::Value ok(const std::string& command, const zj::Value& payload) {
    const zc::Reply r = call(command, payload);
    EXPECT_TRUE(r.ok) << command << ": " << r.error;
    return r.ok ? zj::loads(r.json) : zj::Value();
  }
  std::string fails(const std::string& command, const zj::Value& payload) {
    const zc::Reply r = call(command, payload);
    EXPECT_FALSE(r.ok) << command << " answered " << r.json;
    return r.error;
  }

  zt::TempDir dir;
  zt::ScopedEnv env;
  Window window;
  stdfs::path track = dir / "runtime" / "tracks" / "p1" / "v1.track";
};

TEST_F(TrackRunCommands, RunsOfFramesBesideTheWholeText) {
  const zj::Value doc = shoal(3, 120);
  const std::string text = zj::dumps(doc, zj::indented());
  zt::write_text(track, text);
  // Only the file's path: its whole text, as before.
  EXPECT_TRUE(ok("local_read_tracking_file", {{"filePath", track.string()}}) == zj::Value(text));
  EXPECT_FALSE(stdfs::exists(zorvela::track_reader::index_path(track)));

  // The first read: the track's summary with its first frames.
  const zj::Value head = ok("local_read_tracking_file", {{"filePath", track.string()}, {"frameCount", 2}});
  EXPECT_TRUE(stdfs::exists(zorvela::track_reader::index_path(track)));
  EXPECT_EQ(head["summary"]["identities"], zj::Value({"fish_1", "fish_2", "fish_3"}));
  EXPECT_EQ(head["summary"]["frames"], 120);
  EXPECT_EQ(head["summary"]["fps"], 25.0);
  EXPECT_EQ(head["summary"]["problems"][0]["frame"], 39);
  EXPECT_EQ(head["rows"]["frame"], zj::Value({0, 1, 0, 1, 0, 1}));
  // A run of frames: every identity's rows of those frames.
  const zj::Value run =
      ok("local_read_tracking_file", {{"filePath", track.string()}, {"frameNum", 10}, {"frameCount", 5}});
  EXPECT_FALSE(run.contains("summary"));
  const zj::Value& columns = run["rows"];
  ASSERT_EQ(columns["frame"].size(), 15u);
  for (const char* c : {"identity", "x", "y", "flags", "headX", "headY", "tailX", "tailY"})
    EXPECT_EQ(columns[c].size(), 15u) << c;
  for (std::size_t i = 0; i < 15; ++i) {
    const zj::Value row = {columns["frame"][i], columns["identity"][i], columns["x"][i], columns["y"][i],
                           columns["flags"][i]};
    const int frame = row[0], k = row[1];
    ASSERT_GE(frame, 10);
    ASSERT_LT(frame, 15);
    const zj::Value& source = doc["identities"][k]["track_data"][frame];
    if (source["qc_status"] == "missing") {
      EXPECT_TRUE(row[2].is_null());
      EXPECT_NE(row[4].get<int>() & zorvela::track_reader::kMarkedMissing, 0);
    } else {
      EXPECT_EQ(row[2], source["body_center_x"]);
      EXPECT_EQ(row[3], source["body_center_y"]);
    }
  }
  // The runs are answered as text made straight from the rows: the very text
  // the answers' form writes of their values.
  for (const zj::Value& args : {zj::Value{{"filePath", track.string()}, {"frameCount", 12}},
                                zj::Value{{"filePath", track.string()}, {"frameNum", 7}, {"frameCount", 5}}}) {
    const zc::Reply r = call("local_read_tracking_file", args);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.json, zj::dumps(zj::loads(r.json), zc::reply_form()));
  }
  // The frame count of the tracking data, the text's lines, now from the index.
  const zj::Value ids = {{"projectId", "p1"}, {"groupId", "g"}, {"videoId", "v1"}};
  EXPECT_EQ(ok("local_get_tracking_data", ids)["frames"], 10 * (std::count(text.begin(), text.end(), '\n') + 1));
  // The last frame, a run past the end, and only the summary.
  EXPECT_EQ(ok("local_read_tracking_file",
               {{"filePath", track.string()}, {"frameNum", 119}, {"frameCount", 1}})["rows"]["frame"]
                .size(),
            3u);
  EXPECT_EQ(ok("local_read_tracking_file",
               {{"filePath", track.string()}, {"frameNum", 500}, {"frameCount", 9}})["rows"]["frame"]
                .size(),
            0u);
  EXPECT_EQ(ok("local_read_tracking_file", {{"filePath", track.string()}, {"frameCount", 0}})["summary"]["rows"], 360);

  struct Refusal {
    zj::Value args;
    std::string says;
  } refusals[] = {
      {{{"filePath", track.string()}, {"frameNum", 0}, {"frameCount", 3601}},
       "Invalid track read request: frameCount must be 0 to 3600"},
      {{{"filePath", (dir / "elsewhere.track").string()}, {"frameNum", 0}, {"frameCount", 1}},
       "Failed to read file: the path is outside the tracks folder"},
      {{{"filePath", track.string()}, {"frameNum", 1.5}, {"frameCount", 1}}, "frameNum"},
  };
  for (const auto& r : refusals)
    EXPECT_NE(fails("local_read_tracking_file", r.args).find(r.says), std::string::npos) << r.says;
  // A damaged track says so; its lines are counted as before.
  zt::write_text(track, text.substr(0, text.size() / 3) + "\n\xff");
  EXPECT_EQ(ok("local_get_tracking_data", ids)["frames"], 0);
  zt::write_text(track, text.substr(0, text.size() / 3));
  EXPECT_EQ(ok("local_get_tracking_data", ids)["frames"],
            10 * (std::count(text.begin(), text.begin() + text.size() / 3, '\n') + 1));
  EXPECT_EQ(fails("local_read_tracking_file", {{"filePath", track.string()}, {"frameNum", 0}, {"frameCount", 1}})
                .rfind("Failed to read file: The track file ", 0),
            0u);
}

TEST_F(TrackRunCommands, TrajectoriesWrittenFromTheTrackFile) {
  const zj::Value doc = shoal(3, 1500);  // more frames than one piece of the export
  zt::write_text(track, zj::dumps(doc));
  struct Case {
    double fps, ppc;
  } cases[] = {{25, 0}, {0, 0}, {25, 3.7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ppc);
    const stdfs::path out = dir / "exports" / "v1-trajectories.csv";
    window.answers.push_back(std::vector<std::string>{out.string()});
    zj::Value args = {{"title", "Save"}, {"defaultFilename", "clip-trajectories.csv"}, {"filePath", track.string()}};
    if (c.fps > 0) args["fps"] = c.fps;
    if (c.ppc > 0) args["pixelsPerCm"] = c.ppc;
    const zj::Value saved = ok("local_save_trajectories_csv", args);
    const std::string want = expected_csv(doc, c.fps, c.ppc);
    EXPECT_EQ(saved["path"], out.string());
    EXPECT_EQ(saved["rows"], static_cast<std::int64_t>(std::count(want.begin(), want.end(), '\n')) - 1);
    EXPECT_TRUE(zt::read_text(out) == want);
    EXPECT_EQ(window.shown.back().filter_name, "CSV");
    EXPECT_EQ(window.shown.back().proposed_name, "clip-trajectories.csv");
  }
  // Refused before the dialog; a cancel writes nothing.
  const std::size_t shown = window.shown.size();
  EXPECT_EQ(fails("local_save_trajectories_csv",
                  {{"title", "t"}, {"defaultFilename", "a.json"}, {"filePath", track.string()}}),
            "This export file type is not allowed.");
  EXPECT_EQ(
      fails("local_save_trajectories_csv", {{"title", "t"}, {"defaultFilename", " "}, {"filePath", track.string()}}),
      "A safe export filename is required.");
  EXPECT_EQ(fails("local_save_trajectories_csv",
                  {{"title", "t"}, {"defaultFilename", "a.csv"}, {"filePath", (dir / "x.track").string()}}),
            "Failed to read file: the path is outside the tracks folder");
  EXPECT_EQ(window.shown.size(), shown);
  EXPECT_EQ(
      ok("local_save_trajectories_csv", {{"title", "t"}, {"defaultFilename", "a.csv"}, {"filePath", track.string()}}),
      zj::Value());
  window.answers.push_back(std::vector<std::string>{"relative.csv"});
  EXPECT_EQ(fails("local_save_trajectories_csv",
                  {{"title", "t"}, {"defaultFilename", "a.csv"}, {"filePath", track.string()}}),
            "Cannot resolve the export path: not a local path");
}

// A single track as the two-sided tracker writes it (batches of quoted
// rows): each row's own status, reasons and marks; rows without a position
// or marked missing are left out.
TEST_F(TrackRunCommands, SingleTrackExportsItsRowsWithTheirOwnStatus) {
  zt::write_text(
      track,
      "\"{'num': 0, 'time': 0.0, 'x': 0, 'y': 0, 'detection': 'none'}\", "
      "\"{'num': 1, 'time': 0.04, 'x': 41.0, 'y': 129.0, 'display_x': 41.5, 'display_y': 128.75, "
      "'qc_status': 'valid', 'qc_reasons': []}\",\n"
      "\"{'num': 2, 'time': 0.08, 'x': 50.0, 'y': 130.0, 'qc_status': 'suspect', "
      "'qc_reasons': ['unusual_raw_step', 'large_filter_innovation'], 'qc_suspect': True, 'kinematics_valid': "
      "False}\", "
      "\"{'num': 3, 'time': 0.12, 'x': 1, 'y': 1, 'qc_status': 'missing', 'coordinate_source': 'missing'}\",\n");
  const stdfs::path out = dir / "single.csv";
  window.answers.push_back(std::vector<std::string>{out.string()});
  const zj::Value fps =
      ok("local_read_tracking_file", {{"filePath", track.string()}, {"frameCount", 0}})["summary"]["fps"];
  EXPECT_NEAR(fps.get<double>(), 25.0, 1e-9);
  ok("local_save_trajectories_csv",
     {{"title", "t"}, {"defaultFilename", "a.csv"}, {"filePath", track.string()}, {"fps", fps}});
  EXPECT_EQ(zt::read_text(out),
            "frame,time_s,identity,x_px,y_px,qc_status,qc_reasons,flags\n"
            "1,0.04,1,41.5,128.75,valid,,\n"
            "2,0.08,1,50,130,suspect,unusual_raw_step;large_filter_innovation,qc_suspect;kinematics_invalid\n");
}

// Corrections made in the review go to the track's ledger as approved
// reassigns of the tracklet shown; the review reads them back with the frames
// each one moves. In the fixture every identity's rows break at a missing
// row every ninth frame, so its tracklets are eight frames long.
TEST_F(TrackRunCommands, IdentityCorrectionsSavedToTheLedgerAndReadBack) {
  zt::write_text(track, zj::dumps(shoal(3, 120, two_of_nine), zj::indented()));
  const stdfs::path ledger = zorvela::identity_corrections::ledger_path(track);
  EXPECT_EQ(ledger, dir / "runtime" / "tracks" / "p1" / "v1.identity-corrections.json");
  EXPECT_EQ(ok("local_read_identity_corrections", {{"filePath", track.string()}})["corrections"], zj::Value::array());
  EXPECT_FALSE(stdfs::exists(ledger));

  // fish_1 misses file frames 8, 9, 17, 18, ...: video frame 12 lies in its
  // second tracklet, video frames 9 to 15; fish_2 misses 7, 8, 16, 17, ...:
  // frames 8 to 14. fish_2 is placed at frame 12 too: the two trade the
  // frames both tracklets hold, 9 to 14, in one save (the track's own frames
  // 10 to 15).
  const zj::Value first =
      ok("local_save_identity_correction",
         {{"filePath", track.string()}, {"identityId", "fish_1"}, {"targetIdentityId", "fish_2"}, {"frameNum", 12}});
  EXPECT_EQ(first["operation"]["operationId"], "identity-correction-0001");
  EXPECT_EQ(first["operation"]["toTrackletId"], "fish_1:t002");
  ASSERT_EQ(first["operations"].size(), 2u);
  EXPECT_EQ(first["operations"][0], first["operation"]);
  EXPECT_EQ(first["operations"][1]["toTrackletId"], "fish_2:t002");
  EXPECT_EQ(first["operations"][1]["notes"],
            "Reassigned from fish_2 to fish_1 in the review player at frame 12 (frames 9 to 14), one of a swap with "
            "fish_1:t002.");
  for (const auto& op : first["operations"]) {
    EXPECT_EQ(op["startFrame"], 10);
    EXPECT_EQ(op["endFrame"], 15);
  }
  // Its other half is done already.
  EXPECT_EQ(
      fails("local_save_identity_correction",
            {{"filePath", track.string()}, {"identityId", "fish_2"}, {"targetIdentityId", "fish_1"}, {"frameNum", 12}}),
      "Cannot save the identity correction: fish_2 is already fish_1");
  const zj::Value expected = zj::Value::array({{{"operationId", "identity-correction-0001"},
                                                {"trackletId", "fish_1:t002"},
                                                {"identity", "fish_1"},
                                                {"target", "fish_2"},
                                                {"firstFrame", 9},
                                                {"lastFrame", 14},
                                                {"rowCount", 6}},
                                               {{"operationId", "identity-correction-0002"},
                                                {"trackletId", "fish_2:t002"},
                                                {"identity", "fish_2"},
                                                {"target", "fish_1"},
                                                {"firstFrame", 9},
                                                {"lastFrame", 14},
                                                {"rowCount", 6}}});
  EXPECT_EQ(first["corrections"], expected);
  EXPECT_EQ(ok("local_read_identity_corrections", {{"filePath", track.string()}})["corrections"], expected);

  // The ledger in the identity audit's form, the operations it applies.
  const zj::Value saved = zj::loads(zt::read_text(ledger));
  EXPECT_EQ(saved["schema"], "zorvela-native-identity-correction-ledger-v1");
  EXPECT_EQ(saved["operationCount"], 2);
  EXPECT_EQ(saved["approvedOperationCount"], 2);
  ASSERT_EQ(saved["operations"].size(), 2u);
  for (const auto& op : saved["operations"]) {
    EXPECT_EQ(op["status"], "approved");
    EXPECT_EQ(op["operationType"], "reassign_tracklet_identity");
  }
  EXPECT_EQ(saved["operations"][1]["sourceIdentityId"], "fish_2");
  EXPECT_EQ(saved["operations"][1]["targetIdentityId"], "fish_1");
  EXPECT_EQ(saved["safety"]["rawTrackIsNeverOverwritten"], true);

  // A reviewer's own ledger: only approved reassigns count, a tracklet named
  // twice goes to the last target, and a tracklet the track lacks is left out.
  zj::Value edited = saved;
  edited["operations"] = zj::Value::array({{{"operationId", "a"},
                                            {"status", " Approved "},
                                            {"operationType", "reassign_tracklet_identity"},
                                            {"toTrackletId", "fish_3:t001"},
                                            {"targetIdentityId", "fish_1"}},
                                           {{"operationId", "b"},
                                            {"status", "suggested"},
                                            {"operationType", "reassign_tracklet_identity"},
                                            {"toTrackletId", "fish_3:t002"},
                                            {"targetIdentityId", "fish_1"}},
                                           {{"operationId", "c"},
                                            {"status", "approved"},
                                            {"operationType", "confirm_within_identity_gap"},
                                            {"toTrackletId", "fish_3:t003"},
                                            {"targetIdentityId", "fish_3"}},
                                           {{"operationId", "d"},
                                            {"status", "approved"},
                                            {"operationType", "reassign_tracklet_identity"},
                                            {"toTrackletId", "fish_3:t900"},
                                            {"targetIdentityId", "fish_1"}},
                                           {{"operationId", "e"},
                                            {"status", "approved"},
                                            {"operationType", "reassign_tracklet_identity"},
                                            {"toTrackletId", "fish_3:t001"},
                                            {"targetIdentityId", "fish_2"}}});
  zt::write_text(ledger, zj::dumps(edited));
  // fish_3 misses file frames 6, 7, 15, 16, ...: its first tracklet is video frames 0 to 4.
  EXPECT_EQ(ok("local_read_identity_corrections", {{"filePath", track.string()}})["corrections"],
            zj::Value::array({{{"operationId", "e"},
                               {"trackletId", "fish_3:t001"},
                               {"identity", "fish_3"},
                               {"target", "fish_2"},
                               {"firstFrame", 0},
                               {"lastFrame", 4},
                               {"rowCount", 5}}}));
  // Back to its own identity: the correction undone, the ledger keeps both.
  EXPECT_EQ(ok("local_save_identity_correction", {{"filePath", track.string()},
                                                  {"identityId", "fish_3"},
                                                  {"targetIdentityId", "fish_3"},
                                                  {"frameNum", 3}})["corrections"][0]["target"],
            "fish_3");
  // Saved into that ledger, the next number past those it holds.
  EXPECT_EQ(ok("local_save_identity_correction", {{"filePath", track.string()},
                                                  {"identityId", "fish_3"},
                                                  {"targetIdentityId", "fish_1"},
                                                  {"frameNum", 119}})["operation"]["operationId"],
            "identity-correction-0007");
}

// A tracker that loses an animal for one frame carries the identity on, the
// swapped one too: one correction mends the animal's run across such a gap,
// each tracklet of it an operation of the same save.
TEST_F(TrackRunCommands, ASwapAcrossAOneFrameGapIsOneCorrection) {
  // fish_1 is lost in file frame 15 only (video 14): tracklets 0 to 13 and 15
  // to 29, one run; fish_2 in file frames 5 and 6 (video 4, 5): a run of its
  // own from video 6 to 29.
  zt::write_text(track, zj::dumps(shoal(2, 30, [](int k, int f) { return k == 0 ? f == 15 : f == 5 || f == 6; })));
  const zj::Value saved =
      ok("local_save_identity_correction",
         {{"filePath", track.string()}, {"identityId", "fish_1"}, {"targetIdentityId", "fish_2"}, {"frameNum", 20}});
  EXPECT_EQ(saved["operations"].size(), 3u);
  auto correction = [](const char* op, const char* tracklet, const char* from, const char* to, int first, int last) {
    return zj::Value{
        {"operationId", op}, {"trackletId", tracklet},      {"identity", from}, {"target", to}, {"firstFrame", first},
        {"lastFrame", last}, {"rowCount", last - first + 1}};
  };
  // The two trade the frames both runs span, 6 to 29, on both sides of fish_1's gap.
  EXPECT_EQ(saved["corrections"],
            zj::Value::array({correction("identity-correction-0001", "fish_1:t001", "fish_1", "fish_2", 6, 13),
                              correction("identity-correction-0002", "fish_1:t002", "fish_1", "fish_2", 15, 29),
                              correction("identity-correction-0003", "fish_2:t002", "fish_2", "fish_1", 6, 29)}));
  // Before the gap it is done already.
  EXPECT_EQ(
      fails("local_save_identity_correction",
            {{"filePath", track.string()}, {"identityId", "fish_1"}, {"targetIdentityId", "fish_2"}, {"frameNum", 10}}),
      "Cannot save the identity correction: fish_1 is already fish_2");
}

// A swap corrected in one save reaches every reader of the track: the export
// writes each of the two tracklets under the other animal's name and nothing
// else changes; the behaviour engine and the analysers are handed the copy
// the identity audit makes of it, with the same rows moved. Undone, both read
// the track as tracked again.
TEST_F(TrackRunCommands, ASwapReachesTheExportAndTheCorrectedTrack) {
  // The positions also where the identity audit and the behaviour engine read them.
  zj::Value doc = shoal(3, 120, two_of_nine);
  for (auto& ident : doc["identities"])
    for (auto& r : ident["track_data"])
      if (r.contains("body_center_x")) r["x"] = r["body_center_x"], r["y"] = r["body_center_y"];
  doc["track_data"] = doc["identities"][0]["track_data"];
  zt::write_text(track, zj::dumps(doc, zj::indented()));
  // The module runs of the build's runtime, under this test's tracks folder.
  stdfs::remove(dir / "runtime" / "local");
  stdfs::create_directory_symlink(zt::runtime_local_dir(), dir / "runtime" / "local");
  env.set("ZORVELA_PYTHON", "/usr/bin/python3");
  env.set("XDG_DATA_HOME", (dir / "data").string());
  auto export_csv = [&](std::int64_t applied) {
    const stdfs::path out = dir / "out.csv";
    window.answers.push_back(std::vector<std::string>{out.string()});
    const zj::Value saved =
        ok("local_save_trajectories_csv", {{"title", "t"}, {"defaultFilename", "a.csv"}, {"filePath", track.string()}});
    EXPECT_EQ(saved["corrections"], applied);
    return zt::read_text(out);
  };
  const std::string before = export_csv(0);
  EXPECT_EQ(before, expected_csv(doc, 0, 0));
  const zj::Value plain = ok("local_identity_corrected_track", {{"filePath", track.string()}});
  EXPECT_EQ(plain, zj::Value({{"filePath", track.string()}, {"corrections", 0}}));

  // fish_1's tracklet of video frames 9 to 15 and fish_2's of 8 to 14 trade
  // the frames both hold: rows 9 to 14 of the two lists change places, and
  // fish_1's frame 15 and fish_2's frame 8 stay as tracked.
  ok("local_save_identity_correction",
     {{"filePath", track.string()}, {"identityId", "fish_1"}, {"targetIdentityId", "fish_2"}, {"frameNum", 12}});
  zj::Value swapped = doc;
  for (int f = 9; f <= 14; ++f)
    std::swap(swapped["identities"][0]["track_data"][f], swapped["identities"][1]["track_data"][f]);
  const std::string after = export_csv(2);
  EXPECT_EQ(after, expected_csv(swapped, 0, 0));
  EXPECT_NE(after, before);

  const zj::Value corrected = ok("local_identity_corrected_track", {{"filePath", track.string()}});
  EXPECT_EQ(corrected["corrections"], 2);
  const stdfs::path copy = corrected["filePath"].get<std::string>();
  EXPECT_EQ(copy, track.parent_path() / "identity-corrected" / "v1.track");
  EXPECT_EQ(corrected["ledgerPath"], zorvela::identity_corrections::ledger_path(track).string());
  // Each identity's observed rows of the copy are those of the swapped track.
  auto positions = [](const zj::Value& document) {
    std::map<std::pair<std::string, std::int64_t>, double> out;
    for (const auto& ident : document["identities"])
      for (const auto& r : ident["track_data"])
        if (r["qc_status"] != "missing") out[{ident["identityId"], r["frame"]}] = r["body_center_x"];
    return out;
  };
  const zj::Value read = zj::loads(zt::read_text(copy));
  EXPECT_EQ(positions(read), positions(swapped));
  std::size_t marked = 0;
  for (const auto& ident : read["identities"])
    for (const auto& r : ident["track_data"]) marked += zj::member(r, "identity_correction_applied") == true;
  EXPECT_EQ(marked, 12u);
  EXPECT_EQ(read["identityCorrectionLedger"]["approvedOperationCount"], 2);
  // Asked again, the copy is not made again.
  const auto made = stdfs::last_write_time(copy);
  EXPECT_EQ(ok("local_identity_corrected_track", {{"filePath", track.string()}}), corrected);
  EXPECT_EQ(stdfs::last_write_time(copy), made);

  // Undone the same way, from the animal shown as fish_2: both are themselves again.
  ok("local_save_identity_correction",
     {{"filePath", track.string()}, {"identityId", "fish_1"}, {"targetIdentityId", "fish_1"}, {"frameNum", 12}});
  EXPECT_EQ(export_csv(0), before);
  EXPECT_EQ(ok("local_identity_corrected_track", {{"filePath", track.string()}}), plain);
  // Swapped again from the other animal: the ledger is newer than the copy, which is made anew.
  ok("local_save_identity_correction",
     {{"filePath", track.string()}, {"identityId", "fish_2"}, {"targetIdentityId", "fish_1"}, {"frameNum", 12}});
  EXPECT_EQ(export_csv(2), after);
  EXPECT_EQ(ok("local_identity_corrected_track", {{"filePath", track.string()}})["corrections"], 2);
  EXPECT_GT(stdfs::last_write_time(copy), made);
  EXPECT_EQ(positions(zj::loads(zt::read_text(copy))), positions(swapped));
  // The track's deletion takes its corrected copy with it.
  ok("local_delete_tracking_data", {{"projectId", "p1"}, {"groupId", "g"}, {"videoId", "v1"}});
  EXPECT_FALSE(stdfs::exists(copy));
}

// Every refusal names what is wrong and leaves the ledger as it was.
TEST_F(TrackRunCommands, IdentityCorrectionRefusals) {
  zt::write_text(track, zj::dumps(shoal(3, 120, two_of_nine), zj::indented()));
  const stdfs::path single = track.parent_path() / "one.track";
  zt::write_text(single, "[{\"num\": 0, \"x\": 1, \"y\": 2}, {\"num\": 1, \"x\": 2, \"y\": 2}]");
  const stdfs::path ledger = zorvela::identity_corrections::ledger_path(track);
  ok("local_save_identity_correction",
     {{"filePath", track.string()}, {"identityId", "fish_1"}, {"targetIdentityId", "fish_2"}, {"frameNum", 0}});
  const std::string before = zt::read_text(ledger);
  auto with = [&](std::initializer_list<std::pair<const char*, zj::Value>> changes) {
    zj::Value args = {
        {"filePath", track.string()}, {"identityId", "fish_1"}, {"targetIdentityId", "fish_3"}, {"frameNum", 30}};
    for (const auto& [k, v] : changes) {
      if (v.is_null()) args.erase(k);
      else args[k] = v;
    }
    return args;
  };
  struct Refusal {
    zj::Value args;
    std::string says;
  } refusals[] = {
      {with({{"filePath", (dir / "elsewhere.track").string()}}),
       "Cannot save the identity correction: the path is outside the tracks folder"},
      {with({{"filePath", (track.parent_path() / "none.track").string()}}),
       "Cannot save the identity correction: Cannot read the track file"},
      {with({{"filePath", single.string()}}), "Cannot save the identity correction: the track holds one animal"},
      {with({{"identityId", "fish_9"}}), "Cannot save the identity correction: the track has no identity fish_9"},
      {with({{"targetIdentityId", "fish_ 3"}}),
       "Cannot save the identity correction: the track has no identity fish_ 3"},
      {with({{"targetIdentityId", "fish_1"}}), "Cannot save the identity correction: fish_1 is already fish_1"},
      {with({{"frameNum", -1}}),
       "Cannot save the identity correction: frame -1 is outside the track (frames 0 to 119)"},
      {with({{"frameNum", 120}}),
       "Cannot save the identity correction: frame 120 is outside the track (frames 0 to 119)"},
      // File frames 17 and 18 are fish_1's missing rows.
      {with({{"frameNum", 17}}), "Cannot save the identity correction: fish_1 has no position at frame 17"},
      {with({{"frameNum", 1.5}}), "frameNum"},
      {with({{"targetIdentityId", nullptr}}), "targetIdentityId"},
  };
  for (const auto& r : refusals)
    EXPECT_NE(fails("local_save_identity_correction", r.args).find(r.says), std::string::npos) << r.says;
  EXPECT_EQ(zt::read_text(ledger), before);

  // A damaged ledger is neither applied nor written over.
  for (const std::string damaged : {"{\"operations\": [", "[1, 2]", "{\"operations\": 3}"}) {
    zt::write_text(ledger, damaged);
    EXPECT_EQ(fails("local_save_identity_correction", with({}))
                  .rfind("Cannot save the identity correction: The identity corrections ", 0),
              0u)
        << damaged;
    EXPECT_EQ(fails("local_read_identity_corrections", {{"filePath", track.string()}})
                  .rfind("Cannot read the identity corrections: The identity corrections ", 0),
              0u)
        << damaged;
    EXPECT_EQ(zt::read_text(ledger), damaged);
  }
  // Nothing left behind beside the track but the track, its index and its ledger.
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(track.parent_path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"one.track", "one.track.index", "v1.identity-corrections.json", "v1.track",
                                             "v1.track.index"}));
  // The track's deletion takes its ledger with it.
  ok("local_delete_tracking_data", {{"projectId", "p1"}, {"groupId", "g"}, {"videoId", "v1"}});
  EXPECT_FALSE(stdfs::exists(ledger));
}

// A track put in place of another, however it comes, starts without the
// earlier track's corrections: they name that track's tracklets, and the same
// ids in the new one are other rows. They are kept under a name that says
// whose they were. The same track rewritten (its rows enriched with posture,
// its "createdAt" kept) keeps them applied. A ledger made before the track it
// lies beside (brought by hand, say) is shown as such, not applied.
TEST_F(TrackRunCommands, CorrectionsOfAnEarlierTrackAreKeptAsideNotApplied) {
  namespace ic = zorvela::identity_corrections;
  namespace tp = zorvela::track_paths;
  const stdfs::path ledger = ic::ledger_path(track);
  auto tracked_at = [](const char* created) {
    zj::Value doc = shoal(3, 120, two_of_nine);
    if (created) doc["createdAt"] = created;
    return zj::dumps(doc);
  };
  const std::string tracked = tracked_at("2026-12-31T09:00:00.250000+00:00");
  const std::string text = tracked_at("2026-12-31T09:10:00.500000+00:00");
  const stdfs::path variant = track.parent_path() / "v1__tracker__trex.track";
  auto posture = [&](const stdfs::path& from) {
    std::vector<std::string> args = {"--track", from.string()};
    if (from != track) args.insert(args.end(), {"--output", track.string()});
    const auto run = zt::run_module("posture_annotate", args);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_NE(zt::read_text(track).find("\"postureAnnotate\""), std::string::npos);
  };
  const stdfs::path other = dir / "other.track";
  struct Case {
    const char* how;
    std::function<void()> replace;
    bool same_track;  // its corrections stay applied
  } cases[] = {
      {"tracked again", [&] { tp::write_track_file(track, text); }, false},
      {"tracked again in pieces",
       [&] { tp::write_track_file_pieces(track, [&](const zorvela::fs::AtomicPieceSink& sink) { sink(text); }); },
       false},
      {"rows appended, then published",
       [&] {
         zt::write_text(tp::partial_path(track), text);
         tp::publish_partial(tp::partial_path(track), track);
       },
       false},
      // Without a time on either side it cannot be told to be the same track.
      {"written again without a time", [&] { tp::write_track_file(track, tracked_at(nullptr)); }, false},
      {"a variant promoted, even of the same time",
       [&] {
         zt::write_text(variant, tracked);
         ok("local_promote_tracking_variant",
            {{"projectId", "p1"}, {"groupId", "g"}, {"videoId", "v1__tracker__trex"}});
       },
       false},
      {"written by the page",
       [&] {
         ok("local_write_tracking_artifact", {{"projectId", "p1"}, {"videoId", "v1"}, {"content", text}});
       },
       false},
      {"posture annotated in place, a member at a time", [&] { posture(track); }, true},
      // A byte order mark keeps the member-at-a-time reading off: the whole document is read and written.
      {"posture annotated in place, as a whole document",
       [&] {
         zt::write_text(track, "\xEF\xBB\xBF" + tracked);
         posture(track);
       },
       true},
      {"another track posture annotated over it, a member at a time",
       [&] {
         zt::write_text(other, text);
         posture(other);
       },
       false},
      {"another track posture annotated over it, as a whole document",
       [&] {
         zt::write_text(other, "\xEF\xBB\xBF" + text);
         posture(other);
       },
       false},
  };
  std::multiset<std::string> kept;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    zt::write_text(track, tracked);
    const zj::Value saved =
        ok("local_save_identity_correction",
           {{"filePath", track.string()}, {"identityId", "fish_1"}, {"targetIdentityId", "fish_2"}, {"frameNum", 12}});
    const std::string before = zt::read_text(ledger);
    c.replace();
    const zj::Value read = ok("local_read_identity_corrections", {{"filePath", track.string()}});
    EXPECT_FALSE(read.contains("message"));
    if (c.same_track) {
      EXPECT_EQ(stdfs::exists(ledger) ? zt::read_text(ledger) : "(set aside)", before);
      EXPECT_EQ(read["corrections"], saved["corrections"]);
      stdfs::remove(ledger);
    } else {
      kept.insert(before);
      EXPECT_FALSE(stdfs::exists(ledger));
      EXPECT_EQ(read["corrections"], zj::Value::array());
    }
  }
  // Every one kept as it was, none over another (all set aside within a second or two),
  // and nothing else left beside the track: no working file of a rewrite.
  std::multiset<std::string> aside;
  for (const auto& e : stdfs::directory_iterator(track.parent_path())) {
    const std::string name = e.path().filename().string();
    if (name.rfind("v1.identity-corrections.earlier-track-", 0) == 0 && e.path().extension() == ".json")
      aside.insert(zt::read_text(e.path()));
    else
      EXPECT_TRUE(name == "v1.track" || name == "v1.track.index" || name.rfind("v1__tracker__trex.", 0) == 0) << name;
  }
  EXPECT_EQ(aside, kept);
  // The variant keeps its own ledger.
  zt::write_text(ic::ledger_path(variant), "{\"operations\": []}");
  ok("local_promote_tracking_variant", {{"projectId", "p1"}, {"groupId", "g"}, {"videoId", "v1__tracker__trex"}});
  EXPECT_EQ(zt::read_text(ic::ledger_path(variant)), "{\"operations\": []}");

  // A ledger beside a track tracked after it was made.
  zj::Value doc = shoal(3, 120, two_of_nine);
  doc["createdAt"] = "2026-12-31T09:00:00.250000+00:00";
  zt::write_text(track, zj::dumps(doc));
  zj::Value earlier = zj::loads(*kept.begin());
  struct Made {
    const char* created;
    bool applied;
  } made[] = {{"2026-12-31T08:59:59.900000+00:00", false},
              {"2026-12-31T09:00:00.250000+00:00", true},
              {"2026-12-31T10:30:00Z", true},
              {"not a time", true}};
  for (const auto& m : made) {
    SCOPED_TRACE(m.created);
    earlier["createdAt"] = m.created;
    zt::write_text(ledger, zj::dumps(earlier));
    const zj::Value read = ok("local_read_identity_corrections", {{"filePath", track.string()}});
    // The correction saved above was a swap of two tracklets.
    EXPECT_EQ(read["corrections"].size(), m.applied ? 2u : 0u);
    EXPECT_EQ(read.contains("message"), !m.applied);
    if (!m.applied) {
      EXPECT_EQ(read["message"],
                "These identity corrections were made on an earlier track of this video (corrections from "
                "2026-12-31T08:59:59.900000+00:00, this track from 2026-12-31T09:00:00.250000+00:00), so they are "
                "not applied. They are kept in " +
                    ledger.string() + ".");
    }
  }
  // A correction saved on that track starts its own ledger; the earlier one is kept aside.
  earlier["createdAt"] = made[0].created;
  const std::string earlier_text = zj::dumps(earlier);
  zt::write_text(ledger, earlier_text);
  const zj::Value saved =
      ok("local_save_identity_correction",
         {{"filePath", track.string()}, {"identityId", "fish_2"}, {"targetIdentityId", "fish_3"}, {"frameNum", 12}});
  EXPECT_EQ(saved["operation"]["operationId"], "identity-correction-0001");
  EXPECT_EQ(saved["corrections"].size(), 2u);
  EXPECT_FALSE(saved.contains("message"));
  std::size_t found = 0;
  for (const auto& e : stdfs::directory_iterator(track.parent_path()))
    found += e.path().filename().string().rfind("v1.identity-corrections.earlier-track-", 0) == 0 &&
             zt::read_text(e.path()) == earlier_text;
  EXPECT_EQ(found, 1u);
}

}  // namespace
