# CMake toolchain for building the Mac programs on Linux: zig's clang compiles and links Mach-O,
# with the Mac's C library headers, stubs of libSystem, and its own libc++ linked into the
# program. Set TOVRA_MAC_ARCH (arm64 or x86_64) and TOVRA_MAC_ROOT: the folder that stands for
# the Mac's /usr/local (lib/ with RE2 built for that architecture, include/ with RE2's headers
# and links to the header-only libraries the project uses). Nothing from the build machine's
# /usr/include or /usr/lib reaches the Mac build.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 20)  # Darwin 20 is macOS 11, the first to run on arm64
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TOVRA_MAC_ARCH TOVRA_MAC_ROOT)

if(TOVRA_MAC_ARCH STREQUAL "arm64")
  set(tovra_zig_arch aarch64)
elseif(TOVRA_MAC_ARCH STREQUAL "x86_64")
  set(tovra_zig_arch x86_64)
else()
  message(FATAL_ERROR "TOVRA_MAC_ARCH must be arm64 or x86_64, not '${TOVRA_MAC_ARCH}'")
endif()
set(CMAKE_SYSTEM_PROCESSOR ${TOVRA_MAC_ARCH})

set(CMAKE_C_COMPILER ${CMAKE_CURRENT_LIST_DIR}/zig-cc)
set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/zig-c++)
set(CMAKE_C_COMPILER_TARGET ${tovra_zig_arch}-macos.11.0-none)
set(CMAKE_CXX_COMPILER_TARGET ${tovra_zig_arch}-macos.11.0-none)
set(CMAKE_AR ${CMAKE_CURRENT_LIST_DIR}/zig-ar CACHE FILEPATH "archiver")
set(CMAKE_RANLIB ${CMAKE_CURRENT_LIST_DIR}/zig-ranlib CACHE FILEPATH "archive indexer")

# Libraries, headers and pkg-config files come from the Mac's folder only; programs from here.
set(CMAKE_FIND_ROOT_PATH ${TOVRA_MAC_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} ${TOVRA_MAC_ROOT}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
# Headers a Linux build takes from /usr/include (the header-only libraries) are linked into the
# Mac folder's include/ one by one, and found there without naming them.
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES ${TOVRA_MAC_ROOT}/include)
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${TOVRA_MAC_ROOT}/include)
