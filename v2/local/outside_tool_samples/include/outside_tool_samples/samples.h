#pragma once
// Small fixed sample outputs of thirteen outside research tools, each in the
// tool's own file layout, proven readable by the output check and described
// by a sample manifest, so that every import path can be shown on a machine
// without the tools.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.h"

namespace zorvela::outside_tool_samples {

// One CSV cell: empty, an integer, a real (always written with a fraction or
// exponent) or a text.
using Cell = std::variant<std::monostate, std::int64_t, double, std::string>;
using Row = std::vector<std::pair<std::string, Cell>>;

// Comma separated, CR LF after every row, quotes only where a comma, quote or
// line break needs them; a key outside fieldnames is std::invalid_argument.
std::string csv_text(const std::vector<Row>& rows, const std::vector<std::string>& fieldnames);
void _write_csv(const std::filesystem::path& path, const std::vector<Row>& rows,
                const std::vector<std::string>& fieldnames);
std::vector<Row> _sample_identity_rows(const std::vector<std::string>& labels);

struct GeneratorResult {
  std::filesystem::path import_path;
  std::vector<std::filesystem::path> generated_files;
  std::string sample_kind;
};
using Generator = GeneratorResult (*)(const std::filesystem::path& output_dir);
// The thirteen generators, by tool id, in table order.
const std::vector<std::pair<std::string, Generator>>& generators();
// Tool id -> demonstration profile, in the same order.
const json::Value& sample_demo_profiles();

// Tests take the DeepLabCut HDF5 writer away to reach the CSV fall-back.
void set_hdf5_writer_available(bool available);

json::Value _build_sample_manifest(const std::string& tool_id, const std::filesystem::path& import_path,
                                   const std::vector<std::filesystem::path>& generated_data_files,
                                   const std::string& sample_kind, const json::Value& validation);
json::Value generate_outside_tool_samples(const std::string& tool_id, const std::filesystem::path& output_dir);

int main(const std::vector<std::string>& args, const std::string& prog = "outside_tool_samples.py");

}  // namespace zorvela::outside_tool_samples
