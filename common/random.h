// Secure random values.
#pragma once

#include <cstddef>
#include <string>

namespace vlm {

// Bytes from the operating system's secure random source; throws std::runtime_error
// when the source fails.
std::string SecureRandomBytes(size_t count);
std::string NewGUID();       // 32 upper-case hexadecimal digits (16 random bytes)
std::string NewSessionID();  // 32 lower-case hexadecimal digits (16 random bytes)

}  // namespace vlm
