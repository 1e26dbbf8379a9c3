/*
 * Checks the repair of model archives whose configuration carries keys that the plain loader
 * refuses. Two tests hand configuration text straight to repair_config; the rest write whole
 * archives with the classifier fixture and pass them to repair_archive or load_model_with_fix. In
 * the latter, a first load refused over batch_input_shape leads to a rebuilt archive in a working
 * folder and a second load from it, and the folder is gone once the call returns or throws. The
 * two option sets, pose_runtime_repair and tracker_repair, are compared where they differ: odd
 * member names, links, nested copies, messages and a lacking config.json.
 */
#include "common/keras_repair.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "base/json.h"
#include "keras_fixture.h"
#include "testing/support.h"

namespace zorvela::keras {
namespace {

namespace stdfs = std::filesystem;
using testing::ArchiveMember;
using testing::TempDir;

// B.1 and B.2 on whole configurations: input and the exact line written.
TEST(KerasRepairConfig, MovesTheFirstInputShapeAndStripsOldKeys) {
  // Both texts are JSON; out is compared character by character, so its spacing and key order are
  // part of the expectation.
  struct Case {
    const char* what;
    const char* in;
    const char* out;
  };
  // The new shape comes from the build_config of the layer right after the first InputLayer, not
  // from the batch_input_shape that is removed. So [null, 64, 48, 3] there gives shape [64, 48,
  // 3], a lone [null] stays [null], and an empty list or a successor without build_config adds no
  // shape. An InputLayer in last place has no successor and only loses its old key.
  const std::vector<Case> cases = {
      {"leading null dropped",
       R"({"config": {"layers": [{"class_name": "InputLayer", "config": {"batch_input_shape": [null, 64, 48, 3], "name": "in"}},
           {"class_name": "Conv2D", "config": {"filters": 2}, "build_config": {"input_shape": [null, 64, 48, 3]}}]}})",
       R"({"config": {"layers": [{"class_name": "InputLayer", "config": {"name": "in", "shape": [64, 48, 3]}}, {"class_name": "Conv2D", "config": {"filters": 2}}]}})"},
      {"no leading null: unchanged",
       R"({"config": {"layers": [{"class_name": "InputLayer", "config": {}}, {"build_config": {"input_shape": [64, 48, 3]}}]}})",
       R"({"config": {"layers": [{"class_name": "InputLayer", "config": {"shape": [64, 48, 3]}}, {}]}})"},
      {"single null kept",
       R"({"config": {"layers": [{"class_name": "InputLayer", "config": {"shape": [9]}}, {"build_config": {"input_shape": [null]}}]}})",
       R"({"config": {"layers": [{"class_name": "InputLayer", "config": {"shape": [null]}}, {}]}})"},
      {"input layer last",
       R"({"config": {"layers": [{"class_name": "Dense", "build_config": {"input_shape": [null, 4]}, "config": {"batch_input_shape": [null, 4]}}, {"class_name": "InputLayer", "config": {"batch_input_shape": [null, 4]}}]}})",
       R"({"config": {"layers": [{"class_name": "Dense", "config": {}}, {"class_name": "InputLayer", "config": {}}]}})"},
      {"successor without build_config",
       R"({"config": {"layers": [{"class_name": "InputLayer", "config": {"batch_input_shape": [null, 4]}}, {"class_name": "Dense"}]}})",
       R"({"config": {"layers": [{"class_name": "InputLayer", "config": {}}, {"class_name": "Dense"}]}})"},
      {"empty input_shape",
       R"({"config": {"layers": [{"class_name": "InputLayer", "config": {}}, {"build_config": {"input_shape": []}}]}})",
       R"({"config": {"layers": [{"class_name": "InputLayer", "config": {}}, {}]}})"},
      {"only the first input layer",
       R"({"config": {"layers": [{"class_name": "InputLayer", "config": {"batch_input_shape": [null, 2]}}, {"build_config": {"input_shape": [null, 2]}},
           {"class_name": "InputLayer", "config": {"batch_input_shape": [null, 5]}}, {"build_config": {"input_shape": [null, 5]}}]}})",
       R"({"config": {"layers": [{"class_name": "InputLayer", "config": {"shape": [2]}}, {}, {"class_name": "InputLayer", "config": {}}, {}]}})"},
      {"input layer without config",
       R"({"config": {"layers": [{"class_name": "InputLayer"}, {"build_config": {"input_shape": [null, 7]}}]}})",
       R"({"config": {"layers": [{"class_name": "InputLayer", "config": {"shape": [7]}}, {}]}})"},
      {"batch_input_shape outside a config object stays; nested build_config goes",
       R"({"batch_input_shape": [1], "meta": {"batch_input_shape": [2], "config": [{"batch_input_shape": [3]}]},
           "config": {"layers": [{"class_name": "Sequential", "config": {"layers": [{"build_config": {}, "config": {"batch_input_shape": [4]}}]}}]}})",
       R"({"batch_input_shape": [1], "meta": {"batch_input_shape": [2], "config": [{"batch_input_shape": [3]}]}, "config": {"layers": [{"class_name": "Sequential", "config": {"layers": [{"config": {}}]}}]}})"},
      {"no layers at all", R"({"class_name": "Sequential"})", R"({"class_name": "Sequential"})"},
      {"non-ASCII escaped", R"({"name": "fisch\u00e4", "x": 1.0})", R"({"name": "fisch\u00e4", "x": 1.0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(repair_config(c.in), c.out);
  }
}

