/*
 * Keeps the list of IP-address patterns that decides which addresses are admitted, and tries to
 * give an empty list one allowed address at connect. TDBAccessList stores and matches the
 * patterns, while TDBIPAddresses supplies the table description, the operation names for the log
 * and the conversion to IPAddressArray. The functions of TDBIPAddresses2 go through one shared
 * store, so DBConnect has to come before them and DBDisconnect after the last of them.
 */
#include "service/stores/ipaddresses_store.h"

#include <fmt/format.h>

#include <exception>

#include "model/records.h"
#include "service/log/debug_log.h"
#include "service/stores/status_store.h"

namespace vlm {

namespace {

constexpr TAccessListTable kIPTable{
    "TDBIPAddresses", "VLMIPAddresses", "IPRange", "The IPAddress cannot be blank.", "Duplicate IP address: {}", false,
};

// Both status messages in Connect spell this address out, so a change here must be made there too.
constexpr const char* kDefaultIP = "127.0.0.1";

TStoreInstance<TDBIPAddresses> gInstance;

}  // namespace

TDBIPAddresses::TDBIPAddresses() : TDBAccessList(kIPAddressesFileName, kIPTable) {}

std::string TDBIPAddresses::Connect(bool aCreateTables) {
  WriteDebugLine(ESL_Debug, "TDBIPAddresses.Connect");
  const std::string error = ConnectTable(aCreateTables);

  // Stays 0 when the query throws, so an unreadable count is handled like an empty list and the
  // default is still tried.
  std::int64_t count = 0;
  try {
    count = QueryInt64("SELECT Count(IPRange) FROM VLMIPAddresses;");
  } catch (const std::exception& e) {
    LogFailure("TDBIPAddresses.Connect.IPCount", e);
  }
  // Deny patterns count too: a list with a single deny row has count 1 and gets no default.
  if (count <= 0) {
    std::string message;
    try {
      message = AddIP(kDefaultIP, true);
    } catch (const std::exception& e) {  // a full disk: Connect reports, it never raises
      // Puts the exception's text where AddIP's answer would be, so the one test below covers both
      // kinds of failure.
      message = e.what();
    }
    if (!message.empty())
      LogServerStatus(ESL_Critical,
                      "TDBIPAddresses.Connect: Cannot create default IP address 127.0.0.1 in VLMIPAddresses");
    else
      LogServerStatus(ESL_Warning, "TDBIPAddresses.Connect: Default allowed IP address of 127.0.0.1 created");
  }
  // Only ConnectTable's outcome is returned; a failed count or default entry shows up in the log
  // alone.
  return error;
}

bool TDBIPAddresses::IPCanAccess(std::string_view aIPAddress) {
  WriteDebugPair(ESL_Debug, "TDBIPAddresses.IPCanAccess", aIPAddress);
  return CanAccess(aIPAddress, "TDBIPAddresses.IPCanAccess");
}

std::string TDBIPAddresses::AddIP(std::string_view aIPAddress, bool aAllowed) {
  WriteDebugPair(ESL_Debug, "TDBIPAddresses.AddIP", aIPAddress);
  return AddPattern(aIPAddress, aAllowed, "TDBIPAddresses.AddIP");
}

void TDBIPAddresses::DeleteIP(std::string_view aIPAddress) {
  WriteDebugPair(ESL_Debug, "TDBIPAddresses.DeleteIP", aIPAddress);
  DeletePattern(aIPAddress, "TDBIPAddresses.DeleteIP");
}

IPAddressArray TDBIPAddresses::Get() {
  WriteDebugLine(ESL_Debug, "TDBIPAddresses.Get");
  IPAddressArray result;
  for (auto& row : GetPatterns("TDBIPAddresses.Get"))
    result.Add(IPAddressStructRecord{std::move(row.Pattern), row.Allowed});
  return result;
}

namespace DBIPAddresses {

void DBConnect(std::string& aError) {
  WriteDebugLine(ESL_Debug, "DBIPAddresses.DBConnect");
  // Replaces whatever aError held before, on success too.
  aError = gInstance.Connect();
}

void DBDisconnect() {
  WriteDebugLine(ESL_Debug, "DBIPAddresses.DBDisconnect");
  gInstance.Disconnect();
}

}  // namespace DBIPAddresses

bool TDBIPAddresses2::IPCanAccess(std::string_view aIPAddress) {
  WriteDebugPair(ESL_Debug, "TDBIPAddresses2.IPCanAccess", aIPAddress);
  return gInstance.Require(kIPAddressesFileName)->IPCanAccess(aIPAddress);
}

std::string TDBIPAddresses2::AddIP(std::string_view aIPAddress, bool aAllowed) {
  WriteDebugPair(ESL_Debug, "TDBIPAddresses2.AddIP", aIPAddress);
  return gInstance.Require(kIPAddressesFileName)->AddIP(aIPAddress, aAllowed);
}

void TDBIPAddresses2::DeleteIP(std::string_view aIPAddress) {
  WriteDebugPair(ESL_Debug, "TDBIPAddresses2.DeleteIP", aIPAddress);
  gInstance.Require(kIPAddressesFileName)->DeleteIP(aIPAddress);
}

IPAddressArray TDBIPAddresses2::Get() {
  WriteDebugLine(ESL_Debug, "TDBIPAddresses2.Get");
  return gInstance.Require(kIPAddressesFileName)->Get();
}

}  // namespace vlm
