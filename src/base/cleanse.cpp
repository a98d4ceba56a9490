#include "base/cleanse.hpp"

#include <openssl/crypto.h>

namespace t31 {

void Cleanse(void* p, std::size_t n) {
  if (p != nullptr && n > 0) OPENSSL_cleanse(p, n);
}

}  // namespace t31
