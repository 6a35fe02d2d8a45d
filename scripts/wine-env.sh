# Sourced by the scripts that start Wine (scripts/install-deps.sh, the test
# prefix maker): sets what the Wine process needs on this machine.
#
# On a kernel that runs no 32-bit programs, Wine's 32-bit loader runs in
# qemu's user-mode emulator (a binfmt_misc registration hands it to
# qemu-i386). qemu then maps the guest's memory wherever the host has room,
# and Wine's fixed mappings (the shared user data at 0x7ffe0000) can be taken
# before Wine asks for them: Wine stops at once with "failed to map the
# shared user data". qemu reads QEMU_RESERVED_VA from its environment and then
# reserves the guest's whole 32-bit address space up front, which keeps those
# addresses free. The editor does the same (pluginhost/wineenv.cpp). A value
# the caller set is left alone; a kernel that runs 32-bit programs itself
# needs nothing. Where binfmt_misc is not mounted (a chroot or container sees
# none of the host's registrations, yet the kernel still hands 32-bit
# programs to qemu by them) the reservation is made as well: only qemu reads
# the variable.

# True when an enabled binfmt_misc registration hands 32-bit ELF programs to
# qemu-i386.
lf_32bit_programs_run_under_qemu() {
  local dir=/proc/sys/fs/binfmt_misc f
  [ "$(head -n1 "$dir/status" 2>/dev/null)" = enabled ] || return 1
  for f in "$dir"/*; do
    case ${f##*/} in status | register) continue ;; esac
    [ "$(head -n1 "$f" 2>/dev/null)" = enabled ] || continue
    grep -q '^interpreter .*/qemu-i386[^/]*$' "$f" && grep -q '^magic 7f454c460101' "$f" && return 0
  done
  return 1
}

if [ -z "${QEMU_RESERVED_VA:-}" ] &&
  { [ ! -e /proc/sys/fs/binfmt_misc/status ] || lf_32bit_programs_run_under_qemu; }; then
  export QEMU_RESERVED_VA=0xf7000000
fi
