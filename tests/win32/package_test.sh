#!/usr/bin/env bash
# The Windows package as a user gets it: unpacked into a fresh folder, its
# ports.reg imported, kelmor-host.exe --check and a short script run from
# there under Wine.
#   package_test.sh ZIP WINE-COMMAND...
set -u
zip=$1
shift
wine_command=("$@")

fail() {
  echo "FAILED: $*"
  exit 1
}

folder=$(mktemp -d "${TMPDIR:-/tmp}/kelmor-package.XXXXXX") || fail "no temporary folder"
trap 'rm -rf "$folder"' EXIT
(cd "$folder" && cmake -E tar xf "$zip") || fail "cannot unpack $zip"
package=$folder/$(basename "$zip" .zip)

expected="README.txt kelmor-host.exe kelmor.dll libkelmor-runtime.dll ports.reg"
contents=$(cd "$package" && ls | sort | tr '\n' ' ')
[ "$contents" = "$expected " ] || fail "the package holds \"$contents\", not \"$expected\""

# A controller script: a file port and a user's TCP client on the terminal port.
printf '%s\r\n' \
  'write P3 "from the package\r\n"' \
  'file-expect p3.txt "from the package"' \
  'client open user 9100' \
  'client expect user "login: "' \
  'client send user "operator\r"' \
  'client expect user "password: "' \
  'client send user "\r"' \
  'write P1 "to the user"' \
  'client expect user "to the user"' >"$package/smoke.kel"

# One Wine session, so the host reads the registry that reg.exe filled. (Wine's
# cmd does not take "||" after a program; errorlevel works.)
printf '%s\r\n' \
  '@echo off' \
  'cd /d "%~dp0"' \
  'reg import ports.reg' \
  'if errorlevel 1 exit /b 2' \
  'mkdir C:\Robot' \
  'kelmor-host.exe --check > check.txt 2>&1' \
  'if errorlevel 1 exit /b 3' \
  'kelmor-host.exe --map P1=TCP: --map P3=p3.txt --tasks 188,190 --script smoke.kel > script.txt 2>&1' \
  'if errorlevel 1 exit /b 4' \
  'exit /b 0' \
  >"$package/run.bat"

"${wine_command[@]}" cmd /c "$(cd "$package" && pwd)/run.bat"
code=$?
for output in check.txt script.txt; do
  [ -f "$package/$output" ] && { echo "== $output"; cat "$package/$output"; }
done
[ "$code" -eq 0 ] || fail "run.bat ended with $code"

grep -q '188   P1   2       "TCP:"' "$package/check.txt" || fail "--check does not show P1 on \"TCP:\" from ports.reg"
grep -q 'waits for a first client' "$package/check.txt" || fail "--check does not show the Wait value"
grep -q '"event":"script-end","ok":true' "$package/script.txt" || fail "the script did not end well"
echo "the package runs from its own folder"
