#!/bin/sh
# Runs a test program on a virtual display of its own (Xvfb) with the openbox window manager, so
# windows are real: they map, maximise and minimise as on a desktop. Usage: with_display.sh PROGRAM [ARGS]
export NO_AT_BRIDGE=1
# GTK keeps its settings (the file chooser's among them) in memory: no session bus here.
export GSETTINGS_BACKEND=memory
exec xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" sh -c '
  openbox >/dev/null 2>&1 &
  wm=$!
  i=0
  until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; do
    i=$((i + 1)); [ $i -gt 200 ] && break; sleep 0.05
  done
  "$@"; rc=$?
  kill $wm 2>/dev/null
  exit $rc' sh "$@"
