/*
 * Finds the session identifier among a request's cookies and builds the response line that sets
 * it, both under one shared cookie name.
 */
#include "service/protocol/session_cookie.h"

namespace vlm::host {

namespace http = boost::beast::http;

std::string_view SessionCookie(const THttpMessage& message) {
  constexpr std::string_view kName = kSessionCookieName;
  for (auto it = message.find(http::field::cookie); it != message.end() && it->name() == http::field::cookie; ++it) {
    std::string_view header = it->value();
    while (!header.empty()) {
      auto end = header.find(';');
      auto pair = header.substr(0, end);
      // The header moves past this pair before the pair is checked, so each continue below goes on
      // with the next pair.
      header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
      while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t')) pair.remove_prefix(1);
      auto eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      auto name = pair.substr(0, eq);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
      if (name != kName) continue;
      // Only the first '=' splits the pair: VLMSession=ab=c gives ab=c.
      auto value = pair.substr(eq + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      // The view points into the message's own storage, so it holds only while the message lives.
      // The first match wins, even with an empty value.
      return value;
    }
  }
  return {};
}

std::string SetSessionCookieLine(std::string_view id, bool tls) {
  std::string line = "Set-Cookie: ";
  line += kSessionCookieName;
  line += '=';
  line += id;
  line += tls ? std::string_view("; Path=/; HttpOnly; Secure\r\n") : std::string_view("; Path=/; HttpOnly\r\n");
  return line;
}

}  // namespace vlm::host
