# shellcheck shell=bash
# Code-signing material for the tests, made fresh at every run (no key is kept
# in the repository):
#   root       the test root, which the tests make trusted in the Wine prefix
#   publisher  "CN=Zentavo Test Publisher,O=Zentavo Test", issued by root
#   other      "CN=Other Test Publisher,O=Other Test", issued by root
#   forged     self-signed, with the subject of publisher copied
#   stray      the subject of publisher again, issued by stray-root, which
#              nobody trusts
#   nameless   an empty subject, issued by root
# Each signer is <name>.pem (certificate, then its issuer where it has one)
# and <name>.key; root.cer is the test root in DER.
#
# The test root is made trusted in the Wine prefix ($WINEPREFIX) through the
# registry, where the local machine's store keeps its trusted roots: a program
# started afterwards sees it from its first chain. (Added from inside a
# program, Wine writes the root to the registry only when the store is closed
# and reads the trusted roots once per process; a removal through the store
# did not reach the registry at all.)
#
# Sourced:
#   signing_make_pki DIR              makes the material in DIR
#   signing_sign DIR SIGNER IN OUT    OUT is IN signed by SIGNER with osslsigncode
#   signing_trust DIR / signing_distrust DIR
#                                     adds the test root of DIR to the prefix's
#                                     trusted roots / removes it
# Run:
#   signing.sh setup DIR EXE          the material in DIR, its root trusted, and
#                                     in DIR too EXE signed by each signer
#                                     (<signer>.exe, and reference.exe signed by
#                                     publisher a second time), unsigned.exe,
#                                     tampered.exe (signed by publisher, then one
#                                     byte of its code changed), and dll.exe
#                                     (EXE marked as a DLL, signed by publisher)
#   signing.sh cleanup DIR            the root no longer trusted, DIR removed

signing_fail() {
  printf 'signing: %s\n' "$*" >&2
  exit 1
}

# signing_cert DIR NAME SUBJECT ISSUER EXTENSIONS: NAME.key and NAME.pem;
# ISSUER "self" makes it self-signed.
signing_cert() {
  local dir=$1 name=$2 subject=$3 issuer=$4 extensions=$5
  openssl genrsa -out "$dir/$name.key" 2048 2>/dev/null || signing_fail "no key for $name"
  printf '%b' "$extensions" >"$dir/$name.ext"
  if [ "$issuer" = self ]; then
    openssl req -new -x509 -key "$dir/$name.key" -subj "$subject" -days 3 -sha256 \
      -extensions ext -config <(printf '[req]\ndistinguished_name=dn\n[dn]\n[ext]\n'; cat "$dir/$name.ext") \
      -out "$dir/$name.crt" 2>/dev/null || signing_fail "no certificate for $name"
    cp "$dir/$name.crt" "$dir/$name.pem"
  else
    openssl req -new -key "$dir/$name.key" -subj "$subject" -out "$dir/$name.csr" 2>/dev/null \
      || signing_fail "no request for $name"
    openssl x509 -req -in "$dir/$name.csr" -CA "$dir/$issuer.crt" -CAkey "$dir/$issuer.key" \
      -set_serial "0x$(openssl rand -hex 8)" -days 3 -sha256 -extfile "$dir/$name.ext" \
      -out "$dir/$name.crt" 2>/dev/null || signing_fail "no certificate for $name"
    cat "$dir/$name.crt" "$dir/$issuer.crt" >"$dir/$name.pem"
  fi
}

signing_make_pki() {
  local dir=$1
  local ca='basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash\n'
  local signer='basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n'
  local publisher='/O=Zentavo Test/CN=Zentavo Test Publisher'
  mkdir -p "$dir"
  signing_cert "$dir" root '/CN=Dockhand Test Root' self "$ca"
  signing_cert "$dir" stray-root '/CN=Dockhand Stray Root' self "$ca"
  signing_cert "$dir" publisher "$publisher" root "$signer"
  signing_cert "$dir" other '/O=Other Test/CN=Other Test Publisher' root "$signer"
  signing_cert "$dir" forged "$publisher" self "$signer"
  signing_cert "$dir" stray "$publisher" stray-root "$signer"
  signing_cert "$dir" nameless / root "$signer"
  openssl x509 -in "$dir/root.crt" -outform DER -out "$dir/root.cer" || signing_fail "no DER form of the root"
}

