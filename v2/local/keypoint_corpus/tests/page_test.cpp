// The labelling page in a real WebKitGTK view under a virtual X server,
// opened from the data set folder as a person would open it.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>
#include <algorithm>

#include <opencv2/imgcodecs.hpp>

#include "base/json.h"
#include "base/process.h"
#include "corpus_fixture.h"
#include "keypoint_annotator/keypoint_annotator.h"
#include "keypoint_catalogue/keypoint_catalogue.h"
#include "keypoint_corpus/corpus.h"
#include "testing/support.h"
#include "testing/virtual_display.h"

namespace kc = zorvela::keypoint_corpus;
namespace zt = zorvela::testing;
namespace json = zorvela::json;
namespace proc = zorvela::proc;
namespace stdfs = std::filesystem;

namespace {

// Runs one page_driver process for the life of the object and talks to it in lines. Each command
// except "quit" is answered by one line, so every send must be matched by one line() or later
// replies would be taken for the wrong command.
class Page {
 public:
  Page(const zt::VirtualDisplay& display, const stdfs::path& page, const stdfs::path& downloads,
       const stdfs::path& data) {
    proc::SpawnOptions o;
    o.argv = {ZORVELA_TEST_PAGE_DRIVER, "file://" + page.string(), downloads.string(), data.string()};
    o.env["DISPLAY"] = display.name();
    o.env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1";
    o.env["GDK_BACKEND"] = "x11";
    o.env["LIBGL_ALWAYS_SOFTWARE"] = "1";
    o.stdin_mode = proc::Stream::Pipe;
    // Browser messages on stderr are discarded so that they cannot mix with the replies.
    o.stderr_mode = proc::Stream::Null;
    child_ = proc::spawn(o);
    // Blocks until the page has loaded. It is an EXPECT because gtest's fatal assertions return
    // from the function and cannot be used in a constructor.
    EXPECT_EQ(line(), "ready");
  }
  ~Page() {
    // Closing stdin after "quit" gives the driver a second reason to leave. If it has not gone
    // within 5 seconds its whole process group is killed, which takes in helper processes of the
    // browser, and the last wait collects the exit status.
    send("quit");
    child_.close_stdin();
    if (!zt::wait_until([&] { return child_.try_wait().has_value(); }, std::chrono::seconds(5)))
      child_.signal_group(SIGKILL);
    child_.wait();
  }
  void send(const std::string& command) {
    std::string text = command + "\n";
    (void)!::write(child_.stdin_fd(), text.data(), text.size());
  }
  // Returns the next line without its newline. One read may bring several lines, and the rest
  // stays in buffer_ for later calls. "timeout" and "eof" come back as ordinary text, so that a
  // failed comparison shows what happened. The time limit applies to each wait for data, not to
  // the whole line.
  std::string line(int seconds = 30) {
    while (true) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string out = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return out;
      }
      pollfd p{child_.stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, seconds * 1000) <= 0) return "timeout";
      char chunk[4096];
      ssize_t n = ::read(child_.stdout_fd(), chunk, sizeof chunk);
      if (n <= 0) return "eof";
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // The script's value through JSON.stringify, which keeps key order.
  json::Value eval(const std::string& script) {
    send("eval JSON.stringify((" + script + ")) ?? 'null'");
    std::string out = line();
    try {
      // Two decodings are needed: the driver encodes the script's result as JSON, and that result
      // is itself a JSON text. A title of ab arrives as "\"ab\"", becomes "ab" with its quotes,
      // then ab.
      return json::loads(json::loads(out).get<std::string>());
    } catch (const std::exception&) {
      // An "error: ..." reply, "timeout" and "eof" are not JSON, so they all end up here; the test
      // is marked failed but goes on with null.
      ADD_FAILURE() << script << " -> " << out;
      return nullptr;
    }
  }
  std::string command(const std::string& c) {
    send(c);
    return line();
  }
  // click() returns nothing, so the comma expression gives the script the value 1.
  void press(const std::string& id) { eval("document.getElementById('" + id + "').click(), 1"); }
  // Clicks a button that saves a file: the driver's "downloaded" line may come
  // before or after the click's own reply, so both are read and it is returned.
  std::string download(const std::string& id) {
    send("eval JSON.stringify((document.getElementById('" + id + "').click(), 1)) ?? 'null'");
    // The declarators are evaluated from left to right, so first really is the earlier line. If no
    // download line arrives, the second line is returned as it is, and callers must check the
    // prefix.
    std::string first = line(), second = line();
    return first.rfind("downloaded ", 0) == 0 ? first : second;
  }

