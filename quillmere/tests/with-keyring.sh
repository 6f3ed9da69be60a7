#!/bin/sh
# Runs a command inside a private D-Bus session bus with its own freshly
# made and unlocked keyring, so that keychain tests never reach the keyring
# of the person running them. The bus and the keyring end with the command.
set -eu
home=$(mktemp -d /tmp/qm-keyring.XXXXXX)
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/run"
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run"
export QUILLMERE_TEST_KEYRING=1
unset DISPLAY WAYLAND_DISPLAY
dbus-run-session -- sh -c '
  echo quillmere-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$@"' sh "$@"
