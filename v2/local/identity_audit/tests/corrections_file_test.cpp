// Applying a ledger to a track file: the track is read and written in pieces,
// and the text written is that of the corrected document made whole.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "doc_fixture.h"
#include "identity_audit/identity_audit.h"
#include "testing/support.h"

namespace ia = zorvela::identity_audit;
namespace fx = zorvela::identity_audit::fixture;
namespace zt = zorvela::testing;
namespace stdfs = std::filesystem;
using ia::Value;

namespace {

// Two fish that swap ids across a gap, their rows as wide as a tracker's:
// members the audit never reads, a list, text beyond ASCII, a NaN.
Value wide_document(int fishes = 2, std::int64_t frames = 20, int width = 12) {
  std::vector<fx::Fish> all;
  for (int k = 0; k < fishes; ++k) {
    const std::string id = "fish_0" + std::to_string(k + 1);
    const double y = 100.0 + 200.0 * k;
    const std::int64_t half = frames / 2;
    all.push_back(
        fx::fish(id).run(0, half - 1, 0, y, 2, 0).gaps(half, half + 1).run(half + 2, frames, 100, 400 - y, 2, 0));
  }
  Value doc = fx::document(all);
  int n = 0;
  for (auto& e : doc["identities"])
    for (auto& r : e["track_data"]) {
      for (int i = 0; i < width; ++i) r["wide_" + std::to_string(i)] = 0.5 * (i + n);
      r["qc_reasons"] = Value::array({"gap", n % 3});
      r["note"] = "Becken ü " + std::to_string(n++);
      r["head_x"] = n % 7 == 0 ? std::nan("") : 1.0 * n;
    }
  doc["track_data"] = doc["identities"][0]["track_data"];
  doc["afterIdentities"] = Value::object({{"k", 1}});
  return doc;
}

std::string without_times(std::string text) {
  for (const char* key : {"\"createdAt\": \"", "\"appliedAt\": \""}) {
    const std::string k = key;
    for (std::size_t at = text.find(k); at != std::string::npos; at = text.find(k, at + 1))
      text.erase(at + k.size(), text.find('"', at + k.size()) - at - k.size());
  }
  return text;
}

Value approved(Value ledger, bool all) {
  for (std::size_t i = 0; i < ledger["operations"].size(); ++i)
    if (all || i == 0) ledger["operations"][i]["status"] = "approved";
  return ledger;
}

struct Case {
  const char* name;
  Value doc;
  std::string text;  // the file's text; the document's own form when empty
};

std::vector<Case> cases() {
  std::vector<Case> out;
  out.push_back({"wide rows", wide_document(), ""});
  // Written on one line: the output still has the audit's own form.
  out.push_back({"one line", wide_document(), zorvela::json::dumps(wide_document(), zorvela::json::compact(false))});
  {
    Value doc = wide_document();
    doc.erase("schoolTrackingSummary");
    doc["primaryIdentityId"] = "fish_77";
    // An identity under "rows" with a member of its own; a row that is no object.
    doc["identities"][1]["rows"] = doc["identities"][1]["track_data"];
    doc["identities"][1].erase("track_data");
    doc["identities"][1]["colour"] = "red";
    doc["identities"][0]["track_data"].push_back(7);
    out.push_back({"rows, odd members", doc, ""});
  }
  {
    Value flat = Value::object();
    flat["recordingId"] = "V7";
    flat["track_data"] = Value::array();
    const Value doc = wide_document();
    for (const auto& e : doc["identities"])
      for (const auto& r : e["track_data"]) flat["track_data"].push_back(r);
    out.push_back({"flat", flat, ""});
    // Ids that read back stripped: the corrected document is checked whole.
    for (auto& r : flat["track_data"]) {
      const std::string id = " " + r["identity_id"].get<std::string>();
      for (const char* k : {"identity_id", "track_id", "animal_id"}) r[k] = id;
    }
    out.push_back({"flat, padded ids", flat, ""});
  }
  {
    // A repeated key, which only the whole-text reading resolves (the last wins).
    const Value doc = wide_document();
    std::string text = ia::document_text(doc);
    text.insert(1, "\n  \"recordingId\": \"first\",");
    out.push_back({"repeated key", doc, text});
  }
  return out;
}

}  // namespace

