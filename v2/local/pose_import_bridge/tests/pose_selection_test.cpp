/*
 * Checks the two decisions made before a pose file is parsed: which outside tool a task asks for,
 * and which file near the video is that tool's result. Tasks are small JSON objects passed to
 * get_selected_pose_import_tool. For the file choice, each case builds a fresh folder tree around
 * a video and asks _resolve_import_path for one path. The files hold only placeholder text, so
 * their names and places are what the cases vary. Together the cases fix an order: names beside
 * the video come before a search of the folders below it. Error texts are compared word for word.
 */
#include "pose_import_bridge/pose_selection.h"

#include <gtest/gtest.h>

#include "common/py_error.h"

#include "testing/support.h"

namespace zorvela::pose_import_bridge {
namespace {

namespace sfs = std::filesystem;
using json::Value;
using testing::TempDir;
using testing::write_text;

// A null pointer leaves the key out altogether, which is a different input from an empty text. The
// plan is stored as JSON text, not as a parsed object, so reading it is part of what is tested.
Value task(const char* backend, const char* plan) {
  Value t = Value::object();
  if (backend) t["tracking_backend_id"] = backend;
  if (plan) t["external_tool_plan_json"] = plan;
  return t;
}

TEST(PoseSelection, Tool) {
  const char* sleap3d = R"({"slots": [{"taskSlot": "pose_3d", "mode": "selected", "selectedToolId": "sleap"}]})";
  // The backend name is trimmed but not lowercased: " sleap " is a tool by itself, while "SLEAP"
  // yields one only through the plan. The backend "zorvela" gives no tool even with a plan that
  // selects one, whereas "sidepair" lets the plan decide. In a slot, the mode must be exactly
  // "selected", and a "behavior" slot is passed over.
  struct Case {
    const char* backend;
    const char* plan;
    std::optional<std::string> tool;
  } cases[] = {
      {" sleap ", nullptr, "sleap"},
      {"SLEAP", sleap3d, "sleap"},
      {"SLEAP", nullptr, std::nullopt},
      {"zorvela", R"({"slots": [{"taskSlot": "pose_2d", "mode": "selected", "selectedToolId": "deeplabcut"}]})",
       std::nullopt},
      {"sidepair", sleap3d, "sleap"},
      {nullptr,
       R"({"slots": [{"taskSlot": "pose_2d", "mode": "selected", "selectedToolId": "DeepLabCut"},
                     {"taskSlot": "pose_3d", "mode": "selected", "selectedToolId": "sleap"}]})",
       "sleap"},
      {nullptr, R"({"slots": [{"taskSlot": "pose_3d", "mode": "selected", "selectedToolId": " dannce "}]})", "dannce"},
      {nullptr, R"({"slots": [{"taskSlot": "pose_3d", "mode": "Selected", "selectedToolId": "dannce"}]})",
       std::nullopt},
      {nullptr, R"({"slots": [{"taskSlot": "behavior", "mode": "selected", "selectedToolId": "dannce"}]})",
       std::nullopt},
      {nullptr, nullptr, std::nullopt},
      {nullptr, "[1]", std::nullopt},
      // Texts and mappings under "slots" hold no slot mapping.
      {nullptr, R"({"slots": "pose_2d"})", std::nullopt},
      {nullptr, R"({"slots": {"taskSlot": "pose_2d"}})", std::nullopt},
      {nullptr, R"({"other": 1})", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(get_selected_pose_import_tool(task(c.backend, c.plan)), c.tool) << (c.plan ? c.plan : "-");

  // Slots that cannot be walked, and a taskSlot that is a container, fail the call.
  const std::pair<const char*, const char*> failing[] = {
      {R"({"slots": null})", "'NoneType' object is not iterable"},
      {R"({"slots": 3})", "'int' object is not iterable"},
      {R"({"slots": 2.5})", "'float' object is not iterable"},
      {R"({"slots": true})", "'bool' object is not iterable"},
      {R"({"slots": [{"taskSlot": ["pose_2d"], "mode": "selected", "selectedToolId": "apt"}]})",
       "unhashable type: 'list'"},
      {R"({"slots": [{"taskSlot": {}, "mode": "selected"}]})", "unhashable type: 'dict'"},
  };
  // The messages are those Python gives for the same values. The last plan has no selectedToolId
  // and still fails, so a container as taskSlot is an error even when the slot could not have
  // named a tool.
  for (const auto& [plan, text] : failing) {
    try {
      get_selected_pose_import_tool(task(nullptr, plan));
      // Reached only when the call returned normally. Without it, a plan that no longer fails
      // would pass unnoticed.
      ADD_FAILURE() << plan;
    } catch (const pyerr::Error& e) {
      EXPECT_EQ(e.kind(), "TypeError") << plan;
      EXPECT_EQ(std::string(e.what()), text) << plan;
    }
  }
}

// `dir` must stay declared before `video`: members are initialised in declaration order, and the
// video's path is built from the folder.
struct Tree {
  TempDir dir;
  sfs::path video;
  explicit Tree(const std::string& video_name) : video(dir / "videos" / video_name) {
    sfs::create_directories(video.parent_path());
    write_text(video, "video");
  }
  // Takes a path relative to the video's folder, creates any subfolders it names and returns the
  // full path, ready to compare with the resolver's answer.
  sfs::path put(const std::string& rel) {
    auto p = dir / "videos" / rel;
    sfs::create_directories(p.parent_path());
    write_text(p, "x");
    return p;
  }
};

// The order of preference differs by tool. For deeplabcut the plain fish1.hdf5 beats
// fish1_deeplabcut.h5, while for dannce the suffixed fish1_dannce.mat beats the plain fish1.h5.
TEST(PoseSelection, ExactNamesPerTool) {
  struct Case {
    const char* tool;
    std::vector<std::string> present;  // files beside the video
    std::string expected;
  } cases[] = {
      {"sleap", {"fish1_sleap.hdf5", "fish1.analysis.h5"}, "fish1.analysis.h5"},
      {"sleap", {"fish1.h5", "fish1_analysis.csv"}, "fish1_analysis.csv"},
      {"deeplabcut", {"fish1_deeplabcut.h5", "fish1.hdf5"}, "fish1.hdf5"},
      {"dannce", {"fish1_dannce.mat", "fish1.h5"}, "fish1_dannce.mat"},
      {"zebrazoom", {"fish1.zebrazoom_pose.csv", "fish1_zebrazoom.csv"}, "fish1_zebrazoom.csv"},
      {"apt", {"fish1.h5", "fish1.analysis.csv"}, "fish1.analysis.csv"},
  };
  for (const auto& c : cases) {
    // A new tree for each case, since files left from an earlier one would compete with those
    // under test.
    Tree t("fish1.mp4");
    for (const auto& f : c.present) t.put(f);
    EXPECT_EQ(_resolve_import_path(t.video, c.tool, nullptr), t.dir / "videos" / c.expected) << c.tool;
  }
}

TEST(PoseSelection, SearchBelowTheFolder) {
  {
    // The exact name beside the video wins, although analysis/fish1_best.csv also starts with the
    // video's stem.
    Tree t("fish1.mp4");
    auto exact = t.put("fish1.csv");
    t.put("analysis/fish1_best.csv");
    EXPECT_EQ(_resolve_import_path(t.video, "deeplabcut", nullptr), exact);
  }
  {
    // Both files lie in the same folder and both continue the stem with DLC, so only the kind
    // differs, and the CSV is taken.
    Tree t("fish1.mp4");
    auto csv = t.put("a/b/fish1DLC_resnet50.csv");
    t.put("a/b/fish1DLC.h5");
    EXPECT_EQ(_resolve_import_path(t.video, "deeplabcut", nullptr), csv);
  }
  {
    // fish10_pose contains fish1 but names another video: the stem that continues after a separator wins.
    Tree t("fish1.mp4");
    t.put("out/fish10_pose.csv");
    auto own = t.put("out/fish1_pose.csv");
    EXPECT_EQ(_resolve_import_path(t.video, "apt", nullptr), own);
  }
  {
    Tree t("fish1.mp4");
    auto only = t.put("out/fish10_pose.csv");  // still found by containment when nothing better exists
    EXPECT_EQ(_resolve_import_path(t.video, "apt", nullptr), only);
  }
  {
    // The stem has nothing to do with fish1, yet for sleap a name ending in .analysis.h5 is
    // accepted when there is nothing else. The same file is no candidate for apt, which throws.
    Tree t("fish1.mp4");
    auto other = t.put("sub/other.analysis.h5");
    EXPECT_EQ(_resolve_import_path(t.video, "sleap", nullptr), other);
    EXPECT_THROW(_resolve_import_path(t.video, "apt", nullptr), std::runtime_error);
  }
  {
    // Again the name lacks the video's stem; it does contain "dlc", and deeplabcut accepts it.
    Tree t("fish1.mp4");
    auto dlc = t.put("x/mydlcrun.csv");
    EXPECT_EQ(_resolve_import_path(t.video, "deeplabcut", nullptr), dlc);
  }
  {
    // Brackets in the base name act as a set in the exact names.
    Tree t("fish[1].mp4");
    auto plain = t.put("fish1.csv");
    EXPECT_EQ(_resolve_import_path(t.video, "apt", nullptr), plain);
    // A second tree without fish1.csv. The set does not match the brackets themselves, so the
    // exact step misses fish[1].csv.
    Tree u("fish[1].mp4");
    auto literal = u.put("fish[1].csv");
    EXPECT_EQ(_resolve_import_path(u.video, "apt", nullptr), literal);  // found by the search below
  }
  {
    // This needs a file system that tells case apart; on one that does not, both calls write the
    // same file.
    Tree t("Fish1.mp4");
    t.put("fish1.csv");  // names compare case-sensitively in the exact step
    auto upper = t.put("Fish1.csv");
    EXPECT_EQ(_resolve_import_path(t.video, "apt", nullptr), upper);
  }
}

TEST(PoseSelection, TheVideosOwnResultBeforeAnotherVideosOrAnotherKind) {
  // CSV files come first; another video's file (fish10 for fish1) only when
  // nothing of the video's own is there. DeepLabCut names its output
  // <video>DLC_<network>, which is the video's own.
  struct Case {
    const char* tool;
    std::vector<const char*> files;
    const char* wanted;
  };
  // All files sit in subfolders, so the exact names beside the video find nothing and the search
  // decides. Whose file it is weighs more than its kind: fish10_pose.csv is a CSV but loses to
  // fish1.h5. Depth does not outweigh kind: the CSV in a/b beats the HDF5 file in a.
  const Case cases[] = {
      {"deeplabcut", {"a/fish1.h5", "a/b/fish1DLC_resnet50.csv"}, "a/b/fish1DLC_resnet50.csv"},
      {"deeplabcut", {"a/fish10DLC_resnet50.csv", "a/fish1DLC_resnet50.csv"}, "a/fish1DLC_resnet50.csv"},
      {"deeplabcut", {"a/fish10_pose.csv", "a/fish1.h5"}, "a/fish1.h5"},
      {"sleap", {"a/fish10_pose.csv", "a/fish1.analysis.h5"}, "a/fish1.analysis.h5"},
  };
  for (const auto& k : cases) {
    Tree t("fish1.mp4");
    for (const char* f : k.files) t.put(f);
    EXPECT_EQ(_resolve_import_path(t.video, k.tool, nullptr), t.video.parent_path() / k.wanted)
        << k.tool << " " << k.wanted;
  }
}

TEST(PoseSelection, SettingsAndMessages) {
  Tree t("fish1.mp4");
  // Neither the name nor the extension resembles a pose file, so it can be found only through the
  // configured path.
  auto file = t.put("elsewhere/anything.bin");
  // The path is pasted into the JSON text as it is, so it must not contain a backslash or a double
  // quote.
  Value settings = json::loads(R"({"importPath": ")" + file.string() + R"("})");
  EXPECT_EQ(_resolve_import_path(t.video, "sleap", settings), file);

  auto paths =
      _candidate_import_paths(t.video, "sleap", json::loads(R"({"importPath": " /a ", "outputRootDir": "/b"})"));
  // The two configured paths come first, trimmed of spaces, followed by the four that remain with
  // empty settings. The last of those is a folder beside the video named after the tool.
  ASSERT_EQ(paths.size(), 6u);
  EXPECT_EQ(paths[0], sfs::path("/a"));
  EXPECT_EQ(paths[5], t.dir / "videos" / "sleap");
  EXPECT_EQ(_candidate_import_paths(t.video, "sleap", Value::object()).size(), 4u);

  try {
    // The apostrophe is deliberate: the message quotes the path as Python's repr does, which
    // changes to double quotes when the text contains a single one.
    _resolve_import_path(t.video, "apt", json::loads(R"({"importPath": "/missing/it's.csv"})"));
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Could not resolve imported pose file for apt. Checked configured path \"/missing/it's.csv\" and "
              "common video-adjacent CSV locations.");
  }
  try {
    // With nothing configured the message has no path to report and tells the user to set one
    // instead.
    _resolve_import_path(t.video, "apt", nullptr);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Could not resolve imported pose file for apt. Set an import path in project tool settings or place an "
              "exported CSV near the video.");
  }
}

}  // namespace
}  // namespace zorvela::pose_import_bridge
