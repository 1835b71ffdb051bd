// The IP-address access list "ipaddresses.db": address patterns ("*" or the leading
// characters of an address in its text form), each allowed or denied. The login
// functions and the agent verification ask it whether a caller's address may log in.
//
// A list found empty at connect receives the allow pattern "127.0.0.1".
#pragma once

#include <string>
#include <string_view>

#include "model/wrappers.h"
#include "service/stores/access_list_store.h"

namespace vlm {

inline constexpr const char* kIPAddressesFileName = "ipaddresses.db";

class TDBIPAddresses : public TDBAccessList {
 public:
  TDBIPAddresses();

  std::string Connect(bool aCreateTables) override;

  // Admitted when an allow pattern ("*" or a prefix) matches and no deny pattern does;
  // an empty address is admitted.
  bool IPCanAccess(std::string_view aIPAddress);
  // Empty on success, else a message for the user; raises EVLMDiskFull.
  std::string AddIP(std::string_view aIPAddress, bool aAllowed);
  void DeleteIP(std::string_view aIPAddress);
  IPAddressArray Get();
};

// The single instance of the running server.
namespace DBIPAddresses {
// Creates and connects the store (creating its table); aError receives Connect's text.
// The instance stays in place even on an error.
void DBConnect(std::string& aError);
void DBDisconnect();
}  // namespace DBIPAddresses

// The way the rest of the service reaches the single instance.
class TDBIPAddresses2 {
 public:
  static bool IPCanAccess(std::string_view aIPAddress);
  static std::string AddIP(std::string_view aIPAddress, bool aAllowed);
  static void DeleteIP(std::string_view aIPAddress);
  static IPAddressArray Get();
};

}  // namespace vlm
