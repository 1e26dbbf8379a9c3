#pragma once
// A folder's files as a run left them, for comparing two runs' outputs.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace zorvela::testing {

// Each regular file of `folder` (not its subfolders) by name, its bytes; a
// .json file holding an object without its top-level `dropped` members
// (times that differ from run to run), written out again.
std::map<std::string, std::string> folder_files(const std::filesystem::path& folder,
                                                const std::vector<std::string>& dropped = {});

}  // namespace zorvela::testing
