#pragma once
// What the look pass's stages share, each stage in a file of its own:
//   looks.cpp              the clip's contacts and stretches, and each fish's look
//   looks_search.cpp       the search over labellings: the orders, the beam and the exact carry
//   looks_moves.cpp        each contact's changes moved to where paths and looks agree, the rows given
//   identify_by_looks.cpp  the entry: the anchor stretch, the rounds of search and looks
// Read by those files only.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "link_stages.h"

namespace zorvela::group_tracker {

// Identities by what each fish looks like. The frame-to-frame link can hand
// two fish each other's identity wherever they come near one another or one
// is unseen, and nowhere else: between such contacts a track follows one
// fish. Each fish's look (its appearance values, its box's diagonal and its
// score while no other body lies near) is learnt from a stretch in which
// every track is seen apart, so that each is another fish; every contact
// then gets the pairing of its tracks' stretches before and after that the
// looks of the whole clip make likeliest, a beam of whole-school pairings
// carried from that stretch to both ends of the clip.
namespace ident {
// A row tells its fish's look when no other body lies within kClearLengths
// of the median body's length; tracks within kTouchLengths (or one unseen,
// and another within kGapReachLengths of where it was) are in contact.
constexpr double kClearLengths = 1.2, kTouchLengths = 1.0, kGapReachLengths = 1.5;
// The stretch the looks are learnt from: each track with at least this many telling rows.
constexpr std::size_t kAnchorRows = 30;
// Successive rows of one fish are far from independent: each counts this
// much of a row's evidence; a contact's pairing other than the link's costs
// kMovePenalty a moved track (in the same units of log likelihood).
constexpr double kRowWeight = 0.1, kMovePenalty = 4.0;
// In the search over every labelling a moved track costs a little less the
// longer its contact (kLongerContact a frame, up to kLongestShare): where
// the looks cannot tell two placements of one exchange apart, it goes to
// the contact in which the link had the more frames to trade.
constexpr double kLongerContact = 1e-3, kLongestShare = 0.5;
// Contacts of up to kFullPermutation tracks may pair them in any order,
// larger ones by exchanging two at a time or in the order the looks after
// them like best as a whole.
constexpr std::size_t kFullPermutation = 5, kBeam = 256, kMaxTracks = 16;
// Up to this many tracks every labelling is searched (8! states), beyond
// that the beam.
constexpr std::size_t kExactTracks = 8;
// The exact search walks back from its best end through the steps'
// choices, which it keeps for this many steps at a time (and their scores
// before every such stretch), making them again stretch by stretch.
constexpr std::size_t kWalkBackSteps = 64;
constexpr int kRounds = 3;
// The looks' spread: pooled about each stretch's own mean over at most
// kSpreadRows rows, drawn in part towards its diagonal.
constexpr std::size_t kSpreadRows = 16000;
// The spread's lanes, the sampled rows read at a time, and those whose
// products are added to a matrix row while it stays in the nearest cache.
constexpr std::size_t kSpreadLanes = 8, kSpreadBlockRows = 4096, kSpreadTileRows = 32;
constexpr double kShrink = 0.05;
// A contact whose pairing wins by less than this is marked as a guess.
constexpr double kMarkMargin = 3.0;
// Inside a contact of up to kWithinTracks tracks (or among up to that many
// of its tracks whose fish change) the order of the fish may change in any
// frame, at a cost in pixels of path (below).
constexpr std::size_t kWithinTracks = 4;
// A round of a larger contact of up to kRoundTracks tracks is paired by its
// paths the same way; a larger round changes all at once where two of its
// tracks come nearest. Mends a round of five changing at one frame, where
// the others lay up to five bodies apart: their names leapt across the tank
// for 250 frames (30-minute session: fastest step 18529 -> 815 px/s,
// switches 36 -> 29, IDF1 0.9928 -> 0.9941).
constexpr std::size_t kRoundTracks = 5;
constexpr double kOrderChange = 2.0, kPartingChange = 0.1, kLateChange = 30.0;
// A round of a larger contact is paired by its paths first; then each of its
// changes moves to where its paths and its rows' looks (in the search's
// units, kRoundLooks pixels of path a unit) together like it best.
constexpr double kRoundLooks = 0.5;

struct Stretch {
  std::size_t track;
  std::int64_t from, to;  // frames
  std::vector<double> sum;
  std::size_t rows = 0;
  std::vector<std::size_t> telling;  // row indexes of the track
};

struct Contact {
  std::vector<std::size_t> tracks;
  std::int64_t from, to, boundary;
  std::vector<std::ptrdiff_t> before, after;  // stretch of each track, -1: none
};

struct Scene {
  std::int64_t first = 0;
  std::size_t frames = 0;
  std::size_t dims = 0;
  std::vector<Stretch> stretches;
  std::vector<Contact> contacts;
};

// Each fish's look as a linear score of a row's features: a row's log
// likelihood of being fish k is weight[k] . x + offset[k], up to a term the
// same for every fish.
struct Looks {
  std::vector<std::vector<double>> weight;
  std::vector<double> offset;
};

using Labels = std::array<std::uint8_t, kMaxTracks>;

// Every labelling of up to kExactTracks tracks (n! <= 40320 states). A
// contact only reorders the fish among its own tracks, so it moves a state
// only among those holding the same fish on every other track (a group of
// k! states for k tracks): per set of tracks, each group's states in the
// order of the contact's fish, and per contact size, which order of the
// fish before each option turns into each order after.
struct Labellings {
  std::size_t n = 0;
  std::vector<Labels> states;  // every order of the fish, the first each track holding its own
  struct Split {
    std::vector<std::uint16_t> members;  // per group, its k! states by the order of the contact's fish
    std::vector<std::uint8_t> set_of;    // per group, the set of fish its contact's tracks hold
    std::vector<std::uint16_t> sets;     // those sets, as masks of fish
  };
  std::map<std::vector<std::size_t>, Split> splits;
  struct Orders {
    std::vector<std::vector<std::size_t>> options;  // as orders(k)
    std::vector<std::uint8_t> perms;                // every order of k, lexicographic, k each
    std::vector<std::uint16_t> source;              // per order after and option, the order before
  };
  std::vector<Orders> by_size;
  // Reused over the search.
  std::vector<double> score, next, gains, held;
  std::vector<std::uint16_t> came;
  explicit Labellings(std::size_t tracks);
  std::uint16_t rank(const Labels& l) const;
  const Split& split(const std::vector<std::size_t>& tracks);
  const Orders& orders_of(std::size_t k);
};

// The clip's contacts and stretches, and the looks (looks.cpp).
bool features(const Row& row, std::size_t appearance_dims, std::vector<double>& out);
std::optional<Scene> read_scene(const std::vector<TrackState>& tracks,
                                const std::vector<std::vector<RowPtr>>& set_aside);
std::optional<std::vector<double>> spread_factor(const Scene& scene, const std::vector<TrackState>& tracks);
Looks looks_of(const Scene& scene, const std::vector<double>& factor, const std::vector<std::vector<double>>& means);
std::vector<std::vector<double>> likelihoods(const Scene& scene, const std::vector<double>& factor,
                                             const std::vector<std::vector<double>>& means);
// The search over labellings (looks_search.cpp).
std::vector<std::vector<std::size_t>> orders(std::size_t k);
void carry(const Scene& scene, const std::vector<std::size_t>& steps, bool forward, const Labels& start,
           const std::vector<std::vector<double>>& ll, std::vector<int>& fish_of, std::vector<double>& margin,
           std::vector<std::vector<int>>& fish_before, std::vector<std::vector<int>>& fish_after);
void carry_exact(const Scene& scene, Labellings& all, const std::vector<std::size_t>& steps, bool forward,
                 const std::vector<std::vector<double>>& ll, std::vector<int>& fish_of, std::vector<double>& margin,
                 std::vector<std::vector<int>>& fish_before, std::vector<std::vector<int>>& fish_after);
// The pairing given to the rows (looks_moves.cpp).
Value apply_looks(std::vector<TrackState>& tracks, const Scene& scene, const std::vector<std::vector<int>>& before,
                  const std::vector<std::vector<int>>& after, const std::vector<double>& margin, const Looks& looks);
}  // namespace ident

}  // namespace zorvela::group_tracker
