#!/usr/bin/env bash
# Makes the certificates the provider tests read (DER, 100 years). Run once;
# the output is committed. Keys are thrown away: no test signs with them.
#   rsa.der            RSA key; C, O, OU, CN, emailAddress; serial 00 A1
#   sm2.der            SM2 key on the named SM2 curve, signed with SM3
#   ec_p256.der        EC key on prime256v1
#   ec_explicit.der    EC key on prime256v1 with the curve written out
#   sm2_explicit.der   EC key on the SM2 curve with the curve written out
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
DAYS=36500

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$tmp/rsa.key" 2>/dev/null
openssl req -x509 -new -key "$tmp/rsa.key" -sha256 -days $DAYS -set_serial 0xA1 \
  -subj "/C=CN/O=Lockfern Test/OU=Certificates/CN=Lockfern RSA/emailAddress=rsa@example.com" \
  -out "$tmp/rsa.pem"
openssl x509 -in "$tmp/rsa.pem" -outform DER -out rsa.der

openssl ecparam -name SM2 -genkey -noout -out "$tmp/sm2.key"
openssl req -x509 -new -key "$tmp/sm2.key" -sm3 -sigopt distid:1234567812345678 -days $DAYS \
  -set_serial 0x5A -subj "/C=CN/O=Lockfern Test/CN=Lockfern SM2" -outform DER -out sm2.der

openssl ecparam -name prime256v1 -genkey -noout -out "$tmp/p256.key"
openssl req -x509 -new -key "$tmp/p256.key" -sha256 -days $DAYS -set_serial 0x256 \
  -subj "/CN=Lockfern P-256" -outform DER -out ec_p256.der

# Certificates for keys with explicit curve parameters, issued by the RSA one
openssl req -new -key "$tmp/rsa.key" -subj "/CN=Lockfern explicit" -out "$tmp/explicit.csr"
for curve in prime256v1:ec_explicit SM2:sm2_explicit; do
  name=${curve%%:*}; out=${curve##*:}
  openssl ecparam -name "$name" -param_enc explicit -genkey -noout -out "$tmp/$out.key"
  openssl ec -in "$tmp/$out.key" -pubout -param_enc explicit -out "$tmp/$out.pub" 2>/dev/null
  openssl x509 -req -in "$tmp/explicit.csr" -CA "$tmp/rsa.pem" -CAkey "$tmp/rsa.key" -sha256 \
    -days $DAYS -set_serial 0xE1 -force_pubkey "$tmp/$out.pub" -outform DER -out $out.der 2>/dev/null
done
