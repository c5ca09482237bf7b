#pragma once

// Certificate records passed between the command library, the providers and
// the device layers, the rule by which a found certificate answers a page's
// query, and the small certificate helpers shared by those layers.

#include <string>

// Description of one certificate and, in the same shape, a certificate query.
// Every field is named after the JSON key that carries it.
struct _CERTIFICATE_INFO_ {
    std::string subject;  // never filled for a found certificate
    std::string sn;       // serial number, upper-case hex as BN_bn2hex writes it
    std::string cn;
    std::string c;
    std::string e;        // emailAddress
    std::string o;
    std::string ou;
    std::string pub;      // Base64 of the DER certificate
    int nkeys = 2;        // carried, never compared

    // Called on a found certificate with the page's query: true when every
    // non-empty text field of the query (subject to ou) equals this one's
    // without regard to ASCII case; sn also after leading '0's are dropped.
    bool match(const _CERTIFICATE_INFO_* query) const;
};

// One certificate found on an SKF device.
struct CertContext {
    std::string devName;
    std::string appName;
    std::string containerName;
    std::string cert;  // DER
    std::string libPath;
};

// The contents of one certificate request as the command library receives it.
struct csr_t {
    std::string keyLabel;
    bool bExportable = false;
    int keySize = 0;
    int keySerial = 0;
    int notAfter = 0;
    std::string CN;
    std::string O;
    std::string OU;
    std::string C;
    std::string E;
    std::string ST;
    std::string L;
    int hash = 7;
};

// Fills sn, cn, c, e, o and ou of info from a DER certificate. A field the
// certificate has no value for is left as it was; bytes that are not a
// certificate leave info untouched. Always true.
bool GetInfoEx(_CERTIFICATE_INFO_* info, std::string& der);

// Whether a DER certificate's key algorithm is SM2's (id-ecPublicKey or sm2,
// on the SM2 curve named or given explicitly, as SM2_X509_PUBKEY_is_sm2
// takes it); the point is not examined. False for bytes that are not a
// certificate.
bool isgmcert(std::string& der);

// The certificate's SubjectPublicKeyInfo in DER; empty when the bytes are
// not a certificate and for every SM2 certificate.
std::string GetPubkey(std::string der);

// Equality after each character of both went through tolower (ASCII only).
bool caseinsensecompare(std::string a, std::string b);
bool caseinsensecomparea(std::string a, std::string b);

// Reverses buf[start] .. buf[start + len - 1] in place; does nothing for a
// null buffer, a negative start, len < 1 or start >= len.
void reversebyte(unsigned char* buf, int start, int len);

// "s://h/p//q" -> "s://h/p": the scheme part and what follows it up to the
// next "//"; empty when url holds no "://".
std::string extractorgname(const std::string& url);
