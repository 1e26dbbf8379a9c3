#pragma once
// The pipeline command line: one subcommand per analysis capability, each
// one call of a neighbouring module, reported as one run result
// "zorvela-native-pipeline-run-v1" in which outside-tool names and folders
// read as the system's capability words.
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "common/argparse.h"
#include "common/py_error.h"

namespace zorvela::pipeline_shell {

using Table = std::vector<std::pair<std::string, std::string>>;  // ordered rows

extern const Table NATIVE_CAPABILITY_TO_RUNTIME;
extern const Table NATIVE_IMPORT_CAPABILITY_TO_RUNTIME;
extern const Table RUNTIME_TO_NATIVE_CAPABILITY;
extern const Table RUNTIME_TO_NATIVE_IMPORT_CAPABILITY;
extern const Table NATIVE_CAPABILITY_LABELS;
extern const std::set<std::string> POSE_IMPORT_RUNTIMES;
extern const std::set<std::string> IDENTITY_IMPORT_RUNTIMES;
extern const std::set<std::string> BEHAVIOR_CLASSIFICATION_IMPORT_RUNTIMES;
extern const std::set<std::string> BEHAVIOR_DISCOVERY_IMPORT_RUNTIMES;
extern const Table RUNTIME_NAME_REPLACEMENTS;  // 44 rows, applied in order

// The value of a row, or an empty text.
const std::string& lookup(const Table& table, const std::string& key);

// Absolute paths get only the folder replacements, so that a user's own
// folder or file named like a tool keeps pointing where it did.
std::string _sanitize_native_string(const std::string& value);
// The same for a text of a document whose own absolute paths are kept_paths
// (as the folder replacements leave them): where a sentence quotes one of
// them, that stretch keeps its words too.
std::string sanitize_native_text(const std::string& value, const std::vector<std::string>& kept_paths);
// The texts of a document that are absolute paths, folder replacements applied.
void add_kept_path(const std::string& text, std::vector<std::string>& kept_paths);
json::Value _sanitize_native_payload(const json::Value& value);
json::Value _native_manifest(const json::Value& payload, const std::string& capability, const std::string& command);
json::Value _native_result(const json::Value& payload, const std::string& capability, const std::string& command);
// Indent 2, non-ASCII as is; no final line break.
std::string json_text(const json::Value& payload);
// The text and one line break, through a temporary sibling and a rename.
void _write_json(const std::filesystem::path& path, const json::Value& payload);

std::string _runtime_for_import_capability(const std::string& capability);
std::string _task_slot_for_runtime(const std::string& runtime_id);
json::Value _task_data_for_import(const argparse::Namespace& args, const std::string& runtime_id);
std::filesystem::path _default_runtime_path(const std::filesystem::path& v2_root, const std::string& name);

// An ordinary error a rebound operation raised: its class name and text, and
// its repr(), which names the error where its text is empty.
class RaisedError : public pyerr::Error {
 public:
  RaisedError(std::string kind, const std::string& message, std::string repr)
      : pyerr::Error(std::move(kind), message), repr_(std::move(repr)) {}
  const std::string& repr() const { return repr_; }

 private:
  std::string repr_;
};

// An interruption or an exit request a rebound operation raised: no handler
// turns it into a result; it leaves as raised.
class PassingInterruption : public std::exception {
 public:
  explicit PassingInterruption(std::exception_ptr raised) : raised_(std::move(raised)) {}
  const char* what() const noexcept override { return "interrupted"; }
  const std::exception_ptr& raised() const { return raised_; }

 private:
  std::exception_ptr raised_;
};

// One call of a neighbour operation under the name the module bound it to
// ("legacy_runtime.doctor" for an operation of the outside-tools module).
// Texts at `positional_paths` and under the keys in `paths` are path values;
// `options`, when set, is passed as the one argument: a record of just the
// `option_fields`, in their order.
struct NeighbourCall {
  NeighbourCall() = default;
  explicit NeighbourCall(std::string operation, json::Value arguments = json::Value::array())
      : name(std::move(operation)), positional(std::move(arguments)) {}
  std::string name;
  json::Value positional = json::Value::array();
  json::Value named = json::Value::object();
  std::vector<std::size_t> positional_paths;
  std::vector<std::string> paths;
  const argparse::Namespace* options = nullptr;
  std::vector<std::string> option_fields;
};
// The answer of the operation a name holds now when it was rebound since
// load, else none (the operation bound at load then runs here, in C++).
using NeighbourHook = std::function<std::optional<json::Value>(const NeighbourCall&)>;
void set_neighbour_hook(NeighbourHook hook);
std::optional<json::Value> call_rebound(const NeighbourCall& call);
// The rebound answer, or what `bound` gives.
template <class Bound>
json::Value call_neighbour(const NeighbourCall& call, Bound&& bound) {
  if (auto answer = call_rebound(call)) return std::move(*answer);
  return json::Value(bound());
}

// The subcommand words, in registration order.
const std::vector<std::string>& subcommand_words();
argparse::ArgumentParser build_parser(const std::string& prog = "pipeline_shell.py");
// A handler's run result; throws what the handler or its operation raised.
json::Value run_subcommand(const argparse::Namespace& args);
// Parses, runs one handler and prints its result to `out`: 0, or 2 for usage
// errors. What the handler or its operation throws leaves main as it is,
// with nothing printed. Null streams are standard output and standard error. parser_ended, when
// given, is set when the parser ended the call (help or a usage error) and no
// handler ran.
int main(const std::vector<std::string>& args, const std::string& prog = "pipeline_shell.py",
         bool* parser_ended = nullptr, std::ostream* out = nullptr, std::ostream* err = nullptr);

}  // namespace zorvela::pipeline_shell
