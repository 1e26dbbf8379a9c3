#pragma once
// The JSON documents of one folder that other processes write into: each
// ".json" file that reads whole and parses, in listing order; anything else
// (half-written, foreign, unreadable) is passed over.
#include <filesystem>
#include <optional>

#include "base/json.h"

namespace zorvela::commands {

class FolderJsonDocuments {
 public:
  // An unreadable folder yields nothing.
  explicit FolderJsonDocuments(const std::filesystem::path& folder);
  // The next document, or none at the end of the listing.
  std::optional<json::Value> next();

 private:
  std::filesystem::directory_iterator it_;
};

}  // namespace zorvela::commands
