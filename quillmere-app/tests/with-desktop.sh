#!/usr/bin/env bash
# Runs a command on a desktop of its own: a virtual X screen (1280×900×24)
# around a private session bus, with a private home and XDG folders.
#
#   with-desktop.sh COMMAND [ARGUMENT…]
#
# The X server is outside the bus so that services the bus starts have a
# display. Everything it starts ends with it.
set -euo pipefail

if [ "${QM_DESKTOP_INNER:-}" = 1 ]; then
  unset QM_DESKTOP_INNER
  exec dbus-run-session -- "$@"
fi

home=$(mktemp -d /tmp/qm-desktop.XXXXXX)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/config" "$home/data" "$home/cache" "$home/runtime"
chmod 700 "$home/runtime"
export HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
  XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/runtime"
unset DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY
# No accessibility bus, no portals: nothing outside the test answers.
export NO_AT_BRIDGE=1 GTK_USE_PORTAL=0 GDK_BACKEND=x11 WEBKIT_DISABLE_COMPOSITING_MODE=1 \
  LIBGL_ALWAYS_SOFTWARE=1 GSETTINGS_BACKEND=memory

QM_DESKTOP_INNER=1 xvfb-run -a -s "-screen 0 1280x900x24 -nolisten tcp" "$0" "$@" &
child=$!
trap 'kill "$child" 2>/dev/null || true; wait "$child" 2>/dev/null || true; rm -rf "$home"' EXIT
set +e
wait "$child"
status=$?
set -e
exit "$status"
