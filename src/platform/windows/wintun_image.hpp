#pragma once
// The image of the Wintun API library (wintun.dll 0.14.1, x86-64, 427,552 bytes) that the
// executable carries. The Windows build embeds the published, signed file named by the CMake
// variable T31_WINTUN_DLL into a generated source that defines this function.
#include <cstdint>
#include <span>

namespace t31::platform {

std::span<const std::uint8_t> wintunImage();

}  // namespace t31::platform
