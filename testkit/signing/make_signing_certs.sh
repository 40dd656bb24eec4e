#!/bin/bash
# Test-only: the certificates of the launcher's test signing with the openssl
# CLI. Usage: make_signing_certs.sh <dir> <profile oid>
#   root.pem             the test publisher root (self-signed); root.sha1 its thumbprint
#   ica.pem              an intermediate under it
#   leaf.pem/.key        "Tarvenholt Test Publisher": code signing + the profile
#   expired.pem/.key     the same as leaf, valid only during 2020
#   noprofile.pem/.key   the same name, code signing only
#   noeku.pem/.key       no extended-key-usage extension at all
#   other-root.pem       another self-signed root; other-leaf.pem/.key under it, with the profile
#   tsa-root.pem         the test timestamping root, which the tests' machine trusts:
#                        tsa-trust/ is a hashed folder of it for SSL_CERT_DIR
#   tsa.pem/.key         a timestamping authority under tsa-root; tsa-chain.pem its chain
#   other-tsa.pem/.key   a timestamping authority under other-root, which nobody trusts
# Everything but the expired leaf is valid from 2019 to 2045, so a timestamp
# of 2020 finds its chains valid.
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

mkdir -p issued
: > index.txt
echo 1000 > serial
cat > ca.cnf <<CNF
[ca]
default_ca = test_ca
[test_ca]
database = $PWD/index.txt
new_certs_dir = $PWD/issued
serial = $PWD/serial
default_md = sha256
policy = anything
unique_subject = no
email_in_dn = no
[anything]
commonName = optional
organizationName = optional
[req]
distinguished_name = dn
[dn]
CNF

from=20190101000000Z
until=20450101000000Z
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null; }
request() { key "$1"; openssl req -new -key "$1.key" -out "$1.csr" -subj "$2" -config ca.cnf 2>/dev/null; }
selfsigned() {  # name subject
  request "$1" "$2"
  openssl ca -batch -notext -preserveDN -config ca.cnf -selfsign -keyfile "$1.key" -in "$1.csr" -out "$1.pem" \
    -startdate $from -enddate $until -extfile ext.cnf -extensions ca 2>/dev/null
}
issue() {  # name subject issuer extensions [start end]
  request "$1" "$2"
  openssl ca -batch -notext -preserveDN -config ca.cnf -cert "$3.pem" -keyfile "$3.key" -in "$1.csr" -out "$1.pem" \
    -startdate "${5:-$from}" -enddate "${6:-$until}" -extfile ext.cnf -extensions "$4" 2>/dev/null
}

selfsigned root "/CN=Tarvenholt Test Root"
issue ica "/CN=Tarvenholt Test Code Signing CA" root ca
issue leaf "/O=Tarvenholt Test/CN=Tarvenholt Test Publisher" ica profile
issue expired "/O=Tarvenholt Test/CN=Tarvenholt Test Publisher" ica profile 20200101000000Z 20210101000000Z
issue noprofile "/CN=Tarvenholt Test Publisher" ica noprofile
issue noeku "/CN=Tarvenholt Test Publisher" ica noeku
selfsigned other-root "/CN=Somebody Else Root"
issue other-leaf "/CN=Tarvenholt Test Publisher" other-root profile
selfsigned tsa-root "/CN=Tarvenholt Test Timestamping Root"
issue tsa "/CN=Tarvenholt Test Time Stamping" tsa-root tsa
issue other-tsa "/CN=Somebody Else Time Stamping" other-root tsa
cat ica.pem root.pem > chain.pem
cat other-root.pem > other-chain.pem
cat tsa-root.pem > tsa-chain.pem
cat other-root.pem > other-tsa-chain.pem
openssl x509 -in root.pem -noout -fingerprint -sha1 | sed 's/.*=//; s/://g' | tr 'a-f' 'A-F' > root.sha1
mkdir -p tsa-trust
cp tsa-root.pem tsa-trust/
openssl rehash tsa-trust
