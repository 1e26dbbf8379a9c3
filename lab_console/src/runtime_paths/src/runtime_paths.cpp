#include "runtime_paths/runtime_paths.h"

#include "base/data_home.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "base/atomic_file.h"
#include "base/digest.h"
#include "base/text.h"
#include "base/utf8.h"

namespace zorvela::runtime {

namespace fsys = std::filesystem;

namespace {

constexpr const char* kNoLocalData = "Cannot resolve the Windows local application data directory.";

bool has_local_folder(const fsys::path& candidate) {
  std::error_code ec;
  return fsys::is_directory(candidate / "local", ec);
}

// A set variable counts even when empty (a relative path then); one that is
// not valid Unicode does not.
const char* env_value(const char* name) {
  const char* v = std::getenv(name);
  return (v && utf8::valid(v)) ? v : nullptr;
}

// The XDG data home stands for the Windows local application data folder.
fsys::path data_home() {
  if (auto home = folders::data_home()) return *home;
  throw std::runtime_error(kNoLocalData);
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A fingerprint that is not UTF-8 text names no contract.
bool fingerprint_names(const fsys::path& file, const std::string& digest) {
  const auto content = fs::try_read_file(file.string());
  if (!content || !utf8::valid(*content)) return false;
  std::istringstream in(*content);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string_view key = std::string_view(line).substr(0, eq), value = std::string_view(line).substr(eq + 1);
    if (text::trim_unicode(key) == "requirements.txt" && text::iequals(text::trim_unicode(value), digest)) return true;
  }
  return false;
}

// mountinfo escapes blanks and backslashes as \ooo.
std::string unescape_mount(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool is_component_prefix(const fsys::path& prefix, const fsys::path& path) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (q->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

}  // namespace

std::string runtime_python_version() { return ZORVELA_RUNTIME_PYTHON_VERSION; }

fsys::path canonical_or_same(const fsys::path& path) {
  std::error_code ec;
  auto c = fsys::canonical(path, ec);
  return ec ? path : c;
}

fsys::path current_executable() {
  std::error_code ec;
  auto exe = fsys::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::runtime_error("Cannot resolve the running executable: " + ec.message());
  return exe;
}

fsys::path resolve_runtime_root() {
  if (const char* env = env_value("ZORVELA_RUNTIME_ROOT")) {
    if (has_local_folder(env)) return canonical_or_same(env);
  }
  fsys::path dir;
  try {
    dir = current_executable().parent_path();
    if (!dir.empty()) {
      if (has_local_folder(dir / "v2")) return canonical_or_same(dir / "v2");
      if (has_local_folder(dir)) return canonical_or_same(dir);
    }
  } catch (const std::exception&) {
  }
  // Where scripts/install-runtime lays the runtime out, however the program
  // was started; a build's own folder is never a user's runtime.
  if (auto home = folders::data_home()) return canonical_or_same(*home / "Zorvela" / "Dariza" / "runtime");
  return canonical_or_same(dir.empty() ? fsys::current_path() : dir);
}

fsys::path local_data_folder() { return data_home() / "Zorvela" / "Dariza"; }
fsys::path runtime_cache_dir() { return local_data_folder() / "cache"; }
fsys::path installed_app_root() { return data_home() / "Programs" / "Zorvela Dariza"; }

fsys::path portable_app_dir() {
  const auto exe = current_executable();
  if (!exe.has_parent_path()) throw std::runtime_error("Cannot resolve the portable application directory.");
  return exe.parent_path();
}

fsys::path protected_module_folder(const fsys::path& runtime_root) { return runtime_root / "local"; }

fsys::path shared_runtime_folder(const fsys::path& runtime_root) {
  try {
    return local_data_folder() / "runtime";
  } catch (const std::runtime_error&) {
    return runtime_root;
  }
}

fsys::path venv_python(const fsys::path& environment) { return environment / "bin" / "python"; }

fsys::path dependency_contract(const fsys::path& runtime_root) {
  return protected_module_folder(runtime_root) / "requirements.txt";
}

std::optional<std::string> contract_digest(const fsys::path& runtime_root) {
  const auto digest = try_sha256_file_hex(dependency_contract(runtime_root).string());
  if (!digest) return std::nullopt;
  return upper(*digest);
}

std::string contract_key(const fsys::path& runtime_root) {
  std::string data = "local/requirements.txt";
  data += '\0';
  data += fs::try_read_file(dependency_contract(runtime_root).string()).value_or("missing");
  data += '\0';
  return sha256_hex(data).substr(0, 16);
}

fsys::path python_runtime_paths(const fsys::path& runtime_root) {
  std::error_code ec;
  const auto override_folder = runtime_root / ".venv";
  if (fsys::symlink_status(override_folder, ec).type() != fsys::file_type::not_found && !ec) return override_folder;
  const auto version_folder = local_data_folder() / "runtime" / "python" / runtime_python_version();
  const auto keyed = version_folder / contract_key(runtime_root);
  ec.clear();
  if (fsys::symlink_status(keyed, ec).type() != fsys::file_type::not_found && !ec) return keyed;
  const auto digest = contract_digest(runtime_root);
  if (!digest) return keyed;

  struct Candidate {
    fsys::path folder;
    fsys::file_time_type modified;
  };
  std::vector<Candidate> candidates;
  fsys::directory_iterator it(version_folder, ec), end;
  if (ec) return keyed;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const auto& folder = it->path();
    std::error_code e2;
    if (!fsys::is_directory(folder, e2)) continue;
    if (!fsys::is_regular_file(venv_python(folder), e2)) continue;
    if (!fingerprint_names(folder / ".zorvela-runtime-fingerprint", *digest)) continue;
    auto modified = fsys::last_write_time(folder, e2);
    if (e2) continue;
    candidates.push_back({folder, modified});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.modified > b.modified; });
  return candidates.empty() ? keyed : candidates.front().folder;
}

std::string runtime_fingerprint_text(const std::string& contract_digest) {
  return "schema=zorvela-python-runtime-v1\npython=" + runtime_python_version() +
         "\nrequirements.txt=" + contract_digest + "\n";
}

void write_runtime_fingerprint(const fsys::path& runtime_root, const fsys::path& environment) {
  const auto contract = dependency_contract(runtime_root);
  const auto digest = contract_digest(runtime_root);
  if (!digest) throw std::runtime_error("Cannot fingerprint the dependency contract: " + contract.string());
  // Written through a temporary sibling: a torn fingerprint would orphan the environment.
  try {
    fs::atomic_write((environment / ".zorvela-runtime-fingerprint").string(), runtime_fingerprint_text(*digest));
  } catch (const fs::AtomicWriteError& e) {
    throw std::runtime_error("Cannot record the Python runtime contract: " + fs::os_error_text(e.error_code()));
  }
}

bool probe_folder_writable(const fsys::path& folder) {
  const auto probe = folder / (".zorvela-runtime-write-test-" + std::to_string(::getpid()));
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

std::optional<std::uint64_t> drive_free_space(const fsys::path& folder) {
  const auto path = fsys::absolute(canonical_or_same(folder)).lexically_normal();
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  std::optional<fsys::path> best;
  std::size_t best_len = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, devno, root, mount;
    if (!(fields >> id >> parent >> devno >> root >> mount)) continue;
    const fsys::path point = unescape_mount(mount);
    if (!is_component_prefix(point, path)) continue;
    const auto len = std::distance(point.begin(), point.end());
    if (!best || static_cast<std::size_t>(len) >= best_len) {
      best = point;
      best_len = static_cast<std::size_t>(len);
    }
  }
  if (!best) return std::nullopt;
  struct statvfs st {};
  if (::statvfs(best->c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

}  // namespace zorvela::runtime
