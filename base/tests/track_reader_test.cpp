#include "base/track_reader.h"

#include <gtest/gtest.h>

#include <functional>

#include <chrono>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "base/track_paths.h"
#include "testing/support.h"

namespace zorvela::track_reader {
namespace {

using json::Value;
using testing::TempDir;
using testing::write_text;

// A shoal document as the group tracker writes it: frames counted from 1,
// the primary's rows once more at the top, gap rows marked missing, wide rows.
Value shoal(int fish, int frames, int gap_every = 7) {
  Value identities = Value::array();
  for (int k = 0; k < fish; ++k) {
    Value rows = Value::array();
    for (int f = 1; f <= frames; ++f) {
      Value row = {{"frame", f}, {"num", f}, {"time", (f - 1) / 30.0}};
      if (f % gap_every == k % gap_every) {
        row["qc_status"] = "missing";
        row["detection"] = "none";
        row["qc_reasons"] = Value::array({"gap", "merged"});
      } else {
        row["qc_status"] = "ok";
        row["body_center_x"] = 10.0 * k + f * 0.5;
        row["body_center_y"] = 100.0 + k + f * 0.25;
        row["head_x"] = 11.0 * k;
        row["head_y"] = 1.5;
        row["swap_risk"] = f % 5 == 0;
        if (f % 3 == 0) row["tail_x"] = -0.5 * f;
        row["qc_reasons"] = "";
      }
      for (int w = 0; w < 20; ++w) row["embedding_" + std::to_string(w)] = w * 0.125;
      rows.push_back(std::move(row));
    }
    identities.push_back(
        {{"identityId", "fish_" + std::to_string(k + 1)}, {"track_data", std::move(rows)}, {"qc", {}}});
  }
  Value targets = Value::array(
      {{{"frame", 12}, {"reason", "crossing"}, {"identityIds", {"fish_1", "fish_2"}}, {"riskFlags", {"swap_risk"}}},
       {{"frame", 3}, {"reason", "gap"}, {"identityIds", {"fish_2"}}, {"riskFlags", Value::array()}}});
  Value doc = {{"format", "zorvela-track-v1-multi"}, {"primaryIdentityId", "fish_2"}};
  doc["track_data"] = identities[1]["track_data"];
  doc["identities"] = std::move(identities);
  doc["trackingConfig"] = {{"fps", 30.0}};
  doc["nativeIdentityContinuityQc"] = {{"reviewTargets", std::move(targets)}};
  return doc;
}

// The rows a whole read of the document gives, as the review reads them.
std::vector<Row> whole_rows(const Value& doc, std::int64_t first, std::int64_t count) {
  std::vector<Row> out;
  std::uint32_t k = 0;
  for (const Value& ident : doc["identities"]) {
    for (const Value& r : ident["track_data"]) {
      const std::int64_t frame = r["num"].get<std::int64_t>() - 1;
      if (frame < first || frame >= first + count) continue;
      Row row;
      row.frame = frame;
      row.identity = k;
      row.qc_status = r["qc_status"];
      if (r.contains("body_center_x")) {
        row.placed = true;
        row.x = r["body_center_x"];
        row.y = r["body_center_y"];
        row.head_x = r["head_x"].get<double>();
        row.head_y = r["head_y"].get<double>();
        if (r["swap_risk"].get<bool>()) row.flags |= kSwapRisk;
      } else {
        row.flags |= kMarkedMissing;
        row.qc_reasons = "gap;merged";
      }
      if (r.contains("tail_x")) row.tail_x = r["tail_x"].get<double>();
      out.push_back(row);
    }
    ++k;
  }
  return out;
}

void expect_rows(const std::vector<Row>& got, const std::vector<Row>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].frame, want[i].frame);
    EXPECT_EQ(got[i].identity, want[i].identity);
    EXPECT_EQ(got[i].placed, want[i].placed);
    EXPECT_EQ(got[i].x, want[i].x);
    EXPECT_EQ(got[i].y, want[i].y);
    EXPECT_EQ(got[i].flags, want[i].flags);
    EXPECT_EQ(got[i].head_x, want[i].head_x);
    EXPECT_EQ(got[i].tail_x, want[i].tail_x);
    EXPECT_EQ(got[i].qc_status, want[i].qc_status);
    EXPECT_EQ(got[i].qc_reasons, want[i].qc_reasons);
  }
}

TEST(TrackReader, ShoalDocumentIndexedOnPublishAndReadByRuns) {
  TempDir dir;
  const auto path = track_paths::track_file(dir.path(), "p", "v");
  const Value doc = shoal(3, 120);
  const std::string text = json::dumps(doc, json::indented());
  // A short track is indexed at its first open; a long one as it is published.
  track_paths::write_track_file(path, text);
  EXPECT_FALSE(std::filesystem::exists(index_path(path)));
  const std::string padding(kIndexAtPublishBytes, ' ');
  track_paths::write_track_file(path, text + padding);
  ASSERT_TRUE(std::filesystem::exists(index_path(path)));
  track_paths::write_track_file(path, text);
  EXPECT_TRUE(Track::open(path).built());

  Track track = Track::open(path);
  EXPECT_FALSE(track.built());
  const Summary& s = track.summary();
  EXPECT_TRUE(s.multi);
  EXPECT_EQ(s.identities, (std::vector<std::string>{"fish_1", "fish_2", "fish_3"}));
  EXPECT_EQ(s.primary, "fish_2");
  EXPECT_EQ(s.base, 1);
  EXPECT_EQ(s.fps, 30.0);
  EXPECT_EQ(s.frames, 120);
  EXPECT_EQ(s.rows, 360u);  // the top-level copy of the primary is not read again
  ASSERT_EQ(s.problems.size(), 2u);
  EXPECT_EQ(s.problems[0].frame, 2);
  EXPECT_EQ(s.problems[1].frame, 11);
  EXPECT_EQ(s.problems[1].identities, (std::vector<std::string>{"fish_1", "fish_2"}));
  EXPECT_EQ(s.problems[1].flags, (std::vector<std::string>{"swap_risk"}));

  struct Run {
    std::int64_t first, count;
  } runs[] = {{0, 1}, {119, 1}, {50, 64}, {110, 40}, {-5, 8}, {500, 3}, {0, 120}};
  for (const auto& run : runs) {
    SCOPED_TRACE(run.first);
    expect_rows(track.rows(run.first, run.count), whole_rows(doc, run.first, run.count));
  }
  // The rows' own text, read from their bytes alone.
  const auto texts = track.row_texts(50, 2);
  ASSERT_EQ(texts.size(), 6u);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const Value row = json::loads(texts[i].second);
    EXPECT_EQ(texts[i].first, i / 2);
    EXPECT_EQ(row, doc["identities"][i / 2]["track_data"][50 + i % 2]);
  }
  EXPECT_EQ(testing::read_text(path).size(), std::filesystem::file_size(path));

  // The text's lines, as the index counted them.
  const std::string written = testing::read_text(path);
  EXPECT_EQ(indexed_line_count(path), std::count(written.begin(), written.end(), '\n') + 1);

  std::vector<Row> pieces;
  track.for_each_piece(17, [&](const std::vector<Row>& rows) {
    EXPECT_LE(rows.back().frame - rows.front().frame, 16);
    pieces.insert(pieces.end(), rows.begin(), rows.end());
  });
  EXPECT_EQ(pieces.size(), 360u);
}

