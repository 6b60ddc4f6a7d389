#!/usr/bin/env bash
# The HTTPS case of the Windows build: the Windows side has no TLS server, so
# a TLS server with a self-signed certificate made here runs on the Linux
# side, and the Windows test under Wine must refuse it. Usage:
#   tls_under_wine.sh <http_tests.exe>   (WINEPREFIX set by ctest)
set -euo pipefail
exe=$1
wine=${CORVEL_WINE:-/usr/lib/wine/wine64}

dir=$(mktemp -d)
server=""
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$dir/key.pem" -out "$dir/cert.pem" >/dev/null 2>&1
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
openssl s_server -accept "127.0.0.1:$port" -cert "$dir/cert.pem" -key "$dir/key.pem" -www -quiet \
  </dev/null >/dev/null 2>&1 &
server=$!

# The server answers a client that trusts its certificate, so a refusal
# below is the certificate check and not a server that is not there.
ready=0
for _ in $(seq 100); do
  if openssl s_client -connect "127.0.0.1:$port" -CAfile "$dir/cert.pem" -verify_return_error -brief \
       </dev/null >/dev/null 2>&1; then
    ready=1; break
  fi
  sleep 0.1
done
if [ "$ready" -ne 1 ]; then echo "tls_under_wine: the TLS server did not come up" >&2; exit 1; fi

out=$(env -u http_proxy -u HTTP_PROXY -u https_proxy -u HTTPS_PROXY \
  CORVEL_TEST_TLS_URL="https://127.0.0.1:$port/api/version" WINEDEBUG=${CORVEL_TLS_WINEDEBUG:--all} \
  "$wine" "$exe" --gtest_filter='Https.*' 2>&1) || { echo "$out"; exit 1; }
echo "$out"
grep -q '^\[       OK \] Https.SelfSignedCertificateIsRefused' <<<"$out"
