#pragma once
// Seeded random streams that match the interpreter's and NumPy's draw for draw,
// so analyses stay comparable with Python- and NumPy-based checks.
#include <array>
#include <cstddef>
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
  std::uint32_t getrandbits(int k);          // 0 <= k <= 32
  std::uint64_t randbelow(std::uint64_t n);  // _randbelow: 0 <= r < n, n < 2**32
  double random();                           // 53-bit real in [0, 1)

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

// NumPy's numpy.random.SeedSequence(entropy) for a non-negative integer
// entropy, no spawn key, the default pool of four words.
class SeedSequence {
 public:
  explicit SeedSequence(std::uint64_t entropy);
  // generate_state(n_words, np.uint64): the 32-bit words paired little-endian.
  std::vector<std::uint64_t> generate_state64(std::size_t n_words) const;

 private:
  std::array<std::uint32_t, 4> pool_{};
};

// NumPy's PCG64 bit generator (128-bit LCG, XSL-RR output), seeded from a
// SeedSequence as numpy.random.PCG64(seed) is.
class Pcg64 {
 public:
  explicit Pcg64(std::uint64_t seed);
  std::uint64_t next_uint64();
  // The low half of a 64-bit draw first, its high half on the next call.
  std::uint32_t next_uint32();

 private:
  void step();
  unsigned __int128 state_ = 0, inc_ = 0;
  bool has_uint32_ = false;
  std::uint32_t uinteger_ = 0;
};

// numpy.random.default_rng(seed) for the draws our analyses make.
class NumpyGenerator {
 public:
  explicit NumpyGenerator(std::uint64_t seed) : bits_(seed) {}
  // integers(0, n) with n >= 1: Lemire's bounded draw on 32-bit outputs
  // (n <= 2**32), no draw at all for n == 1.
  std::int64_t integer_below(std::int64_t n);
  // choice(n, size=size, replace=True): positions 0..n-1.
  void choice(std::int64_t n, std::span<std::int64_t> out);

 private:
  Pcg64 bits_;
};

}  // namespace zorvela::random
