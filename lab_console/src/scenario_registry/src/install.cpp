/*
 * Installs one release of a scenario package from the signed registry. The outer function picks
 * the release from the catalog, checks compatibility and dependencies, downloads the archive into
 * memory and verifies its digest and signature. The inner one then matches the manifest with the
 * catalog, unpacks the listed files into a staging folder, checks the contracts there, writes the
 * receipt and renames the folder into place. Failures travel as RegistryError codes, and the outer
 * function removes the staging folder when it sees one.
 */
#include <zip.h>

#include <fstream>
#include <memory>
#include <random>

#include "base/digest.h"
#include "base/https.h"
#include "base/text.h"
#include "base/time.h"
#include "scenario_registry/registry.h"

namespace zorvela::scenario {

namespace fs = std::filesystem;
using records::ScenarioArtifact;
using records::ScenarioFile;
using records::ScenarioPackage;
using records::ScenarioRelease;

namespace {

[[noreturn]] void fail(std::string_view code) { throw RegistryError(std::string(code)); }

// A count of exactly 256 entries still passes.
constexpr zip_int64_t kMaxEntries = 256;
// Bounds the sum of the unpacked sizes, while kArchiveLimit bounds the packed download.
constexpr std::uint64_t kFileBudget = 2000000000ull;
constexpr std::uint64_t kArchiveLimit = 1000000000ull;

// Order counts: the same files listed in another sequence are a mismatch. Digests are compared as
// written, letter case included.
bool same_files(const std::vector<ScenarioFile>& a, const std::vector<ScenarioFile>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].path != b[i].path || a[i].bytes != b[i].bytes || a[i].sha256 != b[i].sha256) return false;
  return true;
}

bool same_dependencies(const std::vector<records::ScenarioDependency>& a,
                       const std::vector<records::ScenarioDependency>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].package_id != b[i].package_id || a[i].version != b[i].version) return false;
  return true;
}

// Two absent sets are equal; one absent and one present are not.
bool same_contracts(const std::optional<records::ScenarioContractPaths>& a,
                    const std::optional<records::ScenarioContractPaths>& b) {
  if (!a || !b) return !a && !b;
  return a->scenario == b->scenario && a->tracking == b->tracking && a->analysis == b->analysis &&
         a->presentation == b->presentation && a->reports == b->reports && a->exports == b->exports &&
         a->compatibility == b->compatibility && a->locales == b->locales;
}

// Gives null at the first missing key or non-object. The result points into v and lives only as
// long as v does.
const json::Value* at(const json::Value& v, std::initializer_list<const char*> keys) {
  const json::Value* p = &v;
  for (const char* k : keys) {
    if (!p->is_object()) return nullptr;
    auto it = p->find(k);
    if (it == p->end()) return nullptr;
    p = &*it;
  }
  return p;
}

// Opens the archive over the caller's bytes and discards it on destruction. The 0 passed for the
// buffer's free flag leaves ownership with the caller, so the bytes must outlive this object.
struct Archive {
  zip_t* za = nullptr;
  explicit Archive(std::string_view bytes) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (source) {
      za = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
      // libzip takes over the source only when the open succeeds; after a failure it is still ours
      // to free.
      if (!za) zip_source_free(source);
    }
    zip_error_fini(&error);
    // The error is released first because fail throws, and the destructor does not run for an
    // object whose constructor threw.
    if (!za) fail("vision_registry_package_damaged");
  }
  ~Archive() { zip_discard(za); }
};

// Reads an opened entry to its end and closes it; libzip checks the CRC-32 at the end.
template <class Sink>
bool read_entry(zip_file_t* f, Sink&& sink) {
  std::vector<char> buffer(65536);
  bool ok = true;
  for (;;) {
    const zip_int64_t n = zip_fread(f, buffer.data(), buffer.size());
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    // A sink returning false ends the read and makes the result false, just as a read error does.
    // Callers that need to tell them apart set a flag of their own.
    if (!sink(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
      ok = false;
      break;
    }
  }
  // Each break above leads here, so the entry is closed after a failed read too. A close error
  // also counts as a failed read.
  if (zip_fclose(f) != 0) ok = false;
  return ok;
}

}  // namespace

