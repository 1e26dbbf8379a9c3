/*
 * Exercises the update flow in two layers. OfflineChecks feeds altered requests to
 * check_update_request and compares the refusal text, with no server involved. ServedUpdate runs
 * download_update against a local HTTPS server: publish puts an archive in the document root and
 * signs its digest, the flow stages it under a temporary data folder, and callbacks record the
 * launch and the exit. The tests then look at the staged files, the recorded calls and the program
 * folder, which must stay as it was.
 */
#include "portable_update/download_update.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "portable_update/versions.h"
#include "testing/scoped_env.h"
#include "testing/support.h"
#include "update_fixtures.h"

namespace fsys = std::filesystem;
using namespace zorvela;
using namespace zorvela::update;
using namespace zorvela::update::testing;
using zorvela::testing::failure_of;
using zorvela::testing::read_text;
using zorvela::testing::ScopedEnv;
using zorvela::testing::TempDir;
using zorvela::testing::write_text;

namespace {

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

const std::string kChannel = "https://downloads.zorvela.example/downloads/zorvela-vision/";

// gtest builds a new fixture for each test, so a change to settings or a new key stays within one
// test.
struct OfflineChecks : ::testing::Test {
  ReleaseKey key;
  UpdateSettings settings{key.public_base64(), {"downloads.zorvela.example", "updates.zorvela.example"}, ""};
  std::string digest = sha256_hex("release");
  // Valid as built: URL, version, digest and signature agree, and the artifact type is left out,
  // which the check allows. Tests then alter the part they are about.
  records::PortableUpdateRequest request(const std::string& version = "0.2.0") {
    return {kChannel + portable_archive_name(version), version, digest, key.sign_base64(digest), std::nullopt};
  }
  std::string check(const records::PortableUpdateRequest& r) {
    return failure_of([&] { check_update_request(r, settings); });
  }
};

}  // namespace

TEST_F(OfflineChecks, ValidRequestsAndTheirKind) {
  EXPECT_EQ(check_update_request(request(), settings), "portable_zip");
  auto r = request();
  // Covers the second host in the list and an upper-case host name, which compares equal after
  // lower-casing.
  r.download_url = "https://UPDATES.zorvela.example/downloads/zorvela-vision/" + installer_name("0.2.0");
  EXPECT_EQ(check_update_request(r, settings), "windows_installer");
  // An upper-case checksum is verified against the signature of its lower-case text.
  r = request();
  r.checksum_sha256 = upper(digest);
  r.signature = "  " + key.sign_base64(digest) + "\n";
  EXPECT_EQ(check(r), "");
  // White space beyond ASCII around the signature goes too (no-break and ideographic spaces).
  r.signature = "\u00a0" + key.sign_base64(digest) + "\u3000";
  EXPECT_EQ(check(r), "");
}

