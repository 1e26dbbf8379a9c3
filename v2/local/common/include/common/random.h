#pragma once
// Seeded random streams that match the interpreter's and NumPy's draw for draw,
// so analyses stay comparable with Python- and NumPy-based checks.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace zorvela::random {

// The 32-bit Mersenne Twister (MT19937) both generators share.
class Mt19937 {
 public:
  void init_genrand(std::uint32_t seed);
  void init_by_array(std::span<const std::uint32_t> key);
  std::uint32_t next_uint32();

 private:
  std::array<std::uint32_t, 624> mt_{};
  int index_ = 625;
};

// Python's random.Random(seed) for an integer seed.
class PyRandom {
 public:
  // The seed's absolute value as little-endian 32-bit words (one word 0 for 0).
  explicit PyRandom(std::span<const std::uint32_t> abs_seed_words);
  explicit PyRandom(std::int64_t seed);
  std::uint32_t getrandbits(int k);     // 0 <= k <= 32
  std::uint64_t randbelow(std::uint64_t n);  // _randbelow: 0 <= r < n, n < 2**32
  double random();                      // 53-bit real in [0, 1)

 private:
  Mt19937 mt_;
};

// NumPy's legacy numpy.random.RandomState(seed) for a 32-bit seed.
class NumpyRandomState {
 public:
  explicit NumpyRandomState(std::uint32_t seed);
  double random_sample();
  // randint(0, n): masked rejection on 32-bit outputs, as the legacy stream does.
  std::int64_t randint(std::int64_t n);
  // choice(len(p), p=p): the cumulative sum normalised by its last value, searched with side="right".
  std::int64_t choice(std::span<const double> p);

 private:
  Mt19937 mt_;
};

}  // namespace zorvela::random
