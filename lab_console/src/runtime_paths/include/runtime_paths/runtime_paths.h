#pragma once
// The folders of the private runtime. Everything is computed afresh on every
// call from the environment and the file system; nothing is created here.
// Failures throw std::runtime_error whose message is the whole sentence.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zorvela::runtime {

// "3.11": the interpreter version the runtime is built for.
std::string runtime_python_version();

std::filesystem::path canonical_or_same(const std::filesystem::path& path);
std::filesystem::path resolve_runtime_root();
// <data home>/Zorvela/Dariza
std::filesystem::path local_data_folder();
std::filesystem::path runtime_cache_dir();
// <data home>/Programs/Zorvela Dariza
std::filesystem::path installed_app_root();
std::filesystem::path current_executable();
std::filesystem::path portable_app_dir();

// <runtime root>/local
std::filesystem::path protected_module_folder(const std::filesystem::path& runtime_root);
// <local data folder>/runtime, or the runtime root when the data folder is unknown.
std::filesystem::path shared_runtime_folder(const std::filesystem::path& runtime_root);

// Virtual environment of the current dependency contract.
std::filesystem::path python_runtime_paths(const std::filesystem::path& runtime_root);
// <environment>/bin/python
std::filesystem::path venv_python(const std::filesystem::path& environment);
std::filesystem::path dependency_contract(const std::filesystem::path& runtime_root);
// Upper-case hex SHA-256 of the dependency contract, as fingerprints name it;
// nothing when it cannot be read.
std::optional<std::string> contract_digest(const std::filesystem::path& runtime_root);
// First 16 lower-case hex digits over "local/requirements.txt", 0, bytes or "missing", 0.
std::string contract_key(const std::filesystem::path& runtime_root);
std::string runtime_fingerprint_text(const std::string& contract_digest);
void write_runtime_fingerprint(const std::filesystem::path& runtime_root, const std::filesystem::path& environment);

// Folder probes.
bool probe_folder_writable(const std::filesystem::path& folder);
std::optional<std::uint64_t> drive_free_space(const std::filesystem::path& folder);

}  // namespace zorvela::runtime
