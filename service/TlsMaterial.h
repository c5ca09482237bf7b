#pragma once

// The service's built-in TLS material, made by service/tls/make-tls.sh.

// Base64 text of the DER server certificate.
extern const char* const kServerCertificateBase64;

// The server's private key: a PEM block labelled "ENCRYPTED PRIVATE KEY"
// (PKCS#8 with PBES2), opened with the service's built-in pass phrase.
extern const char* const kServerKeyPem;
