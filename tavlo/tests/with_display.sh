#!/bin/sh
# Runs a test program on a virtual display of its own (Xvfb) with the openbox window manager, so
# windows are real: they map, maximise and minimise as on a desktop. Usage: with_display.sh PROGRAM [ARGS]
export NO_AT_BRIDGE=1
# GTK keeps its settings (the file chooser's among them) in memory: no session bus here.
export GSETTINGS_BACKEND=memory
exec xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" sh -c '
  # On a busy machine openbox now and then fails to open a display that has only just come up
  # ("Failed to open the display"); without a window manager, activating and closing windows
  # fails later in a confusing way. So openbox is started again when it ends, and the tests do
  # not run at all without one. It runs in a UTF-8 locale whatever the caller has: started in the
  # C locale (a CI runner without LANG) it now and then left a window shown after its Alt+F4.
  wm=
  starts=0
  i=0
  until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; do
    if [ -z "$wm" ] || ! kill -0 "$wm" 2>/dev/null; then
      starts=$((starts + 1))
      if [ $starts -gt 5 ]; then echo "with_display.sh: openbox did not start" >&2; exit 1; fi
      LC_ALL=C.UTF-8 openbox >/dev/null 2>&1 &
      wm=$!
    fi
    i=$((i + 1))
    if [ $i -gt 600 ]; then echo "with_display.sh: no window manager after 30 s" >&2; kill "$wm" 2>/dev/null; exit 1; fi
    sleep 0.05
  done
  "$@"; rc=$?
  kill $wm 2>/dev/null
  exit $rc' sh "$@"
