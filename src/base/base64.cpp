/*
 * Converts between bytes and Base64 text, three bytes to four characters at a time. Both
 * directions share one alphabet: encoding indexes it directly, while decoding uses a reverse table
 * derived from it at compile time. Bad input ends decoding with an error carrying an offset, not
 * with partial output.
 */
#include "base/base64.hpp"

#include <array>

namespace t31 {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> decodeTable = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  // The cast keeps the index non-negative where char is signed; entries left at -1 mark characters
  // outside the alphabet, '=' included.
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}();

std::unexpected<Error> illegalAt(std::size_t pos) {
  return fail("illegal base64 data at input byte " + std::to_string(pos));
}

}  // namespace

std::string Base64Encode(std::span<const std::uint8_t> data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = std::uint32_t(data[i]) << 16 | std::uint32_t(data[i + 1]) << 8 | data[i + 2];
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  if (std::size_t rest = data.size() - i; rest > 0) {
    // Missing low bits are zero: the single byte 0x41 gives v = 0x410000, indices 16 and 16, so
    // "QQ==".
    std::uint32_t v = std::uint32_t(data[i]) << 16 | (rest == 2 ? std::uint32_t(data[i + 1]) << 8 : 0);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += rest == 2 ? alphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::vector<std::uint8_t>> Base64Decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    if (i + 4 > text.size()) {
      // A short final quantum (unpadded text): reported at the quantum's start.
      for (std::size_t p = i; p < text.size(); ++p) {
        if (decodeTable[static_cast<unsigned char>(text[p])] < 0) return illegalAt(p);
      }
      return illegalAt(i);
    }
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      unsigned char c = static_cast<unsigned char>(text[i + k]);
      // '=' counts as padding only in the last two places of the final quantum; elsewhere the
      // table lookup rejects it.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        // Padding: "xx==" or "xxx=" only, and nothing after it.
        if (k == 2 && text[i + 3] != '=') return illegalAt(i + 2);
        pad = 4 - k;
        break;
      }
      v[k] = decodeTable[c];
      if (v[k] < 0) return illegalAt(i + k);
    }
    // v[2] and v[3] may be unset when padded, so pad guards their use: "QQ==" has pad 2 and yields
    // one byte, 0x41.
    std::uint32_t n = std::uint32_t(v[0]) << 18 | std::uint32_t(v[1]) << 12;
    if (pad < 2) n |= std::uint32_t(v[2]) << 6;
    if (pad < 1) n |= std::uint32_t(v[3]);
    out.push_back(std::uint8_t(n >> 16));
    if (pad < 2) out.push_back(std::uint8_t(n >> 8));
    if (pad < 1) out.push_back(std::uint8_t(n));
  }
  return out;
}

}  // namespace t31
