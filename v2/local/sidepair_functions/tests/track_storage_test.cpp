#include <gtest/gtest.h>

#include <sstream>

#include <cmath>
#include <filesystem>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/py_error.h"
#include "sidepair_functions/path_math.h"
#include "sidepair_functions/track_storage.h"
#include "testing/support.h"

namespace zt = zorvela::testing;
namespace sp = zorvela::sidepair;
namespace stdfs = std::filesystem;
using zorvela::pyrepr::Value;

namespace {

std::size_t lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Runs each test inside its own working folder, as the trackers resolve "tracks" there.
class TrackStorageRun : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = stdfs::current_path();
    stdfs::current_path(dir_.path());
    sp::TrackStorage::path_tracks = "tracks";
  }
  void TearDown() override { stdfs::current_path(old_); }

  zt::TempDir dir_;
  stdfs::path old_;
};

Value num_row(int i) { return Value::dict({{"num", i}}); }

}  // namespace

TEST(TrackRowFormat, BatchTextMatchesPythonReprOfTheRecords) {
  // Rows and the same rows as Python literals; the batch is repr(list of repr(row)) without brackets, plus ",".
  const std::vector<std::pair<Value, std::string>> rows = {
      {Value::dict({{"num", 1}, {"x", 101.5}, {"ok", true}, {"shape", Value::list({320, 320})}}),
       "{'num': 1, 'x': 101.5, 'ok': True, 'shape': [320, 320]}"},
      {Value::dict({{"comment", "say \"hi\""}, {"poza", "it's"}}), "{'comment': 'say \"hi\"', 'poza': \"it's\"}"},
      {Value::dict({{"name", "рыба\tхвост\n"}, {"nb", "a\u00a0b"}, {"bs", "c:\\tracks"}}),
       "{'name': 'рыба\\tхвост\\n', 'nb': 'a\\xa0b', 'bs': 'c:\\\\tracks'}"},
      {Value::dict(
           {{"v", std::nan("")}, {"big", 1.5e16}, {"small", 1e-05}, {"none", Value()}, {"t", Value::tuple({5})}}),
       "{'v': float('nan'), 'big': 1.5e+16, 'small': 1e-05, 'none': None, 't': (5,)}"},
      {Value::dict({{"only_dq", "\""}}), "{'only_dq': '\"'}"},
  };
  std::vector<std::string> texts;
  std::string python = "repr([repr(r) for r in [";
  for (const auto& [row, literal] : rows) {
    texts.push_back(zorvela::pyrepr::repr(row));
    python += literal + ",";
  }
  python += "]])[1:-1] + ','";
  EXPECT_EQ(sp::serialize_track_records(texts), zt::python_print(python));
  EXPECT_EQ(sp::serialize_track_records({}), "");
}

TEST(TrackRowFormat, ExampleRecordWithNumpyWrapper) {
  Value row = Value::dict({{"num", 7},
                           {"x", Value::np_float(101.5)},
                           {"y", 40.25},
                           {"kinematics_valid", true},
                           {"detector_input_shape", Value::list({320, 320})},
                           {"poza", "shadow"}});
  EXPECT_EQ(sp::serialize_track_records({zorvela::pyrepr::repr(row)}),
            "\"{'num': 7, 'x': np.float64(101.5), 'y': 40.25, 'kinematics_valid': True, "
            "'detector_input_shape': [320, 320], 'poza': 'shadow'}\",");
}

TEST_F(TrackStorageRun, ThirteenRowsPublishAsTheTwoLineExample) {
  std::string ident = sp::prepare_storage("local", sp::TrackStorage::path_tracks, "vid-1", "p1", "v1");
  EXPECT_EQ(ident, "vid-1");
  sp::TrackStorage s(ident, "p1", "v1");
  for (int i = 1; i <= 10; ++i) s.track_storage_add(num_row(i));
  EXPECT_EQ(zt::read_text("tracks/p1/v1.track.partial"), "");  // ten rows write nothing
  s.track_storage_add(num_row(11));
  EXPECT_TRUE(s.track_coords_frame.empty());
  EXPECT_EQ(lines(zt::read_text("tracks/p1/v1.track.partial")), 1u);
  s.track_storage_add(num_row(12));
  s.track_storage_add(num_row(13));
  EXPECT_FALSE(stdfs::exists("tracks/p1/v1.track"));
  EXPECT_EQ(s.publish(), "tracks/p1/v1.track");
  EXPECT_TRUE(s.published);
  EXPECT_FALSE(stdfs::exists("tracks/p1/v1.track.partial"));
  EXPECT_EQ(zt::read_text("tracks/p1/v1.track"),
            "\"{'num': 1}\", \"{'num': 2}\", \"{'num': 3}\", \"{'num': 4}\", \"{'num': 5}\", \"{'num': 6}\", "
            "\"{'num': 7}\", \"{'num': 8}\", \"{'num': 9}\", \"{'num': 10}\", \"{'num': 11}\",\n"
            "\"{'num': 12}\", \"{'num': 13}\",\n");
  // Nothing left to publish: none, and published stays true.
  EXPECT_EQ(s.publish(), std::nullopt);
  EXPECT_TRUE(s.published);
}

