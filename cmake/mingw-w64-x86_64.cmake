# Cross build of devip for 64-bit Windows with Debian's MinGW-w64, POSIX
# thread model (std::thread and std::mutex need it). Executables are linked
# statically, so they run without any MinGW DLL beside them.
#
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(DEVIP_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${DEVIP_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DEVIP_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${DEVIP_MINGW_TRIPLE}-windres)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# Libraries and headers come from the MinGW sysroot only; programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${DEVIP_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The sysroot has import libraries too; a static build takes the archives.
set(ZLIB_USE_STATIC_LIBS ON)

# Header-only libraries that the sysroot lacks are taken from here, each on
# its own (cmake/host-headers.cmake), never the whole folder.
set(DEVIP_HOST_HEADER_DIR /usr/include)
set(DEVIP_GTEST_SOURCE_DIR /usr/src/googletest)

# Test executables run under Wine where it is installed.
find_program(DEVIP_WINE wine)
if(DEVIP_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${DEVIP_WINE})
endif()
