#pragma once
// Writes of the data files that other processes, later starts or the user
// read: a temporary sibling, flushed, renamed over the target.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace zorvela::store {

// Throws StoreError with the step's text ("Cannot write a temporary data file: ..." etc.).
void write_file_atomic(const std::filesystem::path& target, std::string_view bytes);
// The same for text made in pieces; an exception from `produce` leaves the
// target as it was.
void write_file_atomic_pieces(const std::filesystem::path& target,
                              const std::function<void(const std::function<void(std::string_view)>&)>& produce);
void write_json_file_atomic(const std::filesystem::path& target, std::string document);
std::uint64_t copy_file_atomic(const std::filesystem::path& source, const std::filesystem::path& target);
std::filesystem::path temp_sibling_path(const std::filesystem::path& target);

// The operating system's text for a std::error_code, "<text> (os error N)".
std::string os_text(const std::error_code& ec);

}  // namespace zorvela::store
