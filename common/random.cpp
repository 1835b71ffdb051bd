/*
 * Turns 16 bytes from OpenSSL's random generator into hexadecimal identifiers. When the generator
 * fails, the exception passes through both identifier makers and no identifier is returned.
 */
#include "common/random.h"

#include <openssl/rand.h>

#include <stdexcept>

#include "common/hash.h"

namespace vlm {

std::string SecureRandomBytes(size_t count) {
  std::string out(count, '\0');
  if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
    throw std::runtime_error("The secure random source failed");
  return out;
}

std::string NewGUID() { return HexUpper(SecureRandomBytes(16)); }

std::string NewSessionID() { return HexLower(SecureRandomBytes(16)); }

}  // namespace vlm
