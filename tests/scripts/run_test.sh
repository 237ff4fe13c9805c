#!/usr/bin/env bash
# scripts/run started and stopped in several orders against the development
# server, without a display and without building: a stand-in client checks
# the server it was pointed at against the CA it was given, when it starts
# and when it stops. Every run must end, later runs attach while any client
# of the running server is open, and the server stops with the last client.
# Usage: run_test.sh REPO_ROOT DEVSERVER
set -euo pipefail
ROOT="$1"
DEVSERVER="$2"
command -v curl >/dev/null && command -v flock >/dev/null || { echo "skip: needs curl and flock"; exit 77; }

work="$(mktemp -d -t pv-run-test.XXXXXX)"
declare -A pid
cleanup() {
  # The stand-in clients end first: a run takes its signal once its client has ended.
  touch "$work"/stop-all 2>/dev/null || true
  for p in "${pid[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for f in "$work"/out-* "$work/run/devserver.log"; do [[ -f "$f" ]] && { echo "--- ${f##*/}"; cat "$f"; }; done
  exit 1
}

# A free loopback port for this test's server, below the range the kernel
# hands out for other tests' outgoing connections and port-0 listeners.
read -r ephemeral _ </proc/sys/net/ipv4/ip_local_port_range
((ephemeral > 12000)) || ephemeral=32768
port=""
for _ in $(seq 50); do
  p=$((10000 + RANDOM % (ephemeral - 10000)))
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then port=$p; break; fi
done
[[ -n "$port" ]] || fail "no free port"

mkdir -m 0700 "$work/xdg"
cat >"$work/client" <<CLIENT
#!/usr/bin/env bash
# The stand-in client: \$1 is its name. A stop signal ends it as it ends the real one.
trap 'echo "\$1 stopped by a signal" >>"$work/signalled"; exit 130' INT TERM
check() {
  if curl -sS --max-time 20 --cacert "\$PELORVANE_SIGNALING_CA_FILE" -o /dev/null "https://\$PELORVANE_SERVER_HOST/" 2>>"$work/curl.err"; then
    echo "\$1 \$2 trusted"
  else
    echo "\$1 \$2 UNTRUSTED"
  fi >>"$work/trust"
}
check "\$1" start
touch "$work/up-\$1"
while [[ ! -e "$work/stop-\$1" && ! -e "$work/stop-all" ]]; do sleep 0.05; done
check "\$1" stop
CLIENT
chmod +x "$work/client"

export XDG_RUNTIME_DIR="$work/xdg" PELORVANE_RUN_NO_BUILD=1 PELORVANE_RUN_LISTEN="127.0.0.1:$port"
export PELORVANE_RUN_CLIENT="$work/client" PELORVANE_RUN_DEVSERVER="$DEVSERVER" PELORVANE_RUN_DIR="$work/run"
unset DISPLAY WAYLAND_DISPLAY
STATE="$work/xdg/pelorvane-run/devserver-$port"

# Polls for a condition with a generous bound (a loaded machine is slow).
await() {
  local what="$1"; shift
  for _ in $(seq 6000); do
    if "$@"; then return 0; fi
    sleep 0.05
  done
  fail "timed out waiting for $what"
}
running() { kill -0 "${pid[$1]}" 2>/dev/null; }
ended() { ! running "$1"; }
said() { grep -q "$2" "$work/out-$1"; }
up() { [[ -e "$work/up-$1" ]]; }
up_or_ended() { up "$1" || ended "$1"; }

# scenario "+a +b -a ...": + starts a run with that client name, - closes its client.
scenario() {
  echo "scenario: $*"
  rm -f "$work"/up-* "$work"/stop-* "$work"/out-* "$work/trust"
  pid=()
  local open=() servers=0 expected=0 owner="" step n
  for step in "$@"; do
    n="${step:1}"
    if [[ "$step" == +* ]]; then
      ((${#open[@]} == 0)) && expected=$((expected + 1))
      "$ROOT/scripts/run" "$n" >"$work/out-$n" 2>&1 &
      pid[$n]=$!
      await "the client $n" up_or_ended "$n"
      up "$n" || fail "the run of $n ended before its client started"
      if said "$n" "listening on"; then owner="$n"; else said "$n" "attaching one more client" || fail "$n neither started nor attached"; fi
      [[ -f "$STATE" ]] || fail "no state of the running server"
      open+=("$n")
    else
      touch "$work/stop-$n"
      local rest=()
      for o in "${open[@]}"; do [[ "$o" != "$n" ]] && rest+=("$o"); done
      open=("${rest[@]}")
      if [[ "$n" == "$owner" && ${#open[@]} -gt 0 ]]; then
        # The server's run waits for the others, and says so.
        await "$n saying what it waits for" said "$n" "still open"
        running "$n" || fail "$n ended while clients of its server are open"
      else
        await "the run of $n to end" ended "$n"
        wait "${pid[$n]}" || fail "the run of $n ended with $?"
      fi
      if ((${#open[@]} == 0)); then
        await "the server's run to end" ended "$owner"
        wait "${pid[$owner]}" || fail "the run of $owner ended with $?"
        [[ ! -f "$STATE" ]] || fail "the state of a stopped server is left"
      fi
    fi
  done
  servers=$(grep -l "listening on" "$work"/out-* | wc -l)
  ((servers == expected)) || fail "$servers servers started, $expected expected"
  grep -q UNTRUSTED "$work/trust" && fail "a client did not trust its server: $(cat "$work/trust") $(cat "$work/curl.err")"
  (($(wc -l <"$work/trust") == 2 * $(printf '%s\n' "$@" | grep -c '^+'))) || fail "missing trust checks: $(cat "$work/trust")"
  [[ -z "$(ls "$work"/run/client-*.lock 2>/dev/null | xargs -r -n1 sh -c 'flock -n "$0" true || echo held')" ]] ||
    fail "a page-data folder is still held"
}

scenario +a +b -a +c -b -c
scenario +a +b -b -a +c -c
scenario +a +b +c -a -b -c
scenario +a +b +c -c -a -b
scenario +a +b +c -b -c -a
scenario +a +b +c -a +d -c -b -d
echo "ok"

# A stop signal sent to the script alone (not its process group) ends its
# client, then the run and its server, as Ctrl-C in the terminal does.
signalled() {
  local sig="$1"
  echo "signal: $sig to the script"
  rm -f "$work"/up-* "$work"/stop-* "$work"/out-* "$work/signalled"
  # A background job of this script starts with SIGINT ignored, as no
  # terminal's run does: env gives it back.
  env --default-signal=INT "$ROOT/scripts/run" s >"$work/out-s" 2>&1 &
  pid[s]=$!
  await "the client s" up s
  local server
  server="$(sed -n 's/^pid=//p' "$STATE")"
  [[ -n "$server" ]] || fail "no server of the run"
  kill "-$sig" "${pid[s]}"
  await "the run to end after SIG$sig" ended s
  local rc=0
  wait "${pid[s]}" || rc=$?
  ((rc != 0)) || fail "the run stopped by SIG$sig reported success"
  grep -q "s stopped by a signal" "$work/signalled" || fail "the client did not get SIG$sig"
  await "the server to stop" bash -c "! kill -0 $server 2>/dev/null"
  [[ ! -f "$STATE" ]] || fail "the state of a stopped server is left"
}
signalled INT
signalled TERM
