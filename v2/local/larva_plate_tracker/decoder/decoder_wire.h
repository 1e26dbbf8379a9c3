#pragma once
// The decoder pool's wire codec: chunks to the workers, records back.
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "larva_plate_tracker/reviewed_decoder.h"

namespace zorvela::larva_plate_tracker::wire {

// Plain little-endian framing of the values a decode result holds. A
// writer without a destination only adds up the size, so that the real one
// can be given room for all of it first. A result's probabilities that are
// its row's own (what the pool sent) go back as a mark alone: the pool has
// them.
class Writer {
 public:
  explicit Writer(char* to = nullptr, const cv::Mat* own = nullptr) : to_(to), own_(own) {}
  void u8(std::uint8_t v) { raw(&v, 1); }
  void i64(std::int64_t v) { raw(&v, sizeof v); }
  void f64(double v) { raw(&v, sizeof v); }
  void text(const std::string& s) {
    i64(static_cast<std::int64_t>(s.size()));
    raw(s.data(), s.size());
  }
  void mat(const cv::Mat& m);
  void value(const larva_pose::Value& v);
  void record(const larva_pose::Record& r);
  void records(const std::vector<larva_pose::Record>& rs);
  void chunk(const Chunk& c);
  std::size_t size = 0;

 private:
  void raw(const void* p, std::size_t n) {
    if (to_ && n) std::memcpy(to_ + size, p, n);
    size += n;
  }
  bool is_own(const cv::Mat& m) const;
  char* to_;
  const cv::Mat* own_;
};

// `body(writer)` twice: counted, then written into a string of that size.
template <class Body>
std::string encoded(Body body) {
  Writer count;
  body(count);
  std::string out(count.size, '\0');
  Writer w(out.data());
  body(w);
  return out;
}

// Every fault of a message is a std::runtime_error "decoder worker message is damaged".
class Reader {
 public:
  // With `views` the arrays read stay in the bytes (which must outlive them);
  // `own` is what a mark of the row's own probabilities stands for.
  Reader(const char* data, std::size_t size, bool views = false, const cv::Mat* own = nullptr)
      : data_(data), size_(size), views_(views), own_(own) {}
  std::uint8_t u8() { return static_cast<std::uint8_t>(take(1)[0]); }
  std::int64_t i64() {
    std::int64_t v;
    std::memcpy(&v, take(sizeof v), sizeof v);
    return v;
  }
  double f64() {
    double v;
    std::memcpy(&v, take(sizeof v), sizeof v);
    return v;
  }
  std::string text() {
    const auto n = count();
    return std::string(take(n), n);
  }
  cv::Mat mat();
  larva_pose::Value value();
  larva_pose::Record record();
  std::vector<larva_pose::Record> records();
  Chunk chunk();
  std::size_t count();

 private:
  const char* take(std::size_t n);
  const char* data_;
  std::size_t size_;
  bool views_;
  const cv::Mat* own_;
  std::size_t pos_ = 0;
};

}  // namespace zorvela::larva_plate_tracker::wire