 private:
  proc::Child child_;
  std::string buffer_;
};

// Reads the store afresh in each script, so a test sees what the page has saved and not what it
// holds in memory. Callers append a key such as ['s0'].
const char* kStore = "JSON.parse(localStorage.getItem('zorvelaFishPoseAnnotations') || '{}')";

}  // namespace

// Follows one person's session: labelling the first sample, moving through the set, reloading and
// saving the file. The steps build on each other, since the final download is checked against
// everything stored before it.
TEST(LabelerPage, LabellingInABrowser) {
  zt::TempDir dir;
  const stdfs::path set = dir / "set";
  json::Value samples = json::Value::array();
  // This group would close the page's script element early if the samples were embedded without
  // escaping. The file name below does the same for text inserted as markup.
  const std::vector<std::string> groups = {"</script><script>window.pwned=1</script>", "g", "g"};
  for (int i = 0; i < 3; ++i) {
    const std::string id = "s" + std::to_string(i);
    for (const char* folder : {"images", "enhanced", "overlays"}) {
      stdfs::create_directories(set / folder);
      cv::imwrite((set / folder / (id + ".jpg")).string(), cv::Mat(80, 100, CV_8UC3, cv::Scalar(40 * i, 90, 140)));
    }
    samples.push_back({{"sample_id", id},
                       {"group", groups[i]},
                       {"filename", "<img src=x onerror=\"window.pwned=2\">"},
                       {"frame_num", 5 + i},
                       {"time", i == 1 ? json::Value(nullptr) : json::Value(0.5 * i)},
                       {"crop_origin_x", 210},
                       {"crop_origin_y", 110},
                       {"crop_image", "images/" + id + ".jpg"},
                       {"enhanced_image", "enhanced/" + id + ".jpg"},
                       {"overlay_image", "overlays/" + id + ".jpg"}});
  }
  kc::write_labeler(set / "labeler.html", samples);
  stdfs::create_directories(dir / "downloads");
  zt::VirtualDisplay display(zt::VirtualDisplay::Options{"1280x900x24", false});
  Page page(display, set / "labeler.html", dir / "downloads", dir / "browser");

  EXPECT_EQ(page.eval("document.title"), "Zorvela native fish-pose labeler");
  EXPECT_EQ(page.eval("getComputedStyle(document.body).color"), "rgb(226, 232, 240)");
  EXPECT_EQ(page.command("wait-image"), "ok");
  // These are the image's own 100 by 80 pixels; the size on screen is changed separately below.
  EXPECT_EQ(page.eval("[canvas.width, canvas.height]"), json::loads("[100, 80]"));
  // Names show as text and run nothing.
  EXPECT_EQ(page.eval("document.getElementById('title').textContent"),
            groups[0] + " · <img src=x onerror=\"window.pwned=2\"> · frame 5");
  EXPECT_EQ(page.eval("document.querySelectorAll('#title *, img').length"), 0);
  EXPECT_EQ(page.eval("typeof window.pwned"), "undefined");
  EXPECT_EQ(page.eval("document.getElementById('counter').textContent"), "1 / 3");

  // Another data set's label, stored by another page before this one saves.
  page.eval("localStorage.setItem('zorvelaFishPoseAnnotations', JSON.stringify({'other-set__x': {status: 'ok'}})), 1");
  // The canvas shown at half its pixel size, its corner at (100.75, 50.25).
  page.eval("canvas.style.cssText = 'position:absolute;left:100.75px;top:50.25px;width:50px;height:40px;border:0', 1");
  auto click = [&](int x, int y) {
    // Client coordinates are whole numbers, so the fractions in this test come from the canvas
    // corner at (100.75, 50.25).
    page.eval("canvas.dispatchEvent(new MouseEvent('click', {clientX: " + std::to_string(x) +
              ", clientY: " + std::to_string(y) + ", bubbles: true})), 1");
  };
  click(111, 71);  // 10.25 px right of and 20.75 px below the corner
  // The canvas is shown at half size, so offsets double: 10.25 becomes 20.5 and 20.75 becomes
  // 41.5, stored as 21 and 42. Rounding to even would give 20 for the first.
  EXPECT_EQ(page.eval(std::string(kStore) + "['s0'].head"), json::loads("{\"x\": 21, \"y\": 42}"));
  // The entry was added after the page had loaded, so saving has to merge with the current store
  // and not write back an older copy.
  EXPECT_EQ(page.eval(std::string(kStore) + "['other-set__x'].status"), "ok");

  page.press("tailBtn");
  // Exactly one mode button may be active, which shows that head mode has been left.
  EXPECT_EQ(page.eval("[...document.querySelectorAll('button.active')].map(b => b.id)"), json::loads("[\"tailBtn\"]"));
  click(140, 60);  // 39.25 and 9.75 px in: halves round up
  page.press("centerlineBtn");
  click(110, 60);
  click(120, 62);
  click(130, 64);
  page.press("undoBtn");
  // Three centerline points were clicked and one undone. The first is (9.25, 9.75) doubled to
  // (18.5, 19.5), stored as (19, 20); the second is (38.5, 23.5), stored as (39, 24).
  const json::Value entry = page.eval(std::string(kStore) + "['s0']");
  EXPECT_EQ(entry["tail_tip"], json::loads("{\"x\": 79, \"y\": 20}"));
  EXPECT_EQ(entry["centerline"], json::loads("[{\"x\": 19, \"y\": 20}, {\"x\": 39, \"y\": 24}]"));
  EXPECT_EQ(page.eval("JSON.parse(document.getElementById('points').textContent).centerline.length"), 2);
  page.press("badBtn");
  // Setting value from a script fires no input event, so the event is sent by hand for the page to
  // save the note.
  page.eval("notes.value = 'fin torn', notes.dispatchEvent(new Event('input')), 1");
  EXPECT_EQ(page.eval(std::string(kStore) + "['s0'].status"), "bad");
  EXPECT_EQ(page.eval(std::string(kStore) + "['s0'].notes"), "fin torn");
  // Clearing resets every field but leaves the entry in the store as unlabeled.
  page.press("clearBtn");
  EXPECT_EQ(
      page.eval(std::string(kStore) + "['s0']"),
      json::loads(
          "{\"status\": \"unlabeled\", \"head\": null, \"tail_tip\": null, \"centerline\": [], \"notes\": \"\"}"));
  EXPECT_EQ(page.eval("notes.value"), "");
  // The sample is labelled again after the clear, because the reload and download checks below
  // expect its status and head.
  page.press("okBtn");
  page.press("headBtn");
  click(111, 71);

  // Navigation and views.
  page.press("nextBtn");
  // Three presses from the first sample reach 3 / 3 and stay there, as the index does not run past
  // the end.
  page.press("nextBtn");
  page.press("nextBtn");
  EXPECT_EQ(page.eval("document.getElementById('counter').textContent"), "3 / 3");
  page.press("prevBtn");
  EXPECT_EQ(page.eval("document.getElementById('counter').textContent"), "2 / 3");
  page.press("rawBtn");
  // The same sample is shown from another folder, so changing the view must not change the
  // position.
  EXPECT_EQ(page.eval("image.src.endsWith('/set/images/s1.jpg')"), true);
  page.press("overlayBtn");
  EXPECT_EQ(page.eval("image.src.endsWith('/set/overlays/s1.jpg')"), true);
  page.press("uncertainBtn");

  // Entries survive a reload; the page starts again at the first sample.
  EXPECT_EQ(page.command("reload"), "ok");
  EXPECT_EQ(page.eval("document.getElementById('counter').textContent"), "1 / 3");
  EXPECT_EQ(page.eval(std::string(kStore) + "['s1'].status"), "uncertain");
  // The first sample is shown again with the head it was given before the reload, so the points
  // panel is filled from the store.
  EXPECT_EQ(page.eval("JSON.parse(document.getElementById('points').textContent).head"),
            json::loads("{\"x\": 21, \"y\": 42}"));

  std::string done = page.download("downloadBtn");
  // Must hold before substr(11), the length of "downloaded ", since a short reply such as "eof"
  // would make substr throw.
  ASSERT_EQ(done.rfind("downloaded ", 0), 0u) << done;
  const json::Value doc = json::loads(zt::read_text(done.substr(11)));
  EXPECT_EQ(stdfs::path(done.substr(11)).filename(), "fish-pose-annotations.json");
  EXPECT_EQ(doc["schema"], "zorvela-keypoint-annotations-v1");
  // The file carries the samples exactly as the page holds them, including the null time of the
  // second one.
  EXPECT_EQ(doc["samples"], json::loads(page.eval("JSON.stringify(samples)").get<std::string>()));
  EXPECT_EQ(doc["samples"][1]["time"], nullptr);
  std::vector<std::string> ids;
  for (auto it = doc["annotations"].begin(); it != doc["annotations"].end(); ++it) ids.push_back(it.key());
  // Sorted so that the check does not depend on the order in which the entries were stored.
  std::sort(ids.begin(), ids.end());
  // s2 was visited but never labelled and so has no entry, while the other data set's label is
  // saved along with this one's.
  EXPECT_EQ(ids, (std::vector<std::string>{"other-set__x", "s0", "s1"}));
  EXPECT_EQ(doc["annotations"]["other-set__x"]["status"], "ok");
  EXPECT_EQ(doc["annotations"]["s0"]["status"], "ok");
  EXPECT_EQ(doc["annotations"]["s0"]["head"], json::loads("{\"x\": 21, \"y\": 42}"));
  EXPECT_EQ(doc["annotations"]["s1"]["status"], "uncertain");
}

