# One library target per module: dockhand_module(<name> SOURCES ... DEPS ...).
# Targets are named dockhand_<name>; headers are included as "<name>/<file>.h".
function(dockhand_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(dockhand_${name} STATIC ${ARG_SOURCES})
  target_include_directories(dockhand_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(dockhand_${name} PUBLIC ${ARG_DEPS})
endfunction()

# A GoogleTest executable registered with ctest: dockhand_test(<name> SOURCES ... DEPS ...).
function(dockhand_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(test_${name} ${ARG_SOURCES})
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
