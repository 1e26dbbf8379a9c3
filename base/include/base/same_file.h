#pragma once
// Outputs that would be written over an input.
#include <filesystem>
#include <string>
#include <vector>

namespace zorvela::fs {

// Whether two paths name one file: the same path once resolved (the file
// need not exist), or one existing file under two names (a hard link).
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// An option's name and its path, for the refusal below.
struct NamedPath {
  std::string what;
  std::filesystem::path path;
};

// Throws std::invalid_argument("<output> is the same file as <input>: <path>")
// when an output would be written over an input, or over another output
// ("<later output> is the same file as <earlier output>: <path>"). Called
// before anything is opened for writing: a video writer truncates at once.
void refuse_output_over_input(const std::vector<NamedPath>& outputs, const std::vector<NamedPath>& inputs);

}  // namespace zorvela::fs
