// The error kinds that the service raises towards its callers. Only the message
// travels: the caller receives it as the error result of the call.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace vlm {

// The console recognises this exact text as the signal to log in again: never reword it.
inline constexpr const char* kNotLoggedInMessage = "You must login first or your session has expired";
inline constexpr const char* kAdminOnlyFormat = "You must be an administrator to use this function ({}) of the server";
inline constexpr const char* kDiskFullFormat = "This disk is full on the server: {}";
inline constexpr const char* kMaxSessionsMessage = "Maximum sessions reached on server";

struct EVLMError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct EVLMNotLoggedIn : EVLMError {
  EVLMNotLoggedIn();
};

struct EVLMAdminOnly : EVLMError {
  explicit EVLMAdminOnly(std::string_view functionName);  // the name as the caller spelled it
};

struct EVLMDiskFull : EVLMError {
  explicit EVLMDiskFull(std::string_view sqliteMessage);
};

struct EVLMMaxSessionsExceeded : EVLMError {
  EVLMMaxSessionsExceeded();                                     // the login's message
  explicit EVLMMaxSessionsExceeded(const std::string& message);  // e.g. the agent registry's text
};

}  // namespace vlm
