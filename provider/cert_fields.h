#pragma once

// How a certificate's details are read for the pages, on every path (SKF
// and PKCS#11 listings, certificate details): the serial number as
// upper-case hexadecimal and the subject's names as UTF-8 text, whatever
// string type the certificate stores them in.

#include <string>

#include "CertInfo.h"

// Sets sn, cn, c, e, o and ou of info from a DER certificate ("CN", "C",
// "emailAddress", "O", "OU"; empty when absent; where an attribute repeats,
// its last entry). False, with info untouched, when der is not a
// certificate.
bool ReadCertFields(const std::string& der, _CERTIFICATE_INFO_& info);
