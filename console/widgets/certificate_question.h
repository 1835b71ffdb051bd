#pragma once

#include "console/client/certificate_trust.h"

namespace vlm {

// The console's question about a certificate seen for the first time: a warning box
// with the certificate's subject, issuer, expiry and SHA-256 fingerprint, "Yes" and
// "No" where "No" is the default. True for "Yes".
bool CertificateQuestionBox(const TCertificateQuestion& aQuestion);

}  // namespace vlm
