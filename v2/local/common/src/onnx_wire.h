#pragma once
// The protobuf wire format, read by hand for the few ModelProto fields the
// session and its executor need. Linking the ONNX protobuf classes would
// register their descriptors a second time in processes that also import
// Python's onnx package.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/onnx_session.h"

namespace zorvela::onnx::wire {

class Wire {
 public:
  explicit Wire(std::string_view data) : data_(data) {}

  bool done() const { return pos_ >= data_.size(); }
  std::size_t position() const { return pos_; }

  std::uint64_t varint() {
    std::uint64_t result = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= data_.size()) throw Error("Malformed ONNX model: truncated varint");
      auto byte = static_cast<std::uint8_t>(data_[pos_++]);
      result |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return result;
    }
    throw Error("Malformed ONNX model: varint too long");
  }

  // Reads a tag; returns field number and wire type.
  std::pair<std::uint32_t, int> tag() {
    std::uint64_t t = varint();
    return {static_cast<std::uint32_t>(t >> 3), static_cast<int>(t & 7)};
  }

  std::string_view bytes() {
    std::uint64_t n = varint();
    if (n > data_.size() - pos_) throw Error("Malformed ONNX model: truncated field");
    std::string_view out = data_.substr(pos_, n);
    pos_ += n;
    return out;
  }

  std::uint32_t fixed32() {
    if (4 > data_.size() - pos_) throw Error("Malformed ONNX model: truncated field");
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(data_[pos_ + i])) << (8 * i);
    pos_ += 4;
    return v;
  }

  void skip(int wire_type) {
    switch (wire_type) {
      case 0: varint(); break;
      case 1: advance(8); break;
      case 2: bytes(); break;
      case 5: advance(4); break;
      default: throw Error("Malformed ONNX model: unsupported wire type " + std::to_string(wire_type));
    }
  }

 private:
  void advance(std::size_t n) {
    if (n > data_.size() - pos_) throw Error("Malformed ONNX model: truncated field");
    pos_ += n;
  }
  std::string_view data_;
  std::size_t pos_ = 0;
};

// A TensorProto's name (field 8), or "" where it has none.
inline std::string tensor_name(std::string_view tensor) {
  Wire w(tensor);
  while (!w.done()) {
    auto [field, type] = w.tag();
    if (field == 8 && type == 2) return std::string(w.bytes());
    w.skip(type);
  }
  return {};
}

}  // namespace zorvela::onnx::wire
