/*
 * Checks tracking-source and video-probe records, the hashing of source files, probing through a
 * child process, and a client id request header. Decoding cases go through run_cases, which feeds
 * one JSON text to the text decoder and to the tree decoder and compares the record written back,
 * or the failure message. The hashing and probing tests build real files in a TempDir local to the
 * test, so the tests share no state. Probing also needs ffmpeg and the Python named by
 * ZORVELA_TEST_PYTHON.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "base/digest.h"
#include "base/process.h"
#include "record_cases.h"
#include "records/network.h"
#include "testing/support.h"

namespace json = zorvela::json;
namespace rec = zorvela::records;
namespace zt = zorvela::testing;
using rec::testing::run_cases;

TEST(NetworkRecords, PreparedSourceDecodesByItsRules) {
  const std::string seg = R"({"index":0,"byteLength":5,"sha256":"s","independentlyDecodable":false})";
  const std::string out =
      R"({"sourceBytes":5,"sourceSha256":"h","frameCount":null,"frameWidth":null,"frameHeight":null,)"
      R"("durationMs":null,"segments":[)" +
      seg + "]}";
  // Members may come in another order and with extra keys, or as a positional array, yet the
  // written record has one fixed order with nulls filled in. The array form needs all 7 elements,
  // so leaving out segments fails even though the four nulls are given. 4294967296 is 2^32, one
  // past the largest u32, and 3.0 is refused for an integer field although its value is whole.
  run_cases<rec::PreparedTrackingSource>({
      {R"({"segments":[{"independentlyDecodable":false,"sha256":"s","byteLength":5,"index":0,"x":[1]}],"sourceSha256":"h",)"
       R"("sourceBytes":5,"other":{"a":1}})",
       out, "="},
      {R"([5,"h",null,null,null,null,[[0,5,"s",false]]])", out, "="},
      {R"([5,"h",null,null,null,null])",
       "invalid length 6, expected struct PreparedTrackingSource with 7 elements at line 1 column 27",
       "invalid length 6, expected struct PreparedTrackingSource with 7 elements"},
      {R"({"sourceBytes":1,"frameWidth":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 40",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"sourceBytes":1,"frameCount":3.0})", "invalid type: floating point `3.0`, expected u64 at line 1 column 33",
       "invalid type: floating point `3.0`, expected u64"},
      {R"({"sourceBytes":1})", "missing field `sourceSha256` at line 1 column 17", "missing field `sourceSha256`"},
      {R"({"sourceBytes":1,"sourceSha256":"h","segments":[{"index":0,"byteLength":1,"sha256":"s","independentlyDecodable":"false"}]})",
       "invalid type: string \"false\", expected a boolean at line 1 column 119",
       "invalid type: string \"false\", expected a boolean"},
  });
  // Space around the object is accepted, and absent probe fields become null instead of raising a
  // missing field error. The keys here are snake_case, unlike the camelCase of
  // PreparedTrackingSource.
  EXPECT_EQ(rec::testing::decode_text<rec::VideoProbe>(R"( {"frame_count":250,"frame_width":null,"x":1} )"),
            R"({"frame_count":250,"frame_width":null,"frame_height":null,"duration_ms":null})");
  EXPECT_EQ(rec::testing::decode_text<rec::VideoProbe>(R"([1,2,3,4])"),
            R"({"frame_count":1,"frame_width":2,"frame_height":3,"duration_ms":4})");
  // {} alone would decode, since no probe field is required; the failure comes from the x, the
  // fourth character, after the skipped space.
  EXPECT_EQ(rec::testing::decode_text<rec::VideoProbe>("{} x"), "trailing characters at line 1 column 4");
}

TEST(NetworkRecords, SourceIsHashedWholeAndIn16MiBRanges) {
  zt::TempDir dir;
  const std::string big = (dir.path() / "big.bin").string();
  std::string data(20000000, '\0');
  // The pattern repeats after 251 bytes, which does not divide 16777216, so the second range
  // starts at a different point of the pattern (remainder 125) and hashing from the wrong offset
  // changes the digest.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) % 251);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is hashed.
  std::ofstream(big, std::ios::binary) << data;
  std::uint64_t read = 0;
  auto source = rec::hash_tracking_source(big, &read);
  EXPECT_EQ(source.sourceBytes, 20000000u);
  EXPECT_EQ(read, 20000000u);
  EXPECT_EQ(source.sourceSha256, zorvela::sha256_hex(data));
  ASSERT_EQ(source.segments.size(), 2u);
  EXPECT_EQ(source.segments[0].byteLength, 16777216u);
  EXPECT_EQ(source.segments[1].index, 1u);
  // 20000000 - 16777216 = 3222784: the last range holds just the remainder and is not padded.
  EXPECT_EQ(source.segments[1].byteLength, 3222784u);
  EXPECT_EQ(source.segments[1].sha256, zorvela::sha256_hex(std::string_view(data).substr(16777216)));
  EXPECT_FALSE(source.segments[1].independentlyDecodable);

  const std::string exact = (dir.path() / "exact.bin").string();
  // A length that is an exact multiple of the range size must not add an empty trailing segment.
  std::ofstream(exact, std::ios::binary) << data.substr(0, 16777216);
  EXPECT_EQ(rec::hash_tracking_source(exact).segments.size(), 1u);

  rec::apply_video_probe(source, std::nullopt);
  const std::string text = rec::to_text(source);
  EXPECT_NE(text.find(R"("frameCount":null,"frameWidth":null,"frameHeight":null,"durationMs":null)"),
            std::string::npos);
  EXPECT_THROW(rec::hash_tracking_source((dir.path() / "none").string()), std::runtime_error);
}

TEST(NetworkRecords, ProbeMeasuresARealClip) {
  zt::TempDir dir;
  const std::string clip = (dir.path() / "clip with space.mp4").string();
  zorvela::proc::SpawnOptions ff;
  // 250 frames at 25 per second last 10 seconds, hence the 10000 ms expected below. The path, with
  // its spaces, is one argv element and needs no quoting.
  ff.argv = {"ffmpeg",    "-v",  "error",    "-f",      "lavfi", "-i", "testsrc=size=160x120:rate=25",
             "-frames:v", "250", "-pix_fmt", "yuv420p", clip};
  ASSERT_EQ(zorvela::proc::run(ff).exit_code, 0);
  auto probe = rec::probe_video(ZORVELA_TEST_PYTHON, {}, clip);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->frame_count, 250u);
  EXPECT_EQ(probe->frame_width, 160u);
  EXPECT_EQ(probe->frame_height, 120u);
  EXPECT_EQ(probe->duration_ms, 10000u);
  // Not a video: OpenCV reads nothing, every field is null.
  const std::string text = (dir.path() / "x.mp4").string();
  zt::write_text(text, "not a video");
  auto none = rec::probe_video(ZORVELA_TEST_PYTHON, {}, text);
  // An unreadable video still gives a probe, one with empty fields; that differs from the empty
  // optional returned below when the child itself is of no use.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->frame_count);
  EXPECT_FALSE(none->duration_ms);
  // A child that fails or prints something else yields nothing.
  EXPECT_FALSE(rec::probe_video("/bin/false", {}, clip));
  EXPECT_FALSE(rec::probe_video("/nonexistent/python", {}, clip));
  EXPECT_FALSE(rec::probe_video("/bin/echo", {}, clip));
}

TEST(NetworkRecords, ClientIdHeaderIsAddedOnceAndChecked) {
  rec::HeaderList headers = {{"authorization", "Bearer t"}};
  rec::wnet_client_id_header(headers, "id-1");
  // The second call replaces the value in place, so the size stays 2 and the authorization entry
  // keeps its position. Tab and bytes above 0x7f are accepted in a value.
  rec::wnet_client_id_header(headers, "id\t2 \xc3\xa9");
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[1].first, "x-zorvela-client-id");
  EXPECT_EQ(headers[1].second, "id\t2 \xc3\xa9");
  // Line feed, carriage return, DEL and NUL are refused. The NUL case passes its length of 3
  // because a plain C string would end at the NUL and become the valid value "a".
  for (std::string bad : {std::string("a\nb"), std::string("a\rb"), std::string("a\x7f"), std::string("a\0b", 3)})
    EXPECT_THROW(rec::wnet_client_id_header(headers, bad), std::invalid_argument);
}
