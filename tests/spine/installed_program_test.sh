#!/usr/bin/env bash
# Installs the program folder into a fresh temporary prefix and starts the
# installed executable from there in its default mode (server, INI files):
# it must find every library of its own beside it and close cleanly.
set -euo pipefail
build_dir="$1"
# Named as the tests name their temporary folders (qp-<tag>-<pid>-XXXXXX), so
# a later test removes it when a time limit killed this one.
work=$(mktemp -d "${TMPDIR:-/tmp}/qp-installed-$$-XXXXXX")
trap 'rm -rf "$work"' EXIT
cmake --install "$build_dir" --prefix "$work/prog" >/dev/null
# The car list's event icon is shipped: a PNG of 510 x 510 (drawn 16 x 16).
icon="$work/prog/utilities/dep/status_alarm.png"
[ "$(od -An -tx1 -j12 -N12 "$icon" 2>/dev/null | tr -d ' \n')" = "49484452000001fe000001fe" ] \
  || { echo "no 510 x 510 PNG event icon at utilities/dep/status_alarm.png"; exit 1; }
# The language files are shipped; the installed program starts in the one
# its settings name (its opening line in the operation log is in Chinese).
[ -f "$work/prog/config/lang/zh-CN.lang" ] || { echo "no config/lang/zh-CN.lang"; exit 1; }
sed -i 's/^;LangFile=$/LangFile=zh-CN.lang/' "$work/prog/config/AppConfig.ini"
grep -q '^LangFile=zh-CN.lang' "$work/prog/config/AppConfig.ini" || { echo "no LangFile line to set"; exit 1; }
export QP_DATA_ROOT="$work/data"
export HOME="$work/home"
export XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
export QT_QPA_PLATFORM=offscreen
export QP_EXIT_AFTER_START_MS=1500
unset LD_LIBRARY_PATH
"$work/prog/QuorvelPlayer" >"$work/out.log" 2>&1 || { cat "$work/out.log"; echo "installed program failed"; exit 1; }
grep -q "\[Server\]: " "$QP_DATA_ROOT"/log/*.log || { echo "no operation log line"; exit 1; }
grep -q "\[Server\]: 程序已打开" "$QP_DATA_ROOT"/log/*.log || { cat "$QP_DATA_ROOT"/log/*.log; echo "not started in Chinese"; exit 1; }
echo "installed program started and closed"