TEST_F(TrackStorageRun, FlushAndPublishEdges) {
  sp::TrackStorage s("12-a-b");
  EXPECT_EQ(s.final_path_track, "tracks/12/12-a-b.track");
  s.flush();
  EXPECT_FALSE(stdfs::exists("tracks"));  // an empty buffer touches nothing
  EXPECT_EQ(s.publish(), std::nullopt);
  EXPECT_FALSE(s.published);

  for (int i = 0; i < 22; ++i) s.track_storage_add(num_row(i));
  EXPECT_EQ(lines(zt::read_text(s.full_path_track)), 2u);

  // A prepared run with no rows publishes an empty file; an older final track is replaced.
  stdfs::create_directories("tracks/p");
  zt::write_text("tracks/p/v.track", "old\n");
  sp::prepare_storage("local", "tracks", "id", "p", "v");
  EXPECT_EQ(zt::read_text("tracks/p/v.track"), "old\n");
  sp::TrackStorage empty("id", "p", "v");
  EXPECT_EQ(empty.publish(), "tracks/p/v.track");
  EXPECT_EQ(zt::read_text("tracks/p/v.track"), "");
}

TEST_F(TrackStorageRun, PathLayoutsAndPrintedLines) {
  struct Row {
    std::string ident;
    std::optional<std::string> project, video;
    std::string path, line;
  };
  const Row rows[] = {
      {"run-1", "p1", "v1", "tracks/p1/v1.track", "[TrackStorage] Using v2 path format: tracks/p1/v1.track\n"},
      {"run-1", "p1", "", "tracks/run/run-1.track", "[TrackStorage] Using v1 path format: tracks/run/run-1.track\n"},
      {"run-1", "p1", std::nullopt, "tracks/run/run-1.track",
       "[TrackStorage] Using v1 path format: tracks/run/run-1.track\n"},
      {"solo", std::nullopt, std::nullopt, "tracks/solo/solo.track",
       "[TrackStorage] Using v1 path format: tracks/solo/solo.track\n"},
  };
  for (const auto& r : rows) {
    ::testing::internal::CaptureStdout();
    sp::TrackStorage s(r.ident, r.project, r.video);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), r.line);
    EXPECT_EQ(s.final_path_track, r.path);
    EXPECT_EQ(s.full_path_track, r.path + ".partial");
  }
}

TEST_F(TrackStorageRun, IdsThatWouldLeaveTheTracksFolderAreRefused) {
  const std::vector<std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>> bad = {
      {"ok", "..", "v"}, {"ok", "p", "../../escape"}, {"ok", "/abs", "v"}, {"../up", std::nullopt, std::nullopt},
      {"a/b", "p", ""},
  };
  for (const auto& [ident, project, video] : bad) {
    EXPECT_THROW(sp::TrackStorage(ident, project, video), std::invalid_argument) << ident;
    EXPECT_THROW(sp::prepare_storage("local", "tracks", ident, project, video), std::invalid_argument) << ident;
  }
  EXPECT_FALSE(stdfs::exists("tracks"));
}

TEST_F(TrackStorageRun, PrepareStorageStartsAFreshWorkingFile) {
  stdfs::create_directories("tracks/p1");
  zt::write_text("tracks/p1/v1.track.partial", "\"{'num': 1}\",\n");
  zt::write_text("tracks/p1/v1.track", "published\n");
  zt::write_text("tracks/p1/v1.data", "stale");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(sp::prepare_storage("local", "tracks", "vid", "p1", "v1"), "vid");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[prepare_storage] Using v2 format: tracks/p1/v1.track\n");
  EXPECT_EQ(zt::read_text("tracks/p1/v1.track.partial"), "");
  EXPECT_EQ(zt::read_text("tracks/p1/v1.track"), "published\n");
  EXPECT_EQ(zt::read_text("tracks/p1/v1.data"), "local");

  sp::prepare_storage("local", "tracks", "12-a-b");
  EXPECT_TRUE(stdfs::exists("tracks/12/12-a-b.data"));
  EXPECT_TRUE(stdfs::exists("tracks/12/12-a-b.track.partial"));

  zt::write_text("tracks/blocked", "a file where the folder should be");
  EXPECT_THROW(sp::prepare_storage("local", "tracks/blocked", "vid", "p", "v"), std::exception);
}

