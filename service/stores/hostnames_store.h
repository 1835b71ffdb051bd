// The host-name access list "hostnames.db": host-name patterns ("*" or the leading
// characters of a host name), each allowed or denied. A list without any allow pattern
// admits every host name. The facade also turns a caller's address into its host name.
#pragma once

#include <string>
#include <string_view>

#include "model/wrappers.h"
#include "service/stores/access_list_store.h"

namespace vlm {

inline constexpr const char* kHostnamesFileName = "hostnames.db";

class TDBHostnames : public TDBAccessList {
 public:
  TDBHostnames();

  std::string Connect(bool aCreateTables) override;

  // Admitted when the list holds no allow pattern, or when an allow pattern matches and
  // no deny pattern does; an empty host name is admitted.
  bool HostnameCanAccess(std::string_view aHostname);
  std::string AddHostname(std::string_view aHostname, bool aAllowed);
  void DeleteHostname(std::string_view aHostname);
  HostnameArray Get();
};

namespace DBHostnames {
void DBConnect(std::string& aError);
void DBDisconnect();
}  // namespace DBHostnames

class TDBHostnames2 {
 public:
  static bool HostnameCanAccess(std::string_view aHostname);
  static std::string AddHostname(std::string_view aHostname, bool aAllowed);
  static void DeleteHostname(std::string_view aHostname);
  static HostnameArray Get();

  // The host name of an IPv4 or IPv6 address in its text form by reverse lookup, or the
  // empty text when the address has no name or the lookup fails. Blocks for as long as
  // the system resolver takes; never raises.
  static std::string IPToHostname(std::string_view aIPAddress);
};

}  // namespace vlm
