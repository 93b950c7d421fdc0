#!/usr/bin/env bash
# Builds Karvel with ThreadSanitizer in build-tsan/ and runs the threaded tests under it: the
# C++ tests of the POP3 server, its listener with another service beside POP3 and its worker
# register, the streaming channel and the backend, the IMAP session and the account engine, the
# idle loop and the sessions parked with it, the metrics and their endpoint, then the
# end-to-end concurrency, register, IMAP sync and metrics tests. Fails when a test fails or when
# ThreadSanitizer reports anything (its reports are kept in build-tsan/tsan-reports/).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/require.sh
require_packages cmake g++ libgtest-dev python3

build=build-tsan
jobs=$(($(nproc) < 8 ? $(nproc) : 8))
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DKARVEL_TSAN=ON >/dev/null
cmake --build "$build" -j "$jobs"

reports="$PWD/$build/tsan-reports"
rm -rf "$reports"
mkdir -p "$reports"
export TSAN_OPTIONS="log_path=$reports/report halt_on_error=1 second_deadlock_stack=1"
export KV_SOURCE_DIR="$PWD" KV_BINARY_DIR="$PWD/$build"

status=0
for t in popserver_test popserver_services_test popstate_test libhttp_channel_test zarneo_engine_test \
    imap_session_test account_engine_test idle_loop_test imap_park_test popserver_park_test \
    metrics_test metrics_http_test; do
  echo "== $t"
  # Each test in a process of its own, as ctest runs them: the login cache and the penalty
  # table are the process's, and one test's logins must not meet the next test's site.
  while read -r name; do
    "$build/tests/$t" --gtest_brief=1 --gtest_filter="$name" || status=1
  done < <("$build/tests/$t" --gtest_list_tests |
           awk '/^[^ ]/ {suite = $1} /^  / {print suite $1}')
done
for t in test_karvel_concurrency test_pop3_register test_imap_sync test_metrics; do
  echo "== e2e $t"
  (cd tests/e2e && python3 -m unittest "$t") || status=1
done

if compgen -G "$reports/report*" >/dev/null; then
  echo "ThreadSanitizer reports:" >&2
  cat "$reports"/report* >&2
  status=1
fi
[ "$status" -eq 0 ] && echo "ThreadSanitizer: no race reported"
exit "$status"
