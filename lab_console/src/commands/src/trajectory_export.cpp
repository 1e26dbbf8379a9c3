// Every animal's trajectory as one CSV table, written from the track file a
// run of frames at a time: one line per animal and frame it was seen in,
// frames without a position left out, never filled. The same table the page
// made from the whole text, for a track of any length.
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "base/csv_writer.h"
#include "base/identity_corrections.h"
#include "base/track_reader.h"
#include "commands/track_file_commands.h"
#include "local_store/data_files.h"

namespace zorvela::commands {

namespace {

namespace tr = track_reader;

// Math.round(v * 10^digits) / 10^digits, as the page's script writes it.
std::string fixed(double v, int digits) {
  const double scale = std::pow(10.0, digits);
  const double x = v * scale;
  double r = std::floor(x);
  if (x - r >= 0.5) r += 1;
  return tr::script_number_text(r / scale);
}

std::string flag_text(std::uint32_t flags) {
  std::string out;
  for (std::size_t i = 0; i < std::size(tr::kRowFlagNames); ++i)
    if (flags & (1u << i)) out += (out.empty() ? "" : ";") + std::string(tr::kRowFlagNames[i]);
  return out;
}

}  // namespace

std::uint64_t write_trajectory_csv(const std::string& track_file, const std::filesystem::path& target, double fps,
                                   double pixels_per_cm, std::uint64_t* corrections) {
  namespace ic = identity_corrections;
  const auto track = tr::Track::open(track_file);
  const double cm = pixels_per_cm > 0 ? pixels_per_cm : 0;
  const double rate = fps > 0 ? fps : 0;
  const auto applied = ic::applicable(track, track_file);
  const ic::Overlay moves = ic::overlay(applied, track.summary().identities);
  if (corrections) *corrections = moves.moves();
  std::vector<std::string> ids;
  for (const auto& id : moves.names) ids.push_back(csv::cell(id));
  std::uint64_t lines = 0;
  store::write_file_atomic_pieces(target, [&](const std::function<void(std::string_view)>& sink) {
    std::string out = "frame,time_s,identity,x_px,y_px,";
    if (cm) out += "x_cm,y_cm,";
    out += "qc_status,qc_reasons,flags\n";
    track.for_each_piece(512, [&](const std::vector<tr::Row>& rows) {
      // Each animal's row of a frame: the last one, and none when that one
      // is no measured position; a row a correction moved to the animal
      // before its own, as the review draws it.
      std::map<std::int64_t, std::vector<const tr::Row*>> frames;
      std::map<std::int64_t, std::vector<bool>> moved_in;
      for (const tr::Row& r : rows) {
        if (r.frame < 0) continue;
        auto& at = frames[r.frame];
        auto& moved = moved_in[r.frame];
        if (at.empty()) at.assign(ids.size(), nullptr), moved.assign(ids.size(), false);
        const std::uint32_t to = ic::observed(r) ? moves.identity_of(r.identity, r.frame) : r.identity;
        if (to >= at.size()) continue;
        if (to != r.identity) {
          at[to] = &r;
          moved[to] = true;
        } else if (!moved[to]) {
          at[to] = tr::is_measured(r) ? &r : nullptr;
        }
      }
      for (const auto& [frame, animals] : frames) {
        const std::string time = rate ? fixed(static_cast<double>(frame) / rate, 6) : "";
        for (std::size_t k = 0; k < animals.size(); ++k) {
          const tr::Row* r = animals[k];
          if (!r) continue;
          out += std::to_string(frame);
          out += ',';
          out += time;
          out += ',';
          out += ids[k];
          out += ',';
          out += tr::script_number_text(r->x);
          out += ',';
          out += tr::script_number_text(r->y);
          if (cm) out += "," + fixed(r->x / cm, 6) + "," + fixed(r->y / cm, 6);
          out += ',';
          csv::append_cell(out, r->qc_status);
          out += ',';
          csv::append_cell(out, r->qc_reasons);
          out += ',';
          out += flag_text(r->flags);
          out += '\n';
          ++lines;
        }
      }
      if (out.size() >= (std::size_t{1} << 20)) {
        sink(out);
        out.clear();
      }
    });
    sink(out);
  });
  return lines;
}

}  // namespace zorvela::commands