// Expects an archive whose digest and signature were already checked by the caller. On failure the
// staging folder may be left partly filled; removing it is the caller's job.
records::ScenarioInstallReceipt install_package_archive(std::string_view archive_bytes, const fs::path& staging,
                                                        const ScenarioPackage& package, const ScenarioRelease& release,
                                                        const ScenarioArtifact& artifact, const std::string& package_id,
                                                        const std::string& version, const fs::path& install_folder) {
  Archive archive(archive_bytes);
  zip_t* za = archive.za;
  if (zip_get_num_entries(za, 0) > kMaxEntries) fail("vision_registry_package_invalid");
  const zip_int64_t manifest_index = zip_name_locate(za, "manifest.json", 0);
  // An entry that is there but cannot be opened (encrypted, an unknown
  // method) is no manifest either; one that fails while read is damaged.
  zip_file_t* manifest_file =
      manifest_index < 0 ? nullptr : zip_fopen_index(za, static_cast<zip_uint64_t>(manifest_index), 0);
  if (!manifest_file) fail("vision_registry_manifest_missing");
  std::string manifest_bytes;
  // The 64 MiB cap is tested before each append, so a manifest that inflates without end is
  // stopped while the string is still within the cap.
  if (!read_entry(manifest_file, [&](std::string_view chunk) {
        if (manifest_bytes.size() + chunk.size() > 64u * 1024 * 1024) return false;
        manifest_bytes.append(chunk);
        return true;
      }))
    fail("vision_registry_package_damaged");
  // The raw bytes are compared with the pin before the parser sees them.
  if (sha256_hex(manifest_bytes) != text::lower(artifact.manifest_sha256)) fail("vision_registry_manifest_invalid");
  records::ScenarioPackageManifest m;
  try {
    m = parse_package_manifest(manifest_bytes);
  } catch (const std::exception&) {
    fail("vision_registry_manifest_invalid");
  }
  // A release that names no schema is taken as the older format, so a newer manifest under it is
  // refused.
  const std::string expected_schema = release.package_schema.value_or(std::string(kPackageV1));
  // The manifest has to repeat what the catalog says about the release. Below this point m can
  // stand for both, and its file list drives the unpacking.
  if (m.schema != expected_schema || (m.schema != kPackageV1 && m.schema != kPackageV2) || m.package_id != package.id ||
      m.section_id != package.section_id || m.kind != package.kind || m.version != release.version ||
      m.runtime_kind != release.runtime_kind || m.scenario_id != package.scenario_id ||
      m.detector_profile_id != release.detector_profile_id ||
      !same_dependencies(m.dependencies, release.dependencies) || !same_files(m.files, release.files) ||
      !same_contracts(m.contracts, release.contracts))
    fail("vision_registry_manifest_invalid");

  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) fail("vision_registry_storage_unavailable");
  std::uint64_t total = 0;
  for (const auto& file : m.files) {
    // Must come before the path is joined to staging, so that no write lands outside that folder.
    if (!is_safe_package_path(file.path) || !is_sha256_hex(file.sha256)) fail("vision_registry_manifest_invalid");
    const zip_int64_t index = zip_name_locate(za, file.path.c_str(), 0);
    if (index < 0) fail("vision_registry_package_damaged");
    // A trailing separator names a folder, which has no content to hash.
    if (file.path.ends_with("/") || file.path.ends_with("\\")) fail("vision_registry_package_damaged");
    zip_stat_t st;
    zip_stat_init(&st);
    // The size recorded in the archive must be known and equal to the manifest's before the entry
    // is opened.
    if (zip_stat_index(za, static_cast<zip_uint64_t>(index), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) ||
        st.size != file.bytes)
      fail("vision_registry_package_damaged");
    // Capping the added size keeps the sum from wrapping. With 1,500,000,000 counted, a file of
    // 600,000,000 gives 2,100,000,000 and is refused; a declared size near the 64-bit limit counts
    // as 2,000,000,001 and is refused as well.
    total = total > kFileBudget ? total : total + std::min<std::uint64_t>(file.bytes, kFileBudget + 1);
    if (total > kFileBudget) fail("vision_registry_package_too_large");
    const fs::path target = staging / file.path;
    fs::create_directories(target.parent_path(), ec);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (ec || !out) fail("vision_registry_storage_unavailable");
    Sha256 hash;
    std::uint64_t copied = 0;
    bool write_failed = false, overran = false;
    zip_file_t* entry = zip_fopen_index(za, static_cast<zip_uint64_t>(index), 0);
    if (!entry) fail("vision_registry_package_damaged");
    // The sink keeps copied at or below file.bytes, so the subtraction in it cannot wrap. For a
    // 70,000-byte file, a first chunk of 65,536 leaves 4,464, and a next chunk of 5,000 is refused
    // unwritten.
    const bool read_ok = read_entry(entry, [&](std::string_view chunk) {
      // The reader does not stop at the declared size: an entry that inflates
      // past it is refused before its excess reaches the disk.
      if (chunk.size() > file.bytes - copied) {
        overran = true;
        return false;
      }
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      if (!out) {
        write_failed = true;
        return false;
      }
      hash.update(chunk);
      copied += chunk.size();
      return true;
    });
    // The two flags are tested before read_ok, because a sink that stops also makes read_ok false
    // and the code would then blame the archive.
    if (write_failed) fail("vision_registry_storage_unavailable");
    if (overran) fail("vision_registry_package_checksum_invalid");
    if (!read_ok) fail("vision_registry_package_damaged");
    // Closing flushes the stream, so a full disk may show up only in the test after it.
    out.close();
    if (!out) fail("vision_registry_storage_unavailable");
    // An entry that ends early gets past the overrun test and is caught here by its count.
    if (copied != file.bytes || hash.hex() != text::lower(file.sha256))
      fail("vision_registry_package_checksum_invalid");
  }
  {
    // Written from the bytes checked against the pin, after the listed files, so it replaces a
    // listed file of the same name.
    std::ofstream out(staging / "manifest.json", std::ios::binary | std::ios::trunc);
    out.write(manifest_bytes.data(), static_cast<std::streamsize>(manifest_bytes.size()));
    out.close();
    if (!out) fail("vision_registry_storage_unavailable");
  }
  // Runs on staging, so a package with bad contracts never reaches the install folder.
  const auto set = check_scenario_package(staging, m);

  if (!release.compatibility) fail("vision_registry_compatibility_missing");
  const auto& rec = *release.compatibility;
  constexpr std::string_view mismatch = "vision_registry_compatibility_mismatch";
  if (!set) {
    // A package without contracts may not be described by the catalog as having them.
    if (rec.shell.contract_api || rec.scenario_contract_schema || rec.report_ui_abi || !rec.runtime_abis.empty())
      fail(mismatch);
  } else {
    const auto* abis = at(set->compatibility, {"runtime_abis"});
    if (!abis || !abis->is_array()) fail("vision_registry_compatibility_invalid");
    const auto* minimum = at(set->compatibility, {"shell", "minimum_version"});
    if (!minimum || !minimum->is_string() || minimum->get<std::string>() != rec.shell.minimum_version) fail(mismatch);
    const auto* api = at(set->compatibility, {"shell", "contract_api"});
    const bool api_text = api && api->is_string();
    // Both sides must name the same contract API, or neither may name one. The report UI ABI and
    // the scenario schema below follow the same rule.
    if (rec.shell.contract_api ? !api_text || api->get<std::string>() != *rec.shell.contract_api : api_text)
      fail(mismatch);
    std::vector<std::string> listed;
    for (const auto& a : *abis)
      if (a.is_string()) listed.push_back(a.get<std::string>());
    // A comparison in order: the same ABIs listed in another sequence are a mismatch.
    if (listed != rec.runtime_abis) fail(mismatch);
    const auto* ui_abi = at(set->presentation, {"ui", "abi"});
    const bool ui_text = ui_abi && ui_abi->is_string();
    if (rec.report_ui_abi ? !ui_text || ui_abi->get<std::string>() != *rec.report_ui_abi : ui_text) fail(mismatch);
    const auto* schema = at(set->scenario, {"schema"});
    if (schema && schema->is_string()) {
      if (!rec.scenario_contract_schema || *rec.scenario_contract_schema != schema->get<std::string>()) fail(mismatch);
    } else if (rec.scenario_contract_schema) {
      fail(mismatch);
    }
  }

  records::ScenarioInstallReceipt receipt;
  receipt.schema = std::string(records::kInstallReceiptSchema);
  receipt.package_id = package_id;
  receipt.scenario_id = m.scenario_id;
  receipt.version = version;
  receipt.detector_profile_id = m.detector_profile_id;
  // Stored in lower case whatever the catalog's spelling.
  receipt.artifact_sha256 = text::lower(artifact.checksum_sha256);
  receipt.installed_at = time::utc_rfc3339();
  receipt.package_schema = m.schema;
  receipt.manifest_sha256 = text::lower(artifact.manifest_sha256);
  // Stays empty for a package without contracts; the installed record's status is derived from
  // that.
  if (set) receipt.contract_sha256 = set->sha256;
  receipt.compatibility = rec;
  receipt.compatibility_sha256 = records::compatibility_digest(rec);
  {
    // The receipt is written inside staging, so the rename brings it in together with the files it
    // describes. A later install takes its presence as the sign of an installed package.
    const std::string text = records::serialize_install_receipt(receipt);
    std::ofstream out(staging / std::string(records::kInstallReceiptFileName), std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) fail("vision_registry_storage_unavailable");
  }
  // Nothing shows under the final name before this step. On POSIX the rename fails if the target
  // is a folder that is not empty, so existing content is not merged or overwritten.
  fs::rename(staging, install_folder, ec);
  if (ec) fail("vision_registry_storage_unavailable");
  return receipt;
}

