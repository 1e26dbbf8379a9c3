// Verifying a registry envelope of about 4,000,000 bytes (Base64, digest,
// signature and every catalog check, artifact signatures included), beside
// Base64-decoding and hashing the same bytes alone (the baseline).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "base/digest.h"
#include "base/json.h"
#include "base/signing.h"
#include "scenario_registry/registry.h"

namespace sc = zorvela::scenario;
namespace json = zorvela::json;

namespace {

// Prepares signed or hashed input once per process and times the full checks on it beside a plain
// baseline. In the first half a generated key signs a catalog and its artifacts, and its public
// part goes into the settings, so the verifier gets matching material. The second half does the
// same for a zip archive, which is either just unpacked or installed. Both fixtures are
// function-local statics that are fetched before the timed loops, so building them is not
// measured.
struct Fixture {
  // Made by the member initialiser, so the key exists before the constructor body signs with it.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  sc::RegistrySettings settings;
  std::string envelope, payload_base64;

  std::string sign(const std::string& message) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 hashes internally, so the digest argument must be null and the message is signed in
    // one call instead of in updates.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    unsigned char sig[64];
    // Goes in as the buffer size and comes back as the signature length, 64 for Ed25519.
    std::size_t n = sizeof sig;
    EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return zorvela::base64_encode(std::string(reinterpret_cast<char*>(sig), n));
  }

  Fixture() {
    unsigned char raw[32];
    std::size_t n = sizeof raw;
    EVP_PKEY_get_raw_public_key(key, raw, &n);
    // The setting holds the Base64 of the 32 raw key bytes, not of a PEM or DER encoding.
    settings.verifying_key = zorvela::base64_encode(std::string(reinterpret_cast<char*>(raw), n));
    settings.hosts = {"downloads.example", "mirror.example"};
    json::Value packages = json::Value::array();
    json::Value listed = json::Value::array();
    const json::Value compatibility = {
        {"schema", "zorvela-vision-release-compatibility-v1"},
        {"shell", {{"minimum_version", "0.1.0"}, {"maximum_version_exclusive", "0.2.0"}}},
        {"package_schema", "zorvela-vision-scenario-package-v1"},
        {"runtime_abis", {"zorvela-tracking-python-v1"}}};
    std::string text;
    // Has no end condition; the size test further down leaves the loop.
    for (int i = 0;; ++i) {
      const std::string id = "package-" + std::to_string(i);
      // The digest of the id fills the artifact, manifest and file checksums. The signature covers
      // its hex text, not the raw digest bytes.
      const std::string checksum = zorvela::sha256_hex(id);
      json::Value release = {
          {"version", "1.0.0"},
          {"channel", "stable"},
          {"released_at", "2026-09-01"},
          {"readiness", "ready"},
          {"runtime_kind", "detector"},
          {"supported_providers", {"cpu"}},
          {"dependencies", json::Value::array()},
          {"release_notes", std::string(600, 'n')},
          {"artifact",
           {{"download_url", "https://downloads.example/downloads/zorvela-vision/scenarios/packages/" + id + "/1.0.0/" +
                                 id + "-v1.0.0.zvpkg"},
            {"bytes", 1000},
            {"checksum_sha256", checksum},
            {"signature", sign(checksum)},
            {"manifest_sha256", checksum}}},
          {"files", {{{"path", "detector/model.onnx"}, {"bytes", 10}, {"sha256", checksum}}}},
          {"compatibility", compatibility}};
      packages.push_back({{"id", id},
                          {"section_id", "fish"},
                          {"kind", "detector"},
                          {"name", id},
                          {"summary", "s"},
                          {"advertised_version", "1.0.0"},
                          {"releases", {release}}});
      // Added in the same round as the package, so the section's id list and the package list stay
      // equal.
      listed.push_back(id);
      json::Value catalog = {{"schema", "zorvela-vision-scenario-registry-v1"},
                             {"registry_version", "1"},
                             {"generated_at", "2026-09-15T00:00:00Z"},
                             {"shell_min_version", "0.1.0"},
                             {"sections", {{{"id", "fish"}, {"name", "n"}, {"summary", "s"}, {"package_ids", listed}}}},
                             {"packages", packages}};
      // Serialising the growing catalog is costly, so its size is tested only at i = 0, 50, 100
      // and so on; the accepted text holds 1, 51, 101 ... packages.
      if (i % 50 != 0) continue;
      const std::string candidate = json::dumps(catalog, json::strict_compact());
      // Base64 turns every 3 bytes, rounded up, into 4 characters: 3,000,000 bytes become
      // 4,000,000. The added 400 leaves room for the other envelope fields, such as the
      // 64-character digest and 88-character signature.
      if ((candidate.size() + 2) / 3 * 4 + 400 > sc::kRegistryEnvelopeLimit) break;
      // Keeps the last catalog that fitted; the one that goes over the limit is dropped by the
      // break.
      text = candidate;
    }
    payload_base64 = zorvela::base64_encode(text);
    // Taken over the JSON text before Base64, and the envelope signature then covers this hex
    // string.
    const std::string digest = zorvela::sha256_hex(text);
    json::Value env = {{"schema", "zorvela-vision-scenario-registry-envelope-v1"},
                       {"payload_base64", payload_base64},
                       {"payload_sha256", digest},
                       {"signature", sign(digest)}};
    envelope = json::dumps(env, json::strict_compact());
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_DecodeAndHashOnly(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto bytes = zorvela::signing::decode_standard_base64(f.payload_base64);
    benchmark::DoNotOptimize(zorvela::sha256_hex(*bytes));
  }
  // Both benchmarks count the envelope's size, though this one reads only the payload, so their
  // byte rates compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.envelope.size()));
}

void BM_VerifyRegistryEnvelope(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(sc::verify_registry_envelope(f.envelope, f.settings));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.envelope.size()));
}

}  // namespace

