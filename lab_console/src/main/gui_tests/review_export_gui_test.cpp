// The review and the trajectory export against a track written as the group
// tracker writes it (the video's first frame numbered 1): the points drawn on
// each frame are that frame's rows, and the exported CSV reads back as the
// track; around them the workspace's own conveniences and refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "frontend_session.h"
#include "testing/support.h"
#include "testing/virtual_display.h"
#include "webdriver_client.h"
#include "window_steps.h"

namespace proc = zorvela::proc;
namespace zt = zorvela::testing;
namespace zj = zorvela::json;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Thirty rows a fish match the 3 s clip at 10 frames a second. Rows are numbered 1 to 30 and video
// frames 0 to 29, so a row's frame is its number less one throughout the first test. 8 px per cm
// agrees with the calibration that test saves: 320 px over 40 cm and 240 px over 30 cm.
constexpr int kFrames = 30, kFish = 3;
constexpr double kFps = 10.0, kPixelsPerCm = 8.0;

// Fish are counted from 0 here and named from 1 in the document, so fish 1 is fish_02. Rows 8 and
// 9 are video frames 7 and 8, the two frames where two animals should be drawn instead of three.
bool gap(int fish, int num) { return fish == 1 && (num == 8 || num == 9); }

// Fish k's centre on the row numbered num (the video's frame num - 1).
double fish_x(int fish, int num) { return 40.0 + 90.0 * fish + 3.5 * num + 0.25; }
double fish_y(int fish, int num) { return 60.0 + 40.0 * fish + 2.0 * std::sin(num / 3.0); }

// The multi-animal document as the group tracker writes it: frames from 1,
// time the frame over the rate, explicit gap rows.
zj::Value shoal_track() {
  zj::Value identities = zj::Value::array();
  for (int k = 0; k < kFish; ++k) {
    zj::Value rows = zj::Value::array();
    for (int num = 1; num <= kFrames; ++num) {
      const double x = gap(k, num) ? 0.0 : fish_x(k, num), y = gap(k, num) ? 0.0 : fish_y(k, num);
      // The time is the row number over the rate, so row 1, which is video frame 0, says 0.1 s.
      // The export is expected to count from the frame instead and give 0.0 s for it.
      zj::Value row = {{"num", num}, {"frame", num}, {"time", num / kFps}, {"x", x},
                       {"y", y},     {"coord_x", x}, {"coord_y", y}};
      if (gap(k, num)) {
        // A gap row stays in the list with its coordinates at 0, 0 and is told apart by its
        // status. A reader that went by the coordinates would put fish_02 in the picture's corner
        // on frames 7 and 8.
        row["qc_status"] = "missing";
        row["coordinate_source"] = "missing";
        row["detection"] = "none";
      } else {
        row["display_x"] = x;
        row["display_y"] = y;
        row["qc_status"] = "valid";
        row["coordinate_source"] = "raw_measurement";
        // One row in the whole document carries the flag: fish_03's row 12, video frame 11. The
        // CSV check looks for swap_risk there and for an empty flags field in the other rows.
        row["swap_risk"] = k == 2 && num == 12;
      }
      rows.push_back(row);
    }
    identities.push_back({{"identityId", "fish_0" + std::to_string(k + 1)}, {"track_data", rows}});
  }
  // The top-level track_data repeats the rows of the primary identity, fish_01, beside the full
  // list under identities.
  return {{"format", "zorvela-track-v1-multi"}, {"sourceToolId", "zorvela-native-school-tracker"},
          {"primaryIdentityId", "fish_01"},     {"track_data", identities[0]["track_data"]},
          {"identities", identities},           {"trackingConfig", {{"fps", kFps}}}};
}

// A 320 x 240 clip at 10 frames a second that the player plays as it is.
bool write_clip(const stdfs::path& path, int seconds, const std::string& size = "320x240") {
  stdfs::create_directories(path.parent_path());
  proc::SpawnOptions ff;
  ff.argv = {"ffmpeg",  "-hide_banner", "-loglevel",
             "error",   "-y",           "-f",
             "lavfi",   "-i",           "testsrc2=size=" + size + ":rate=10:duration=" + std::to_string(seconds),
             "-c:v",    "libx264",      "-pix_fmt",
             "yuv420p", path.string()};
  return proc::run(ff, 60s).exit_code == 0;
}

// The page's own command bridge, awaited.
zj::Value call(zt::WebDriverSession& wd, const std::string& body, zj::Value args = zj::Value::array()) {
  return wd.execute_async(
      "const done = arguments[arguments.length - 1]; const ipc = window.__ZORVELA_IPC__;"
      "(async () => { " +
          body + " })().then(done, e => done('failed: ' + String(e && e.message || e)));",
      args);
}

// Plain splitting at commas, with no notion of quotes: a field that held a comma would come out as
// two.
std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(line);
  while (std::getline(in, cur, ',')) out.push_back(cur);
  // getline gives no last field for a line that ends in a comma, so "a,b," would count as two. The
  // empty third is added by hand; without it a row with no flags would fail the column count.
  if (!line.empty() && line.back() == ',') out.push_back("");
  return out;
}

