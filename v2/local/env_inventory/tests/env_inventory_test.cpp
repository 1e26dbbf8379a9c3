/*
 * Checks the environment inventory in two ways: by direct calls to its record, version and
 * fingerprint functions, and by running main() in a child Python interpreter and reading the JSON
 * it prints. The direct calls work on small files in a temporary folder. The interpreter tests lay
 * out a scratch runtime tree, fill its fish folder with models and a detection core written by the
 * test, and parse the single output line with manifest_of. Where a case needs a matching model,
 * the file must be in place before its digest is declared, because the digest is computed from
 * that file. Later steps of a test reuse the same tree, so they depend on what the earlier steps
 * left there.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/digest.h"
#include "base/json.h"
#include "base/process.h"
#include "env_inventory/env_inventory.h"
#include "testing/support.h"

namespace ei = zorvela::env_inventory;
namespace json = zorvela::json;
namespace zt = zorvela::testing;
namespace proc = zorvela::proc;
namespace stdfs = std::filesystem;

namespace {

// The detail texts of an artefact record. The tests compare them word for word with the manifest,
// so a change of wording in the inventory must be made here too.
constexpr const char* kMissing = "file is missing";
constexpr const char* kChecksum = "checksum does not match the declared product build";
constexpr const char* kLength = "byte length does not match the declared product build";

// A runtime of its own: root/v2/local holds a copy of the compiled module (so
// that its resolved folder is this one) and the build's libraries; root/fish
// holds whatever a case puts there.
class ScratchRuntime {
 public:
  // root_name lets a case put characters outside ASCII into the runtime's path. root_ has to be
  // set before the first folder is made, since local() and fish() are built from it.
  explicit ScratchRuntime(const std::string& root_name = "runtime") {
    root_ = dir_ / root_name;
    stdfs::create_directories(local());
    stdfs::create_directories(fish() / "detectors");
    // The module's file name goes on after this prefix with parts that depend on the interpreter
    // and the platform, so it is matched by its start: rfind with position 0 can find the prefix
    // nowhere but at the beginning.
    for (const auto& e : stdfs::directory_iterator(ZORVELA_TEST_LOCAL_DIR))
      if (e.path().filename().string().rfind("env_inventory.cpython", 0) == 0)
        stdfs::copy_file(e.path(), local() / e.path().filename());
    // A link is enough for the libraries. The module above has to be a real copy, since resolving
    // a link to it would lead back to the build folder.
    stdfs::create_directory_symlink(stdfs::path(ZORVELA_TEST_LOCAL_DIR) / "lib", local() / "lib");
  }
  stdfs::path local() const { return root_ / "v2" / "local"; }
  stdfs::path fish() const { return root_ / "fish"; }
  stdfs::path detectors() const { return fish() / "detectors"; }

  // Runs main() through the real interpreter, after the given Python lines.
  proc::RunResult run(const std::string& before_main = {}, bool with_built_modules = false) const {
    proc::SpawnOptions o;
    // The module is imported before before_main runs, so those lines can overwrite its attributes
    // through the name zorvela_entry and main() then sees the new values. SystemExit turns what
    // main() returns into the exit status, with None giving 0.
    o.argv = {ZORVELA_TEST_PYTHON, "-c",
              "import env_inventory as zorvela_entry\n" + before_main + "\nraise SystemExit(zorvela_entry.main())"};
    // The scratch folder stands first on the path, so env_inventory itself comes from the copy
    // even when the build folder is added behind it for the modules the scratch tree lacks.
    o.env["PYTHONPATH"] = local().string() + (with_built_modules ? ":" + std::string(ZORVELA_TEST_LOCAL_DIR) : "");
    return proc::run(o, std::chrono::seconds(60));
  }

 private:
  zt::TempDir dir_;
  stdfs::path root_;
};

// Accepts a run that ended with status 0 and printed exactly one line. The first newline has to be
// the last character: for "{}\n" find gives 2 and size() - 1 is 2. The checks are EXPECT since
// ASSERT cannot be used in a function that returns a value, so parsing is still tried after a
// failed check.
json::Value manifest_of(const proc::RunResult& r) {
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
  return json::loads(r.out);
}

// Keeps the keys in the order the document gives them, so comparing the result with a list checks
// the order of the members as well as their names.
std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> k;
  for (const auto& [key, _] : v.items()) k.push_back(key);
  return k;
}

// A detection core of the test's own in fish/, declaring the digests given.
void write_core(const stdfs::path& fish, const std::map<std::string, std::string>& sha, bool probe_raises = false) {
  // Turns a digest into a Python literal. A name that is missing from the map becomes None, which
  // declares no digest for that model.
  auto lit = [&](const std::string& key) {
    auto it = sha.find(key);
    return it == sha.end() ? std::string("None") : "'" + it->second + "'";
  };
  std::string text = R"PY(
ZFD1_ID = "zorvela-fish-detector-zfd1"
ZFD2R1_ID = "zorvela-fish-detector-zfd2r1"
MOBILE_TEMPORAL_V1_TOP_ID = "zorvela-zezivo-duridaze-rozi-atlas-v1-adult-top"
MOBILE_TEMPORAL_V2_SIDE_ID = "zorvela-zezivo-duridaze-rozi-v2-adult-side"
FRY_PLATE_POSE_V17_ID = "zorvela-fry-plate-pose-v17"
FRY_PLATE_POSE_V57_ID = "zorvela-fry-plate-pose-v57"
DEFAULT_DETECTOR_PROFILE_ID = MOBILE_TEMPORAL_V2_SIDE_ID
)PY";
  // Adds two assignments for each name, for example ZFD1_MODEL_SHA256 = 'aaa...' and
  // ZFD1_MODEL_BYTES = None. With no byte length declared, the digest alone decides whether a file
  // matches.
  for (const char* p : {"ZFD1_MODEL", "ZFD2R1_MODEL", "ZFD2_VERIFIER", "MOBILE_TEMPORAL_V1_TOP_MODEL",
                        "MOBILE_TEMPORAL_V2_SIDE_MODEL", "FRY_PLATE_POSE_V17_MODEL", "FRY_PLATE_POSE_V57_MODEL"})
    text += std::string(p) + "_SHA256 = " + lit(p) + "\n" + p + "_BYTES = None\n";
  text += probe_raises ? "def probe_detector_runtime(fish_dir):\n    raise RuntimeError('no session here')\n"
                       : "def probe_detector_runtime(fish_dir):\n    return {'device_name': 'CPU', 'detail': None}\n";
  zt::write_text(fish / "detection_core.py", text);
}

// Tiny identity encoders: pooled image times a weight matrix, plus a bias.
const char* kRodizaModels = R"PY(
import sys
import numpy as np
import onnx
from onnx import helper, numpy_helper, TensorProto
def save(path, width, nan):
    bias = np.full((1, width), 0.5, np.float32)
    if nan:
        bias[0, 3] = np.nan
    nodes = [helper.make_node("GlobalAveragePool", ["images"], ["p"]),
             helper.make_node("Flatten", ["p"], ["f"]),
             helper.make_node("MatMul", ["f", "w"], ["m"]),
             helper.make_node("Add", ["m", "b"], ["embedding"])]
    graph = helper.make_graph(nodes, "rodiza",
                              [helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, 224, 224])],
                              [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, [1, width])],
                              [numpy_helper.from_array(np.ones((3, width), np.float32), "w"),
                               numpy_helper.from_array(bias, "b")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    onnx.save(model, path)
save(sys.argv[1] + "/r256.onnx", 256, False)
save(sys.argv[1] + "/r512.onnx", 512, False)
save(sys.argv[1] + "/rnan.onnx", 256, True)
)PY";

}  // namespace

TEST(Inventory, ArtefactRecordsAndDigests) {
  zt::TempDir dir;
  zt::write_text(dir / "empty", "");
  const std::string mib(1 << 20, 'q');
  zt::write_text(dir / "mib", mib);
  zt::write_text(dir / "model", "weights");
  // "weights" is 7 bytes long, which makes 7 the right length in the table below and 8 and 9 wrong
  // ones.
  const std::string sha = zorvela::sha256_hex("weights");
  std::string upper = sha;
  // The cast to unsigned char comes first because toupper is undefined for a negative char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  EXPECT_EQ(zorvela::try_sha256_file_hex((dir / "empty").string()), zorvela::sha256_hex(""));
  EXPECT_EQ(zorvela::try_sha256_file_hex((dir / "mib").string()), zorvela::sha256_hex(mib));
  // A folder and a path that does not exist both give an empty result instead of an exception.
  EXPECT_EQ(zorvela::try_sha256_file_hex(dir.str()), std::nullopt);
  EXPECT_EQ(zorvela::try_sha256_file_hex((dir / "nothing").string()), std::nullopt);

  struct Case {
    std::string file;
    std::optional<std::string> expected;
    std::optional<std::int64_t> bytes;
    bool matches;
    json::Value detail;
  };
  // A match follows the digest alone: the right digest with a declared length of 8 still matches,
  // though the detail names the length. When both are wrong, as with 9 bytes, the checksum is the
  // one reported. Digests are compared with their case, so the upper-case form fails. An empty
  // expected digest counts as none, which is why that row reports the length and not the checksum.
  const Case cases[] = {
      {"model", sha, 7, true, nullptr},
      {"model", sha, 8, true, kLength},
      {"model", upper, 7, false, kChecksum},
      {"model", std::string(64, 'a'), 9, false, kChecksum},
      {"model", std::string(), 8, false, kLength},
      {"model", std::nullopt, 7, false, nullptr},
      {"empty", std::nullopt, 0, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " " + c.expected.value_or("null"));
    auto r = ei::artifact(dir / c.file, c.expected, c.bytes);
    EXPECT_EQ(keys_of(r), (std::vector<std::string>{"path", "present", "byte_length", "sha256", "expected_sha256",
                                                    "matches_expected", "detail"}));
    EXPECT_EQ(r["matches_expected"], c.matches);
    EXPECT_EQ(r["detail"], c.detail);
  }
  // A folder where a file is expected is recorded as missing. That record is shorter, without
  // byte_length and expected_sha256, and comparing the dumped texts checks the member order too.
  auto missing = ei::artifact(dir.path(), sha, 7);
  EXPECT_EQ(json::dumps(missing), json::dumps(json::Value{{"path", dir.str()},
                                                          {"present", false},
                                                          {"sha256", nullptr},
                                                          {"matches_expected", false},
                                                          {"detail", kMissing}}));
}

TEST(Inventory, ReleaseVersionAndFingerprint) {
  zt::TempDir dir;
  // A version is taken from a JSON object whose app_version is a text. A number, a list as the
  // document, a leading byte order mark and a byte that is not UTF-8 each give no version and no
  // exception.
  const struct {
    const char* text;
    std::optional<std::string> version;
  } cases[] = {{R"({"app_version": "2.4.1"})", "2.4.1"},
               {R"({"app_version": 2})", std::nullopt},
               {R"(["2.4.1"])", std::nullopt},
               {"\xEF\xBB\xBF{\"app_version\": \"2.4.1\"}", std::nullopt},
               {"{\"app_version\": \"\xff\"}", std::nullopt}};
  for (const auto& c : cases) {
    zt::write_text(dir / "release-version.json", c.text);
    EXPECT_EQ(ei::release_version(dir.path()), c.version) << c.text;
  }
  stdfs::remove(dir / "release-version.json");
  EXPECT_EQ(ei::release_version(dir.path()), std::nullopt);

  json::Value report = json::loads(R"({"contract": "c", "runtime_version": "1", "python_version": "3.11.2",
    "detector_profiles": [{"id": "a", "model": {"sha256": "m"}, "verifier": null, "runtime_probe": {"usable": true},
                           "usable": true}],
    "runtime_files": {"x_sha256": "1", "y_sha256": null}, "dependency_versions": {"numpy": "1.24"},
    "compute": {"device_name": "CPU"}, "detail": null})");
  const std::string base = ei::runtime_fingerprint(report);
  EXPECT_EQ(base.size(), 64u);
  // The edits that follow touch members the fingerprint leaves out, among them the probe result
  // inside a profile, and reorder runtime_files. The fingerprint must stay equal to base until a
  // file digest changes from 1 to 2.
  json::Value changed = report;
  changed["contract"] = "other";
  changed["compute"] = {{"detail", "compute probe failed: x"}};
  changed["detector_profiles"][0]["runtime_probe"] = nullptr;
  changed["pose_model"] = {{"path", "p"}};
  changed["detector_ids"] = {"a"};
  changed["runtime_files"] = {{"y_sha256", nullptr}, {"x_sha256", "1"}};  // member order
  EXPECT_EQ(ei::runtime_fingerprint(changed), base);
  changed["runtime_files"]["x_sha256"] = "2";
  EXPECT_NE(ei::runtime_fingerprint(changed), base);
  // A report without the profile list and one with an empty list must give the same fingerprint.
  json::Value no_profiles = report;
  no_profiles.erase("detector_profiles");
  json::Value empty_profiles = report;
  empty_profiles["detector_profiles"] = json::Value::array();
  EXPECT_EQ(ei::runtime_fingerprint(no_profiles), ei::runtime_fingerprint(empty_profiles));

  // The canonical text: sorted keys, no white space, DEL and non-ASCII escaped.
  json::Value odd = {{"runtime_version", "\x7f\xc3\xa9\xf0\x9f\x90\x9f"}};
  // Members the report lacks appear as null, and the profile list as []. The last character of the
  // version is U+1F41F, which is beyond 16 bits and is therefore written as a surrogate pair:
  // 0x1F41F - 0x10000 = 0xF41F, whose upper ten bits give d83d and lower ten bits dc1f.
  const std::string canonical =
      R"({"dependency_versions":null,"detector_profiles":[],"python_version":null,"runtime_files":null,)"
      R"("runtime_version":"\u007f\u00e9\ud83d\udc1f"})";
  EXPECT_EQ(ei::runtime_fingerprint(odd), zorvela::sha256_hex(canonical));
}

// Arguments that are no UTF-8 (a Latin-1 name, which Python's argv holds as
// a lone surrogate) are taken as the system gives them, and a request for
// help before them is still one.
TEST(Inventory, ArgumentsThatAreNoUtf8AreTaken) {
  ScratchRuntime rt;
  // The backslash is doubled so that Python, not C++, reads the escape. The slice assignment
  // replaces the arguments and keeps argv[0]. An argument the command does not know must still
  // lead to a normal manifest.
  manifest_of(rt.run("import sys\nsys.argv[1:] = ['caf\\udce9.track']"));
  const auto help = rt.run("import sys\nsys.argv[1:] = ['--help', 'caf\\udce9']");
  EXPECT_EQ(help.exit_code, 0) << help.err;
  EXPECT_TRUE(help.out.starts_with("usage: ")) << help.out;
}

TEST(Inventory, RuntimeWithoutDetectionCore) {
  ScratchRuntime rt;
  // Nothing was put into the fish folder, so importing detection_core fails. The run must still
  // end with status 0 and name the failure in detail.
  const json::Value m = manifest_of(rt.run());
  // default_detector_id is absent here. It is the last member once a detection core can be
  // imported, as the next test checks.
  EXPECT_EQ(keys_of(m), (std::vector<std::string>{"contract", "runtime_version", "python_version", "detector_profiles",
                                                  "detector_ids", "pose_model", "runtime_files", "dependency_versions",
                                                  "compute", "runtime_fingerprint", "detail"}));
  EXPECT_EQ(m["contract"], "zorvela-fish-tracking-worker-v1");
  EXPECT_TRUE(m["detector_profiles"].empty());
  EXPECT_TRUE(m["compute"].is_null());
  EXPECT_TRUE(m["runtime_fingerprint"].is_null());
  EXPECT_EQ(m["detail"], "detection core is unavailable: No module named 'detection_core'");
  EXPECT_TRUE(m["dependency_versions"]["onnxruntime"].is_null());
  EXPECT_FALSE(m["dependency_versions"]["numpy"].is_null());
  // The tracker's code stands in its library when the build has one.
  EXPECT_EQ(m["runtime_files"]["tracker_sha256"],
            zorvela::sha256_file_hex((rt.local() / "lib" / "libzorvela_sidepair_tracker.so").string()));
}

TEST(Inventory, ProfilesVerifierRodizaAndComputeProbe) {
  // The folder name holds two accented letters in UTF-8, so the paths in the manifest test both
  // the escaping of the output and its way back through the parser.
  ScratchRuntime rt("runtime-\xc3\xa9t\xc3\xa9");
  auto models = zt::run_python(kRodizaModels, {rt.fish().string()});
  ASSERT_EQ(models.exit_code, 0) << models.err;
  auto sha_of = [&](const stdfs::path& p) { return zorvela::sha256_file_hex(p.string()); };

  // No model files at all.
  write_core(rt.fish(), {{"ZFD1_MODEL", std::string(64, 'a')}});
  json::Value m = manifest_of(rt.run());
  // The checks below address profiles by position: index 1 is the ZFD2R1 detector and index 6 the
  // RodiZA encoder.
  ASSERT_EQ(m["detector_profiles"].size(), 7u);
  for (const auto& p : m["detector_profiles"]) EXPECT_EQ(p["usable"], false);
  EXPECT_TRUE(m["detector_ids"].empty());
  EXPECT_EQ(m["default_detector_id"], "zorvela-zezivo-duridaze-rozi-v2-adult-side");
  EXPECT_EQ(keys_of(m).back(), "default_detector_id");
  EXPECT_TRUE(m["detail"].is_null());
  EXPECT_EQ(m["runtime_fingerprint"].get<std::string>().size(), 64u);

  // ZFD1 matching; ZFD2R1 matching with a wrong verifier; RodiZA answering (1, 256).
  zt::write_text(rt.detectors() / "zorvela-fish-detector-zfd1.onnx", "zfd1 bytes");
  zt::write_text(rt.detectors() / "zorvela-fish-detector-zfd2r1.onnx", "zfd2r1 bytes");
  // These bytes differ from the text whose digest is declared as ZFD2_VERIFIER, so the detector's
  // own model matches while its verifier does not.
  zt::write_text(rt.detectors() / "zorvela-fishness-verifier-zfd2.onnx", "another verifier");
  const auto rodiza = rt.detectors() / ei::RODIZA_MODEL_FILE;
  stdfs::copy_file(rt.fish() / "r256.onnx", rodiza);
  write_core(rt.fish(), {{"ZFD1_MODEL", sha_of(rt.detectors() / "zorvela-fish-detector-zfd1.onnx")},
                         {"ZFD2R1_MODEL", sha_of(rt.detectors() / "zorvela-fish-detector-zfd2r1.onnx")},
                         {"ZFD2_VERIFIER", zorvela::sha256_hex("the declared verifier")}});
  // Builds the Python lines that replace the module's declared digest and byte length with those
  // of the file at p. It has to be called after the file has its final content.
  auto declare_rodiza = [&](const stdfs::path& p) {
    return "zorvela_entry.RODIZA_MODEL_SHA256 = '" + sha_of(p) +
           "'\nzorvela_entry.RODIZA_MODEL_BYTES = " + std::to_string(stdfs::file_size(p));
  };
  auto run = rt.run(declare_rodiza(rodiza));
  // Read as unsigned char, since a plain char may be negative for bytes from 0x80 up and would
  // then pass the comparison.
  for (unsigned char c : run.out) EXPECT_LT(c, 0x80);
  m = manifest_of(run);
  // ZFD2R1 is left out although its model matches: the wrong verifier makes the whole profile
  // unusable.
  EXPECT_EQ(json::dumps(m["detector_ids"]), R"(["zorvela-fish-detector-zfd1", "zorvela-adult-shoal-side-v1"])");
  const auto& zfd2r1 = m["detector_profiles"][1];
  EXPECT_EQ(zfd2r1["model"]["matches_expected"], true);
  EXPECT_EQ(zfd2r1["verifier"]["detail"], kChecksum);
  const auto& rodiza_record = m["detector_profiles"][6];
  EXPECT_EQ(keys_of(rodiza_record), (std::vector<std::string>{"id", "model", "verifier", "runtime_probe", "usable"}));
  EXPECT_EQ(json::dumps(rodiza_record["runtime_probe"]),
            R"({"usable": true, "providers": ["CPUExecutionProvider"], "output_shape": [1, 256]})");
  EXPECT_NE(rodiza_record["model"]["path"].get<std::string>().find("runtime-\xc3\xa9t\xc3\xa9"), std::string::npos);
  const std::string fingerprint = m["runtime_fingerprint"];

  // A compute probe that raises changes the compute record, not the fingerprint.
  write_core(rt.fish(),
             {{"ZFD1_MODEL", sha_of(rt.detectors() / "zorvela-fish-detector-zfd1.onnx")},
              {"ZFD2R1_MODEL", sha_of(rt.detectors() / "zorvela-fish-detector-zfd2r1.onnx")},
              {"ZFD2_VERIFIER", zorvela::sha256_hex("the declared verifier")}},
             true);
  m = manifest_of(rt.run(declare_rodiza(rodiza)));
  EXPECT_EQ(json::dumps(m["compute"]), R"({"detail": "compute probe failed: no session here"})");
  EXPECT_TRUE(m["detail"].is_null());
  EXPECT_EQ(m["runtime_fingerprint"], fingerprint);

  // Wrong answers of the encoder, and a model that does not match, never run.
  for (auto [file, detail] : {std::pair{"r512.onnx", "unexpected RodiZA output: shape=(1, 512)"},
                              {"rnan.onnx", "unexpected RodiZA output: shape=(1, 256)"}}) {
    // The model from the step before is still there, and without overwrite_existing the copy would
    // throw. The digest is declared again after the copy, so the file matches and the probe really
    // runs it. The second model has the right shape but holds a NaN, and is refused even though
    // the message shows the expected (1, 256).
    stdfs::copy_file(rt.fish() / file, rodiza, stdfs::copy_options::overwrite_existing);
    m = manifest_of(rt.run(declare_rodiza(rodiza)));
    EXPECT_EQ(json::dumps(m["detector_profiles"][6]["runtime_probe"]),
              json::dumps(json::Value{{"usable", false}, {"detail", detail}}));
    EXPECT_EQ(m["detector_profiles"][6]["usable"], false);
  }
  zt::write_text(rodiza, "not a model at all");
  // The declared digest belongs to no file here, so the mismatch must be found before the encoder
  // is loaded. A null probe, instead of one with an error detail, shows that it was not tried.
  m = manifest_of(rt.run("zorvela_entry.RODIZA_MODEL_SHA256 = '" + std::string(64, 'b') + "'"));
  EXPECT_TRUE(m["detector_profiles"][6]["runtime_probe"].is_null());
  EXPECT_EQ(m["detector_profiles"][6]["model"]["detail"], kChecksum);
}

TEST(Inventory, ShippedDetectorsAreUsableInAnInstalledLayout) {
  ScratchRuntime rt;
  const stdfs::path shipped = stdfs::path(ZORVELA_TEST_LOCAL_DIR) / "detectors";
  for (const char* f : {"zorvela-fish-detector-zfd1.onnx", "zorvela-fish-detector-zfd2r1.onnx",
                        "zorvela-fishness-verifier-zfd2.onnx", ei::RODIZA_MODEL_FILE})
    stdfs::copy_file(shipped / f, rt.detectors() / f);
  // The scratch tree has no detection core of its own, so this run adds the build folder to the
  // module path to find one.
  const json::Value m = manifest_of(rt.run({}, true));
  EXPECT_EQ(json::dumps(m["detector_ids"]),
            R"(["zorvela-fish-detector-zfd1", "zorvela-fish-detector-zfd2r1", "zorvela-adult-shoal-side-v1"])");
  // The shipped encoder is the one declared.
  EXPECT_EQ(m["detector_profiles"][6]["model"]["matches_expected"], true) << json::dumps(m["detector_profiles"][6]);
  EXPECT_EQ(m["compute"]["device_name"], "CPU");
  EXPECT_EQ(keys_of(m["compute"]).size(), 9u);
}