BENCHMARK(BM_DecodeAndHashOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyRegistryEnvelope)->Unit(benchmark::kMillisecond);

// Installing a 256-entry package archive from memory (manifest pin, registry
// comparison, checked extraction, package check, receipt, rename), beside plain
// libzip extraction of the same entries (the baseline).
#include <zip.h>

#include <filesystem>

#include "base/digest.h"
#include "testing/support.h"

namespace {

namespace fs = std::filesystem;

// Holds the archive in memory with the package and release records that describe it. Sizes and
// digests are computed from the real bytes, so the records agree with the archive.
struct ArchiveFixture {
  zorvela::testing::TempDir dir;
  std::string archive, manifest_text;
  zorvela::records::ScenarioPackage package;
  zorvela::records::ScenarioRelease release;
  std::vector<std::pair<std::string, std::string>> entries;
  ArchiveFixture() {
    json::Value files = json::Value::array();
    for (int i = 0; i < 255; ++i) {
      std::string bytes(16384, static_cast<char>('a' + i % 26));
      // The appended number keeps files apart where the letter repeats: parts 0 and 26 are both
      // filled with 'a'.
      bytes += std::to_string(i);
      const std::string path = "detector/part-" + std::to_string(i) + ".bin";
      files.push_back({{"path", path}, {"bytes", bytes.size()}, {"sha256", zorvela::sha256_hex(bytes)}});
      entries.emplace_back(path, bytes);
    }
    const json::Value manifest = {{"schema", "zorvela-vision-scenario-package-v1"},
                                  {"package_id", "bench-pack"},
                                  {"section_id", "fish"},
                                  {"kind", "detector"},
                                  {"version", "1.0.0"},
                                  {"runtime_kind", "detector"},
                                  {"dependencies", json::Value::array()},
                                  {"files", files}};
    manifest_text = json::dumps(manifest, json::strict_compact());
    // The manifest is the 256th entry and is not listed among its own 255 files.
    entries.emplace_back("manifest.json", manifest_text);
    const fs::path path = dir / "a.zip";
    int error = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    // libzip does not copy these buffers and reads them only in zip_close, so the strings in
    // entries must stay in place until then.
    for (const auto& [name, bytes] : entries)
      zip_file_add(za, name.c_str(), zip_source_buffer(za, bytes.data(), bytes.size(), 0), 0);
    zip_close(za);
    // The archive is complete on disk only after zip_close, so it is read back here.
    archive = zorvela::testing::read_text(path);
    package.id = "bench-pack";
    package.section_id = "fish";
    package.kind = "detector";
    // Uses the same files tree as the manifest, so the two lists cannot differ.
    release = zorvela::records::from_tree<zorvela::records::ScenarioRelease>(
        {{"version", "1.0.0"},
         {"channel", ""},
         {"released_at", ""},
         {"readiness", ""},
         {"runtime_kind", "detector"},
         {"supported_providers", json::Value::array()},
         {"dependencies", json::Value::array()},
         {"release_notes", ""},
         {"files", files},
         {"compatibility",
          {{"schema", "zorvela-vision-release-compatibility-v1"},
           {"shell", {{"minimum_version", "0.1.0"}, {"maximum_version_exclusive", "0.2.0"}}},
           {"package_schema", "zorvela-vision-scenario-package-v1"}}}});
    // Filled last because the archive's size and digest are known only once it has been written;
    // the final digest pins the manifest text.
    release.artifact = zorvela::records::ScenarioArtifact{"", archive.size(), zorvela::sha256_hex(archive), "",
                                                          zorvela::sha256_hex(manifest_text)};
  }
};

ArchiveFixture& archive_fixture() {
  static ArchiveFixture f;
  return f;
}

void BM_PlainLibzipExtraction(benchmark::State& state) {
  auto& f = archive_fixture();
  int round = 0;
  for (auto _ : state) {
    const fs::path out = f.dir / ("plain-" + std::to_string(round++));
    zip_error_t error;
    // The 0 leaves the buffer owned by the fixture, so libzip does not free it and the next round
    // can use it.
    zip_source_t* src = zip_source_buffer_create(f.archive.data(), f.archive.size(), 0, &error);
    zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &error);
    std::vector<char> buffer(65536);
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
      const fs::path target = out / zip_get_name(za, static_cast<zip_uint64_t>(i), 0);
      fs::create_directories(target.parent_path());
      std::FILE* file = std::fopen(target.c_str(), "wb");
      zip_file_t* entry = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
      zip_int64_t n;
      while ((n = zip_fread(entry, buffer.data(), buffer.size())) > 0) std::fwrite(buffer.data(), 1, n, file);
      zip_fclose(entry);
      std::fclose(file);
    }
    // Closes the archive without writing and also frees the source, which the open call took over.
    zip_discard(za);
    fs::remove_all(out);
  }
}

void BM_InstallPackageArchive(benchmark::State& state) {
  auto& f = archive_fixture();
  int round = 0;
  for (auto _ : state) {
    // A new folder per round, so no install meets the result of an earlier one. Staging and target
    // share this base and thus a file system, as a rename needs.
    const fs::path base = f.dir / ("install-" + std::to_string(round++));
    sc::install_package_archive(f.archive, base / ".staging", f.package, f.release, *f.release.artifact, "bench-pack",
                                "1.0.0", base / "1.0.0");
    // Removal is timed here as it is in the baseline, so it weighs on both sides.
    fs::remove_all(base);
  }
}

}  // namespace

BENCHMARK(BM_PlainLibzipExtraction)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InstallPackageArchive)->Unit(benchmark::kMillisecond);
