# Cross-compiling bm.exe for 64-bit Windows with Debian's mingw-w64 (the POSIX-threads
# flavour, which std::thread and std::mutex need). Native builds on Windows (MSYS2's
# mingw-w64 toolchain) need no toolchain file.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(BM_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${BM_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BM_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${BM_MINGW_PREFIX}-windres)

# Headers and libraries come from the mingw-w64 sysroot only, never from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${BM_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
