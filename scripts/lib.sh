# Shared by the build, test and bench scripts: where things are, and how to
# run a 32-bit program.  Source it; it defines
#   root    the repository
#   build   the folder of the build trees (TBSM_BUILD, default build/)
#   py      the interpreter every Python step runs under
#   run32   the prefix that runs an i386 program: empty where the kernel
#           executes i386 natively, qemu-i386 where it cannot (no IA-32
#           emulation, as on this project's machines)
#   only64  1 when TBSM_ONLY_64=1 asks to leave the 32-bit library out
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TBSM_BUILD:-$root/build}
case $build in /*) ;; *) build=$PWD/$build ;; esac
py=/usr/bin/python3
run32=()
/lib/ld-linux.so.2 --version >/dev/null 2>&1 || run32=(qemu-i386)
only64=${TBSM_ONLY_64:-0}
