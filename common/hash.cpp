/*
 * Provides hex and Base64 text forms, MD5 digests and short log tags for secrets. The digest
 * functions produce raw bytes through OpenSSL and pass them to the shared hex encoder, upper case
 * for MD5 and lower case for tags. Base64Encode is a wrapper around the appending Base64EncodeTo,
 * while Base64Decode is strict and answers nullopt for text that is not in canonical form.
 */
#include "common/hash.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <memory>
#include <stdexcept>

#include "common/random.h"
#include "common/text.h"

namespace vlm {

namespace {

std::string Hex(std::string_view bytes, const char* digits) {
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = digits[b >> 4];
    out[2 * i + 1] = digits[b & 0x0F];
  }
  return out;
}

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string HexUpper(std::string_view bytes) { return Hex(bytes, "0123456789ABCDEF"); }
std::string HexLower(std::string_view bytes) { return Hex(bytes, "0123456789abcdef"); }

std::string MD5Hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_md5(), nullptr) != 1)
    throw std::runtime_error("MD5 digest failed");
  return HexUpper(std::string_view(reinterpret_cast<const char*>(digest.data()), len));
}

std::string PasswordHash(std::string_view utf8Password) {
  // An empty password has an empty hash, not the MD5 of no bytes.
  if (utf8Password.empty()) return {};
  const std::u16string units = Utf8ToUtf16(utf8Password);
  std::string bytes(units.size(), '\0');
  // Each UTF-16 unit becomes one byte, with '?' for those outside ASCII, so passwords that differ
  // only in such characters hash alike. Changing this would change the hashes of these passwords.
  for (size_t i = 0; i < units.size(); ++i) bytes[i] = units[i] < 128 ? static_cast<char>(units[i]) : '?';
  return MD5Hex(bytes);
}

void Base64EncodeTo(std::string& out, std::string_view bytes) {
  // Written into a buffer sized once: the encoder runs for every downloaded part.
  const size_t start = out.size();
  // Four characters for each started group of three bytes: 5 bytes take (5 + 2) / 3 * 4 = 8. The
  // input must not point into out, since resizing may move its storage.
  out.resize(start + (bytes.size() + 2) / 3 * 4);
  char* d = out.data() + start;
  size_t i = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  for (; i + 3 <= bytes.size(); i += 3, d += 4) {
    const uint32_t v = (uint32_t(s[i]) << 16) | (uint32_t(s[i + 1]) << 8) | s[i + 2];
    d[0] = kBase64Alphabet[v >> 18];
    d[1] = kBase64Alphabet[(v >> 12) & 63];
    d[2] = kBase64Alphabet[(v >> 6) & 63];
    d[3] = kBase64Alphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  // One or two bytes remain and are padded with zero bits. The single byte "M" (0x4D) gives the
  // values 19 and 16, so "TQ==".
  if (rest > 0) {
    uint32_t v = uint32_t(s[i]) << 16;
    if (rest == 2) v |= uint32_t(s[i + 1]) << 8;
    d[0] = kBase64Alphabet[v >> 18];
    d[1] = kBase64Alphabet[(v >> 12) & 63];
    d[2] = rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
    d[3] = '=';
  }
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  Base64EncodeTo(out, bytes);
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  // Line breaks and missing padding are not tolerated; empty text decodes to an empty string.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Padding counts only in the last two places of the final group; elsewhere '=' has no Base64
      // value and fails.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
      } else {
        v[k] = pad ? -1 : Base64Value(c);  // nothing may follow a padding character
        if (v[k] < 0) return std::nullopt;
      }
    }
    // "TQ==" gives n = 0x4D0000 and passes the check below; "TR==" gives 0x4D1000, whose low 16
    // bits are not zero, and is refused.
    const uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    // The bits below the last encoded byte must be zero (the one canonical form).
    if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0)) return std::nullopt;
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

std::string SecretLogTag(std::string_view secret) {
  if (secret.empty()) return {};
  // The key is drawn once per process, so equal secrets get equal tags within one run, but tags
  // from different runs cannot be compared.
  static const std::string key = SecureRandomBytes(32);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), digest, &size))
    return "????????";
  // Four bytes make eight hex digits, the same width as the placeholder above.
  return HexLower(std::string_view(reinterpret_cast<const char*>(digest), 4));
}

}  // namespace vlm