// A key that is absent is tolerated, but one that is present with the wrong type is an error, so a
// damaged configuration is not passed on half rewritten.
TEST(KerasRepairConfig, WrongTypesAndBadJsonFail) {
  EXPECT_THROW(repair_config(R"({"config": {"layers": {"a": 1}}})"), std::invalid_argument);
  EXPECT_THROW(repair_config(R"({"config": [1]})"), std::invalid_argument);
  EXPECT_THROW(repair_config(R"({"config": {"layers": [3]}})"), std::invalid_argument);
  EXPECT_THROW(repair_config(R"({"config": {"layers": [{"class_name": "InputLayer"}, {"build_config": [1]}]}})"),
               std::invalid_argument);
  // An explicit null config is refused, whereas an InputLayer with no config key at all gets a new
  // one holding the shape, as the table above shows.
  EXPECT_THROW(
      repair_config(
          R"({"config": {"layers": [{"class_name": "InputLayer", "config": null}, {"build_config": {"input_shape": [null, 1]}}]}})"),
      std::invalid_argument);
  // Text that does not parse fails with the parser's own exception type, before there is any
  // structure to check.
  EXPECT_THROW(repair_config("{not json"), json::ParseError);
}

// Every test points the system's temporary folder at its own scratch folder,
// so that "no working folder is left" is checked without racing other tests.
class KerasRepair : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    // Copied before setenv runs, because changing the environment may invalidate the pointer that
    // getenv returned.
    if (old) saved_ = old;
    setenv("TMPDIR", tmp_.str().c_str(), 1);
  }
  void TearDown() override {
    // An empty optional means the variable was not set at all; it is then removed again, as
    // setting it to an empty string would leave a different environment for later tests.
    if (saved_) {
      setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  // Looks only at direct entries of tmp_. The rfind call with position 0 can match only at the
  // start of the name, so it is a prefix test.
  std::vector<std::string> working_folders() const {
    std::vector<std::string> found;
    for (const auto& entry : stdfs::directory_iterator(tmp_.path())) {
      if (entry.path().filename().string().rfind(kRepairFolderPrefix, 0) == 0) found.push_back(entry.path().string());
    }
    return found;
  }
  // Writes the old-form archive, with any extra members, always under the same path. It lies in
  // files_ and not in tmp_, so it cannot be mistaken for something a repair left behind.
  stdfs::path historical(const std::vector<ArchiveMember>& extra = {}) {
    const auto path = files_ / "zorvela_fish_LR_74000.keras";
    fixture_.write_archive(path, true, extra);
    return path;
  }

  // Members are constructed before SetUp, so this folder already exists when TMPDIR is pointed at
  // it.
  TempDir tmp_;
  TempDir files_;
  testing::ClassifierFixture fixture_ = testing::make_classifier_fixture();
  // The caller's TMPDIR, empty when there was none.
  std::optional<std::string> saved_;
};

TEST_F(KerasRepair, HistoricalArchiveIsRefusedThenRepairedAndLoaded) {
  const auto path = historical({{"assets/notes.txt", "kept as it is"}});
  const std::string before = fs::read_file(path.string());
  try {
    load_model(path.string());
    FAIL() << "the plain load accepted the historical key";
  } catch (const std::invalid_argument& e) {
    // The type alone would not tell this refusal from one over an unknown layer class, which is
    // also an invalid_argument, so the message must name the key.
    EXPECT_NE(std::string(e.what()).find("batch_input_shape"), std::string::npos);
  }

  RepairResult result;
  // The model is used for a prediction further down, after the working folder has been found gone,
  // so it must not depend on files in that folder.
  Model repaired = load_model_with_fix(path.string(), pose_runtime_repair(), &result);
  EXPECT_TRUE(working_folders().empty());
  EXPECT_EQ(fs::read_file(path.string()), before);

  const json::Value config = json::loads(result.config_json);
  const auto& layers = config["config"]["layers"];
  // The layer's shape has no batch dimension; the shape given to predict below puts a 1 in front
  // of the same three numbers.
  EXPECT_EQ(layers[0]["config"]["shape"], json::Value({180, 180, 3}));
  EXPECT_FALSE(layers[0]["config"].contains("batch_input_shape"));
  // Searching the raw text covers layers at every depth, not just the top list.
  EXPECT_EQ(result.config_json.find("build_config"), std::string::npos);
  std::vector<std::string> members = result.members;
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members,
            (std::vector<std::string>{"assets/notes.txt", "config.json", "metadata.json", "model.weights.h5"}));

  // Same network as the current-form archive of the same weights.
  const auto current = files_ / "current.keras";
  fixture_.write_archive(current, false);
  Model direct = load_model(current.string());
  const auto crop = testing::make_crop();
  const std::vector<std::int64_t> shape{1, 180, 180, 3};
  const Tensor expected = direct.predict(crop.data(), shape);
  // Compared exactly, without a tolerance: the same weights in the same network must give the same
  // numbers.
  EXPECT_EQ(repaired.predict(crop.data(), shape).data, expected.data);
}

