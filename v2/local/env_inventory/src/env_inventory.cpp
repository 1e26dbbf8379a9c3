/*
 * Builds a JSON manifest of the runtime by hashing its files, comparing models with their declared
 * digests and trying out what can be run. build_manifest drives this: it records versions and file
 * digests, obtains the detection core through a callback, makes a record per model with artifact,
 * and derives from those records which profiles are usable. The fingerprint comes last because it
 * hashes members filled in before it. Missing files and ordinary interpreter errors become values
 * in the manifest, so the reader still gets a report.
 */
#include "env_inventory/env_inventory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <vector>

#include <opencv2/core.hpp>

#include "base/atomic_file.h"
#include "base/digest.h"
#include "base/utf8.h"
#include "common/onnx_session.h"

namespace zorvela::env_inventory {

namespace stdfs = std::filesystem;

namespace {

// Both printed forms escape DEL as well, which Python's writer leaves raw; in
// our writer's output a raw DEL byte can only stand inside a string.
std::string escape_del(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\x7f') out += "\\u007f";
    else out.push_back(c);
  }
  return out;
}

json::Value opt(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

// Limits by characters, not bytes, so a multi-byte character is never split: a limit of 1 on "é1"
// keeps both bytes of the é. A byte that does not decode counts as one character, which also
// guarantees that the loop advances.
std::string cut_chars(const std::string& text, std::size_t limit) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < limit) {
    std::size_t j = i;
    if (!utf8::next(text, j)) j = i + 1;
    i = j;
    ++count;
  }
  return text.substr(0, i);
}

}  // namespace

Paths paths_from_module_file(const stdfs::path& module_file) {
  Paths p;
  const stdfs::path resolved = stdfs::weakly_canonical(stdfs::absolute(module_file));
  // For /opt/w/v2/local/env_inventory.so the first parent is /opt/w/v2/local and the second,
  // v2_root, is /opt/w/v2; repository_root is then /opt/w and fish_dir /opt/w/fish. Since links
  // are resolved first, a linked module counts by its real location.
  p.v2_root = resolved.parent_path().parent_path();
  p.repository_root = p.v2_root.parent_path();
  p.fish_dir = p.repository_root / "fish";
  return p;
}

json::Value artifact(const stdfs::path& path, const std::optional<std::string>& expected_sha256,
                     const std::optional<std::int64_t>& expected_bytes) {
  json::Value r = json::Value::object();
  r["path"] = path.string();
  // Errors other than absence while testing the type or reading the size reach the caller.
  if (!stdfs::is_regular_file(path)) {
    r["present"] = false;
    r["sha256"] = nullptr;
    r["matches_expected"] = false;
    r["detail"] = "file is missing";
    return r;
  }
  const std::optional<std::string> actual = try_sha256_file_hex(path.string());
  const auto size = static_cast<std::int64_t>(stdfs::file_size(path));
  const bool has_expected = expected_sha256 && !expected_sha256->empty();
  // Without a computed digest the record still says present, with a null sha256 and
  // matches_expected false; detail then speaks up only if the size differs.
  const bool has_actual = actual && !actual->empty();
  json::Value detail = nullptr;
  if (has_expected && has_actual && *actual != *expected_sha256)
    detail = "checksum does not match the declared product build";
  else if (expected_bytes && *expected_bytes != size) detail = "byte length does not match the declared product build";
  r["present"] = true;
  r["byte_length"] = size;
  r["sha256"] = opt(actual);
  r["expected_sha256"] = opt(expected_sha256);
  // The digest alone decides. With none declared the result is false even for an intact file, and
  // a differing size shows up only in detail.
  r["matches_expected"] = has_expected && has_actual && *actual == *expected_sha256;
  r["detail"] = std::move(detail);
  return r;
}