TEST(ReviewAndExport, PointsOnTheirVideoFrameAndTheTrajectoriesReadBack) {
  zt::VirtualDisplay display;
  zt::FrontEndSession s(display);
  auto& wd = s.wd();
  ASSERT_TRUE(zt::page_loaded(s)) << s.log();

  const stdfs::path clips = s.home() / "clips";
  const stdfs::path clip = clips / "shoal.mp4";
  ASSERT_TRUE(write_clip(clip, 3));

  wd.type("#project-name", "Review");
  wd.click("#project-scenario option[value=adult_dedor_side]");
  wd.click("#project-create");
  ASSERT_TRUE(s.shown("#workspace-project-name"));
  // A rename field takes the focus at once.
  wd.click("#project-rename");
  EXPECT_EQ(s.wait_for("(document.activeElement || {}).id"), "project-rename-name");
  wd.type("#group-name", "Tank 1");
  wd.click("#group-create");
  ASSERT_TRUE(s.shown("#group-list .list-item.is-selected"));
  wd.click("#group-list [data-group-rename]");
  EXPECT_EQ(s.wait_for("(document.activeElement || {}).id"), "group-rename-name");
  zt::press(wd, "#group-rename-save");

  // A file whose name is no video container is refused with its reason, not listed.
  const stdfs::path notebook = clips / "notebook.txt";
  zt::write_text(notebook, "Monday: fed the fish.\n");
  // The answer file holds the path that the next import, link or export takes, so it is written
  // before the button is pressed. The same import button gets the text file here and the clip
  // further down.
  zt::write_text(s.answer_file(), notebook.string() + "\n");
  wd.click("#video-import");
  ASSERT_TRUE(s.shown("#import-report", 60s)) << wd.execute("return document.body.innerText");
  EXPECT_NE(wd.text("#import-report").find(".txt is not a video container Zorvela reads"), std::string::npos)
      << wd.text("#import-report");
  EXPECT_EQ(wd.execute("return document.querySelectorAll('#video-list .list-item').length"), 0);

  zt::write_text(s.answer_file(), clip.string() + "\n");
  wd.click("#video-import");
  ASSERT_TRUE(s.shown("#video-list .list-item", 60s)) << wd.execute("return document.body.innerText");
  // The track and a calibration, as a tracking run and the zones tab leave them.
  zj::Value written =
      call(wd,
           "const p = (await ipc.invoke('local_list_projects', {})).find(x => x.name === 'Review');"
           "const g = (await ipc.invoke('local_list_groups', {projectId: p.id}))[0];"
           "const v = (await ipc.invoke('local_list_videos', {projectId: p.id, groupId: g.id}))[0];"
           "await ipc.invoke('local_write_tracking_artifact', {projectId: p.id, videoId: v.id, content: arguments[0]});"
           "await ipc.invoke('local_set_calibration', {projectId: p.id, calibration: {arena_width_cm: 40, "
           "arena_height_cm: 30,"
           "  arena_width_px: 320, arena_height_px: 240, pixels_per_cm: arguments[1], unit: 'cm', created_at: new "
           "Date().toISOString()}});"
           "return 'ok';",
           zj::Value::array({zj::dumps(shoal_track()), kPixelsPerCm}));
  ASSERT_EQ(written, "ok");

  wd.click("#video-list .list-item > span:first-child");
  ASSERT_TRUE(s.shown("[data-tab=review]"));
  wd.click("[data-tab=review]");
  ASSERT_TRUE(s.shown("#player-frame", 60s)) << wd.execute("return document.body.innerText");
  ASSERT_TRUE(s.shown("#video-overlay .track-point", 30s)) << wd.execute("return document.body.innerText");
  // Frame 0 has every animal; the counter's last frame is the clip's last.
  EXPECT_EQ(wd.text("#player-visible"), "3 of 3 animals placed");
  // rfind with position 0 tests that the text starts with the phrase, whatever follows it in the
  // label. The counter gives the number of frames, 30, while the scrubber's end is the last index,
  // 29.
  EXPECT_EQ(wd.text("#player-frame").rfind("Frame 0 of 30", 0), 0u) << wd.text("#player-frame");
  EXPECT_EQ(wd.execute("return document.getElementById('player-scrub').max"), "29");
  // Every animal its own colour.
  EXPECT_EQ(wd.execute("return new Set(Array.from(document.querySelectorAll('#video-overlay .track-identity')).map(g "
                       "=> g.dataset.colour)).size"),
            3);
  zt::screenshot(wd, "review-export-01-frame-0");

  const zj::Value doc = shoal_track();
  // Video frames chosen for what their rows hold: the first two, both of fish_02's gap (7 and 8),
  // the one with the swap_risk flag (11) and the last (29).
  for (int k : {0, 1, 7, 8, 11, 29}) {
    zt::set_value(wd, "#player-scrub", std::to_string(k));
    // The counter has to reach the frame before the circles are read, or the points of the frame
    // before could be compared with this frame's rows.
    ASSERT_EQ(s.wait_for("document.getElementById('player-frame').dataset.frame === '" + std::to_string(k) +
                         "' ? 'yes' : ''"),
              "yes");
    // The circles' cx and cy are compared straight with the track's x and y, so the overlay's
    // coordinates must stay in the video's own pixels, however large the player is on the page.
    zj::Value drawn = wd.execute(
        "return Array.from(document.querySelectorAll('#video-overlay circle.track-point[data-identity]'))"
        ".map(c => [c.dataset.identity, Number(c.getAttribute('cx')), Number(c.getAttribute('cy')), "
        "c.dataset.frame]);");
    // What should be drawn is taken from the document: rows numbered k + 1 that are valid. For k =
    // 7 that is row 8, where fish_02 is missing, so two entries are expected, and a third circle
    // at the corner would fail the size check.
    std::map<std::string, std::pair<double, double>> expected;
    for (const auto& ident : doc["identities"])
      for (const auto& row : ident["track_data"])
        if (row["num"] == k + 1 && row["qc_status"] == "valid")
          expected[ident["identityId"].get<std::string>()] = {row["x"].get<double>(), row["y"].get<double>()};
    ASSERT_EQ(drawn.size(), expected.size()) << "frame " << k << ": " << drawn;
    for (const auto& d : drawn) {
      const auto id = d[0].get<std::string>();
      // Looked up with count first, because the expected[id] below would quietly add an unknown
      // name with the position 0, 0.
      ASSERT_TRUE(expected.count(id)) << id;
      EXPECT_NEAR(d[1].get<double>(), expected[id].first, 1e-9) << "frame " << k << " " << id;
      EXPECT_NEAR(d[2].get<double>(), expected[id].second, 1e-9) << "frame " << k << " " << id;
      EXPECT_EQ(d[3], std::to_string(k));
    }
  }
  zt::screenshot(wd, "review-export-02-frame-29");

  // The trajectories saved as CSV read back as the track's rows, cm = px / calibration.
  ASSERT_TRUE(s.shown("#trajectory-export-save"));
  EXPECT_NE(wd.text("#trajectory-export").find("at the saved 8 px per cm"), std::string::npos)
      << wd.text("#trajectory-export");
  const stdfs::path out = s.home() / "out" / "trajectories.csv";
  stdfs::create_directories(out.parent_path());
  zt::write_text(s.answer_file(), out.string() + "\n");
  zt::press(wd, "#trajectory-export-save");
  // The saved mark is waited for before the file is opened, so the CSV is not read while it is
  // still being written.
  ASSERT_TRUE(s.shown("#trajectory-export [data-saved]", 60s)) << wd.text("#trajectory-export");
  wd.execute("document.getElementById('trajectory-export').scrollIntoView({block: 'center'}); return true;");
  zt::screenshot(wd, "review-export-03-exported");
  std::istringstream csv(zt::read_text(out));
  std::string line;
  ASSERT_TRUE(std::getline(csv, line));
  // Ten columns, as this project has a calibration. The two cm columns are absent from the header
  // the long test expects, where none was set.
  EXPECT_EQ(line, "frame,time_s,identity,x_px,y_px,x_cm,y_cm,qc_status,qc_reasons,flags");
  std::map<std::pair<int, std::string>, std::vector<std::string>> read;
  while (std::getline(csv, line)) {
    auto f = split(line);
    ASSERT_EQ(f.size(), 10u) << line;
    // Keyed by frame and identity, so the rows can be looked up whatever order the file has them
    // in.
    read[{std::stoi(f[0]), f[2]}] = f;
  }
  std::size_t rows = 0;
  for (const auto& ident : doc["identities"])
    for (const auto& row : ident["track_data"]) {
      const int frame = row["num"].get<int>() - 1;
      const auto id = ident["identityId"].get<std::string>();
      auto it = read.find({frame, id});
      // A gap must leave no row at all: neither the 0, 0 of the document nor a position
      // interpolated from its neighbours.
      if (row["qc_status"] != "valid") {
        EXPECT_EQ(it, read.end()) << "missing frame " << frame << " of " << id << " was filled";
        continue;
      }
      ++rows;
      ASSERT_NE(it, read.end()) << frame << " " << id;
      const auto& f = it->second;
      // The time is the video frame over the rate, not the row's own time. Row 12 says 1.2 s in
      // the document and must read 1.1 s here, as frame 11.
      EXPECT_NEAR(std::stod(f[1]), frame / kFps, 1e-6);
      EXPECT_NEAR(std::stod(f[3]), row["x"].get<double>(), 1e-9);
      EXPECT_NEAR(std::stod(f[4]), row["y"].get<double>(), 1e-9);
      // The centimetres are checked against the pixels of the same line. For fish_01 on frame 0
      // that is 43.75 / 8 = 5.46875 cm.
      EXPECT_NEAR(std::stod(f[5]), std::stod(f[3]) / kPixelsPerCm, 1e-6);
      EXPECT_NEAR(std::stod(f[6]), std::stod(f[4]) / kPixelsPerCm, 1e-6);
      EXPECT_EQ(f[7], "valid");
      EXPECT_EQ(f[9], id == "fish_03" && frame == 11 ? "swap_risk" : "");
    }
  // Each valid row was found above by its key, so equal counts mean the file holds no row the
  // track lacks. Three fish of 30 rows less the two gap rows make 88.
  EXPECT_EQ(read.size(), rows);

  // The Details tab says what the file is.
  zt::press(wd, "[data-tab=details]");
  ASSERT_TRUE(s.shown("#video-facts li"));
  // The frame size and length come with the player's reading of the file;
  // on a busy machine the engine may tell the size only after the metadata.
  ASSERT_TRUE(s.wait_for("document.getElementById('video-facts').textContent.includes('Duration')") == true)
      << wd.text("#video-facts");
  const std::string facts = wd.text("#video-facts");
  // The imported copy inside the project folder.
  EXPECT_NE(facts.find("File: " + (s.home() / "data").string()), std::string::npos) << facts;
  EXPECT_NE(facts.find("/videos/shoal.mp4"), std::string::npos) << facts;
  EXPECT_NE(facts.find("Frame size: 320 × 240 px"), std::string::npos) << facts;
  EXPECT_NE(facts.find("Duration: 3 s"), std::string::npos) << facts;
  // The rate from the track's own times (its run wrote no manifest), and the
  // calibration its figures use, the project's one.
  EXPECT_EQ(
      s.wait_for("document.getElementById('video-facts').textContent.includes('Frame rate: 10 frames per second')"),
      true)
      << wd.text("#video-facts");
  EXPECT_NE(wd.text("#video-facts").find("Calibration: 8 px per cm (the project's, for every video)"),
            std::string::npos)
      << wd.text("#video-facts");
  wd.execute("document.getElementById('video-facts').scrollIntoView({block: 'center'}); return true;");
  zt::screenshot(wd, "review-export-04a-facts");
  // Its Save button lies below the phase segments box, not over it.
  zj::Value boxes = wd.execute(
      "const a = document.querySelector('#video-details textarea[name=phaseSegmentsJson]').getBoundingClientRect();"
      "const b = document.getElementById('video-details-save').getBoundingClientRect(); return [a.bottom, b.top];");
  EXPECT_LE(boxes[0].get<double>(), boxes[1].get<double>()) << boxes;
  zt::screenshot(wd, "review-export-04-details");

  // The Behaviour tab's states, episodes and transitions are of one fish,
  // named, and each fish can be shown; its mean speed is the mean of its
  // frames' speeds, as the rows give them.
  zt::press(wd, "[data-tab=behavior]");
  zt::press(wd, "#behavior-analyze");
  ASSERT_TRUE(s.shown("#behavior-animal", 120s)) << wd.execute("return document.body.innerText");
  EXPECT_EQ(wd.execute("return Array.from(document.querySelectorAll('#behavior-animal option')).map(o => o.value)"),
            zj::Value::array({"fish_01", "fish_02", "fish_03"}));
  for (const char* fish : {"fish_01", "fish_03"}) {
    SCOPED_TRACE(fish);
    // fish_01 is what the tab shows after the analysis, so the loop begins with it and sets the
    // chooser for fish_03 alone.
    if (std::string(fish) != "fish_01") zt::set_value(wd, "#behavior-animal", fish);
    ASSERT_EQ(
        s.wait_for(std::string("(document.getElementById('behavior-summary') || {dataset: {}}).dataset.animal === '") +
                       fish + "' && !document.getElementById('behavior-animal').disabled ? 'yes' : ''",
                   60s),
        "yes")
        << wd.execute("return document.body.innerText");
    EXPECT_EQ(wd.text("#behavior-states-title"), std::string("Motion states of ") + fish);
    EXPECT_EQ(wd.text("#behavior-figures [data-figure=mean-speed] th"),
              std::string("Mean speed of ") + fish + " alone");
    // The mean of its frames' speeds: none across its gap, and the first
    // frame of each run of rows counted with its speed of 0.
    const int k = fish[6] - '1';
    double sum = 0;
    int frames = 0;
    for (int num = 1; num <= kFrames; ++num) {
      if (gap(k, num)) continue;
      ++frames;
      if (num == 1 || gap(k, num - 1)) continue;
      // The distance between neighbouring rows times the rate gives px per second. Neither fish
      // looked at here has a gap, so there are 29 steps shared over 30 frames. With 3.5 px of x in
      // each step the mean lies a little above 35 * 29 / 30, about 33.8.
      sum += std::hypot(fish_x(k, num) - fish_x(k, num - 1), fish_y(k, num) - fish_y(k, num - 1)) * kFps;
    }
    const std::string speed = wd.text("#behavior-figures [data-figure=mean-speed] td");
    // stod reads the leading number and leaves any unit after it. The tolerance of 0.01 allows for
    // a figure rounded for display.
    EXPECT_NEAR(std::stod(speed), sum / frames, 0.01) << speed;
  }
  zt::screenshot(wd, "review-export-04b-behaviour-one-fish");

  // Away to the projects and back: the group and the video are still chosen.
  wd.click("[data-nav=projects]");
  ASSERT_TRUE(s.shown("#project-name"));
  wd.click("[data-nav=workspace]");
  ASSERT_TRUE(s.shown("#video-title")) << wd.execute("return document.body.innerText");
  EXPECT_EQ(wd.text("#video-title"), "shoal.mp4");
  EXPECT_EQ(wd.text("#group-list .list-item.is-selected .group-name"), "Tank 1");

  // A linked video whose file was deleted says so, before its playback or arena.
  const stdfs::path linked = clips / "linked.mp4";
  stdfs::copy_file(clip, linked);
  zt::write_text(s.answer_file(), linked.string() + "\n");
  wd.click("#video-link");
  ASSERT_TRUE(s.shown("#video-list .list-item:nth-child(2)", 60s)) << wd.execute("return document.body.innerText");
  stdfs::remove(linked);
  // Leaving the workspace and coming back comes after the file is removed and before the states
  // are read, so the list is built again with the file gone.
  wd.click("[data-nav=projects]");
  ASSERT_TRUE(s.shown("#project-name"));
  wd.click("[data-nav=workspace]");
  ASSERT_TRUE(s.shown("#video-list .list-item:nth-child(2)"));
  // The states are joined in list order, so this also holds the tracked clip to the first place
  // and the linked one to the second. The plate video added next is then the third item.
  EXPECT_EQ(
      s.wait_for(
          "Array.from(document.querySelectorAll('#video-list [data-video-state]')).map(x => x.textContent).join('|')"),
      "Tracked|File missing");
  zt::press(wd, "#video-list .list-item:nth-child(2) > span:first-child");
  ASSERT_TRUE(s.shown("#video-missing"));
  EXPECT_EQ(wd.text("#video-missing").rfind("The video file is missing: " + linked.string(), 0), 0u)
      << wd.text("#video-missing");
  zt::press(wd, "[data-tab=tracking]");
  ASSERT_TRUE(s.shown("#tracking-refusal", 30s)) << wd.execute("return document.body.innerText");
  EXPECT_EQ(wd.text("#tracking-refusal").rfind("The video file is missing", 0), 0u) << wd.text("#tracking-refusal");
  zt::screenshot(wd, "review-export-05-missing-file");

  // A plate video: with no track yet its review says so and nothing fails;
  // with a track a well it reads tracked, the review steps through its frames
  // with each well's point, and the export says why it writes no table.
  // Its frames larger than the zones tab's 720 px player.
  const stdfs::path plate = clips / "plate.mp4";
  ASSERT_TRUE(write_clip(plate, 3, "1920x1080"));
  zt::write_text(s.answer_file(), plate.string() + "\n");
  wd.click("#video-import");
  ASSERT_TRUE(s.shown("#video-list .list-item:nth-child(3)", 60s)) << wd.execute("return document.body.innerText");
  zt::press(wd, "#video-list .list-item:nth-child(3) > span:first-child");
  zt::press(wd, "[data-tab=review]");
  ASSERT_EQ(
      s.wait_for("document.querySelector('.review-player').textContent.includes('Not tracked yet.') ? 'yes' : ''", 30s),
      "yes")
      << wd.execute("return document.body.innerText");
  // An untracked plate is an ordinary state: the player shows its notice, and the list of error
  // notices in it must be empty.
  EXPECT_EQ(wd.execute(
                "return Array.from(document.querySelectorAll('.review-player .notice-error')).map(e => e.textContent)"),
            zj::Value::array());
  zt::screenshot(wd, "review-export-07-plate-untracked");
  // These rows are numbered from 0, so num is the video frame itself, with no shift by one as in
  // the shoal's document. On frame 17 the two wells are at 94 and 194.
  auto well_x = [](int well, int num) { return 60.0 + 100.0 * well + 2.0 * num; };
  zj::Value wells = zj::Value::array();
  for (int well = 0; well < 2; ++well) {
    std::string rows;
    // A well's track is one row a line in single-quoted form, not a JSON document. head_x equals
    // coord_x, so the check on cx holds whichever of the two the overlay draws. The positions are
    // whole numbers, so the six decimals of to_string lose nothing.
    for (int num = 0; num < kFrames; ++num)
      rows += "{'num': " + std::to_string(num) + ", 'time': " + std::to_string(num / kFps) +
              ", 'coord_x': " + std::to_string(well_x(well, num)) +
              ", 'coord_y': 120.0, 'head_x': " + std::to_string(well_x(well, num)) + ", 'head_y': 118.0}\n";
    wells.push_back(rows);
  }
  // Each well's rows are stored under the video's id with a zone suffix; the brackets make i + 1 a
  // sum before it is joined, giving A1 and A2. The video is found by its file name because the
  // group now holds three. The outer array is the argument list, so wells arrives whole as
  // arguments[0].
  ASSERT_EQ(call(wd,
                 "const p = (await ipc.invoke('local_list_projects', {})).find(x => x.name === 'Review');"
                 "const g = (await ipc.invoke('local_list_groups', {projectId: p.id}))[0];"
                 "const v = (await ipc.invoke('local_list_videos', {projectId: p.id, groupId: g.id})).find(x => "
                 "x.filename === 'plate.mp4');"
                 "for (const [i, content] of arguments[0].entries())"
                 "  await ipc.invoke('local_write_tracking_artifact', {projectId: p.id, videoId: v.id + '__zone__A' + "
                 "(i + 1), content});"
                 "return 'ok';",
                 zj::Value::array({wells})),
            "ok");
  wd.click("[data-nav=projects]");
  ASSERT_TRUE(s.shown("#project-name"));
  wd.click("[data-nav=workspace]");
  ASSERT_TRUE(s.shown("#video-list .list-item:nth-child(3)"));
  EXPECT_EQ(s.wait_for("document.querySelector('#video-list .list-item:nth-child(3) [data-video-state]').textContent"),
            "Tracked");
  zt::press(wd, "#video-list .list-item:nth-child(3) > span:first-child");
  zt::press(wd, "[data-tab=review]");
  ASSERT_TRUE(s.shown("#player-next", 30s)) << wd.execute("return document.body.innerText");
  EXPECT_EQ(wd.execute("return document.getElementById('player-scrub').max"), std::to_string(kFrames - 1));
  for (int frame : {1, 2, 17}) {
    SCOPED_TRACE(frame);
    // Frames 1 and 2 are reached by single steps from frame 0, so they must come first and in this
    // order. Frame 17 is then reached by a jump of the scrubber.
    if (frame < 17) zt::press(wd, "#player-next");
    else zt::set_value(wd, "#player-scrub", std::to_string(frame));
    // Gives null until the counter shows the frame and exactly two circles are there, so a
    // half-drawn overlay is not read. The sort needs its comparing function: as text, 194 would
    // come before 94, and the wells would be checked against each other's positions.
    zj::Value drawn = s.wait_for(
        "(() => { if (document.getElementById('player-frame').dataset.frame !== '" + std::to_string(frame) +
        "') return null; const c = Array.from(document.querySelectorAll('#video-overlay .zone-overlay circle'))"
        ".map(c => Number(c.getAttribute('cx'))); return c.length === 2 ? c.sort((a, b) => a - b) : null; })()");
    ASSERT_TRUE(drawn.is_array()) << wd.execute("return document.body.innerText");
    EXPECT_NEAR(drawn[0].get<double>(), well_x(0, frame), 1e-6);
    EXPECT_NEAR(drawn[1].get<double>(), well_x(1, frame), 1e-6);
  }
  // The review's player takes the column's width for a frame that large, and the page does not grow past the window.
  EXPECT_EQ(
      s.wait_for(
          "(() => { const v = document.getElementById('video-player'), d = document.documentElement;"
          " return v.clientWidth > 720 && v.getBoundingClientRect().right <= d.clientWidth && d.scrollWidth <= "
          "d.clientWidth"
          " ? 'yes' : [v.clientWidth, v.getBoundingClientRect().right, d.scrollWidth, d.clientWidth].join(' '); })()"),
      "yes");
  zt::screenshot(wd, "review-export-08-plate-review");
  // The press is expected to end in a notice, not a file: its text must open with the reason and
  // the count of wells found, the two written above.
  zt::press(wd, "#trajectory-export-save");
  ASSERT_TRUE(s.shown("#trajectory-export .notice-error", 30s)) << wd.text("#trajectory-export");
  EXPECT_EQ(wd.text("#trajectory-export .notice-error").rfind("This plate video has one track a well (2 wells)", 0), 0u)
      << wd.text("#trajectory-export");
  // Its track removed: one a well, all of them.
  zt::press(wd, "#video-list .list-item:nth-child(3) [data-remove-track]");
  ASSERT_TRUE(s.shown("#removal-confirm"));
  zt::press(wd, "#removal-confirm-yes");
  EXPECT_EQ(s.wait_for("document.querySelector('#video-list .list-item:nth-child(3) [data-video-state]').textContent "
                       "=== 'Not tracked yet' ? 'yes' : ''"),
            "yes");

  // Looked at last, so that what the steps above left in the page's list counts as well. The line
  // after it searches the visible text for a placeholder that was not filled in.
  EXPECT_EQ(wd.execute("return window.__violations"), zj::Value::array());
  EXPECT_EQ(wd.execute("return document.body.innerText.includes('{{value')"), false);
}

