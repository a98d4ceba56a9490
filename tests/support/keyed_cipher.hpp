#pragma once
// A cipher state keyed with 32 bytes of `fill`: two ends keyed alike talk, keyed otherwise fail.
#include <cstdint>

#include <gtest/gtest.h>

#include "protocol/noise.hpp"

namespace t31 {

inline CipherState Keyed(std::uint8_t fill) {
  CipherState c;
  Key k;
  k.fill(fill);
  EXPECT_TRUE(c.InitializeKey(k));
  return c;
}

}  // namespace t31