TEST(IdentityAuditFiles, CorrectedTrackWrittenInPiecesIsTheWholeDocumentsText) {
  zt::TempDir dir;
  for (const auto& c : cases()) {
    const auto track = dir / "V7.track";
    const std::string text = c.text.empty() ? ia::document_text(c.doc) : c.text;
    zt::write_text(track, text);
    const Value read = zorvela::json::loads(text);
    const Value suggested = ia::build_identity_correction_ledger(c.doc);
    ASSERT_GE(suggested["operations"].size(), 1u) << c.name;
    for (const Value& ledger : {suggested, approved(suggested, false), approved(suggested, true)}) {
      const auto ledger_path = dir / "ledger.json";
      zt::write_text(ledger_path, ia::document_text(ledger));
      const auto out = dir / "out" / "V7.corrected.track";
      const auto report_path = dir / "out" / "apply.json";
      const Value report = ia::apply_identity_correction_ledger_file(track.string(), ledger_path.string(), out.string(),
                                                                     report_path.string());
      const auto [corrected, expected_report] = ia::apply_identity_correction_ledger(read, ledger);
      EXPECT_EQ(without_times(zt::read_text(out)), without_times(ia::document_text(corrected))) << c.name;
      EXPECT_EQ(without_times(ia::document_text(report)), without_times(ia::document_text(expected_report))) << c.name;
      EXPECT_EQ(without_times(zt::read_text(report_path)), without_times(ia::document_text(report))) << c.name;
    }
    for (const auto& e : stdfs::directory_iterator(dir / "out"))
      EXPECT_EQ(e.path().filename().string().find(".partial"), std::string::npos) << e.path();
  }
}

// Under a tight cap on memory, applying corrections either succeeds or ends
// in the audit's own error, never in an abort, and leaves no output behind.
TEST(IdentityAuditFiles, RunningOutOfMemoryEndsInAClearError) {
  zt::TempDir dir;
  const auto track = dir / "long.track";
  const auto ledger_path = dir / "ledger.json";
  const auto expected_path = dir / "expected.txt";
  // Made in a child of its own, so that this process, whose address space
  // the caps are measured from, never holds the documents.
  std::fflush(nullptr);
  const pid_t maker = fork();
  ASSERT_GE(maker, 0);
  if (maker == 0) {
    const Value doc = wide_document(4, 1200, 40);
    zt::write_text(track, ia::document_text(doc));
    const Value ledger = approved(ia::build_identity_correction_ledger(doc), true);
    zt::write_text(ledger_path, ia::document_text(ledger));
    zt::write_text(expected_path,
                   without_times(ia::document_text(ia::apply_identity_correction_ledger(doc, ledger).first)));
    _exit(0);
  }
  int made = 0;
  ASSERT_EQ(waitpid(maker, &made, 0), maker);
  ASSERT_TRUE(WIFEXITED(made) && WEXITSTATUS(made) == 0);
  const std::string expected = zt::read_text(expected_path);

  auto address_space = [] {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  };
  int succeeded = 0, refused = 0;
  for (const std::uint64_t extra_mb : {1, 2, 4, 8, 16, 24, 32, 48, 64, 1024}) {
    const auto out = dir / ("out-" + std::to_string(extra_mb)) / "corrected.track";
    stdfs::create_directories(out.parent_path());
    const auto message_path = out.parent_path() / "message.txt";
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const rlim_t cap = address_space() + (extra_mb << 20);
      rlimit limit{cap, cap};
      setrlimit(RLIMIT_AS, &limit);
      int code = 0;
      std::string message;
      try {
        ia::apply_identity_correction_ledger_file(track.string(), ledger_path.string(), out.string());
      } catch (const ia::FileError& e) {
        code = 3;
        message = e.what();
      } catch (const std::exception& e) {
        code = 4;
        message = e.what();
      }
      setrlimit(RLIMIT_AS, &(limit = {RLIM_INFINITY, RLIM_INFINITY}));
      std::ofstream(message_path) << message;
      _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    const std::string message = stdfs::exists(message_path) ? zt::read_text(message_path) : std::string();
    ASSERT_TRUE(WIFEXITED(status)) << extra_mb << " MB more: ended by signal " << WTERMSIG(status);
    const int code = WEXITSTATUS(status);
    EXPECT_TRUE(code == 0 || code == 3) << extra_mb << " MB more: " << code << " " << message;
    if (code == 0) {
      ++succeeded;
      EXPECT_EQ(without_times(zt::read_text(out)), expected) << extra_mb;
    } else {
      refused += message.find("too large to read in the memory") != std::string::npos;
      EXPECT_FALSE(stdfs::exists(out)) << extra_mb;
    }
    for (const auto& e : stdfs::directory_iterator(out.parent_path()))
      EXPECT_EQ(e.path().filename().string().find(".partial"), std::string::npos) << e.path();
    if (extra_mb == 1024) {
      EXPECT_EQ(code, 0) << message;
    }
  }
  EXPECT_GE(succeeded, 1);
  EXPECT_GE(refused, 1);
}
