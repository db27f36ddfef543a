# Cross-compiling for Linux on arm64 with Debian's cross toolchain (g++-aarch64-linux-gnu).
# The C library and libstdc++ come with the toolchain (/usr/aarch64-linux-gnu); every other
# library comes from arm64 Debian packages unpacked into OZT_ARM64_SYSROOT, which
# scripts/cross-arm64.sh prepares, so that no arm64 package is installed on the host.
# Programs built here run under qemu-user with the loader and libraries of that folder.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

if(NOT OZT_ARM64_SYSROOT)
  set(OZT_ARM64_SYSROOT "$ENV{OZT_ARM64_SYSROOT}")
endif()
if(NOT IS_DIRECTORY "${OZT_ARM64_SYSROOT}/usr/include")
  message(FATAL_ERROR "OZT_ARM64_SYSROOT (${OZT_ARM64_SYSROOT}) holds no unpacked arm64 "
                      "packages: run scripts/cross-arm64.sh")
endif()
# try_compile projects read the toolchain file again and need the folder too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES OZT_ARM64_SYSROOT)
set(OZT_ARM64_SYSROOT "${OZT_ARM64_SYSROOT}" CACHE PATH "unpacked arm64 packages")

set(CMAKE_FIND_ROOT_PATH "${OZT_ARM64_SYSROOT}" /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The native compiler searches these folders by itself; the cross one does not know them.
set(_ozt_inc "-isystem ${OZT_ARM64_SYSROOT}/usr/include/aarch64-linux-gnu -isystem ${OZT_ARM64_SYSROOT}/usr/include")
set(CMAKE_C_FLAGS_INIT "${_ozt_inc}")
set(CMAKE_CXX_FLAGS_INIT "${_ozt_inc}")
# Unpacked libraries need each other at link time (libcurl needs libnghttp2, ...).
set(_ozt_link "-L${OZT_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu")
foreach(dir usr/lib/aarch64-linux-gnu lib/aarch64-linux-gnu)
  string(APPEND _ozt_link " -Wl,-rpath-link,${OZT_ARM64_SYSROOT}/${dir}")
endforeach()
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_ozt_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_ozt_link}")

set(ENV{PKG_CONFIG_SYSROOT_DIR} "${OZT_ARM64_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
    "${OZT_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${OZT_ARM64_SYSROOT}/usr/share/pkgconfig")

# Test discovery and ctest run the arm64 programs through qemu-user and the sysroot's
# loader (not qemu's -L, which also redirects absolute paths such as "/" into the sysroot).
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 "${OZT_ARM64_SYSROOT}/lib/ld-linux-aarch64.so.1"
    --library-path "${OZT_ARM64_SYSROOT}/lib/aarch64-linux-gnu:${OZT_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu")
