/*
 * Lists, reads, writes and resolves files inside a project, addressed by project id and relative
 * path. Each handler first turns the id into the project's folder and then gives folder and
 * relative path separately to the store, which does the path handling; no path is joined here.
 * Both steps turn standard exceptions into CommandError, so the caller receives their texts.
 */
#include "commands/project_file_commands.h"

#include "command_support.h"
#include "local_store/relative_files.h"

namespace zorvela::commands {

namespace {

// Opens the store just to look up the folder. An id without a project is an error here, so callers
// always get a path.
std::filesystem::path project_folder(const std::string& project_id) {
  try {
    auto folder = store::project_path_by_id(open_store(), project_id);
    if (!folder) throw CommandError("project not found");
    return *folder;
  } catch (const CommandError&) {
    // Rethrown as it is; this handler has to stand before the general one, which would otherwise
    // be able to catch it first.
    throw;
  } catch (const std::exception& e) {
    throw CommandError(e.what());
  }
}

// The store's refusals and the file system's errors are the command's texts.
template <class F>
auto store_call(F&& f) {
  // f runs at once, inside this call, so the lambdas below may capture the handler's locals by
  // reference.
  try {
    return f();
  } catch (const std::exception& e) {
    throw CommandError(e.what());
  }
}

json::Value list_files(Call& call) {
  const auto project = call.args.required<Text>("projectId");
  const auto dir = call.args.required<Text>("relativeDir");
  const auto folder = project_folder(project);
  json::Value out = json::Value::array();
  // The list is complete before the loop starts, so a failure gives an error and never a partial
  // answer. No names gives an empty array, not null.
  for (auto& name : store_call([&] { return store::list_project_relative_files(folder, dir); })) out.push_back(name);
  return out;
}

json::Value read_file(Call& call) {
  const auto project = call.args.required<Text>("projectId");
  const auto path = call.args.required<Text>("relativePath");
  const auto folder = project_folder(project);
  return store_call([&] { return store::read_project_relative_file(folder, path); });
}

json::Value write_file(Call& call) {
  const auto project = call.args.required<Text>("projectId");
  const auto path = call.args.required<Text>("relativePath");
  const auto content = call.args.required<Text>("content");
  // Refused before the store is opened.
  if (content.size() > store::kMaxRelativeWriteBytes) throw CommandError("content too large (max 33554432 bytes)");
  const auto folder = project_folder(project);
  store_call([&] {
    store::write_project_relative_file(folder, path, content);
    return 0;
  });
  return nullptr;
}

json::Value resolve_file(Call& call) {
  const auto project = call.args.required<Text>("projectId");
  const auto path = call.args.required<Text>("relativePath");
  const auto folder = project_folder(project);
  return store_call([&] { return store::resolve_project_relative_file_path(folder, path); });
}

}  // namespace

void register_project_file_commands(CommandTable& table) {
  table.set_handler("local_list_project_relative_files", list_files);
  table.set_handler("local_read_project_relative_file", read_file);
  table.set_handler("local_write_project_relative_file", write_file);
  table.set_handler("local_resolve_project_relative_file_path", resolve_file);
}

}  // namespace zorvela::commands
