// A track read a run of frames at a time through the dispatcher, and the
// trajectories CSV written by the desktop from the track file.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <filesystem>
#include <sstream>

#include "app/state.h"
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

// A shoal document as the group tracker writes it (frames from 1, the
// primary's rows again at the top, gap rows marked missing).
zj::Value shoal(int fish, int frames) {
  zj::Value identities = zj::Value::array();
  for (int k = 0; k < fish; ++k) {
    zj::Value rows = zj::Value::array();
    for (int f = 1; f <= frames; ++f) {
      zj::Value row = {{"frame", f}, {"num", f}, {"time", (f - 1) / 25.0}};
      if ((f + k) % 9 == 0) {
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

}  // namespace