TEST_F(TrackStorageRun, FailedOpenKeepsRowsForOneLaterBatch) {
  sp::TrackStorage s("r", "p", "v");
  stdfs::create_directories(s.full_path_track);  // a folder in the way: open fails
  for (int i = 1; i <= 10; ++i) s.track_storage_add(num_row(i));
  EXPECT_THROW(s.track_storage_add(num_row(11)), std::exception);
  EXPECT_EQ(s.track_coords_frame.size(), 11u);
  stdfs::remove(s.full_path_track);
  s.track_storage_add(num_row(12));
  EXPECT_TRUE(s.track_coords_frame.empty());
  std::string text = zt::read_text(s.full_path_track);
  EXPECT_EQ(lines(text), 1u);
  EXPECT_EQ(zorvela::pyrepr::parse_sequence(text).size(), 12u);
}

TEST_F(TrackStorageRun, WriteCutShortLeavesNoTornBatch) {
  // The file-size limit stops the write midway; the working file must be cut
  // back to its last whole batch, and the retry must not repeat rows.
  sp::TrackStorage s("r", "p", "v");
  for (int i = 1; i <= 11; ++i) s.track_storage_add(num_row(i));
  const std::string first = zt::read_text(s.full_path_track);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{static_cast<rlim_t>(first.size() + 40), RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &lim);
    int code = 0;
    try {
      for (int i = 12; i <= 22; ++i) s.track_storage_add(num_row(i));
      code = 2;  // the write should have failed
    } catch (const std::exception&) {
      if (s.track_coords_frame.size() != 11) code = 3;
    }
    if (zt::read_text(s.full_path_track) != first) code = 4;
    _exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(zt::read_text(s.full_path_track), first);
}

TEST_F(TrackStorageRun, TailKeepsValidPositionsOnly) {
  sp::TrackStorage s("r");
  s.track_storage_add(Value::dict({{"raw_x", Value()}, {"x", 5.0}, {"y", 1.0}, {"kinematics_valid", true}}));
  s.track_storage_add(Value::dict({{"x", 5.0}, {"y", 1.0}}));
  s.track_storage_add(Value::dict({{"x", 5.0}, {"y", 1.0}, {"kinematics_valid", 0}}));
  s.track_storage_add(Value::dict({{"raw_x", 7.5}, {"x", 5.0}, {"y", std::nan("")}, {"kinematics_valid", "yes"}}));
  ASSERT_EQ(s.track_coords_tail.size(), 1u);
  EXPECT_EQ(s.track_coords_tail[0].first.as_double(), 7.5);
  EXPECT_TRUE(std::isnan(s.track_coords_tail[0].second.as_double()));
  EXPECT_THROW(s.track_storage_add(Value::list({1})), std::invalid_argument);
  EXPECT_EQ(s.track_coords_frame.size(), 4u);

  s.tail_storage_clear();
  for (int i = 0; i < 100; ++i) s.track_coords_tail.emplace_back(Value(i), Value(i));
  auto tail = s.track_storage_get_tail();
  ASSERT_EQ(tail.size(), 40u);
  EXPECT_EQ(tail.front().first.as_int(), 60);
  s.track_storage_clear();
  EXPECT_TRUE(s.track_coords_frame.empty());
  EXPECT_EQ(s.track_coords_tail.size(), 100u);
}

