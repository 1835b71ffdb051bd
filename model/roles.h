// The administrator's role and built-in account.
#pragma once

#include <string_view>

namespace vlm {

// The Roles value that grants the administrator-only functions (compared exactly).
inline constexpr std::string_view kAdminRole = "admin";
// The built-in administrator account, created when there is no user at all.
inline constexpr std::string_view kDefaultAdminName = "admin";

}  // namespace vlm
