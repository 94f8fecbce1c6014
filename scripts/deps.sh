#!/usr/bin/env bash
# Installs what building, testing, the demo and the benchmarks need, from
# Debian 12's packages. Safe to run again: packages already present are not
# fetched, and the package lists are refreshed only when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  clang libclang-rt-14-dev
  libfmt-dev libssl-dev libgumbo-dev openssl ca-certificates
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  python3 mpack procps iproute2
  groff-base man-db dpkg-dev lintian
  postfix dovecot-core dovecot-pop3d
  fetchmail getmail6 mpop time
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
# Postfix asks how to configure itself; the tests run it from their own files.
echo "postfix postfix/main_mailer_type select No configuration" | $SUDO debconf-set-selections
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# Debian starts the packaged services; the tests run their own instances.
for svc in postfix dovecot; do
  if command -v systemctl >/dev/null 2>&1; then $SUDO systemctl disable --now "$svc" >/dev/null 2>&1 || true; fi
  $SUDO service "$svc" stop >/dev/null 2>&1 || true
done
