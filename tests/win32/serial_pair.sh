#!/usr/bin/env bash
# Serial lines for the Windows serial test: socat joins two ptys, linked in
# FOLDER as com2 (the port under test) and com3 (the test's end of the
# cable). wine_private_network.sh puts them into the dosdevices of the runs
# whose KELMOR_WINE_DOSDEVICES names FOLDER, and of no other run.
#   serial_pair.sh start|stop FOLDER
# FOLDER/state says "ready", or "skip: why" for the test to report.
set -u
action=$1 folder=$2
state=$folder/state
links=("$folder/com2" "$folder/com3")

case $action in
start)
  mkdir -p "$folder"
  rm -f "$state" "$state.pid" "${links[@]}"
  if ! command -v socat >/dev/null; then
    echo "skip: socat is not installed" >"$state"
    exit 0
  fi
  # Bounded, so it cannot outlive an interrupted test run for long.
  timeout 900 socat pty,raw,echo=0,link="${links[0]}" pty,raw,echo=0,link="${links[1]}" \
    </dev/null >/dev/null 2>&1 &
  echo $! >"$state.pid"
  for _ in $(seq 50); do
    if [ -e "${links[0]}" ] && [ -e "${links[1]}" ]; then
      echo ready >"$state"
      exit 0
    fi
    sleep 0.1
  done
  echo "skip: socat made no pty pair" >"$state"
  ;;
stop)
  if [ -f "$state.pid" ]; then
    kill "$(cat "$state.pid")" 2>/dev/null
    rm -f "$state.pid"
  fi
  rm -f "${links[@]}" "$state"
  ;;
esac
exit 0