// The index beside a track is used only while it describes the file: a track
// replaced, rewritten in place or without an index is indexed again.
TEST(TrackReader, IndexRebuiltWhenTheTrackChanges) {
  TempDir dir;
  const auto path = dir / "v.track";
  write_text(path, json::dumps(shoal(2, 30)));
  {
    Track first = Track::open(path);
    EXPECT_TRUE(first.built());
    EXPECT_EQ(first.summary().frames, 30);
  }
  ASSERT_TRUE(std::filesystem::exists(index_path(path)));
  EXPECT_FALSE(Track::open(path).built());

  // The same size, another text: a number changed in place.
  std::string text = json::dumps(shoal(2, 30));
  const auto at = text.find("\"frame\": 30");
  ASSERT_NE(at, std::string::npos);
  text[at + 10] = '1';  // 30 -> 31 in one row's frame
  write_text(path, text);
  EXPECT_TRUE(Track::open(path).built());

  write_text(path, json::dumps(shoal(2, 45)));
  Track longer = Track::open(path);
  EXPECT_TRUE(longer.built());
  EXPECT_EQ(longer.summary().frames, 45);
  expect_rows(longer.rows(40, 10), whole_rows(shoal(2, 45), 40, 10));

  // A damaged index file is no index.
  const auto other = dir / "w.track";
  write_text(other, json::dumps(shoal(2, 45)));
  write_text(index_path(other), "ZTRKIX01 not an index");
  Track again = Track::open(other);
  EXPECT_TRUE(again.built());
  EXPECT_EQ(again.summary().frames, 45);

  // An index whose summary is damaged: its check no longer matches, so the
  // track is indexed again at its open. A second name of the same file, so
  // that this process has not read its index yet.
  const auto link = dir / "x.track";
  std::filesystem::create_hard_link(other, link);
  const std::string head = "ZTRKIX03";
  std::string stored = testing::read_text(index_path(other));
  ASSERT_EQ(stored.substr(0, head.size()), head);
  const std::size_t summary_at = head.size() + 5 * 8 + 2 * 4 + 8 + 8 + 8;
  ASSERT_EQ(stored[summary_at], '{');
  stored[summary_at] = 'x';
  write_text(index_path(link), stored);
  Track damaged = Track::open(link);
  EXPECT_TRUE(damaged.built());
  expect_rows(damaged.rows(40, 10), whole_rows(shoal(2, 45), 40, 10));
  EXPECT_EQ(damaged.summary().frames, 45);
  EXPECT_EQ(damaged.summary_text(), json::dumps(summary_json(damaged.summary()), json::strict_compact()));
  // The stored summary's JSON is the one a build makes, byte for byte.
  const auto link2 = dir / "y.track";
  std::filesystem::create_hard_link(other, link2);
  std::filesystem::copy_file(index_path(link), index_path(link2));
  Track stored_again = Track::open(link2);
  EXPECT_FALSE(stored_again.built());
  EXPECT_EQ(stored_again.summary_text(), json::dumps(summary_json(damaged.summary()), json::strict_compact()));
}

