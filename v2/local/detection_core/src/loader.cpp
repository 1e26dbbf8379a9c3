/*
 * Turns a JSON configuration into a ready detector and writes the settings actually in force back
 * into that same configuration. load_detection_core checks the model file against the expected
 * size and hash, then either hands the bytes to load_temporal or fills FishDetectorOptions for a
 * ZorvelaFishDetector. The temporal route depends on a module slot that register_temporal_detector
 * fills, normally while its shared library is being loaded. Small converters read the settings
 * with Python's str, int and float behaviour, errors included. The configuration is written only
 * once a detector exists, so a throw before that leaves it as the caller passed it.
 */
#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <filesystem>

#include "base/atomic_file.h"
#include "base/digest.h"
#include "base/pytype.h"
#include "base/pyvalue.h"
#include "base/read_error.h"
#include "base/text.h"
#include "common/argparse.h"
#include "common/onnx_session.h"
#include "detection_core/detector.h"
#include "detection_core/errors.h"
#include "detection_core/profiles.h"
#include "detection_core/runtime.h"
#include "detection_core/task_values.h"

namespace zorvela::detection_core {

namespace stdfs = std::filesystem;

namespace {

// The slot is a function-local static so that it is built on first use. A library's static
// initialisers can therefore register into it whatever the initialisation order. It stays empty
// until register_temporal_detector runs.
std::optional<TemporalDetectorModule>& temporal_module() {
  static std::optional<TemporalDetectorModule> module;
  return module;
}

// str(value) for the values a configuration holds.
std::string to_text(const json::Value& v) {
  // Returned without quotes; the dumps call at the end would add them.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  // Floats must be tested before is_number, which is true for them as well.
  if (v.is_number_float()) return json::python_float_repr(v.get<double>());
  if (v.is_number()) return v.dump();
  return json::dumps(v);
}

// int(value): the error mirrors Python's when it has none.
std::int64_t to_integer(const json::Value& v) {
  // Infinity is caught ahead of the general conversion because Python raises OverflowError for it,
  // not the ValueError or TypeError mirrored below.
  if (v.is_number_float() && std::isinf(v.get<double>())) {
    throw std::overflow_error("cannot convert float infinity to integer");
  }
  if (auto i = py::to_int(v)) return *i;
  // A string that does not parse is a bad value, while other unconvertible types are a type error,
  // so callers can tell the two apart by exception class.
  if (v.is_string())
    throw std::invalid_argument("invalid literal for int() with base 10: " +
                                argparse::python_str_repr(v.get<std::string>()));
  throw WrongType("int() argument must be a string, a bytes-like object or a real number, not '" + py::type_name(v) +
                  "'");
}

double to_real(const json::Value& v) {
  if (auto d = py::to_float(v)) return *d;
  if (v.is_string())
    throw std::invalid_argument("could not convert string to float: " +
                                argparse::python_str_repr(v.get<std::string>()));
  throw WrongType("float() argument must be a string or a real number, not '" + py::type_name(v) + "'");
}

// A key holding null still counts as present, so int_or and real_or pass that null to the
// converter instead of using the fallback. text_or differs: there a null gives the fallback.
bool present(const json::Value& config, const char* key) { return config.contains(key); }

std::int64_t int_or(const json::Value& config, const char* key, std::int64_t fallback) {
  return present(config, key) ? to_integer(config.at(key)) : fallback;
}

double real_or(const json::Value& config, const char* key, double fallback) {
  return present(config, key) ? to_real(config.at(key)) : fallback;
}

// str(config.get(key) or fallback)
std::string text_or(const json::Value& config, const char* key, const char* fallback) {
  // Truthiness decides, not presence: an empty string or the number 0 gives the fallback, while
  // the string "0" is kept. For "device" that means 0 reads as "auto" but "0" asks for the GPU.
  const json::Value& v = json::member(config, key);
  return py::truthy(v) ? to_text(v) : std::string(fallback);
}

// The size as the file system reports it (a folder has one too); a failure
// is the file system's own error for the path.
std::int64_t file_size_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // errno is copied at once, since building the message could overwrite it.
    const int code = errno;
    throw fs::ReadError(fs::os_error_message(code, path), path, code);
  }
  return static_cast<std::int64_t>(st.st_size);
}

