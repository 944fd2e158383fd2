# The Linux FMU adapters for any x86-64 Linux of glibc 2.31 or later: this machine's g++ with
# the C library of a Debian 11 root (scripts/debian-root.sh bullseye) as the sysroot. The C++
# headers and the static libstdc++/libgcc are the compiler's own; the C headers, the startup
# files and libc are Debian 11's, so every versioned symbol the adapters take from libc is one
# that glibc 2.31 has.
#   cmake -S . -B build/native/linux-adapters --toolchain cmake/toolchain-linux-glibc231.cmake
#         -DBRENVIK_LINUX_ROOT=<the root> -DBRENVIK_ADAPTERS_ONLY=ON
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
if(NOT BRENVIK_LINUX_ROOT)
  set(BRENVIK_LINUX_ROOT "$ENV{BRENVIK_LINUX_ROOT}")
endif()
if(NOT EXISTS "${BRENVIK_LINUX_ROOT}/usr/include/stdio.h")
  message(FATAL_ERROR "BRENVIK_LINUX_ROOT=${BRENVIK_LINUX_ROOT}: no Debian 11 root with libc6-dev "
                      "(make one with scripts/debian-root.sh bullseye)")
endif()
# try_compile projects see the variable too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BRENVIK_LINUX_ROOT)
set(ENV{BRENVIK_LINUX_ROOT} "${BRENVIK_LINUX_ROOT}")

set(CMAKE_C_COMPILER gcc-12)
set(CMAKE_CXX_COMPILER g++-12)
set(CMAKE_SYSROOT "${BRENVIK_LINUX_ROOT}")
# With a sysroot g++ looks for its C++ headers inside it; they are the compiler's, outside.
execute_process(COMMAND g++-12 -dumpversion OUTPUT_VARIABLE _gxx OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX MATCH "^[0-9]+" _gxx "${_gxx}")
set(CMAKE_CXX_FLAGS_INIT "-isystem /usr/include/c++/${_gxx} -isystem /usr/include/x86_64-linux-gnu/c++/${_gxx} -isystem /usr/include/c++/${_gxx}/backward")

set(CMAKE_FIND_ROOT_PATH "${BRENVIK_LINUX_ROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${BRENVIK_LINUX_ROOT}")
set(ENV{PKG_CONFIG_LIBDIR} "${BRENVIK_LINUX_ROOT}/usr/lib/x86_64-linux-gnu/pkgconfig:${BRENVIK_LINUX_ROOT}/usr/share/pkgconfig")
# g++ also searches its own installation's multiarch folder (this machine's /usr/lib/x86_64-linux-gnu)
# for the startup files and libraries, ahead of the sysroot: the root's folders come first,
# and the libraries that the root's libraries need are the root's too.
set(_libs "${BRENVIK_LINUX_ROOT}/usr/lib/x86_64-linux-gnu")
set(_link "-B${_libs} -L${_libs} -L${BRENVIK_LINUX_ROOT}/lib/x86_64-linux-gnu -Wl,-rpath-link,${BRENVIK_LINUX_ROOT}/lib/x86_64-linux-gnu:${_libs}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_link}")
