# Sourced by the scripts that start Wine (scripts/install-deps.sh, the test
# prefix maker): sets what the Wine process needs on this machine, and waits
# for Wine the way the editor does (pluginhost/wineenv.cpp,
# pluginhost/psfilterhost.cpp).
#
# On a kernel that runs no 32-bit programs, Wine's 32-bit loader runs in
# qemu's user-mode emulator (a binfmt_misc registration hands it to
# qemu-i386). qemu then maps the guest's memory wherever the host has room,
# and Wine's fixed mappings (the shared user data at 0x7ffe0000) can be taken
# before Wine asks for them: Wine stops at once with "failed to map the
# shared user data". qemu reads QEMU_RESERVED_VA from its environment and then
# reserves the guest's whole 32-bit address space up front, which keeps those
# addresses free. Whether qemu runs the loader cannot always be seen (a chroot
# or container sees none of the host's registrations, and a registration may
# name a wrapper of any name), and only qemu reads the variable: it is set
# unless the caller set it.

# The program an enabled binfmt_misc registration hands 32-bit x86 ELF
# programs to (printed), such as /usr/bin/qemu-i386; fails when none does.
lf_32bit_runner() {
  local dir=/proc/sys/fs/binfmt_misc f
  [ "$(head -n1 "$dir/status" 2>/dev/null)" = enabled ] || return 1
  for f in "$dir"/*; do
    case ${f##*/} in status | register) continue ;; esac
    [ "$(head -n1 "$f" 2>/dev/null)" = enabled ] || continue
    # A 32-bit little-endian ELF header whose machine (bytes 18, 19) is i386.
    if grep -q '^magic 7f454c460101.\{24\}0300' "$f"; then
      sed -n 's/^interpreter //p' "$f"
      return 0
    fi
  done
  return 1
}

