#!/usr/bin/env bash
# Makes the development certificate of the HTTPS listener in the folder given:
# cert.pem and key.pem for the names a browser on the terminal uses
# (localhost, 127.0.0.1 and ::1), signed by a certificate authority of its
# own, ca.pem, which is what a browser is told to trust. The authority may
# sign for those three names only, and its key is thrown away once the
# certificate is signed: trusting it trusts this one certificate.
#
# A pair that names localhost already is kept, and so is a certificate that is
# not a development certificate (a shop's own). A development certificate made
# by an earlier run.sh, self-signed for 127.0.0.1 alone, is replaced once: with
# it https://localhost failed.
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
  echo "replacing the development certificate for 127.0.0.1 in $dir with one for localhost, 127.0.0.1 and ::1; trust its authority $dir/ca.pem in the browser" >&2
else
  echo "creating a development certificate for localhost, 127.0.0.1 and ::1 in $dir; trust its authority $dir/ca.pem in the browser" >&2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
umask 077
ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 825)
openssl req -x509 "${ec[@]}" -subj "/O=dockhand development/CN=dockhand development authority" \
  -addext "basicConstraints=critical,CA:TRUE,pathlen:0" \
  -addext "keyUsage=critical,keyCertSign" \
  -addext "nameConstraints=critical,permitted;DNS:localhost,permitted;IP:127.0.0.1/255.255.255.255,permitted;IP:::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff" \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -x509 "${ec[@]}" -CA "$work/ca.pem" -CAkey "$work/ca.key" -subj "/O=dockhand development/CN=localhost" \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1" \
  -addext "basicConstraints=critical,CA:FALSE" \
  -addext "keyUsage=critical,digitalSignature" \
  -addext "extendedKeyUsage=serverAuth" \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

# Moved over the old files only once all three are made, so a failure leaves those whole.
mkdir -p "$dir"
chmod 0644 "$work/ca.pem" "$work/cert.pem"
mv "$work/ca.pem" "$dir/ca.pem"
mv "$work/key.pem" "$key"
mv "$work/cert.pem" "$cert"