// An index damaged in its rows (a frame far off, a position, two rows out of
// order, its check itself) or grown to a sparse 3 GiB is not believed: the
// track is indexed again at once, its rows as the track holds them, without
// the index's size being paid for.
TEST(TrackReader, DamagedIndexIsBuiltAgain) {
  TempDir dir;
  const std::string text = json::dumps(shoal(2, 40));
  const auto make = [&](const std::string& name) {
    const auto path = dir / name;
    write_text(path, text);
    EXPECT_TRUE(Track::open(path).built());
    return path;
  };
  const auto probe = make("probe.track");
  const std::string whole = testing::read_text(index_path(probe));
  const std::size_t rows = Track::open(probe).summary().rows, entries_at = whole.size() - 8 - rows * 80;
  ASSERT_GE(rows, 10u);
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
  } cases[] = {
      {"far frame", [&](std::string& b) { b[entries_at + 5 * 80 + 6] ^= 1; }},
      {"x", [&](std::string& b) { b[entries_at + 7 * 80 + 24 + 3] ^= 0x10; }},
      {"order",
       [&](std::string& b) {
         std::swap_ranges(b.begin() + std::ptrdiff_t(entries_at + 2 * 80),
                          b.begin() + std::ptrdiff_t(entries_at + 3 * 80),
                          b.begin() + std::ptrdiff_t(entries_at + 9 * 80));
       }},
      {"check", [&](std::string& b) { b[b.size() - 1] ^= 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = make(std::string(c.name) + ".track");
    std::string bytes = testing::read_text(index_path(path));
    c.damage(bytes);
    std::filesystem::create_hard_link(path, dir / (std::string(c.name) + "-2.track"));
    write_text(index_path(dir / (std::string(c.name) + "-2.track")), bytes);
    Track track = Track::open(dir / (std::string(c.name) + "-2.track"));
    EXPECT_TRUE(track.built());
    expect_rows(track.rows(0, 50), whole_rows(shoal(2, 40), 0, 50));
  }
  const auto sparse = make("sparse.track");
  std::filesystem::create_hard_link(sparse, dir / "sparse-2.track");
  std::filesystem::copy_file(index_path(sparse), index_path(dir / "sparse-2.track"));
  std::filesystem::resize_file(index_path(dir / "sparse-2.track"), std::uint64_t{3} << 30);
  const auto started = std::chrono::steady_clock::now();
  Track track = Track::open(dir / "sparse-2.track");
  EXPECT_TRUE(track.built());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  expect_rows(track.rows(0, 50), whole_rows(shoal(2, 40), 0, 50));
}

// The single-animal forms: a document of one track, a bare list, JSON rows a
// line and the trackers' own Python rows (quoted, as the two-sided tracker
// writes them, or bare); frames as the file numbers them.
TEST(TrackReader, SingleTrackForms) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"document", R"({"track_data": [{"num": 0, "coord_x": 1.5, "coord_y": 2, "time": 0},
                                      {"num": 1, "coord_x": 3, "coord_y": 4, "time": 0.04}, {"num": 2, "detection": "none"}]})"},
      {"list",
       R"([{"num": 0, "coord_x": 1.5, "coord_y": 2, "time": 0}, {"num": 1, "coord_x": 3, "coord_y": 4, "time": 0.04},
                   {"num": 2, "detection": "none"}])"},
      {"json lines",
       "{\"num\": 0, \"coord_x\": 1.5, \"coord_y\": 2, \"time\": 0}\n"
       "{\"num\": 1, \"coord_x\": 3, \"coord_y\": 4, \"time\": 0.04}\n{\"num\": 2, \"detection\": \"none\"}\n"},
      {"quoted legacy",
       "\"{'num': 0, 'coord_x': np.float64(1.5), 'coord_y': 2.0, 'time': 0.0}\",\n"
       "\"{'num': 1, 'coord_x': 3.0, 'coord_y': 4.0, 'time': 0.04}\",\n"
       "\"{'num': 2, 'coord_x': nan, 'detection': 'none'}\",\n"},
      {"batched legacy",
       "\"{'num': 0, 'coord_x': np.float64(1.5), 'coord_y': 2.0, 'time': 0.0, 'poza': 'shadow'}\", "
       "\"{'num': 1, 'coord_x': 3.0, 'coord_y': 4.0, 'time': 0.04, 'shape': [320, 320]}\",\n"
       "\"{'num': 2, 'coord_x': float('nan'), 'detection': 'none'}\",\n"},
      {"bare legacy",
       "[\n{'num': 0, 'coord_x': 1.5, 'coord_y': 2, 'time': 0.0},\n{'num': 1, 'coord_x': 3, 'coord_y': 4, "
       "'time': 0.04, 'qc_reasons': ['a', 'b']},\n{'num': 2, 'detection': 'none'}\n]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_text(dir / "t.track", c.text);
    EXPECT_EQ(indexed_line_count(dir / "t.track"), std::nullopt);  // no index yet
    Track track = Track::open(dir / "t.track");
    EXPECT_EQ(indexed_line_count(dir / "t.track"),
              std::count(c.text.begin(), c.text.end(), '\n') + (c.text.back() == '\n' ? 0 : 1));
    EXPECT_FALSE(track.summary().multi);
    EXPECT_EQ(track.summary().identities, std::vector<std::string>{"1"});
    EXPECT_EQ(track.summary().base, 0);
    EXPECT_EQ(track.summary().frames, 2);
    EXPECT_NEAR(track.summary().fps, 25.0, 1e-9);
    const auto rows = track.rows(0, 10);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_TRUE(rows[0].placed);
    EXPECT_EQ(rows[0].x, 1.5);
    EXPECT_EQ(rows[1].y, 4.0);
    EXPECT_FALSE(rows[2].placed);
    EXPECT_EQ(track.rows(1, 1).size(), 1u);
    if (std::string(c.name) == "bare legacy") {
      EXPECT_EQ(rows[1].qc_reasons, "a;b");
    }
  }
}

// A legacy row's list items as Python writes them: quoted texts (with the
// separators inside), NumPy scalars (NumPy 2 writes np.str_('jump')), a
// nested list, an item cut off at the line's end. Each row reads in a
// bounded time, its other members as they are.
TEST(TrackReader, LegacyListItems) {
  const std::pair<const char*, const char*> cases[] = {
      {"[np.str_('jump')]", "jump"},
      {"[np.str_('jump'), 'low, score']", "jump;low, score"},
      {"[np.float64(2.5), np.str_(\"a)b\")]", "2.5;a)b"},
      {"[[1, 2], 'x']", "[1, 2];x"},
      {"('gap', 'merged')", "gap;merged"},
      {"[]", ""},
      {"['open", "open}"},  // a quote left open runs to the row's end
      {"[np.str_('cut", "np.str_('cut}"},
  };
  for (const auto& [list, reasons] : cases) {
    SCOPED_TRACE(list);
    TempDir dir;
    write_text(dir / "t.track", std::string("{'num': 0, 'x': 1.0, 'y': 2.0, 'qc_status': 'ok', 'qc_reasons': ") + list +
                                    "}\n{'num': 1, 'x': 1.5, 'y': 2.0, 'qc_reasons': []}\n");
    const auto rows = Track::open(dir / "t.track").rows(0, 2);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].qc_reasons, reasons);
    EXPECT_EQ(rows[0].x, 1.0);
    EXPECT_EQ(rows[1].x, 1.5);
  }
}

// Legacy rows as NumPy 2 writes them (every scalar wrapped in its type), and
// key text inside a quoted value: each reader of the rows, the index, the
// file's rows and the single-number read, gives the values the row holds.
TEST(TrackReader, LegacyRowsOfNumpyScalarsAndQuotedKeyText) {
  struct Case {
    const char* name;
    std::string row;  // frame 1's row; frames 0 and 2 are plain
    bool placed;
    bool missing;  // qc_status "missing"
    double x;
    std::int64_t num;
  } cases[] = {
      {"np.str_ missing", "{'num': 1, 'x': 0.0, 'y': 0.0, 'qc_status': np.str_('missing'), 'qc_reasons': []}", true,
       true, 0.0, 1},
      {"np.float32 positions", "{'num': 1, 'x': np.float32(11.0), 'y': np.float32(5.5), 'qc_status': 'ok'}", true,
       false, 11.0, 1},
      {"key text inside a string", "{'num': 1, 'note': \"near 'x': 0\", 'x': 11.0, 'y': 5.5}", true, false, 11.0, 1},
      {"np.int64 num", "{'num': np.int64(1), 'x': 11.0, 'y': 5.5, 'qc_status': 'ok'}", true, false, 11.0, 1},
      {"key text inside a list", "{'num': 1, 'tags': ['y', \"'x': 3\"], 'x': 11.0, 'y': 5.5}", true, false, 11.0, 1},
      {"np.float16 and np.int32", "{'num': np.int32(1), 'x': np.float16(11.0), 'y': 5.5}", true, false, 11.0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string text = "{'num': 0, 'x': 10.0, 'y': 5.5, 'qc_status': 'ok'}\n" + c.row +
                             "\n{'num': 2, 'x': 12.0, 'y': 5.5, 'qc_status': 'ok'}\n";
    write_text(dir / "t.track", text);
    const auto rows = Track::open(dir / "t.track").rows(0, 3);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1].frame, c.num);
    EXPECT_EQ(rows[1].placed, c.placed);
    EXPECT_EQ(rows[1].x, c.x);
    EXPECT_EQ(is_measured(rows[1]), c.placed && !c.missing);
    EXPECT_EQ(rows[2].x, 12.0);

    const Value fields = legacy_record_fields(c.row);
    EXPECT_EQ(fields.value("x", Value()), Value(c.x)) << json::dumps(fields);
    EXPECT_EQ(fields.value("num", Value()), Value(c.num)) << json::dumps(fields);
    if (c.missing) {
      EXPECT_EQ(fields.value("qc_status", Value()), Value("missing"));
    }
    std::vector<Value> file_rows;
    ASSERT_TRUE(read_file_rows(
        (dir / "t.track").string(), nullptr,
        FileRowSink{[&](const Value& row, std::size_t) { file_rows.push_back(row); }, [&] { file_rows.clear(); }, {}}));
    ASSERT_EQ(file_rows.size(), 3u);
    EXPECT_EQ(file_rows[1], fields);
    EXPECT_EQ(legacy_number(c.row, "x"), c.x);
    EXPECT_EQ(legacy_number(c.row, "num"), static_cast<double>(c.num));
  }
}

