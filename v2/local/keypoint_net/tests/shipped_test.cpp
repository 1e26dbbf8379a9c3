/*
 * Loads the default model through the registry the library finds by itself, compares it with the
 * committed artifact, then retrains on the data set the model names and expects the same record.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "keypoint_net/keypoint_net.h"
#include "testing/support.h"

namespace kn = zorvela::keypoint_net;
namespace zt = zorvela::testing;
namespace json = zorvela::json;
namespace stdfs = std::filesystem;

TEST(ShippedPoseModel, LoadsFromTheInstalledRegistryAndRetrainsToTheCommittedRecord) {
  const json::Value listed = kn::list_bundled_pose_models();
  ASSERT_EQ(listed["models"].size(), 1u);
  const kn::LoadedModel loaded = kn::load_bundled_pose_model();
  EXPECT_EQ(loaded.model["modelId"], listed["defaultModelId"]);
  EXPECT_EQ(stdfs::path(loaded.artifact_path).parent_path(),
            stdfs::path(kn::default_bundle_model_registry_path()).parent_path());
  const std::string committed_text =
      zt::read_text(stdfs::path(ZORVELA_SHIPPED_MODELS) / "models" / loaded.entry["artifact"].get<std::string>());
  EXPECT_EQ(json::loads(committed_text), loaded.model);
  // An editor that adds a final newline to the artifact fails here.
  EXPECT_NE(committed_text.back(), '\n');
  // Runtime-root places, never the recipe machine's folders.
  EXPECT_EQ(loaded.model["registryPath"], "local/assets/keypoint/registry.json");

  json::Value retrained = kn::train_pose_template_model(std::nullopt, loaded.model["datasetId"].get<std::string>());
  json::Value expected = loaded.model;
  // These keys depend on the run and its folders, so they are dropped from both sides before the
  // comparison.
  for (const char* volatile_key : {"createdAt", "registryPath", "datasetDir"}) {
    retrained.erase(volatile_key);
    expected.erase(volatile_key);
  }
  EXPECT_EQ(retrained, expected);
  // Ten is the count at which usableForBodyAxis turns true in the training tests.
  EXPECT_GE(loaded.model["training"]["okHeadTailCount"].get<int>(), 10);
}
