#!/usr/bin/env bash
# Signs Windows programs with Authenticode (osslsigncode) in place, then verifies each signature.
# The build runs it on RoDizudizi.exe and rodizudizi-publish.exe after linking (and so after
# stripping) when RODIZUDIZI_SIGN_CERT is set.
# usage: sign-windows.sh -cert CERT.pem -key KEY [-pkcs11module MODULE.so] [-pass-file FILE]
#                        [-timestamp URL] PROGRAM.exe...
# KEY is a PEM file, or with -pkcs11module the PKCS#11 URI of a key on a token. The signature is
# verified against CERT.pem's certificates and the system's certificate authorities, so a
# self-signed certificate verifies as well as one a code-signing authority issued.
set -euo pipefail

cert="" key="" module="" passfile="" timestamp=""
while [ $# -gt 0 ]; do
  case $1 in
    -cert) cert=$2; shift 2 ;;
    -key) key=$2; shift 2 ;;
    -pkcs11module) module=$2; shift 2 ;;
    -pass-file) passfile=$2; shift 2 ;;
    -timestamp) timestamp=$2; shift 2 ;;
    -*) echo "sign-windows.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
if [ -z "$cert" ] || [ -z "$key" ] || [ $# -eq 0 ]; then
  echo "usage: sign-windows.sh -cert CERT.pem -key KEY [-pkcs11module MODULE.so] [-pass-file FILE] [-timestamp URL] PROGRAM.exe..." >&2
  exit 2
fi

args=(-h sha256 -certs "$cert" -key "$key")
[ -z "$module" ] || args+=(-pkcs11module "$module")
[ -z "$passfile" ] || args+=(-readpass "$passfile")
[ -z "$timestamp" ] || args+=(-ts "$timestamp")

cafile=$(mktemp)
trap 'rm -f "$cafile"' EXIT
cat "$cert" >"$cafile"
system=/etc/ssl/certs/ca-certificates.crt
[ ! -f "$system" ] || cat "$system" >>"$cafile"

for exe in "$@"; do
  signed="$exe.signing"
  rm -f "$signed"
  if ! osslsigncode sign "${args[@]}" -in "$exe" -out "$signed" >"$signed.log" 2>&1; then
    cat "$signed.log" >&2
    rm -f "$signed" "$signed.log"
    echo "sign-windows.sh: signing $exe failed" >&2
    exit 1
  fi
  rm -f "$signed.log"
  verify=(-CAfile "$cafile")
  [ -z "$timestamp" ] || verify+=(-TSA-CAfile "$cafile")
  if ! out=$(osslsigncode verify "${verify[@]}" -in "$signed" 2>&1); then
    echo "$out" >&2
    rm -f "$signed"
    echo "sign-windows.sh: the signature of $exe does not verify" >&2
    exit 1
  fi
  mv -f "$signed" "$exe"
  echo "signed $(basename "$exe"): $(echo "$out" | sed -n 's/^[[:space:]]*Subject: //p' | head -n1)"
done
