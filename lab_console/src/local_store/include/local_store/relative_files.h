#pragma once
// Paths relative to a project folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvela::store {

inline constexpr std::uintmax_t kMaxRelativeReadBytes = 2097152;
inline constexpr std::size_t kMaxRelativeWriteBytes = 33554432;

// Throws StoreError with the rule's texts.
std::string clean_relative_path(const std::string& text);
std::filesystem::path resolve_existing_project_file(const std::filesystem::path& project_folder,
                                                    const std::string& relative);

std::vector<std::string> list_project_relative_files(const std::filesystem::path& project_folder,
                                                     const std::string& relative_dir);
std::string read_project_relative_file(const std::filesystem::path& project_folder, const std::string& relative);
void write_project_relative_file(const std::filesystem::path& project_folder, const std::string& relative,
                                 std::string_view content);
std::string resolve_project_relative_file_path(const std::filesystem::path& project_folder,
                                               const std::string& relative);

// Last 1,200 characters of a process's output, lenient UTF-8, no carriage returns, trimmed.
std::string output_tail_text(std::string_view bytes);

}  // namespace zorvela::store
