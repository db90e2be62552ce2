# Cross-compiles for 64-bit Windows with Debian's MinGW-w64.
#   cmake -S src/platform/win32 -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# The posix thread model is the one whose libstdc++ has std::thread and std::mutex.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(DOCKHAND_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${DOCKHAND_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DOCKHAND_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${DOCKHAND_MINGW_TRIPLE}-windres)

# Only the MinGW sysroot is searched for libraries, headers and packages, so
# nothing built for Linux is picked up by mistake. Header-only Linux packages
# (Boost and the like) are let in one by one by the project, never all of /usr/include.
set(CMAKE_FIND_ROOT_PATH /usr/${DOCKHAND_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained .exe: no MinGW runtime DLLs to ship next to it or to put on Wine's path.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# The Windows libraries every executable links, after its own. Set as the cache
# entry: CMake's Windows platform files would replace an _INIT value with their own list.
set(DOCKHAND_WIN32_SYSTEM_LIBS
    "-lwinspool -lgdi32 -lole32 -loleaut32 -lshell32 -liphlpapi -lwintrust -luuid -luser32 -ladvapi32 -lkernel32")
set(CMAKE_C_STANDARD_LIBRARIES "${DOCKHAND_WIN32_SYSTEM_LIBS}" CACHE STRING "Windows libraries linked into every C executable")
set(CMAKE_CXX_STANDARD_LIBRARIES "${DOCKHAND_WIN32_SYSTEM_LIBS}" CACHE STRING "Windows libraries linked into every C++ executable")

# ctest runs the test executables through Wine.
find_program(DOCKHAND_WINE NAMES wine64 wine)
if(DOCKHAND_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${DOCKHAND_WINE})
endif()