// Every case starts from the same valid request and changes what is needed to reach one check. As
// checking stops at the first failure, the expected text also shows that the earlier checks let
// the request through.
TEST_F(OfflineChecks, EachRefusalInOrder) {
  struct Case {
    std::function<void(records::PortableUpdateRequest&)> change;
    std::string text;
  } cases[] = {
      {[](auto& r) { r.version = "1.2"; }, "The update version is not a valid semantic version."},
      {[](auto& r) { r.checksum_sha256 = "abc"; }, "The update checksum is invalid."},
      {[](auto& r) { r.download_url = "not a url"; }, "The update URL is invalid: "},
      {[](auto& r) {
         r.download_url = "http://downloads.zorvela.example/downloads/zorvela-vision/" + portable_archive_name("0.2.0");
       },
       "Updates must be downloaded over HTTPS."},
      {[](auto& r) {
         r.download_url = "https://evil.example/downloads/zorvela-vision/" + portable_archive_name("0.2.0");
       },
       "The update URL is not hosted by a trusted Zorvela Dariza service."},
      {[](auto& r) { r.download_url = "https://127.0.0.1/downloads/zorvela-vision/" + portable_archive_name("0.2.0"); },
       "The update URL is not hosted by a trusted Zorvela Dariza service."},
      {[](auto& r) { r.download_url = kChannel + "extra/" + portable_archive_name("0.2.0"); },
       "The update URL does not match the Zorvela Dariza channel."},
      {[](auto& r) {
         // Host names ignore case but the path does not: "/Downloads/" differs from "/downloads/".
         r.download_url =
             "https://downloads.zorvela.example/Downloads/zorvela-vision/" + portable_archive_name("0.2.0");
       },
       "The update URL does not match the Zorvela Dariza channel."},
      // An empty last segment is a file name that matches no artifact.
      {[](auto& r) { r.download_url = kChannel; }, "The update URL does not match the requested Zorvela version."},
      {[](auto& r) { r.download_url = kChannel + portable_archive_name("0.2.1"); },
       "The update URL does not match the requested Zorvela version."},
      {[](auto& r) { r.download_url += "?x=1"; }, "The update URL does not match the requested Zorvela version."},
      {[](auto& r) { r.download_url += "?"; }, "The update URL does not match the requested Zorvela version."},
      {[](auto& r) { r.download_url += "#"; }, "The update URL does not match the requested Zorvela version."},
      {[](auto& r) { r.artifact_type = "windows_installer"; }, "The update artifact type does not match its URL."},
      {[](auto& r) {
         // URL and version change together; otherwise the file name check would refuse the request
         // before the versions are compared.
         r.version = "0.1.10";
         r.download_url = kChannel + portable_archive_name("0.1.10");
       },
       "The staged update must be newer than this Desktop version."},
      {[](auto& r) {
         // Older than 0.1.10 although "0.1.9" sorts after it as text, so a plain string comparison
         // would let it pass.
         r.version = "0.1.9";
         r.download_url = kChannel + portable_archive_name("0.1.9");
       },
       "The staged update must be newer than this Desktop version."},
      {[](auto& r) { r.signature = "not base64!"; }, "The update signature is not valid base64."},
      {[](auto& r) { r.signature = base64_encode("short"); }, "The update signature has the wrong size."},
      {[&](auto& r) { r.signature = key.sign_base64(upper(digest)); },
       "The update signature does not match this Zorvela release."},
      {[&](auto& r) { r.signature = ReleaseKey().sign_base64(digest); },
       "The update signature does not match this Zorvela release."},
  };
  for (const auto& c : cases) {
    auto r = request();
    c.change(r);
    const auto text = check(r);
    // A trailing space marks a text that goes on with the parser's own words, so the beginning
    // alone is compared.
    if (c.text.back() == ' ') EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
    else EXPECT_EQ(text, c.text) << r.download_url;
  }
}

TEST_F(OfflineChecks, VerificationKeySetting) {
  settings.verification_key = "";
  EXPECT_EQ(check(request()), "The embedded update verification key is invalid.");
  // Sixteen bytes decode without trouble, so this reaches the length check that asks for 32.
  settings.verification_key = base64_encode(std::string(16, 'k'));
  EXPECT_EQ(check(request()), "The embedded update verification key has the wrong size.");
  // A build without a configured key refuses every update before any download.
  if (default_update_settings().verification_key.empty()) {
    EXPECT_EQ(failure_of([&] { check_update_request(request(), default_update_settings()); }),
              "The embedded update verification key is invalid.");
  }
}

namespace {

// A release served over HTTPS from 127.0.0.1 as "localhost".
struct ServedUpdate : ::testing::Test {
  // tmp comes first because docroot and app are built from it; members are destroyed in reverse,
  // so the server goes before the folder it serves.
  TempDir tmp;
  ScopedEnv env;
  ReleaseKey key;
  fsys::path docroot = tmp / "www";
  fsys::path app = tmp / "app's folder";
  std::unique_ptr<HttpsServer> server;
  UpdateSettings settings;
  std::vector<PortableApplyPlan> launched;
  int exits = 0;
  UpdateContext context;