// A 5-minute track of 8 fish at 30 frames a second (frames from 1, gap rows
// marked missing), far past what the page could hold whole; written by the
// test, not tracked.
constexpr int kLongFish = 8, kLongFps = 30, kLongFrames = 5 * 60 * kLongFps;
// Each fish misses one row in 97, with the pattern shifted by 37 rows from fish to fish. Fish 0 is
// missing on row 97, fish 1 on row 60. The eight shifts differ modulo 97, so no row lacks more
// than one fish and at least seven points are drawn on each frame.
bool long_gap(int fish, int num) { return (num + 37 * fish) % 97 == 0; }
double long_x(int fish, int num) { return 20.0 + 35.0 * fish + 10.0 * std::sin(num / 40.0 + fish) + 0.125; }
double long_y(int fish, int num) { return 30.0 + 20.0 * std::cos(num / 55.0 + fish) + 10.0 * fish; }

// The document is put together as text, one row a line, so that just one row at a time exists as a
// JSON value. Separators go before each item but the first, which keeps the result valid JSON with
// no trailing comma.
void write_long_track(const stdfs::path& path) {
  std::string text = R"({"format": "zorvela-track-v1-multi", "primaryIdentityId": "fish_1", "identities": [)";
  for (int k = 0; k < kLongFish; ++k) {
    text += (k ? ", " : "") + std::string(R"({"identityId": "fish_)") + std::to_string(k + 1) + R"(", "track_data": [)";
    for (int num = 1; num <= kLongFrames; ++num) {
      // Here row 1 has the time 0, unlike the shoal's document, where it has one frame's length.
      // The positions are given as display_x and display_y alone, so the drawing and the export
      // must both work without x and y.
      zj::Value row = {{"num", num}, {"frame", num}, {"time", (num - 1) / double(kLongFps)}};
      if (long_gap(k, num)) {
        row["qc_status"] = "missing";
        row["detection"] = "none";
      } else {
        row["display_x"] = long_x(k, num);
        row["display_y"] = long_y(k, num);
        row["qc_status"] = "valid";
        // Rows 500, 1000 and so on are flagged for each fish that has a position there, which are
        // video frames 499, 999 and so on in the exported file.
        row["swap_risk"] = num % 500 == 0;
      }
      text += (num > 1 ? ",\n" : "\n") + zj::dumps(row);
    }
    text += "]}";
  }
  // One entry under reviewTargets, which the page must turn into exactly one line in its list of
  // problems.
  text +=
      R"(], "trackingConfig": {"fps": 30.0}, "nativeIdentityContinuityQc": {"reviewTargets": [)"
      R"({"frame": 4500, "reason": "identity_swap", "identityIds": ["fish_2", "fish_5"], "riskFlags": ["swap_risk"]}]}})";
  zt::write_text(path, text);
}

// The points the review draws: identity, x, y and the frame they are drawn for.
zj::Value drawn_points(zt::WebDriverSession& wd) {
  return wd.execute(
      "return Array.from(document.querySelectorAll('#video-overlay circle.track-point[data-identity]'))"
      ".map(c => [c.dataset.identity, Number(c.getAttribute('cx')), Number(c.getAttribute('cy')), c.dataset.frame]);");
}

TEST(ReviewAndExport, AFiveMinuteShoalIsReviewedAndExportedWhole) {
  zt::VirtualDisplay display;
  zt::FrontEndSession s(display);
  auto& wd = s.wd();
  ASSERT_TRUE(zt::page_loaded(s)) << s.log();
  const stdfs::path clip = s.home() / "clips" / "long.mp4";
  stdfs::create_directories(clip.parent_path());
  proc::SpawnOptions ff;
  // A key frame every 30 frames, one a second, leaves a seek less than a second of video to
  // decode. The ultrafast preset keeps the encoding of 9000 frames within its time limit.
  ff.argv = {"ffmpeg",    "-hide_banner", "-loglevel",
             "error",     "-y",           "-f",
             "lavfi",     "-i",           "testsrc2=size=320x240:rate=30:duration=300",
             "-c:v",      "libx264",      "-preset",
             "ultrafast", "-g",           "30",
             "-pix_fmt",  "yuv420p",      clip.string()};
  ASSERT_EQ(proc::run(ff, 120s).exit_code, 0);

  wd.type("#project-name", "Long");
  wd.click("#project-scenario option[value=adult_dedor_side]");
  wd.click("#project-create");
  ASSERT_TRUE(s.shown("#workspace-project-name"));
  wd.type("#group-name", "Tank");
  wd.click("#group-create");
  ASSERT_TRUE(s.shown("#group-list .list-item.is-selected"));
  zt::write_text(s.answer_file(), clip.string() + "\n");
  wd.click("#video-import");
  ASSERT_TRUE(s.shown("#video-list .list-item", 60s)) << wd.execute("return document.body.innerText");
  // Where the video's track lives, and the track put there as a tracking run leaves it.
  zj::Value where = call(wd,
                         "const p = (await ipc.invoke('local_list_projects', {})).find(x => x.name === 'Long');"
                         "const g = (await ipc.invoke('local_list_groups', {projectId: p.id}))[0];"
                         "const v = (await ipc.invoke('local_list_videos', {projectId: p.id, groupId: g.id}))[0];"
                         "return (await ipc.invoke('local_get_tracking_data', {projectId: p.id, groupId: g.id, "
                         "videoId: v.id})).file_path;");
  ASSERT_TRUE(where.is_string()) << where;
  const stdfs::path track = where.get<std::string>();
  stdfs::create_directories(track.parent_path());
  write_long_track(track);
  // Guards the premise of the test: a track under 10 MiB would no longer show that a large one is
  // handled.
  ASSERT_GT(stdfs::file_size(track), 10u << 20);

  wd.click("#video-list .list-item > span:first-child");
  ASSERT_TRUE(s.shown("[data-tab=review]"));
  wd.click("[data-tab=review]");
  ASSERT_TRUE(s.shown("#player-frame", 60s)) << wd.execute("return document.body.innerText");
  int placed = 0;  // the most frames any animal has a position in
  for (int k = 0; k < kLongFish; ++k) {
    int n = 0;
    for (int num = 1; num <= kLongFrames; ++num) n += !long_gap(k, num);
    // The page's count is the largest for a single animal, not a sum over them and not the 9000
    // frames. The fish with the fewest gaps miss 92 rows, so 8908 is expected.
    placed = std::max(placed, n);
  }
  EXPECT_EQ(wd.text("#track-frames"), std::to_string(placed) + " tracked frames · 8 animals in the track");
  EXPECT_EQ(wd.execute("return document.getElementById('player-scrub').max"), std::to_string(kLongFrames - 1));
  EXPECT_EQ(wd.execute("return document.querySelectorAll('#review-problems li').length"), 1);

  // Frame 0, the last frame and frames between: each animal's point is its row of that frame.
  for (int k : {0, kLongFrames - 1, 4499, 4500, 1234, 301, 0}) {
    // The scrubber is left alone when the page already stands on frame 0, as it may on the first
    // pass. The last 0 in the list comes after 301, so there it is moved.
    if (k != 0 || wd.execute("return document.getElementById('player-frame').dataset.frame") != "0")
      zt::set_value(wd, "#player-scrub", std::to_string(k));
    // The counter alone is not enough here: it can show the new frame before its rows have come.
    // The ready mark and at least one circle are waited for as well, or the reading could find an
    // empty overlay.
    ASSERT_EQ(s.wait_for("(document.getElementById('player-frame').dataset.frame === '" + std::to_string(k) +
                             "' && document.getElementById('player-frame').dataset.ready === '1' && "
                             "document.querySelectorAll('#video-overlay circle.track-point[data-identity]').length > "
                             "0) ? 'yes' : ''",
                         60s),
              "yes")
        << "frame " << k << ": " << wd.execute("return document.body.innerText");
    const zj::Value drawn = drawn_points(wd);
    std::map<std::string, std::pair<double, double>> expected;
    // The expectation comes from the formulas and not from the file, with row k + 1 for video
    // frame k.
    for (int f = 0; f < kLongFish; ++f)
      if (!long_gap(f, k + 1)) expected["fish_" + std::to_string(f + 1)] = {long_x(f, k + 1), long_y(f, k + 1)};
    ASSERT_EQ(drawn.size(), expected.size()) << "frame " << k << ": " << drawn;
    for (const auto& d : drawn) {
      const auto id = d[0].get<std::string>();
      ASSERT_TRUE(expected.count(id)) << id;
      EXPECT_NEAR(d[1].get<double>(), expected[id].first, 1e-9) << "frame " << k << " " << id;
      EXPECT_NEAR(d[2].get<double>(), expected[id].second, 1e-9) << "frame " << k << " " << id;
      EXPECT_EQ(d[3], std::to_string(k));
    }
    if (k == 0) zt::screenshot(wd, "review-long-01-frame-0");
    if (k == kLongFrames - 1) zt::screenshot(wd, "review-long-02-last-frame");
    if (k == 4500) zt::screenshot(wd, "review-long-03-seek");
  }
  // Trails reach back into the piece before the frame shown.
  zt::set_value(wd, "#player-scrub", "305");
  ASSERT_EQ(s.wait_for("document.getElementById('player-frame').dataset.frame === '305' && "
                       "document.querySelectorAll('#video-overlay .track-trail').length === 8 ? 'yes' : ''"),
            "yes");
  int trail = 0;
  // The trail covers the 30 frames before the one shown and that frame itself, 275 to 305, which
  // is 31. fish_1 has no position on row 291, frame 290, so its trail has 30 points and the gap is
  // skipped, not filled.
  for (int f = 275; f <= 305; ++f) trail += !long_gap(0, f + 1);
  EXPECT_EQ(wd.execute("return document.querySelector('#video-overlay [data-identity=fish_1] .track-trail')"
                       ".getAttribute('points').split(' ').length"),
            trail);

  // The export: every row of the track, written by the desktop from the file.
  const stdfs::path out = s.home() / "out" / "long-trajectories.csv";
  stdfs::create_directories(out.parent_path());
  zt::write_text(s.answer_file(), out.string() + "\n");
  zt::press(wd, "#trajectory-export-save");
  ASSERT_TRUE(s.shown("#trajectory-export [data-saved]", 120s)) << wd.text("#trajectory-export");
  wd.execute("document.getElementById('trajectory-export').scrollIntoView({block: 'center'}); return true;");
  zt::screenshot(wd, "review-long-04-exported");
  std::istringstream csv(zt::read_text(out));
  std::string line;
  ASSERT_TRUE(std::getline(csv, line));
  EXPECT_EQ(line, "frame,time_s,identity,x_px,y_px,qc_status,qc_reasons,flags");
  // With tens of thousands of rows the mismatches are counted and checked once at the end, so one
  // common mistake does not print a failure for each row.
  std::size_t rows = 0, wrong = 0;
  int last_frame = -1;
  while (std::getline(csv, line)) {
    const auto f = split(line);
    ASSERT_EQ(f.size(), 8u) << line;
    const int frame = std::stoi(f[0]);
    // The name without its five characters "fish_" is the number from 1, so "fish_8" becomes index
    // 7.
    const int fish = std::stoi(f[2].substr(5)) - 1;
    // Rows must come in frame order. Equal neighbours are allowed because the fish of one frame
    // follow one another.
    ASSERT_GE(frame, last_frame);
    last_frame = frame;
    ++rows;
    // The positions are compared with no tolerance, so the track file, its reading and the CSV
    // must all keep enough digits to give back the same double. The time is a fraction such as
    // 1/30 and is allowed 1e-6. A row for a missing fish counts as wrong too.
    if (long_gap(fish, frame + 1) || std::stod(f[3]) != long_x(fish, frame + 1) ||
        std::stod(f[4]) != long_y(fish, frame + 1) || std::abs(std::stod(f[1]) - frame / 30.0) > 1e-6 ||
        f[7] != ((frame + 1) % 500 == 0 ? "swap_risk" : ""))
      ++wrong;
  }
  // 72000 rows less the 742 gap rows of the eight fish make 71258. The file must hold that many
  // and the page must name the same number.
  std::size_t expected_rows = 0;
  for (int k = 0; k < kLongFish; ++k)
    for (int num = 1; num <= kLongFrames; ++num) expected_rows += !long_gap(k, num);
  EXPECT_EQ(rows, expected_rows);
  EXPECT_EQ(wrong, 0u);
  EXPECT_NE(wd.text("#trajectory-export").find(std::to_string(expected_rows) + " rows"), std::string::npos)
      << wd.text("#trajectory-export");
  EXPECT_EQ(wd.execute("return window.__violations"), zj::Value::array());
}

// Three fish that swim at their own pace; fish_01 is lost in video frames 7
// and 8, fish_02 in 4 and 5, so their last tracklets run from frames 9 and 6
// on; fish_03 swims on unbroken. The clip's picture tells its frame: frame n
// is grey 16 + 7n.
constexpr int kSwapFrames = 30;
bool swap_gap(int fish, int num) {
  return (fish == 0 && (num == 8 || num == 9)) || (fish == 1 && (num == 5 || num == 6));
}
// The fish advance 1.5, 3.5 and 5.5 px a row. The different paces are what makes a swap visible in
// the mean speeds; at one common pace the Behaviour figures could hardly tell corrected rows from
// uncorrected ones.
double swap_x(int fish, int num) { return 30.0 + 90.0 * fish + (1.5 + 2.0 * fish) * num + 0.25; }
double swap_y(int fish, int num) { return 60.0 + 50.0 * fish + (fish + 1.0) * std::sin(num / 3.0); }

zj::Value swap_track() {
  zj::Value identities = zj::Value::array();
  for (int k = 0; k < kFish; ++k) {
    zj::Value rows = zj::Value::array();
    for (int num = 1; num <= kSwapFrames; ++num) {
      // The local name hides the function gap above, which holds the first test's gaps. This track
      // has its own in swap_gap.
      const bool gap = swap_gap(k, num);
      const double x = gap ? 0.0 : swap_x(k, num), y = gap ? 0.0 : swap_y(k, num);
      zj::Value row = {{"num", num}, {"frame", num}, {"time", num / kFps}, {"x", x}, {"y", y}};
      row["qc_status"] = gap ? "missing" : "valid";
      if (gap) row["detection"] = "none";
      rows.push_back(row);
    }
    identities.push_back({{"identityId", "fish_0" + std::to_string(k + 1)}, {"track_data", rows}});
  }
  return {{"format", "zorvela-track-v1-multi"},
          {"primaryIdentityId", "fish_01"},
          {"track_data", identities[0]["track_data"]},
          {"identities", identities},
          {"trackingConfig", {{"fps", kFps}}}};
}

// The frame the video shows, read from its grey in a picture of the window
// (the page may not read the video's own pixels): a spot of the frame's
// lower left, where no fish swims.
int pictured_frame(zt::WebDriverSession& wd) {
  wd.execute("document.getElementById('video-overlay').scrollIntoView({block: 'start'}); return true;");
  const zj::Value grey = wd.execute_async(
      "const done = arguments[arguments.length - 1];"
      "const bytes = Uint8Array.from(atob(arguments[0]), (c) => c.charCodeAt(0));"
      "createImageBitmap(new Blob([bytes], {type: 'image/png'})).then((bmp) => {"
      "  const v = document.querySelector('#review-player video'), r = v.getBoundingClientRect();"
      "  const s = Math.min(r.width / v.videoWidth, r.height / v.videoHeight);"
      "  const x = r.left + (r.width - v.videoWidth * s) / 2 + 20 * s;"
      "  const y = r.top + (r.height - v.videoHeight * s) / 2 + 220 * s;"
      "  const k = bmp.width / window.innerWidth, c = document.createElement('canvas');"
      "  c.width = bmp.width; c.height = bmp.height; const g = c.getContext('2d'); g.drawImage(bmp, 0, 0);"
      "  done(g.getImageData(Math.round(x * k), Math.round(y * k), 1, 1).data[1]);"
      "}, (e) => done(String(e)));",
      zj::Value::array({wd.screenshot_base64()}));
  // A failed decoding comes back as a string. It is recorded as a failure and -1 is returned,
  // because the ASSERT macros cannot be used in a function that returns a value.
  if (!grey.is_number()) {
    ADD_FAILURE() << grey;
    return -1;
  }
  // Undoes the widening of video grey 16 to 235 into screen values 0 to 255, then the step of 7.
  // Frame 15 has grey 121 and shows as 105 * 255 / 219, about 122; back again 122 * 219 / 255 / 7
  // is 14.97, which rounds to 15.
  return static_cast<int>(std::lround(grey.get<double>() * 219.0 / 255.0 / 7.0));
}

// A track's CSV as the export writes it, by frame and identity.
std::map<std::pair<int, std::string>, std::vector<std::string>> csv_rows(const stdfs::path& file) {
  std::map<std::pair<int, std::string>, std::vector<std::string>> out;
  std::istringstream csv(zt::read_text(file));
  std::string line;
  std::getline(csv, line);
  while (std::getline(csv, line)) {
    auto f = split(line);
    out[{std::stoi(f[0]), f[2]}] = f;
  }
  return out;
}

// After Pause the picture and the points are one frame; a swap seen in the
// review is corrected in one action, both fish keep their points, and the
// exported trajectories and the Behaviour tab's figures change exactly where
// the correction moved rows (and say so); undone the same way, they are as
// tracked again.
TEST(ReviewAndExport, PausedOnOneFrameAndASwapCorrectedInOneActionReachesEveryFigure) {
  zt::VirtualDisplay display;
  zt::FrontEndSession s(display);
  auto& wd = s.wd();
  ASSERT_TRUE(zt::page_loaded(s)) << s.log();
  const stdfs::path clip = s.home() / "clips" / "swap.mp4";
  stdfs::create_directories(clip.parent_path());
  proc::SpawnOptions ff;
  // Neighbouring frames differ by only 7 steps of grey, so the clip is encoded at a quality high
  // enough (crf 4) that compression does not blur one frame's grey into the next. The picture is
  // one flat grey, its colour channels held at the neutral 128.
  ff.argv = {"ffmpeg",
             "-hide_banner",
             "-loglevel",
             "error",
             "-y",
             "-f",
             "lavfi",
             "-i",
             "color=c=black:size=320x240:rate=10:duration=3",
             "-vf",
             "geq=lum='16+7*N':cb=128:cr=128",
             "-c:v",
             "libx264",
             "-crf",
             "4",
             "-g",
             "10",
             "-pix_fmt",
             "yuv420p",
             clip.string()};
  ASSERT_EQ(proc::run(ff, 60s).exit_code, 0);

  wd.type("#project-name", "Swap");
  wd.click("#project-scenario option[value=adult_dedor_side]");
  wd.click("#project-create");
  ASSERT_TRUE(s.shown("#workspace-project-name"));
  wd.type("#group-name", "Tank");
  wd.click("#group-create");
  ASSERT_TRUE(s.shown("#group-list .list-item.is-selected"));
  zt::write_text(s.answer_file(), clip.string() + "\n");
  wd.click("#video-import");
  ASSERT_TRUE(s.shown("#video-list .list-item", 60s)) << wd.execute("return document.body.innerText");
  ASSERT_EQ(call(wd,
                 "const p = (await ipc.invoke('local_list_projects', {})).find(x => x.name === 'Swap');"
                 "const g = (await ipc.invoke('local_list_groups', {projectId: p.id}))[0];"
                 "const v = (await ipc.invoke('local_list_videos', {projectId: p.id, groupId: g.id}))[0];"
                 "await ipc.invoke('local_write_tracking_artifact', {projectId: p.id, videoId: v.id, content: "
                 "arguments[0]}); return 'ok';",
                 zj::Value::array({zj::dumps(swap_track())})),
            "ok");
  wd.click("#video-list .list-item > span:first-child");
  ASSERT_TRUE(s.shown("[data-tab=review]"));

  // The trajectories and the Behaviour tab's mean speeds, as they stand.
  const stdfs::path out = s.home() / "out" / "trajectories.csv";
  stdfs::create_directories(out.parent_path());
  // Exports anew and reads the result, and leaves the page on the Review tab. The earlier file is
  // deleted first, so rows of a former export cannot be taken for this one's. EXPECT is used
  // because a lambda that returns a value cannot hold an ASSERT.
  auto export_rows = [&] {
    zt::write_text(s.answer_file(), out.string() + "\n");
    stdfs::remove(out);
    zt::press(wd, "[data-tab=review]");
    EXPECT_TRUE(s.shown("#trajectory-export-save", 60s)) << wd.execute("return document.body.innerText");
    // The notice of an earlier export is taken out of the page before the button is pressed. Left
    // there, it would satisfy the wait below at once, before the new file was written.
    wd.execute("const n = document.querySelector('#trajectory-export [data-saved]'); if (n) n.remove(); return true;");
    zt::press(wd, "#trajectory-export-save");
    EXPECT_TRUE(s.shown("#trajectory-export [data-saved]", 60s)) << wd.text("#trajectory-export");
    return csv_rows(out);
  };
  // Runs the analysis again at each call, so the figures follow the track as it then stands, and
  // leaves the page on the Behaviour tab. fish_01 is read first, without touching the chooser, and
  // the others after the summary names them.
  auto speeds = [&] {
    std::map<std::string, double> got;
    zt::press(wd, "[data-tab=behavior]");
    zt::press(wd, "#behavior-analyze");
    EXPECT_TRUE(s.shown("#behavior-animal", 120s)) << wd.execute("return document.body.innerText");
    for (const char* fish : {"fish_01", "fish_02", "fish_03"}) {
      if (std::string(fish) != "fish_01") zt::set_value(wd, "#behavior-animal", fish);
      EXPECT_EQ(s.wait_for(std::string("(document.getElementById('behavior-summary') || {dataset: "
                                       "{}}).dataset.animal === '") +
                               fish + "' && !document.getElementById('behavior-animal').disabled ? 'yes' : ''",
                           60s),
                "yes")
          << wd.execute("return document.body.innerText");
      got[fish] = std::stod(wd.text("#behavior-figures [data-figure=mean-speed] td"));
    }
    return got;
  };
  // Taken before any correction. They are what the corrected export is compared with, and what the
  // undone state must equal in the end.
  const auto exported = export_rows();
  const auto measured = speeds();
  EXPECT_EQ(wd.execute("return document.getElementById('behavior-corrections')"), zj::Value());
  // Each fish's mean of its frames' speeds, from the rows each one is given
  // (fish_at: whose row it holds on each row number); the first frame of a
  // run of rows has no step and counts with its speed of 0.
  auto mean_speed = [](const std::function<int(int)>& fish_at) {
    double sum = 0;
    int frames = 0;
    for (int num = 1; num <= kSwapFrames; ++num) {
      const int b = fish_at(num);
      if (swap_gap(b, num)) continue;
      ++frames;
      if (num == 1) continue;
      const int a = fish_at(num - 1);
      if (swap_gap(a, num - 1)) continue;
      sum += std::hypot(swap_x(b, num) - swap_x(a, num - 1), swap_y(b, num) - swap_y(a, num - 1)) * kFps;
    }
    return sum / frames;
  };
  for (int k = 0; k < kFish; ++k)
    EXPECT_NEAR(measured.at("fish_0" + std::to_string(k + 1)), mean_speed([k](int) { return k; }), 0.01) << k;

  // Paused, the picture is the frame whose points are drawn, every time.
  zt::press(wd, "[data-tab=review]");
  ASSERT_TRUE(s.shown("#video-overlay .track-point", 60s)) << wd.execute("return document.body.innerText");
  // Tried once before the rounds, so an unreadable picture stops the test here with its own
  // message instead of as a wrong frame later.
  ASSERT_GE(pictured_frame(wd), 0) << "the picture cannot be read";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // The rounds start at frames 2, 3 and 4 and let the video run to at least 6, 9 and 12, so the
    // pause falls in a different place each time. The wait is for "at least" because playback may
    // have moved on before the page is asked again.
    zt::set_value(wd, "#player-scrub", std::to_string(2 + round));
    ASSERT_EQ(s.wait_for("document.getElementById('player-frame').dataset.frame === '" + std::to_string(2 + round) +
                         "' ? 'yes' : ''"),
              "yes");
    zt::press(wd, "#player-play");
    ASSERT_EQ(s.wait_for("Number(document.getElementById('player-frame').dataset.frame) >= " +
                             std::to_string(6 + 3 * round) + " ? 'yes' : ''",
                         30s),
              "yes");
    zt::press(wd, "#player-play");
    // The button's text, the paused state, the end of any seek and a decoded current frame
    // (readyState 2 or more) are waited for together. A picture taken during the seek could still
    // show the frame before.
    ASSERT_EQ(s.wait_for("(() => { const v = document.querySelector('#review-player video');"
                         " return document.getElementById('player-play').textContent === 'Play' && v.paused &&"
                         " !v.seeking && v.readyState >= 2 ? 'yes' : ''; })()"),
              "yes");
    // Settled: the picture no longer changes.
    int pictured = -2;
    for (int tries = 0; tries < 20; ++tries) {
      std::this_thread::sleep_for(150ms);
      const int now = pictured_frame(wd);
      if (now == pictured) break;
      pictured = now;
    }
    // The counter is read after the picture has settled, and the picture and the circle are both
    // held to it, so all three have to name the same frame.
    const std::string drawn =
        wd.execute("return document.getElementById('player-frame').dataset.frame").get<std::string>();
    EXPECT_EQ(std::to_string(pictured), drawn);
    EXPECT_EQ(wd.execute("return document.querySelector('#video-overlay circle.track-point').dataset.frame"), drawn);
  }

  // At frame 15 fish_01 is really fish_02: one correction, and the two trade
  // their tracklets' frames from 9 on (fish_02's frames 6 to 8 stay its own).
  zt::set_value(wd, "#player-scrub", "15");
  // The form is used only once fish_01 is among its choices, saving is enabled and frame 15 is
  // shown, since the correction is made for the animal and frame on the page at that moment.
  ASSERT_EQ(s.wait_for("Array.from(document.querySelectorAll('#correction-identity option')).some(o => o.value === "
                       "'fish_01') && !document.getElementById('correction-save').disabled && "
                       "document.getElementById('player-frame').dataset.frame === '15' ? 'yes' : ''",
                       60s),
            "yes");
  auto points = [&](int frame) {
    std::map<std::string, std::pair<double, double>> got;
    EXPECT_EQ(s.wait_for("(() => { const f = document.getElementById('player-frame'); return f.dataset.frame === '" +
                         std::to_string(frame) + "' && f.dataset.ready === '1' ? 'yes' : ''; })()"),
              "yes");
    for (const auto& d : drawn_points(wd)) got[d[0].get<std::string>()] = {d[1].get<double>(), d[2].get<double>()};
    return got;
  };
  // Takes a video frame and adds one for the row number. The pairs are compared exactly, so a
  // point has to arrive in the page with the very value written in the track.
  auto at = [](int fish, int frame) {
    return std::pair<double, double>{swap_x(fish, frame + 1), swap_y(fish, frame + 1)};
  };
  zt::set_value(wd, "#correction-identity", "fish_01");
  zt::set_value(wd, "#correction-target", "fish_02");
  zt::press(wd, "#correction-save");
  ASSERT_TRUE(s.shown("#correction-saved", 60s)) << wd.execute("return document.body.innerText");
  // Each fish has one gap and so two tracklets, and frame 15 lies in the second of both, t002. One
  // press saves two operations, one for each tracklet, which is why the list has two lines.
  EXPECT_EQ(wd.execute("return document.getElementById('correction-saved').dataset.tracklet"), "fish_01:t002");
  EXPECT_EQ(wd.execute("return document.getElementById('correction-saved').dataset.swapped"), "fish_02:t002");
  EXPECT_EQ(wd.text("#correction-saved"),
            "fish_01:t002 and fish_02:t002 traded names (saved as identity-correction-0001 and "
            "identity-correction-0002).");
  EXPECT_EQ(wd.execute("return document.querySelectorAll('#correction-list li').length"), 2);
  ASSERT_EQ(s.wait_for("document.querySelectorAll('#video-overlay circle.track-point[data-identity]').length === 3 "
                       "? 'yes' : ''"),
            "yes");
  const auto swapped = points(15);
  EXPECT_EQ(swapped.at("fish_01"), at(1, 15));
  EXPECT_EQ(swapped.at("fish_02"), at(0, 15));
  EXPECT_EQ(swapped.at("fish_03"), at(2, 15));
  EXPECT_EQ(wd.text("#player-visible"), "3 of 3 animals placed");
  // Both can be picked again.
  EXPECT_EQ(wd.execute("return Array.from(document.querySelectorAll('#correction-identity option')).map(o => "
                       "o.value).sort()"),
            zj::Value::array({"fish_01", "fish_02", "fish_03"}));
  wd.execute("document.getElementById('video-overlay').scrollIntoView({block: 'start'}); return true;");
  zt::screenshot(wd, "review-swap-01-corrected");
  // Before the frames both were seen in each is itself.
  zt::set_value(wd, "#player-scrub", "2");
  const auto early = points(2);
  EXPECT_EQ(early.at("fish_01"), at(0, 2));
  EXPECT_EQ(early.at("fish_02"), at(1, 2));
  // Frame 7 is in fish_01's gap, yet inside fish_02's second tracklet, which starts at frame 6.
  // fish_02 must keep its own point there and fish_01 must have none: the trade begins at frame 9,
  // the first that both tracklets share.
  zt::set_value(wd, "#player-scrub", "7");
  const auto alone = points(7);
  EXPECT_EQ(alone.count("fish_01"), 0u);
  EXPECT_EQ(alone.at("fish_02"), at(1, 7));
  EXPECT_EQ(wd.execute("return Array.from(document.querySelectorAll('#correction-list li')).map(li => "
                       "li.dataset.first + '-' + li.dataset.last)"),
            zj::Value::array({"9-29", "9-29"}));

  // The export: the two tracklets' rows under each other's names, and nothing else changed.
  const auto corrected = export_rows();
  EXPECT_TRUE(s.shown("#trajectory-export-corrections"));
  EXPECT_EQ(wd.text("#trajectory-export-corrections"),
            "With the review's identity corrections: 2 tracklets under the animal they were corrected to.");
  ASSERT_EQ(corrected.size(), exported.size());
  std::size_t moved = 0;
  // Each row of the first export is looked up under the name it should now have. From frame 9 on,
  // fish_01 and fish_02 change places. Apart from the identity field the line must be the same
  // text as before, the status and flags included.
  for (const auto& [key, row] : exported) {
    const auto& [frame, id] = key;
    std::string shown = id;
    if (frame >= 9 && id == "fish_01") shown = "fish_02";
    if (frame >= 9 && id == "fish_02") shown = "fish_01";
    auto it = corrected.find({frame, shown});
    ASSERT_NE(it, corrected.end()) << frame << " " << shown;
    std::vector<std::string> want = row;
    want[2] = shown;
    EXPECT_EQ(it->second, want) << frame << " " << id;
    moved += shown != id;
  }
  // Frames 9 to 29 are 21 rows for each of the two fish, 42 in all. This guards the loop above
  // against passing with nothing moved.
  EXPECT_EQ(moved, 2u * (kSwapFrames - 9));

  // The Behaviour tab reads the corrected track and says so: fish_01 and
  // fish_02 each swam as the other from frame 9 on, fish_03 as before.
  const auto remeasured = speeds();
  EXPECT_TRUE(s.shown("#behavior-corrections"));
  EXPECT_EQ(wd.text("#behavior-corrections"),
            "These figures read the track with the review's identity corrections (2 tracklets moved).");
  // Row 10 is video frame 9, where the trade begins. For fish_01 the row before is its own gap, so
  // the change adds no step. For fish_02 row 9 is its own and row 10 is fish_01's, so the jump
  // from x 151.75 to 45.25 counts as a step and raises its mean.
  EXPECT_NEAR(remeasured.at("fish_01"), mean_speed([](int num) { return num >= 10 ? 1 : 0; }), 0.01);
  EXPECT_NEAR(remeasured.at("fish_02"), mean_speed([](int num) { return num >= 10 ? 0 : 1; }), 0.01);
  EXPECT_NE(remeasured.at("fish_01"), measured.at("fish_01"));
  EXPECT_EQ(remeasured.at("fish_03"), measured.at("fish_03"));
  zt::screenshot(wd, "review-swap-02-behaviour");
  // The group comparison and its analysers are handed the corrected track too.
  zt::press(wd, "#comparison-open");
  ASSERT_TRUE(s.shown("#comparison-corrections", 60s)) << wd.execute("return document.body.innerText");
  EXPECT_EQ(wd.text("#comparison-corrections"), "The review's identity corrections are applied to swap.mp4 (Tank).");
  EXPECT_NE(wd.execute("return document.querySelector('#comparison-tracks [data-track=\"swap.mp4\"]') !== null"),
            false);

  // Undone from the animal now shown as fish_02: both as tracked again, everywhere.
  zt::press(wd, "[data-tab=review]");
  ASSERT_TRUE(s.shown("#correction-identity", 60s));
  zt::set_value(wd, "#player-scrub", "20");
  ASSERT_EQ(s.wait_for("!document.getElementById('correction-save').disabled && "
                       "document.getElementById('player-frame').dataset.frame === '20' ? 'yes' : ''",
                       60s),
            "yes");
  // The names are those now shown, so fish_02 is the animal tracked as fish_01. Frame 20 lies
  // inside the corrected stretch; a frame before 9 would have nothing to trade back.
  zt::set_value(wd, "#correction-identity", "fish_02");
  zt::set_value(wd, "#correction-target", "fish_01");
  zt::press(wd, "#correction-save");
  // Waits for the number of this operation and not just for the saved notice, because a notice
  // from the first correction would have the same id in the page.
  ASSERT_EQ(s.wait_for("(document.getElementById('correction-saved') || {dataset: {}}).dataset.operation === "
                       "'identity-correction-0003' ? 'yes' : ''",
                       60s),
            "yes")
      << wd.execute("return document.body.innerText");
  const auto undone = points(20);
  EXPECT_EQ(undone.at("fish_01"), at(0, 20));
  EXPECT_EQ(undone.at("fish_02"), at(1, 20));
  // The whole table must be equal, key by key and field by field, so undoing leaves no trace in
  // the rows. The speeds below are held to their first values in the same exact way.
  EXPECT_EQ(export_rows(), exported);
  EXPECT_EQ(wd.execute("return document.getElementById('trajectory-export-corrections')"), zj::Value());
  EXPECT_EQ(speeds(), measured);
  EXPECT_EQ(wd.execute("return document.getElementById('behavior-corrections')"), zj::Value());
  zt::press(wd, "#comparison-open");
  ASSERT_EQ(s.wait_for("document.getElementById('comparison-corrections') === null ? 'yes' : ''", 60s), "yes");
  EXPECT_EQ(wd.execute("return window.__violations"), zj::Value::array());
}