// Records in double quotes as the row writer writes them: texts with escapes
// JSON cannot read (\' and \xNN) or a raw control character keep their row in
// the index, and every text reads as Python reads the record.
TEST(TrackReader, QuotedLegacyRecordsWithEscapesAndControlCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {R"('two\nlines')", "two\nlines"},
      {R"('[\'a\\x01\']')", R"(['a\x01'])"},
      {"'a\x01b'", "a\x01b"},
      {R"('tab\there\x41\u00fc\101\q')",
       "tab\there"
       "A\xC3\xBC"
       "A\\q"},
  };
  std::string text;
  for (std::size_t k = 0; k < std::size(cases); ++k)
    text += "\"{'num': " + std::to_string(k) + ", 'x': " + std::to_string(k) +
            ".5, 'y': 2.0, 'note': " + cases[k].first + "}\",\n";
  TempDir dir;
  write_text(dir / "t.track", text);
  const auto rows = Track::open(dir / "t.track").rows(0, std::size(cases));
  ASSERT_EQ(rows.size(), std::size(cases));
  std::vector<Value> file_rows;
  ASSERT_TRUE(read_file_rows(
      (dir / "t.track").string(), nullptr,
      FileRowSink{[&](const Value& row, std::size_t) { file_rows.push_back(row); }, [&] { file_rows.clear(); }, {}}));
  ASSERT_EQ(file_rows.size(), std::size(cases));
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(cases[k].first);
    EXPECT_EQ(rows[k].frame, static_cast<std::int64_t>(k));
    EXPECT_TRUE(rows[k].placed);
    EXPECT_EQ(rows[k].x, static_cast<double>(k) + 0.5);
    EXPECT_EQ(file_rows[k].value("note", Value()), Value(cases[k].second));
  }
}

// Seeded legacy rows in the forms the trackers write (NumPy scalars of every
// type, texts that hold key text or escapes, lists, repeated keys, spacing,
// records in double quotes as the row writer writes them), each read
// by the record reader, the single-number read and the index, against
// Python's own reading of the same row (ast, NumPy calls taken as their
// argument, nan and inf as floats). ZORVELA_LEGACY_ROW_SEEDS ("first-last")
// runs a longer campaign.
std::string seeded_legacy_row(std::mt19937& rng, int num) {
  auto pick = [&](std::initializer_list<const char*> list) {
    return std::string(*(list.begin() + std::uniform_int_distribution<std::size_t>(0, list.size() - 1)(rng)));
  };
  auto one_in = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng) == 0; };
  auto number = [&](double v) {
    std::string t = std::to_string(v);
    t.erase(t.find_last_not_of('0') + 1);
    if (t.back() == '.') t += "0";
    if (one_in(8)) return std::string(one_in(2) ? "nan" : "np.float64(nan)");
    const std::string wrap = pick({"", "", "np.float64", "np.float32", "np.float16"});
    return wrap.empty() ? t : wrap + "(" + t + ")";
  };
  const bool missing = one_in(4);
  const double x = missing ? 0.0 : 10.0 + num * 0.5, y = missing ? 0.0 : -2.25 * num;
  std::vector<std::pair<std::string, std::string>> members = {
      {"num", pick({"", "", "np.int64", "np.int32", "np.uint16", "np.float64"})},
      {"time", number(num * 0.04)},
      {"x", number(x)},
      {"y", number(y)},
      {"qc_status", missing ? pick({"'missing'", "np.str_('missing')", "\"missing\"", R"('miss\x69ng')",
                                    R"('mis\163ing')", R"(np.str_('\u006dissing'))"})
                            : pick({"'ok'", "np.str_('ok')", "'suspect'", R"('o\x6b')"})},
      {"qc_reasons", pick({"[]", "['gap', 'merged']", "[np.str_('x'), \"'y': 3\"]", "('x', 'y')"})},
      {"kinematics_valid", pick({"True", "False", "np.True_", "np.False_", "np.bool_(True)", "None"})},
  };
  std::string& n = members[0].second;
  n = n.empty()           ? std::to_string(num)
      : n == "np.float64" ? n + "(" + std::to_string(num) + ".0)"
                          : n + "(" + std::to_string(num) + ")";
  const char* decoys[] = {"\"near 'x': 0\"",     "\"'qc_status': 'missing', 'y': 1\"",
                          "'num: 3, x'",         "\"it's 'num': 7\"",
                          "np.str_(\"'x': 5\")", "['x', \"'x': 9\"]",
                          R"('two\nlines')",     R"('it\'s \'x\': 1')",
                          R"('a\x01b\tc')",      "'raw\x01control'",
                          R"('back\\slash')",    R"(['\u00fc', 'a\qb'])"};
  const int decoy_count = std::uniform_int_distribution<int>(0, 3)(rng);
  for (int i = 0; i < decoy_count; ++i)
    members.emplace_back(pick({"note", "detection", "tag"}),
                         decoys[std::uniform_int_distribution<int>(0, std::size(decoys) - 1)(rng)]);
  std::shuffle(members.begin(), members.end(), rng);
  if (one_in(10)) members.emplace_back("x", number(x + 1));  // a repeated key holds its last value
  std::string row = "{";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i) row += one_in(6) ? "," : ", ";
    row += "'" + members[i].first + "':" + pick({" ", " ", "", "  "}) + members[i].second;
  }
  return row + "}";
}

