/*
 * Checks the conversions from JSON values to numbers, points and angles, then the bundled-model
 * registry. The registry test writes model files into a temporary folder, digests them, and has
 * listing and loading read the same registry.json. Loading picks the entry, finds its file,
 * compares the digest and then the model id, and the failing cases stop at different steps. Files
 * are rewritten towards the end, so the order of the blocks matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "base/digest.h"
#include "keypoint_net/keypoint_net.h"
#include "testing/support.h"

namespace kn = zorvela::keypoint_net;
namespace zt = zorvela::testing;
namespace json = zorvela::json;
namespace stdfs = std::filesystem;
using json::Value;

TEST(PoseModelValues, ConversionsPointsAndAngles) {
  // d is the default handed in and want the expected result; when d is empty, an unusable value
  // gives no number at all.
  struct F {
    Value v;
    std::optional<double> d, want;
  };
  for (const F& f : std::vector<F>{{" 2.5 ", std::nullopt, 2.5},
                                   {"", 7.0, 7.0},
                                   {"  ", 7.0, 7.0},
                                   {"nan", 1.0, 1.0},
                                   {"inf", std::nullopt, std::nullopt},
                                   {"-Infinity", 2.0, 2.0},
                                   {true, std::nullopt, 1.0},
                                   {false, std::nullopt, 0.0},
                                   {Value::array({1}), 4.0, 4.0},
                                   {"abc", 1.0, 1.0},
                                   {nullptr, 3.0, 3.0},
                                   {12, std::nullopt, 12.0},
                                   // No digit-group underscores in the number text.
                                   {"1_000", 9.0, 9.0},
                                   {"2_5.5", std::nullopt, std::nullopt},
                                   {"+.5e1", std::nullopt, 5.0}})
    EXPECT_EQ(kn::safe_float(f.v, f.d), f.want) << f.v.dump();
  struct I {
    Value v;
    std::int64_t d, want;
  };
  // The fraction is cut toward zero, so 7.9 gives 7 and -2.5 gives -2. Text in exponent form is
  // read too, and infinity gives the default.
  for (const I& i : std::vector<I>{{"7.9", 0, 7},
                                   {-2.5, 0, -2},
                                   {"1e3", 0, 1000},
                                   {"inf", 0, 0},
                                   {true, 0, 1},
                                   {"x", 5, 5},
                                   {"", 0, 0},
                                   {"1_0", 4, 4}})
    EXPECT_EQ(kn::safe_int(i.v, i.d), i.want) << i.v.dump();
  // A point needs an object whose x and y both convert to finite numbers; number text will do for
  // either.
  auto p = kn::point(json::loads(R"({"x": "3", "y": 4})"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->x, 3.0);
  EXPECT_FALSE(kn::point(json::loads(R"({"x": 1})")));
  EXPECT_FALSE(kn::point(json::loads(R"({"x": 1, "y": "nan"})")));
  EXPECT_FALSE(kn::point(json::loads("[3, 4]")));
  EXPECT_EQ(kn::point(json::loads(R"({"x": 1.23456789, "y": 0})"))->x, 1.23456789);
  EXPECT_EQ(kn::distance({0, 0}, {3, 4}), 5.0);
  EXPECT_EQ(kn::distance({3, 4}, {0, 0}), 5.0);
  // The angle runs from the first point to the second, in degrees, from the x axis toward growing
  // y. Equal points have no direction and give 0.
  EXPECT_EQ(kn::angle_deg({0, 0}, {0, 1}), 90.0);
  EXPECT_EQ(kn::angle_deg({0, 0}, {-1, 0}), 180.0);
  EXPECT_EQ(kn::angle_deg({0, 0}, {0, -1}), -90.0);
  EXPECT_EQ(kn::angle_deg({1, 1}, {1, 1}), 0.0);
  // Converted as degrees() does (one factor); x * 180 / pi ends ...148.
  EXPECT_EQ(kn::angle_deg({0, 0}, {33, -2}), -3.4682292589171477);
  zt::TempDir dir;
  zt::write_text(dir / "empty", "");
  EXPECT_EQ(zorvela::sha256_file_hex((dir / "empty").string()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The length is no multiple of 1 MiB, so a reader working in blocks of that size ends on a short
  // one of 17 bytes. Dropping it, or hashing the full buffer again, would change the digest.
  std::string big(3 * 1048576 + 17, 'q');
  zt::write_text(dir / "big", big);
  EXPECT_EQ(zorvela::sha256_file_hex((dir / "big").string()), zorvela::sha256_hex(big));
}

TEST(PoseModelRegistry, EveryRefusalHasItsMessage) {
  zt::TempDir dir;
  const std::string model_a = R"({"schema": "zorvela-keypoint-template-model-v1", "modelId": "m-a", "template": {}})";
  const std::string model_b = R"({"modelId": "m-b"})";
  zt::write_text(dir / "a.json", model_a);
  zt::write_text(dir / "b.json", model_b);
  zt::write_text(dir / "case.json", R"({"modelId": "M-C"})");
  stdfs::create_directories(dir / "folder");
  // The digests are taken over the exact text written, so write_text must not add or change a
  // byte.
  const std::string da = zorvela::sha256_hex(model_a), db = zorvela::sha256_hex(model_b);
  auto entry = [](const std::string& id, const std::string& artifact, const Value& digest) {
    return Value{{"model_id", id},           {"display_name", "D " + id}, {"version", 2},     {"model_kind", "k"},
                 {"scientific_status", "s"}, {"release_status", "r"},     {"sha256", digest}, {"artifact", artifact}};
  };
  // The bare 5 stands for an entry that is no object, and the second m-a, with another artifact,
  // shows which of two equal ids is taken.
  Value models = Value::array(
      {entry("m-a", "a.json", da), entry("m-b", "b.json", db), 5,
       entry("m-upper", "a.json", zorvela::json::Value(std::string(da.size(), ' '))),
       entry("m-blank", "a.json", da + " "), entry("m-none", "a.json", nullptr), entry("m-empty", "", da),
       entry("m-folder", "folder", da), entry("m-dots", ".//folder/.", da),
       entry("m-c", "case.json", zorvela::sha256_hex(R"({"modelId": "M-C"})")), entry("m-a", "b.json", db)});
  // A digest written in capitals.
  zt::write_text(dir / "upper.json", R"({"modelId": "m-a-upper"})");
  std::string upper = zorvela::sha256_hex(R"({"modelId": "m-a-upper"})");
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Index 3 counts the bare 5, so this replaces the m-upper placeholder. Loading the entry
  // succeeds below, which shows that the case of the digest's letters does not matter.
  models[3] = entry("m-a-upper", "upper.json", upper);
  const auto registry = dir / "registry.json";
  zt::write_text(registry,
                 json::dumps(Value{
                     {"schema", "zorvela-keypoint-net-registry-v1"}, {"default_model_id", "m-b"}, {"models", models}}));
  const std::string reg = registry.string();

  json::Value listed = kn::list_bundled_pose_models(reg);
  EXPECT_EQ(listed["schema"], "zorvela-keypoint-net-list-v1");
  EXPECT_EQ(listed["defaultModelId"], "m-b");
  // Eleven items less the bare 5. Listing does not refuse entries whose file is missing or whose
  // digest is wrong; only loading does.
  EXPECT_EQ(listed["models"].size(), 10u);
  EXPECT_EQ(
      listed["models"][0].dump(),
      R"({"modelId":"m-a","displayName":"D m-a","version":2,"modelKind":"k","scientificStatus":"s","releaseStatus":"r","sha256":")" +
          da + "\"}");

  EXPECT_EQ(kn::load_bundled_pose_model(std::nullopt, reg).model["modelId"], "m-b");
  // An empty id selects the default just as an absent one does.
  EXPECT_EQ(kn::load_bundled_pose_model(std::string(), reg).model["modelId"], "m-b");
  auto a = kn::load_bundled_pose_model(std::string("m-a"), reg);
  EXPECT_EQ(a.model["modelId"], "m-a");
  EXPECT_EQ(a.entry["artifact"], "a.json");  // the first of two entries with that id
  EXPECT_EQ(a.artifact_path, (dir / "a.json").string());
  EXPECT_EQ(kn::load_bundled_pose_model(std::string("m-a-upper"), reg).model["modelId"], "m-a-upper");

  struct Case {
    std::string id, message;
  };
  // The messages carry the resolved path, so a temporary folder reached through a symbolic link
  // has to be resolved here as well.
  const std::string folder = stdfs::weakly_canonical(dir.path()).string();
  // The trailing space of m-blank is not trimmed and m-none has no digest, so both fail the
  // comparison. An empty artifact leads to the registry's own folder, which is no file. m-folder
  // is reported missing although its digest would not match either, as the file check comes first.
  // m-c has the right digest and differs from its file only in case, so ids are compared exactly.
  for (const Case& c :
       std::vector<Case>{{"m-blank", "Bundled fish-pose model checksum mismatch: " + folder + "/a.json"},
                         {"m-none", "Bundled fish-pose model checksum mismatch: " + folder + "/a.json"},
                         {"m-empty", "Bundled fish-pose model artifact is missing: " + folder},
                         {"m-folder", "Bundled fish-pose model artifact is missing: " + folder + "/folder"},
                         // Written as the path reads back: no "." parts, no doubled separators.
                         {"m-dots", "Bundled fish-pose model artifact is missing: " + folder + "/folder"},
                         {"m-c", "Bundled fish-pose model ID does not match its registry entry"},
                         {"nope", "Bundled fish-pose model not found: nope"}})
    EXPECT_EQ(zt::failure_of([&] { kn::load_bundled_pose_model(c.id, reg); }), c.message) << c.id;

  // One changed byte in the model file.
  zt::write_text(dir / "b.json", R"({"modelId": "m-B"})");
  // The id m-B no longer matches the entry either, but the digest is compared first, so its
  // message is the one given.
  EXPECT_EQ(zt::failure_of([&] { kn::load_bundled_pose_model(std::nullopt, reg); }),
            "Bundled fish-pose model checksum mismatch: " + folder + "/b.json");
  // No default id: "None"; a foreign schema.
  zt::write_text(registry,
                 json::dumps(Value{{"schema", "zorvela-keypoint-net-registry-v1"}, {"models", Value::array()}}));
  EXPECT_EQ(zt::failure_of([&] { kn::load_bundled_pose_model(std::nullopt, reg); }),
            "Bundled fish-pose model not found: None");
  // Loading refuses when there is no default, while listing only reports it as null.
  EXPECT_TRUE(kn::list_bundled_pose_models(reg)["defaultModelId"].is_null());
  zt::write_text(registry, json::dumps(Value{{"schema", "zorvela-keypoint-template-model-v1"}}));
  EXPECT_EQ(zt::failure_of([&] { kn::list_bundled_pose_models(reg); }),
            "Unsupported fish-pose model registry: " + folder + "/registry.json");
}