TEST(TailPoints, TrailingMeansAsWholeNumberTexts) {
  sp::TrackStorage s("r");
  auto fill = [&](const std::vector<std::pair<Value, Value>>& pairs) { s.track_coords_tail = pairs; };
  std::vector<std::pair<Value, Value>> ten(10, {Value(5), Value(5)});
  fill(ten);
  EXPECT_TRUE(sp::get_tail_points(s).first.empty());

  std::vector<std::pair<Value, Value>> eleven;
  for (int i = 1; i <= 11; ++i) eleven.emplace_back(Value(3 * i), Value(100));
  fill(eleven);
  auto [xs, ys] = sp::get_tail_points(s);
  EXPECT_EQ(xs, (std::vector<std::string>{"6", "9", "12", "15", "18", "21", "24", "27", "30"}));
  EXPECT_EQ(ys, std::vector<std::string>(9, "100"));

  // Numeric texts read like numbers; a non-positive mean adds nothing, 0.5 gives "0".
  std::vector<std::pair<Value, Value>> mixed(11, {Value("0.5"), Value(0)});
  mixed[0] = {Value(-1.0), Value(0.0)};
  fill(mixed);
  auto [mx, my] = sp::get_tail_points(s);
  EXPECT_EQ(mx, std::vector<std::string>(8, "0"));
  EXPECT_TRUE(my.empty());

  std::vector<std::pair<Value, Value>> many;
  for (int i = 0; i < 60; ++i) many.emplace_back(Value(i + 1), Value(i + 1));
  fill(many);
  EXPECT_EQ(sp::get_tail_points(s).first.size(), 38u);

  fill(std::vector<std::pair<Value, Value>>(11, {Value("x"), Value(1)}));
  EXPECT_THROW(sp::get_tail_points(s), std::invalid_argument);

  // Means past the 64-bit range keep all their digits; an infinite one fails as int() does.
  fill(std::vector<std::pair<Value, Value>>(11, {Value(3e19), Value(-2.5e20)}));
  auto [bx, by] = sp::get_tail_points(s);
  EXPECT_EQ(bx, std::vector<std::string>(9, "30000000000000000000"));
  EXPECT_TRUE(by.empty());
  fill(std::vector<std::pair<Value, Value>>(11, {Value(1), Value("1e400")}));
  try {
    sp::get_tail_points(s);
    ADD_FAILURE() << "an infinite mean gave texts";
  } catch (const zorvela::pyerr::Error& e) {
    EXPECT_EQ(e.kind(), "OverflowError");
  }
}

// From Python the tail comes through the storage's own accessor, whatever
// the storage is; one without it fails with the attribute's error.
TEST(TailPoints, FromPythonThroughTheStoragesAccessor) {
  auto r = zt::run_python(R"(
import sidepair_functions as sf
class Sub(sf.TrackStorage):
    def track_storage_get_tail(self):
        return [(3 * (i + 1), "100") for i in range(11)]
class Plain:
    def track_storage_get_tail(self):
        return [[0.5, -1]] * 11
print(sf.get_tail_points(Sub("r")))
print(sf.get_tail_points(Plain()))
try:
    sf.get_tail_points(object())
except AttributeError as e:
    print("AttributeError", "track_storage_get_tail" in str(e))
)");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The storage announces its path format on construction; the texts follow.
  EXPECT_NE(
      r.out.find(
          "(['6', '9', '12', '15', '18', '21', '24', '27', '30'], ['100', '100', '100', '100', '100', '100', '100', "
          "'100', '100'])\n(['0', '0', '0', '0', '0', '0', '0', '0', '0'], [])\nAttributeError True\n"),
      std::string::npos)
      << r.out;
}

// A file in the way of the run's folder fails as os.makedirs would fail on it.
TEST(PythonModule, PrepareStorageBlockedFolderIsTheInterpretersOSError) {
  zt::TempDir dir;
  auto r = zt::run_python(R"(
import os
import sidepair_functions as sf
open("file", "w").close()
os.makedirs("tracks")
open("tracks/p", "w").close()
for root, project in [("tracks", "p"), ("file", "p"), ("file/deeper", "p")]:
    try:
        os.makedirs(root + "/" + project)
    except OSError as e:
        expected = (type(e).__name__, e.errno, str(e))
    try:
        sf.prepare_storage("local", root, "vid", project, "v")
        print("ran")
    except OSError as e:
        print((type(e).__name__, e.errno, str(e)) == expected, type(e).__name__)
)",
                          {}, {}, dir.str());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "True FileExistsError\nTrue NotADirectoryError\nTrue NotADirectoryError\n");
}

