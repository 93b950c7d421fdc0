#!/usr/bin/env bash
# Builds karvel, starts the simulated Zarneo site with its demo account on a free loopback port
# and karvel pointed at it as its proxy, then waits; Ctrl-C stops both, as does every other way
# out (SIGTERM, SIGHUP, a closed output pipe, an error). The log (karvel.log) goes to the
# directory this script is started from. KARVEL_PORT chooses the POP3 port, KARVEL_IMAP_PORT the
# IMAP port; IMAP keeps its store in a temporary state directory, removed at the end. With
# KARVEL_DEMO_DIR=DIR the IMAP store (DIR/state) and the site's mailbox (DIR/site) are kept in
# DIR instead, from one run to the next.
set -euo pipefail
workdir=$PWD
root=$(cd "$(dirname "$0")/.." && pwd)
demo_dir=
if [ -n "${KARVEL_DEMO_DIR:-}" ]; then
  mkdir -p "$KARVEL_DEMO_DIR"
  demo_dir=$(cd "$KARVEL_DEMO_DIR" && pwd)
fi
cd "$root"
source scripts/require.sh
require_packages cmake g++ libssl-dev libsqlite3-dev python3 curl

build=build-demo
echo "Building karvel in $build ..."
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKARVEL_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target karvel >/dev/null

site_pid=
karvel_pid=
state_dir=
temporary_state=
# Stops both processes by their ids first, then says so: the output may be a pipe that is
# already gone (./scripts/demo.sh | tee log, then Ctrl-C), and writing to it must not end the
# script before the processes are stopped. Karvel goes first, so that a deletion it finishes
# on its way out reaches the site before the site saves its mailbox.
stop() {
  trap - INT TERM HUP EXIT
  trap '' PIPE
  [ -n "$karvel_pid" ] && kill "$karvel_pid" 2>/dev/null && { wait "$karvel_pid" 2>/dev/null || true; }
  [ -n "$site_pid" ] && kill "$site_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  [ -n "$temporary_state" ] && rm -rf "$state_dir"
  { echo; echo "Stopped karvel and the simulated site."; } 2>/dev/null || true
}
trap 'stop; exit 0' INT TERM HUP PIPE
trap stop EXIT

# The site on a free port: it prints "listening on 127.0.0.1:PORT" once it is ready.
site_out=$(mktemp)
site_args=(--port 0)
[ -n "$demo_dir" ] && site_args+=(--save-dir "$demo_dir/site")
python3 sim/zarneo_site.py "${site_args[@]}" >"$site_out" 2>&1 &
site_pid=$!
site_port=
for _ in $(seq 100); do
  site_port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$site_out")
  [ -n "$site_port" ] && break
  kill -0 "$site_pid" 2>/dev/null || { cat "$site_out" >&2; exit 1; }
  sleep 0.1
done
rm -f "$site_out"
[ -n "$site_port" ] || { echo "The simulated site did not start." >&2; exit 1; }

# The POP3 port: KARVEL_PORT, else 2000 when it is free, else any free port.
free_port() {
  python3 -c 'import socket,sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # as karvel binds
try:
    s.bind(("127.0.0.1", int(sys.argv[1])))
except OSError:
    s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])' "$1"
}
pop_port=${KARVEL_PORT:-$(free_port 2000)}
# The IMAP port: KARVEL_IMAP_PORT, else 1143 when it is free (and not the POP3 port), else any.
imap_port=${KARVEL_IMAP_PORT:-$(free_port 1143)}
[ "$imap_port" = "$pop_port" ] && imap_port=$(free_port 0)
if [ -n "$demo_dir" ]; then
  state_dir=$demo_dir/state
  mkdir -p "$state_dir"
  kept="kept in $demo_dir for the next run"
  site_note=$'\n                (its mailbox kept in '"$demo_dir/site"' for the next run)'
