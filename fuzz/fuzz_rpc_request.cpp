// The request decoder of /rtc on any body: a call or a refusal with a reason, never a
// failure; every parameter of a call reads as every kind; the reply decoder the clients
// use raises only std::runtime_error.
#include "model/rpc_value.h"
#include "service/protocol/rpc_request.h"

#include <boost/json/serialize.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const vlm::host::TDecodedCall call = vlm::host::DecodeCall(body);
  if (call.Ok()) {
    (void)call.Method();
    const vlm::rpc::Params params = call.Params();
    if (const auto* object = call.document.get_object().if_contains("params")) {
      for (const auto& member : object->get_object()) {
        const std::string_view name = member.key();
        if (!params.Has(name)) std::abort();
        (void)params.Text(name);
        (void)params.Int(name);
        (void)params.Int64(name);
        (void)params.Boolean(name);
        (void)params.ByteArray(name);
      }
    }
    // The value mapping both ways, as the client side of the protocol uses it.
    (void)boost::json::serialize(vlm::rpc::ToJson(vlm::rpc::FromJson(call.document)));
  } else if (call.error.empty()) {
    std::abort();
  }
  try {
    (void)vlm::rpc::DecodeReply(body);
  } catch (const std::runtime_error&) {}
  return 0;
}