std::pair<int, int> legacy_row_seeds() {
  const char* env = std::getenv("ZORVELA_LEGACY_ROW_SEEDS");
  std::string range = env && *env ? env : "1-3";
  const auto dash = range.find('-');
  const int first = std::stoi(range.substr(0, dash));
  return {first, dash == std::string::npos ? first : std::stoi(range.substr(dash + 1))};
}

TEST(TrackReader, SeededLegacyRowsReadAsPythonReadsThem) {
  constexpr int kRows = 300;
  const std::string reference = R"PY(
import ast, json, math, sys
class Plain(ast.NodeTransformer):
    def visit_Call(self, node):
        f = node.func
        if isinstance(f, ast.Attribute) and isinstance(f.value, ast.Name) and f.value.id == "np" and len(node.args) == 1:
            return self.visit(node.args[0])
        return node
    def visit_Attribute(self, node):
        if isinstance(node.value, ast.Name) and node.value.id == "np" and node.attr in ("True_", "False_"):
            return ast.Constant(node.attr == "True_")
        return node
    def visit_Name(self, node):
        return ast.Constant(float(node.id)) if node.id in ("nan", "inf") else node
def answer(v):
    if isinstance(v, bool) or v is None or isinstance(v, (list, tuple, dict)):
        return ["other"]
    if isinstance(v, str):
        return ["text", v]
    return ["number", float(v)] if math.isfinite(v) else ["nan"]
out = []
for line in open(sys.argv[1], encoding="utf-8"):
    line = line.strip()
    if line.startswith('"'):
        line = line[1:-2]
    tree = Plain().visit(ast.parse(line, mode="eval"))
    row = ast.literal_eval(tree)
    first = {}
    for k, v in zip(tree.body.keys, tree.body.values):
        first.setdefault(ast.literal_eval(k), answer(ast.literal_eval(v)))
    keys = ("num", "x", "y", "qc_status")
    out.append({**{k: answer(row[k]) if k in row else ["absent"] for k in keys},
                "first": {k: first.get(k, ["absent"]) for k in keys}})
print(json.dumps(out))
)PY";
  const auto [first, last] = legacy_row_seeds();
  int rows_compared = 0, wrong = 0;
  for (int seed = first; seed <= last; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
    std::vector<std::string> rows;
    std::string text;
    for (int k = 0; k < kRows; ++k) {
      const std::string& row = rows.emplace_back(seeded_legacy_row(rng, k));
      // The row writer's form holds no double quote, nor a backslash escaped
      // (its reading as JSON text would take one away).
      const bool in_quotes = row.find_first_of('"') == std::string::npos && row.find("\\\\") == std::string::npos &&
                             std::uniform_int_distribution<int>(0, 2)(rng) == 0;
      text += in_quotes ? "\"" + row + "\",\n" : row + "\n";
    }
    TempDir dir;
    write_text(dir / "t.track", text);
    const auto py = testing::run_python(reference, {(dir / "t.track").string()});
    ASSERT_EQ(py.exit_code, 0) << py.err;
    const Value want = json::loads(py.out);
    ASSERT_EQ(want.size(), rows.size());
    const auto indexed = Track::open(dir / "t.track").rows(0, kRows);
    std::map<std::int64_t, Row> by_frame;
    for (const Row& r : indexed) by_frame[r.frame] = r;
    for (int k = 0; k < kRows; ++k) {
      SCOPED_TRACE(rows[k]);
      const int before = ::testing::Test::HasFailure() ? 1 : 0;
      const Value fields = legacy_record_fields(rows[k]);
      for (const char* key : {"num", "x", "y", "qc_status"}) {
        const Value& w = want[k][key];
        const std::string kind = w[0];
        const Value got = fields.value(key, Value("absent"));
        const Value expected = kind == "number" || kind == "text" ? w[1] : kind == "nan" ? Value() : Value("absent");
        EXPECT_EQ(got, expected) << key;
        // The single-number read takes a repeated key's first value.
        const Value& f = want[k]["first"][key];
        const std::optional<double> number =
            f[0] == "number" ? std::optional<double>(f[1].get<double>()) : std::nullopt;
        EXPECT_EQ(legacy_number(rows[k], key), number) << key;
      }
      // The index: a row at its frame, placed where x and y are numbers, and
      // measured unless its status is "missing".
      const bool placed = want[k]["x"][0] == "number" && want[k]["y"][0] == "number";
      const bool held = want[k]["qc_status"] == Value::array({"text", "missing"});
      ASSERT_EQ(want[k]["num"], Value::array({"number", static_cast<double>(k)}));
      ASSERT_EQ(by_frame.count(k), 1u);
      const Row& r = by_frame[k];
      EXPECT_EQ(r.placed, placed);
      if (placed) {
        EXPECT_EQ(r.x, want[k]["x"][1].get<double>());
        EXPECT_EQ(r.y, want[k]["y"][1].get<double>());
      }
      EXPECT_EQ(is_measured(r), placed && !held);
      ++rows_compared;
      if (::testing::Test::HasFailure() && !before) ++wrong;
    }
  }
  std::printf("legacy rows: seeds %d-%d, %d rows compared, %d read otherwise than Python reads them\n", first, last,
              rows_compared, wrong);
  EXPECT_EQ(wrong, 0);
}

