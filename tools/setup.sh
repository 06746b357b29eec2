#!/usr/bin/env bash
# Installs what a Debian machine lacks for one of the README's commands, and nothing else:
#
#   tools/setup.sh build    the compiler, CMake, Ninja and liburing: enough to build and serve
#   tools/setup.sh test     that, and what every test needs: GoogleTest, Google Benchmark, the
#                           real clients, valgrind, Chromium, Node.js with the browser tests'
#                           driver (npm ci in tests/browser)
#   tools/setup.sh ci       the further tools of .ci/run: clang 16 for the fuzz targets, groff
#                           and man for the man page, dpkg-dev and file for the .deb
#
# Packages come from apt-get, run directly as root and through sudo otherwise. When all is
# present the script only looks, and prints nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

build_packages=(g++ cmake ninja-build liburing-dev)
# valgrind runs the memcheck session of the stress tests; ab (apache2-utils) is a load client.
test_packages=(libgtest-dev libbenchmark-dev curl wget python3 valgrind apache2-utils chromium)
# clang 14 lacks std::source_location, so the fuzz targets take clang 16 and its runtime;
# CPack asks file and dpkg-shlibdeps (dpkg-dev) for the .deb's dependencies.
ci_packages=(clang-16 libclang-rt-16-dev groff man-db dpkg-dev file)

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

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    as_root=(env)
  elif command -v sudo >/dev/null 2>&1; then
    as_root=(sudo env)
  else
    as_root=()
  fi
  # Neither root nor sudo, no apt-get, or sudo refused: say what is wanted and stop.
  cannot_install() {
    echo "setup: missing packages: ${missing[*]}" >&2
    echo "setup: install them as root (apt-get install -y ${missing[*]}), then run this again" >&2
    exit 1
  }
  if [ ${#as_root[@]} -eq 0 ] || ! command -v apt-get >/dev/null 2>&1; then
    cannot_install
  fi
  echo "setup: installing ${missing[*]}"
  "${as_root[@]}" DEBIAN_FRONTEND=noninteractive apt-get update -q || cannot_install
  "${as_root[@]}" DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" ||
    cannot_install
fi

# The browser tests' driver, exactly as locked, again whenever the lock file has changed since
# the last npm ci; it never downloads a browser of its own (Debian's Chromium is used).
if $node_wanted; then
  lock=tests/browser/package-lock.json
  stamp=tests/browser/node_modules/.dorvale-lock
  if ! [ -f "$stamp" ] || ! cmp -s "$lock" "$stamp"; then
    echo "setup: npm ci --prefix tests/browser"
    PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --prefix tests/browser --no-audit --no-fund
    cp "$lock" "$stamp"
  fi
fi