  void SetUp() override {
    fsys::create_directories(docroot / "downloads" / "zorvela-vision");
    fsys::create_directories(app);
    write_text(app / "lab_console", "old");
    // Moves the data folder, and with it cache/updates, under tmp, so staging does not touch the
    // user's own data.
    env.set("XDG_DATA_HOME", (tmp / "data").string());
    // The server has to exist before settings are filled in, as its certificate file goes into
    // them; its port is read later by url.
    server = std::make_unique<HttpsServer>(docroot);
    settings = {key.public_base64(), {"localhost", "updates.zorvela.example"}, server->ca_file()};
    context.executable = app / "lab_console";
    // With launch_helper set, download_update records the plan here instead of calling
    // launch_update_helper, so no script is run against app.
    context.launch_helper = [&](const PortableApplyPlan& plan) { launched.push_back(plan); };
    context.schedule_exit = [&] { ++exits; };
  }
  std::string url(const std::string& file) {
    return "https://localhost:" + std::to_string(server->port()) + "/downloads/zorvela-vision/" + file;
  }
  // Signs the digest of the archive as given, so even a malformed archive passes the signature
  // check and has to be caught later. Publishing the same version again overwrites the earlier
  // file.
  records::PortableUpdateRequest publish(const std::string& version, const std::string& archive) {
    write_text(docroot / "downloads" / "zorvela-vision" / portable_archive_name(version), archive);
    const auto digest = sha256_hex(archive);
    return {url(portable_archive_name(version)), version, digest, key.sign_base64(digest), std::nullopt};
  }
  // Must match the folder download_update builds: version, a dash and the pid, which is this
  // process's own as context.pid is not set.
  fsys::path staged(const std::string& version) {
    return tmp / "data" / "Zorvela" / "Dariza" / "cache" / "updates" / (version + "-" + std::to_string(::getpid()));
  }
  std::string refusal(const records::PortableUpdateRequest& r) {
    return failure_of([&] { download_update(context, r, settings); });
  }
};

}  // namespace

TEST_F(ServedUpdate, StagesAndVerifiesASignedArchive) {
  const auto archive = make_zip(release_entries("0.2.0", {{"lab_console", "new"}, {"lib/libx.so", "lib"}}));
  auto r = publish("0.2.0", archive);
  // The request carries upper case while the result is expected in lower case: the computed digest
  // is reported, not the text received.
  r.checksum_sha256 = upper(r.checksum_sha256);
  const auto result = download_update(context, r, settings);
  EXPECT_EQ(result.version, "0.2.0");
  EXPECT_EQ(result.checksum_sha256, sha256_hex(archive));
  EXPECT_EQ(result.staged_path, (staged("0.2.0") / "payload").string());
  EXPECT_TRUE(result.restart_scheduled);
  EXPECT_EQ(result.artifact_type, "portable_zip");
  EXPECT_EQ(read_text(staged("0.2.0") / "payload" / "lib" / "libx.so"), "lib");
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0].script, staged("0.2.0") / "apply-update.sh");
  EXPECT_EQ(launched[0].args[1], app.string());
  EXPECT_EQ(exits, 1);
  // Nothing in the program folder changed, and the write test left nothing behind.
  EXPECT_EQ(read_text(app / "lab_console"), "old");
  EXPECT_EQ(std::distance(fsys::directory_iterator(app), fsys::directory_iterator()), 1);

  // The command form reads the request record and writes the result record.
  json::Value args = json::Value::object();
  // artifact_type is left out of the record, yet the reply has it, since it is derived from the
  // URL.
  args["request"] = json::Value::object();
  args["request"]["download_url"] = r.download_url;
  args["request"]["version"] = r.version;
  args["request"]["checksum_sha256"] = r.checksum_sha256;
  args["request"]["signature"] = r.signature;
  const auto reply = local_apply_portable_update(args, context, settings);
  // Compares the whole text, so the field order and names of the reply are fixed as well as the
  // values.
  EXPECT_EQ(json::dumps(reply, json::compact()), R"({"version":"0.2.0","checksum_sha256":")" + sha256_hex(archive) +
                                                     R"(","staged_path":")" + (staged("0.2.0") / "payload").string() +
                                                     R"(","restart_scheduled":true,"artifact_type":"portable_zip"})");
  EXPECT_EQ(launched.size(), 2u);
}

