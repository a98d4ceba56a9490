#pragma once
// Standard Base64 (RFC 4648 alphabet with "+/" and "=" padding).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace t31 {

std::string Base64Encode(std::span<const std::uint8_t> data);
inline std::string Base64Encode(std::string_view data) {
  return Base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

// Strict decoding: the length must be a multiple of 4, padding only at the end, no other
// characters (no white space). Errors read "illegal base64 data at input byte N".
Result<std::vector<std::uint8_t>> Base64Decode(std::string_view text);

}  // namespace t31