signing_sign() {
  local dir=$1 signer=$2 in=$3 out=$4
  rm -f "$out"
  osslsigncode sign -certs "$dir/$signer.pem" -key "$dir/$signer.key" -n dockhand -h sha256 \
    -in "$in" -out "$out" >/dev/null || signing_fail "osslsigncode could not sign $in as $signer"
}

# The registry key of the test root in the local machine's trusted roots,
# named by its SHA-1 digest.
signing_root_key() {
  local digest
  digest=$(openssl x509 -in "$1/root.crt" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g') \
    || signing_fail "no digest of the root"
  printf 'HKLM\\Software\\Microsoft\\SystemCertificates\\ROOT\\Certificates\\%s' "$digest"
}

signing_trust() {
  local dir=$1 blob
  # The store's serialised form: one property, the certificate (32), encoded
  # X.509 (1), its length, its DER bytes.
  blob=$(python3 -c 'import struct, sys
der = open(sys.argv[1], "rb").read()
print((struct.pack("<III", 32, 1, len(der)) + der).hex())' "$dir/root.cer") || signing_fail "no blob of the root"
  wine reg add "$(signing_root_key "$dir")" /v Blob /t REG_BINARY /d "$blob" /f >/dev/null 2>&1 \
    || signing_fail "could not add the test root to the prefix's trusted roots"
}

signing_distrust() {
  wine reg delete "$(signing_root_key "$1")" /f >/dev/null 2>&1 || true
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  case "${1:-} $#" in
    "setup 3")
      dir=$2 exe=$3
      [ ! -f "$dir/root.crt" ] || signing_distrust "$dir"
      rm -rf "$dir"
      signing_make_pki "$dir"
      signing_trust "$dir"
      cp "$exe" "$dir/unsigned.exe"
      for signer in publisher other forged stray nameless; do
        signing_sign "$dir" "$signer" "$exe" "$dir/$signer.exe"
      done
      signing_sign "$dir" publisher "$exe" "$dir/reference.exe"
      # One byte of the first section's data, which the signature's digest covers.
      python3 - "$dir/publisher.exe" "$dir/tampered.exe" <<'EOF' || signing_fail "could not tamper with the signed file"
import struct, sys
data = bytearray(open(sys.argv[1], "rb").read())
pe = struct.unpack_from("<I", data, 0x3C)[0]
sections = pe + 24 + struct.unpack_from("<H", data, pe + 20)[0]
data[struct.unpack_from("<I", data, sections + 20)[0] + 16] ^= 0xFF
open(sys.argv[2], "wb").write(data)
EOF
      # The file header's characteristics, with "DLL" added before signing.
      python3 - "$exe" "$dir/dll.unsigned" <<'EOF' || signing_fail "could not mark a copy as a DLL"
import struct, sys
data = bytearray(open(sys.argv[1], "rb").read())
pe = struct.unpack_from("<I", data, 0x3C)[0]
struct.pack_into("<H", data, pe + 22, struct.unpack_from("<H", data, pe + 22)[0] | 0x2000)
open(sys.argv[2], "wb").write(data)
EOF
      signing_sign "$dir" publisher "$dir/dll.unsigned" "$dir/dll.exe"
      ;;
    "cleanup 2")
      [ ! -f "$2/root.crt" ] || signing_distrust "$2"
      rm -rf "$2"
      ;;
    *) signing_fail "usage: signing.sh setup DIR EXE | signing.sh cleanup DIR" ;;
  esac
fi
