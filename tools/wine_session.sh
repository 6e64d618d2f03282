# A private X display and Wine prefix for running the Windows test programs.
# Sourced by test.sh, tools/rerun.sh and bench.sh: start_wine_session, then
# stop_wine_session when done. Sessions of other prefixes may run at once.

start_wine_session() {
  local root=$1
  mkdir -p "$root"
  export WINEPREFIX="$root/wine-prefix" WINEARCH=win64 WINEDEBUG=-all
  # No Mono or Gecko installers, no desktop menu entries.
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

  # Xvfb picks a free display itself and writes its number to the given file.
  local display_file="$root/xvfb-display"
  rm -f "$display_file"
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$display_file" >"$root/xvfb.log" 2>&1 &
  XVFB_PID=$!
  local waited=0
  until [ -s "$display_file" ]; do
    kill -0 "$XVFB_PID" 2>/dev/null || { echo "Xvfb did not start:"; cat "$root/xvfb.log"; return 1; }
    sleep 0.1
    waited=$((waited + 1))
    [ $waited -lt 300 ] || { echo "Xvfb gave no display"; return 1; }
  done
  export DISPLAY=":$(tr -d '[:space:]' <"$display_file")"

  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "Creating the Wine prefix $WINEPREFIX"
    wine wineboot --init >"$root/wineboot.log" 2>&1
    wineserver --wait
  fi
  # One wineserver for the whole run, so that each test program starts quickly.
  wineserver --persistent || {
    echo "A wineserver already runs for $WINEPREFIX (another test or benchmark run?);"
    echo "let it finish, or stop it: WINEPREFIX=$WINEPREFIX wineserver -k"
    return 1
  }
  WINE_SESSION_OURS=1
  # Wine starts its background processes (services, devices, the desktop) on
  # demand, and they inherit the output of the program that needed them; were
  # that program a test, CTest would wait for them until its time-out. Start
  # them here instead, with output to logs, and keep them up for the whole run.
  # "pause" waits for input from a pipe that nobody ever writes to.
  rm -f "$root/keepalive"
  mkfifo "$root/keepalive"
  wine cmd /c pause <>"$root/keepalive" >"$root/wine-services.log" 2>&1 &
  wine explorer.exe /desktop >"$root/wine-desktop.log" 2>&1 &
  local tries=0
  until wine cmd /c exit 0 >/dev/null 2>&1 </dev/null && desktop_runs; do
    tries=$((tries + 1))
    [ $tries -lt 20 ] || { echo "Wine does not start"; return 1; }
    sleep 0.5
  done
}

# Whether the desktop of this session's prefix runs; another session's may too.
desktop_runs() {
  local pid
  for pid in $(pgrep -f 'explorer.exe /desktop'); do
    tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" && return 0
  done
  return 1
}

stop_wine_session() {
  # Only a wineserver that this session started; another run's stays up.
  [ -n "${WINE_SESSION_OURS:-}" ] && wineserver --kill 2>/dev/null || true
  [ -n "${XVFB_PID:-}" ] && kill "$XVFB_PID" 2>/dev/null && wait "$XVFB_PID" 2>/dev/null || true
}
