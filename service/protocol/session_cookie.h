// The cookie that carries a caller's session identifier on every request to the endpoint.
#pragma once

#include "service/transport/http_server.h"

#include <string>
#include <string_view>

namespace vlm::host {

inline constexpr std::string_view kSessionCookieName = "VLMSession";

// The session identifier a request carries in its "VLMSession" cookie; empty when none.
std::string_view SessionCookie(const THttpMessage& message);

// The header line that hands the caller its session:
// "Set-Cookie: VLMSession=<id>; Path=/; HttpOnly" (and "; Secure" over TLS), with CR LF.
std::string SetSessionCookieLine(std::string_view id, bool tls);

}  // namespace vlm::host
