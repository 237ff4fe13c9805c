#!/usr/bin/env bash
# The GTK start-up window under a virtual display: closed before it exists it
# is never shown; shown, it carries the program's window class and icon and
# paints the icon at its place. Exit 77 = skipped (no virtual display tools).
set -uo pipefail
host="$1"
out="$2"
for tool in Xvfb xauth xwininfo xprop import convert; do
  command -v "$tool" >/dev/null || { echo "skip: $tool not installed"; exit 77; }
done
rm -rf "$out"
mkdir -p "$out"
cat >"$out/run.sh" <<'INNER'
#!/usr/bin/env bash
set -u
host="$1"; out="$2"
early=$("$host" close-early 2>&1); rc=$?
[[ $rc -eq 77 ]] && { echo "skip: $early"; exit 77; }
echo "close-early: $early"
[[ "$early" == *"shown=0"* ]] || { echo "a window closed before it existed was shown"; exit 1; }

"$host" show "$out/stop" >"$out/host.log" 2>&1 &
pid=$!
id=""
verdict=1
# Polls for up to 240 s: a busy machine may take long to start GTK.
deadline=$((SECONDS + 240))
while (( SECONDS < deadline )); do
  kill -0 "$pid" 2>/dev/null || break
  if [[ -z "$id" ]]; then
    # The toplevel (430 x 170), not GTK's hidden client leader of the same class.
    id=$(xwininfo -root -tree 2>/dev/null | grep '"Pelorvane.Startup.' | grep -m1 ' 430x170+' | awk '{print $1}')
  fi
  if [[ -n "$id" ]] && import -window "$id" "$out/shot.png" 2>/dev/null; then
    # The icon is the program's blue square at 28,25 (34 x 34) on the white window.
    blue=$(convert "$out/shot.png" -crop 34x34+28+25 +repage -format '%[fx:mean.b-mean.r]' info: 2>/dev/null || echo 0)
    if awk -v b="$blue" 'BEGIN{exit !(b > 0.3)}'; then verdict=0; break; fi
  fi
  sleep 0.1
done
if [[ -n "$id" ]]; then
  class=$(xprop -id "$id" WM_CLASS)
  icon=$(xprop -id "$id" _NET_WM_ICON | head -c 200)
  echo "window $id: $class"
  [[ "$class" == *"\"Pelorvane.Startup.$pid.1\", \"startup_window_host\""* ]] || { echo "wrong window class"; verdict=1; }
  [[ "$icon" == *"not found"* || -z "$icon" ]] && { echo "the window has no icon"; verdict=1; }
else
  echo "the start-up window never appeared"
fi
touch "$out/stop"
for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -KILL "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
cat "$out/host.log"
grep -q "shown=1" "$out/host.log" || { echo "the shown window did not say so"; verdict=1; }
exit $verdict
INNER
chmod +x "$out/run.sh"
# No accessibility bus: GTK would wait for D-Bus time-outs without one.
NO_AT_BRIDGE=1 "$(dirname "$0")/../support/xvfb_run.sh" 1024x768x24 "$out/run.sh" "$host" "$out"