TEST_F(ServedUpdate, RefusesBeforeAnythingIsApplied) {
  const auto good = make_zip(release_entries("0.2.0", {{"lab_console", "new"}}));

  auto bad_signature = publish("0.2.0", good);
  // A new ReleaseKey signs the right digest, so the key is the sole mismatch.
  bad_signature.signature = ReleaseKey().sign_base64(bad_signature.checksum_sha256);
  EXPECT_EQ(refusal(bad_signature), "The update signature does not match this Zorvela release.");

  // The file on the server is not the one that was signed.
  auto wrong_digest = publish("0.2.0", good);
  write_text(docroot / "downloads" / "zorvela-vision" / portable_archive_name("0.2.0"), good + "x");
  EXPECT_EQ(refusal(wrong_digest), "The downloaded update checksum does not match the signed release.");

  // A signed archive whose file does not have the size its manifest gives.
  auto entries = release_entries("0.2.0", {{"lab_console", "new"}});
  // The manifest was made for "new", 3 bytes, and "newer" has 5. The archive is zipped and signed
  // after the change, so the digest check passes.
  entries[0].data = "newer";
  EXPECT_EQ(refusal(publish("0.2.0", make_zip(entries))), "The signed runtime file size is invalid: lab_console");

  entries = release_entries("0.2.0", {{"lab_console", "new"}});
  // Still 3 bytes, so the size agrees and the file checksum is what fails.
  entries[0].data = "wen";
  EXPECT_EQ(refusal(publish("0.2.0", make_zip(entries))), "The signed runtime file checksum is invalid: lab_console");

  entries = release_entries("0.2.0", {{"lab_console", "new"}});
  // Would land beside the payload folder if the ".." were followed, which is the place looked at
  // below.
  entries.push_back({"../escape.txt", "evil"});
  EXPECT_EQ(refusal(publish("0.2.0", make_zip(entries))), "The update archive contains an unsafe path.");
  EXPECT_FALSE(fsys::exists(staged("0.2.0") / "escape.txt"));

  // An older release, validly signed, offered as a newer one: its manifest gives it away.
  EXPECT_EQ(refusal(publish("0.2.0", make_zip(release_entries("0.1.5", {{"lab_console", "old"}})))),
            "The signed runtime manifest does not match the requested version.");

  // The name looked for is the file name of context.executable, lab_console, and this archive
  // holds other in its place.
  EXPECT_EQ(refusal(publish("0.2.0", make_zip(release_entries("0.2.0", {{"other", "x"}})))),
            "The signed archive does not contain the expected executable: lab_console.");

  EXPECT_TRUE(launched.empty());
  EXPECT_EQ(exits, 0);
  EXPECT_EQ(read_text(app / "lab_console"), "old");
}

TEST_F(ServedUpdate, ServerStatusesAndTransport) {
  auto missing = publish("0.2.0", "x");
  fsys::remove(docroot / "downloads" / "zorvela-vision" / portable_archive_name("0.2.0"));
  EXPECT_EQ(refusal(missing), "The update server returned HTTP 404 Not Found.");

  auto odd = publish("0.2.0", "x");
  // The server answers with the status in the .status file next to the artifact; 599 has no
  // standard phrase, so the text for unknown codes is covered.
  write_text(docroot / "downloads" / "zorvela-vision" / (portable_archive_name("0.2.0") + ".status"), "599");
  EXPECT_EQ(refusal(odd), "The update server returned HTTP 599 <unknown status code>.");

  // Without trusting the test certificate the connection is refused.
  auto r = publish("0.3.0", "y");
  settings.ca_file.clear();
  // This prefix is the one used for errors before a response head, so the failure is in connecting
  // and not in the transfer; the rest of the text is left open.
  EXPECT_EQ(refusal(r).rfind("The update download failed: ", 0), 0u);
}

