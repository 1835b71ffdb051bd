// Digests and encodings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vlm {

// MD5 of the bytes as 32 upper-case hexadecimal digits.
std::string MD5Hex(std::string_view bytes);

// The stored form of a user's password: MD5 of the password's UTF-16 code units,
// one byte per unit (units of 128 and above as '?'), as 32 upper-case hex digits.
// The empty password has the empty hash.
std::string PasswordHash(std::string_view utf8Password);

// Standard base64 with padding. Decoding refuses (nullopt) anything but the one
// canonical encoding: wrong length, foreign characters, misplaced padding.
std::string Base64Encode(std::string_view bytes);
// Appends the encoding of `bytes` to `out`.
void Base64EncodeTo(std::string& out, std::string_view bytes);
std::optional<std::string> Base64Decode(std::string_view text);

std::string HexUpper(std::string_view bytes);
std::string HexLower(std::string_view bytes);

// A short tag that stands for a secret identifier (a session identifier) in log lines:
// the first 8 hex digits of HMAC-SHA256 of the identifier under a key drawn at random
// once per process. Lines of one session carry the same tag; the tag cannot be turned
// back into the identifier, nor forged without the key. The empty text stays empty.
std::string SecretLogTag(std::string_view secret);

}  // namespace vlm
