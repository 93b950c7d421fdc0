#!/usr/bin/env bash
# Builds a Release karvel and the benchmark programs in build-bench/ and runs every benchmark:
# the C++ programs in bench/ (the library's throughput, scraping against an HTML parser) and
# the Python ones, which start the simulated site and karvel on free loopback ports and stop
# both by their process ids. Each prints Karvel's figure, the reference and the ratio.
#
#   ./scripts/bench.sh            all of them
#   ./scripts/bench.sh NAME...    only these (e.g. bench_scrape bench_rtt)
#
# libgumbo-dev is optional: without it the scraping benchmark skips the parser comparison.
# dovecot-imapd is the reference IMAP server of bench_imap_reference only (a throw-away instance
# on a loopback port); run as root, this installs it when missing, else that benchmark skips.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/require.sh
require_packages cmake g++ libssl-dev libsqlite3-dev python3 curl
if ! dpkg-query -W -f='${Status}' libgumbo-dev 2>/dev/null | grep -q "install ok installed" &&
  [ "$(id -u)" -eq 0 ]; then
  echo "Installing libgumbo-dev (for the scraping comparison only) ..."
  { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgumbo-dev; } \
    >/dev/null 2>&1 ||
    echo "libgumbo-dev could not be installed: the scraping benchmark skips the comparison."
fi

build=build-bench
echo "Building the Release programs in $build ..."
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKARVEL_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

cxx_benches=(bench_scrape bench_inbox_rows toolkit_mlmatch_bench bench_backend_text pop3_bench
  bench_http_stream bench_store bench_imap_session bench_route bench_imap_search)
py_benches=(bench_rtt bench_retr bench_first_stat bench_burst bench_imap bench_held
  bench_imap_reference)
selected=("$@")
wanted() {
  [ ${#selected[@]} -eq 0 ] && return 0
  local name
  for name in "${selected[@]}"; do [ "$name" = "$1" ] && return 0; done
  return 1
}

if wanted bench_imap_reference && [ ! -x /usr/sbin/dovecot ] && [ "$(id -u)" -eq 0 ]; then
  echo "Installing dovecot-imapd (the reference of bench_imap_reference only) ..."
  { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq dovecot-imapd; } \
    >/dev/null 2>&1 || echo "dovecot-imapd could not be installed: bench_imap_reference skips."
fi

for name in "${cxx_benches[@]}"; do
  wanted "$name" || continue
  echo
  echo "== $name"
  "$build/$name"
done
for name in "${py_benches[@]}"; do
  wanted "$name" || continue
  echo
  echo "== $name"
  (cd bench && KARVEL_BUILD="$root/$build" python3 "$name.py")
done
