#!/bin/sh
# Runs a test binary once more as the unprivileged user "nobody" when the tests run as
# root (as CI runs them): the sandbox must work for both. Skips (77) when not root, or
# when "nobody" cannot reach the binary (a build tree inside a private home directory).
[ "$(id -u)" = 0 ] || { echo "not root: nothing to run as nobody"; exit 77; }
command -v runuser >/dev/null 2>&1 || { echo "no runuser"; exit 77; }
runuser -u nobody -- test -x "$1" || { echo "nobody cannot run $1"; exit 77; }
cd /tmp && exec env HOME=/tmp runuser -u nobody -- "$@" --gtest_brief=1
