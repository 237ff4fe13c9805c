#!/usr/bin/env bash
# The real client in the WebKitGTK window under a virtual display: takes
# screenshots until the Online page shows (its entry screen with the blue
# join button), then closes the client and checks it ended in order.
# Exit 77 = skipped (no virtual display tools).
set -uo pipefail
client="$1"
out="$2"
for tool in Xvfb xauth import convert; do
  command -v "$tool" >/dev/null || { echo "skip: $tool not installed"; exit 77; }
done
rm -rf "$out"
mkdir -p "$out/home"
cat >"$out/run.sh" <<'INNER'
#!/usr/bin/env bash
set -u
client="$1"; out="$2"
source "$3"
# The join button: a full-width block of the light theme's primary colour.
join_button_shown() {
  local n
  n=$(convert "$1" -fill black +opaque "#2563EB" -fill white -opaque "#2563EB" -colorspace Gray \
        -format '%[fx:int(mean*w*h)]' info: 2>/dev/null || echo 0)
  echo "primary pixels: $n" >>"$out/poll.log"
  ((n > 15000))
}
(cd "$out/home" && HOME="$out/home" PELORVANE_ENV=dev PELORVANE_SERVER_HOST=127.0.0.1:9 NO_AT_BRIDGE=1 \
   exec "$client") >"$out/client.log" 2>&1 &
pid=$!
status=0
shot_until_rendered "$out/shot.png" 90 join_button_shown || { echo "the Online page never showed"; status=2; }
kill -TERM "$pid" 2>/dev/null
code=1
for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid"; echo "the client did not end"; status=3; fi
wait "$pid"; code=$?
[[ $code -eq 0 ]] || { echo "the client ended with $code"; status=4; }
exit $status
INNER
chmod +x "$out/run.sh"
"$(dirname "$0")/../support/xvfb_run.sh" 1400x900x24 "$out/run.sh" "$client" "$out" "$(dirname "$0")/screenshot_poll.sh"
rc=$?
if [[ $rc -ne 0 ]]; then
  echo "window run failed ($rc)"; tail -5 "$out/poll.log" 2>/dev/null; tail -40 "$out/client.log"; exit 1
fi
grep -q "\[shutdown\] done" "$out/client.log" || { echo "the client did not shut down in order"; tail -40 "$out/client.log"; exit 1; }
# No toolkit call on a wrong object, and no settings-store warnings where no session bus exists.
if grep -E "CRITICAL|dconf-WARNING" "$out/client.log"; then echo "the toolkit complained"; exit 1; fi
echo "screenshot $out/shot.png"
exit 0
