/*
 * Turns address and network texts into binary form and tests whether an address lies in a network.
 * An address goes through one normalising step, which turns an IPv4-mapped IPv6 address into plain
 * IPv4, so a caller seen through a dual-stack socket matches an IPv4 entry. List parsing throws
 * std::invalid_argument carrying the first entry it cannot read, while an unreadable address in a
 * lookup simply matches nothing.
 */
#include "service/transport/networks.h"

#include <algorithm>
#include <stdexcept>

namespace vlm::host {

namespace asio_ip = boost::asio::ip;

namespace {

asio_ip::address Unmapped(const asio_ip::address& aAddress) {
  if (aAddress.is_v6() && aAddress.to_v6().is_v4_mapped())
    return asio_ip::make_address_v4(asio_ip::v4_mapped, aAddress.to_v6());
  return aAddress;
}

std::array<unsigned char, 16> BytesOf(const asio_ip::address& aAddress) {
  std::array<unsigned char, 16> bytes{};
  if (aAddress.is_v4()) {
    const auto v4 = aAddress.to_v4().to_bytes();
    std::copy(v4.begin(), v4.end(), bytes.begin());
  } else {
    bytes = aAddress.to_v6().to_bytes();
  }
  return bytes;
}

TNetwork ParseNetwork(std::string_view aEntry) {
  const auto slash = aEntry.find('/');
  const auto addressText = aEntry.substr(0, slash);
  // An IPv4 network written in its IPv6-mapped form keeps its prefix within the IPv4 part.
  boost::system::error_code ec;
  const auto raw = asio_ip::make_address(std::string(addressText), ec);
  const auto address = ParseAddress(addressText);
  if (ec || !address) throw std::invalid_argument(std::string(aEntry));
  TNetwork network;
  network.v6 = address->is_v6();
  network.bytes = BytesOf(*address);
  const unsigned width = network.v6 ? 128 : 32;
  network.prefix = width;
  if (slash != std::string_view::npos) {
    const auto prefixText = aEntry.substr(slash + 1);
    unsigned prefix = 0;
    // At most three digits keeps the sum below 1000, so it cannot overflow before the range check.
    if (prefixText.empty() || prefixText.size() > 3 ||
        !std::all_of(prefixText.begin(), prefixText.end(), [](char c) { return c >= '0' && c <= '9'; }))
      throw std::invalid_argument(std::string(aEntry));
    for (char c : prefixText) prefix = prefix * 10 + static_cast<unsigned>(c - '0');
    if (raw.is_v6() && !network.v6) {
      if (prefix < 96) throw std::invalid_argument(std::string(aEntry));
      prefix -= 96;
    }
    if (prefix > width) throw std::invalid_argument(std::string(aEntry));
    network.prefix = prefix;
  }
  return network;
}

}  // namespace

std::optional<asio_ip::address> ParseAddress(std::string_view aText) {
  boost::system::error_code ec;
  auto address = asio_ip::make_address(std::string(aText), ec);
  if (ec) return std::nullopt;
  return Unmapped(address);
}

std::string AddressText(const asio_ip::address& aAddress) { return Unmapped(aAddress).to_string(); }

bool TNetwork::Contains(std::string_view aAddress) const {
  const auto address = ParseAddress(aAddress);
  return address && Contains(*address);
}

bool TNetwork::Contains(const asio_ip::address& aAddress) const {
  const auto address = Unmapped(aAddress);
  if (address.is_v6() != v6) return false;
  const auto peer = BytesOf(address);
  const unsigned whole = prefix / 8, rest = prefix % 8;
  if (!std::equal(peer.begin(), peer.begin() + whole, bytes.begin())) return false;
  // Needed for full-length prefixes too: at /128 the index below would be 16, past the array's
  // end.
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (peer[whole] & mask) == (bytes[whole] & mask);
}

std::vector<TNetwork> ParseNetworks(std::string_view aList) {
  std::vector<TNetwork> networks;
  std::size_t pos = 0;
  while (pos < aList.size()) {
    const auto end = aList.find_first_of(", \t", pos);
    const auto entry = aList.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // Neighbouring separators, as in "a, b", yield empty entries, which are skipped; an empty list
    // gives no networks.
    if (!entry.empty()) networks.push_back(ParseNetwork(entry));
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return networks;
}

bool AnyContains(const std::vector<TNetwork>& aNetworks, const asio_ip::address& aAddress) {
  return std::any_of(aNetworks.begin(), aNetworks.end(), [&](const TNetwork& n) { return n.Contains(aAddress); });
}

// Parses the text once for the whole list.
bool AnyContains(const std::vector<TNetwork>& aNetworks, std::string_view aAddress) {
  const auto address = ParseAddress(aAddress);
  return address && AnyContains(aNetworks, *address);
}

}  // namespace vlm::host
