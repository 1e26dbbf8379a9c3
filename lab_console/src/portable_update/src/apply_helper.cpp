#include "portable_update/apply_helper.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "portable_update/archive.h"

namespace zorvela::update {

namespace fsys = std::filesystem;

namespace {

constexpr const char* kScript = R"SH(#!/bin/sh
# Applies a staged portable update once the desktop program has ended, and puts
# every touched file back when anything fails. All values arrive as arguments.
# $1 payload  $2 program folder  $3 update folder  $4 executable name  $5 pid
# $6 list of payload files  $7 list of files the old release owned  $8 preflight error
set -u
src=$1
target=$2
root=$3
executable=$2/$4
pid=$5
new_list=$6
old_list=$7
preflight=$8
rollback=$root/rollback
created=$root/created.list

copy_to() {
  mkdir -p "$(dirname -- "$2")" && cp -p -- "$1" "$2"
}

apply() {
  while kill -0 "$pid" 2>/dev/null; do sleep 0.2; done
  if [ -n "$preflight" ]; then
    printf '%s\n' "$preflight" >&2
    return 1
  fi
  mkdir -p "$rollback" || return 1
  : > "$created" || return 1
  while IFS= read -r rel; do
    [ -n "$rel" ] || continue
    if [ -f "$target/$rel" ]; then
      copy_to "$target/$rel" "$rollback/$rel" && rm -f -- "$target/$rel" || return 1
    fi
  done < "$old_list"
  while IFS= read -r rel; do
    [ -n "$rel" ] || continue
    dest=$target/$rel
    mkdir -p "$(dirname -- "$dest")" || return 1
    if [ -f "$dest" ]; then
      copy_to "$dest" "$rollback/$rel" || return 1
    else
      printf '%s\n' "$rel" >> "$created" || return 1
    fi
    cp -p -- "$src/$rel" "$dest.zorvela-update" && mv -f -- "$dest.zorvela-update" "$dest" || return 1
  done < "$new_list"
  (cd "$target" && exec "$executable") </dev/null >/dev/null 2>&1 &
  started=$!
  sleep 4
  if ! kill -0 "$started" 2>/dev/null; then
    printf '%s\n' "The updated application exited during its startup health check." >&2
    return 1
  fi
  return 0
}

if message=$(apply 2>&1 >/dev/null); then
  rm -rf -- "$root"
  exit 0
fi

while IFS= read -r rel; do
  [ -n "$rel" ] || continue
  rm -f -- "$target/$rel.zorvela-update"
  if [ -f "$rollback/$rel" ]; then copy_to "$rollback/$rel" "$target/$rel"; fi
done < "$new_list"
if [ -f "$created" ]; then
  while IFS= read -r rel; do
    [ -n "$rel" ] && rm -f -- "$target/$rel"
  done < "$created"
fi
while IFS= read -r rel; do
  [ -n "$rel" ] || continue
  if [ -f "$rollback/$rel" ]; then copy_to "$rollback/$rel" "$target/$rel"; fi
done < "$old_list"
printf '%s\n' "$message" > "$root/apply-error.txt"
if [ -f "$executable" ]; then
  (cd "$target" && exec "$executable") </dev/null >/dev/null 2>&1 &
fi
exit 1
)SH";

constexpr const char* kUnsafeManaged = "The runtime manifest contains an unsafe managed path.";
constexpr const char* kOutside = "The runtime manifest contains a path outside the application folder.";

// The path below the program folder a managed file names: resolved against the
// folder and kept only when it stays inside it ("a/../b" is "b").
std::string managed_relative(const fsys::path& target, const std::string& rel) {
  const bool drive = rel.size() >= 2 && std::isalpha(static_cast<unsigned char>(rel[0])) && rel[1] == ':';
  if (text::trim_unicode(rel).empty() || rel[0] == '/' || drive) throw std::runtime_error(kUnsafeManaged);
  // The helper reads its lists line by line.
  if (rel.find('\n') != std::string::npos || rel.find('\0') != std::string::npos)
    throw std::runtime_error(kUnsafeManaged);
  std::string root = fsys::absolute(target).lexically_normal().string();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  const std::string prefix = root + "/";
  const std::string full = (fsys::path(root) / rel).lexically_normal().string();
  if (full.compare(0, prefix.size(), prefix) != 0 || full.size() == prefix.size()) throw std::runtime_error(kOutside);
  std::string out = full.substr(prefix.size());
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (out.empty()) throw std::runtime_error(kOutside);
  return out;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return text;
}

}  // namespace