std::string read_whole(const std::string& path) { return fs::read_file(path); }

bool is_one_of(const std::string& s, std::initializer_list<const char*> options) {
  return std::any_of(options.begin(), options.end(), [&](const char* o) { return s == o; });
}

// The temporal detector's library registers itself when it is loaded; it lies beside ours.
void load_temporal_module() {
  // An earlier load or a direct registration is enough; the library is not opened again.
  if (temporal_module()) return;
  std::string path = (stdfs::path(module_dir()) / "lib" / "libzorvela_clip_sequence_detector.so").string();
  // A missing file is not reported here; the check at the end of the function covers it.
  if (stdfs::exists(path)) {
    // RTLD_NOW makes unresolved symbols fail here instead of at a later call. The handle is
    // dropped and never closed, so the library stays mapped for as long as the registered module
    // may need its code.
    if (!dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL)) {
      const char* err = dlerror();
      throw ModuleUnavailable(std::string("cannot load clip_sequence_detector: ") + (err ? err : "unknown error"));
    }
  }
  // Loading can succeed without anything being registered, so the slot itself is the final test.
  if (!temporal_module()) throw ModuleUnavailable("No module named 'clip_sequence_detector'");
}

// Expects bytes whose size and hash the caller has already checked, and consumes them when the
// session is built.
std::unique_ptr<Detector> load_temporal(json::Value& config, const std::string& model_path, std::string bytes,
                                        const std::string& model_sha256) {
  // A missing count is taken as 1. Any other number is refused before the library is loaded.
  if (int_or(config, "expected_objects", 1) != 1) {
    throw std::runtime_error(
        "The selected ZezivoDuridazeRozi profile is validated for one adult fish per arena. Select a compatible "
        "scenario instead of silently changing the method.");
  }
  load_temporal_module();
  const TemporalDetectorModule& module = *temporal_module();
  const std::string requested = text::lower(text::py_strip(text_or(config, "device", "auto")));
  if (!is_one_of(requested, {"auto", "0", "cpu", "gpu", "cuda", "cuda:0"})) {
    throw std::invalid_argument("Detector device must be auto, cpu, gpu, cuda, cuda:0, or 0");
  }
  const auto offered = onnx::available_providers();
  const bool cuda_offered = std::find(offered.begin(), offered.end(), onnx::kCudaProvider) != offered.end();
  // The two flags differ only for "auto", which prefers CUDA but accepts the CPU. If CUDA is not
  // offered, "cuda:0" throws below, while "auto" ends with the CPU provider alone; "cpu" sets
  // neither flag.
  const bool wants_cuda = is_one_of(requested, {"auto", "0", "gpu", "cuda", "cuda:0"});
  const bool explicit_gpu = is_one_of(requested, {"gpu", "cuda", "cuda:0", "0"});
  if (wants_cuda) prepare_cuda_runtime(explicit_gpu);
  if (explicit_gpu && !cuda_offered) {
    throw std::runtime_error("GPU detector runtime was requested, but ONNX Runtime CUDA is unavailable");
  }
  std::vector<std::string> providers;
  if (explicit_gpu) {
    providers = {onnx::kCudaProvider};
  } else if (wants_cuda && cuda_offered) {
    providers = {onnx::kCudaProvider, onnx::kCpuProvider};
  } else {
    providers = {onnx::kCpuProvider};
  }
  onnx::SessionOptions options;
  options.log_severity_level = 3;
  TemporalDetectorRequest request;
  // The first provider is the preferred one, so "auto" with CUDA offered takes the else branch and
  // leaves the CPU thread count unset.
  if (providers.front() == onnx::kCpuProvider) {
    request.cpu_intra_op_threads = configure_cpu_throughput(options, MOBILE_TEMPORAL_CPU_INFERENCE_THREADS);
  } else {
    disable_thread_spinning(options);
  }
  // The options must be complete by this point because the session is created from them.
  request.session = std::make_shared<onnx::InferenceSession>(std::move(bytes), options, providers);
  // Only fields the module names are forwarded, and only those present, so absent ones are not
  // filled in here.
  for (const auto& field : module.fusion_fields) {
    if (config.contains(field)) request.fusion_config[field] = config.at(field);
  }
  // Anything but a two-element array is ignored and leaves the request's shape as it was.
  const json::Value& shape = json::member(config, "input_shape");
  if (shape.is_array() && shape.size() == 2) {
    request.input_shape =
        std::make_pair(static_cast<int>(to_integer(shape[0])), static_cast<int>(to_integer(shape[1])));
  }
  request.top_k = int_or(config, "proposal_limit", 12);
  request.source_code = text_or(config, "detection_code", "mobile_temporal");
  auto detector = module.make(std::move(request));
  // A session can come up on another provider than the one requested, so an explicit GPU request
  // is checked against what the detector reports. "auto" skips this check.
  if (explicit_gpu && detector->provider() != onnx::kCudaProvider) {
    throw std::runtime_error("GPU detector runtime was requested, but CUDA session initialization failed");
  }
  const std::string& provider = detector->provider();
  // Recorded from the detector, not from the request: an "auto" that ended on the CPU is stored as
  // "cpu".
  config["runtime_backend"] = provider == onnx::kCudaProvider ? "cuda" : "cpu";
  config["runtime_device"] = provider;
  config["runtime_device_name"] = provider;
  auto threads = detector->cpu_intra_op_threads();
  config["cpu_intra_op_threads"] = threads ? json::Value(*threads) : json::Value();
  config["model_sha256"] = model_sha256;
  config["proposal_limit"] = detector->proposal_limit();
  // No verifier runs on this route, so values the caller supplied for these keys are overwritten.
  config["verifier_model_sha256"] = nullptr;
  config["fishness_threshold"] = nullptr;
  config["verifier_policy"] = "not_applicable";
  return detector;
}

}  // namespace