namespace {

bool same_digest(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::lower(a) == text::lower(b);
}

// All three values must match, so the same version installed from another archive is not found.
// The pointer refers into list, which has to stay alive while it is used.
const InstalledScenarioPackage* find_installed_receipt(const std::vector<InstalledScenarioPackage>& list,
                                                       std::string_view id, std::string_view version,
                                                       std::string_view checksum) {
  for (const auto& p : list)
    if (p.package_id == id && p.version == version && same_digest(p.artifact_sha256, checksum)) return &p;
  return nullptr;
}

// Thrown from the download callbacks to break off the transfer, carrying the code to report. Being
// a type of its own, it is caught apart from the HTTPS client's errors.
struct StopDownload {
  std::string code;
};

}  // namespace

InstalledScenarioPackage install_scenario_package(const std::string& package_id, const std::string& version,
                                                  const std::optional<std::string>& registry_url,
                                                  const RegistrySettings& settings, const InstallEvents& events) {
  // Both values become folder names further down, so they are checked before anything else.
  if (!is_valid_identifier(package_id) || !parse_semver(version)) fail("vision_registry_install_request_invalid");
  const std::string url = registry_url ? *registry_url : default_registry_url(settings);
  // Only a URL handed in by the caller needs the check; the default is built from the same
  // settings.
  if (registry_url) check_registry_url(url, settings);
  // The package, release and artifact pointers taken below refer into this catalog, so it must
  // stay in scope to the end.
  const LoadedRegistry loaded = load_signed_registry(url, true, settings);
  const ScenarioPackage* package = nullptr;
  for (const auto& p : loaded.catalog.packages)
    if (p.id == package_id) {
      package = &p;
      break;
    }
  if (!package) fail("vision_registry_package_not_found");
  const ScenarioRelease* release = nullptr;
  for (const auto& r : package->releases)
    if (r.version == version) {
      release = &r;
      break;
    }
  if (!release) fail("vision_registry_version_not_found");
  check_release_compatibility(*release, package->kind);
  const auto installed = list_installed_scenarios();
  // Dependencies are not installed on the way: each must already be there, at the exact version
  // and with the archive digest this catalog lists for it.
  for (const auto& dep : release->dependencies) {
    const ScenarioRelease* needed = nullptr;
    for (const auto& p : loaded.catalog.packages)
      if (p.id == dep.package_id) {
        for (const auto& r : p.releases)
          if (r.version == dep.version) {
            needed = &r;
            break;
          }
        break;
      }
    if (!needed || !needed->artifact ||
        !find_installed_receipt(installed, dep.package_id, dep.version, needed->artifact->checksum_sha256))
      fail("vision_registry_dependency_missing");
  }
  // A release without an artifact has nothing to download. As the dependencies were checked first,
  // a missing one is reported before this.
  if (!release->artifact) fail("vision_registry_bundle_requires_dependencies");
  const ScenarioArtifact& artifact = *release->artifact;
  const ParsedUrl download = check_package_download_url(artifact.download_url, package_id, version, settings);
  const fs::path install_folder = scenario_storage_root() / "installed" / package_id / version;
  const fs::path receipt_path = install_folder / std::string(records::kInstallReceiptFileName);
  std::error_code ec;
  // Installing the same archive again returns the existing record without a download or a changed
  // event. A receipt with another digest is a conflict, and the folder is left alone.
  if (fs::is_regular_file(receipt_path, ec)) {
    const auto again = list_installed_scenarios();
    if (const auto* found = find_installed_receipt(again, package_id, version, artifact.checksum_sha256)) return *found;
    fail("vision_registry_existing_package_conflict");
  }

  // The archive, in memory, never more than it declares.
  std::string buffer;
  buffer.reserve(static_cast<std::size_t>(artifact.bytes));
  try {
    https::ClientOptions o;
    o.trust_pem = settings.trust_pem;
    o.low_speed_seconds = settings.low_speed_seconds;
    https::Request request;
    request.url = download.text;
    // The head callback refuses a bad status or a wrong declared length before any body is kept.
    // The body callback covers servers that declare no length or send more than they declared.
    https::Client(o).send(
        request,
        [&](const https::ResponseHead& head) {
          if (head.status < 200 || head.status > 299 || (head.content_length && *head.content_length != artifact.bytes))
            throw StopDownload{"vision_registry_download_failed"};
        },
        [&](std::string_view chunk) {
          // The size is worked out before the append, so the buffer never grows past the
          // artifact's declared size.
          const std::uint64_t next = buffer.size() + chunk.size();
          if (next > kArchiveLimit || next > artifact.bytes) throw StopDownload{"vision_registry_package_too_large"};
          buffer.append(chunk);
          if (events.progress) {
            json::Value p = json::Value::object();
            p["package_id"] = package_id;
            p["version"] = version;
            p["downloaded_bytes"] = next;
            p["total_bytes"] = artifact.bytes;
            // With 250,000 of 1,000,000 bytes this gives 0.25; the lower bound of 1 keeps the
            // divisor from being zero.
            p["fraction"] = static_cast<double>(next) / static_cast<double>(std::max<std::uint64_t>(artifact.bytes, 1));
            try {
              events.progress(json::dumps(p, json::strict_compact()));
            } catch (...) {
            }
          }
        });
  } catch (const StopDownload& s) {
    fail(s.code);
  } catch (const https::Error& e) {
    // An unreachable server is the network; a body broken or stalled after the head is a failed download.
    fail(e.before_head() ? "vision_registry_network_error" : "vision_registry_download_failed");
  }
  // Also catches a body that ended early, since the callback stops only an excess.
  if (buffer.size() != artifact.bytes || sha256_hex(buffer) != text::lower(artifact.checksum_sha256))
    fail("vision_registry_package_checksum_invalid");
  // The signature covers the digest, not the archive. It vouches for the buffer only because the
  // line above tied the two together, and both checks must pass before unpacking.
  verify_digest_signature(artifact.checksum_sha256, artifact.signature, settings);

  const fs::path parent = install_folder.parent_path();
  fs::create_directories(parent, ec);
  if (ec) fail("vision_registry_storage_unavailable");
  // A sibling of the install folder, so the final rename stays within one parent. The random part
  // keeps two installs of the same version from sharing a folder.
  const fs::path staging = parent / ("." + version + "-" + uuid4() + ".staging");
  records::ScenarioInstallReceipt receipt;
  try {
    receipt =
        install_package_archive(buffer, staging, *package, *release, artifact, package_id, version, install_folder);
  } catch (const RegistryError&) {
    // Cleanup errors go into ec and are ignored, so the caller gets the original code.
    fs::remove_all(staging, ec);
    throw;
  }
  // Swapping with an empty string gives the archive's memory back, whereas clear would usually
  // keep the capacity.
  std::string().swap(buffer);
  std::ifstream in(install_folder / "manifest.json", std::ios::binary);
  if (!in) fail("vision_registry_manifest_missing");
  const std::string manifest_text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  records::ScenarioPackageManifest manifest;
  try {
    manifest = parse_package_manifest(manifest_text);
  } catch (const std::exception&) {
    fail("vision_registry_manifest_invalid");
  }
  // The contracts are read again from the final folder, so the record holds what is now installed.
  auto set = check_scenario_package(install_folder, manifest);

  InstalledScenarioPackage record;
  record.package_id = receipt.package_id;
  record.scenario_id = receipt.scenario_id;
  record.version = receipt.version;
  record.detector_profile_id = receipt.detector_profile_id;
  record.artifact_sha256 = receipt.artifact_sha256;
  record.installed_at = receipt.installed_at;
  record.install_path = text::decode_replace(install_folder.string());
  record.package_schema = receipt.package_schema.value_or(std::string(kPackageV1));
  // The receipt has contract digests only when a contract set passed its check, so an empty map
  // means the older format.
  record.contract_status = receipt.contract_sha256.empty() ? "legacy_detector_only" : "verified";
  record.contracts = std::move(set);
  if (events.changed) {
    try {
      events.changed(json::dumps(installed_package_json(record), json::strict_compact()));
    } catch (...) {
    }
  }
  return record;
}

}  // namespace zorvela::scenario