std::optional<std::string> release_version(const stdfs::path& v2_root) {
  try {
    const std::string text = fs::read_file((v2_root / "release-version.json").string());
    if (!utf8::valid(text)) return std::nullopt;
    const json::Value v = json::loads(text);  // a byte-order mark is invalid JSON here
    // A number does not count as a version: "app_version": 2 yields nullopt, as do a missing file,
    // invalid UTF-8 and malformed JSON.
    if (v.is_object() && v.contains("app_version") && v["app_version"].is_string())
      return v["app_version"].get<std::string>();
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

json::Value pose_model(const stdfs::path& fish_dir) {
  // Nothing is declared for this file, so matches_expected is false in every case; the useful
  // parts are present, byte_length and sha256.
  return artifact(fish_dir / "fishmodels" / "zorvela_fish_LR_74000.keras", std::nullopt, std::nullopt);
}

json::Value probe_rodiza_encoder(const stdfs::path& path) {
  json::Value r = json::Value::object();
  try {
    // Only the CPU provider is requested, so the answer does not hinge on a graphics card.
    auto session = onnx::InferenceSession::from_file(path.string(), onnx::SessionOptions{}, {onnx::kCpuProvider});
    if (session->get_inputs().empty()) throw onnx::Error("the graph has no input");
    const int dims[] = {1, 3, 224, 224};
    const cv::Mat zeros(4, dims, CV_32F, cv::Scalar(0));
    auto outputs = session->run(session->get_inputs()[0].name, zeros);
    if (outputs.empty()) throw onnx::Error("the graph has no output");
    const cv::Mat& out = outputs[0];
    std::vector<int> shape(out.size.p, out.size.p + out.dims);
    bool finite = true;
    // Values are checked only for continuous 32-bit float output; any other kind is judged by its
    // shape alone.
    if (out.depth() == CV_32F && out.isContinuous()) {
      const float* data = out.ptr<float>();
      for (std::size_t i = 0; i < out.total() * static_cast<std::size_t>(out.channels()); ++i)
        if (!std::isfinite(data[i])) finite = false;
    }
    // A NaN or an infinity takes this path too, so an error text that shows the expected shape (1,
    // 256) means the values were not finite.
    if (shape != std::vector<int>{1, 256} || !finite) {
      std::string text = "(";
      for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
      // Follows Python's tuple notation, where a single dimension needs a trailing comma:
      // "(256,)".
      text += shape.size() == 1 ? ",)" : ")";
      throw onnx::Error("unexpected RodiZA output: shape=" + text);
    }
    r["usable"] = true;
    r["providers"] = session->get_providers();
    r["output_shape"] = json::Value::array({1, 256});
  } catch (const std::exception& e) {
    // Starts afresh so that no member written before the exception, such as usable set to true,
    // survives in the failure record.
    r = json::Value::object();
    r["usable"] = false;
    r["detail"] = cut_chars(e.what(), 500);
  }
  return r;
}

std::string runtime_fingerprint(const json::Value& report) {
  // An absent member is hashed as null, so leaving one out and setting it to null give the same
  // fingerprint.
  auto member = [&](const char* key) { return report.contains(key) ? report[key] : json::Value(nullptr); };
  // Only these members identify the runtime. Paths, detail texts, the pose model and the compute
  // result stay out, so moving the installation or changing the graphics card does not by itself
  // alter the fingerprint.
  json::Value identity = json::Value::object();
  identity["runtime_version"] = member("runtime_version");
  identity["python_version"] = member("python_version");
  identity["runtime_files"] = member("runtime_files");
  identity["dependency_versions"] = member("dependency_versions");
  json::Value profiles = json::Value::array();
  if (report.contains("detector_profiles") && report["detector_profiles"].is_array()) {
    for (const auto& p : report["detector_profiles"]) {
      auto digest_of = [&](const char* key) {
        if (!p.contains(key)) return json::Value(nullptr);
        const json::Value& a = p[key];
        // Null, an empty object and a record without sha256 all reduce to null; profiles without a
        // verifier come through here.
        if (a.is_null() || (a.is_object() && a.empty())) return json::Value(nullptr);
        return a.contains("sha256") ? a["sha256"] : json::Value(nullptr);
      };
      profiles.push_back({{"id", p.contains("id") ? p["id"] : json::Value(nullptr)},
                          {"model_sha256", digest_of("model")},
                          {"verifier_sha256", digest_of("verifier")},
                          {"usable", p.contains("usable") ? p["usable"] : json::Value(nullptr)}});
    }
  }
  identity["detector_profiles"] = std::move(profiles);
  json::WriteOptions canonical = json::compact(true);
  // Sorted keys make the hash independent of the order in which members were added. The order of
  // the profiles in their array still counts.
  canonical.sort_keys = true;
  return sha256_hex(escape_del(json::dumps(identity, canonical)));
}

stdfs::path runtime_file(const Paths& paths, const std::string& module, const stdfs::path& script) {
  const stdfs::path library = paths.v2_root / "local" / "lib" / ("libzorvela_" + module + ".so");
  std::error_code ec;
  // For "group_tracker" this looks for local/lib/libzorvela_group_tracker.so under v2_root. The
  // error_code form makes a failed lookup fall back to the script instead of throwing. The script
  // itself is not checked; if it cannot be hashed, its digest in the manifest is null.
  if (stdfs::is_regular_file(library, ec)) return library;
  return script;
}

json::Value build_manifest(const Environment& env) {
  const Paths& p = env.paths;
  const stdfs::path local = p.v2_root / "local";
  json::Value m = json::Value::object();
  m["contract"] = CONTRACT;
  m["runtime_version"] = opt(release_version(p.v2_root));
  m["python_version"] = env.python_version;
  // Created empty here so that both lists exist even when the function returns early because the
  // detection core is unavailable.
  m["detector_profiles"] = json::Value::array();
  m["detector_ids"] = json::Value::array();
  m["pose_model"] = pose_model(p.fish_dir);
  json::Value files = json::Value::object();
  const std::pair<const char*, stdfs::path> sources[] = {
      {"detection_core_sha256", runtime_file(p, "detection_core", p.fish_dir / "detection_core.py")},
      {"tracker_sha256", runtime_file(p, "sidepair_tracker", p.fish_dir / "sidepair_tracker.py")},
      {"wrapper_sha256", runtime_file(p, "video_track_driver", local / "video_track_driver.py")},
      {"school_video_runtime_sha256", runtime_file(p, "dedor_identity_runtime", local / "dedor_identity_runtime.py")},
      {"multiview_school_runtime_sha256", runtime_file(p, "dedor_view_runtime", local / "dedor_view_runtime.py")},
      {"school_linker_sha256", runtime_file(p, "group_tracker", local / "group_tracker.py")},
      {"fry_plate_dispatcher_sha256", runtime_file(p, "larva_plate_tracker", p.fish_dir / "larva_plate_tracker.py")},
      {"larva_plate_runtime_sha256", runtime_file(p, "larva_plate_runtime", p.fish_dir / "larva_plate_runtime.py")},
  };
  for (const auto& [key, file] : sources) files[key] = opt(try_sha256_file_hex(file.string()));
  m["runtime_files"] = std::move(files);
  json::Value versions = json::Value::object();
  // The first name is the key in the manifest, the second the package to import: OpenCV's version
  // comes from cv2.
  for (auto [key, package] : {std::pair{"onnxruntime", "onnxruntime"}, {"opencv", "cv2"}, {"numpy", "numpy"}})
    versions[key] = opt(env.module_version(package));
  m["dependency_versions"] = std::move(versions);
  // These three start as null so that the early return below still carries them.
  // default_detector_id has no such placeholder and is absent in that case.
  m["compute"] = nullptr;
  m["runtime_fingerprint"] = nullptr;
  m["detail"] = nullptr;

  DetectionCore core;
  try {
    core = env.import_detection_core();
  } catch (const OrdinaryError& e) {
    m["detail"] = std::string("detection core is unavailable: ") + e.what();
    return m;
  }

  const stdfs::path detectors = p.fish_dir / "detectors";
  // Must stay in the order of core.models, since the loop below pairs both by index; a swapped
  // name would be compared with another model's digest.
  const char* model_files[] = {"zorvela-fish-detector-zfd1.onnx",
                               "zorvela-fish-detector-zfd2r1.onnx",
                               "zorvela-zezivo-duridaze-rozi-atlas-v1-adult-top.onnx",
                               "zorvela-zezivo-duridaze-rozi-v2-adult-side.onnx",
                               "zorvela-fry-plate-pose-v17.onnx",
                               "zorvela-fry-plate-pose-v57.onnx"};
  // Every record is built before any decision, in file order: model 1, model 2, verifier 2, models 3 to 7.
  std::vector<json::Value> records;
  for (std::size_t k = 0; k < 6; ++k) {
    json::Value r = json::Value::object();
    r["id"] = core.models[k].id;
    r["model"] = artifact(detectors / model_files[k], core.models[k].sha256, core.models[k].bytes);
    r["verifier"] =
        k == 1 ? artifact(detectors / "zorvela-fishness-verifier-zfd2.onnx", core.verifier.sha256, core.verifier.bytes)
               : json::Value(nullptr);
    records.push_back(std::move(r));
  }
  {
    json::Value r = json::Value::object();
    r["id"] = RODIZA_PROFILE_ID;
    // Takes the digest and size from env rather than from the constants, so a caller can replace
    // them.
    r["model"] = artifact(detectors / RODIZA_MODEL_FILE, env.rodiza_sha256, env.rodiza_bytes);
    r["verifier"] = nullptr;
    r["runtime_probe"] = nullptr;
    records.push_back(std::move(r));
  }
  for (auto& r : records) {
    // The graph is loaded only when its digest matches the declared one; otherwise runtime_probe
    // stays null.
    if (r["id"] == RODIZA_PROFILE_ID && r["model"]["matches_expected"] == true)
      r["runtime_probe"] = env.probe_rodiza(detectors / RODIZA_MODEL_FILE);
    const bool model_ok = r["model"]["matches_expected"] == true;
    const bool verifier_ok = r["verifier"].is_null() || r["verifier"]["matches_expected"] == true;
    // A null probe passes here, yet it cannot make the RodiZA profile usable: the probe was
    // skipped because model_ok is false. The other profiles have no runtime_probe member at all.
    const bool probe_ok = !r.contains("runtime_probe") || r["runtime_probe"].is_null() ||
                          (r["runtime_probe"].contains("usable") && r["runtime_probe"]["usable"] == true);
    const bool usable = model_ok && verifier_ok && probe_ok;
    r["usable"] = usable;
    // Must precede the move below, which empties r. A profile whose model matches but whose
    // verifier does not is left out of detector_ids, while its record still goes into
    // detector_profiles with usable set to false.
    if (usable) m["detector_ids"].push_back(r["id"]);
    m["detector_profiles"].push_back(std::move(r));
  }
  // Copied as declared, without a look at detector_ids, so it may name a profile that is not
  // usable here.
  m["default_detector_id"] = core.default_detector_id;
  try {
    m["compute"] = core.probe_runtime(p.fish_dir);
  } catch (const OrdinaryError& e) {
    // A failed probe costs only the compute section; the profiles and the fingerprint are still
    // delivered.
    m["compute"] = {{"detail", std::string("compute probe failed: ") + e.what()}};
  }
  // Has to follow the loop above, because the ids, digests and usable flags of the profiles are
  // part of what is hashed.
  m["runtime_fingerprint"] = runtime_fingerprint(m);
  return m;
}

std::string manifest_line(const json::Value& manifest) {
  // The newline added here is the only raw one, as JSON escapes line breaks inside strings; a
  // reader can take the manifest as a single line.
  return escape_del(json::dumps(manifest, json::python_default())) + "\n";
}

}  // namespace zorvela::env_inventory