else
  state_dir=$(mktemp -d "${TMPDIR:-/tmp}/karvel-demo-state.XXXXXX")
  temporary_state=1
  kept="removed when the demo stops"
  site_note=
fi

log="$workdir/karvel.log"
(cd "$root" && exec "$build/karvel" -p "$pop_port" --imap-port "$imap_port" \
  --state-dir "$state_dir" -P "127.0.0.1:$site_port" -c zarneo.cfg -l "$log" -v) &
karvel_pid=$!
for _ in $(seq 100); do
  if python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1)' \
      "$pop_port" 2>/dev/null; then
    break
  fi
  kill -0 "$karvel_pid" 2>/dev/null || { echo "karvel did not start; see $log" >&2; exit 1; }
  sleep 0.1
done

cat <<EOF

Karvel is serving the demo Zarneo account over POP3 and IMAP.

  POP3 server   127.0.0.1 port $pop_port   (no TLS; USER/PASS)
  IMAP server   127.0.0.1 port $imap_port   (no TLS; normal password; INBOX and Karvel's own folders)
  account       user demo (or demo@zarneo.example), password demo
  IMAP store    $state_dir   (flags and UIDs; $kept)
  web site      simulated on 127.0.0.1:$site_port, used by karvel as its HTTP proxy$site_note
  log           $log   (pid karvel $karvel_pid, site $site_pid)

Read the mail with curl:
  curl -u demo:demo pop3://127.0.0.1:$pop_port/                 # LIST
  curl -u demo:demo pop3://127.0.0.1:$pop_port/ -X UIDL         # UIDL
  curl -u demo:demo pop3://127.0.0.1:$pop_port/2                # RETR 2
  curl -u demo:demo pop3://127.0.0.1:$pop_port/ -X 'TOP 3 5'    # header and 5 lines

Thunderbird: Account Settings > Account Actions > Add Mail Account > Configure manually:
  incoming POP3, server 127.0.0.1, port $pop_port, connection security None,
  authentication "Normal password", user name demo, password demo;
  in Server Settings tick "Leave messages on server" to keep the demo mailbox full.

fetchmail (keeps the messages; procmail writes them to $workdir/karvel-demo.mbox, an mbox):
  fetchmail --protocol pop3 --service $pop_port --username demo --auth password \\
    --sslproto '' --keep --all \\
    --mda "/usr/bin/procmail -f %F DEFAULT='$workdir/karvel-demo.mbox'" 127.0.0.1

mpop: put this in ~/.mpoprc, then run "mpop --keep=on zarneo" (password: demo):
  account zarneo
  host 127.0.0.1
  port $pop_port
  user demo
  auth user
  tls off
  delivery mbox $workdir/karvel-demo.mbox

Over IMAP (one account at a time: a POP3 session and an IMAP session of the same account
exclude each other):
  Thunderbird: incoming IMAP, server 127.0.0.1, port $imap_port, connection security None,
    authentication "Normal password", user name demo; its default delete moves a message to
    Karvel's Trash, which deletes it on the web site and keeps the copy until Trash is emptied.
  curl:        curl -u demo:demo 'imap://127.0.0.1:$imap_port/INBOX;UID=1'
  neomutt:     neomutt -f imap://demo@127.0.0.1:$imap_port/INBOX
               (with "set ssl_starttls = no" and "set ssl_force_tls = no" in ~/.neomuttrc)

(fetchmail and mpop ask for the password; README.md's "Pointing a mail client at Karvel" has
configuration files with it, for procmail, mpop, getmail6 and neomutt too, and "Reading mail
over IMAP" those of mbsync, offlineimap, neomutt and the phones.)

Press Ctrl-C to stop karvel and the site.
EOF

# Wait until Ctrl-C, or until either process ends on its own.
while kill -0 "$karvel_pid" 2>/dev/null && kill -0 "$site_pid" 2>/dev/null; do
  sleep 1
done
echo "A process ended by itself; see $log." >&2
exit 1
