# Helpers shared by every folder.

# wuro_library(name SOURCES ... [DEPS ...]): one static library per folder.
function(wuro_library name)
  cmake_parse_arguments(W "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${W_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${W_DEPS} PRIVATE ${W_PRIVATE_DEPS})
  target_precompile_headers(${name} REUSE_FROM wuro_pch)
endfunction()

set_property(GLOBAL PROPERTY WURO_TSAN_TARGETS "")

# wuro_test(name SOURCES ... DEPS ... LABEL unit|net|peer|e2e [TSAN] [TIMEOUT s])
# TSAN marks thread code: a WURO_TSAN build registers only those tests.
function(wuro_test name)
  cmake_parse_arguments(W "TSAN" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT W_LABEL)
    set(W_LABEL unit)
  endif()
  if(NOT W_TIMEOUT)
    set(W_TIMEOUT 120)
  endif()
  if(WURO_TSAN AND NOT W_TSAN)
    return()
  endif()
  add_executable(${name} ${W_SOURCES})
  target_link_libraries(${name} PRIVATE ${W_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(${name} REUSE_FROM wuro_pch_test)
  if(W_TSAN)
    set_property(GLOBAL APPEND PROPERTY WURO_TSAN_TARGETS ${name})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${W_LABEL} TIMEOUT ${W_TIMEOUT}
               SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
endfunction()
