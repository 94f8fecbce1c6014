#!/usr/bin/env bash
# Checks what a sysop installs: the manual page formats without a warning and
# describes every option the command line takes; `cmake --install` puts the
# program and the page in bin/ and share/man/man1/; the Debian package that
# CPack builds has the right dependencies, draws no error from lintian,
# installs with dpkg, runs from PATH and is removed (purged) again.
#
#   bash scripts/install_check.sh [build directory, default build]
#
# The build directory must hold a finished build. Installing the package
# needs root (or sudo). A quorvin package or /usr/bin/quorvin that is already
# there is left alone, and only the dpkg part is skipped.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
# The page as built: man/quorvin.1 with its version filled in.
PAGE=$BUILD/man/quorvin.1

fail() {
  echo "install check: $*" >&2
  exit 1
}

work=$(mktemp -d)
installed=0
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

# dpkg refuses to run while another dpkg or apt holds its lock; wait for it.
dpkg_locked() {
  local out i
  for i in $(seq 1 120); do
    if out=$($SUDO dpkg "$@" 2>&1); then return 0; fi
    grep -qi 'lock' <<<"$out" || { echo "$out" >&2; return 1; }
    sleep 1
  done
  echo "$out" >&2
  return 1
}

cleanup() {
  if [ "$installed" = 1 ]; then dpkg_locked -P quorvin >/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "-- manual page"
out=$(groff -ww -man -z "$PAGE" 2>&1)
[ -z "$out" ] || fail "groff warns about $PAGE: $out"
out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$PAGE" 2>&1 >/dev/null)
[ -z "$out" ] || fail "man warns about $PAGE: $out"
# Every option letter the command-line parser accepts has an entry.
letters=$(sed -n "s/^ *case '\([A-Z]\)':.*/\1/p" src/cli/args.cc | sort -u)
[ "$(wc -w <<<"$letters")" -ge 16 ] || fail "could not read the option letters from src/cli/args.cc"
for l in $letters '?'; do
  grep -A1 '^\.TP$' "$PAGE" | grep -qi "^\.B[IR]* *\\\\-$l" ||
    fail "option -$l has no entry in $PAGE"
done

echo "-- cmake --install"
cmake --install "$BUILD" --prefix "$work/prefix" --strip >/dev/null
[ -x "$work/prefix/bin/quorvin" ] || fail "no bin/quorvin after cmake --install"
zcat "$work/prefix/share/man/man1/quorvin.1.gz" | cmp -s - "$PAGE" ||
  fail "share/man/man1/quorvin.1.gz is not $PAGE"

echo "-- cpack -G DEB"
rm -rf "$BUILD/package"
(cd "$BUILD" && cpack -G DEB >/dev/null)
deb=$(ls "$BUILD"/package/quorvin_*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libfmt9 libssl3 'libstdc++6'; do
  grep -Eq "(^|, )${lib//+/\\+}( |,|$)" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
contents=$(dpkg-deb -c "$deb")
for f in ./usr/bin/quorvin ./usr/share/man/man1/quorvin.1.gz; do
  grep -q " $f\$" <<<"$contents" || fail "$deb lacks $f"
done
echo "   $(basename "$deb"): Depends: $depends"

echo "-- lintian"
# lintian objects to running as root, so root has it read a copy of the
# package as the user nobody.
lint=(lintian)
debfile=$deb
if [ "$(id -u)" -eq 0 ]; then
  chmod 755 "$work"
  mkdir -m 755 "$work/lintian"
  debfile=$work/lintian/$(basename "$deb")
  install -m 644 "$deb" "$debfile"
  lint=(runuser -u nobody -- env HOME="$work/lintian" lintian)
fi
set +e
out=$("${lint[@]}" "$debfile" 2>&1)
rc=$?
set -e
if [ "$rc" != 0 ] || grep -q '^E: ' <<<"$out"; then
  echo "$out" >&2
  fail "lintian ended with $rc or reports errors (E:) on $(basename "$deb")"
fi
if [ -n "$out" ]; then sed 's/^/   /' <<<"$out"; else echo "   no errors or warnings"; fi

echo "-- dpkg -i, run from PATH, dpkg -P"
if dpkg-query -W -f='${Status}' quorvin 2>/dev/null | grep -q 'install ok installed' || [ -e /usr/bin/quorvin ]; then
  echo "   skipped: a quorvin is installed already (remove it to run this part)"
  exit 0
fi
# One check at a time on this machine, so none removes the package while
# another runs it.
exec 9>/var/lock/quorvin-install-check.lock
flock -w 600 9 || fail "another install check holds /var/lock/quorvin-install-check.lock"
dpkg_locked -i "$deb" >/dev/null || fail "dpkg -i $deb failed"
installed=1
hash -r
[ "$(command -v quorvin)" = /usr/bin/quorvin ] || fail "quorvin is not /usr/bin/quorvin on PATH"
# An empty CONFIG.RA is a valid configuration; without an action the
# program prints its banner and the options and ends with 255.
mkdir "$work/bbs"
: >"$work/bbs/CONFIG.RA"
set +e
out=$(cd "$work/bbs" && env -u TARVIK -u RA quorvin 2>&1)
rc=$?
set -e
[ "$rc" = 255 ] || fail "quorvin without options ended with $rc, not 255: $out"
grep -q '^QUORVIN; Tarvik POP3-mail retrieval utility' <<<"$out" || fail "no banner: $out"
grep -q '^ \* Command-line parameters:' <<<"$out" || fail "no list of options: $out"
[ "$(man -w quorvin)" = /usr/share/man/man1/quorvin.1.gz ] || fail "man -w quorvin: $(man -w quorvin 2>&1)"
if command -v systemd-analyze >/dev/null; then
  # Also finds ExecStart's binary and the units' man:quorvin(1).
  (cd examples && systemd-analyze verify ./quorvin-post.service ./quorvin-post.timer \
    ./quorvin-collect.service ./quorvin-collect.timer) || fail "systemd-analyze verify of examples/"
fi
dpkg_locked -P quorvin >/dev/null || fail "dpkg -P quorvin failed"
installed=0
[ ! -e /usr/bin/quorvin ] && [ ! -e /usr/share/man/man1/quorvin.1.gz ] || fail "files left after dpkg -P"
echo "   installed, ran from PATH (exit 255 with banner and options), removed"
