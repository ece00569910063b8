# Helpers for the tray scripts that run under gui-session; sourced, not run.
# The caller sets `name` (for messages) and may set `pid` (the program under test).

fail() {
  echo "$name: $*" >&2
  exit 1
}

# wait_for SECONDS CMD...: true once CMD succeeds, false when the time is up.
wait_for() {
  local tries=$(($1 * 20))
  shift
  for _ in $(seq 1 "$tries"); do
    "$@" && return 0
    sleep 0.05
  done
  return 1
}

# The program's window while it is mapped; empty otherwise.
shown_window() {
  xdotool search --onlyvisible --name '^QueltaVPN$' 2>/dev/null | while read -r id; do
    # The tray icon's own window carries the same name; the main window is the tall one.
    eval "$(xdotool getwindowgeometry --shell "$id" | grep -E '^(HEIGHT)=')"
    if [ "$HEIGHT" -ge 100 ]; then echo "$id"; fi
  done | head -1
}
window_shown() { [ -n "$(shown_window)" ]; }
window_hidden() { [ -z "$(shown_window)" ]; }

# "X Y" of a window's upper-left corner on the screen.
window_origin() {
  xwininfo -id "$1" | awk '/Absolute upper-left X/ {x = $4} /Absolute upper-left Y/ {y = $4}
                           END {print x, y}'
}

tray_panel() {
  xdotool search --class trayer 2>/dev/null | while read -r id; do
    if [ "$(xdotool getwindowname "$id" 2>/dev/null)" = panel ]; then echo "$id"; fi
  done | head -1
}

# How many of the program's icons the XEmbed tray host holds.
tray_icons() {
  local panel
  panel=$(tray_panel)
  [ -n "$panel" ] || { echo 0; return; }
  xwininfo -tree -id "$panel" | grep -c '"QueltaVPN": ("queltavpn"' || true
}
tray_icons_are() { [ "$(tray_icons)" -eq "$1" ]; }

program_running() { kill -0 "$pid" 2>/dev/null; }

# Ends the program and waits for it and its web processes, which write into the session's
# folders until they go.
stop_program() {
  [ -n "${pid:-}" ] || return 0
  local kids
  kids=$(pgrep -P "$pid" || true)
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  for kid in $kids; do
    wait_for 5 sh -c "! kill -0 $kid 2>/dev/null" || kill -9 "$kid" 2>/dev/null || true
  done
  pid=
}

# wait_exit SECONDS: waits for the program to end and sets `exit_status`; fails when it still
# runs after SECONDS.
wait_exit() {
  wait_for "$1" sh -c "! kill -0 $pid 2>/dev/null" || return 1
  exit_status=0
  wait "$pid" || exit_status=$?
}

# start_trayer: an XEmbed tray host of this test's own; sets `trayer_pid`.
start_trayer() {
  trayer --edge top --align right --widthtype request --height 32 --SetDockType true \
    --transparent false >>"$GUI_SESSION_DIR/trayer.log" 2>&1 &
  trayer_pid=$!
}

# focus_elsewhere: another window takes the focus; sets `other`.
focus_elsewhere() {
  xmessage -geometry +40+40 -name elsewhere elsewhere &
  other=$!
  wait_for 5 sh -c 'xdotool search --onlyvisible --name "^elsewhere$" >/dev/null' ||
    fail "the other window did not appear"
  xdotool windowactivate --sync "$(xdotool search --onlyvisible --name '^elsewhere$' | head -1)"
}
close_elsewhere() {
  [ -n "${other:-}" ] || return 0
  kill "$other" 2>/dev/null || true
  wait "$other" 2>/dev/null || true
  other=
}

# click_tray_icon: a left click on the program's icon in the XEmbed tray host.
click_tray_icon() {
  local panel X Y WIDTH HEIGHT
  panel=$(tray_panel)
  [ -n "$panel" ] || fail "no tray host"
  eval "$(xdotool getwindowgeometry --shell "$panel" | grep -E '^(X|Y|WIDTH|HEIGHT)=')"
  xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
}

# lines_saying TEXT FILE: how many lines of FILE hold TEXT.
lines_saying() { grep -c -- "$1" "$2" || true; }
