#pragma once

// Signed messages around a signature a device has already made: PKCS#7
// SignedData for RSA and its SM2 counterpart (SM object ids, SM3), attached
// or detached, and their verification. Nothing is hashed or signed here.
// All byte strings are DER.

#include <openssl/types.h>

struct sm2_p7_st;  // SM2_P7 of the SM library

#include <string>
#include <vector>

// PKCS#7 SignedData: version 1, one digest algorithm (digestNID, NULL
// parameters), the signer's certificate, one SignerInfo with rsaEncryption
// and the signature bytes as given. Empty content gives a detached message
// whose encapsulated contentInfo is 30 03 06 01 00. Empty result when
// certDER is not a certificate, content or signature is longer than
// OpenSSL's int lengths, or the message cannot be encoded.
std::string MakePKCS7Signed(const std::string& content, const std::string& certDER,
                            const std::string& signature, int digestNID);

// The SM2 counterpart: type sm2p7signed, digest sm3, signature algorithm
// sm2, inner content sm2p7data; a detached message's encapsulated
// contentInfo is 30 00. nid is not used (the digest is always SM3); the
// signature bytes (raw r || s) are stored as given. Empty result as for
// MakePKCS7Signed.
std::string MakeSM2P7Signed(const std::string& content, const std::string& certDER,
                            const std::string& signature, int nid);

// True when the first SignerInfo's signature verifies with the message's
// first certificate over the embedded content (attached) or over content
// (detached). SHA-1, MD4, MD5 and SHA-256 digests can verify.
bool PKCS7Verify(const std::string& p7DER, const std::string& content);

// True when at least one SignerInfo of the SM2 signed message verifies with
// the certificate named by its issuer and serial number. The signed bytes
// are data/len, or the message's own content when data is null or starts
// with a zero byte and the message carries content.
bool SM2P7Verify(sm2_p7_st* p7, char* data, int len);

// Releases OpenSSL's extra-data tables.
void OpensslCleanup();

// Parses an enveloped message and walks its recipients; reports nothing.
void AnalyzePKCS7Envelop(const std::string& der);

// Enveloped data for the certificates, in list order, with the cipher whose
// short name is that of cipherNID (DES-EDE3-CBC when there is none).
std::string PKCS7Encrypt(const std::vector<std::string>& certsDER, const std::string& data,
                         int cipherNID);

// The end-entity certificate of a signed message (version 1), found by
// following issuer links; root gets the self-signed one (the last, if
// several) and others every remaining certificate in message order.
std::string PKCS7Certificate(const std::string& der, std::string* root,
                             std::vector<std::string>* others);

// Every certificate of a signed message (version 1), in message order.
std::vector<std::string> PKCS7Certificates(const std::string& der);

// Reverses the len bytes of buf in place.
void ChangeEndian(unsigned char* buf, int len);
