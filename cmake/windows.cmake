# The Windows build's setup, included by the top-level project under the
# MinGW-w64 toolchain (cmake/mingw-w64.cmake):
# - the prefix of static libraries built from Debian's source packages by
#   scripts/build-windows-deps.sh (MuPDF, curl, libarchive, OpenSSL, nghttp2, lz4),
# - GoogleTest built from Debian's source,
# - Linux header-only packages (Boost, RapidJSON, fmt) let in one by one,
# - the Windows compile and link settings.

set(DOCKHAND_WINDOWS_PREFIX "" CACHE PATH "prefix printed by scripts/build-windows-deps.sh")
if(NOT IS_DIRECTORY "${DOCKHAND_WINDOWS_PREFIX}/lib")
  message(FATAL_ERROR "DOCKHAND_WINDOWS_PREFIX must name the prefix that scripts/build-windows-deps.sh prints")
endif()
# First, so that its static archives win over the MinGW sysroot's import libraries.
list(PREPEND CMAKE_FIND_ROOT_PATH ${DOCKHAND_WINDOWS_PREFIX})
list(APPEND CMAKE_PREFIX_PATH ${DOCKHAND_WINDOWS_PREFIX})
# pkg-config sees the prefix's .pc files only, never the Linux ones.
set(ENV{PKG_CONFIG_LIBDIR} ${DOCKHAND_WINDOWS_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
# The static archives, never an import library of a DLL.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS ON)

# Debian ships no MinGW GoogleTest: build it from the googletest source package.
set(DOCKHAND_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest source tree")
if(NOT EXISTS ${DOCKHAND_GOOGLETEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "no GoogleTest source in ${DOCKHAND_GOOGLETEST_SOURCE}: run scripts/install-deps.sh")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(${DOCKHAND_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

# GCC 12 for MinGW defines type_info::operator== inline in C++23 (make_shared and
# the like emit it), while the static libstdc++ also defines it in tinfo.o, which
# exception handling pulls in: the same function twice, so the linker may keep either.
add_link_options(-Wl,--allow-multiple-definition)
# Wide-character Win32 calls by default, no min/max macros, Windows 10 API level.
add_compile_definitions(UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0A00 WINVER=0x0A00)

# Linux header-only libraries, each through a folder that holds nothing but a
# link to it, so that -isystem never opens the whole of /usr/include. Boost and
# RapidJSON are seen by every target, as /usr/include makes them on Linux.
set(DOCKHAND_SYSTEM_HEADERS ${CMAKE_BINARY_DIR}/system-headers)
function(dockhand_system_headers out)
  set(dirs)
  foreach(dir ${ARGN})
    if(NOT EXISTS /usr/include/${dir})
      message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/install-deps.sh")
    endif()
    file(MAKE_DIRECTORY ${DOCKHAND_SYSTEM_HEADERS}/${dir})
    if(NOT IS_SYMLINK ${DOCKHAND_SYSTEM_HEADERS}/${dir}/${dir})
      file(CREATE_LINK /usr/include/${dir} ${DOCKHAND_SYSTEM_HEADERS}/${dir}/${dir} SYMBOLIC)
    endif()
    list(APPEND dirs ${DOCKHAND_SYSTEM_HEADERS}/${dir})
  endforeach()
  set(${out} ${dirs} PARENT_SCOPE)
endfunction()

dockhand_system_headers(header_dirs boost rapidjson)
include_directories(SYSTEM ${header_dirs})

# Boost is header-only here (Asio, Beast, Stacktrace); Asio needs Winsock.
add_library(dockhand_boost_headers INTERFACE)
target_link_libraries(dockhand_boost_headers INTERFACE ws2_32 mswsock)
add_library(Boost::boost ALIAS dockhand_boost_headers)
add_library(Boost::headers ALIAS dockhand_boost_headers)
set(Boost_FOUND TRUE)
set(Boost_VERSION 1.81.0)

# Debian's libfmt is a Linux archive; on Windows fmt is used header-only.
add_library(dockhand_fmt_headers INTERFACE)
dockhand_system_headers(fmt_dirs fmt)
target_include_directories(dockhand_fmt_headers SYSTEM INTERFACE ${fmt_dirs})
target_compile_definitions(dockhand_fmt_headers INTERFACE FMT_HEADER_ONLY=1)
add_library(fmt::fmt ALIAS dockhand_fmt_headers)
add_library(fmt::fmt-header-only ALIAS dockhand_fmt_headers)
# A module's find_package(fmt) and find_package(Boost) find the targets above.
set(DOCKHAND_FIND_SHIMS ${CMAKE_BINARY_DIR}/find-shims)
file(WRITE ${DOCKHAND_FIND_SHIMS}/fmt/fmt-config.cmake "# fmt::fmt is made by cmake/windows.cmake\n")
file(WRITE ${DOCKHAND_FIND_SHIMS}/fmt/fmt-config-version.cmake
     "set(PACKAGE_VERSION 9.1.0)\nset(PACKAGE_VERSION_COMPATIBLE TRUE)\n")
set(fmt_DIR ${DOCKHAND_FIND_SHIMS}/fmt CACHE PATH "" FORCE)
file(WRITE ${DOCKHAND_FIND_SHIMS}/boost/BoostConfig.cmake "# Boost::boost is made by cmake/windows.cmake\n")
file(WRITE ${DOCKHAND_FIND_SHIMS}/boost/BoostConfig-version.cmake
     "set(PACKAGE_VERSION 1.81.0)\nset(PACKAGE_VERSION_COMPATIBLE TRUE)\nset(PACKAGE_VERSION_EXACT TRUE)\n")
set(Boost_DIR ${DOCKHAND_FIND_SHIMS}/boost CACHE PATH "" FORCE)
