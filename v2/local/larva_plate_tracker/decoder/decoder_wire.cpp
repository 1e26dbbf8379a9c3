/*
 * Turns chunks and decode results into flat bytes and back. Writer runs the same calls twice,
 * first to add up the size and then to copy, while Reader walks the bytes once in the same order.
 * Nothing in the bytes names the fields, so the two sides must change together: each tag, count
 * and array header written here has its matching read below.
 */
#include "decoder_wire.h"

#include <algorithm>
#include <cstdint>

#include "larva_plate_tracker/decoder_pool.h"

namespace zorvela::larva_plate_tracker {

using larva_pose::Record;
using larva_pose::Value;

namespace wire {

void Writer::mat(const cv::Mat& m) {
  // The counting pass needs the size only.
  const cv::Mat c = m.isContinuous() || !to_ ? m : m.clone();
  i64(c.dims);
  for (int d = 0; d < c.dims; ++d) i64(c.size[d]);
  i64(c.type());
  raw(c.data, c.total() * c.elemSize());
}

void Writer::value(const Value& v) {
  if (v.is_none()) return u8(0);
  if (v.is_bool()) return u8(v.as_bool() ? 2 : 1);
  if (v.is_int()) return u8(3), i64(v.as_int());
  if (v.is_double()) return u8(4), f64(v.as_double());
  if (v.is_text()) return u8(5), text(v.as_text());
  // Tag 9 has no payload. Both passes therefore need the same own array, or the counted size would
  // not fit what is written.
  if (v.is_mat()) return is_own(v.as_mat()) ? u8(9) : (u8(6), mat(v.as_mat()));
  if (v.is_list()) {
    u8(7);
    i64(static_cast<std::int64_t>(v.as_list().size()));
    for (const auto& item : v.as_list()) value(item);
    return;
  }
  u8(8);
  record(v.as_record());
}

void Writer::record(const Record& r) {
  i64(static_cast<std::int64_t>(r.size()));
  for (const auto& [key, v] : r.items()) {
    text(key);
    value(v);
  }
}

void Writer::records(const std::vector<Record>& rs) {
  i64(static_cast<std::int64_t>(rs.size()));
  for (const auto& r : rs) record(r);
}

void Writer::chunk(const Chunk& c) {
  mat(c.logits);
  mat(c.inputs);
  u8(c.probabilities ? 1 : 0);
}

// Compares the header and data address, not the elements: an equal copy elsewhere in memory is
// written in full.
bool Writer::is_own(const cv::Mat& m) const {
  return own_ && !own_->empty() && m.data == own_->data && m.dims == own_->dims && m.type() == own_->type() &&
         std::equal(m.size.p, m.size.p + m.dims, own_->size.p);
}

cv::Mat Reader::mat() {
  const int dims = static_cast<int>(i64());
  // The limit matches the sizes array below.
  if (dims < 0 || dims > 8) throw std::runtime_error("decoder worker message is damaged");
  int sizes[8];
  std::size_t total = 1;
  for (int d = 0; d < dims; ++d) {
    const auto n = i64();
    // No array holds more elements than the message has bytes.
    if (n < 0 || n > INT32_MAX || (n && total > size_ / static_cast<std::size_t>(n)))
      throw std::runtime_error("decoder worker message is damaged");
    sizes[d] = static_cast<int>(n);
    total *= static_cast<std::size_t>(n);
  }
  const int type = static_cast<int>(i64());
  if (type < 0 || type >= CV_DEPTH_MAX * CV_CN_MAX) throw std::runtime_error("decoder worker message is damaged");
  // An empty array still carries its type, so this return comes after reading it.
  if (dims == 0) return {};
  const std::size_t n = total * CV_ELEM_SIZE(type);
  const char* from = take(n);
  if (views_) return cv::Mat(dims, sizes, type, const_cast<char*>(from));
  cv::Mat m(dims, sizes, type);
  std::memcpy(m.data, from, n);
  return m;
}

Value Reader::value() {
  switch (u8()) {
    case 0: return larva_pose::None{};
    case 1: return false;
    case 2: return true;
    case 3: return i64();
    case 4: return f64();
    case 5: return text();
    case 6: return mat();
    case 7: {
      larva_pose::List items(count());
      for (auto& item : items) item = value();
      return items;
    }
    case 8: return record();
    case 9:
      if (!own_ || own_->empty()) throw std::runtime_error("decoder worker message is damaged");
      return *own_;
    default: throw std::runtime_error("decoder worker message is damaged");
  }
}

Record Reader::record() {
  Record r;
  const auto n = count();
  for (std::size_t i = 0; i < n; ++i) {
    // The key is read in its own statement because the order in which call arguments are evaluated
    // is not fixed.
    std::string key = text();
    r.set(std::move(key), value());
  }
  return r;
}

std::vector<Record> Reader::records() {
  std::vector<Record> out(count());
  for (auto& rec : out) rec = record();
  return out;
}

Chunk Reader::chunk() {
  Chunk c;
  c.logits = mat();
  c.inputs = mat();
  const std::uint8_t probabilities = u8();
  if (probabilities > 1) throw std::runtime_error("decoder worker message is damaged");
  c.probabilities = probabilities == 1;
  return c;
}

std::size_t Reader::count() {
  const auto n = i64();
  // Each counted item takes at least one byte, so a larger count is damage, caught before anything
  // is allocated for it.
  if (n < 0 || static_cast<std::size_t>(n) > size_) throw std::runtime_error("decoder worker message is damaged");
  return static_cast<std::size_t>(n);
}

const char* Reader::take(std::size_t n) {
  // pos_ never passes size_, so the subtraction cannot wrap, while pos_ + n could.
  if (n > size_ - pos_) throw std::runtime_error("decoder worker message is damaged");
  const char* p = data_ + pos_;
  pos_ += n;
  return p;
}

}  // namespace wire

std::string encode_chunk(const Chunk& chunk) {
  return wire::encoded([&](wire::Writer& w) { w.chunk(chunk); });
}

// Without views the arrays are copied out, so the chunk may outlive the bytes.
Chunk decode_chunk(const std::string& bytes) { return wire::Reader(bytes.data(), bytes.size()).chunk(); }

std::string encode_records(const std::vector<Record>& records) {
  return wire::encoded([&](wire::Writer& w) { w.records(records); });
}

std::vector<Record> decode_records(const std::string& bytes) {
  return wire::Reader(bytes.data(), bytes.size()).records();
}

}  // namespace zorvela::larva_plate_tracker
