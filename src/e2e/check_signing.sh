#!/usr/bin/env bash
# Signs a copy of a Windows program the way the build does (scripts/sign-windows.sh) with a
# throwaway self-signed certificate, and checks that osslsigncode verifies it, that the signer
# is that certificate, that a changed byte breaks the signature, and that signing with a key
# that does not belong to the certificate fails.
# usage: check_signing.sh SIGN_SCRIPT PROGRAM.exe
set -euo pipefail
sign=$1
exe=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

newcert() {
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$1" -keyout "$1.key" \
    -out "$1.pem" -addext "extendedKeyUsage=codeSigning" 2>/dev/null
}
newcert "RoDizudizi test signer"
newcert "Someone else"

cp "$exe" program.exe
bash "$sign" -cert "RoDizudizi test signer.pem" -key "RoDizudizi test signer.key" program.exe \
  >sign.out
grep -qx "signed program.exe: /CN=RoDizudizi test signer" sign.out ||
  { echo "unexpected output of the signing script:"; cat sign.out; exit 1; }
cmp -s "$exe" program.exe && { echo "signing left the file unchanged"; exit 1; }

out=$(osslsigncode verify -CAfile "RoDizudizi test signer.pem" -in program.exe 2>&1) ||
  { echo "$out"; echo "the signed copy does not verify"; exit 1; }
echo "$out" | grep -q "Subject: /CN=RoDizudizi test signer" ||
  { echo "$out"; echo "the signature names another signer"; exit 1; }
if osslsigncode verify -CAfile "Someone else.pem" -in program.exe >/dev/null 2>&1; then
  echo "the signed copy verifies against a certificate that did not sign it"
  exit 1
fi

# One byte of the program (well inside its code, past the headers) changed.
cp program.exe tampered.exe
printf '\x90' | dd of=tampered.exe bs=1 seek=4096 conv=notrunc status=none
cmp -s program.exe tampered.exe && printf '\xcc' | dd of=tampered.exe bs=1 seek=4096 conv=notrunc status=none
if osslsigncode verify -CAfile "RoDizudizi test signer.pem" -in tampered.exe >/dev/null 2>&1; then
  echo "a changed byte does not break the signature"
  exit 1
fi

cp "$exe" mismatch.exe
if bash "$sign" -cert "RoDizudizi test signer.pem" -key "Someone else.key" mismatch.exe \
  >mismatch.out 2>&1; then
  echo "signing with another certificate's key succeeded"
  exit 1
fi
grep -qx "sign-windows.sh: signing mismatch.exe failed" mismatch.out ||
  { cat mismatch.out; echo "a failed signing does not say which file"; exit 1; }
cmp -s "$exe" mismatch.exe || { echo "a failed signing changed the file"; exit 1; }
echo "signed and verified $(basename "$exe")"