// A later registration replaces the earlier one.
void register_temporal_detector(TemporalDetectorModule module) { temporal_module() = std::move(module); }

std::unique_ptr<Detector> load_detection_core(json::Value& config) {
  if (!config.is_object()) throw std::invalid_argument("detector configuration must be a mapping");
  // Lowercased before the search below, so "YOLO" and "yolo" are both refused. The temporal kind
  // is compared with this lowercased text too, so its constant has to be lowercase to match.
  const std::string kind = text::lower(text_or(config, "kind", ZFD1_KIND));
  if (kind.find("yolo") != std::string::npos || kind.find("ultralytics") != std::string::npos) {
    throw std::runtime_error(
        "Legacy YOLO is not part of the commercial runtime. Use the isolated detector-lab comparison adapter.");
  }
  if (!config.contains("model_path")) throw MissingKey("model_path");
  const std::string model_path = to_text(config.at("model_path"));
  const json::Value& expected_bytes = json::member(config, "expected_model_bytes");
  // The size test needs no read, so a wrong file is rejected before it is loaded and hashed. A
  // null or absent expectation skips it.
  if (!expected_bytes.is_null() && file_size_of(model_path) != to_integer(expected_bytes)) {
    throw std::runtime_error("Detector model size does not match the product contract");
  }
  // Hashed once; the session is built from these very bytes.
  std::string bytes = read_whole(model_path);
  const std::string model_sha256 = sha256_hex(bytes);
  // Compared character for character, so the expected hash must use the letter case sha256_hex
  // produces.
  auto expected_sha = as_text(json::member(config, "expected_model_sha256"));
  if (expected_sha && *expected_sha != model_sha256) {
    throw std::runtime_error("Detector model hash does not match the product contract");
  }
  // Any kind that does not match here continues to the ZorvelaFishDetector below.
  if (kind == MOBILE_TEMPORAL_V2_SIDE_KIND) return load_temporal(config, model_path, std::move(bytes), model_sha256);

  auto verifier_text = as_text(json::member(config, "verifier_model_path"));
  std::optional<std::string> verifier_sha;
  std::optional<std::string> verifier_bytes;
  // Without a verifier path both optionals stay empty, and the hash is later stored as null.
  if (verifier_text) {
    const json::Value& vb = json::member(config, "expected_verifier_bytes");
    if (!vb.is_null() && file_size_of(*verifier_text) != to_integer(vb)) {
      throw std::runtime_error("Detector verifier size does not match the product contract");
    }
    verifier_bytes = read_whole(*verifier_text);
    verifier_sha = sha256_hex(*verifier_bytes);
    auto expected = as_text(json::member(config, "expected_verifier_sha256"));
    if (expected && *expected != *verifier_sha) {
      throw std::runtime_error("Detector verifier hash does not match the product contract");
    }
  }
  FishDetectorOptions o;
  o.expected_objects = int_or(config, "expected_objects", 1);
  o.device = text_or(config, "device", "auto");
  // The default grows with the expected count: 4 objects give 10, 25 give 25. An explicit
  // proposal_limit is not raised to that minimum.
  o.proposal_limit =
      int_or(config, "proposal_limit", std::max<std::int64_t>(10, int_or(config, "expected_objects", 1)));
  o.inference_mode = text_or(config, "inference_mode", "global");
  o.tile_size = int_or(config, "tile_size", 512);
  o.tile_overlap = real_or(config, "tile_overlap", 0.3);
  o.duplicate_iou = real_or(config, "duplicate_iou", 0.72);
  o.tile_edge_margin = real_or(config, "tile_edge_margin", 4.0);
  o.nms_iou = real_or(config, "nms_iou", 0.5);
  o.fishness_threshold = real_or(config, "fishness_threshold", 0.0);
  o.verifier_input_size = int_or(config, "verifier_input_size", 224);
  o.verifier_context_scale = real_or(config, "verifier_context_scale", 2.4);
  o.verifier_policy = text_or(config, "verifier_policy", "disabled");
  o.full_pass_interval = int_or(config, "full_pass_interval", kDefaultFullPassInterval);
  o.view_change_tolerance = real_or(config, "view_change_tolerance", kDefaultViewChangeTolerance);
  o.verifier_model_path = verifier_text;
  // Moved only now, after hashing; bytes must not be read past this line.
  o.model_bytes = std::move(bytes);
  o.verifier_bytes = std::move(verifier_bytes);
  auto detector = std::make_unique<ZorvelaFishDetector>(model_path, std::move(o));

  const std::string& provider = detector->provider();
  config["runtime_backend"] = provider == onnx::kCudaProvider ? "cuda" : "cpu";
  config["runtime_device"] = provider;
  config["runtime_device_name"] = provider;
  auto threads = detector->cpu_intra_op_threads();
  config["cpu_intra_op_threads"] = threads ? json::Value(*threads) : json::Value();
  config["model_sha256"] = model_sha256;
  // From here the settings are read back from the detector, so the configuration shows the values
  // it reports and not merely those requested.
  config["proposal_limit"] = detector->proposal_limit();
  config["inference_mode"] = detector->inference_mode();
  config["tile_size"] = detector->tile_size();
  config["tile_overlap"] = detector->tile_overlap();
  config["duplicate_iou"] = detector->duplicate_iou();
  config["tile_edge_margin"] = detector->tile_edge_margin();
  config["nms_iou"] = detector->nms_iou();
  config["verifier_model_sha256"] = verifier_sha ? json::Value(*verifier_sha) : json::Value();
  config["fishness_threshold"] = detector->fishness_threshold();
  config["verifier_input_size"] = detector->verifier_input_size();
  config["verifier_context_scale"] = detector->verifier_context_scale();
  config["verifier_policy"] = detector->verifier_policy();
  return detector;
}

}  // namespace zorvela::detection_core
