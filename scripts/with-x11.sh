#!/usr/bin/env bash
# Runs a command against a private headless X server.
#   with-x11.sh [--wm] [--compositor] [--screen WxHxD] -- command [args...]
# Starts Xvfb on a free display (the server picks it), optionally openbox and xcompmgr,
# waits until each answers, runs the command with DISPLAY set and stops everything it started.
set -uo pipefail

window_manager=0
compositor=0
screen=1920x1080x24
while (($#)); do
    case "$1" in
    --wm) window_manager=1 ;;
    --compositor) compositor=1 ;;
    --screen) screen=$2; shift ;;
    --) shift; break ;;
    *) break ;;
    esac
    shift
done
if (($# == 0)); then
    echo "usage: with-x11.sh [--wm] [--compositor] [--screen WxHxD] -- command [args...]" >&2
    exit 2
fi

top=$(cd "$(dirname "$0")/.." && pwd)
# Qt's libraries keep caches for the life of the process; sanitized builds must not report them.
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$top/scripts/lsan.supp:print_suppressions=0}

workdir=$(mktemp -d "${TMPDIR:-/tmp}/sorvani-x11.XXXXXX")
server_pid=""
watchdog_pid=""
wm_pid=""
compositor_pid=""
command_pid=""
# Stops one process this script started: TERM, then KILL if it is still there after 5 s.
stop() {
    [[ -n "$1" ]] || return 0
    kill "$1" 2>/dev/null || return 0
    for _ in $(seq 1 100); do
        kill -0 "$1" 2>/dev/null || break
        sleep 0.05
    done
    kill -KILL "$1" 2>/dev/null
    wait "$1" 2>/dev/null
}
cleanup() {
    # The watchdog goes first: once the server below is gone its pid may be reused.
    stop "$watchdog_pid"
    stop "$command_pid"
    stop "$compositor_pid"
    stop "$wm_pid"
    stop "$server_pid"
    rm -rf "$workdir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

exec 3>"$workdir/display"
Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp -noreset +extension RANDR \
    >"$workdir/xvfb.log" 2>&1 &
server_pid=$!
exec 3>&-

# Should this script be killed outright (a test time-out), the server must not outlive it.
harness_pid=$$
(
    while kill -0 "$harness_pid" 2>/dev/null; do sleep 1; done
    kill "$server_pid" 2>/dev/null
) >/dev/null 2>&1 &
watchdog_pid=$!

for _ in $(seq 1 200); do
    [[ -s "$workdir/display" ]] && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.05
done
number=$(tr -dc '0-9' <"$workdir/display")
if [[ -z "$number" ]]; then
    echo "with-x11.sh: Xvfb did not start" >&2
    cat "$workdir/xvfb.log" >&2
    exit 1
fi
export DISPLAY=":$number"
unset WAYLAND_DISPLAY

answered=0
for _ in $(seq 1 200); do
    if xdpyinfo >/dev/null 2>&1; then
        answered=1
        break
    fi
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.05
done
if ((!answered)); then
    echo "with-x11.sh: Xvfb on $DISPLAY did not answer" >&2
    cat "$workdir/xvfb.log" >&2
    exit 1
fi

if ((window_manager)); then
    openbox --sm-disable >"$workdir/openbox.log" 2>&1 &
    wm_pid=$!
    # openbox claims the screen before it has loaded its theme and fonts, which on a cold
    # machine takes seconds; it publishes _OB_THEME once that is done and it manages windows.
    ready=0
    for _ in $(seq 1 600); do
        if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' &&
            xprop -root _OB_THEME 2>/dev/null | grep -q '='; then
            ready=1
            break
        fi
        kill -0 "$wm_pid" 2>/dev/null || break
        sleep 0.05
    done
    if ((!ready)); then
        echo "with-x11.sh: openbox did not start" >&2
        cat "$workdir/openbox.log" >&2
        exit 1
    fi
fi

if ((compositor)); then
    xcompmgr -n >"$workdir/xcompmgr.log" 2>&1 &
    compositor_pid=$!
    # xcompmgr names the window that owns _NET_WM_CM_S<n> once it has taken the selection;
    # translucency is live from then on.
    ready=0
    for _ in $(seq 1 200); do
        if xwininfo -root -tree 2>/dev/null | grep -q '"xcompmgr"'; then
            ready=1
            break
        fi
        kill -0 "$compositor_pid" 2>/dev/null || break
        sleep 0.05
    done
    if ((!ready)); then
        echo "with-x11.sh: xcompmgr did not start" >&2
        cat "$workdir/xcompmgr.log" >&2
        exit 1
    fi
fi

# In the background, so a TERM or INT reaches the trap at once instead of after the command.
"$@" &
command_pid=$!
wait "$command_pid"
status=$?
command_pid=""
exit "$status"
