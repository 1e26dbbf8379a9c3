/*
 * Rewrites the config.json inside a Keras model archive so that a model refused over
 * batch_input_shape can be loaded. load_model_with_fix tries the plain load first and turns to
 * repair_archive for that one kind of failure. repair_archive unpacks into a temporary folder,
 * passes the config through repair_config, zips the folder again and hands the new archive's path
 * to a callback. That path is good only during the callback, because the folder goes when
 * repair_archive ends.
 */
#include "common/keras_repair.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include <zip.h>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/path_id.h"
#include "base/pyvalue.h"
#include "keras_archive.h"

namespace zorvela::keras {

namespace stdfs = std::filesystem;
using json::Value;

RepairOptions pose_runtime_repair() { return RepairOptions{}; }

RepairOptions tracker_repair() {
  RepairOptions options;
  // Reduce makes member_target drop the parts of a name that would leave the folder, where Refuse
  // throws.
  options.unsafe_members = UnsafeMembers::Reduce;
  options.skip_every_fixed_model = true;
  options.missing_config_message = "config.json not found in model archive";
  options.announce = [](std::string_view line) { std::cout << line << '\n' << std::flush; };
  options.announce_before = "[INIT] Model has batch_input_shape issue, fixing...";
  options.announce_after = "[INIT] Model loaded with batch_input_shape fix";
  return options;
}

namespace {

[[noreturn]] void wrong_type(const std::string& what) {
  throw std::invalid_argument("config.json: " + what + " has an unexpected type");
}

// The first input layer takes the shape its successor was built with.
void repair_input_shape(Value& root) {
  if (!root.is_object()) wrong_type("the configuration");
  auto config_it = root.find("config");
  if (config_it == root.end()) return;  // no layers at all
  Value& config = *config_it;
  if (!config.is_object()) wrong_type("'config'");
  auto layers_it = config.find("layers");
  if (layers_it == config.end()) return;
  Value& layers = *layers_it;
  if (!layers.is_array()) wrong_type("'layers'");
  for (std::size_t i = 0; i < layers.size(); ++i) {
    Value& layer = layers[i];
    if (!layer.is_object()) wrong_type("a layer");
    auto cls = layer.find("class_name");
    if (cls == layer.end() || !cls->is_string() || cls->get<std::string>() != "InputLayer") continue;
    if (i + 1 >= layers.size()) return;
    const Value& next = layers[i + 1];
    if (!next.is_object()) wrong_type("a layer");
    auto build = next.find("build_config");
    if (build == next.end()) return;
    if (!build->is_object()) wrong_type("'build_config'");
    auto shape_it = build->find("input_shape");
    if (shape_it == build->end() || !py::truthy(*shape_it)) return;
    const Value& input_shape = *shape_it;
    if (!input_shape.is_array()) wrong_type("'input_shape'");
    Value shape = input_shape;
    // The leading null is the batch dimension, which "shape" leaves out: [null, 30, 34] becomes
    // [30, 34]. A lone [null] is kept, since erasing it would leave no dimension.
    if (shape.size() > 1 && shape[0].is_null()) shape.erase(0);
    auto settings = layer.find("config");
    if (settings == layer.end()) {
      layer["config"] = Value::object();
      // settings still holds end() after the insertion, so it must be looked up again before it is
      // dereferenced.
      settings = layer.find("config");
    }
    if (!settings->is_object()) wrong_type("the input layer's 'config'");
    (*settings)["shape"] = std::move(shape);
    return;
  }
}

// Walks the whole tree, taking build_config from each object and batch_input_shape from an
// object's direct "config"; a batch_input_shape anywhere else stays. Erasing comes before the
// descent, so dropped subtrees are not walked and the loop's container does not change under it.
void clean(Value& value) {
  if (value.is_object()) {
    value.erase("build_config");
    auto config = value.find("config");
    if (config != value.end() && config->is_object()) config->erase("batch_input_shape");
    for (auto& [key, item] : value.items()) clean(item);
  } else if (value.is_array()) {
    for (auto& item : value) clean(item);
  }
}

// Where a member lands inside the working folder, relative to it; nullopt for
// a member that is skipped (a reduced name with nothing left).
std::optional<stdfs::path> member_target(const detail::ZipEntry& entry, UnsafeMembers mode) {
  // The tracker form extracts a link member as the plain file of its stored
  // text, as an extraction that creates no links does.
  if (entry.is_link && mode == UnsafeMembers::Refuse)
    throw std::runtime_error("model archive member is a link: " + entry.name);
  // Built only from plain name parts, so neither a leading slash nor a ".." reaches it. In Reduce
  // mode "/a/../b/./c" gives "a/b/c": the ".." is dropped and does not take "a" back.
  stdfs::path out;
  const std::string& name = entry.name;
  const bool absolute = !name.empty() && name[0] == '/';
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t slash = name.find('/', start);
    if (slash == std::string::npos) slash = name.size();
    const std::string part = name.substr(start, slash - start);
    if (part == "..") {
      if (mode == UnsafeMembers::Refuse) throw std::runtime_error("model archive member leaves its folder: " + name);
    } else if (!part.empty() && part != ".") {
      out /= part;
    }
    start = slash + 1;
  }
  if (absolute && mode == UnsafeMembers::Refuse) {
    throw std::runtime_error("model archive member has an absolute path: " + name);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Writes the members in the order of entries(), so of two files with the same target the later
// one's bytes stay. Throws at the first bad member, leaving the earlier ones on disk for the
// folder's owner to remove.
void unpack(const std::string& source, const stdfs::path& folder, UnsafeMembers mode) {
  const detail::ZipReader archive(source);
  for (const auto& entry : archive.entries()) {
    const auto relative = member_target(entry, mode);
    if (!relative) continue;
    const stdfs::path target = folder / *relative;
    // Nothing but plain folders and files is ever created here, so a checked
    // name cannot be redirected; the check below guards that promise.
    if (!is_within(folder, target)) throw std::runtime_error("model archive member leaves its folder: " + entry.name);
    if (entry.is_directory) {
      stdfs::create_directories(target);
      continue;
    }
    stdfs::create_directories(target.parent_path());
    const std::string data = archive.read(entry.index);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // Closing flushes the stream, so a full disk shows in the state tested next.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + target.string());
  }
}

std::vector<std::string> rebuild(const stdfs::path& folder, const stdfs::path& archive_path, bool skip_every_fixed) {
  std::error_code ec;
  stdfs::remove(archive_path, ec);  // a member of that name is replaced by the new archive
  int code = 0;
  // ZIP_EXCL makes this fail if the removal above did not succeed, instead of adding to an old
  // archive.
  zip_t* archive = zip_open(archive_path.c_str(), ZIP_CREATE | ZIP_EXCL, &code);
  if (!archive) throw std::runtime_error("cannot create " + archive_path.string());
  std::vector<std::string> members;
  try {
    for (auto it = stdfs::recursive_directory_iterator(folder); it != stdfs::recursive_directory_iterator(); ++it) {
      if (!it->is_regular_file() || it->is_symlink()) continue;
      const stdfs::path& path = it->path();
      if (path == archive_path) continue;
      // This compares the last part of the path, so a file of that name in a subfolder is left out
      // too.
      if (skip_every_fixed && path.filename() == kFixedArchiveName) continue;
      const std::string name = path.lexically_relative(folder).generic_string();
      // libzip reads the file only in zip_close, so it must stay in place until then.
      zip_source_t* src = zip_source_file(archive, path.c_str(), 0, -1);
      if (!src) throw std::runtime_error("cannot add " + name + " to " + archive_path.string());
      const zip_int64_t index = zip_file_add(archive, name.c_str(), src, ZIP_FL_ENC_UTF_8);
      if (index < 0) {
        // A successful zip_file_add takes ownership of the source; after a failed one it is still
        // ours to free.
        zip_source_free(src);
        throw std::runtime_error("cannot add " + name + " to " + archive_path.string());
      }
      if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) != 0) {
        throw std::runtime_error("cannot compress " + name + " in " + archive_path.string());
      }
      members.push_back(name);
    }
  } catch (...) {
    zip_discard(archive);
    throw;
  }
  if (zip_close(archive) != 0) {
    const std::string message = zip_strerror(archive);
    // A failed zip_close leaves the archive open, so the message is copied first and the handle
    // then let go.
    zip_discard(archive);
    throw std::runtime_error("cannot write " + archive_path.string() + ": " + message);
  }
  return members;
}

// Owns one temporary folder for its lifetime, also when an exception ends it. mkdtemp fills in the
// X's in place and makes the folder in the same step, so two repairs at once never share one.
struct WorkingFolder {
  stdfs::path path;
  WorkingFolder() {
    std::string pattern = (stdfs::temp_directory_path() / (std::string(kRepairFolderPrefix) + "XXXXXX")).string();
    if (!mkdtemp(pattern.data()))
      throw std::runtime_error("cannot create a working folder in " + stdfs::temp_directory_path().string());
    path = pattern;
  }
  ~WorkingFolder() {
    std::error_code ec;
    stdfs::remove_all(path, ec);  // a failed removal never changes the outcome
  }
};

}  // namespace

