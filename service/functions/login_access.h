// The access decision made before a caller's password is looked at (login and agent
// verification): the caller is admitted when the IP-address list admits his address or,
// failing that, the host-name list admits the name his address resolves to.
#pragma once

#include <string>

namespace vlm {

// aHostname receives the reverse name of aAddress (empty when it has none); it is looked
// up whatever the decision. A refusal is written to the status log as a banned login
// attempt naming the host, the address and aUsername (the names cut, CutOutsideText).
bool LoginAccessAllowed(const std::string& aAddress, const std::string& aUsername, std::string& aHostname);

}  // namespace vlm