// A single track as one JSON row a line: n frames at fps, swimming at speed.
std::string swimmer(int n, double fps, double speed, int seed) {
  std::string out = "[\n";
  double x = 30.0, y = 120.0;
  for (int i = 0; i < n; ++i) {
    x += speed * (0.6 + 0.4 * std::abs(std::sin((i + 1) * 1.7 + seed)));
    y += 0.4 * speed * std::sin(i / 4.0 + seed);
    out +=
        zj::dumps(zj::Value{{"num", i}, {"time", i / fps}, {"coord_x", std::fmod(x, 260.0) + 30.0}, {"coord_y", y}}) +
        (i + 1 < n ? ",\n" : "\n");
  }
  return out + "]\n";
}

// The comparison names each track it left out of a group and says why, also
// the one its reply only counts (long enough to read, too short for a window).
TEST(ReviewAndExport, TheComparisonNamesTheTracksItLeftOut) {
  zt::VirtualDisplay display;
  zt::FrontEndSession s(display);
  auto& wd = s.wd();
  ASSERT_TRUE(zt::page_loaded(s)) << s.log();
  const stdfs::path clips = s.home() / "clips";
  ASSERT_TRUE(write_clip(clips / "base.mp4", 1));
  // The order carries meaning: the first three names go to Control and the last two to Treated,
  // and the tracks below are listed in the same order. The files are copies of one short clip, so
  // what sets them apart is the track stored with each.
  zj::Value names = zj::Value::array({"long-a1.mp4", "brief.mp4", "blink.mp4", "long-b1.mp4", "long-b2.mp4"});
  zj::Value paths = zj::Value::array();
  for (const auto& n : names) {
    stdfs::copy_file(clips / "base.mp4", clips / n.get<std::string>());
    paths.push_back((clips / n.get<std::string>()).string());
  }
  // Group A: one long track, one of 12 rows over 0.11 s (no 1 s window), one of 5 rows.
  zj::Value tracks = zj::Value::array({swimmer(120, 10, 2.0, 1), swimmer(12, 100, 2.0, 2), swimmer(5, 10, 2.0, 3),
                                       swimmer(120, 10, 5.0, 4), swimmer(120, 10, 5.5, 5)});

  wd.type("#project-name", "Cohort");
  wd.click("#project-create");
  ASSERT_TRUE(s.shown("#workspace-project-name"));
  // The groups, the imports and the tracks are made through the bridge. Each group takes its slice
  // of the paths, and item i of its import is given the track at from + i. This relies on the
  // reply listing the videos in the order of the paths sent.
  zj::Value made = call(wd,
                        "const [paths, tracks] = arguments; const p = (await ipc.invoke('local_list_projects', "
                        "{})).find(x => x.name === 'Cohort');"
                        "for (const [name, from, to] of [['Control', 0, 3], ['Treated', 3, 5]]) {"
                        "  const g = await ipc.invoke('local_create_group', {projectId: p.id, name, color: '#059669'});"
                        "  const r = await ipc.invoke('local_import_videos', {projectId: p.id, groupId: g.id, "
                        "sourcePaths: paths.slice(from, to)});"
                        "  for (let i = 0; i < r.items.length; ++i)"
                        "    await ipc.invoke('local_write_tracking_artifact', {projectId: p.id, videoId: "
                        "r.items[i].video.id, content: tracks[from + i]});"
                        "} return 'ok';",
                        zj::Value::array({paths, tracks}));
  ASSERT_EQ(made, "ok");
  zt::press(wd, "#comparison-open");
  ASSERT_TRUE(s.shown("#comparison-tracks tr[data-group=Treated]", 60s))
      << wd.execute("return document.body.innerText");
  zt::pick_sides(wd, "Control", "Treated");
  EXPECT_EQ(wd.text("#comparison-counts"), "3 tracks in A, 2 in B");
  zt::press(wd, "#comparison-run");
  // Waits for either outcome, so a comparison that wrongly succeeds is noticed at once instead of
  // after two minutes. The check further down then insists on the error.
  ASSERT_TRUE(s.shown("#comparison-error, #comparison-result", 120s))
      << wd.execute("return document.querySelector('.track-cohort-graphs').innerText");
  ASSERT_TRUE(s.shown("#comparison-dropped li:nth-child(2)", 30s))
      << wd.execute("return document.querySelector('.track-cohort-graphs').innerText");
  ASSERT_TRUE(s.shown("#comparison-error", 1s));
  // Of the three tracks in A two are left out, so one remains, and the comparison must refuse with
  // that count.
  EXPECT_NE(wd.text("#comparison-error").find("got 1 for A"), std::string::npos) << wd.text("#comparison-error");
  // Sorted in the page, so the check does not depend on the order in which the left-out tracks are
  // listed: "blink" comes before "brief".
  zj::Value dropped = wd.execute(
      "return Array.from(document.querySelectorAll('#comparison-dropped li')).map(li => li.textContent).sort();");
  EXPECT_EQ(dropped, zj::Value::array({"blink.mp4 (Control) was left out of group A: too few frames",
                                       "brief.mp4 (Control) was left out of group A: its track is too short for the "
                                       "comparison, which needs 1 s of track with at least 5 positions in it"}))
      << dropped;
  wd.execute("document.getElementById('comparison-dropped').scrollIntoView({block: 'center'}); return true;");
  zt::screenshot(wd, "review-export-06-comparison-left-out");
}

}  // namespace
