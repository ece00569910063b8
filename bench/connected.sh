# The steps that the benches leaving the real program connected share, sourced after
# tests/e2e/ui.sh under run-demo --peer: a new account, then a connect with the kill switch off.

routed() { ip route get "$DEMO_PEER_IP" 2>/dev/null | grep -q 'dev quelta'; }
unrouted() { ! routed; }

sign_up_and_connect() {
  # The welcome view's first button. Keys sent before the page is ready are lost (a loaded
  # machine takes longer than a quiet one), so the keys go again until the request is seen.
  local attempt
  for attempt in 1 2 3 4 5 6; do
    from_top Tab Return
    for _ in $(seq 1 50); do
      seen_more_than 'POST","path":"/v1/accounts",' 0 && break 2
      sleep 0.1
    done
    [ "$attempt" -lt 6 ] || fail "timed out: the new account"
  done
  sleep 1
  # "I have saved it", then continue.
  xdotool key Tab Tab space Tab Return
  wait_for 15 "the server list" seen_more_than '/v1/servers' 0
  sleep 1.5
  from_top Tab Tab Tab space
  from_top Tab Return
  wait_for 30 "the tunnel" routed
}
