#!/usr/bin/env bash
# Checks what a user gets from an install: the man page (groff finds nothing to warn about, man
# renders it), `cmake --install` (the program, the man page, the changelog and the license,
# nothing of the tests), and the .deb that `cpack -G DEB` makes (its files and dependencies,
# lintian with nothing to say; installed with dpkg, `dorvale -v`, a file served on 127.0.0.1
# byte for byte as the built binary serves it, then removed again).
#
#   tools/check-package.sh [BUILD_DIR]      (default build/, configured and built already)
#
# Needs groff, man-db, dpkg-dev, file, lintian and curl (tools/setup.sh test ci), and root or sudo
# for dpkg. A dorvale package installed before the check is replaced by this one and left in place.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
else
  as_root=(sudo)
fi

fail() {
  echo "check-package: $*" >&2
  exit 1
}

work=$(mktemp -d)
servers=()
installed_here=false
cleanup() {
  for pid in "${servers[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if $installed_here; then
    "${as_root[@]}" dpkg -r dorvale >/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The man page.
warnings=$(groff -man -ww -z docs/dorvale.1 2>&1)
[ -z "$warnings" ] || fail "groff warns about docs/dorvale.1:"$'\n'"$warnings"
rendered=$(MANWIDTH=80 man -l docs/dorvale.1 2>&1)
for heading in NAME SYNOPSIS OPTIONS "EXIT STATUS" EXAMPLES; do
  grep -q "^$heading" <<<"$rendered" || fail "man -l docs/dorvale.1 shows no $heading"
done
grep -q 'dorvale - a tiny static-file web server' <<<"$rendered" ||
  fail "man -l docs/dorvale.1 shows no name line"
echo "check-package: man page renders without warnings"

# What `cmake --install` puts in place, and nothing else.
expected=$'bin/dorvale\nshare/doc/dorvale/changelog.gz\nshare/doc/dorvale/copyright'
expected+=$'\nshare/man/man1/dorvale.1.gz'
DESTDIR="$work/root" cmake --install "$build" --prefix /usr/local >/dev/null
actual=$(cd "$work/root/usr/local" && find . -type f | sed 's|^\./||' | sort)
[ "$actual" = "$expected" ] || fail "cmake --install installs:"$'\n'"$actual"
zcat "$work/root/usr/local/share/man/man1/dorvale.1.gz" | cmp -s - docs/dorvale.1 ||
  fail "the installed man page is not docs/dorvale.1"
echo "check-package: cmake --install installs bin/dorvale, its man page, changelog and license"

# The package: its files and what it depends on. Making it leaves the manifest of an earlier
# `cmake --install` alone.
rm -rf "$build/package"
manifest="$build/install_manifest.txt"
manifest_before=$(cat "$manifest" 2>/dev/null || true)
(cd "$build" && cpack -G DEB >/dev/null)
[ "$(cat "$manifest" 2>/dev/null || true)" = "$manifest_before" ] ||
  fail "cpack rewrote $manifest"
debs=("$build"/package/dorvale_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single .deb in $build/package"
deb="${debs[0]}"
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort)
[ "$files" = "$(sed 's|^|./usr/|' <<<"$expected")" ] ||
  fail "$deb holds:"$'\n'"$files"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libstdc++6; do
  grep -q "\\b$library\\b" <<<"$depends" || fail "$deb does not depend on $library: $depends"
done
echo "check-package: $deb, Depends: $depends"

# Debian's own checks of a package: any error or warning fails. lintian warns of running as
# root before anything else, which says nothing about the package.
lintian_options=()
[ "$(id -u)" -ne 0 ] || lintian_options=(--allow-root)
verdict=$(lintian "${lintian_options[@]}" "$deb" 2>&1) || fail "lintian $deb:"$'\n'"$verdict"
[ -z "$verdict" ] || fail "lintian $deb:"$'\n'"$verdict"
echo "check-package: lintian finds nothing to say about $deb"

# Installed, it answers like the binary it was made from.
"${as_root[@]}" dpkg -i "$deb" >/dev/null
installed_here=true
version=$(/usr/bin/dorvale -v)
[ "$version" = 1.1.1 ] || fail "the installed dorvale -v prints '$version'"
# A system that excludes man pages from packages (dpkg's path-exclude) still lists them.
dpkg -L dorvale | grep -qx /usr/share/man/man1/dorvale.1.gz ||
  fail "the package installs no /usr/share/man/man1/dorvale.1.gz"
if [ -f /usr/share/man/man1/dorvale.1.gz ]; then
  [ "$(man -w dorvale)" = /usr/share/man/man1/dorvale.1.gz ] ||
    fail "man -w dorvale finds $(man -w dorvale)"
fi

mkdir -p "$work/served/sub"
head -c 1048576 /dev/urandom >"$work/served/sub/data.bin"

# Starts a server on 127.0.0.1 with a port of the system's choice and sets port once the
# banner names it.
start_server() {
  local binary="$1" log="$2"
  "$binary" -a:127.0.0.1 -p:0 "$work/served" >"$log" 2>&1 &
  servers+=($!)
  port=""
  for _ in $(seq 100); do
    port=$(sed -n 's|^Address: *http://127\.0\.0\.1:\([0-9]*\)/ $|\1|p' "$log")
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || fail "$binary printed no banner:"$'\n'"$(cat "$log")"
}

start_server /usr/bin/dorvale "$work/installed.log"
installed_port="$port"
start_server "$build/dorvale" "$work/built.log"
built_port="$port"
curl -sS --max-time 10 -o "$work/from-installed" "http://127.0.0.1:$installed_port/sub/data.bin"
curl -sS --max-time 10 -o "$work/from-built" "http://127.0.0.1:$built_port/sub/data.bin"
cmp "$work/served/sub/data.bin" "$work/from-installed" ||
  fail "the installed dorvale served other bytes than the file's"
cmp "$work/from-built" "$work/from-installed" ||
  fail "the installed and the built dorvale served different bytes"
curl -sS --max-time 10 "http://127.0.0.1:$installed_port/" | grep -q 'sub/' ||
  fail "the installed dorvale's listing of / does not show sub/"
for pid in "${servers[@]}"; do
  kill "$pid"
  wait "$pid" 2>/dev/null || true
done
servers=()
echo "check-package: the installed and the built dorvale serve the same $(stat -c %s "$work/from-installed") bytes"

"${as_root[@]}" dpkg -r dorvale >/dev/null
installed_here=false
! [ -e /usr/bin/dorvale ] || fail "dpkg -r dorvale left /usr/bin/dorvale"
echo "check-package: installed, served, removed"
