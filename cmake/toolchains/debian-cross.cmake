# What the per-architecture toolchain files share: Debian's cross compilers
# (crossbuild-essential-<arch>) and the libraries of that architecture that
# multiarch installs beside the machine's own (libgtest-dev:<arch> and the
# like, scripts/install-deps --cross). The including file sets
# VEXO_CROSS_TRIPLET and CMAKE_SYSTEM_PROCESSOR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${VEXO_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VEXO_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${VEXO_CROSS_TRIPLET})
# Programs are the machine's; libraries, headers and CMake packages only the
# target's, so that nothing of the machine's architecture is linked in.
set(CMAKE_FIND_ROOT_PATH /usr/${VEXO_CROSS_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config reads the target's .pc files only (Debian ships no
# <triplet>-pkg-config wrapper for a foreign architecture).
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${VEXO_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
# ctest runs the built programs through qemu-user. Their dynamic loader and C
# library are the target's multiarch ones (libc6:<arch>, at the paths a box
# has them), not the cross toolchain's copy under /usr/<triplet>: with that
# one as qemu's -L root, a program that starts a thread hangs there.
find_program(VEXO_QEMU ${VEXO_QEMU_NAME}-static)
if(NOT VEXO_QEMU)
  find_program(VEXO_QEMU ${VEXO_QEMU_NAME})
endif()
if(VEXO_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VEXO_QEMU})
endif()
