/*
 * Packs a kind byte and two byte strings into one frame, each string behind its length in four
 * little-endian bytes.
 */
#include "base/relay_frame.h"

#include <cstring>

namespace zorvela::relay {

void put_u32_le(char* out, std::uint32_t v) {
  // Shifts give the same bytes on any host: 258 becomes 02 01 00 00.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

std::uint32_t get_u32_le(const char* in) {
  std::uint32_t v = 0;
  // Without the unsigned char cast, a byte from 0x80 up could sign-extend and set all higher bits.
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  return v;
}

std::string encode_relay_frame(std::uint8_t kind, std::string_view first, std::string_view second) {
  // One kind byte and two lengths make 9. With 3 bytes in first, the second length sits at 8 and
  // its data at 12.
  std::string out(9 + first.size() + second.size(), '\0');
  out[0] = static_cast<char>(kind);
  put_u32_le(&out[1], static_cast<std::uint32_t>(first.size()));
  if (!first.empty()) std::memcpy(&out[5], first.data(), first.size());
  put_u32_le(&out[5 + first.size()], static_cast<std::uint32_t>(second.size()));
  if (!second.empty()) std::memcpy(&out[9 + first.size()], second.data(), second.size());
  return out;
}

}  // namespace zorvela::relay
