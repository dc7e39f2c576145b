#!/usr/bin/env bash
# Runs one Windows program under Wine in a network namespace of its own, with
# only loopback, so that it never binds the machine's ports and test programs
# can run side by side.
#   wine_private_network.sh PREFIX PROGRAM [ARGUMENTS...]
# KELMOR_WINE_DOSDEVICES may name a folder whose com* entries (com2 ->
# /dev/pts/3) become this run's serial lines.
#
# Wine creates a program's sockets in its wineserver, so the server must start
# inside the namespace too: in a mount namespace of its own, a tmpfs over
# Wine's server directory gives each run a wineserver of its own, and PREFIX
# is seen through an overlay whose changes (registry, temporary files) are
# dropped at the end. Every run starts from the same prefix.
#
# Needs root, or user namespaces for an unprivileged user. Where neither is
# available the program's test list is still given; any other run reports
# itself skipped, with the reason.
set -u

if [ "${1:-}" = --inside ]; then
  shift
  prefix=$1
  shift
  ip link set lo up || exit 125
  server_dir=/tmp/.wine-$(id -u)
  mkdir -p "$server_dir" 2>/dev/null
  mount -t tmpfs -o mode=0700 kelmor-wine "$server_dir" || exit 125
  mkdir "$server_dir/upper" "$server_dir/work"
  mount -t overlay kelmor-prefix \
    -o "lowerdir=$prefix,upperdir=$server_dir/upper,workdir=$server_dir/work" "$prefix" || exit 125
  # Tells the test programs they have a network of their own.
  export KELMOR_PRIVATE_NETWORK=1
  # Devices for this run alone, such as the serial test's pair of lines.
  if [ -n "${KELMOR_WINE_DOSDEVICES:-}" ]; then
    for device in "$KELMOR_WINE_DOSDEVICES"/com*; do
      [ -e "$device" ] && ln -sfn "$device" "$prefix/dosdevices/${device##*/}"
    done
  fi
  export WINEPREFIX=$prefix WINEARCH=win32 WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  # Ends with the last of the run's processes, so nothing outlives the run.
  wineserver -p0 </dev/null >/dev/null 2>&1
  wine "$@"
  code=$?
  wineserver -w
  exit $code
fi

prefix=$1
shift
namespaces=(--net --mount)
[ "$(id -u)" -eq 0 ] || namespaces=(--user --map-root-user "${namespaces[@]}")
if reason=$(unshare "${namespaces[@]}" true 2>&1); then
  exec unshare "${namespaces[@]}" -- "$0" --inside "$prefix" "$@"
fi
case " $* " in
  *" --gtest_list_tests "*)
    exec env WINEPREFIX="$prefix" WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" wine "$@" ;;
esac
echo "[  SKIPPED ] no private network namespace for Wine: $reason"
exit 0
