/*
 * Resolves the caller's address, then asks the address list and the host-name list in turn;
 * admission by either one is enough.
 */
#include "service/functions/login_access.h"

#include <fmt/format.h>

#include "common/text.h"
#include "model/records.h"
#include "service/stores/hostnames_store.h"
#include "service/stores/ipaddresses_store.h"
#include "service/stores/status_store.h"

namespace vlm {

bool LoginAccessAllowed(const std::string& aAddress, const std::string& aUsername, std::string& aHostname) {
  // Looked up before the first return, since DoLogin names the host in its own log rows for
  // admitted callers too.
  aHostname = TDBHostnames2::IPToHostname(aAddress);
  if (TDBIPAddresses2::IPCanAccess(aAddress)) return true;
  if (TDBHostnames2::HostnameCanAccess(aHostname)) return true;
  TDBStatus2::AddStatus(ESL_Warning,
                        fmt::format("Login attempt from banned hostname or IP address [{}][{}] using username [{}]",
                                    CutOutsideText(aHostname), aAddress, CutOutsideText(aUsername)));
  return false;
}

}  // namespace vlm
