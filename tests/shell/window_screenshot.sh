#!/usr/bin/env bash
# Opens the window under a virtual display, waits until the page's bridge
# reports ready, then takes screenshots of the display until one shows the
# page (not a blank screen). Exit 77 = skipped (no virtual display tools).
set -uo pipefail
host="$1"
out="$2"
for tool in Xvfb xauth import convert; do
  command -v "$tool" >/dev/null || { echo "skip: $tool not installed"; exit 77; }
done
rm -rf "$out"
mkdir -p "$out"
cat >"$out/run.sh" <<'INNER'
#!/usr/bin/env bash
set -u
host="$1"; out="$2"
source "$3"
"$host" --mode window --ready-file "$out/ready" >"$out/host.log" 2>&1 &
pid=$!
for _ in $(seq 1 300); do
  [[ -f "$out/ready" ]] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
status=0
if [[ -f "$out/ready" ]]; then
  shot_until_rendered "$out/shot.png" 60 || { echo "the page never painted"; status=3; }
else
  echo "the page never reported ready"; status=2
fi
kill -TERM "$pid" 2>/dev/null
for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -KILL "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
exit $status
INNER
chmod +x "$out/run.sh"
NO_AT_BRIDGE=1 "$(dirname "$0")/../support/xvfb_run.sh" 1400x900x24 "$out/run.sh" "$host" "$out" "$(dirname "$0")/screenshot_poll.sh"
rc=$?
if [[ $rc -ne 0 ]]; then
  echo "window run failed ($rc)"; cat "$out/host.log"; exit 1
fi
grep -q "shutdown done" "$out/host.log" || { echo "the window did not shut down in order"; cat "$out/host.log"; exit 1; }
# A page that rendered has many colours and a spread of brightness; a blank
# screen has one colour.
colours=$(convert "$out/shot.png" -format '%k' info:)
spread=$(convert "$out/shot.png" -colorspace Gray -format '%[fx:standard_deviation]' info:)
echo "screenshot $out/shot.png: $colours colours, brightness spread $spread"
if [[ "$colours" -lt 16 ]]; then echo "the screenshot looks blank"; exit 1; fi
# The window's area (inside the 1280x800 window at the top left) shows the
# page's text and colours, not one flat colour.
inside=$(convert "$out/shot.png" -crop 1000x600+100+100 -format '%k' info:)
echo "colours inside the window: $inside"
if [[ "$inside" -lt 8 ]]; then echo "the window shows no page"; exit 1; fi
exit 0
