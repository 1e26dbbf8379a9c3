#include "commands/folder_documents.h"

#include "records/codec.h"
#include "records/project.h"

namespace zorvela::commands {

FolderJsonDocuments::FolderJsonDocuments(const std::filesystem::path& folder) {
  std::error_code ec;
  it_ = std::filesystem::directory_iterator(folder, ec);
  if (ec) it_ = {};
}

std::optional<json::Value> FolderJsonDocuments::next() {
  std::error_code ec;
  for (; it_ != std::filesystem::directory_iterator(); it_.increment(ec)) {
    if (ec) return std::nullopt;  // the enumeration itself failed: nothing further can be listed
    const std::string name = it_->path().filename().string();
    const auto dot = name.rfind('.');
    if (name.empty() || name == ".." || dot == std::string::npos || dot == 0) continue;
    if (name.compare(dot + 1, std::string::npos, "json") != 0) continue;
    std::filesystem::path path = it_->path();
    try {
      json::Value doc = records::from_text<json::Value>(records::read_text_file(path.string()));
      it_.increment(ec);
      return doc;
    } catch (const std::exception&) {
      // A file being written, or not ours: the next one.
    }
  }
  return std::nullopt;
}

}  // namespace zorvela::commands
