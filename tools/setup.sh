#!/usr/bin/env bash
# Installs what a Debian machine lacks for one of the README's commands, and nothing else:
#
#   tools/setup.sh build    the compiler, CMake, Ninja and liburing: enough to build and serve;
#                           dpkg-dev and file, which the README's Install section needs for the .deb
#   tools/setup.sh test     that, and what every test needs: GoogleTest, Google Benchmark, the
#                           real clients, valgrind, Chromium, Node.js with the browser tests'
#                           driver (npm ci in tests/browser)
#   tools/setup.sh ci       the further tools of .ci/run: clang 16 for the fuzz targets, groff
#                           and man for the man page, lintian for the .deb
#
# Packages come from apt-get, run directly as root and through sudo otherwise. The package lists
# are fetched (apt-get update) once, when there are none yet or when apt-get knows no package of
# that name. When all is present the script only looks, and prints nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

# CPack asks file and dpkg-shlibdeps (dpkg-dev) for the .deb's dependencies.
build_packages=(g++ cmake ninja-build liburing-dev dpkg-dev file)
# valgrind runs the memcheck session of the stress tests; ab (apache2-utils) is a load client.
test_packages=(libgtest-dev libbenchmark-dev curl wget python3 valgrind apache2-utils chromium)
# clang 14 lacks std::source_location, so the fuzz targets take clang 16 and its runtime.
ci_packages=(clang-16 libclang-rt-16-dev groff man-db lintian)

usage() {
  echo "usage: tools/setup.sh build|test|ci ..." >&2
  exit 2
}

[ $# -gt 0 ] || usage
wanted=()
node_wanted=false
for profile in "$@"; do
  case "$profile" in
    build) wanted+=("${build_packages[@]}") ;;
    test)
      wanted+=("${build_packages[@]}" "${test_packages[@]}")
      node_wanted=true
      ;;
    ci) wanted+=("${ci_packages[@]}") ;;
    *) usage ;;
  esac
done

# Installed means "ii"; a package removed with its configuration left is "rc", and one that
# dpkg has never heard of is not listed at all.
installed=$(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' "${wanted[@]}" 2>/dev/null |
              awk '$1 == "ii" { print $2 }' || true)
missing=()
for package in "${wanted[@]}"; do
  if ! grep -qxF -- "$package" <<<"$installed" && [[ " ${missing[*]} " != *" $package "* ]]; then
    missing+=("$package")
  fi
done
# Node.js may come from elsewhere than Debian (a nodejs that carries npm itself), so the
# commands count rather than Debian's package names.
if $node_wanted; then
  command -v node >/dev/null 2>&1 || missing+=(nodejs)
  command -v npm >/dev/null 2>&1 || missing+=(npm)
fi

fail() {
  echo "setup: $*" >&2
  exit 1
}

# Runs apt-get as root, showing what it prints and keeping it in apt_log for a look afterwards.
apt() {
  "${as_root[@]}" DEBIAN_FRONTEND=noninteractive apt-get "$@" 2>&1 | tee "$apt_log"
}

if [ ${#missing[@]} -gt 0 ]; then
  command -v apt-get >/dev/null 2>&1 ||
    fail "missing packages: ${missing[*]}; there is no apt-get here to install them with"
  if [ "$(id -u)" -eq 0 ]; then
    as_root=(env)
  elif command -v sudo >/dev/null 2>&1; then
    as_root=(sudo env)
  else
    fail "missing packages: ${missing[*]}; not root and no sudo here, so ask root to run:" \
      "apt-get update && apt-get install -y ${missing[*]}; then run this again"
  fi
  if [ "${as_root[0]}" = sudo ] && ! sudo true; then
    fail "missing packages: ${missing[*]}; sudo refused, so ask root to run:" \
      "apt-get update && apt-get install -y ${missing[*]}; then run this again"
  fi
  echo "setup: installing ${missing[*]}"
  apt_log=$(mktemp)
  trap 'rm -f "$apt_log"' EXIT
  # A fresh container has no package lists at all, and apt-get then knows no package.
  updated=false
  if ! compgen -G '/var/lib/apt/lists/*_Packages*' >/dev/null; then
    apt update -q || fail "apt-get update failed (above), so nothing was installed"
    updated=true
  fi
  if ! apt install -y -q "${missing[@]}"; then
    # Lists that are too old name versions the mirror no longer has, or lack a package.
    stale='Unable to locate package|has no installation candidate|Failed to fetch|404 +Not Found'
    if ! $updated && grep -qE "$stale" "$apt_log"; then
      echo "setup: the package lists are out of date; apt-get update, then once more"
      apt update -q || fail "apt-get update failed (above), so nothing was installed"
      apt install -y -q "${missing[@]}" ||
        fail "apt-get install ${missing[*]} failed (above) after apt-get update"
    else
      fail "apt-get install ${missing[*]} failed (above)"
    fi
  fi
fi

# The browser tests' driver, exactly as locked, again whenever the lock file has changed since
# the last npm ci; it never downloads a browser of its own (Debian's Chromium is used).
if $node_wanted; then
  lock=tests/browser/package-lock.json
  stamp=tests/browser/node_modules/.dorvale-lock
  if ! [ -f "$stamp" ] || ! cmp -s "$lock" "$stamp"; then
    echo "setup: npm ci --prefix tests/browser"
    PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --prefix tests/browser --no-audit --no-fund ||
      fail "npm ci --prefix tests/browser failed (above): the browser tests have no driver"
    cp "$lock" "$stamp"
  fi
fi
