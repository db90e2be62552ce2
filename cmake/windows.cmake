# The Windows build: the same module helpers as cmake/modules.cmake, made for a
# project whose top is src/platform/win32 rather than the repository root, plus
# GoogleTest built from source and Linux header-only libraries let in one by one.
# Included by src/platform/win32/CMakeLists.txt when that folder is the top project.

get_filename_component(DOCKHAND_ROOT ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)

set(CMAKE_CXX_STANDARD 23)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

# Debian ships no MinGW GoogleTest: build it from the googletest source package.
# Added before the warning flags below, which are for our code only.
set(DOCKHAND_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest source tree")
if(NOT EXISTS ${DOCKHAND_GOOGLETEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "no GoogleTest source in ${DOCKHAND_GOOGLETEST_SOURCE}: run scripts/install-deps.sh")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(${DOCKHAND_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

add_compile_options(-Wall -Wextra -Wpedantic -Werror)
# GCC 12 for MinGW defines type_info::operator== inline in C++23 (make_shared and
# the like emit it), while the static libstdc++ also defines it in tinfo.o, which
# exception handling pulls in: the same function twice, so the linker may keep either.
add_link_options(-Wl,--allow-multiple-definition)
# Wide-character Win32 calls by default, no min/max macros, Windows 10 API level.
add_compile_definitions(UNICODE _UNICODE NOMINMAX _WIN32_WINNT=0x0A00 WINVER=0x0A00)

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
add_library(dockhand_boost_headers INTERFACE)
add_library(Boost::headers ALIAS dockhand_boost_headers)

# Debian's libfmt is a Linux archive; on Windows fmt is used header-only.
add_library(dockhand_fmt_headers INTERFACE)
dockhand_system_headers(fmt_dirs fmt)
target_include_directories(dockhand_fmt_headers SYSTEM INTERFACE ${fmt_dirs})
target_compile_definitions(dockhand_fmt_headers INTERFACE FMT_HEADER_ONLY=1)
add_library(fmt::fmt ALIAS dockhand_fmt_headers)
add_library(fmt::fmt-header-only ALIAS dockhand_fmt_headers)
# A module's find_package(fmt) finds the target above.
set(DOCKHAND_FIND_SHIMS ${CMAKE_BINARY_DIR}/find-shims)
file(WRITE ${DOCKHAND_FIND_SHIMS}/fmt/fmt-config.cmake "# fmt::fmt is made by cmake/windows.cmake\n")
file(WRITE ${DOCKHAND_FIND_SHIMS}/fmt/fmt-config-version.cmake
     "set(PACKAGE_VERSION 9.1.0)\nset(PACKAGE_VERSION_COMPATIBLE TRUE)\n")
set(fmt_DIR ${DOCKHAND_FIND_SHIMS}/fmt CACHE PATH "" FORCE)

# dockhand_module(<name> SOURCES ... DEPS ...): target dockhand_<name>, headers
# included as "<name>/<file>.h" from src/.
function(dockhand_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(dockhand_${name} STATIC ${ARG_SOURCES})
  target_include_directories(dockhand_${name} PUBLIC ${DOCKHAND_ROOT}/src)
  target_link_libraries(dockhand_${name} PUBLIC ${ARG_DEPS})
endfunction()

# dockhand_test(<name> SOURCES ... DEPS ...): test_<name>.exe, registered with
# ctest as <name> and run through Wine (CMAKE_CROSSCOMPILING_EMULATOR). One ctest
# entry per executable: listing gtest cases would start Wine at build time.
function(dockhand_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(test_${name} ${ARG_SOURCES})
  target_include_directories(test_${name} PRIVATE ${DOCKHAND_ROOT}/tests)
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND test_${name} --gtest_color=no)
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
endfunction()
