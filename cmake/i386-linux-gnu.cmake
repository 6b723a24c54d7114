# Toolchain for the 32-bit x86 library on an x86-64 host (gcc-multilib).
# x87 floating point is GCC's default for -m32: intermediates keep
# extended precision.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(TBSM_GSL_RUNTIME_DIR /usr/lib/i386-linux-gnu CACHE PATH "32-bit GSL runtime")

# Kernels built without IA-32 emulation cannot exec i386 binaries; tests and
# hosts then run under qemu's user-mode emulator, whose x87 is a full 80-bit
# software implementation.
execute_process(COMMAND /lib/ld-linux.so.2 --version
  RESULT_VARIABLE _tbsm_native_i386 OUTPUT_QUIET ERROR_QUIET)
if(NOT _tbsm_native_i386 EQUAL 0)
  find_program(TBSM_QEMU_I386 qemu-i386 REQUIRED)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TBSM_QEMU_I386})
endif()
