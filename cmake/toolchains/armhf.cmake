# 32-bit ARM with hardware floating point (Debian armhf):
# cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake
# (The top CMakeLists.txt gives every 32-bit build a 64-bit time_t and off_t.)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(VEXO_CROSS_TRIPLET arm-linux-gnueabihf)
set(VEXO_QEMU_NAME qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
