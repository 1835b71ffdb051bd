// Addresses and networks as the settings name them ("10.1.0.0/16", "fd00::/8",
// "192.0.2.7"): who may read the metrics, and which peers the transport takes a client's
// address from.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vlm::host {

// An address or a network; IPv4 addresses mapped into IPv6 are taken as IPv4.
struct TNetwork {
  bool v6 = false;
  std::array<unsigned char, 16> bytes{};
  unsigned prefix = 0;
  bool Contains(std::string_view aAddress) const;
  bool Contains(const boost::asio::ip::address& aAddress) const;
};

// The networks of a list separated by commas or blanks; throws std::invalid_argument
// naming the first entry that is no address or network.
std::vector<TNetwork> ParseNetworks(std::string_view aList);

// True when a network of the list holds the address.
bool AnyContains(const std::vector<TNetwork>& aNetworks, const boost::asio::ip::address& aAddress);
bool AnyContains(const std::vector<TNetwork>& aNetworks, std::string_view aAddress);

// The address of a text, IPv4 when it is one mapped into IPv6; nullopt when the text is
// no address.
std::optional<boost::asio::ip::address> ParseAddress(std::string_view aText);

// An address as the transport names callers: IPv4 mapped into IPv6 as IPv4
// ("127.0.0.1", "::1").
std::string AddressText(const boost::asio::ip::address& aAddress);

}  // namespace vlm::host
