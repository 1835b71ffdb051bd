// The PROXY protocol header reader on any bytes: a header, a request for more or a
// refusal with a reason, never a failure; a header read is read the same from its own
// bytes, and one byte less of it asks for more. The same bytes as X-Forwarded-For
// values from a peer that trusts every hop: an address or the peer's own.
#include "service/transport/client_address.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace {

using vlm::host::TProxyHeader;

const std::vector<vlm::host::TNetwork>& Everyone() {
  static const auto networks = vlm::host::ParseNetworks("0.0.0.0/0, ::/0");
  return networks;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const TProxyHeader header = vlm::host::ReadProxyHeader(bytes);
  switch (header.state) {
    case TProxyHeader::EState::Complete: {
      if (header.length == 0 || header.length > size || header.length > vlm::host::kProxyHeaderLimit) std::abort();
      const TProxyHeader again = vlm::host::ReadProxyHeader(bytes.substr(0, header.length));
      if (again.state != TProxyHeader::EState::Complete || again.length != header.length ||
          again.source != header.source)
        std::abort();
      if (vlm::host::ReadProxyHeader(bytes.substr(0, header.length - 1)).state != TProxyHeader::EState::Incomplete)
        std::abort();
      break;
    }
    case TProxyHeader::EState::Incomplete:
      if (size >= vlm::host::kProxyHeaderLimit) std::abort();
      break;
    case TProxyHeader::EState::Malformed:
      if (header.reason.empty()) std::abort();
      break;
  }

  const auto peer = boost::asio::ip::make_address("192.0.2.10");
  std::vector<std::string_view> values;
  for (std::size_t start = 0; start <= size;) {
    const auto end = bytes.find('\n', start);
    values.push_back(bytes.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  const auto client = vlm::host::ForwardedClient(peer, values, Everyone());
  if (client.unreadable && client.address != peer) std::abort();
  return 0;
}
