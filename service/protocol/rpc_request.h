// Decoding of one remote-function request body: the JSON object {"method", "params"}.
//
// Pure: no session, store or socket is touched, so every byte sequence a caller can send
// can be fed to it directly. A body that is not a call is refused with the reason the
// caller receives (HTTP 400).
#pragma once

#include "model/rpc_value.h"

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace vlm::host {

struct TDecodedCall {
  // The parsed body when it is a call; null otherwise.
  boost::json::value document;
  // The reason the body is not a call; empty when it is one.
  std::string error;

  bool Ok() const { return error.empty(); }
  // The function name as the caller spelled it (only when Ok()).
  std::string_view Method() const;
  // The named parameters (only when Ok()); none when "params" is missing. They refer
  // to `document` and are valid while it lives.
  rpc::Params Params() const;
};

TDecodedCall DecodeCall(std::string_view body);

}  // namespace vlm::host
