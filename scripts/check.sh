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
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 900

# Each fuzz target for 10 s when clang with libFuzzer is installed (scripts/fuzz.sh says it
# skipped them otherwise); a finding fails the check.
./scripts/fuzz.sh 10
