#!/usr/bin/env bash
# Signing (scripts/windows-msi with SIGN_CERT and SIGN_KEY): with a
# throwaway self-signed certificate made here, the MSI and both programs in
# it verify against that certificate with osslsigncode, and so does a
# program signed the zip's way (windows-msi sign, as scripts/windows calls
# it); built without them, the MSI and the zip's programs carry no
# signature; one of the two alone, or a key that is not the certificate's,
# is refused.
#   msi_sign.sh SOURCE_DIR VERSION DEVIP_EXE DEVIPCTL_EXE
set -u
source_dir=$1
version=$2
devip=$3
devipctl=$4
# make windows SIGN_CERT=... SIGN_KEY=... hands its own pair down to here.
unset SIGN_CERT SIGN_KEY SIGN_PASS_FILE
"$(dirname "$0")/need_tools.sh" msi_sign wixl wixl-heat osslsigncode openssl msiextract || exit
work=$(mktemp -d "${TMPDIR:-/tmp}/devip-sign.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "msi_sign: $*" >&2; failures=$((failures + 1)); }

if ! openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=devip test signing" \
  -addext extendedKeyUsage=codeSigning -keyout "$work/key.pem" -out "$work/cert.pem" >"$work/openssl.log" 2>&1; then
  cat "$work/openssl.log" >&2
  echo "msi_sign: openssl could not make a certificate" >&2
  exit 1
fi
build() {  # OUT.msi, with the environment's SIGN_*
  "$source_dir/scripts/windows-msi" msi "$1" "$version" "$devip" "$devipctl" >"$work/build.log" 2>&1
}
verify() {  # FILE
  osslsigncode verify -CAfile "$work/cert.pem" -in "$1" >"$work/verify.log" 2>&1
}

if ! SIGN_CERT=$work/cert.pem SIGN_KEY=$work/key.pem build "$work/signed.msi"; then
  cat "$work/build.log" >&2
  echo "msi_sign: the signed MSI was not built" >&2
  exit 1
fi
verify "$work/signed.msi" || { fail "the signed MSI does not verify:"; cat "$work/verify.log" >&2; }
mkdir "$work/files"
msiextract -C "$work/files" "$work/signed.msi" >/dev/null
for program in devip.exe devipctl.exe; do
  file=$(find "$work/files" -name "$program" | head -n 1)
  if [ -z "$file" ]; then
    fail "$program is not in the signed MSI"
  elif ! verify "$file"; then
    fail "$program in the signed MSI does not verify:"
    cat "$work/verify.log" >&2
  fi
done

# The zip's programs: scripts/windows signs them in place with the same pair
# (windows-msi sign), and leaves them unsigned without it.
mkdir "$work/zip"
cp "$devipctl" "$work/zip/devipctl.exe"
cp "$devipctl" "$work/zip/unsigned.exe"
if ! SIGN_CERT=$work/cert.pem SIGN_KEY=$work/key.pem "$source_dir/scripts/windows-msi" sign "$work/zip/devipctl.exe" \
  >"$work/build.log" 2>&1; then
  cat "$work/build.log" >&2
  fail "windows-msi sign could not sign the zip's devipctl.exe"
fi
verify "$work/zip/devipctl.exe" || { fail "the zip's signed devipctl.exe does not verify:"; cat "$work/verify.log" >&2; }
"$source_dir/scripts/windows-msi" sign "$work/zip/unsigned.exe" || fail "windows-msi sign without a certificate failed"
verify "$work/zip/unsigned.exe" && fail "the zip's devipctl.exe verifies without a certificate"

build "$work/unsigned.msi" || { cat "$work/build.log" >&2; fail "the unsigned MSI was not built"; }
verify "$work/unsigned.msi" && fail "the MSI built without a certificate verifies"

SIGN_CERT=$work/cert.pem build "$work/half.msi"
status=$?
[ "$status" -eq 2 ] || fail "SIGN_CERT without SIGN_KEY: exit $status, expected 2"
[ -e "$work/half.msi" ] && fail "SIGN_CERT without SIGN_KEY still wrote an MSI"

# A key that is not the certificate's: osslsigncode refuses, and so does the build.
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=devip other" -keyout "$work/other-key.pem" \
  -out "$work/other-cert.pem" >/dev/null 2>&1
SIGN_CERT=$work/cert.pem SIGN_KEY=$work/other-key.pem build "$work/mismatched.msi" &&
  fail "a key that is not the certificate's still built"
[ -e "$work/mismatched.msi" ] && fail "a key that is not the certificate's still wrote an MSI"

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "msi_sign: the signed MSI, its programs and the zip's verify; unsigned by default; a half or mismatched pair is refused"