# The processes (ids, one a line) that run with WINEPREFIX=$1 in their
# environment: the Wine loader, wineserver, wineboot and the services Wine
# starts for the prefix. Only those still running once the list is made:
# the programs that make it (started by a caller that exported WINEPREFIX)
# carry the variable too.
lf_wine_pids() {
  local found pid
  # One grep reads every environment (another user's, or that of a process
  # that just ended, cannot be read: it is none of ours).
  found=$(grep -lzxF "WINEPREFIX=$1" /proc/[0-9]*/environ 2>/dev/null)
  for pid in $found; do
    pid=${pid#/proc/}
    pid=${pid%/environ}
    [ -e "/proc/$pid" ] && echo "$pid"
  done
  return 0
}

# Processor time (clock ticks) used so far by the Wine processes of prefix
# $1 (lf_wine_pids).
lf_wine_ticks() {
  local total=0 pid stat rest
  for pid in $(lf_wine_pids "$1"); do
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    rest=${stat##*) }  # fields from the third on: the name may hold blanks
    # shellcheck disable=SC2086
    set -- $rest
    total=$((total + ${12:-0} + ${13:-0}))
  done
  echo "$total"
}

# Waits for process $1, a Wine start in prefix $2, for as long as it runs and
# the prefix's Wine processes keep using processor time: a start under
# emulation on a loaded machine takes many minutes, and is no fault. Gives up
# (ends it, fails, and says why) once they have used none for $3 seconds
# (default 180), and says why in LF_WAIT_WHY. Says on standard error every
# minute that it still waits. Succeeds when the process ended with status 0.
LF_WAIT_WHY=
lf_wait_while_busy() {
  local pid=$1 prefix=$2 idle_limit=${3:-180}
  local start last_busy now ticks seen=-1 next_note _
  LF_WAIT_WHY=
  start=$(date +%s)
  last_busy=$start
  next_note=$((start + 60))
  while kill -0 "$pid" 2>/dev/null; do
    # A sample every 2 s; a process that ends is seen at once.
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      sleep 0.2
      kill -0 "$pid" 2>/dev/null || break
    done
    now=$(date +%s)
    ticks=$(lf_wine_ticks "$prefix")
    # A process that ended takes its ticks with it: any change is work.
    if [ "$ticks" != "$seen" ]; then
      seen=$ticks
      last_busy=$now
    fi
    if [ $((now - last_busy)) -ge "$idle_limit" ]; then
      LF_WAIT_WHY="Wine ran for $((now - start)) s and then used no processor time for $((now - last_busy)) s"
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
      return 124
    fi
    if [ "$now" -ge "$next_note" ]; then
      echo "wine: still working after $((now - start)) s ($((ticks / $(getconf CLK_TCK))) s of processor time)" >&2
      next_note=$((now + 60))
    fi
  done
  wait "$pid"
}

# Ends the Wine session of prefix $1: its wineserver and every process of
# the prefix, which hold the output of whoever started them (a test's output
# stays open to CTest as long as one runs). The wineserver ends its clients
# itself; a process it did not end (one that lost its server) is ended by
# its id. Fails, listing them on standard error, when some are still there.
lf_end_wine_session() {
  local pids _
  WINEPREFIX=$1 wineserver -k 2>/dev/null || true
  for _ in $(seq 50); do
    pids=$(lf_wine_pids "$1")
    [ -z "$pids" ] && return 0
    sleep 0.2
  done
  # shellcheck disable=SC2086
  kill -KILL $pids 2>/dev/null
  sleep 1
  pids=$(lf_wine_pids "$1")
  [ -z "$pids" ] && return 0
  # shellcheck disable=SC2086
  ps -o pid=,args= -p "$(echo $pids | tr ' ' ,)" >&2
  return 1
}

# How a process ended, from the status `wait` gave: "exit code 1",
# "signal 9" (the words the editor uses).
lf_how_ended() {
  if [ "$1" -gt 128 ]; then echo "signal $(($1 - 128))"; else echo "exit code $1"; fi
}

# Whether Wine starts a 32-bit Windows program (its command interpreter) in
# a new prefix at $1, which the 64-bit loader makes (it runs natively even
# where the 32-bit one is emulated). A start is given up once Wine uses no
# processor time for $2 seconds (lf_wait_while_busy). Exports the prefix and
# Wine's settings; Wine's own output goes to standard output and error.
# Fails with what was seen in LF_WAIT_WHY, with status 1 where that shows a
# fault (the prefix not made, a start that ended with an exit code or
# another signal, or stalled), and 2 where every start was ended by SIGKILL.
#
# While Wine sets up a prefix's session (more so while another Wine start
# runs on the machine), the prefix's wineserver can end a program started
# in it meanwhile with SIGKILL; the same program may start a moment later.
# A program that ends without success is therefore started once more
# before the answer is no; one that stalled is not (that took minutes
# already). A program ended so says nothing about whether Wine runs
# 32-bit programs: where every start ended so, that is not known.
lf_wine_starts_32bit() {
  local wine64 status start _ seen='' killed=true
  wine64=$(command -v wine64 || echo /usr/lib/wine/wine64)
  export WINEPREFIX="$1" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  start=$(date +%s)
  "$wine64" wineboot -i &
  lf_wait_while_busy $! "$WINEPREFIX" "${2:-}" && status=0 || status=$?
  if [ "$status" -ne 0 ]; then
    [ -n "$LF_WAIT_WHY" ] || LF_WAIT_WHY="making the prefix ended after $(($(date +%s) - start)) s ($(lf_how_ended "$status"))"
    return 1
  fi
  for _ in 1 2; do
    wineserver -w || true
    start=$(date +%s)
    wine 'C:\windows\syswow64\cmd.exe' /c exit 0 &
    lf_wait_while_busy $! "$WINEPREFIX" "${2:-}" && return 0 || status=$?
    [ -n "$LF_WAIT_WHY" ] && return 1
    [ "$status" -eq $((128 + 9)) ] || killed=false
    seen="$seen${seen:+, and on a second start }after $(($(date +%s) - start)) s ($(lf_how_ended "$status"))"
  done
  LF_WAIT_WHY="the 32-bit command interpreter ended $seen"
  $killed && return 2
  return 1
}

# The install step's check: whether Wine starts a 32-bit Windows program
# (lf_wine_starts_32bit in a new prefix in the folder $1, its output in
# $1/log, what was seen in $1/seen; $2 as there). Says on standard output
# what the user must know: nothing where it starts; a note where that could
# not be confirmed (every start was ended by SIGKILL while Wine set up its
# session, which is no sign of a fault); a warning where what was seen shows
# one, or Wine's 32-bit loader ($LF_WINE32_LOADER, by default
# /usr/lib/wine/wine) does not start at all. Answers as
# lf_wine_starts_32bit.
lf_check_wine_32bit() {
  local status why runner
  (lf_wine_starts_32bit "$1/prefix" "${2:-}" || { status=$?; echo "$LF_WAIT_WHY" >"$1/seen"; exit $status; }) \
    >"$1/log" 2>&1 </dev/null && return 0 || status=$?
  if ! "${LF_WINE32_LOADER:-/usr/lib/wine/wine}" --version >/dev/null 2>&1; then
    echo "install-deps: warning: this machine cannot run 32-bit programs (Wine's loader did not start, not even under qemu-i386); filter plug-ins will not run."
  elif [ "$status" -eq 2 ]; then
    echo "install-deps: note: whether Wine starts a 32-bit Windows program here could not be confirmed: $(cat "$1/seen"): ended the way Wine ends a program started while it sets up its session (more so while another Wine start runs). That is no sign that filter plug-ins cannot run; where one does not start, a filter run will say why."
  else
    # What was seen, as the editor says it when a filter's helper does not
    # start: a start that failed here can still come right in the editor.
    why="Wine did not start a 32-bit Windows program here: $(cat "$1/seen")."
    if runner=$(lf_32bit_runner); then
      why="$why This machine runs 32-bit programs (Wine's among them) through $runner (QEMU_RESERVED_VA=${QEMU_RESERVED_VA:-unset})."
    else
      why="$why Check that Wine can run 32-bit Windows programs (packages wine32 and wine)."
    fi
    echo "install-deps: warning: $why Where filter plug-ins do not start, a filter run says why. Wine said:"
    (grep -v '^$' "$1/log" || true) | tail -n 5 | sed 's/^/  /'
  fi
  return "$status"
}

if [ -z "${QEMU_RESERVED_VA:-}" ]; then
  export QEMU_RESERVED_VA=0xf7000000
fi
