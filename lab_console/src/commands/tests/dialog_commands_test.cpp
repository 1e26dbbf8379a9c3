// The file dialog commands against a window whose dialogs answer from a list.
#include <gtest/gtest.h>

#include <deque>

#include "app/state.h"
#include "commands/dispatch.h"
#include "testing/support.h"

namespace zc = zorvela::commands;
namespace zj = zorvela::json;
namespace zt = zorvela::testing;

namespace {

using Kind = zc::FileDialogRequest::Kind;

// Plays the user's side of a file dialog: queued answers are handed out in order, and a queued
// nullopt stands for a cancel. Requests are recorded in shown, so a test can check what was asked,
// or that a refusal came before a dialog opened.
class DialogWindow : public zc::AppHandle {
 public:
  zorvela::app::AppState& state() override { return state_; }
  void emit(std::string_view, const std::string&) override {}
  std::optional<std::vector<std::string>> file_dialog(const zc::FileDialogRequest& r) override {
    // Recorded before the queue is looked at, so a dialog that ends in a cancel still counts as
    // shown.
    shown.push_back(r);
    // An empty queue acts as a cancel too, so a test that expects a cancel or no dialog at all
    // need not queue an answer.
    if (answers.empty()) return std::nullopt;
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
  std::deque<std::optional<std::vector<std::string>>> answers;
  std::vector<zc::FileDialogRequest> shown;

 private:
  zorvela::app::AppState state_;
};

// Runs one command through a fresh dispatcher that is given no task runner. The resolver writes
// into a local by reference and nothing waits for it, so this only suits commands that answer
// before dispatch_or_reject returns.
zc::Reply call(DialogWindow& app, const std::string& command, const zj::Value& payload) {
  zc::Dispatcher d(zc::build_command_table(), {});
  zc::Reply got;
  zc::Invoke inv;
  inv.command = command;
  inv.payload = payload;
  inv.app = &app;
  inv.resolver = [&](zc::Reply r) { got = std::move(r); };
  d.dispatch_or_reject(std::move(inv));
  return got;
}

// Folds a reply into one string for table tests. JSON text cannot begin with "!", so a failure is
// not mistaken for a result.
std::string outcome(const zc::Reply& r) { return r.ok ? r.json : "!" + r.error; }

TEST(PickJsonTextFile, AnswersTheTextOfOneSmallFile) {
  zt::TempDir dir;
  // 2097152 is 2 * 1024 * 1024 and is still accepted; over.json is one byte longer and is refused,
  // so the pair pins the limit as inclusive.
  zt::write_text(dir / "exact.json", std::string(2097152, ' '));
  zt::write_text(dir / "over.json", std::string(2097153, ' '));
  zt::write_text(dir / "notjson.json", "plain words");
  // The bytes FF and FE do not occur in UTF-8, so this file is small enough but is not text.
  zt::write_text(dir / "bad.json", std::string("\xff\xfe", 2));
  std::filesystem::create_directories(dir / "folder.json");
  struct Case {
    std::optional<std::vector<std::string>> answer;
    std::string expected;  // "!" and the failure text, or a prefix of the reply
  } cases[] = {
      {std::nullopt, "null"},
      {std::vector<std::string>{(dir / "notjson.json").string()},
       "{\"path\":" + zj::quote((dir / "notjson.json").string(), false) + ",\"content\":\"plain words\"}"},
      {std::vector<std::string>{(dir / "exact.json").string()}, "{\"path\":"},
      {std::vector<std::string>{(dir / "over.json").string()},
       "!The selected JSON file is invalid or larger than 2097152 bytes."},
      {std::vector<std::string>{(dir / "folder.json").string()},
       "!The selected JSON file is invalid or larger than 2097152 bytes."},
      {std::vector<std::string>{(dir / "missing.json").string()}, "!No such file or directory (os error 2)"},
      {std::vector<std::string>{"relative.json"}, "!Cannot resolve the selected file: "},
  };
  for (const auto& c : cases) {
    DialogWindow w;
    w.answers.push_back(c.answer);
    std::string got = outcome(call(w, "local_pick_json_text_file", {{"title", "Open scenario"}}));
    // Only as much of the reply as expected holds is compared. That spares spelling out the two
    // megabytes of exact.json and the end of the relative path's message.
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected);
    // One dialog is shown even in the cases that fail, because the file can only be judged once it
    // has been chosen.
    ASSERT_EQ(w.shown.size(), 1u);
    EXPECT_EQ(w.shown[0].kind, Kind::OpenOne);
    EXPECT_EQ(w.shown[0].title, "Open scenario");
    EXPECT_EQ(w.shown[0].filter_name, "JSON");
    EXPECT_EQ(w.shown[0].extensions, std::vector<std::string>{"json"});
  }
  DialogWindow w;
  w.answers.push_back(std::vector<std::string>{(dir / "bad.json").string()});
  EXPECT_FALSE(call(w, "local_pick_json_text_file", {{"title", "t"}}).ok);
  // An argument error comes before any dialog.
  DialogWindow none;
  // The title is missing from this empty object, and the empty shown list proves that arguments
  // are read first.
  EXPECT_FALSE(call(none, "local_pick_json_text_file", zj::Value::object()).ok);
  EXPECT_TRUE(none.shown.empty());
}

TEST(PickVideoFiles, AnswersPathsNamesAndSizesAndLeavesFoldersOut) {
  zt::TempDir dir;
  zt::write_text(dir / "a.avi", "12345");
  zt::write_text(dir / "рыба.mp4", "1");
  // The folder carries a video extension, so its name cannot be the reason it is left out.
  std::filesystem::create_directories(dir / "clips.mp4");
  DialogWindow w;
  // The answer is deliberately not in name order: the reply has to keep the order of the dialog,
  // with only the folder dropped from the middle.
  w.answers.push_back(
      std::vector<std::string>{(dir / "рыба.mp4").string(), (dir / "clips.mp4").string(), (dir / "a.avi").string()});
  auto r = call(w, "local_pick_video_files", {{"title", "Import videos"}});
  ASSERT_TRUE(r.ok) << r.error;
  zj::Value expected = zj::Value::array();
  expected.push_back({{"path", (dir / "рыба.mp4").string()}, {"filename", "рыба.mp4"}, {"size_bytes", 1}});
  expected.push_back({{"path", (dir / "a.avi").string()}, {"filename", "a.avi"}, {"size_bytes", 5}});
  EXPECT_EQ(zj::loads(r.json), expected);
  // The text starts with [{ at offsets 0 and 1, so offset 2 means that path is the first key.
  EXPECT_EQ(r.json.find("\"path\""), 2u);  // keys in their order
  ASSERT_EQ(w.shown.size(), 1u);
  EXPECT_EQ(w.shown[0].kind, Kind::OpenMany);
  EXPECT_EQ(w.shown[0].filter_name, "Video");
  EXPECT_EQ(w.shown[0].extensions.size(), 8u);

  DialogWindow cancel;
  // No answer is queued, so the dialog is cancelled. Picking many files then answers an empty
  // list, where picking one file answers null.
  EXPECT_EQ(outcome(call(cancel, "local_pick_video_files", {{"title", "t"}})), "[]");
  DialogWindow gone;
  // A file that does not exist fails the whole command, even though a.avi before it is fine. Only
  // folders are passed over quietly.
  gone.answers.push_back(std::vector<std::string>{(dir / "a.avi").string(), (dir / "gone.avi").string()});
  EXPECT_EQ(outcome(call(gone, "local_pick_video_files", {{"title", "t"}})), "!No such file or directory (os error 2)");
}

TEST(SaveTextFile, ChecksTheNameThenWritesTheChosenFile) {
  zt::TempDir dir;
  // Two refusals are told apart. A blank name, with Unicode spaces counted as blank, or a path
  // without a last name gets the filename text. A name without a listed extension gets the type
  // text: ".json" is all name and no extension, and "exports/" comes down to "exports". The
  // extension is matched without regard to case, as Report.CSV shows.
  struct Case {
    std::string proposed;
    std::string filter;  // empty: refused before the dialog
    std::string shown_name;
    std::string failure;
  } cases[] = {
      {"Report.CSV", "CSV", "Report.CSV", ""},
      {"exports/summary.md", "Markdown", "summary.md", ""},
      {"page.htm", "HTML", "page.htm", ""},
      {".json", "", "", "This export file type is not allowed."},
      {"report", "", "", "This export file type is not allowed."},
      {"report.exe", "", "", "This export file type is not allowed."},
      {"", "", "", "A safe export filename is required."},
      {"   ", "", "", "A safe export filename is required."},
      {"\u3000\u00a0", "", "", "A safe export filename is required."},
      // The last element of the path, as its parts give it: a trailing
      // separator or "." part does not hide the name, ".." is none.
      {"exports/report.csv/", "CSV", "report.csv", ""},
      {"exports/./notes.txt/.", "Text", "notes.txt", ""},
      {"exports/", "", "", "This export file type is not allowed."},
      {"exports/..", "", "", "A safe export filename is required."},
      {"/", "", "", "A safe export filename is required."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proposed);
    DialogWindow w;
    // The folder "out" is not made by the test, so the first accepted case also shows that saving
    // creates the parent folder. The chosen name differs from the proposed one: the text goes to
    // the path the dialog answered.
    auto target = dir / "out" / "saved.txt";
    w.answers.push_back(std::vector<std::string>{target.string()});
    auto r = call(w, "local_save_text_file",
                  {{"title", "Export"}, {"defaultFilename", c.proposed}, {"content", "a,b\n1,2\n"}});
    // In a refused case the queued answer stays unused, since the name is checked before the
    // dialog.
    if (c.filter.empty()) {
      EXPECT_EQ(outcome(r), "!" + c.failure);
      EXPECT_TRUE(w.shown.empty());
      continue;
    }
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.json, zj::quote(target.string(), false));
    EXPECT_EQ(zt::read_text(target), "a,b\n1,2\n");
    ASSERT_EQ(w.shown.size(), 1u);
    EXPECT_EQ(w.shown[0].kind, Kind::Save);
    EXPECT_EQ(w.shown[0].filter_name, c.filter);
    EXPECT_EQ(w.shown[0].proposed_name, c.shown_name);
  }
  // Replacing a file replaces it whole; a cancel answers null and writes nothing.
  auto target = dir / "whole.json";
  // The old text is far longer than the new one, so a write that left the old end in place would
  // show up in the comparison.
  zt::write_text(target, std::string(1000, 'x'));
  DialogWindow w;
  // Two answers for two calls: the first save writes to the target, the second meets the cancel.
  w.answers.push_back(std::vector<std::string>{target.string()});
  w.answers.push_back(std::nullopt);
  EXPECT_TRUE(call(w, "local_save_text_file", {{"title", "t"}, {"defaultFilename", "a.json"}, {"content", "{}"}}).ok);
  EXPECT_EQ(zt::read_text(target), "{}");
  EXPECT_EQ(
      outcome(call(w, "local_save_text_file", {{"title", "t"}, {"defaultFilename", "a.json"}, {"content", "[]"}})),
      "null");
  // Still the text of the first save, not the "[]" of the cancelled one.
  EXPECT_EQ(zt::read_text(target), "{}");
  // The size limit comes before the dialog.
  DialogWindow big;
  // 33554433 is 32 * 1024 * 1024 plus one, the smallest size that is refused.
  EXPECT_EQ(outcome(call(big, "local_save_text_file",
                         {{"title", "t"}, {"defaultFilename", "a.txt"}, {"content", std::string(33554433, 'a')}})),
            "!content too large (max 33554432 bytes)");
  EXPECT_TRUE(big.shown.empty());
}

}  // namespace
