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

struct Fixture {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  sc::RegistrySettings settings;
  std::string envelope, payload_base64;

  std::string sign(const std::string& message) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    unsigned char sig[64];
    std::size_t n = sizeof sig;
    EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return zorvela::base64_encode(std::string(reinterpret_cast<char*>(sig), n));
  }

  Fixture() {
    unsigned char raw[32];
    std::size_t n = sizeof raw;
    EVP_PKEY_get_raw_public_key(key, raw, &n);
    settings.verifying_key = zorvela::base64_encode(std::string(reinterpret_cast<char*>(raw), n));
    settings.hosts = {"downloads.example", "mirror.example"};
    json::Value packages = json::Value::array();
    json::Value listed = json::Value::array();
    const json::Value compatibility = {{"schema", "zorvela-vision-release-compatibility-v1"},
                                       {"shell", {{"minimum_version", "0.1.0"}, {"maximum_version_exclusive", "0.2.0"}}},
                                       {"package_schema", "zorvela-vision-scenario-package-v1"},
                                       {"runtime_abis", {"zorvela-tracking-python-v1"}}};
    std::string text;
    for (int i = 0;; ++i) {
      const std::string id = "package-" + std::to_string(i);
      const std::string checksum = zorvela::sha256_hex(id);
      json::Value release = {
          {"version", "1.0.0"}, {"channel", "stable"}, {"released_at", "2026-09-01"}, {"readiness", "ready"},
          {"runtime_kind", "detector"}, {"supported_providers", {"cpu"}}, {"dependencies", json::Value::array()},
          {"release_notes", std::string(600, 'n')},
          {"artifact", {{"download_url", "https://downloads.example/downloads/zorvela-vision/scenarios/packages/" + id +
                                             "/1.0.0/" + id + "-v1.0.0.zvpkg"},
                        {"bytes", 1000}, {"checksum_sha256", checksum}, {"signature", sign(checksum)},
                        {"manifest_sha256", checksum}}},
          {"files", {{{"path", "detector/model.onnx"}, {"bytes", 10}, {"sha256", checksum}}}},
          {"compatibility", compatibility}};
      packages.push_back({{"id", id}, {"section_id", "fish"}, {"kind", "detector"}, {"name", id}, {"summary", "s"},
                          {"advertised_version", "1.0.0"}, {"releases", {release}}});
      listed.push_back(id);
      json::Value catalog = {{"schema", "zorvela-vision-scenario-registry-v1"}, {"registry_version", "1"},
                             {"generated_at", "2026-09-15T00:00:00Z"}, {"shell_min_version", "0.1.0"},
                             {"sections", {{{"id", "fish"}, {"name", "n"}, {"summary", "s"}, {"package_ids", listed}}}},
                             {"packages", packages}};
      if (i % 50 != 0) continue;
      const std::string candidate = json::dumps(catalog, json::strict_compact());
      if ((candidate.size() + 2) / 3 * 4 + 400 > sc::kRegistryEnvelopeLimit) break;
      text = candidate;
    }
    payload_base64 = zorvela::base64_encode(text);
    const std::string digest = zorvela::sha256_hex(text);
    json::Value env = {{"schema", "zorvela-vision-scenario-registry-envelope-v1"}, {"payload_base64", payload_base64},
                       {"payload_sha256", digest}, {"signature", sign(digest)}};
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