std::string repair_config(std::string_view config_text) {
  Value root = json::loads(config_text);
  // This must run before clean, which removes the build_config that the shape is read from.
  repair_input_shape(root);
  clean(root);
  return json::dumps(root, json::python_default());
}

RepairResult repair_archive(const std::string& source, const RepairOptions& options,
                            const std::function<void(const std::string&)>& use) {
  const WorkingFolder folder;
  RepairResult result;
  unpack(source, folder.path, options.unsafe_members);
  const stdfs::path config_path = folder.path / "config.json";
  if (options.missing_config_message && !stdfs::exists(config_path)) {
    throw std::runtime_error(*options.missing_config_message);
  }
  result.config_json = repair_config(fs::read_file(config_path.string()));
  // This must come before rebuild, which packs whatever the folder holds by then.
  fs::atomic_write(config_path.string(), result.config_json);
  const stdfs::path archive_path = folder.path / kFixedArchiveName;
  result.members = rebuild(folder.path, archive_path, options.skip_every_fixed_model);
  if (use) use(archive_path.string());
  return result;
}

Model load_model_with_fix(const std::string& path, const RepairOptions& options, RepairResult* repaired) {
  try {
    return load_model(path);
  } catch (const std::invalid_argument& error) {
    // A different complaint goes on to the caller unchanged; exceptions of other types are not
    // caught at all.
    if (std::string_view(error.what()).find("batch_input_shape") == std::string_view::npos) throw;
  }
  if (options.announce && options.announce_before) options.announce(*options.announce_before);
  Model model;
  // The model is loaded inside the callback, while the fixed archive still exists. If this load
  // throws too, the exception goes to the caller and announce_after is not said.
  RepairResult result = repair_archive(path, options, [&](const std::string& fixed) { model = load_model(fixed); });
  if (options.announce && options.announce_after) options.announce(*options.announce_after);
  // Written only after a repair; a model that loads at once leaves *repaired as it was.
  if (repaired) *repaired = std::move(result);
  return model;
}

}  // namespace zorvela::keras
