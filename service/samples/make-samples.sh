#!/usr/bin/env bash
# Makes the sample data of the self-test and writes it as C++ constants into
# ../SelfTestSamples.inc. Run once; the output is committed.
#   the XML sample         202 bytes of UTF-8 payment fields
#   a signed message       detached PKCS#7 over the XML sample, SHA-256 with
#                          RSA, carrying its signer certificate (CN=test)
#   a ciphertext           "encrypt message" under that certificate's RSA
#                          key (PKCS#1 v1.5, 256 bytes)
#   an SM2 chain           a certificates-only PKCS#7 holding an SM2 root and
#                          an SM2 end entity that it issued (SM3)
# The private keys are thrown away.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
DAYS=36500

printf '%s' '<?xml version="1.0" encoding="UTF-8"?><T><D><M><k>收款人名称:</k><v>张三</v></M><M><k>收款人账号:</k><v>622202020011223344</v></M></D><E><M><k>流水号:</k><v>20231007093000</v></M></E></T>' > "$tmp/sample.xml"
[ "$(wc -c < "$tmp/sample.xml")" -eq 202 ]

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$tmp/rsa.key" 2>/dev/null
openssl req -x509 -new -key "$tmp/rsa.key" -sha256 -days $DAYS -set_serial 0x5A17 \
  -subj "/C=CN/O=O/OU=OU/CN=test/emailAddress=test@example.com" -out "$tmp/rsa.pem"
openssl cms -sign -binary -md sha256 -in "$tmp/sample.xml" -signer "$tmp/rsa.pem" \
  -inkey "$tmp/rsa.key" -outform DER -out "$tmp/signed.der" -nosmimecap
printf '%s' 'encrypt message' > "$tmp/plain.txt"
openssl pkeyutl -encrypt -certin -inkey "$tmp/rsa.pem" -in "$tmp/plain.txt" \
  -pkeyopt rsa_padding_mode:pkcs1 -out "$tmp/cipher.bin"

cat > "$tmp/ca.ext" <<'X'
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
X
cat > "$tmp/leaf.ext" <<'X'
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,nonRepudiation
authorityKeyIdentifier=keyid
X
openssl ecparam -name SM2 -genkey -noout -out "$tmp/sm2_root.key"
openssl req -new -key "$tmp/sm2_root.key" -sm3 -sigopt distid:1234567812345678 \
  -subj "/C=CN/O=Lockfern Test/CN=Lockfern SM2 Sample Root" -out "$tmp/sm2_root.csr"
openssl x509 -req -in "$tmp/sm2_root.csr" -key "$tmp/sm2_root.key" -sm3 \
  -sigopt distid:1234567812345678 -vfyopt distid:1234567812345678 -days $DAYS \
  -set_serial 0x61 -extfile "$tmp/ca.ext" -out "$tmp/sm2_root.pem" 2>/dev/null
openssl ecparam -name SM2 -genkey -noout -out "$tmp/sm2_leaf.key"
openssl req -new -key "$tmp/sm2_leaf.key" -sm3 -sigopt distid:1234567812345678 \
  -subj "/C=CN/O=Lockfern Test/CN=Lockfern SM2 Sample Signer" -out "$tmp/sm2_leaf.csr"
openssl x509 -req -in "$tmp/sm2_leaf.csr" -CA "$tmp/sm2_root.pem" -CAkey "$tmp/sm2_root.key" \
  -sm3 -sigopt distid:1234567812345678 -vfyopt distid:1234567812345678 -days $DAYS \
  -set_serial 0x62 -extfile "$tmp/leaf.ext" -out "$tmp/sm2_leaf.pem" 2>/dev/null
cat "$tmp/sm2_root.pem" "$tmp/sm2_leaf.pem" > "$tmp/chain.pem"
openssl crl2pkcs7 -nocrl -certfile "$tmp/chain.pem" -outform DER -out "$tmp/chain.p7b"

# One C++ constant: the Base64 text of a file in lines of 72 characters.
constant() {
  printf 'const char %s[] =\n' "$1"
  base64 -w72 < "$2" | sed 's/^/    "/; s/$/"/'
  printf '    ;\n'
}
{
  echo "// Made by service/samples/make-samples.sh; do not edit."
  echo
  echo "// Payment fields in T, D, M, k, v and E elements (202 bytes of UTF-8)."
  printf 'const char kSampleXml[] =\n    "%s";\n\n' "$(sed 's/"/\\"/g' "$tmp/sample.xml")"
  echo "// Detached PKCS#7 signed data over the XML sample with its signer certificate."
  constant kSampleSignedBase64 "$tmp/signed.der"
  echo
  echo "// \"encrypt message\" encrypted under the signer certificate's RSA key."
  constant kSampleCipherBase64 "$tmp/cipher.bin"
  echo
  echo "// A certificates-only PKCS#7 carrying an SM2 root and an end entity it issued."
  constant kSampleSm2ChainBase64 "$tmp/chain.p7b"
} > ../SelfTestSamples.inc