TEST_F(ServedUpdate, TheWriteTestIsTheOnlyNameInTheProgramFolder) {
  // Every name that appears in the program folder while an update runs up to
  // a download that fails.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // Has to be in place before the update runs, since inotify reports what happens after the watch
  // is added. A rename into the folder counts too.
  ASSERT_GE(::inotify_add_watch(watch, app.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  auto missing = publish("0.2.0", "x");
  fsys::remove(docroot / "downloads" / "zorvela-vision" / portable_archive_name("0.2.0"));
  EXPECT_EQ(refusal(missing), "The update server returned HTTP 404 Not Found.");
  std::set<std::string> names;
  alignas(inotify_event) char buffer[4096];
  // The descriptor does not block, so read returns -1 once the queue is empty and the loop ends.
  for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;)
    for (char* p = buffer; p < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(p);
      if (event->len) names.insert(event->name);
      // Records vary in size: a fixed header followed by len bytes of name, padding included.
      p += sizeof(inotify_event) + event->len;
    }
  ::close(watch);
  EXPECT_EQ(names, (std::set<std::string>{".zorvela-update-write-test-" + std::to_string(::getpid())}));
  EXPECT_EQ(std::distance(fsys::directory_iterator(app), fsys::directory_iterator()), 1);
}

TEST_F(ServedUpdate, FollowsRedirectsToAMirrorOnAnotherHost) {
  // The channel address answers 302 to another host (127.0.0.1 is another
  // origin than localhost), which answers 302 to plain HTTP; the signed
  // digest covers the bytes that arrive.
  const auto archive = make_zip(release_entries("0.2.0", {{"lab_console", "new"}}));
  auto r = publish("0.2.0", archive);
  const auto name = portable_archive_name("0.2.0");
  fsys::create_directories(docroot / "mirror");
  write_text(docroot / "mirror" / name, archive);
  // Without the file at the channel address, the redirect is the sole way to the archive.
  fsys::remove(docroot / "downloads" / "zorvela-vision" / name);
  write_text(docroot / "downloads" / "zorvela-vision" / (name + ".redirect"),
             "https://127.0.0.1:" + std::to_string(server->port()) + "/hop/" + name);
  fsys::create_directories(docroot / "hop");
  write_text(docroot / "hop" / (name + ".redirect"),
             "http://127.0.0.1:" + std::to_string(server->plain_port()) + "/mirror/" + name);
  const auto result = download_update(context, r, settings);
  EXPECT_EQ(result.checksum_sha256, sha256_hex(archive));
  EXPECT_EQ(launched.size(), 1u);

  // A mirror serving other bytes is caught by the digest.
  write_text(docroot / "mirror" / name, archive + "x");
  EXPECT_EQ(refusal(r), "The downloaded update checksum does not match the signed release.");
  EXPECT_EQ(launched.size(), 1u);
}

TEST_F(ServedUpdate, SecondAttemptClearsTheFirstStagedFolder) {
  const auto r = publish("0.2.0", make_zip(release_entries("0.2.0", {{"lab_console", "new"}})));
  download_update(context, r, settings);
  // Both runs share version and pid and so the folder; a file planted in between shows whether the
  // second run cleared it or unpacked over it.
  write_text(staged("0.2.0") / "payload" / "leftover", "x");
  download_update(context, r, settings);
  EXPECT_FALSE(fsys::exists(staged("0.2.0") / "payload" / "leftover"));
}

TEST_F(ServedUpdate, InstallerReleasesAreStagedButNotApplied) {
  const std::string installer = "installer bytes";
  write_text(docroot / "downloads" / "zorvela-vision" / installer_name("0.2.0"), installer);
  const auto digest = sha256_hex(installer);
  const records::PortableUpdateRequest r{url(installer_name("0.2.0")), "0.2.0", digest, key.sign_base64(digest),
                                         std::string("windows_installer")};
  EXPECT_EQ(refusal(r).rfind("Cannot write the installer update coordinator: ", 0), 0u);
  // The file is written before the refusal is thrown, so it stays in the staging folder.
  EXPECT_EQ(read_text(staged("0.2.0") / installer_name("0.2.0")), installer);
  EXPECT_TRUE(launched.empty());
  EXPECT_EQ(exits, 0);
}
