#pragma once
// The relay frame between the desktop's frame relay and a frame source:
// kind (u8), first length (u32 little-endian), first part, second length
// (u32 little-endian), second part; nothing between frames.
#include <cstdint>
#include <string>
#include <string_view>

namespace zorvela::relay {

std::string encode_relay_frame(std::uint8_t kind, std::string_view first, std::string_view second);
void put_u32_le(char* out, std::uint32_t value);
std::uint32_t get_u32_le(const char* in);

}  // namespace zorvela::relay