// The library's logger is the logging facility's, from the run logbook; the
// library's own C++ records land in the same run log.
TEST(PythonModule, LoggerIsTheLoggingFacilitysAndSharesTheRunLog) {
  zt::TempDir dir;
  zt::write_text(dir / "rec_imgs", "a file where the image folder goes");
  auto r = zt::run_python(R"(
import logging, numpy as np
import sidepair_functions as sf
print(type(sf.logger).__name__, sf.logger is logging.getLogger("sidepair_functions"), sf.logger.level)
def step():
    sf.logger.error("from python %d", 7)
step()
sf.DATASET_CAPTURE = True
sf.save_image(np.zeros((4, 4, 3), np.uint8), "SENT_IMAGE_FISH_1", {"name": "n", "accuracy": 90}, 3, "i")
)",
                          {}, {{"ZORVELA_LOG_PATH", (dir / "run.log").string()}}, dir.str());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Logger True 20\n")) << r.out;
  std::vector<std::string> lines;
  std::istringstream in(zt::read_text(dir / "run.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line.size() > 26 ? line.substr(26) : line);
  ASSERT_EQ(lines.size(), 2u) << r.err;
  EXPECT_EQ(lines[0], "[ERROR] - sidepair_functions - (<string>).step(6) - from python 7");
  EXPECT_TRUE(lines[1].starts_with("[ERROR] - sidepair_functions - (classify.cpp).save_image(")) << lines[1];
}

TEST(PythonModule, TrackStoragePublishesOnlyAfterANormalEnd) {
  zt::TempDir dir;
  auto r = zt::run_python(
      "import sidepair_functions as sf\n"
      "import numpy as np\n"
      "def run(video, finish):\n"
      "    ident = sf.prepare_storage('local', sf.TrackStorage.path_tracks, 'run-' + video, project_id='proj', "
      "video_id=video)\n"
      "    s = sf.TrackStorage(ident, project_id='proj', video_id=video)\n"
      "    for i in range(1, 14):\n"
      "        s.track_storage_add({'num': i})\n"
      "    s.flush()\n"
      "    return s.publish() if finish else s.full_path_track\n"
      "print(run('done', True))\n"
      "print(run('stopped', False))\n"
      "s = sf.TrackStorage('x')\n"
      "s.track_storage_add({'num': 7, 'x': np.float64(101.5), 'y': 40.25, 'kinematics_valid': True,\n"
      "                     'detector_input_shape': [320, 320], 'poza': 'shadow'})\n"
      "print(sf.serialize_track_records(s.track_coords_frame))\n"
      "print(s.track_storage_get_tail())\n"
      "try:\n"
      "    sf.TrackStorage('x', project_id='..', video_id='v')\n"
      "except ValueError as e:\n"
      "    print('refused')\n"
      "print('classes of', sf.TrackStorage.__module__, sf.KalmanFilter.__module__, repr(sf.TrackStorage))\n",
      {}, {}, dir.str());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(zt::read_text(dir / "tracks/proj/done.track"),
            "\"{'num': 1}\", \"{'num': 2}\", \"{'num': 3}\", \"{'num': 4}\", \"{'num': 5}\", \"{'num': 6}\", "
            "\"{'num': 7}\", \"{'num': 8}\", \"{'num': 9}\", \"{'num': 10}\", \"{'num': 11}\",\n"
            "\"{'num': 12}\", \"{'num': 13}\",\n");
  EXPECT_FALSE(stdfs::exists(dir / "tracks/proj/stopped.track"));
  EXPECT_EQ(lines(zt::read_text(dir / "tracks/proj/stopped.track.partial")), 2u);
  EXPECT_NE(r.out.find("tracks/proj/done.track\n"), std::string::npos);
  EXPECT_NE(r.out.find("\"{'num': 7, 'x': np.float64(101.5), 'y': 40.25, 'kinematics_valid': True, "
                       "'detector_input_shape': [320, 320], 'poza': 'shadow'}\",\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("[(101.5, 40.25)]"), std::string::npos);
  EXPECT_NE(r.out.find("refused"), std::string::npos);
  // The classes name their own module.
  EXPECT_NE(r.out.find("classes of sidepair_functions sidepair_functions <class 'sidepair_functions.TrackStorage'>\n"),
            std::string::npos)
      << r.out;
}

// The storage's lists are its own Python lists: read twice they are the same
// object, a change made in place is the storage's, an assigned one is used
// from then on, and a clear puts a new empty list in its place.
TEST(PythonModule, TrackStorageFieldsAreItsOwnLists) {
  zt::TempDir dir;
  auto r = zt::run_python(R"(
import sidepair_functions as sf
s = sf.TrackStorage('r-1')
# a row kept before the first read is in the lists read afterwards
s.track_storage_add({'num': 1, 'x': 1.5, 'y': 2.5, 'kinematics_valid': True})
frame, tail = s.track_coords_frame, s.track_coords_tail
print(type(frame).__name__, frame is s.track_coords_frame, tail is s.track_coords_tail)
frame.append("{'num': 'mine'}")
tail.append((7, 8))
got = s.track_storage_get_tail()
print(frame, got, got is tail)
for i in range(2, 11):
    s.track_storage_add({'num': i})
print(len(frame), len(s.track_coords_frame), frame is s.track_coords_frame)
s.tail_storage_clear()
print(tail, s.track_coords_tail, tail is s.track_coords_tail)
mine = ["{'num': 'given'}"]
s.track_coords_frame = mine
s.track_coords_tail = [(1, 2)] * 50
print(s.track_coords_frame is mine, len(s.track_storage_get_tail()))
s.full_path_track = 'other.partial'
s.flush()
print(s.track_coords_frame is mine, mine)
s.published, s.ident, s.project_id = True, 'z', 'p'
print(s.published, s.ident, s.project_id)
)",
                          {}, {}, dir.str());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "[TrackStorage] Using v1 path format: tracks/r/r-1.track\n"
            "list True True\n"
            "[\"{'num': 1, 'x': 1.5, 'y': 2.5, 'kinematics_valid': True}\", \"{'num': 'mine'}\"] "
            "[(1.5, 2.5), (7, 8)] False\n"
            // the row added by hand makes the tenth add the eleventh row
            "11 0 False\n"
            "[(1.5, 2.5), (7, 8)] [] False\n"
            "True 40\n"
            "False [\"{'num': 'given'}\"]\n"
            "True z p\n");
  const std::string first = zt::read_text(dir / "tracks/r/r-1.track.partial");
  EXPECT_NE(first.find("\"{'num': 'mine'}\", \"{'num': 2}\""), std::string::npos) << first;
  EXPECT_EQ(zt::read_text(dir / "other.partial"), "\"{'num': 'given'}\",\n");
}

TEST(PythonModule, ClassifierCallAndPerCropProcessing) {
  zt::TempDir dir;
  auto r = zt::run_python(
      "import numpy as np\n"
      "import sidepair_functions as sf\n"
      "calls = []\n"
      "def model(batch, training=True):\n"
      "    calls.append((batch.shape, training))\n"
      "    s = np.zeros((1, 11), dtype=np.float32); s[0, 5] = 4.0\n"
      "    return s\n"
      "print(sf.class_names)\n"
      "sf.set_class_names('zorvela_fish_LR_74000.keras')\n"
      "print(len(sf.class_names), sf.class_names[5])\n"
      "sf.set_class_names('\\ud800zorvela_fish_LR_37000.keras')\n"
      "print('after a lone surrogate', len(sf.class_names))\n"
      "crop = np.full((50, 80, 3), 120, np.uint8)\n"
      "req = {'num': 3, 'x': 100, 'y': 200, 'w': 80, 'h': 50, 'save': '0', 'detector': 'counturs',\n"
      "       'command': 'SENT_IMAGE_FISH_v3'}\n"
      "res = sf.raw_processing_local(model, crop, req, sf.TrackStorage('r1'))\n"
      "print(calls)\n"
      "print(list(res.keys()), res['name'], res['cx'], res['x_frame'], res['yoloff'], type(res['accuracy']).__name__)\n"
      "print(sf.resizeAndPad(crop, (180, 180), 30).shape, sf.img_counturs_draw(crop, None))\n"
      "print(sf.mypredict(lambda b, training: np.zeros((1, 11)), crop))\n"
      "seen = []\n"
      "def looking(b, training):\n"
      "    seen.append((b.shape, str(b.dtype), b[0].base is img or b.base is img))\n"
      "    return np.zeros((1, 11), np.float32)\n"
      "for img in (np.zeros((5, 4, 3), np.int64), np.zeros((5, 4, 3, 2), np.float16), np.zeros((6, 6), bool)):\n"
      "    sf.mypredict(looking, img)\n"
      "print('seen', seen)\n"
      "# Output the model gives that holds no numbers falls back; a failing call raises.\n"
      "for out in ('nonsense', [[1, 'x']], object()):\n"
      "    print('unreadable', sf.mypredict(lambda b, training, out=out: out, crop))\n"
      "def failing(b, training):\n"
      "    raise KeyError('model')\n"
      "try:\n"
      "    sf.mypredict(failing, crop)\n"
      "except KeyError as e:\n"
      "    print('raised', repr(e))\n"
      "for call in (lambda: sf.resizeAndPad(np.zeros((0, 10), np.uint8), (180, 180)),\n"
      "             lambda: sf.img_frame_counturs_test(0, 0, 180, 90, 10, 10)):\n"
      "    try:\n"
      "        call()\n"
      "    except ZeroDivisionError as e:\n"
      "        print('ZeroDivisionError', e)\n",
      {}, {}, dir.str());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("['nothing']\n11 fish_light_2right\nafter a lone surrogate 11\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[((1, 180, 180, 3), False)]\n"), std::string::npos) << r.out;
  EXPECT_NE(
      r.out.find(
          "['name', 'accuracy', 'cx', 'cy', 'x_frame', 'y_frame', 'yoloff'] fish_light_2right 40.0 140.0 0 str\n"),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("(180, 180, 3) (0, 40.0, 25.0)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("{'name': 'back_1', 'accuracy': '9.090909'}"), std::string::npos) << r.out;
  // The caller's own image, whatever its element type and shape, with a batch axis in front.
  EXPECT_NE(r.out.find("seen [((1, 5, 4, 3), 'int64', True), ((1, 5, 4, 3, 2), 'float16', True), "
                       "((1, 6, 6), 'bool', True)]\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("unreadable {'name': 'none', 'accuracy': 0}\n"
                       "unreadable {'name': 'none', 'accuracy': 0}\nunreadable {'name': 'none', 'accuracy': 0}\n"
                       "raised KeyError('model')\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("ZeroDivisionError float division by zero\nZeroDivisionError float division by zero\n"),
            std::string::npos)
      << r.out;
}

// The flags are the module's names: a caller's assignment is read at the
// next call, by trace and by the library's own trace lines.
TEST(PythonModule, FlagsAreReadWhenTraceIsCalled) {
  zt::TempDir dir;
  auto r = zt::run_python(
      "import sidepair_functions as sf\n"
      "sf.trace('off')\n"
      "sf.TRACKER_TRACE = True\n"
      "sf.trace('on', 1)\n"
      "s = sf.TrackStorage('r1')\n"
      "s.track_storage_add({'num': 1})\n"
      "sf.TRACKER_TRACE = 0\n"
      "sf.trace('off again')\n"
      "s.track_storage_add({'num': 2})\n"
      "print(sf.TRACKER_TRACE, sf.DATASET_CAPTURE, 'TRACKER_TRACE' in dir(sf))\n"
      "sf.DATASET_CAPTURE = True\n"
      "from sidepair_functions import DATASET_CAPTURE\n"
      "print(DATASET_CAPTURE)\n",
      {}, {{"ZORVELA_TRACKER_TRACE", ""}, {"ZORVELA_DATASET_CAPTURE", ""}}, dir.str());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "on 1\n[TrackStorage] Using v1 path format: tracks/r1/r1.track\nхранилище: tracks/r1/r1.track.partial\n"
            "False False True\nTrue\n");
}

TEST(PythonModule, KalmanFilterShowsItsMatrices) {
  auto r = zt::run_python(
      "import sidepair_functions as sf\n"
      "import numpy as np\n"
      "k = sf.KalmanFilter(0.5, '2', 99)\n"
      "print(k.Q.tolist(), k.R.tolist(), k.H.tolist(), k.P.tolist(), k.x.tolist())\n"
      "k.process_measurement(np.array([[10.0], [20.0]]))\n"
      "print(k.Q.tolist(), k.R.tolist(), k.H.tolist())\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "[[0.5, 0.0], [0.0, 0.5]] [[2.0, 0.0], [0.0, 2.0]] [[1.0, 0.0], [0.0, 1.0]] [[1.0, 0.0], [0.0, 1.0]] "
            "[[0.0], [0.0]]\n"
            "[[0.5, 0.0], [0.0, 0.5]] [[2.0, 0.0], [0.0, 2.0]] [[1.0, 0.0], [0.0, 1.0]]\n");
}

// The matrices are the filter's own arrays: the same object on every read
// until a step stores a new one, and what a caller writes into them or sets
// in their place is what the next step works with.
TEST(PythonModule, KalmanFilterFieldsAreItsOwnArrays) {
  auto r = zt::run_python(
      "import sidepair_functions as sf\n"
      "import numpy as np\n"
      "k = sf.KalmanFilter(1, 1, 0)\n"
      "print(all(getattr(k, n) is getattr(k, n) for n in 'xPQRH'))\n"
      "k.x[0, 0] = 3.0\n"
      "k.Q = np.zeros((2, 2))\n"
      "before = k.P\n"
      "k.predict()\n"
      "print(k.P.tolist(), k.P is before)\n"
      "k.P = 2 * np.eye(2)\n"
      "k.update(np.array([[6.0], [3.0]]))\n"
      "print([round(v, 4) for v in k.x.ravel().tolist()], [round(v, 4) for v in k.P.ravel().tolist()])\n"
      "k.x = [[0.0], [0.0]]\n"
      "k.process_measurement(np.array([[3.0], [3.0]]))\n"
      "print([round(v, 4) for v in k.x.ravel().tolist()], type(k.x).__name__)\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "True\n"
            "[[1.0, 0.0], [0.0, 1.0]] False\n"
            "[5.0, 2.0] [0.6667, 0.0, 0.0, 0.6667]\n"
            "[1.2, 1.2] ndarray\n");
}

// The measurement is the 2 x 1 column; a flat pair or a row is refused and
// leaves the estimate as it was.
TEST(PythonModule, KalmanFilterTakesOnlyAColumn) {
  auto r = zt::run_python(
      "import sidepair_functions as sf\n"
      "import numpy as np\n"
      "for z in ([10.0, 20.0], np.array([10.0, 20.0]), np.array([[10.0, 20.0]]), np.zeros((2, 2))):\n"
      "    for step in ('update', 'process_measurement'):\n"
      "        k = sf.KalmanFilter(1, 1, 0)\n"
      "        try:\n"
      "            getattr(k, step)(z)\n"
      "            print('taken', np.shape(z))\n"
      "        except ValueError as e:\n"
      "            print(step, e, k.x.tolist(), k.P.tolist())\n"
      "k = sf.KalmanFilter(1, 1, 0)\n"
      "k.process_measurement([[10.0], [20.0]])\n"
      "print([round(v, 4) for v in k.x.ravel().tolist()], k.x.shape)\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string refused;
  for (int i = 0; i < 4; ++i)
    refused +=
        "update measurement must be a 2 x 1 column [[0.0], [0.0]] [[1.0, 0.0], [0.0, 1.0]]\n"
        "process_measurement measurement must be a 2 x 1 column [[0.0], [0.0]] [[1.0, 0.0], [0.0, 1.0]]\n";
  EXPECT_EQ(r.out, refused + "[6.6667, 13.3333] (2, 1)\n");
}

// A singular innovation covariance is numpy's LinAlgError, from update and
// from process_measurement alike, and the estimate stays as it was.
TEST(PythonModule, KalmanFilterSingularIsNumpysLinAlgError) {
  auto r = zt::run_python(
      "import sidepair_functions as sf\n"
      "import numpy as np\n"
      "for step in ('update', 'process_measurement'):\n"
      "    k = sf.KalmanFilter(-1, 0, 0)\n"
      "    if step == 'update':\n"
      "        k.predict()\n"
      "    try:\n"
      "        getattr(k, step)(np.array([[1.0], [2.0]]))\n"
      "    except np.linalg.LinAlgError as e:\n"
      "        print(step, e, k.x.tolist(), k.P.tolist())\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "update Singular matrix [[0.0], [0.0]] [[0.0, 0.0], [0.0, 0.0]]\n"
            "process_measurement Singular matrix [[0.0], [0.0]] [[0.0, 0.0], [0.0, 0.0]]\n");
}

// A key the call needs and does not find is the interpreter's KeyError, with
// the key itself as its argument.
TEST(PythonModule, MissingKeysAreKeyErrors) {
  zt::TempDir dir;
  auto r = zt::run_python(
      "import numpy as np, sidepair_functions as sf\n"
      "sf.DATASET_CAPTURE = True\n"
      "try:\n"
      "    sf.save_image(np.zeros((4, 4, 3), np.uint8), 'SENT_IMAGE_FISH_v3', {'name': 'a'}, 1, 'id')\n"
      "except KeyError as e:\n"
      "    print(repr(e.args[0]), str(e))\n",
      {}, {}, dir.str());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "'accuracy' 'accuracy'\n");
}

// class_names is one module-level list among the public names, replaced by
// set_class_names.
TEST(PythonModule, ClassNamesIsTheModulesList) {
  auto r = zt::run_python(
      "import sidepair_functions as sf\n"
      "first = sf.class_names\n"
      "ns = {}\n"
      "exec('from sidepair_functions import *', ns)\n"
      "print(first is sf.class_names, first, 'class_names' in dir(sf), ns['class_names'] is first)\n"
      "sf.set_class_names('zorvela_fish_LR_74000.keras')\n"
      "print(sf.class_names is first, len(sf.class_names), sf.class_names is sf.class_names)\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "True ['nothing'] True True\nFalse 11 True\n");
}
