/*
 * Holds the checks that decide whether a package module may run, and the kernel confinement it
 * runs under. Trust goes in a chain: the pinned digest vouches for the manifest bytes, the
 * manifest for each Python source under the module's folder, and a walk of that folder then
 * refuses importable files the manifest does not declare. Paths are resolved before they are
 * compared with the package root, which callers must pass in resolved form. A failed check throws
 * Refusal with a bare reason code, and an unreadable file throws FileError.
 */
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "base/atomic_file.h"
#include "base/digest.h"
#include "base/json.h"
#include "base/path_id.h"
#include "base/text.h"
#include "scenario_runner/scenario_runner.h"

namespace zorvela::scenario_runner {

namespace stdfs = std::filesystem;

namespace {

constexpr const char* kPathInvalid = "scenario_module_path_invalid";
constexpr const char* kOutside = "scenario_module_path_outside_package";
// Covers both a pin that is not 64 hex digits and a manifest whose digest differs from it.
constexpr const char* kPinInvalid = "scenario_module_manifest_checksum_invalid";
constexpr const char* kManifestInvalid = "scenario_module_manifest_invalid";
constexpr const char* kAssetsMissing = "scenario_module_runtime_assets_missing";
// Used for a wrong length as well as a wrong digest.
constexpr const char* kAssetChecksum = "scenario_module_runtime_asset_checksum_invalid";
constexpr const char* kUndeclared = "scenario_module_runtime_asset_undeclared";

// Accepts both letter cases, so callers lower the text before comparing it with a computed digest.
// The cast is needed because isxdigit is undefined for negative char values.
bool is_hex64(const std::string& s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// The path of p below root in "/" form, or nullopt when p is not root or below it.
std::optional<std::string> relative_below(const stdfs::path& p, const stdfs::path& root) {
  // Compares whole path parts, not text: with root /pkg, /pkg/rt/x.py gives "rt/x.py", while
  // /pkg2/x.py gives nullopt although its text starts with "/pkg". Nothing is resolved here, so
  // links must be resolved beforehand.
  auto pi = p.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
    if (ri->empty()) continue;  // a trailing separator of root
    if (pi == p.end() || *pi != *ri) return std::nullopt;
  }
  std::string rel;
  for (; pi != p.end(); ++pi) {
    if (pi->empty()) continue;
    rel += (rel.empty() ? "" : "/") + pi->string();
  }
  return rel.empty() ? "." : rel;
}

std::string not_in_subpath(const stdfs::path& p, const stdfs::path& root) {
  return "'" + p.string() + "' is not in the subpath of '" + root.string() + "'";
}

// Names that would import from the runtime folder without being a declared
// source: compiled files, native extensions and bytecode caches.
bool importable_but_not_source(const std::string& name, bool is_directory) {
  if (is_directory) return name == "__pycache__";
  auto ends = [&](const char* s) {
    const std::size_t n = std::strlen(s);
    return name.size() >= n && name.compare(name.size() - n, n, s) == 0;
  };
  return ends(".pyc") || ends(".so");
}

}  // namespace

// Builds the text in the form of Python's OSError, such as "[Errno 2] No such file or directory:
// '/pkg/manifest.json'".
FileError::FileError(int error_number, const std::string& path)
    : std::runtime_error(std::string("[Errno ") + std::to_string(error_number) + "] " + std::strerror(error_number) +
                         ": '" + path + "'"),
      errno_(error_number),
      path_(path) {}

std::string read_whole(const stdfs::path& path) {
  int error = 0;
  auto bytes = fs::try_read_file(path.string(), &error);
  if (!bytes) throw FileError(error, path.string());
  return std::move(*bytes);
}

// Gives the manifest's paths one spelling so they can serve as keys: ".\rt//x.py" becomes
// "rt/x.py", and an empty path or "./" becomes ".". Nothing is looked up on disk.
std::string normalized_relative(std::string_view path) {
  std::vector<std::string> parts;
  std::string current;
  auto flush = [&] {
    if (!current.empty() && current != ".") parts.push_back(current);
    current.clear();
  };
  for (char c : path) {
    if (c == '/' || c == '\\') flush();
    else current.push_back(c);
  }
  flush();
  // A leading separator survives as "/", so "/a" and "a" stay different keys.
  std::string out = !path.empty() && (path[0] == '/' || path[0] == '\\') ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  return out.empty() ? "." : out;
}

stdfs::path inside(const stdfs::path& root, const std::string& relative) {
  const stdfs::path rel(relative);
  // Joining an absolute path to root would replace root altogether, so it is refused before the
  // join.
  if (rel.is_absolute()) throw Refusal(kPathInvalid);
  // Refused even where the path would end up inside, as in "rt/../x.py".
  for (const auto& segment : rel)
    if (segment == "..") throw Refusal(kPathInvalid);
  // The tests above see only the text; resolving also catches a link inside the package that leads
  // out of it.
  const stdfs::path candidate = zorvela::resolve_path(root / rel);
  if (!relative_below(candidate, root))
    throw Refusal(kOutside, Refusal::Kind::Runtime, not_in_subpath(candidate, root));
  return candidate;
}

stdfs::path verified_runtime_directory(const stdfs::path& package_root, const stdfs::path& module_path,
                                       const std::string& expected_manifest_sha256) {
  // A malformed pin is refused before the disk is touched.
  if (!is_hex64(expected_manifest_sha256)) throw Refusal(kPinInvalid);
  const std::string bytes = read_whole(package_root / "manifest.json");
  if (sha256_hex(bytes) != text::lower(expected_manifest_sha256)) throw Refusal(kPinInvalid);
  const json::Value manifest = json::loads(bytes);  // the very bytes whose digest was checked
  if (!manifest.is_object()) throw Refusal(kManifestInvalid);
  const auto schema = manifest.find("schema");
  if (schema == manifest.end() || !schema->is_string() ||
      (*schema != "zorvela-vision-scenario-package-v1" && *schema != "zorvela-vision-scenario-package-v2"))
    throw Refusal(kManifestInvalid);
  const auto files = manifest.find("files");
  if (files == manifest.end() || !files->is_array()) throw Refusal(kManifestInvalid);

  struct Declaration {
    std::string key;
    std::int64_t bytes;
    std::string sha256;
  };
  std::vector<Declaration> declarations;
  std::map<std::string, std::size_t> index;
  for (const json::Value& entry : *files) {
    if (!entry.is_object()) throw Refusal(kManifestInvalid);
    auto field = [&](const char* key) { return entry.contains(key) ? entry[key] : json::Value(nullptr); };
    const json::Value path = field("path"), size = field("bytes"), digest = field("sha256");
    if (!path.is_string()) throw Refusal(kManifestInvalid);
    const std::string key = normalized_relative(path.get<std::string>());
    // Tested on the normalized key, so "rt/x.py" and "./rt//x.py" count as the same file declared
    // twice.
    if (index.count(key)) throw Refusal(kManifestInvalid);
    // JSON true and false are no sizes.
    if (!size.is_number_integer()) throw Refusal(kManifestInvalid);
    if (size.is_number_unsigned() ? false : size.get<std::int64_t>() < 0) throw Refusal(kManifestInvalid);
    if (!digest.is_string() || !is_hex64(digest.get<std::string>())) throw Refusal(kManifestInvalid);
    // Called only for its refusal: an entry pointing out of the package spoils the manifest even
    // if it is no Python file and is not read below.
    inside(package_root, path.get<std::string>());
    index.emplace(key, declarations.size());
    declarations.push_back(
        {key,
         size.is_number_unsigned() ? static_cast<std::int64_t>(size.get<std::uint64_t>()) : size.get<std::int64_t>(),
         text::lower(digest.get<std::string>())});
  }

  const stdfs::path runtime_directory = zorvela::resolve_path(module_path.parent_path());
  const auto relative = relative_below(runtime_directory, package_root);
  if (!relative) throw Refusal(kOutside, Refusal::Kind::Runtime, not_in_subpath(runtime_directory, package_root));
  std::string prefix = *relative;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  // The closing slash keeps "rt" from matching "rt2/x.py". A module lying directly in the package
  // root gives "./", which no normalized key starts with, so it ends in kAssetsMissing.
  prefix += "/";

  // Both containers point into declarations, which must not grow from here on. The map answers the
  // walk's lookups; the vector keeps manifest order, so the first bad file in that order is the
  // one refused.
  std::map<std::string, const Declaration*> declared_python;
  std::vector<const Declaration*> in_order;
  for (const auto& d : declarations) {
    if (d.key.rfind(prefix, 0) == 0 && d.key.size() >= 3 && d.key.compare(d.key.size() - 3, 3, ".py") == 0) {
      declared_python.emplace(d.key, &d);
      in_order.push_back(&d);
    }
  }
  if (in_order.empty()) throw Refusal(kAssetsMissing);
  for (const Declaration* d : in_order) {
    // Goes through inside() again because key may split differently from the raw path:
    // "rt\..\x.py" is a single segment on Linux, but its key "rt/../x.py" has a ".." and is
    // refused here.
    const std::string content = read_whole(inside(package_root, d->key));
    if (static_cast<std::int64_t>(content.size()) != d->bytes) throw Refusal(kAssetChecksum);
    if (sha256_hex(content) != d->sha256) throw Refusal(kAssetChecksum);
  }

  // The walk, by name at each level, without entering linked folders.
  std::vector<stdfs::path> folders{runtime_directory};
  while (!folders.empty()) {
    const stdfs::path folder = folders.back();
    folders.pop_back();
    std::vector<stdfs::directory_entry> entries;
    // directory_iterator promises no order; sorting makes the first refusal the same on every run.
    for (const auto& e : stdfs::directory_iterator(folder)) entries.push_back(e);
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    std::vector<stdfs::path> below;
    for (const auto& e : entries) {
      const std::string name = e.path().filename().string();
      // is_directory() follows links while is_symlink() looks at the entry itself, so the link
      // test has to come first to keep linked folders out of the walk.
      const bool link = e.is_symlink();
      const bool directory = !link && e.is_directory();
      if (importable_but_not_source(name, directory)) throw Refusal(kUndeclared);
      if (name.size() >= 3 && name.compare(name.size() - 3, 3, ".py") == 0) {
        // A linked source is refused even when its target is a declared file.
        if (link) throw Refusal(kUndeclared);
        const auto rel = relative_below(zorvela::resolve_path(e.path()), package_root);
        // Sources below the runtime folder need a declaration too, since the prefix match above
        // also takes in subfolders. A folder named like "x.py" meets the same test.
        if (!rel || !declared_python.count(*rel)) throw Refusal(kUndeclared);
      }
      if (directory) below.push_back(e.path());
    }
    // Pushed in reverse because the stack is popped from its end: for a and b, b goes in first and
    // a is walked first.
    for (auto it = below.rbegin(); it != below.rend(); ++it) folders.push_back(*it);
  }
  return runtime_directory;
}

std::vector<std::string> activated_path(const std::vector<std::string>& entries, const stdfs::path& own_folder,
                                        const stdfs::path& runtime_directory) {
  // First place makes the package's own modules win over modules of the same name further down the
  // path.
  std::vector<std::string> out{runtime_directory.string()};
  for (const std::string& entry : entries) {
    std::error_code ec;
    // Python reads an empty entry as the working folder, hence ".". The resolved form serves only
    // the comparison; the entry is kept in its original text, and one that cannot be resolved is
    // kept too. With own folder /runner and runtime /pkg/rt, {"/runner", "/lib/py"} gives
    // {"/pkg/rt", "/lib/py"}.
    const stdfs::path r = stdfs::weakly_canonical(stdfs::absolute(entry.empty() ? "." : entry, ec), ec);
    if (!ec && (r == own_folder || r == runtime_directory)) continue;
    out.push_back(entry);
  }
  return out;
}

std::optional<RefusedEvent> refused_event(std::string_view event) {
  // Matches at position 0 only: "socket.connect" is refused, "socketserver.x" passes.
  if (event.rfind("socket.", 0) == 0) return RefusedEvent{"scenario_module_network_denied", Refusal::Kind::Permission};
  return std::nullopt;
}

void confine_network() {
  // Read before unshare: in the new namespace, until the maps are written, these calls return the
  // overflow ids.
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  // A user namespace of its own makes the network namespace possible without
  // privileges, and leaves the process no capability over the host's
  // namespaces, so it cannot join the host's network again.
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    // Saved at once, as building the strings below could change errno.
    const int error = errno;
    throw Refusal("scenario_module_network_confinement_unavailable", Refusal::Kind::Runtime,
                  std::string("the kernel refused the runner a network namespace of its own (") + std::strerror(error) +
                      "), so a module that declares the network denied is not run");
  }
  // The same ids inside as outside. Failing to map them leaves the confinement
  // whole; the process then only sees itself as the overflow user.
  auto put = [](const char* file, const std::string& text) {
    // A failed open or write goes unreported on purpose. The stream closes at the end of each
    // call, so one file is fully written before the next is opened.
    std::ofstream out(file);
    out << text;
  };
  // Must precede gid_map: the kernel refuses an unprivileged process's group map until setgroups
  // is denied.
  put("/proc/self/setgroups", "deny");
  // The fields are the id inside, the id outside and the length of the range, so user 1000 writes
  // "1000 1000 1".
  put("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n");
  put("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n");
}

std::string loaded_module_name(const std::string& expected_sha256) {
  // Letter case is kept, so the same digest in capitals gives a different name; text shorter than
  // 16 characters is used whole.
  return "zorvela_scenario_module_" + expected_sha256.substr(0, 16);
}

void check_module_digest(const stdfs::path& module_path, const std::string& expected_sha256) {
  // The expected text is not checked for its form: a malformed digest matches no file and ends in
  // this same refusal.
  if (sha256_hex(read_whole(module_path)) != text::lower(expected_sha256))
    throw Refusal("scenario_module_checksum_invalid");
}

}  // namespace zorvela::scenario_runner
