/*
 * Follows the algorithms of CPython's random module and of NumPy's RandomState and Generator, to
 * turn a seed into their number streams. Mt19937 feeds PyRandom and NumpyRandomState, which seed
 * it differently; SeedSequence spreads a 64-bit seed into the starting state of Pcg64, on which
 * NumpyGenerator draws. Rejection loops may take several words for one result, so an added,
 * dropped or reordered call shifts the results after it.
 */
#include "common/random.h"

#include <algorithm>
#include <stdexcept>

namespace zorvela::random {

void Mt19937::init_genrand(std::uint32_t seed) {
  mt_[0] = seed;
  for (std::uint32_t i = 1; i < 624; ++i) mt_[i] = 1812433253u * (mt_[i - 1] ^ (mt_[i - 1] >> 30)) + i;
  index_ = 624;
}

// Needs at least one key word; the PyRandom constructor puts a single zero in place of an empty
// key.
void Mt19937::init_by_array(std::span<const std::uint32_t> key) {
  init_genrand(19650218u);
  std::uint32_t i = 1, j = 0;
  const std::uint32_t length = static_cast<std::uint32_t>(key.size());
  // Enough rounds to use each key word and cover the whole state; a shorter key repeats. i carries
  // over: with up to 624 key words the second pass starts at 2.
  for (std::uint32_t k = std::max<std::uint32_t>(624, length); k; --k) {
    mt_[i] = (mt_[i] ^ ((mt_[i - 1] ^ (mt_[i - 1] >> 30)) * 1664525u)) + key[j] + j;
    ++i, ++j;
    // Slot 1 is mixed from slot 0 next, so the last word is copied there before wrapping.
    if (i >= 624) mt_[0] = mt_[623], i = 1;
    if (j >= length) j = 0;
  }
  for (std::uint32_t k = 623; k; --k) {
    mt_[i] = (mt_[i] ^ ((mt_[i - 1] ^ (mt_[i - 1] >> 30)) * 1566083941u)) - i;
    ++i;
    if (i >= 624) mt_[0] = mt_[623], i = 1;
  }
  mt_[0] = 0x80000000u;
  index_ = 624;
}

std::uint32_t Mt19937::next_uint32() {
  if (index_ >= 624) {
    // Updating in place relies on ascending k: from k = 227 on, (k + 397) % 624 picks words
    // already renewed in this pass.
    for (int k = 0; k < 624; ++k) {
      const std::uint32_t y = (mt_[k] & 0x80000000u) | (mt_[(k + 1) % 624] & 0x7fffffffu);
      mt_[k] = mt_[(k + 397) % 624] ^ (y >> 1) ^ ((y & 1u) ? 0x9908b0dfu : 0u);
    }
    index_ = 0;
  }
  std::uint32_t y = mt_[index_++];
  y ^= y >> 11;
  y ^= (y << 7) & 0x9d2c5680u;
  y ^= (y << 15) & 0xefc60000u;
  y ^= y >> 18;
  return y;
}

namespace {

std::vector<std::uint32_t> words_of(std::int64_t seed) {
  // Takes the magnitude, so 5 and -5 seed alike; adding 1 before negating keeps the lowest int64
  // from overflowing. The do loop still yields one zero word for seed 0.
  std::uint64_t a = seed < 0 ? static_cast<std::uint64_t>(-(seed + 1)) + 1 : static_cast<std::uint64_t>(seed);
  std::vector<std::uint32_t> words;
  do {
    words.push_back(static_cast<std::uint32_t>(a & 0xffffffffu));
    a >>= 32;
  } while (a);
  return words;
}

double real53(Mt19937& mt) {
  // The first draw gives the 27 high bits, the second the 26 low ones: (a * 2^26 + b) / 2^53 lies
  // in [0, 1).
  const std::uint32_t a = mt.next_uint32() >> 5, b = mt.next_uint32() >> 6;
  return (a * 67108864.0 + b) * (1.0 / 9007199254740992.0);
}

}  // namespace

PyRandom::PyRandom(std::span<const std::uint32_t> abs_seed_words) {
  if (abs_seed_words.empty()) {
    const std::uint32_t zero = 0;
    mt_.init_by_array(std::span(&zero, 1));
  } else {
    mt_.init_by_array(abs_seed_words);
  }
}

PyRandom::PyRandom(std::int64_t seed) : PyRandom(std::span<const std::uint32_t>(words_of(seed))) {}

std::uint32_t PyRandom::getrandbits(int k) {
  if (k <= 0) return 0;
  return mt_.next_uint32() >> (32 - k);
}

// Draws as many bits as n has and redraws what is too large, which avoids the bias of a modulo:
// for n = 5, three bits give 0 to 7, and 5, 6 and 7 are rejected.
std::uint64_t PyRandom::randbelow(std::uint64_t n) {
  if (n == 0) return 0;
  int k = 0;
  while ((n >> k) != 0) ++k;  // bit length
  std::uint64_t r = getrandbits(k);
  while (r >= n) r = getrandbits(k);
  return r;
}

double PyRandom::random() { return real53(mt_); }

NumpyRandomState::NumpyRandomState(std::uint32_t seed) { mt_.init_genrand(seed); }

double NumpyRandomState::random_sample() { return real53(mt_); }

std::int64_t NumpyRandomState::randint(std::int64_t n) {
  if (n <= 0) throw std::invalid_argument("high <= low");
  const std::uint64_t range = static_cast<std::uint64_t>(n - 1);
  if (range == 0) return 0;  // nothing is drawn for a single value
  if (range > 0xffffffffu) throw std::invalid_argument("range beyond 32 bits");
  std::uint32_t mask = static_cast<std::uint32_t>(range);
  // Copies the top set bit downwards into the smallest all-ones mask covering range: n = 6 gives
  // range 5 and mask 7, so draws of 6 and 7 are repeated.
  mask |= mask >> 1, mask |= mask >> 2, mask |= mask >> 4, mask |= mask >> 8, mask |= mask >> 16;
  if (range == 0xffffffffu) return mt_.next_uint32();
  std::uint32_t v;
  while ((v = (mt_.next_uint32() & mask)) > range) {
  }
  return v;
}

std::int64_t NumpyRandomState::choice(std::span<const double> p) {
  std::vector<double> cdf(p.size());
  double running = 0.0;
  for (std::size_t i = 0; i < p.size(); ++i) cdf[i] = running += p[i];
  const double last = cdf.back();
  // Makes the last entry 1, above any u, so the index stays within p. Weights 1 and 3 give 0.25
  // and 1; u = 0.25 picks index 1, as upper_bound passes equal entries.
  for (double& c : cdf) c /= last;
  const double u = random_sample();
  return std::upper_bound(cdf.begin(), cdf.end(), u) - cdf.begin();
}

namespace {

constexpr std::uint32_t kInitA = 0x43b0d7e5u, kMultA = 0x931e8875u;
constexpr std::uint32_t kInitB = 0x8b51f9ddu, kMultB = 0x58f38dedu;
constexpr std::uint32_t kMixMultL = 0xca01f9ddu, kMixMultR = 0x4973f715u;

// Advances hash_const for the caller, so the result depends on how many calls came before.
std::uint32_t hashmix(std::uint32_t value, std::uint32_t& hash_const) {
  value ^= hash_const;
  hash_const *= kMultA;
  value *= hash_const;
  value ^= value >> 16;
  return value;
}

std::uint32_t mix(std::uint32_t x, std::uint32_t y) {
  std::uint32_t result = kMixMultL * x - kMixMultR * y;
  result ^= result >> 16;
  return result;
}

constexpr unsigned __int128 kPcgMultiplier =
    (static_cast<unsigned __int128>(0x2360ED051FC65DA4ULL) << 64) | 0x4385DF649FCCF645ULL;

}  // namespace

SeedSequence::SeedSequence(std::uint64_t entropy) {
  std::vector<std::uint32_t> words;
  do {
    words.push_back(static_cast<std::uint32_t>(entropy & 0xffffffffu));
    entropy >>= 32;
  } while (entropy != 0);
  std::uint32_t hash_const = kInitA;
  for (std::size_t i = 0; i < pool_.size(); ++i) pool_[i] = hashmix(i < words.size() ? words[i] : 0u, hash_const);
  for (std::size_t src = 0; src < pool_.size(); ++src)
    for (std::size_t dst = 0; dst < pool_.size(); ++dst)
      if (src != dst) pool_[dst] = mix(pool_[dst], hashmix(pool_[src], hash_const));
  for (std::size_t src = pool_.size(); src < words.size(); ++src)
    for (std::size_t dst = 0; dst < pool_.size(); ++dst) pool_[dst] = mix(pool_[dst], hashmix(words[src], hash_const));
}

// Restarts from kInitB and leaves pool_ alone, so repeated calls agree. Pairs of 32-bit words are
// joined low half first.
std::vector<std::uint64_t> SeedSequence::generate_state64(std::size_t n_words) const {
  std::vector<std::uint32_t> state(n_words * 2);
  std::uint32_t hash_const = kInitB;
  for (std::size_t i = 0; i < state.size(); ++i) {
    std::uint32_t value = pool_[i % pool_.size()];
    value ^= hash_const;
    hash_const *= kMultB;
    value *= hash_const;
    value ^= value >> 16;
    state[i] = value;
  }
  std::vector<std::uint64_t> out(n_words);
  for (std::size_t i = 0; i < n_words; ++i)
    out[i] = static_cast<std::uint64_t>(state[2 * i]) | (static_cast<std::uint64_t>(state[2 * i + 1]) << 32);
  return out;
}

Pcg64::Pcg64(std::uint64_t seed) {
  const auto words = SeedSequence(seed).generate_state64(4);
  const unsigned __int128 initstate = (static_cast<unsigned __int128>(words[0]) << 64) | words[1];
  const unsigned __int128 initseq = (static_cast<unsigned __int128>(words[2]) << 64) | words[3];
  state_ = 0;
  // An odd increment is needed for the full period modulo 2^128.
  inc_ = (initseq << 1) | 1u;
  step();
  state_ += initstate;
  step();
}

void Pcg64::step() { state_ = state_ * kPcgMultiplier + inc_; }

std::uint64_t Pcg64::next_uint64() {
  step();
  const std::uint64_t hi = static_cast<std::uint64_t>(state_ >> 64);
  const std::uint64_t lo = static_cast<std::uint64_t>(state_);
  const std::uint64_t x = hi ^ lo;
  const unsigned rot = static_cast<unsigned>(hi >> 58);
  // Masking with 63 keeps the left shift valid for rot = 0, where it would otherwise be 64.
  return (x >> rot) | (x << ((64u - rot) & 63u));
}

// Splits one 64-bit output over two calls, low half first. A call to next_uint64 in between leaves
// the kept half in place.
std::uint32_t Pcg64::next_uint32() {
  if (has_uint32_) {
    has_uint32_ = false;
    return uinteger_;
  }
  const std::uint64_t next = next_uint64();
  has_uint32_ = true;
  uinteger_ = static_cast<std::uint32_t>(next >> 32);
  return static_cast<std::uint32_t>(next & 0xffffffffu);
}

std::int64_t NumpyGenerator::integer_below(std::int64_t n) {
  if (n < 1 || static_cast<std::uint64_t>(n) > 0x100000000ULL)
    throw std::invalid_argument("integer_below: n must lie in [1, 2**32]");
  const std::uint64_t rng = static_cast<std::uint64_t>(n) - 1;
  if (rng == 0) return 0;
  if (rng == 0xffffffffULL) return bits_.next_uint32();
  const std::uint32_t rng_excl = static_cast<std::uint32_t>(rng) + 1;
  std::uint64_t m = static_cast<std::uint64_t>(bits_.next_uint32()) * rng_excl;
  std::uint32_t leftover = static_cast<std::uint32_t>(m);
  if (leftover < rng_excl) {
    // Low halves below 2^32 mod n would favour some results, so they are redrawn; for n = 6 the
    // threshold is 4. The division is skipped when leftover is already at least n.
    const std::uint32_t threshold = (0xffffffffu - static_cast<std::uint32_t>(rng)) % rng_excl;
    while (leftover < threshold) {
      m = static_cast<std::uint64_t>(bits_.next_uint32()) * rng_excl;
      leftover = static_cast<std::uint32_t>(m);
    }
  }
  return static_cast<std::int64_t>(m >> 32);
}

// Draws with replacement, so values may repeat.
void NumpyGenerator::choice(std::int64_t n, std::span<std::int64_t> out) {
  for (auto& v : out) v = integer_below(n);
}

}  // namespace zorvela::random
