/*
 * Tests installing a scenario package, first from a signed registry served over HTTPS, then twice
 * by handing archive bytes straight to install_package_archive. PackageFixture supplies the
 * contents, make_zip packs them in the first and last tests, and catalog_for describes the
 * finished archive with its digests and signature. The order matters: archive bytes are altered
 * before the catalog is made, so the outer checksum still matches and the install gets as far as
 * the fault inside. Expected failures are compared as registry error codes through code_of, and
 * the tests also look at what is left on disk.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zip.h>

#include <mutex>
#include <tuple>

#include "package_fixture.h"
#include "testing/https_server.h"
#include "testing/scoped_env.h"

namespace sc = zorvela::scenario;
using namespace scenario_fixture;
using zorvela::base64_encode;

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// A ZIP archive with stored entries, so that their bytes lie in it as they are.
std::string make_zip(const Entries& entries, const fs::path& scratch) {
  // scratch must be an existing folder. Its archive.zip is replaced by each call, so only the
  // returned string lasts.
  const fs::path path = scratch / "archive.zip";
  fs::remove(path);
  int error = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  for (const auto& [name, bytes] : entries) {
    // The final 0 leaves the buffer with the caller, and libzip reads it only when zip_close
    // writes the archive. The strings in entries must therefore stay alive and unchanged until
    // then.
    zip_source_t* src = zip_source_buffer(za, bytes.data(), bytes.size(), 0);
    const zip_int64_t i = zip_file_add(za, name.c_str(), src, ZIP_FL_OVERWRITE);
    // The corrupted-entry case finds a file's text by searching the archive, which compression
    // would hide.
    zip_set_file_compression(za, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0);
  }
  zip_close(za);
  return t::read_text(path);
}

// The catalog that offers the fixture package as archive, downloadable at url.
json::Value catalog_for(const std::string& archive, const PackageFixture& pkg, const std::string& url,
                        const Signer& signer) {
  // Must be the same compact text as the manifest.json put in the archive, because manifest_sha256
  // below is the digest of exactly these bytes.
  const std::string manifest_text = json::dumps(pkg.manifest, json::strict_compact());
  json::Value compat = compatibility_v2();
  // Raises the 0.1.0 of compatibility_v2 to the minimum stated in the fixture's
  // contracts/compatibility.json, so that release and package agree.
  compat["shell"]["minimum_version"] = "0.1.10";
  // Size, checksum and signature describe the archive as passed in. The signature covers the 64
  // hex characters of the digest, not the archive bytes themselves.
  json::Value release = {{"version", "1.2.0"},
                         {"channel", "stable"},
                         {"released_at", "2026-09-01"},
                         {"readiness", "ready"},
                         {"runtime_kind", "tracking_profile"},
                         {"supported_providers", json::Value::array()},
                         {"dependencies", json::Value::array()},
                         {"release_notes", "n"},
                         {"artifact",
                          {{"download_url", url},
                           {"bytes", archive.size()},
                           {"checksum_sha256", sha256_hex(archive)},
                           {"signature", signer.sign(sha256_hex(archive))},
                           {"manifest_sha256", sha256_hex(manifest_text)}}},
                         {"files", pkg.manifest["files"]},
                         {"package_schema", "zorvela-vision-scenario-package-v2"},
                         {"contracts", contract_paths()},
                         {"compatibility", compat}};
  // Section and package refer to each other: fish lists shoal-pack in package_ids, and the package
  // names fish in section_id. Renaming one side means changing the other.
  json::Value catalog = {
      {"schema", "zorvela-vision-scenario-registry-v1"},
      {"registry_version", "1"},
      {"generated_at", "2026-09-15T00:00:00Z"},
      {"shell_min_version", "0.1.0"},
      {"sections", {{{"id", "fish"}, {"name", "n"}, {"summary", "s"}, {"package_ids", {"shoal-pack"}}}}},
      {"packages",
       {{{"id", "shoal-pack"},
         {"section_id", "fish"},
         {"kind", "scenario"},
         {"name", "Shoal"},
         {"summary", "s"},
         {"scenario_id", "shoal"},
         {"advertised_version", "1.2.0"},
         {"releases", {release}}}}}};
  return catalog;
}

// Runs fn and returns the code of the RegistryError it throws, or "ok" if it returns normally. An
// exception of another type passes through to GoogleTest and fails the test, so it cannot be
// mistaken for a registry code.
std::string code_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const sc::RegistryError& e) {
    return e.code();
  }
  return "ok";
}

}  // namespace

// Installs a good package, installs it again, then runs a table of failing cases against the same
// server. Publishing changes what the server offers, and XDG_DATA_HOME decides which data folder
// an install sees.
TEST(ScenarioInstall, FromTheSignedRegistryWithItsChecks) {
  static Signer signer;
  t::TempDir dir;
  t::ScopedEnv env;
  sc::RegistrySettings settings;
  settings.verifying_key = signer.public_base64();
  settings.hosts = {"127.0.0.25", "127.0.0.26"};
  settings.trust_pem = t::test_certificates().ca_pem;
  // Shorter than the five-second stall in the last case, so the client gives up before the body
  // arrives.
  settings.low_speed_seconds = 2;

  t::TempDir source;
  PackageFixture pkg(source.path());
  const std::string manifest_text = json::dumps(pkg.manifest, json::strict_compact());
  const std::string archive_path =
      "/downloads/zorvela-vision/scenarios/packages/shoal-pack/1.2.0/shoal-pack-v1.2.0.zvpkg";

  // Taken by both publish and the handler, so a request cannot read a reply while it is being
  // replaced.
  std::mutex mu;
  std::string registry_body, archive_body;
  t::ServedReply archive_reply;
  int archive_requests = 0;
  // The published URLs carry no port and so mean 443. Where low ports are reserved, the test needs
  // the right to bind it.
  t::HttpsServer server(
      [&](const t::ServedRequest& r) {
        std::lock_guard l(mu);
        t::ServedReply reply;
        if (r.target == "/downloads/zorvela-vision/scenarios/registry.json") {
          reply.body = registry_body;
        } else if (r.target == archive_path) {
          ++archive_requests;
          reply = archive_reply;
        } else {
          reply.status = 404;
        }
        return reply;
      },
      "127.0.0.25", 443);

  // Publishes an archive built from entries, with the catalog that describes it.
  auto publish = [&](const Entries& entries, const std::function<void(json::Value&)>& catalog_change = nullptr,
                     std::function<std::string(std::string)> archive_change = nullptr) {
    // Each change runs before the next layer is computed: archive_change before the catalog takes
    // its digests, catalog_change before the envelope is signed. Whatever a case breaks, the
    // layers around it still verify.
    std::string archive = make_zip(entries, source.path());
    if (archive_change) archive = archive_change(archive);
    json::Value catalog = catalog_for(archive, pkg, "https://127.0.0.25" + archive_path, signer);
    if (catalog_change) catalog_change(catalog);
    const std::string payload = json::dumps(catalog, json::strict_compact());
    json::Value envelope = {{"schema", "zorvela-vision-scenario-registry-envelope-v1"},
                            {"payload_base64", base64_encode(payload)},
                            {"payload_sha256", sha256_hex(payload)},
                            {"signature", signer.sign(sha256_hex(payload))}};
    std::lock_guard l(mu);
    registry_body = json::dumps(envelope, json::strict_compact());
    // Starting from a fresh reply clears settings such as a stall left by an earlier publish.
    archive_reply = t::ServedReply{};
    archive_reply.body = archive;
  };
  // Twenty entries: the fixture's 18 files, the manifest, and one file the manifest does not list.
  Entries good;
  for (const auto& [path, bytes] : pkg.files) good.emplace_back(path, bytes);
  good.emplace_back("manifest.json", manifest_text);
  good.emplace_back("notes/unlisted.txt", "not in the manifest");

  // A fresh install: progress, the record, the receipt and the changed event.
  env.set("XDG_DATA_HOME", (dir / "one").string());
  publish(good);
  std::vector<json::Value> progress;
  std::vector<std::string> changed;
  sc::InstallEvents events;
  events.progress = [&](const std::string& p) { progress.push_back(json::loads(p)); };
  events.changed = [&](const std::string& p) { changed.push_back(p); };
  const auto record = sc::install_scenario_package("shoal-pack", "1.2.0", std::nullopt, settings, events);
  EXPECT_EQ(record.contract_status, "verified");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back()["downloaded_bytes"], progress.back()["total_bytes"]);
  EXPECT_EQ(progress.back()["fraction"], 1.0);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_TRUE(json::loads(changed[0]).is_object());
  const fs::path folder = dir / "one" / "Zorvela" / "Dariza" / "scenarios" / "installed" / "shoal-pack" / "1.2.0";
  EXPECT_TRUE(fs::exists(folder / "ui" / "app.js"));
  // The unlisted file has to be skipped without failing the install.
  EXPECT_FALSE(fs::exists(folder / "notes"));
  const std::string receipt = t::read_text(folder / ".zorvela-package-receipt.json");
  // Pins the receipt's text form: two-space indentation with schema first, no newline after the
  // closing brace, and a time ending in +00:00 rather than Z.
  EXPECT_TRUE(receipt.starts_with("{\n  \"schema\": \"zorvela-vision-scenario-install-v2\""));
  EXPECT_TRUE(receipt.ends_with("}"));
  EXPECT_NE(receipt.find("+00:00\""), std::string::npos);
  // The version folder must stand alone under the package, with no temporary folder left beside
  // it.
  for (const auto& e : fs::directory_iterator(folder.parent_path())) EXPECT_EQ(e.path().filename(), "1.2.0");
  EXPECT_EQ(sc::list_installed_scenarios().at(0).contract_status, "verified");
  // The same version again: the record, nothing downloaded, no event.
  const int before = archive_requests;
  EXPECT_EQ(sc::install_scenario_package("shoal-pack", "1.2.0", std::nullopt, settings, events).artifact_sha256,
            record.artifact_sha256);
  EXPECT_EQ(archive_requests, before);
  EXPECT_EQ(changed.size(), 1u);

  // One install that must fail: setup publishes what the server offers, and code is the expected
  // error code.
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string code;
  };
  // Turns an edit of the entries into a setup function. It edits a copy of good, so cases do not
  // affect each other, and captures change by value because the parameter is gone by the time the
  // setup runs.
  auto with_entries = [&](std::function<void(Entries&)> change) {
    return [&, change] {
      Entries e = good;
      change(e);
      publish(e);
    };
  };
  const Case cases[] = {
      {"257 entries", with_entries([](Entries& e) {
         // Pads from 20 entries to exactly 257. The first install accepted an unlisted file, so
         // the padding is refused for its number and not for being unlisted.
         for (std::size_t i = e.size(); i < 257; ++i) e.emplace_back("pad/" + std::to_string(i), "x");
       }),
       "vision_registry_package_invalid"},
      {"a corrupted entry",
       [&] {
         // Changes one stored byte after the ZIP was written, so the entry no longer matches its
         // CRC, while the catalog's checksum is taken from the changed archive and still fits.
         publish(good, nullptr, [](std::string a) {
           const auto at = a.find("export default 1;");
           a[at] = 'E';
           return a;
         });
       },
       "vision_registry_package_damaged"},
      {"a listed file missing",
       with_entries([](Entries& e) { std::erase_if(e, [](auto& x) { return x.first == "ui/app.css"; }); }),
       "vision_registry_package_damaged"},
      {"another size", with_entries([](Entries& e) {
         // The manifest still says 18 bytes for ui/app.js, while the entry now has 19.
         for (auto& x : e)
           if (x.first == "ui/app.js") x.second += " ";
       }),
       "vision_registry_package_damaged"},
      {"another digest", with_entries([](Entries& e) {
         // Same length and a correct CRC, since the change precedes make_zip; only the SHA-256 in
         // the manifest can tell.
         for (auto& x : e)
           if (x.first == "ui/app.js") x.second[0] = 'X';
       }),
       "vision_registry_package_checksum_invalid"},
      {"no manifest",
       with_entries([](Entries& e) { std::erase_if(e, [](auto& x) { return x.first == "manifest.json"; }); }),
       "vision_registry_manifest_missing"},
      {"a bad signature",
       [&] {
         // A well-formed signature by the right key over another message. The envelope is signed
         // afterwards, so the registry itself verifies and the artifact's signature is what fails.
         publish(good, [&](json::Value& c) {
           c["packages"][0]["releases"][0]["artifact"]["signature"] = signer.sign("other");
         });
       },
       "vision_registry_signature_invalid"},
      {"a stalled download",
       [&] {
         // publish must have returned before the lock is taken here, since it locks the same
         // non-recursive mutex.
         publish(good);
         std::lock_guard l(mu);
         archive_reply.stall_after_head = std::chrono::milliseconds(5000);
       },
       "vision_registry_download_failed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A data folder of its own for each case. In the first one the version is already installed,
    // and the install would return that record without downloading.
    const fs::path home = dir / ("case" + std::to_string(n++));
    env.set("XDG_DATA_HOME", home.string());
    c.setup();
    EXPECT_EQ(code_of([&] { sc::install_scenario_package("shoal-pack", "1.2.0", std::nullopt, settings, {}); }), c.code)
        << c.name;
    const fs::path parent = home / "Zorvela" / "Dariza" / "scenarios" / "installed" / "shoal-pack";
    std::error_code ec;
    // Passes if the package folder was never made or is empty; a partial version or temporary
    // folder fails it.
    EXPECT_TRUE(!fs::exists(parent, ec) || fs::is_empty(parent, ec)) << c.name << ": something was left";
  }
}

// Gives a small archive an entry whose headers claim 18 bytes but whose data inflates to over 8
// MiB, and checks that extraction stops near the claimed size.
TEST(ScenarioInstall, AnEntryInflatingPastItsDeclaredSizeIsCutThere) {
  t::TempDir dir;
  PackageFixture pkg(dir / "source");
  const std::string manifest_text = json::dumps(pkg.manifest, json::strict_compact());
  const std::string declared = pkg.files.at("ui/app.js");

  // ui/app.js deflated from 8 MiB, its headers claiming the declared size.
  const fs::path path = dir / "bomb.zip";
  // Begins with the genuine file, so the first 18 bytes are right and the excess comes after them:
  // 18 + 8388608 = 8388626 bytes.
  const std::string inflated = declared + std::string(8u << 20, ' ');
  int error = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(za, nullptr);
  // Takes references and does not copy the bytes, so the arguments have to outlive zip_close
  // below. The conditional in the loop yields a reference to inflated or bytes, not a temporary.
  auto add = [&](const std::string& name, const std::string& bytes, zip_int32_t method) {
    zip_source_t* src = zip_source_buffer(za, bytes.data(), bytes.size(), 0);
    const zip_int64_t i = zip_file_add(za, name.c_str(), src, ZIP_FL_OVERWRITE);
    zip_set_file_compression(za, static_cast<zip_uint64_t>(i), method, 9);
  };
  for (const auto& [name, bytes] : pkg.files)
    add(name, name == "ui/app.js" ? inflated : bytes, name == "ui/app.js" ? ZIP_CM_DEFLATE : ZIP_CM_STORE);
  add("manifest.json", manifest_text, ZIP_CM_STORE);
  ASSERT_EQ(zip_close(za), 0);
  std::string archive = t::read_text(path);
  // Shows that the large entry really was deflated; stored, it alone would exceed 8 MiB.
  ASSERT_LT(archive.size(), 200000u);
  // ZIP header fields are little-endian, so 18 is written as the bytes 12 00 00 00 in hex.
  auto put_u32 = [&](std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) archive[at + k] = static_cast<char>((v >> (8 * k)) & 0xFF);
  };
  // Reads from the highest byte down: 12 00 80 00 gives 0x00800012, which is 8388626. The unsigned
  // cast keeps bytes above 0x7F from being sign-extended.
  auto get_u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(archive[at + k]);
    return v;
  };
  int patched = 0;
  // Local header: size at 22, name at 30; central header: size at 24, name at 46.
  for (const auto& [signature, size_at, name_at] :
       {std::tuple<std::string, std::size_t, std::size_t>{std::string("PK\x03\x04", 4), 22, 30},
        std::tuple<std::string, std::size_t, std::size_t>{std::string("PK\x01\x02", 4), 24, 46}}) {
    for (auto at = archive.find(signature); at != std::string::npos; at = archive.find(signature, at + 4)) {
      // Skips the headers of other entries, and signature bytes that merely occur in data.
      if (archive.compare(at + name_at, 9, "ui/app.js") != 0) continue;
      // Confirms the offset before overwriting: the field must still hold the real inflated size.
      ASSERT_EQ(get_u32(at + size_at), inflated.size());
      put_u32(at + size_at, static_cast<std::uint32_t>(declared.size()));
      ++patched;
    }
  }
  // One local and one central header. Patching a single one would leave the two disagreeing about
  // the size.
  ASSERT_EQ(patched, 2);

  static Signer signer;
  sc::RegistrySettings settings;
  settings.verifying_key = signer.public_base64();
  settings.hosts = {"127.0.0.25", "127.0.0.26"};
  // Made after the patch, so checksum and signature fit the patched archive. The URL is not
  // fetched here, as the bytes are passed in directly.
  const json::Value catalog = catalog_for(archive, pkg, "https://127.0.0.25/x.zvpkg", signer);
  const auto package = zorvela::records::from_tree<zorvela::records::ScenarioPackage>(catalog["packages"][0]);
  // A reference into package, which must outlive it.
  const auto& release = package.releases.at(0);
  const fs::path staging = dir / "staging";
  EXPECT_EQ(code_of([&] {
              sc::install_package_archive(archive, staging, package, release, *release.artifact, "shoal-pack", "1.2.0",
                                          dir / "installed");
            }),
            "vision_registry_package_checksum_invalid");
  // No more than the declared size and one copy buffer reached the disk.
  std::error_code ec;
  // A missing file sets ec and passes too, since staging may have been cleared. Otherwise the
  // limit is 18 + 65536 = 65554 bytes.
  const auto written = fs::file_size(staging / "ui" / "app.js", ec);
  EXPECT_TRUE(ec || written <= declared.size() + 65536) << written;
  EXPECT_FALSE(fs::exists(dir / "installed"));
}

// An unreadable manifest must be reported with the same code as an absent one.
TEST(ScenarioInstall, AManifestEntryThatCannotBeOpenedIsMissing) {
  t::TempDir dir;
  PackageFixture pkg(dir / "source");
  Entries entries(pkg.files.begin(), pkg.files.end());
  entries.emplace_back("manifest.json", json::dumps(pkg.manifest, json::strict_compact()));
  std::string archive = make_zip(entries, dir.path());
  // Mark the manifest's entry encrypted in both its headers: it is there but
  // cannot be opened without a password. Local header: flags at 6, name at
  // 30; central header: flags at 8, name at 46.
  int patched = 0;
  for (const auto& [signature, flags_at, name_at] :
       {std::tuple<std::string, std::size_t, std::size_t>{std::string("PK\x03\x04", 4), 6, 30},
        std::tuple<std::string, std::size_t, std::size_t>{std::string("PK\x01\x02", 4), 8, 46}}) {
    for (auto at = archive.find(signature); at != std::string::npos; at = archive.find(signature, at + 4)) {
      if (archive.compare(at + name_at, 13, "manifest.json") != 0) continue;
      // Bit 0 of the flags means encrypted. The field is little-endian, so that bit is in its
      // first byte, and the OR keeps the other flags.
      archive[at + flags_at] = static_cast<char>(archive[at + flags_at] | 1);
      ++patched;
    }
  }
  ASSERT_EQ(patched, 2);

  static Signer signer;
  // The digests are taken after the flags were changed, so the archive's own checksum cannot be
  // the reason for the failure.
  const json::Value catalog = catalog_for(archive, pkg, "https://127.0.0.25/x.zvpkg", signer);
  const auto package = zorvela::records::from_tree<zorvela::records::ScenarioPackage>(catalog["packages"][0]);
  const auto& release = package.releases.at(0);
  EXPECT_EQ(code_of([&] {
              sc::install_package_archive(archive, dir / "staging", package, release, *release.artifact, "shoal-pack",
                                          "1.2.0", dir / "installed");
            }),
            "vision_registry_manifest_missing");
  EXPECT_FALSE(fs::exists(dir / "installed"));
}