// A track cut short or that is no track says so; an empty one has no rows.
TEST(TrackReader, DamagedTracksGiveAClearError) {
  TempDir dir;
  const std::string whole = json::dumps(shoal(2, 20));
  struct Case {
    const char* name;
    std::string text;
    const char* says;  // nullptr: readable
  } cases[] = {
      {"cut short", whole.substr(0, whole.size() / 2), "is damaged or cut short"},
      {"not a track", "{\"format\": \"zorvela-track-v1-multi\", \"identities\": [", "is damaged or cut short"},
      {"empty", "", nullptr},
      {"blank", "  \n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(dir / "t.track", c.text);
    if (c.says) {
      try {
        Track::open(dir / "t.track");
        ADD_FAILURE() << "read";
      } catch (const TrackReadError& e) {
        EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
      }
    } else {
      EXPECT_EQ(Track::open(dir / "t.track").summary().rows, 0u);
    }
  }
  try {
    Track::open(dir / "missing.track");
    ADD_FAILURE() << "read";
  } catch (const TrackReadError& e) {
    EXPECT_NE(std::string(e.what()).find("Cannot read the track file"), std::string::npos) << e.what();
  }
  // A track cut after its index was written: its next open, and a read of
  // whole rows past the cut through an open made before, say so.
  const auto path = dir / "v.track";
  write_text(path, whole);
  Track track = Track::open(path);
  std::filesystem::resize_file(path, whole.size() / 2);
  EXPECT_THROW(track.row_texts(15, 5), TrackReadError);
  EXPECT_THROW(Track::open(path), TrackReadError);
}

TEST(TrackReader, NumbersAsThePageWritesThem) {
  const std::pair<double, const char*> cases[] = {
      {12, "12"},     {0.1, "0.1"},           {-2.5, "-2.5"},       {1e21, "1e+21"}, {1e20, "100000000000000000000"},
      {1e-7, "1e-7"}, {0.000001, "0.000001"}, {123.456, "123.456"}, {-0.0, "0"}};
  for (const auto& [v, text] : cases) EXPECT_EQ(script_number_text(v), text) << text;
}

// Frame numbers at the ends of the 64-bit range, in rows with times and in
// review targets, as a damaged track holds them: the track reads (under the
// sanitizers too, which caught the steps between such frames overflowing),
// its rows and targets at frames a row can hold as they are.
TEST(TrackReader, FramesAtTheEndsOfTheRange) {
  TempDir dir;
  const std::string text = R"({"format": "zorvela-track-v1-multi", "identities": [{"identityId": "a", "track_data": [
      {"frame": -9223372036854775808, "time": 0.0, "body_center_x": 1, "body_center_y": 1},
      {"frame": 1, "num": 1, "time": 0.04, "body_center_x": 2, "body_center_y": 2},
      {"frame": 2, "num": 2, "time": 0.08, "body_center_x": 3, "body_center_y": 3},
      {"num": 9.3e18, "time": 1.0, "body_center_x": 4, "body_center_y": 4}]}],
    "nativeIdentityContinuityQc": {"reviewTargets": [{"frame": 1e19, "reason": "far"}, {"frame": -9.3e18,
      "reason": "far"}, {"frame": 2, "reason": "crossing"}]}})";
  write_text(dir / "t.track", text);
  const Track track = Track::open(dir / "t.track");
  const Summary& s = track.summary();
  EXPECT_EQ(s.fps, 25.0);
  ASSERT_EQ(s.problems.size(), 1u);
  EXPECT_EQ(s.problems[0].reason, "crossing");
  EXPECT_EQ(s.problems[0].frame, 2);  // a row at frame 0 or below: the video counted from 0
  const auto rows = track.rows(0, 10);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].x, 2.0);
  EXPECT_EQ(rows[1].x, 3.0);
}

TEST(TrackReader, LegacyNumbers) {
  EXPECT_EQ(legacy_number("{'num': np.float64(12.0), 'x': 1}", "num"), 12.0);
  EXPECT_EQ(legacy_number("{'num': 3}", "num"), 3.0);
  EXPECT_EQ(legacy_number("{'num': nan}", "num"), std::nullopt);
  EXPECT_EQ(legacy_number("{'x': 1}", "num"), std::nullopt);
}

// Each reader's rule over the kinds of row a track holds: a change to the
// marks or to one rule shows here as the reader it moves.
TEST(TrackReader, EachReadersRuleOnTheMarksOfARow) {
  struct Case {
    const char* what;
    RowWords words;
    // review shown, trajectory table, zone overlay, lost frame, gap row, audit observed
    bool measured[6];
  };
  const Case cases[] = {
      {"a detection", {"valid", "raw_measurement", "zorvela_native_school"}, {1, 1, 1, 1, 1, 1}},
      {"a gap row", {"missing", "missing", "missing"}, {0, 0, 0, 0, 0, 0}},
      {"a place held", {"missing", "raw_measurement", ""}, {1, 0, 0, 0, 0, 0}},
      {"coordinates missing", {"valid", "missing", ""}, {0, 0, 1, 1, 0, 0}},
      {"detection none", {"", "", "none"}, {0, 0, 0, 0, 1, 0}},
      {"detection not_detected", {"", "", "not_detected"}, {1, 1, 1, 0, 1, 0}},
      {"detection no_detection", {"", "", "no_detection"}, {1, 1, 1, 0, 1, 0}},
      {"kinematics not valid", {"valid", "", "", true}, {1, 1, 1, 1, 1, 0}},
      {"no point", {"valid", "", "", false, false}, {0, 0, 0, 1, 1, 0}},
      {"words as written", {"Missing", "MISSING", "None"}, {1, 1, 1, 1, 1, 1}},
  };
  const std::uint32_t rules[] = {rule::kReviewShown, rule::kTrajectoryTable, rule::kZoneOverlay,
                                 rule::kLostFrame,   rule::kGapRow,          rule::kAuditObserved};
  for (const Case& c : cases)
    for (std::size_t k = 0; k < std::size(rules); ++k)
      EXPECT_EQ(measured(unmeasured_marks(c.words), rules[k]), c.measured[k]) << c.what << ", rule " << k;
}

// The review's rows carry the same decision: a place held is shown but is no
// measured position; a gap row is neither.
TEST(TrackReader, ReviewRowsOfPlacesHeldAndGaps) {
  TempDir dir;
  const auto track = dir.path() / "one.json";
  write_text(track, R"([{"num": 0, "x": 1, "y": 2},
                        {"num": 1, "x": 1, "y": 2, "qc_status": "missing"},
                        {"num": 2, "x": 0, "y": 0, "qc_status": "missing", "coordinate_source": "missing"},
                        {"num": 3, "x": 1, "y": 2, "detection": "none"}])");
  const auto rows = Track::open(track).rows(0, 4);
  ASSERT_EQ(rows.size(), 4u);
  const bool shown[] = {true, true, false, false}, is[] = {true, false, false, false};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].placed, shown[i]) << i;
    EXPECT_EQ(is_measured(rows[i]), is[i]) << i;
  }
}

TEST(TrackReader, RowPlacesOfTheDocumentForms) {
  using P = std::vector<std::string>;
  EXPECT_EQ(row_place(P{"[]"}), RowPlace::List);
  EXPECT_EQ(row_place(P{"track_data", "[]"}), RowPlace::TrackData);
  EXPECT_EQ(row_place(P{"identities", "[]", "track_data", "[]"}), RowPlace::Identity);
  EXPECT_EQ(row_place(P{"identities", "[]", "rows", "[]"}), RowPlace::IdentityRowsAlias);
  for (const P& p :
       {P{}, P{"track_data"}, P{"identities", "[]"}, P{"identities", "[]", "qc", "[]"}, P{"other", "[]"}, P{"[]", "x"}})
    EXPECT_EQ(row_place(p), RowPlace::None) << p.size();
  auto identity = [](RowPlace place) { return place == RowPlace::Identity; };
  EXPECT_TRUE(inside_row(P{"identities", "[]", "track_data", "[]", "tail", "[]"}, identity));
  EXPECT_FALSE(inside_row(P{"track_data", "[]", "tail"}, identity));
  EXPECT_TRUE(is_multi_identity_document(json::loads(R"({"format": "zorvela-track-v1-multi", "identities": []})")));
  EXPECT_FALSE(is_multi_identity_document(json::loads(R"({"format": "zorvela-track-v1-multi"})")));
  EXPECT_FALSE(is_multi_identity_document(json::loads(R"({"identities": []})")));
}

