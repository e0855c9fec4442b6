# Cross-build for Windows x86-64 with Debian's mingw-w64 (POSIX threads flavour):
#   cmake -S . -B build-win -G Ninja --toolchain cmake/toolchains/mingw-w64.cmake
# The programs are linked statically (libgcc, libstdc++, winpthread and the libraries), so an
# .exe runs without any DLL beside it. Test programs run under Wine (ctest, and gtest discovery)
# with a Wine prefix of their own inside the build folder.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Wine's loader is in its package's library folder, not on PATH. The prefix is made by the
# first configure (cmake/windows/Wine.cmake).
set(EMBERTIDE_WINE /usr/lib/wine/wine64 CACHE FILEPATH "Wine's 64-bit loader, which runs the Windows tests")
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env WINEPREFIX=${CMAKE_BINARY_DIR}/wine WINEDEBUG=-all ${EMBERTIDE_WINE})
