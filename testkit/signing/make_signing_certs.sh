#!/bin/bash
# Test-only: the certificates of the launcher's test signing with the openssl
# CLI. Usage: make_signing_certs.sh <dir> <profile oid>
#   root.pem             the test publisher root (self-signed); root.sha1 its thumbprint
#   ica.pem              an intermediate under it
#   leaf.pem/.key        "Tarvenholt Test Publisher": code signing + the profile
#   noprofile.pem/.key   the same name, code signing only
#   noeku.pem/.key       no extended-key-usage extension at all
#   other-root.pem       another self-signed root; other-leaf.pem/.key under it, with the profile
#   tsa.pem/.key         a time-stamping authority under the root; tsa.cnf for `openssl ts -reply`
set -euo pipefail
dir=$1
oid=$2
mkdir -p "$dir"
cd "$dir"

cat > ext.cnf <<CNF
[ca]
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
[profile]
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=codeSigning,$oid
[noprofile]
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=codeSigning
[noeku]
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
[tsa]
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=critical,timeStamping
CNF

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null; }
selfsigned() {
  key "$1"
  openssl req -new -x509 -key "$1.key" -out "$1.pem" -days 3650 -subj "$2" -sha256 \
    -extensions ca -config <(printf '[req]\ndistinguished_name=dn\n[dn]\n'; cat ext.cnf) 2>/dev/null
}
issue() {  # name subject issuer extensions
  key "$1"
  openssl req -new -key "$1.key" -out "$1.csr" -subj "$2" 2>/dev/null
  openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial -out "$1.pem" \
    -days 3650 -sha256 -extfile ext.cnf -extensions "$4" 2>/dev/null
}

selfsigned root "/CN=Tarvenholt Test Root"
issue ica "/CN=Tarvenholt Test Code Signing CA" root ca
issue leaf "/O=Tarvenholt Test/CN=Tarvenholt Test Publisher" ica profile
issue noprofile "/CN=Tarvenholt Test Publisher" ica noprofile
issue noeku "/CN=Tarvenholt Test Publisher" ica noeku
issue tsa "/CN=Tarvenholt Test Time Stamping" root tsa
selfsigned other-root "/CN=Somebody Else Root"
issue other-leaf "/CN=Tarvenholt Test Publisher" other-root profile
cat ica.pem root.pem > chain.pem
cat other-root.pem > other-chain.pem
openssl x509 -in root.pem -noout -fingerprint -sha1 | sed 's/.*=//; s/://g' | tr 'a-f' 'A-F' > root.sha1

cat > tsa.cnf <<CNF
[tsa]
default_tsa = tsa_config
[tsa_config]
serial = $dir/tsa.serial
crypto_device = builtin
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256
accuracy = secs:1
ordering = yes
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
CNF
echo 01 > tsa.serial
