#!/usr/bin/env bash
# Runs a command on a virtual X display of its own. The server picks a free
# display number itself (-displayfd), so tests running side by side never
# meet on one display, and its cookie is known only to this run.
# Usage: xvfb_run.sh WxHxD COMMAND [ARGS...]
set -uo pipefail
geometry="$1"
shift
dir=$(mktemp -d)
xpid=""
cleanup() {
  if [[ -n "$xpid" ]]; then
    if ! kill "$xpid" 2>/dev/null; then
      echo "the virtual display ended before the run did:" >&2
      cat "$dir/xvfb.log" >&2
    fi
    wait "$xpid" 2>/dev/null
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
export XAUTHORITY="$dir/Xauthority"
: >"$XAUTHORITY"
cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
# A wildcard entry (any address, any display number): the number is not known yet.
name=$(printf 'MIT-MAGIC-COOKIE-1' | od -An -tx1 | tr -d ' \n')
printf 'ffff 0000  0000  %04x %s %04x %s\n' 18 "$name" 16 "$cookie" | xauth -q -f "$XAUTHORITY" nmerge -
exec 3>"$dir/display"
Xvfb -displayfd 3 -screen 0 "$geometry" -nolisten tcp -auth "$XAUTHORITY" >"$dir/xvfb.log" 2>&1 &
xpid=$!
exec 3>&-
for _ in $(seq 1 600); do
  [[ -s "$dir/display" ]] && break
  kill -0 "$xpid" 2>/dev/null || break
  sleep 0.1
done
num=$(tr -dc '0-9' <"$dir/display")
if [[ -z "$num" ]]; then
  echo "the virtual display did not start:" >&2
  cat "$dir/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$num"
"$@"
