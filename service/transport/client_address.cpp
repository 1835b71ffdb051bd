/*
 * Finds the real address of a client that connects through proxies, from a PROXY protocol header
 * at the start of the connection or from the forwarding entries of a request. The header reader
 * picks version 1 or 2 by the first byte and answers with a complete header, a malformed one with
 * its reason, or a default one that asks for more bytes. The forwarding entries are walked from
 * the nearest proxy outwards, as long as the address reached is in a trusted network. Both lists
 * of networks come from the service settings, and a bad entry there raises an error.
 */
#include "service/transport/client_address.h"

#include "model/service_settings.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace vlm::host {

namespace asio_ip = boost::asio::ip;

namespace {

constexpr std::string_view kV1Prefix = "PROXY ";
constexpr std::array<unsigned char, 12> kV2Signature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                        0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
// The 12 bytes of the signature, one for version and command, one for family and protocol, and two
// for the length of the rest.
constexpr std::size_t kV2FixedPart = 16;

TProxyHeader Malformed(std::string_view aReason) {
  TProxyHeader header;
  header.state = TProxyHeader::EState::Malformed;
  header.reason = aReason;
  return header;
}

// aLength counts the header's bytes, after which the connection's own data begins. Without a
// source the connection's peer remains the client.
TProxyHeader Complete(std::size_t aLength, std::optional<asio_ip::address> aSource = std::nullopt) {
  TProxyHeader header;
  header.state = TProxyHeader::EState::Complete;
  header.length = aLength;
  header.source = std::move(aSource);
  return header;
}

// Turns an IPv4 address written in IPv6 form ("::ffff:" and the IPv4 address) into plain IPv4, so
// that the same client has one form however it was reported.
asio_ip::address Unmapped(const asio_ip::address& aAddress) {
  if (aAddress.is_v6() && aAddress.to_v6().is_v4_mapped())
    return asio_ip::make_address_v4(asio_ip::v4_mapped, aAddress.to_v6());
  return aAddress;
}

// A port of a version 1 line: decimal, 0 to 65535, no leading zero.
bool IsPort(std::string_view aText) {
  // The limit of five digits also keeps the sum below from overflowing. "0" passes, "080" is
  // refused for its leading zero, and "70000" passes here but fails the range check at the end.
  if (aText.empty() || aText.size() > 5 || (aText.size() > 1 && aText.front() == '0')) return false;
  unsigned value = 0;
  for (char c : aText) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

// An address of a version 1 line in the family its protocol names; no zone ("%eth0").
std::optional<asio_ip::address> LineAddress(std::string_view aText, bool aV6) {
  if (aText.empty() || aText.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  const std::string text(aText);
  if (aV6) {
    auto address = asio_ip::make_address_v6(text, ec);
    if (ec) return std::nullopt;
    return Unmapped(address);
  }
  auto address = asio_ip::make_address_v4(text, ec);
  if (ec) return std::nullopt;
  return asio_ip::address(address);
}

// "PROXY TCP4 <source> <destination> <source port> <destination port>\r\n", the same
// with TCP6, or "PROXY UNKNOWN<anything>\r\n"; at most 107 bytes.
TProxyHeader ReadVersion1(std::string_view aBytes) {
  const std::size_t prefix = std::min(aBytes.size(), kV1Prefix.size());
  // Compares only as many bytes as have arrived: "PRO" is accepted so far and ends as a request
  // for more, while "PRX" is refused at once.
  if (aBytes.substr(0, prefix) != kV1Prefix.substr(0, prefix)) return Malformed("not a PROXY protocol header");
  const std::size_t scan = std::min(aBytes.size(), kProxyV1Limit);
  std::size_t end = std::string_view::npos;
  for (std::size_t i = 0; i < scan; ++i) {
    const auto c = static_cast<unsigned char>(aBytes[i]);
    if (c == '\r') {
      // The line feed must also fit in the limit: a carriage return as byte 107 would need a byte
      // 108.
      if (i + 1 >= kProxyV1Limit) return Malformed("a version 1 header longer than 107 bytes");
      if (i + 1 == aBytes.size()) return {};  // the line feed may still come
      if (aBytes[i + 1] != '\n') return Malformed("a version 1 header with a carriage return inside its line");
      end = i;
      break;
    }
    if (c < 0x20 || c > 0x7E) return Malformed("a version 1 header with a character that is not printable ASCII");
  }
  if (end == std::string_view::npos) {
    // With the limit reached and no line end seen, more bytes cannot help; below it the line may
    // still be completed.
    if (aBytes.size() >= kProxyV1Limit) return Malformed("a version 1 header longer than 107 bytes");
    return {};
  }
  // end is the index of the carriage return, and the two bytes added are the line end. For "PROXY
  // UNKNOWN\r\n" end is 13, the length 15, and the line below is "UNKNOWN".
  const std::size_t length = end + 2;
  const std::string_view line = aBytes.substr(kV1Prefix.size(), end - kV1Prefix.size());
  // UNKNOWN may be followed by anything up to the end of the line.
  if (line == "UNKNOWN" || line.starts_with("UNKNOWN ")) return Complete(length);
  std::array<std::string_view, 5> words;
  std::size_t count = 0, pos = 0;
  for (;;) {
    const auto space = line.find(' ', pos);
    // Checked before the word is stored, so a sixth field never writes past the array. Two spaces
    // in a row produce an empty field, and a trailing space after the fifth field counts as a
    // sixth.
    if (count == words.size()) return Malformed("a version 1 header with more than its five fields");
    words[count++] = line.substr(pos, space == std::string_view::npos ? std::string_view::npos : space - pos);
    if (space == std::string_view::npos) break;
    pos = space + 1;
  }
  if (count != words.size()) return Malformed("a version 1 header with fewer than its five fields");
  if (words[0] != "TCP4" && words[0] != "TCP6") return Malformed("a version 1 header of an unknown protocol");
  const bool v6 = words[0] == "TCP6";
  const auto source = LineAddress(words[1], v6);
  const auto destination = LineAddress(words[2], v6);
  // The destination and the ports are checked only to refuse a malformed line; the source alone is
  // passed on.
  if (!source || !destination) return Malformed("a version 1 header whose addresses are not of its protocol");
  if (!IsPort(words[3]) || !IsPort(words[4])) return Malformed("a version 1 header whose ports cannot be read");
  return Complete(length, source);
}

// The signature, version and command, family and protocol, the length of the rest (big
// endian), then the addresses and extensions.
TProxyHeader ReadVersion2(std::string_view aBytes) {
  const std::size_t prefix = std::min(aBytes.size(), kV2Signature.size());
  if (std::memcmp(aBytes.data(), kV2Signature.data(), prefix) != 0) return Malformed("not a PROXY protocol header");
  if (aBytes.size() < kV2FixedPart) return {};
  // Read as unsigned, since a plain char may be negative and would spoil the shifts and the
  // length.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(aBytes[i]); };
  const unsigned version = byte(12) >> 4, command = byte(12) & 0x0F;
  if (version != 2) return Malformed("a version 2 header of another version");
  if (command > 1) return Malformed("a version 2 header with an unknown command");
  const unsigned family = byte(13) >> 4, protocol = byte(13) & 0x0F;
  if (family > 3 || protocol > 2) return Malformed("a version 2 header of an unknown address family or protocol");
  // The bytes 0x01 0x2C give 256 + 44 = 300, so the whole header is 316 bytes long.
  const std::size_t rest = (std::size_t{byte(14)} << 8) | byte(15);
  const std::size_t length = kV2FixedPart + rest;
  // Refused from the fixed part alone, so the caller is never asked to collect more than the
  // limit.
  if (length > kProxyHeaderLimit) return Malformed("a version 2 header longer than 4096 bytes");
  // The addresses a family needs: IPv4 two of 4 bytes and two ports, IPv6 two of 16
  // bytes and two ports, a UNIX socket two paths of 108 bytes.
  constexpr std::array<std::size_t, 4> kAddressBytes = {0, 12, 36, 216};
  if (command == 1 && rest < kAddressBytes[family]) return Malformed("a version 2 header too short for its addresses");
  // The length includes any extensions after the addresses. They are not read, but must have
  // arrived so that the whole header can be skipped.
  if (aBytes.size() < length) return {};
  // LOCAL (a balancer's own connection), and sources without an IP address over a
  // stream, keep the connection's peer.
  if (command == 0 || protocol != 1 || family == 0 || family == 3) return Complete(length);
  // The source address stands first in the block, and the size check above guarantees that its
  // bytes are there. The destination and the ports after it are not used.
  const auto* data = reinterpret_cast<const unsigned char*>(aBytes.data()) + kV2FixedPart;
  if (family == 1) {
    asio_ip::address_v4::bytes_type bytes;
    std::copy(data, data + bytes.size(), bytes.begin());
    return Complete(length, asio_ip::address(asio_ip::address_v4(bytes)));
  }
  asio_ip::address_v6::bytes_type bytes;
  std::copy(data, data + bytes.size(), bytes.begin());
  return Complete(length, Unmapped(asio_ip::address(asio_ip::address_v6(bytes))));
}

std::string_view Trim(std::string_view aText) {
  while (!aText.empty() && (aText.front() == ' ' || aText.front() == '\t')) aText.remove_prefix(1);
  while (!aText.empty() && (aText.back() == ' ' || aText.back() == '\t')) aText.remove_suffix(1);
  return aText;
}

// A setting that is absent is parsed as an empty text. A bad entry is raised again with the
// setting's name and the settings file, so the message shows where to correct it.
std::vector<TNetwork> NetworksOfSetting(std::string_view aName) {
  const std::string value = TServiceSettings::ReadText(aName).value_or("");
  try {
    return ParseNetworks(value);
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error(
        fmt::format("{} in {}: \"{}\" is not an address or network", aName, SettingsFile().string(), e.what()));
  }
}

}  // namespace

TClientAddressRules ClientAddressRulesFromSettings() {
  return TClientAddressRules{NetworksOfSetting(kProxyProtocolFromSetting), NetworksOfSetting(kForwardedFromSetting)};
}

// aBytes must start at the first byte of the connection, and be passed again from there with more
// bytes when the answer is neither complete nor malformed, because nothing is kept between calls.
TProxyHeader ReadProxyHeader(std::string_view aBytes) {
  if (aBytes.empty()) return {};
  if (aBytes.front() == kV1Prefix.front()) return ReadVersion1(aBytes);
  if (static_cast<unsigned char>(aBytes.front()) == kV2Signature.front()) return ReadVersion2(aBytes);
  return Malformed("not a PROXY protocol header");
}

// Each address is believed only because a trusted one reported it. With a trusted peer and the
// value "a, b, c" where c is trusted and b is not, the walk goes from the peer to c, then to b,
// and answers b; a is never read, as b could have written anything there.
TForwardedClient ForwardedClient(const asio_ip::address& aPeer, const std::vector<std::string_view>& aValues,
                                 const std::vector<TNetwork>& aTrusted) {
  asio_ip::address current = aPeer;
  // Entries from the right: the last one was added by the peer itself.
  for (auto value = aValues.rbegin(); value != aValues.rend(); ++value) {
    std::string_view rest = *value;
    for (;;) {
      // Tested before each entry is read, so with an untrusted peer, or no trusted networks, the
      // values are ignored and the peer is the client.
      if (!AnyContains(aTrusted, current)) return {current};
      const auto comma = rest.rfind(',');
      const std::string_view entry = Trim(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      const auto address = entry.find('%') == std::string_view::npos ? ParseAddress(entry) : std::nullopt;
      // An entry that is empty, not an address or carries a zone ends the walk: the answer falls
      // back to the peer, with the second member set to tell this case apart.
      if (!address) return {aPeer, true};
      current = *address;
      if (comma == std::string_view::npos) break;
      rest = rest.substr(0, comma);
    }
  }
  // Reached when the entries run out before an untrusted address ended the walk: the answer is the
  // leftmost entry, or the peer when there were no values.
  return {current};
}

}  // namespace vlm::host
