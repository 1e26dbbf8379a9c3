/*
 * Gathers hashing, text encodings and randomness over OpenSSL. SHA-256 comes in one shot for bytes
 * in memory, or through the Sha256 object, which the file hash feeds block by block; both end in
 * lowercase hex from hex_encode. Random bytes feed uuid4, whose result atomic_file.cpp puts in
 * temporary file names. Failures of file reads, base64 decoding and the random source are thrown,
 * with one non-throwing variant for files.
 */
#include "base/digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>

#include "base/atomic_file.h"

namespace zorvela {

std::string hex_encode(std::string_view bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that the shift gives an index of 0 to 15; a negative char would index before the
  // table.
  for (unsigned char c : bytes) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 0xF]);
  }
  return out;
}

std::vector<std::uint8_t> sha256_raw(std::string_view bytes) {
  std::vector<std::uint8_t> out(32);
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  auto raw = sha256_raw(bytes);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

namespace {
bool is_hex_of_64(std::string_view text, bool upper_too) noexcept {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (upper_too && c >= 'A' && c <= 'F'))) return false;
  return true;
}
}  // namespace

bool is_sha256_hex(std::string_view text) noexcept { return is_hex_of_64(text, true); }
bool is_lower_sha256_hex(std::string_view text) noexcept { return is_hex_of_64(text, false); }

// The object owns the OpenSSL context from here until its destructor frees it.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) throw std::bad_alloc();
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

// Finalizes the context without starting it again, so this is called once, after the last update.
std::string Sha256::hex() {
  unsigned char out[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out, &len);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(out), len));
}

// Only a failed open puts the system's reason in the message, as in "[Errno 2] No such file or
// directory (os error 2): 'x'"; for a failed read the number is kept in code_ alone.
FileReadError::FileReadError(const std::string& path, int code, bool opening)
    : std::runtime_error(opening
                             ? "[Errno " + std::to_string(code) + "] " + fs::os_error_text(code) + ": '" + path + "'"
                             : "cannot read " + path),
      path_(path),
      code_(code),
      opening_(opening) {}

std::string sha256_file_hex(const std::string& path, std::uint64_t* bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw FileReadError(path, errno, true);
  // Closes the descriptor on every way out, including the throw below, which has already taken
  // errno by then.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  Sha256 digest;
  std::uint64_t total = 0;
  std::vector<char> buf(1 << 20);
  while (true) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileReadError(path, errno, false);
    if (n == 0) break;
    digest.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    total += static_cast<std::uint64_t>(n);
  }
  // Set only after the whole file was read; a throw leaves the caller's count as it was.
  if (bytes) *bytes = total;
  return digest.hex();
}

// Only open and read failures become nullopt; anything else, such as running out of memory, still
// propagates.
std::optional<std::string> try_sha256_file_hex(const std::string& path, std::uint64_t* bytes) {
  try {
    return sha256_file_hex(path, bytes);
  } catch (const FileReadError&) {
    return std::nullopt;
  }
}

std::string base64_encode(std::string_view bytes, bool url_safe, bool pad) {
  const char* alphabet = url_safe ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                  : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap round for inputs shorter than two bytes.
  while (i + 2 < bytes.size()) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
    i += 3;
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One or two bytes are left, placed at the top of the 24 bits as if zeros followed. One byte
    // gives two characters and two gives three: "M" (77) yields indexes 19 and 16, so "TQ=="
    // padded or "TQ" without.
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

// Takes both alphabets, even mixed, with or without padding; whitespace and line breaks throw.
std::string base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // Checked with the padding gone: a single character over carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) throw std::invalid_argument("invalid base64 length");
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) throw std::invalid_argument("invalid base64 character");
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    // At most 6 bits wait between characters, so old bits shifted off the top of acc don't matter.
    // "TWE": after T and W 12 bits are held, the top 8 give 77 "M" and 4 stay; E makes 10, giving
    // 97 "a".
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  // Anything but 1 means no random data was delivered, and throwing keeps the zero-filled string
  // from being used as if it were random.
  if (count && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
    throw std::runtime_error("random source failed");
  return out;
}

std::string uuid4() {
  std::string b = random_bytes(16);
  // Sets the version (4) and, below, the variant bits of a random UUID: 0xAB becomes 0x4B here,
  // and 0xFF in byte 8 becomes 0xBF. The other 122 bits stay random.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  std::string h = hex_encode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // The length difference counts by itself, since the shorter text is read as zero-padded: "a" and
  // "a" plus a NUL byte would otherwise compare equal.
  unsigned char diff = static_cast<unsigned char>(a.size() != b.size());
  std::size_t n = std::max(a.size(), b.size());
  // Runs over the longer length with no early exit, so the time doesn't tell where the first
  // difference lies.
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

}  // namespace zorvela