// Takes a label through the whole chain: build from a video and its track, click in the page,
// download, register the file and read it back.
TEST(LabelerPage, BuiltDataSetLabelledRegisteredAndReadBack) {
  zt::TempDir dir;
  corpus_fixture::write_video(dir / "v.avi");
  corpus_fixture::write_track(dir / "v.track", true);
  zt::write_text(
      dir / "summary.json",
      json::dumps(json::Value{{"rows", json::Value::array({json::Value{{"source", (dir / "v.avi").string()},
                                                                       {"trackPath", (dir / "v.track").string()}}})}}));
  kc::BuildOptions o;
  o.summary_path = (dir / "summary.json").string();
  o.output_dir = (dir / "set").string();
  o.samples_per_video = 2;
  o.warmup_frames = 0;
  kc::build_fish_pose_dataset(o);
  stdfs::create_directories(dir / "downloads");
  zt::VirtualDisplay display(zt::VirtualDisplay::Options{"1280x900x24", false});
  // Declared outside the block because the page, and with it the browser process, is gone before
  // the file is registered.
  std::string saved;
  {
    Page page(display, dir / "set" / "labeler.html", dir / "downloads", dir / "browser");
    ASSERT_EQ(page.command("wait-image"), "ok");
    // With no width or height set, the canvas is shown at its pixel size from the window's corner,
    // so a click at (60, 90) is that same pixel of the crop.
    page.eval("canvas.style.cssText = 'position:absolute;left:0;top:0;border:0', 1");
    auto click = [&](int x, int y) {
      page.eval("canvas.dispatchEvent(new MouseEvent('click', {clientX: " + std::to_string(x) +
                ", clientY: " + std::to_string(y) + ", bubbles: true})), 1");
    };
    click(60, 90);
    page.press("tailBtn");
    click(120, 90);
    page.press("centerlineBtn");
    // The points run from the head to the tail along one row, both ends included.
    for (int x : {60, 75, 90, 105, 120}) click(x, 90);
    page.press("okBtn");
    saved = page.download("downloadBtn");
  }
  ASSERT_EQ(saved.rfind("downloaded ", 0), 0u) << saved;
  zorvela::keypoint_catalogue::RegisterRequest reg;
  reg.dataset_dir = (dir / "set").string();
  reg.annotations_path = saved.substr(11);
  reg.registry_path = (dir / "registry.json").string();
  reg.fields.dataset_id = "built-set";
  zorvela::keypoint_catalogue::register_dataset(reg);
  // The other two registries are switched off, so the data set can only be found through the one
  // just written.
  const json::Value read =
      zorvela::keypoint_annotator::read_pose_dataset({{"registryPath", (dir / "registry.json").string()},
                                                      {"includeBundledRegistry", false},
                                                      {"includeProjectRegistry", false},
                                                      {"datasetId", "built-set"}});
  const std::string text = json::dumps(read);
  // The clicked positions come back unchanged in crop pixels, without the crop origin added, and
  // as floats although the page stores whole numbers.
  EXPECT_NE(text.find("\"head\": {\"x\": 60.0, \"y\": 90.0}"), std::string::npos) << text;
  EXPECT_NE(text.find("\"tail_tip\": {\"x\": 120.0, \"y\": 90.0}"), std::string::npos) << text;
}