std::string portable_apply_script_text() { return kScript; }

PortableApplyPlan write_portable_apply_script(const fsys::path& update_folder, const fsys::path& source,
                                              const fsys::path& target, const std::string& executable_name, pid_t pid) {
  std::string preflight;
  std::vector<std::string> new_files;
  std::set<std::string> new_set;
  std::vector<std::string> old_files;
  try {
    std::error_code ec;
    for (fsys::recursive_directory_iterator it(source, ec), end; it != end; it.increment(ec)) {
      if (ec) throw std::runtime_error(ec.message());
      if (!it->is_regular_file()) continue;
      const auto rel = managed_relative(target, it->path().lexically_relative(source).generic_string());
      new_files.push_back(rel);
      new_set.insert(rel);
    }
    if (fsys::is_regular_file(target / "runtime-manifest.json")) {
      json::Value old;
      try {
        old = json::load_file((target / "runtime-manifest.json").string());
      } catch (const std::exception&) {
        throw std::runtime_error(
            "The existing runtime manifest is invalid; use the installer to repair this application.");
      }
      if (!old.is_object() || old.value("schema", json::Value()) != "zorvela-portable-runtime-manifest-v1" ||
          !old.contains("files") || !old["files"].is_array())
        throw std::runtime_error(
            "The existing runtime manifest is invalid; use the installer to repair this application.");
      for (const auto& f : old["files"]) {
        if (!f.is_object() || !f.contains("path") || !f["path"].is_string()) throw std::runtime_error(kUnsafeManaged);
        std::string p = f["path"].get<std::string>();
        for (char& c : p)
          if (c == '\\') c = '/';
        const auto rel = managed_relative(target, p);
        if (!new_set.count(rel)) old_files.push_back(rel);
      }
    }
  } catch (const std::exception& e) {
    // Nothing in the program folder changes; the helper reports it and restarts the old program.
    preflight = e.what();
    new_files.clear();
    old_files.clear();
  }
  PortableApplyPlan plan;
  plan.script = update_folder / "apply-update.sh";
  const auto new_list = update_folder / "managed-new.list";
  const auto old_list = update_folder / "managed-old.list";
  try {
    fs::atomic_write(new_list.string(), join_lines(new_files));
    fs::atomic_write(old_list.string(), join_lines(old_files));
    fs::atomic_write(plan.script.string(), kScript);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Cannot write the update helper: ") + e.what());
  }
  plan.args = {source.string(),     target.string(),   update_folder.string(), executable_name,
               std::to_string(pid), new_list.string(), old_list.string(),      preflight};
  return plan;
}

void launch_update_helper(const PortableApplyPlan& plan) {
  proc::SpawnOptions o;
  o.argv = {"/bin/sh", plan.script.string()};
  o.argv.insert(o.argv.end(), plan.args.begin(), plan.args.end());
  o.stdin_mode = o.stdout_mode = o.stderr_mode = proc::Stream::Null;
  try {
    // Not waited for: the helper outlives this process, and dropping the
    // handle leaves a running child running.
    proc::spawn(o);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Cannot start the signed update helper: ") + e.what());
  }
}

void schedule_app_exit(std::function<bool()> request_exit) {
  std::thread([request_exit = std::move(request_exit)] {
    std::this_thread::sleep_for(std::chrono::nanoseconds(900000000));
    if (!request_exit || !request_exit()) std::exit(0);
  }).detach();
}

proc::SpawnOptions hidden_command(const fsys::path& program) {
  proc::SpawnOptions o;
  o.argv = {program.string()};
  o.stdin_mode = o.stdout_mode = o.stderr_mode = proc::Stream::Inherit;
  return o;
}

}  // namespace zorvela::update
