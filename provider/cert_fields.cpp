/*
 * Parses a DER certificate into an OpenSSL holder, copies its serial number and five subject names
 * into the info record, and calls Destory on the holder before either return.
 */
#include "cert_fields.h"

#include <map>

#include "OpensslHolders.h"

bool ReadCertFields(const std::string& der, _CERTIFICATE_INFO_& info)
{
    if (der.empty())
        return false;
    COpensslCertificate cert;
    cert.FromDER(der);
    if (static_cast<X509*>(cert) == nullptr) {
        cert.Destory();
        return false;
    }
    std::map<std::string, std::string> names = cert.get_subject().toMap();
    info.sn = cert.get_serialNumber().toString(true);
    info.cn = names["CN"];
    info.c = names["C"];
    info.e = names["emailAddress"];
    info.o = names["O"];
    info.ou = names["OU"];
    cert.Destory();
    return true;
}
