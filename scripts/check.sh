#!/usr/bin/env bash
# Builds Karvel with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test.
# Installs what is missing with apt-get when run as root; otherwise says what to install.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/require.sh
require_packages cmake g++ libgtest-dev libssl-dev libsqlite3-dev openssl python3 curl fetchmail procmail mpop getmail6 neomutt groff-base dovecot-imapd isync offlineimap3 fail2ban
# nginx's mail proxy for the route service's end-to-end test, which says it is skipped when
# they cannot be had.
(require_packages nginx libnginx-mod-mail) ||
  echo "nginx's mail module cannot be installed: the route end-to-end test will be skipped"

build=build-check
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DKARVEL_SANITIZE=ON >/dev/null
# promtool for the metrics' end-to-end test, unpacked from Debian's prometheus package into the
# build directory: installing the package would start a Prometheus service. The test says that
# it skips promtool's check when promtool cannot be had.
if ! command -v promtool >/dev/null && [ ! -x "$build/promtool/usr/bin/promtool" ]; then
  deb_dir=$(mktemp -d)
  if (cd "$deb_dir" && apt-get download prometheus >/dev/null 2>&1); then
    mkdir -p "$build/promtool"
    dpkg-deb --fsys-tarfile "$deb_dir"/prometheus_*.deb | tar -x -C "$build/promtool" ./usr/bin/promtool
  else
    echo "promtool cannot be downloaded: the metrics end-to-end test will skip its check"
  fi
  rm -rf "$deb_dir"
fi
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 900

# Each fuzz target for 10 s when clang with libFuzzer is installed (scripts/fuzz.sh says it
# skipped them otherwise); a finding fails the check.
./scripts/fuzz.sh 10
