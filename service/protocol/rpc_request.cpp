/*
 * Parses a body once and checks its shape in DecodeCall, so that Method and Params can read the
 * kept document without checks of their own.
 */
#include "service/protocol/rpc_request.h"

#include <boost/json/parse.hpp>

namespace vlm::host {

namespace json = boost::json;

std::string_view TDecodedCall::Method() const { return document.get_object().at("method").get_string(); }

rpc::Params TDecodedCall::Params() const {
  const auto* params = document.get_object().if_contains("params");
  return rpc::Params(params ? &params->get_object() : nullptr);
}

TDecodedCall DecodeCall(std::string_view body) {
  TDecodedCall call;
  json::error_code ec;
  json::value document = json::parse(body, ec);
  if (ec || !document.is_object()) {
    call.error = "The request body is not a JSON object";
    return call;
  }
  const auto& object = document.get_object();
  const auto* method = object.if_contains("method");
  if (!method || !method->is_string()) {
    call.error = "The request has no method name";
    return call;
  }
  const auto* params = object.if_contains("params");
  // A missing "params" passes, but one that is present must be an object: null or a list is
  // refused.
  if (params && !params->is_object()) {
    call.error = "The parameters of the request are not an object";
    return call;
  }
  // Moved in last, so a refused call keeps a null document.
  call.document = std::move(document);
  return call;
}

}  // namespace vlm::host