// A document already read: which entries and rows are walked, which rows an
// entry holds, which entry is primary and which member names an identity.
TEST(TrackReader, IdentitiesOfADocumentAlreadyRead) {
  auto ids_walked = [](const char* text) {
    std::string out;
    const Value document = json::loads(text);
    for_each_identity(document, [&](const Value& entry) {
      out += json::member(entry, "identityId").dump() + ":";
      for_each_row(identity_rows(entry), [&](const Value& row) { out += row["num"].dump(); });
      out += ";";
    });
    return out;
  };
  const struct {
    const char* document;
    const char* walked;
  } walks[] = {
      {R"({"identities": [{"identityId": "a", "track_data": [{"num": 1}, 2, {"num": 3}]}, 7, {"identityId": 2}]})",
       R"("a":13;2:;)"},
      {R"({"identities": {"identityId": "a"}})", ""},
      {R"({"identities": "a"})", ""},
      {R"([{"identityId": "a"}])", ""},
      {R"({"identities": [{"identityId": "a", "track_data": {"num": 1}}, {"identityId": "b", "rows": [{"num": 4}]}]})",
       R"("a":;"b":;)"},
  };
  for (const auto& w : walks) EXPECT_EQ(ids_walked(w.document), w.walked) << w.document;
  EXPECT_TRUE(names_multi_identity_format(json::loads(R"({"format": "zorvela-track-v1-multi", "identities": 5})")));
  EXPECT_FALSE(names_multi_identity_format(json::loads(R"(["zorvela-track-v1-multi"])")));

  // The audit's alias: "rows" where "track_data" is empty or absent, never where it holds rows.
  const Value aliased =
      json::loads(R"([{"track_data": [], "rows": [1]}, {"rows": [2]}, {"track_data": [3], "rows": [4]},
                                        {"track_data": 0, "rows": [5]}, {"track_data": 6}])");
  std::string with_alias, without;
  for (const Value& entry : aliased) {
    with_alias += identity_rows(entry, true).dump() + " ";
    without += identity_rows(entry).dump() + " ";
  }
  EXPECT_EQ(with_alias, "[1] [2] [3] [5] 6 ");
  EXPECT_EQ(without, "[] null [3] 0 6 ");

  const Value entries_doc = json::loads(R"([{"id": "a"}, {"id": "b"}, {"id": "b"}])");
  std::vector<const Value*> entries;
  for (const Value& e : entries_doc) entries.push_back(&e);
  auto named = [&](const char* id) {
    return primary_position(entries, [id](const Value& e) { return e["id"] == id; });
  };
  EXPECT_EQ(named("b"), 1u);  // the first of two
  EXPECT_EQ(named("z"), 0u);  // none named: the first entry
  EXPECT_EQ(primary_position({}, [](const Value&) { return true; }), std::nullopt);

  // A row names its identity by the first member its reader takes, in the readers' order.
  const Value row = json::loads(R"({"animal_id": "an", "track_id": "", "identityId": 4, "identity_id": "  "})");
  auto set = [](const Value& v) { return !v.is_null() && v != "" && v != 0; };
  EXPECT_EQ(*identity_member(row, kRowIdentityKeys, set), "  ");
  auto text = [](const Value& v) { return v.is_string() && !text::py_strip(v.get<std::string>()).empty(); };
  EXPECT_EQ(*identity_member(row, kRowIdentityKeys, text), "an");
  EXPECT_EQ(identity_member(row, std::span(kRowIdentityKeys).first(1), text), nullptr);
  EXPECT_EQ(*identity_member(json::loads(R"({"identity_id": "x", "identityId": "y"})"), kEntryIdentityKeys, set), "y");
}

// The text and the file give one reading: the file's streamed document is
// the text's, and what it cannot read falls to the text's rules.
TEST(TrackReader, DocumentOrRecordsOfTextAndFile) {
  struct Case {
    std::string text;
    bool document;
    std::vector<std::string> records;
    bool unbalanced;
  };
  const std::string bom = "\xEF\xBB\xBF";
  const std::vector<Case> cases = {
      {R"({"track_data": [{"num": 1}]})", true, {}, false},
      {bom + bom + " \n" + R"({"track_data": []})", true, {}, false},
      {R"({"rows": []})", true, {}, false},  // a document all the same; its reader refuses it
      {"\u2003"
       R"({"track_data": []})"
       "\u3000",
       true,
       {},
       false},
      {"{'num': 1}, {'num': 2, 'p': {'x': 1}},", false, {"{'num': 1}", "{'num': 2, 'p': {'x': 1}}"}, false},
      {R"({"track_data": [}, {'num': 1})", false, {"{\"track_data\": [}", "{'num': 1}"}, false},
      {"{'num': 1}, {'num': 2", false, {"{'num': 1}"}, true},
      {"} {'num': 1}", false, {}, true},  // a brace closed first leaves no record at depth 0
      {"[{\"num\": 1}]", false, {"{\"num\": 1}"}, false},
      {" \n ", false, {}, false},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const auto file = dir.path() / "t.track";
    write_text(file, c.text);
    for (bool from_file : {false, true}) {
      std::vector<std::string> records;
      auto take = [&records](std::string_view r) { records.emplace_back(r); };
      const DocumentOrRecords got =
          from_file ? file_document_or_records(file.string(), take) : document_or_records(c.text, take);
      EXPECT_EQ(got.document.has_value(), c.document) << c.text << from_file;
      EXPECT_EQ(records, c.records) << c.text << from_file;
      EXPECT_EQ(got.unbalanced, c.unbalanced) << c.text << from_file;
    }
  }
  EXPECT_THROW(file_document_or_records((dir.path() / "none.track").string(), [](std::string_view) {}), std::exception);
}

