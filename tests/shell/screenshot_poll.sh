# Sourced by the window tests: takes screenshots of the display until one
# shows a rendered page, up to a generous limit.
#
# shot_until_rendered OUT_PNG SECONDS [CHECK]: 0 once a screenshot of the root
# window has at least 16 colours overall and 8 inside the window's area
# (1000x600+100+100), and CHECK (a command given the file, optional) accepts
# it; else 1 with the last screenshot left at OUT_PNG.
shot_colours() { convert "$1" ${2:+-crop "$2"} -format '%k' info: 2>/dev/null || echo 0; }

shot_until_rendered() {
  local png="$1" seconds="$2" check="${3:-}"
  local end=$((SECONDS + seconds))
  while ((SECONDS < end)); do
    if import -window root "$png" 2>/dev/null; then
      if (($(shot_colours "$png") >= 16 && $(shot_colours "$png" 1000x600+100+100) >= 8)); then
        if [[ -z "$check" ]] || "$check" "$png"; then return 0; fi
      fi
    fi
    sleep 0.2
  done
  return 1
}
