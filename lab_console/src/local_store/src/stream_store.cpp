/*
 * Builds a feeds::StreamStore whose operations are closures over the local store. Each closure
 * holds its own copy of the LocalStore, so the result can outlive the argument, and each opens the
 * store anew when called. Exceptions derived from std::exception are caught and returned as values
 * carrying their text.
 */
#include "local_store/stream_store.h"

#include "local_store/groups.h"
#include "local_store/videos.h"

namespace zorvela::store {

feeds::StreamStore stream_store(const LocalStore& managed) {
  feeds::StreamStore s;
  // An empty result means success; a string is the error text.
  s.open = [managed]() -> std::optional<std::string> {
    try {
      open_local_store(managed);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::nullopt;
  };
  s.group_name = [managed](const std::string& project_id, const std::string& group_id) -> feeds::TextResult {
    // Failures of the store come back with their own text; only a missing row is "group not found".
    std::optional<Connection> conn;
    try {
      conn.emplace(local_store_connection(open_local_store(managed)));
    } catch (const std::exception& e) {
      return feeds::Failure{e.what()};
    }
    try {
      auto st = conn->prepare("SELECT name FROM groups WHERE id = ?1 AND project_id = ?2");
      // Both ids must match, so a group of another project counts as not found.
      st.bind(1, std::string_view(group_id)).bind(2, std::string_view(project_id));
      if (!st.step()) return feeds::Failure{"group not found"};
      return st.text(0);
    } catch (const std::exception& e) {
      return feeds::Failure{e.what()};
    }
  };
  s.group_video_dir = [managed](const std::string& project_id,
                                const std::string& group_id) -> feeds::Result<std::filesystem::path> {
    try {
      return group_video_dir(open_local_store(managed), project_id, group_id);
    } catch (const std::exception& e) {
      // The failure goes back as a plain string here, not as feeds::Failure.
      return std::string(e.what());
    }
  };
  s.register_video_path = [managed](const std::string& project_id, const std::string& group_id,
                                    const std::filesystem::path& path) -> feeds::TextResult {
    try {
      // Registers the file as a video of the group and passes on just the new row's id.
      return register_video_file(open_local_store(managed), project_id, group_id, path).id;
    } catch (const std::exception& e) {
      return feeds::Failure{e.what()};
    }
  };
  return s;
}

}  // namespace zorvela::store
