# Shared steps of the end-to-end scripts, sourced under gui-session: the window, the tray menu,
# clicks at places of the 360x600 window (always at 904,136 on the 1280x800 test display),
# screenshots and the demo services' request log. The sourcing script sets `artifacts` and `pid`
# (the program's, or of what runs it) and may define `on_failure`.

fail() {
  echo "${0##*/}: $*" >&2
  import -window root "$artifacts/${shot_prefix:-e2e}-failure.png" 2>/dev/null || true
  if declare -F on_failure >/dev/null; then on_failure; fi
  exit 1
}

wait_for() { # seconds, description, command...
  local limit=$1 what=$2
  shift 2
  for _ in $(seq 1 $((limit * 10))); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  fail "timed out: $what"
}

seen() { grep -c -- "$1" "$DEMO_LOG" || true; }
seen_more_than() { [ "$(seen "$1")" -gt "$2" ]; }
window_shown() { xdotool search --onlyvisible --name '^QueltaVPN$' >/dev/null 2>&1; }
running() { kill -0 "$pid" 2>/dev/null; }
not_running() { ! running; }

# x y inside the window
click_at() {
  xdotool mousemove $((904 + $1)) $((136 + $2)) click 1
  sleep 0.4
}

# Keys from the top of the page: a click on the header puts the keyboard's starting point there.
from_top() {
  click_at 300 20
  xdotool key "$@"
  sleep 0.5
}

shot() { # name: the window as it shows now
  import -window root -crop 360x600+904+136 +repage "$artifacts/$shot_prefix-$1.png"
}

# Quits through the tray menu's one item; the process must end with status 0 (within the given
# seconds: what runs the program may have its own clean-up to do). quit_seconds: from the menu
# item's choice to that end, to a tenth of a second.
quit_from_tray() {
  local panel X Y WIDTH HEIGHT
  panel=$(xdotool search --class trayer | while read -r id; do
    [ "$(xdotool getwindowname "$id" 2>/dev/null)" = panel ] && echo "$id"; done | head -1)
  [ -n "$panel" ] || fail "no tray host"
  eval "$(xdotool getwindowgeometry --shell "$panel" | grep -E '^(X|Y|WIDTH|HEIGHT)=')"
  xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 3
  sleep 0.5
  xdotool key Down Return
  local chosen=$EPOCHREALTIME
  wait_for "${1:-15}" "the program to quit" not_running
  local status=0
  wait "$pid" || status=$?
  quit_seconds=$(awk -v a="$chosen" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
  pid=
  [ "$status" -eq 0 ] || fail "the program ended with status $status"
}

# Bytes received and sent on the tunnel interface, as the netstat stand-in reports them.
tunnel_counters() { # [the stand-in, reached how the caller needs; netstat on PATH by default]
  local netstat=("$@")
  [ ${#netstat[@]} -gt 0 ] || netstat=(netstat)
  "${netstat[@]}" -ib -I quelta 2>/dev/null | awk '$1 == "quelta" { print $(NF - 4), $(NF - 1) }'
}
