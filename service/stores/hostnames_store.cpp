/*
 * Keeps a list of host-name patterns that decides which host names are admitted, and finds the
 * host name behind an IP address. TDBAccessList does the matching and storing; TDBHostnames adds
 * the table description, the operation names for the log and the conversion to HostnameArray. The
 * list functions of TDBHostnames2 forward to one shared store, so they belong between DBConnect
 * and DBDisconnect. IPToHostname uses no store and does not depend on that order.
 */
#include "service/stores/hostnames_store.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "model/records.h"
#include "service/log/debug_log.h"

namespace vlm {

namespace {

constexpr TAccessListTable kHostnameTable{
    "TDBHostnames", "VLMHostnames", "Hostname", "The Hostname cannot be blank.", "Duplicate hostname: {}", true,
};

TStoreInstance<TDBHostnames> gInstance;

}  // namespace

TDBHostnames::TDBHostnames() : TDBAccessList(kHostnamesFileName, kHostnameTable) {}

std::string TDBHostnames::Connect(bool aCreateTables) {
  WriteDebugLine(ESL_Debug, "TDBHostnames.Connect");
  return ConnectTable(aCreateTables);
}

bool TDBHostnames::HostnameCanAccess(std::string_view aHostname) {
  WriteDebugPair(ESL_Debug, "TDBHostnames.HostnameCanAccess", aHostname);
  return CanAccess(aHostname, "TDBHostnames.HostnameCanAccess");
}

std::string TDBHostnames::AddHostname(std::string_view aHostname, bool aAllowed) {
  WriteDebugPair(ESL_Debug, "TDBHostnames.AddHostname", aHostname);
  return AddPattern(aHostname, aAllowed, "TDBHostnames.AddHostname");
}

void TDBHostnames::DeleteHostname(std::string_view aHostname) {
  WriteDebugPair(ESL_Debug, "TDBHostnames.DeleteHostname", aHostname);
  DeletePattern(aHostname, "TDBHostnames.DeleteHostname");
}

HostnameArray TDBHostnames::Get() {
  WriteDebugLine(ESL_Debug, "TDBHostnames.Get");
  HostnameArray result;
  // Moves each pattern's text out of its row, so row.Pattern must not be read after this.
  for (auto& row : GetPatterns("TDBHostnames.Get"))
    result.Add(HostnameStructRecord{std::move(row.Pattern), row.Allowed});
  return result;
}

namespace DBHostnames {

void DBConnect(std::string& aError) {
  WriteDebugLine(ESL_Debug, "DBHostnames.DBConnect");
  aError = gInstance.Connect();
}

void DBDisconnect() {
  WriteDebugLine(ESL_Debug, "DBHostnames.DBDisconnect");
  gInstance.Disconnect();
}

}  // namespace DBHostnames

bool TDBHostnames2::HostnameCanAccess(std::string_view aHostname) {
  WriteDebugPair(ESL_Debug, "TDBHostnames2.HostnameCanAccess", aHostname);
  return gInstance.Require(kHostnamesFileName)->HostnameCanAccess(aHostname);
}

std::string TDBHostnames2::AddHostname(std::string_view aHostname, bool aAllowed) {
  WriteDebugPair(ESL_Debug, "TDBHostnames2.AddHostname", aHostname);
  return gInstance.Require(kHostnamesFileName)->AddHostname(aHostname, aAllowed);
}

void TDBHostnames2::DeleteHostname(std::string_view aHostname) {
  WriteDebugPair(ESL_Debug, "TDBHostnames2.DeleteHostname", aHostname);
  gInstance.Require(kHostnamesFileName)->DeleteHostname(aHostname);
}

HostnameArray TDBHostnames2::Get() {
  WriteDebugLine(ESL_Debug, "TDBHostnames2.Get");
  return gInstance.Require(kHostnamesFileName)->Get();
}

std::string TDBHostnames2::IPToHostname(std::string_view aIPAddress) {
  WriteDebugPair(ESL_Debug, "TDBHostnames2.IPToHostname", aIPAddress);
  if (aIPAddress.empty()) return {};
  // inet_pton reads up to a terminating null, which a string_view need not have.
  const std::string text(aIPAddress);

  // Large enough and aligned for either address family. v4 and v6 are two views of this one
  // buffer, and the zero fill leaves the port at 0.
  sockaddr_storage address{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  int error = 0;
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    length = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    length = sizeof(sockaddr_in6);
  } else {
    error = EAI_NONAME;  // not an address: nothing the resolver could name
  }

  char host[NI_MAXHOST];
  // Without NI_NAMEREQD getnameinfo would succeed for an address that has no name and give back
  // its numeric text, which callers would take for a host name. The buffer starts uninitialised,
  // so it is read only after the error test below.
  if (error == 0)
    error =
        getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, nullptr, 0, NI_NAMEREQD);
  if (error != 0) {
    WriteDebugPair(ESL_Error, "TDBHostnames2.IPToHostname", fmt::format("GetHostByAddr failed, error {}", error));
    return {};
  }
  return host;
}

}  // namespace vlm