// Each fault of the whole text reaches the reader's own words, by its rules.
TEST(TrackReader, DocumentReadWholeFaultsByTheReadersRules) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string text;
    LeadingMark mark;
    bool object_only;
    std::string got;  // the document's text, or the fault
  };
  const std::vector<Case> cases = {
      {R"({"a": 1})", LeadingMark::Refused, true, R"({"a":1})"},
      {bom + R"({"a": 1})", LeadingMark::Refused, true, "bom"},
      {bom + R"({"a": 1})", LeadingMark::Skipped, true, R"({"a":1})"},
      {bom + bom + R"({"a": 1})", LeadingMark::Skipped, true, "json"},  // only one mark is skipped
      {bom + R"({"a": 1})", LeadingMark::Text, true, "json"},
      {"{\"a\": \"\xFF\"}", LeadingMark::Refused, true, "utf8"},
      {R"({"a": )", LeadingMark::Refused, true, "json"},
      {"[1]", LeadingMark::Refused, true, "object"},
      {"[1]", LeadingMark::Refused, false, "[1]"},
  };
  TempDir dir;
  const auto file = (dir.path() / "t.json").string();
  for (const Case& c : cases) {
    write_text(file, c.text);
    DocumentReading reading;
    reading.keep = [](const std::vector<std::string>&, std::string_view, const Value&) { return true; };
    reading.mark = c.mark;
    reading.object_only = c.object_only;
    reading.whole = [](const std::string& path) { return testing::read_text(path); };
    reading.fault = [](DocumentFault fault, const json::ParseError* e, std::string_view) {
      static constexpr const char* kName[] = {"bom", "utf8", "json", "object"};
      EXPECT_EQ(e != nullptr, fault == DocumentFault::NotJson);
      throw std::runtime_error(kName[static_cast<int>(fault)]);
    };
    std::string got;
    try {
      got = json::dumps(read_track_document(file, reading), json::compact());
    } catch (const std::runtime_error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.got) << c.text;
  }
}

// Each row admitted keeps the bytes it was read from, whatever members were
// dropped; what the pieces cannot settle is left to the whole text.
TEST(TrackReader, SpannedDocumentRowsReadAgainFromTheirBytes) {
  TempDir dir;
  const auto file = (dir.path() / "t.json").string();
  const std::string text =
      R"({"track_data": [{"num": 1, "wide": [1, 2]}], "identities": [{"identityId": "a", "track_data": [)"
      R"({"num": 2, "wide": {"k": 3}}, {"num": 3}], "rows": [{"num": 4}]}], "other": [{"num": 5}]})";
  write_text(file, text);
  auto keep = [](const std::vector<std::string>& at, std::string_view key, const Value&) {
    return row_place(at) == RowPlace::None || key == "num";
  };
  auto identity_rows = [](RowPlace place) { return place == RowPlace::Identity; };
  const auto read = read_spanned_document(file, keep, identity_rows);
  ASSERT_NE(read, nullptr);
  std::vector<std::string> texts;
  for (const Value& row : read->doc["identities"][0]["track_data"]) {
    EXPECT_EQ(row.size(), 1u);
    const RowSpan span = read->spans.at(&row);
    texts.push_back(text.substr(span.begin, span.end - span.begin));
  }
  EXPECT_EQ(texts, (std::vector<std::string>{R"({"num": 2, "wide": {"k": 3}})", R"({"num": 3})"}));
  EXPECT_EQ(read->spans.size(), 2u);  // the document's own rows, the alias and other lists are not admitted
  for (const std::string bad : {R"({"track_data": [], "track_data": []})", "[{}]", "{\"a\": \"\xFF\"}", "{"}) {
    write_text(file, bad);
    EXPECT_EQ(read_spanned_document(file, keep, identity_rows), nullptr) << bad;
  }
}

// A line is one row without its line end; the index holds each block's
// first line with a frame, by where the line starts.
TEST(TrackReader, LineRowsAndTheirBlockIndex) {
  TempDir dir;
  const auto file = (dir.path() / "t.track").string();
  write_text(file, "[\r\n{'num': 1}\r\n{'num': 2}\n\n{'num': 4}\n{'num': 5}");
  auto frame_of = [](std::string_view row) -> std::optional<std::uint64_t> {
    const auto v = legacy_number(row, "num");
    if (!v) return std::nullopt;
    return static_cast<std::uint64_t>(*v);
  };
  EXPECT_EQ(line_frame_index(file, 2, frame_of), (LineFrameIndex{{1, 3}, {2, 15}, {4, 27}}));
  std::vector<std::string> rows;
  EXPECT_TRUE(read_line_rows(file, 15, 10, [&](std::string_view row) {
    rows.emplace_back(row);
    return row != "{'num': 4}";
  }));
  EXPECT_EQ(rows, (std::vector<std::string>{"{'num': 2}", "", "{'num': 4}"}));
  rows.clear();
  EXPECT_TRUE(read_line_rows(file, 27, 10, [&](std::string_view row) { return rows.emplace_back(row), true; }));
  EXPECT_EQ(rows, (std::vector<std::string>{"{'num': 4}", "{'num': 5}"}));  // the last line without a line feed
  write_text(file, "{'num': 1}\n{'num': \xFF}\n");
  EXPECT_EQ(line_frame_index(file, 2, frame_of), std::nullopt);
  EXPECT_FALSE(read_line_rows(file, 0, 10, [](std::string_view) { return true; }));
  EXPECT_FALSE(read_line_rows((dir.path() / "none.track").string(), 0, 10, [](std::string_view) { return true; }));
}

// Members and the row lists' elements by their bytes; what one pass cannot
// follow is left to the whole-file reading.
TEST(TrackReader, MemberSpansOfADocument) {
  TempDir dir;
  const auto file = (dir.path() / "t.json").string();
  const std::string text = R"( {"a": {"s": "]},"}, "\u0074rack_data": [ {"n": 1} , [2] ], "identities": 3} )";
  write_text(file, text);
  const auto spans = member_spans(file);
  ASSERT_TRUE(spans.has_value());
  auto at = [&text](RowSpan s) { return text.substr(s.begin, s.end - s.begin); };
  ASSERT_EQ(spans->size(), 3u);
  EXPECT_EQ(at((*spans)[0].value), R"({"s": "]},"})");
  EXPECT_EQ((*spans)[1].key, "track_data");
  EXPECT_TRUE((*spans)[1].listed);
  ASSERT_EQ((*spans)[1].elements.size(), 2u);
  EXPECT_EQ(at((*spans)[1].elements[0]), R"({"n": 1})");
  EXPECT_EQ(at((*spans)[1].elements[1]), "[2]");
  EXPECT_FALSE((*spans)[2].listed);  // "identities" that is no list
  for (const std::string bad : {R"({"a": 1, "a": 2})", "[1]", R"({"a": 1} x)", R"({"a": 1)"}) {
    write_text(file, bad);
    EXPECT_FALSE(member_spans(file).has_value()) << bad;
  }
}

}  // namespace
}  // namespace zorvela::track_reader
