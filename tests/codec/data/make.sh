#!/usr/bin/env bash
# Makes the certificates and keys the codec tests load. Run once; the output
# is committed so that the tests never depend on the clock or on openssl's CLI.
#   rsa_root, rsa_inter, rsa_leaf   an RSA chain (root -> intermediate -> leaf)
#   sm2_a, sm2_b                    self-signed SM2 certificates (SM3, default id)
#   loop_x, loop_y                  two certificates that name each other as issuer
# Certificates are DER (*.der), keys PEM (*.key). Validity: 100 years.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
DAYS=36500
ID=distid:1234567812345678

cat > "$tmp/ca.ext" <<'X'
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
X
cat > "$tmp/leaf.ext" <<'X'
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,nonRepudiation,keyEncipherment
X

rsakey() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1" 2>/dev/null; }
sm2key() { openssl ecparam -name SM2 -genkey -noout -out "$1"; }

# RSA chain
rsakey rsa_root.key
openssl req -x509 -new -key rsa_root.key -sha256 -days $DAYS -set_serial 1 \
  -subj "/C=CN/O=Lockfern Test/CN=Lockfern Test Root" -out "$tmp/root.pem"
rsakey rsa_inter.key
openssl req -new -key rsa_inter.key -subj "/C=CN/O=Lockfern Test/CN=Lockfern Test Intermediate" \
  -out "$tmp/inter.csr"
openssl x509 -req -in "$tmp/inter.csr" -CA "$tmp/root.pem" -CAkey rsa_root.key -sha256 \
  -days $DAYS -set_serial 0x1001 -extfile "$tmp/ca.ext" -out "$tmp/inter.pem" 2>/dev/null
rsakey rsa_leaf.key
openssl req -new -key rsa_leaf.key \
  -subj "/C=CN/O=Lockfern Test/OU=Signing/CN=Lockfern Test Leaf/emailAddress=leaf@example.com" \
  -out "$tmp/leaf.csr"
openssl x509 -req -in "$tmp/leaf.csr" -CA "$tmp/inter.pem" -CAkey rsa_inter.key -sha256 \
  -days $DAYS -set_serial 0x00A1B2C3 -extfile "$tmp/leaf.ext" -out "$tmp/leaf.pem" 2>/dev/null
for n in root inter leaf; do openssl x509 -in "$tmp/$n.pem" -outform DER -out rsa_$n.der; done

# SM2 certificates, signed with SM3 under the default user identity
for n in a b; do
  serial=0x51; [ $n = b ] && serial=0x52
  sm2key sm2_$n.key
  openssl req -x509 -new -key sm2_$n.key -sm3 -sigopt $ID -days $DAYS -set_serial $serial \
    -subj "/C=CN/O=Lockfern Test/CN=Lockfern SM2 $n" -outform DER -out sm2_$n.der
done

# Two certificates whose issuer names point at each other
rsakey "$tmp/loop.key"
openssl req -x509 -new -key "$tmp/loop.key" -days $DAYS -set_serial 7 -subj "/CN=Loop Y" -out "$tmp/y0.pem"
openssl req -new -key "$tmp/loop.key" -subj "/CN=Loop X" -out "$tmp/x.csr"
openssl x509 -req -in "$tmp/x.csr" -CA "$tmp/y0.pem" -CAkey "$tmp/loop.key" -days $DAYS \
  -set_serial 8 -out "$tmp/x.pem" 2>/dev/null
openssl req -new -key "$tmp/loop.key" -subj "/CN=Loop Y" -out "$tmp/y.csr"
openssl x509 -req -in "$tmp/y.csr" -CA "$tmp/x.pem" -CAkey "$tmp/loop.key" -days $DAYS \
  -set_serial 9 -out "$tmp/y.pem" 2>/dev/null
openssl x509 -in "$tmp/x.pem" -outform DER -out loop_x.der
openssl x509 -in "$tmp/y.pem" -outform DER -out loop_y.der
