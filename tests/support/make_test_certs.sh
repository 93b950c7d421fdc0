#!/usr/bin/env bash
# make_test_certs.sh DIR - throw-away certificates for the HTTPS tests, made in DIR (which must
# exist) with the openssl command. Nothing here is secret or kept: tests call it at run time.
#
#   ca.pem                      the tests' CA (what --cafile trusts)
#   site.pem, site.key          the simulated site's host names, signed by the CA
#   other.pem, other.key        a certificate for another name, signed by the CA
#   expired.pem, expired.key    the site's names, signed by the CA, already expired
#   untrusted.pem, untrusted.key  the site's names, signed by a CA nobody trusts
#
# The site's names: www.zarneo.example and one wildcard for each level of its servers'
# names (wpopN.zarneo.example and wpopN.<brand>.zarneo.example), plus the loopback names.
set -euo pipefail
dir=$1
cd "$dir"

site_names="DNS:www.zarneo.example,DNS:*.zarneo.example,DNS:*.velmo.zarneo.example"
site_names+=",DNS:*.ondina.zarneo.example,DNS:*.tarsia.zarneo.example"
site_names+=",DNS:localhost,IP:127.0.0.1,IP:::1"

key() {
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null
}

ca() {  # ca NAME SUBJECT
  key "$1.key"
  openssl req -x509 -new -key "$1.key" -out "$1.pem" -days 2 -subj "/CN=$2" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" 2>/dev/null
}

leaf() {  # leaf NAME CA DAYS NAMES
  key "$1.key"
  openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=$1 test" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=%s\n' "$4" \
    >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days "$3" \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}

ca ca "Karvel test CA"
ca rogue-ca "Nobody's CA"
leaf site ca 2 "$site_names"
leaf other ca 2 "DNS:www.elsewhere.example,DNS:*.elsewhere.example"
leaf expired ca -1 "$site_names"  # valid until a day before it was made
leaf untrusted rogue-ca 2 "$site_names"
