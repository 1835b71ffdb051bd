// The client's own address behind a load balancer. A connection's peer is the caller
// unless the settings name that peer as a balancer:
//
// - ProxyProtocolFrom: the peer begins every connection with a PROXY protocol header
//   (version 1, the text line, or version 2, the binary form), before TLS and before
//   HTTP; the source address it gives is the connection's peer from then on. A header
//   that cannot be read closes the connection; a LOCAL or UNKNOWN header (a balancer's
//   health check) keeps the balancer's own address. From any other peer nothing is
//   read as such a header.
// - ForwardedFrom: the peer's requests name their client in X-Forwarded-For. The list is
//   walked from the right past the peers named there; the first address that is not one
//   of them (else the leftmost) is the caller. A value that cannot be read leaves the
//   peer's own address. From any other peer the field is never looked at.
//
// Both are pure readers of bytes and texts here; the connection applies them.
#pragma once

#include "service/transport/networks.h"

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vlm::host {

// Names of the settings of [VLMServiceV2] read at every start: addresses and networks,
// separated by commas or blanks; empty (the default): nobody.
inline constexpr std::string_view kProxyProtocolFromSetting = "ProxyProtocolFrom";
inline constexpr std::string_view kForwardedFromSetting = "ForwardedFrom";

// Whose word the transport takes for a client's address.
struct TClientAddressRules {
  std::vector<TNetwork> proxyProtocolFrom;
  std::vector<TNetwork> forwardedFrom;
  bool Empty() const { return proxyProtocolFrom.empty() && forwardedFrom.empty(); }
};

// The rules the settings give; throws std::runtime_error naming the value, the file and
// the entry that is no address or network.
TClientAddressRules ClientAddressRulesFromSettings();

// The longest PROXY protocol header read: a version 1 line is at most 107 bytes, a
// version 2 header with its extensions at most this.
inline constexpr std::size_t kProxyHeaderLimit = 4096;
inline constexpr std::size_t kProxyV1Limit = 107;

// What the bytes at the start of a connection make of a PROXY protocol header.
struct TProxyHeader {
  enum class EState {
    Incomplete,  // a header may still follow: read more
    Complete,    // `length` bytes are the header
    Malformed,   // no header of either version, or one over the limit: `reason`
  };
  EState state = EState::Incomplete;
  std::size_t length = 0;
  // The client's address (IPv4 mapped into IPv6 as IPv4); none for LOCAL and UNKNOWN
  // headers and for sources that are no IP address (a UNIX socket, an unspecified
  // family or a datagram protocol).
  std::optional<boost::asio::ip::address> source;
  std::string_view reason;  // a literal
};

// Reads the header at the start of aBytes, which hold everything received so far.
TProxyHeader ReadProxyHeader(std::string_view aBytes);

// The caller of a request from a peer named in aTrusted, whose X-Forwarded-For fields
// (in the order they came) are aValues.
struct TForwardedClient {
  boost::asio::ip::address address;
  bool unreadable = false;  // an entry that had to be read is no address: the peer's own
};
TForwardedClient ForwardedClient(const boost::asio::ip::address& aPeer, const std::vector<std::string_view>& aValues,
                                 const std::vector<TNetwork>& aTrusted);

}  // namespace vlm::host