TEST_F(KerasRepair, RebuiltArchiveHoldsTheRewrittenConfigAndUnchangedMembers) {
  // The extra fixed_model.keras members bear the name of the rebuilt archive itself. Both forms
  // leave out the one at the top; the nested one is kept by the runtime form and dropped by the
  // tracker form.
  const auto path = historical({{"assets/notes.txt", "kept as it is"},
                                {"fixed_model.keras", "stale copy"},
                                {"nested/fixed_model.keras", "nested copy"}});
  for (const bool tracker : {false, true}) {
    SCOPED_TRACE(tracker ? "tracker form" : "runtime form");
    RepairOptions options = tracker ? tracker_repair() : pose_runtime_repair();
    options.announce = nullptr;
    std::string seen_folder;
    // The callback runs while the working folder still exists, so the rebuilt archive must be
    // inspected inside it. The folder's path is kept in seen_folder so that its removal can be
    // checked after the call.
    const RepairResult result = repair_archive(path.string(), options, [&](const std::string& fixed) {
      seen_folder = stdfs::path(fixed).parent_path().string();
      EXPECT_EQ(stdfs::path(fixed).filename(), "fixed_model.keras");
      EXPECT_EQ(stdfs::path(seen_folder).filename().string().rfind(kRepairFolderPrefix, 0), 0u);
      // The member in the archive must equal the config.json lying unpacked beside it, which shows
      // that the rewritten file is the one packed.
      EXPECT_EQ(testing::zip_member(fixed, "config.json"), fs::read_file(seen_folder + "/config.json"));
      EXPECT_EQ(testing::zip_member(fixed, "assets/notes.txt"), "kept as it is");
      EXPECT_EQ(testing::zip_member(fixed, "model.weights.h5"), testing::zip_member(path, "model.weights.h5"));
      auto names = testing::zip_member_names(fixed);
      std::sort(names.begin(), names.end());
      EXPECT_EQ(std::count(names.begin(), names.end(), "fixed_model.keras"), 0);
      EXPECT_EQ(std::count(names.begin(), names.end(), "nested/fixed_model.keras"), tracker ? 0 : 1);
    });
    EXPECT_FALSE(stdfs::exists(seen_folder));
    EXPECT_EQ(std::count(result.members.begin(), result.members.end(), "fixed_model.keras"), 0);
    EXPECT_EQ(result.config_json, repair_config(fixture_.config_json(true)));
  }
}

