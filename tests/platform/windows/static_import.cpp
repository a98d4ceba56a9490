// TEST STAND-IN: a program that imports bcrypt.dll statically, the way t31.exe did, for the
// control case of the planted-DLL test.
#include "platform/windows/win.hpp"

#include <bcrypt.h>

int main() {
  unsigned char b[8];
  return BCryptGenRandom(nullptr, b, sizeof b, BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0 ? 0 : 1;
}
