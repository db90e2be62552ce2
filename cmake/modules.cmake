# One library target per module:
#   dockhand_module(<name> [FOLDER <folder under src>] [HEADERS <file.h>...] [SOURCES ...] DEPS ...)
# A module without sources is a library of headers alone.
# Targets are named dockhand_<name>; headers are included as "<folder>/<file>.h".
# A module's headers (every .h of its folder unless HEADERS names them) are
# reached through an include folder of its own that holds links to them alone,
# so a module sees the headers of the modules it declares as dependencies and
# no others.
function(dockhand_module name)
  cmake_parse_arguments(ARG "" "FOLDER" "SOURCES;DEPS;HEADERS" ${ARGN})
  if(NOT ARG_FOLDER)
    set(ARG_FOLDER ${name})
  endif()
  set(folder ${CMAKE_SOURCE_DIR}/src/${ARG_FOLDER})
  if(NOT ARG_HEADERS)
    file(GLOB ARG_HEADERS RELATIVE ${folder} CONFIGURE_DEPENDS ${folder}/*.h)
  endif()
  set(root ${CMAKE_BINARY_DIR}/include/${name})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root}/${ARG_FOLDER})
  foreach(header ${ARG_HEADERS})
    file(CREATE_LINK ${folder}/${header} ${root}/${ARG_FOLDER}/${header} SYMBOLIC)
  endforeach()

  if(ARG_SOURCES)
    add_library(dockhand_${name} STATIC ${ARG_SOURCES})
    target_include_directories(dockhand_${name} PUBLIC ${root})
    target_link_libraries(dockhand_${name} PUBLIC ${ARG_DEPS})
  else()
    # Headers alone.
    add_library(dockhand_${name} INTERFACE)
    target_include_directories(dockhand_${name} INTERFACE ${root})
    target_link_libraries(dockhand_${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# A GoogleTest executable registered with ctest: dockhand_test(<name> SOURCES ... DEPS ...).
# On Linux every test case is a ctest entry of its own. On Windows the
# executable is one entry, run through Wine (CMAKE_CROSSCOMPILING_EMULATOR):
# listing its cases would start Wine at build time.
function(dockhand_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(test_${name} ${ARG_SOURCES})
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(WIN32)
    add_test(NAME ${name} COMMAND test_${name} --gtest_color=no)
    set_tests_properties(${name} PROPERTIES TIMEOUT 300)
  else()
    gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()
