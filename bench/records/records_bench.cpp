// Overlay window reads against an indexed track file, and zone-list decoding.
#include <benchmark/benchmark.h>

#include <fstream>

#include "records/track_overlay.h"
#include "records/zones.h"
#include "testing/support.h"

namespace rec = zorvela::records;

// Times reads of 64 frames at scattered positions in a generated track file, and the decoding of a
// 96-zone list from text. The track file and its index, like the zone text, are prepared before
// the loops, so only the reads and the decoding are measured.
static void BM_OverlayWindowFromIndex(benchmark::State& state) {
  zorvela::testing::TempDir dir;
  const auto folder = dir.path() / "tracks" / "p";
  std::filesystem::create_directories(folder);
  {
    // The enclosing block closes the stream, so the whole file is written out before the first
    // read.
    std::ofstream out(folder / "v__zone__A.track");
    out << "[\n";
    for (int f = 0; f < state.range(0); ++f)
      out << "{'num': np.float64(" << f << ".0), 'head_x': np.float64(" << f
          << ".25), 'head_y': 12.5, 'body_center_x': 1, 'body_center_y': 2, 'tail_x': 3, 'tail_y': 4},\n";
    out << "]\n";
  }
  rec::ZoneTrackRequest track{"A", "v__zone__A"};
  rec::read_zone_track_frames(folder, track, 0, 1);  // builds the index once
  std::uint64_t frame = 0;
  for (auto _ : state) {
    auto points = rec::read_zone_track_frames(folder, track, frame, 64);
    benchmark::DoNotOptimize(points);
    // 997 shares no factor with 10,000 or 200,000, so every start frame comes up once before any
    // repeats: 0, 997, ... 9970, then 967.
    frame = (frame + 997) % static_cast<std::uint64_t>(state.range(0));
  }
}
BENCHMARK(BM_OverlayWindowFromIndex)->Arg(10000)->Arg(200000);

static void BM_DecodeZoneListFromText(benchmark::State& state) {
  std::vector<rec::Zone> zones(96);
  for (std::size_t i = 0; i < zones.size(); ++i) {
    // Eight rows of twelve: i = 13 gives r2-c2.
    zones[i].id = "plate-96-r" + std::to_string(i / 12 + 1) + "-c" + std::to_string(i % 12 + 1);
    zones[i].name = zones[i].id;
    zones[i].shape = "circle";
    zones[i].circle = rec::ZoneCircle{static_cast<float>(i), 2.5f, 3.25f};
  }
  const std::string text = rec::serialize_zone_list(zones);
  for (auto _ : state) benchmark::DoNotOptimize(rec::deserialize_zone_list(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeZoneListFromText);
