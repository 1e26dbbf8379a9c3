/*
 * Tests reading zone points for a range of frames out of .track text files. The fixture writes
 * files under its own temporary directory, then asks either through the full command with JSON
 * arguments or through the per-track reader, and the answers are mostly compared by frame number.
 * Behind both sits a process-wide index cache looked up by file path, which outlives each test, so
 * cache checks must allow for entries left by others.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "records/track_overlay.h"
#include "testing/support.h"

namespace json = zorvela::json;
namespace rec = zorvela::records;
namespace zt = zorvela::testing;

namespace {

// Plain has bare numbers, NumpyCrlf wraps them in np.float64(...) and ends lines with CRLF, and
// Coord carries its position in coord_x and coord_y, with head_x set to nan.
enum class Form { Plain, NumpyCrlf, Coord };

// One row per frame from 0, in the legacy row form, opened by a "[" line.
std::string track_text(Form form, int frames) {
  std::string out = "[\n";
  for (int f = 0; f < frames; ++f) {
    std::string row;
    switch (form) {
      case Form::Plain:
        row = "{'num': " + std::to_string(f) + ", 'head_x': " + std::to_string(f) + ".5, 'head_y': 20, " +
              "'body_center_x': 1.25, 'body_center_y': 2, 'tail_x': 3, 'tail_y': 4}";
        break;
      case Form::NumpyCrlf:
        row = "{'num': np.float64(" + std::to_string(f) + ".0), 'head_x': np.float64(" + std::to_string(f) +
              ".5), 'head_y': np.float64(20.0), 'tail_x': np.float64(nan)}";
        break;
      case Form::Coord:
        row = "{'num': " + std::to_string(f) + ", 'coord_x': " + std::to_string(f) + ".5, 'coord_y': 20.0, " +
              "'head_x': nan}";
        break;
    }
    out += row + (f + 1 < frames ? "," : "") + (form == Form::NumpyCrlf ? "\r\n" : "\n");
  }
  return out + "]\n";
}

class OverlayTest : public ::testing::Test {
 protected:
  // The last folder must equal the projectId that args() sends, or the command would look
  // elsewhere.
  std::filesystem::path folder() const { return dir_.path() / "tracks" / "proj-1"; }
  std::string write(const std::string& track_id, const std::string& text) {
    std::filesystem::create_directories(folder());
    std::string path = (folder() / (track_id + ".track")).string();
    // Binary mode keeps "\r\n" and odd bytes as given on every platform. The temporary stream
    // closes at the end of this statement, so the file is complete before anyone reads it.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // Builds a request that is valid by default, for tests to spoil one part at a time. Track ids
  // have to start with the video id, hence the "clip7__zone__" names used throughout.
  json::Value args(std::uint64_t frame, std::uint32_t count,
                   const std::vector<std::pair<std::string, std::string>>& tracks, std::string video = "clip7") {
    json::Value a = json::Value::object();
    a["projectId"] = "proj-1";
    a["sourceVideoId"] = video;
    a["frameNum"] = frame;
    a["frameCount"] = count;
    a["zoneTracks"] = json::Value::array();
    for (const auto& [zone, track] : tracks) a["zoneTracks"].push_back({{"zoneId", zone}, {"trackId", track}});
    return a;
  }
  std::string overlay(const json::Value& a) { return rec::local_get_zone_frame_overlay(a, dir_.path()); }
  // Turns "file not usable" and "no points in range" into the same empty vector. A test that must
  // tell them apart calls rec::read_zone_track_frames itself.
  std::vector<rec::ZoneOverlayPoint> read(const std::string& track, std::uint64_t frame, std::uint32_t count) {
    auto points = rec::read_zone_track_frames(folder(), {"Z", track}, frame, count);
    return points ? *points : std::vector<rec::ZoneOverlayPoint>{};
  }
  zt::TempDir dir_;
};

std::vector<std::uint64_t> frames_of(const std::vector<rec::ZoneOverlayPoint>& points) {
  std::vector<std::uint64_t> out;
  for (const auto& p : points) out.push_back(p.frameNum);
  return out;
}

const std::vector<std::uint64_t> k100to104 = {100, 101, 102, 103, 104};

}  // namespace

TEST_F(OverlayTest, ReadsFrames100To104InEachTrackFormAndAnswersAgainFromTheIndex) {
  const std::string plain = write("clip7__zone__A1", track_text(Form::Plain, 300));
  write("clip7__zone__A2", track_text(Form::NumpyCrlf, 300));
  write("clip7__zone__A3", track_text(Form::Coord, 300));
  const std::string reply =
      overlay(args(100, 5, {{"A1", "clip7__zone__A1"}, {"A2", "clip7__zone__A2"}, {"A3", "clip7__zone__A3"}}));
  auto points = rec::from_text<std::vector<rec::ZoneOverlayPoint>>(reply);
  // Three tracks of five frames each, grouped by track in request order, so points[5] opens A2 and
  // points[10] opens A3.
  ASSERT_EQ(points.size(), 15u);
  for (int z = 0; z < 3; ++z) {
    std::vector<rec::ZoneOverlayPoint> zone(points.begin() + z * 5, points.begin() + z * 5 + 5);
    EXPECT_EQ(frames_of(zone), k100to104);
    EXPECT_EQ(zone[0].headX, 100.5);
    EXPECT_EQ(zone[0].headY, 20.0);
  }
  EXPECT_EQ(
      reply.substr(0, reply.find('}') + 1),
      R"([{"zoneId":"A1","frameNum":100,"headX":100.5,"headY":20.0,"bodyX":1.25,"bodyY":2.0,"tailX":3.0,"tailY":4.0})");
  EXPECT_FALSE(points[5].tailX);  // np.float64(nan) counts as missing
  EXPECT_FALSE(points[10].bodyX);

  auto& cache = rec::TrackFrameIndexCache::instance();
  auto index = cache.find(plain);
  ASSERT_TRUE(index);
  // The first row is on line 1 (after "["), so every block has its pair.
  EXPECT_EQ(index->entries.size(), 10u);
  // The file has 302 lines: "[", 300 rows and "]". In blocks of 32 that is nine full blocks and
  // one of 14 lines, hence ten entries.
  EXPECT_EQ(index->entries[0].first, 0u);
  EXPECT_EQ(index->entries[3].first, 95u);  // line 96 holds frame 95
  EXPECT_EQ(overlay(args(100, 5, {{"A1", "clip7__zone__A1"}, {"A2", "clip7__zone__A2"}, {"A3", "clip7__zone__A3"}})),
            reply);
  EXPECT_EQ(cache.find(plain), index);  // the same index answered the second call

  // A rewrite (new size) rebuilds it.
  write("clip7__zone__A1", track_text(Form::Plain, 301));
  // This read comes before the cache is looked up again, so that the rebuilt index can be in place
  // by then.
  EXPECT_EQ(frames_of(read("clip7__zone__A1", 100, 5)), k100to104);
  EXPECT_NE(cache.find(plain), index);
}

TEST_F(OverlayTest, RowsAndMarkers) {
  // Frame 11 is dropped for its 'none' marker, but 12 stays because its marker has no blank after
  // the colon and the match is on exact text. A fractional or nan num and a 'missing' status also
  // drop the row. So does a head_x with no usable number, as in 15, and in 16, where coord_x is
  // -inf and cannot replace it.
  write("clip7__zone__R",
        "{'num': 10, 'head_x': 1, 'head_y': 1},\n"
        "{'num': 11, 'head_x': 1, 'head_y': 1, 'detection': 'none'},\n"
        "{'num': 12, 'head_x': 1, 'head_y': 1, 'detection':'none'},\n"
        "{'num': 12.5, 'head_x': 1, 'head_y': 1},\n"
        "{'num': nan, 'head_x': 1, 'head_y': 1},\n"
        "{'num': 13, 'head_x': 1, 'head_y': 1, 'qc_status': 'missing'},\n"
        "{'num': 14, 'head_x': nan, 'coord_x': 301, 'head_y': 2},\n"
        "{'num': 15, 'head_x': 'x', 'head_y': 2},\n"
        "{'num': np.float64(16.0), 'head_x': np.float64( 1.0), 'coord_x': -inf, 'head_y': 1}\n"
        "{'num': 17, 'head_x': 5e-400, 'head_y': +.5e1}\n");
  auto points = read("clip7__zone__R", 10, 10);
  EXPECT_EQ(frames_of(points), (std::vector<std::uint64_t>{10, 12, 14, 17}));
  // Frame 14 has head_x nan, so coord_x supplies 301.
  EXPECT_EQ(points[2].headX, 301.0);
  // 5e-400 is too small for a double and reads as 0, which still counts as a value. For head_y,
  // "+.5e1" gives 5.
  EXPECT_EQ(points[3].headX, 0.0);
  EXPECT_EQ(points[3].headY, 5.0);
  EXPECT_TRUE(read("clip7__zone__R", 0, 5).empty());  // before the first indexed frame
}

TEST_F(OverlayTest, ReadsEveryRecordOfTheBatchLinesTheTrackStorageWrites) {
  // The two-sided tracker's storage writes 11 quoted records a line,
  // separated by ", ", each line ending with a comma.
  std::string text;
  // 44 records at 11 a line fill four lines. Frame 9 carries the marker, so a range across it must
  // come back with a gap.
  for (int f = 1; f <= 44; ++f) {
    text += "\"{'num': " + std::to_string(f) + ", 'head_x': np.float64(" + std::to_string(f) + ".5), 'head_y': 2.0" +
            (f == 9 ? ", 'detection': 'none'" : "") + ", 'tail_x': 3, 'tail_y': 4, 'poza': 'shadow'}\"";
    text += f % 11 == 0 ? ",\n" : ", ";
  }
  write("clip7__zone__A1", text);
  // A row holding a double quote is single-quoted, its single quotes escaped.
  write("clip7__zone__A2",
        "'{\\'num\\': 1, \\'head_x\\': 1.5, \\'head_y\\': 2.0, \\'note\\': \"it\\'s\"}', "
        "\"{'num': 2, 'head_x': 2.5, 'head_y': 2.0, 'note': 'a\\\\\\\\b'}\",\n");
  // Both records share one line but use different outer quotes, so the second is found only if the
  // first one's escaped quotes do not end it early.
  EXPECT_EQ(frames_of(read("clip7__zone__A2", 1, 5)), (std::vector<std::uint64_t>{1, 2}));
  auto points = read("clip7__zone__A1", 5, 10);
  // Frames 5 to 14 are ten, less the marked 9. The range crosses from the first line (1 to 11)
  // into the second.
  EXPECT_EQ(frames_of(points), (std::vector<std::uint64_t>{5, 6, 7, 8, 10, 11, 12, 13, 14}));
  ASSERT_EQ(points.size(), 9u);
  EXPECT_EQ(points[5].headX, 11.5);  // the last record of the first line
  EXPECT_EQ(points[6].headX, 12.5);  // not the first line's values again
  EXPECT_EQ(points[6].tailX, 3.0);
  EXPECT_FALSE(points[6].bodyX);
  // A range running past the end of the file, here up to frame 103, gives just the frames that
  // exist.
  EXPECT_EQ(frames_of(read("clip7__zone__A1", 40, 64)), (std::vector<std::uint64_t>{40, 41, 42, 43, 44}));
  EXPECT_TRUE(read("clip7__zone__A1", 45, 5).empty());
}

TEST(LegacyRowNumber, ParsesTheValueForms) {
  struct Case {
    const char* row;
    std::optional<double> value;
  };
  // An empty result means no finite number was found: nan and infinity in several spellings, True,
  // lists, quoted digits, a bare exponent, and 1e400, which overflows. \xc2\xa0 is a no-break
  // space and is skipped like a blank. The key must match in full, so 'numb' does not count. The
  // first of two equal keys wins, and a key inside a quoted string is passed over, which is why
  // the last case gives 7.
  const Case cases[] = {
      {"{'num': 12}", 12},
      {"{'num':12,", 12},
      {"{'num': \xc2\xa0 7.5 }", 7.5},
      {"{'num': np.float64(12.0)}", 12},
      {"{'num': np.float64(}", std::nullopt},
      {"{'num': np.float64(1e3)}", 1000},
      {"{'num': NaN}", std::nullopt},
      {"{'num': Infinity}", std::nullopt},
      {"{'num': -INF}", std::nullopt},
      {"{'num': True}", std::nullopt},
      {"{'num': [1]}", std::nullopt},
      {"{'num': '3'}", std::nullopt},
      {"{'num': 1e}", std::nullopt},
      {"{'num': 1e400}", std::nullopt},
      {"{'num': -2.}", -2},
      {"{'numb': 1}", std::nullopt},
      {"{'x': 1}", std::nullopt},
      {"{'num': 1, 'num': 2}", 1},
      {"{'note': \"'num': 5\", 'num': 7}", 7},
  };
  for (const auto& c : cases) EXPECT_EQ(rec::legacy_row_number(c.row, "num"), c.value) << c.row;
}

TEST_F(OverlayTest, FilesThatCannotBeUsedGiveNoPoints) {
  write("clip7__zone__OK", track_text(Form::Plain, 50));
  // Byte \xff can never occur in UTF-8. It sits on the second line, so the first row is good by
  // itself.
  write("clip7__zone__BAD", "{'num': 0, 'head_x': 1, 'head_y': 1},\n{'num': 1, 'head_x': 1, 'head_y': \xff},\n");
  std::filesystem::create_directories(folder() / "clip7__zone__DIR.track");
  auto points = rec::from_text<std::vector<rec::ZoneOverlayPoint>>(overlay(args(0, 3,
                                                                                {{"missing", "clip7__zone__MISSING"},
                                                                                 {"bad", "clip7__zone__BAD"},
                                                                                 {"dir", "clip7__zone__DIR"},
                                                                                 {"ok", "clip7__zone__OK"}})));
  // One unusable track must not fail the whole request: the other three add nothing and "ok" still
  // answers.
  EXPECT_EQ(frames_of(points), (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(points[0].zoneId, "ok");
  // Frame 0 lies before the bad byte, yet the whole file is refused, and the next check shows that
  // no index is kept for it.
  EXPECT_FALSE(rec::read_zone_track_frames(folder(), {"Z", "clip7__zone__BAD"}, 0, 1));
  EXPECT_FALSE(rec::TrackFrameIndexCache::instance().find((folder() / "clip7__zone__BAD.track").string()));
  EXPECT_EQ(overlay(args(0, 1, {})), "[]");
}

TEST_F(OverlayTest, CacheEmptiesWhenFull) {
  auto& cache = rec::TrackFrameIndexCache::instance();
  std::size_t expected = cache.size();  // other tests of this process may have filled some
  // Every pass uses a new file name, so each read adds one entry.
  for (int i = 0; i < 257; ++i) {
    write("clip7__zone__" + std::to_string(i), "{'num': 0, 'head_x': 1, 'head_y': 1}\n");
    read("clip7__zone__" + std::to_string(i), 0, 1);
    // Mirrors the cache's rule: when it is full, a new path first empties it and then goes in, so
    // the size drops from kCapacity to 1 and does not stay at the limit.
    expected = (expected >= rec::TrackFrameIndexCache::kCapacity ? 0 : expected) + 1;
    EXPECT_EQ(cache.size(), expected) << i;
  }
  // After 257 new paths, a size below 257 shows that the cache was emptied at least once.
  EXPECT_LT(cache.size(), 257u);
}

TEST_F(OverlayTest, RequestChecksAndArgumentFaults) {
  // Gives the error text, or "<ok>" when nothing was thrown, so that success and failure can be
  // compared in the same way.
  auto failure = [&](const json::Value& a) -> std::string {
    try {
      overlay(a);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "<ok>";
  };
  const std::string bad_request(rec::kInvalidOverlayRequest), bad_track(rec::kInvalidZoneTrackId);
  // frameCount may run from 1 to 64: both neighbours, 0 and 65, are refused and 64 passes. A list
  // of 193 tracks is refused as well.
  EXPECT_EQ(failure(args(0, 0, {})), bad_request);
  EXPECT_EQ(failure(args(0, 65, {})), bad_request);
  EXPECT_EQ(failure(args(0, 64, {})), "<ok>");
  EXPECT_EQ(failure(args(0, 1, std::vector<std::pair<std::string, std::string>>(193, {"z", "clip7__zone__A"}))),
            bad_request);
  auto a = args(0, 1, {});
  // The same request is reused, with projectId replaced each time. A blank, a dot and a length of
  // 193 are each refused.
  a["projectId"] = "a b";
  EXPECT_EQ(failure(a), bad_request);
  a["projectId"] = "a.b";
  EXPECT_EQ(failure(a), bad_request);
  a["projectId"] = std::string(193, 'p');
  EXPECT_EQ(failure(a), bad_request);
  EXPECT_EQ(failure(args(0, 1, {}, "")), bad_request);
  // Here the fault lies in a zone entry, so the other message applies: a track of another video, a
  // trailing dot, control characters in the zone id (a tab, and U+0085 as \xc2\x85) or an empty
  // zone id.
  EXPECT_EQ(failure(args(0, 1, {{"z", "clip8__zone__A1"}})), bad_track);
  EXPECT_EQ(failure(args(0, 1, {{"z", "clip7__zone__A1."}})), bad_track);
  EXPECT_EQ(failure(args(0, 1, {{"a\tb", "clip7__zone__A1"}})), bad_track);
  EXPECT_EQ(failure(args(0, 1, {{"a\xc2\x85", "clip7__zone__A1"}})), bad_track);
  EXPECT_EQ(failure(args(0, 1, {{"", "clip7__zone__A1"}})), bad_track);
  write("clip7__zone__A1", track_text(Form::Plain, 3));
  // Blanks and accented letters are allowed in a zone id, which comes back unchanged.
  EXPECT_EQ(rec::from_text<std::vector<rec::ZoneOverlayPoint>>(
                overlay(args(1, 1, {{"Well A1 \xc3\xa9", "clip7__zone__A1"}})))[0]
                .zoneId,
            "Well A1 \xc3\xa9");

  a = args(0, 1, {});
  // From here on the value cannot be decoded into its type at all, so the message names the
  // argument and the command. The request is rebuilt before a different argument is spoiled, so
  // that each one has a single fault.
  a["frameNum"] = -1;
  EXPECT_EQ(failure(a),
            "invalid args `frameNum` for command `local_get_zone_frame_overlay`: invalid value: integer "
            "`-1`, expected u64");
  a = args(0, 1, {});
  a["frameCount"] = 1.5;
  EXPECT_EQ(failure(a),
            "invalid args `frameCount` for command `local_get_zone_frame_overlay`: invalid type: floating "
            "point `1.5`, expected u32");
  a = args(0, 1, {});
  a.erase("zoneTracks");
  EXPECT_EQ(failure(a),
            "invalid args `zoneTracks` for command `local_get_zone_frame_overlay`: command "
            "local_get_zone_frame_overlay missing required key zoneTracks");
  a = args(0, 1, {});
  // A zone track may also be an array of zoneId and trackId. One element too few and one too many
  // give different messages.
  a["zoneTracks"] = json::loads_strict(R"([["z"]])");
  EXPECT_EQ(failure(a),
            "invalid args `zoneTracks` for command `local_get_zone_frame_overlay`: invalid length 1, "
            "expected struct ZoneTrackRequest with 2 elements");
  a["zoneTracks"] = json::loads_strict(R"([["z","clip7__zone__A1","x"]])");
  EXPECT_EQ(failure(a),
            "invalid args `zoneTracks` for command `local_get_zone_frame_overlay`: invalid length 3, "
            "expected fewer elements in array");
  a["zoneTracks"] = json::loads_strict(R"([["Z","clip7__zone__A1"]])");
  EXPECT_EQ(failure(a), "<ok>");
}

TEST_F(OverlayTest, SampledLinesWithoutFramesStillGetAPairPerBlock) {
  // Every 32nd line is a marker line without a frame number: the pair of
  // each block comes from the block's first numbered line, so early frames
  // and frames right after such a line are still found.
  std::string text;
  int frame = 0;
  for (int line = 0; line < 200; ++line)
    text += line % 32 == 0 ? "[\n" : "{'num': " + std::to_string(frame++) + ", 'head_x': 1, 'head_y': 2},\n";
  write("clip7__zone__G", text);
  EXPECT_EQ(frames_of(read("clip7__zone__G", 0, 3)), (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(frames_of(read("clip7__zone__G", 100, 5)), k100to104);
  // Frame 192 is the last one, so only three of the five requested frames exist.
  EXPECT_EQ(frames_of(read("clip7__zone__G", 190, 5)), (std::vector<std::uint64_t>{190, 191, 192}));
}

TEST_F(OverlayTest, ConcurrentCallsShareTheCache) {
  write("clip7__zone__C", track_text(Form::Plain, 400));
  const json::Value a = args(100, 5, {{"C", "clip7__zone__C"}});
  std::vector<std::future<std::string>> calls;
  // The path is new to the cache, so the calls may all find no index and build it at the same
  // time. They share the request by reference, which holds because it is const and declared before
  // the futures, whose destructors wait for their tasks.
  for (int i = 0; i < 8; ++i) calls.push_back(std::async(std::launch::async, [&] { return overlay(a); }));
  const std::string first = calls[0].get();
  // Starts at 1 because get() may be called only once on a future and the first has been used.
  for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i].get(), first);
  EXPECT_EQ(frames_of(rec::from_text<std::vector<rec::ZoneOverlayPoint>>(first)), k100to104);
}
