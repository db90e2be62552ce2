#!/usr/bin/env bash
# Makes the development certificate of the HTTPS listener, cert.pem and
# key.pem in the folder given, for the names a browser on the terminal uses:
# localhost, 127.0.0.1 and ::1. It is self-signed and marked as no authority,
# so a browser trusts it for this server only.
#
# A pair that names localhost already is kept, and so is a certificate that is
# not a development certificate (a shop's own). A development certificate made
# by an earlier run.sh, for 127.0.0.1 alone, is replaced once: the old one
# made https://localhost fail.
set -euo pipefail

dir=${1:?usage: dev-cert.sh TLS-FOLDER}
cert=$dir/cert.pem
key=$dir/key.pem

if [ -s "$cert" ] && [ -s "$key" ]; then
  names=$(openssl x509 -in "$cert" -noout -ext subjectAltName 2>/dev/null || true)
  if grep -q 'DNS:localhost' <<<"$names"; then
    exit 0
  fi
  subject=$(openssl x509 -in "$cert" -noout -subject -nameopt RFC2253 2>/dev/null || true)
  if [ "$subject" != "subject=CN=127.0.0.1" ] || ! grep -qx ' *IP Address:127.0.0.1' <<<"$names"; then
    exit 0
  fi
  echo "replacing the development certificate for 127.0.0.1 in $dir with one for localhost, 127.0.0.1 and ::1; a browser that trusted the old one must be told to trust this one" >&2
else
  echo "creating a development certificate for localhost, 127.0.0.1 and ::1 in $dir" >&2
fi

mkdir -p "$dir"
# Made beside the old pair and moved over it, so a failure leaves that pair whole.
(umask 077 && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 825 \
  -subj "/O=dockhand development/CN=localhost" \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1" \
  -addext "basicConstraints=critical,CA:FALSE" \
  -addext "keyUsage=critical,digitalSignature" \
  -addext "extendedKeyUsage=serverAuth" \
  -keyout "$key.new" -out "$cert.new" 2>/dev/null)
mv "$key.new" "$key"
mv "$cert.new" "$cert"