TEST_F(KerasRepair, CurrentArchiveLoadsWithoutRepair) {
  const auto path = files_ / "current.keras";
  fixture_.write_archive(path, false);
  std::vector<std::string> lines;
  RepairOptions options = tracker_repair();
  // The view is copied into a string, so the recorded lines do not depend on the announcer's
  // buffer.
  options.announce = [&](std::string_view line) { lines.emplace_back(line); };
  RepairResult result;
  load_model_with_fix(path.string(), options, &result);
  EXPECT_TRUE(lines.empty());
  // When the first load succeeds no repair takes place and the caller's result stays as it was
  // constructed.
  EXPECT_TRUE(result.members.empty());
  EXPECT_TRUE(working_folders().empty());

  // The tracker form announces a repair before and after.
  load_model_with_fix(historical().string(), options);
  // The list was still empty after the first load, so these two lines, in this order, come from
  // the second call alone.
  EXPECT_EQ(lines, (std::vector<std::string>{"[INIT] Model has batch_input_shape issue, fixing...",
                                             "[INIT] Model loaded with batch_input_shape fix"}));
}

TEST_F(KerasRepair, UnsafeMembersNeverLeaveTheWorkingFolder) {
  // Where "../escape.txt" would land if it were followed from a working folder directly under
  // tmp_.
  const stdfs::path outside = tmp_.path() / "escape.txt";
  const std::string absolute = (tmp_.path() / "absolute.txt").string();
  struct Case {
    const char* what;
    ArchiveMember member;
    const char* reduced;  // member name in the tracker form's rebuilt archive; null: refused there too
  };
  // Reducing a name drops its parent steps without resolving them: "assets/../../../escape.txt"
  // keeps its assets part and becomes "assets/escape.txt".
  const std::vector<Case> cases = {
      {"parent step", {"../escape.txt", "x"}, "escape.txt"},
      {"deep parent step", {"assets/../../../escape.txt", "x"}, "assets/escape.txt"},
      {"absolute", {absolute, "x"}, nullptr},
      {"link", {"assets/link", "/etc/passwd", true}, "assets/link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = historical({c.member});
    // Runtime form: refused, nothing written anywhere.
    try {
      load_model_with_fix(path.string(), pose_runtime_repair());
      // Unlike FAIL, this does not return from the test, so the checks for leftover files below
      // still run.
      ADD_FAILURE() << "unpacked";
    } catch (const std::runtime_error& e) {
      // The old key's refusal is an invalid_argument, which this handler does not catch, so only
      // an error from the unpacking side can arrive here.
      EXPECT_NE(std::string(e.what()).find("model archive member"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(working_folders().empty());
    EXPECT_FALSE(stdfs::exists(outside));
    EXPECT_FALSE(stdfs::exists(absolute));
    // Tracker form: the name is reduced into the folder, and a link becomes
    // the plain file of its stored text.
    RepairOptions options = tracker_repair();
    options.announce = nullptr;
    // A null entry selects the absolute path without its root, so "/a/absolute.txt" would be
    // expected as "a/absolute.txt". It is computed because the scratch folder's path is known only
    // at run time.
    const std::string expected = c.reduced ? c.reduced : stdfs::path(absolute).relative_path().generic_string();
    std::string carried;
    const RepairResult result = repair_archive(path.string(), options, [&](const std::string& fixed) {
      const auto names = testing::zip_member_names(fixed);
      // A failed ASSERT leaves only the lambda, not the test; carried then stays empty and the
      // comparison after the call fails as well. A count of exactly 1 rules out a lost member and
      // a doubled one.
      ASSERT_EQ(std::count(names.begin(), names.end(), expected), 1) << expected;
      carried = testing::zip_member(fixed, expected);
    });
    EXPECT_EQ(std::count(result.members.begin(), result.members.end(), expected), 1) << expected;
    // For the link the carried bytes are the target path itself, not the contents of the file it
    // points to.
    EXPECT_EQ(carried, c.member.symlink ? "/etc/passwd" : "x");
    EXPECT_TRUE(working_folders().empty());
    EXPECT_FALSE(stdfs::exists(outside));
    EXPECT_FALSE(stdfs::exists(absolute));
  }
}

TEST_F(KerasRepair, FailuresPropagateAndLeaveNoFolder) {
  auto silent = [](RepairOptions o) {
    o.announce = nullptr;
    return o;
  };
  // No config.json: the tracker form names it, the runtime form passes the reader's error on.
  auto members = fixture_.members(true);
  // The fixture lists config.json as its second member; the replacements of members[1] below rely
  // on the same order.
  members.erase(members.begin() + 1);
  testing::write_zip(files_ / "noconfig.keras", members);
  try {
    repair_archive((files_ / "noconfig.keras").string(), silent(tracker_repair()));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "config.json not found in model archive");
  }
  EXPECT_THROW(repair_archive((files_ / "noconfig.keras").string(), pose_runtime_repair()), std::runtime_error);
  EXPECT_TRUE(working_folders().empty());

  // Not a zip archive.
  testing::write_text(files_ / "plain.keras", "not a zip");
  EXPECT_THROW(repair_archive((files_ / "plain.keras").string(), pose_runtime_repair()), std::runtime_error);
  EXPECT_TRUE(working_folders().empty());

  // The second load fails: an unknown layer class survives the repair.
  json::Value config = json::loads(fixture_.config_json(true));
  // The configuration still carries the old key, so the first load is refused for that and the
  // repair runs; the unknown class then surfaces in the second load, whose error must reach the
  // caller.
  config["config"]["layers"][7]["class_name"] = "Lambda";
  members = fixture_.members(true);
  members[1].data = json::dumps(config);
  testing::write_zip(files_ / "lambda.keras", members);
  try {
    load_model_with_fix((files_ / "lambda.keras").string());
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("Unknown layer class 'Lambda'"), std::string::npos);
  }
  EXPECT_TRUE(working_folders().empty());

  // Another refusal of the first load is not repaired and makes no folder.
  bool folder_made = false;
  // This time the current form is used, so the unknown class is the only reason for refusal and
  // there is nothing to repair.
  config = json::loads(fixture_.config_json(false));
  config["config"]["layers"][7]["class_name"] = "Lambda";
  members = fixture_.members(false);
  members[1].data = json::dumps(config);
  testing::write_zip(files_ / "lambda-current.keras", members);
  RepairOptions watch = pose_runtime_repair();
  // The announcer serves as a probe: with a text set for the line before a repair, it would be
  // called if one began. This complements the folder check, which could not see a folder made and
  // removed again.
  watch.announce = [&](std::string_view) { folder_made = true; };
  watch.announce_before = "before";
  EXPECT_THROW(load_model_with_fix((files_ / "lambda-current.keras").string(), watch), std::invalid_argument);
  EXPECT_FALSE(folder_made);
  EXPECT_TRUE(working_folders().empty());
}

}  // namespace
}  // namespace zorvela::keras
