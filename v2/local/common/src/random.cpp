#include "common/random.h"

#include <algorithm>
#include <stdexcept>

namespace zorvela::random {

void Mt19937::init_genrand(std::uint32_t seed) {
  mt_[0] = seed;
  for (std::uint32_t i = 1; i < 624; ++i) mt_[i] = 1812433253u * (mt_[i - 1] ^ (mt_[i - 1] >> 30)) + i;
  index_ = 624;
}

void Mt19937::init_by_array(std::span<const std::uint32_t> key) {
  init_genrand(19650218u);
  std::uint32_t i = 1, j = 0;
  const std::uint32_t length = static_cast<std::uint32_t>(key.size());
  for (std::uint32_t k = std::max<std::uint32_t>(624, length); k; --k) {
    mt_[i] = (mt_[i] ^ ((mt_[i - 1] ^ (mt_[i - 1] >> 30)) * 1664525u)) + key[j] + j;
    ++i, ++j;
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
  std::uint64_t a = seed < 0 ? static_cast<std::uint64_t>(-(seed + 1)) + 1 : static_cast<std::uint64_t>(seed);
  std::vector<std::uint32_t> words;
  do {
    words.push_back(static_cast<std::uint32_t>(a & 0xffffffffu));
    a >>= 32;
  } while (a);
  return words;
}

double real53(Mt19937& mt) {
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
  for (double& c : cdf) c /= last;
  const double u = random_sample();
  return std::upper_bound(cdf.begin(), cdf.end(), u) - cdf.begin();
}

}  // namespace zorvela::random
