include(GoogleTest)
# lumen_package(<name> SOURCES ... [DEPS ...] [PRIVATE ...])
#   One directory, one library target named after the package. DEPS are the packages its public
#   headers use; PRIVATE those only its sources use.
function(lumen_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS;PRIVATE" ${ARGN})
  if(P_SOURCES)
    add_library(${name} STATIC ${P_SOURCES})
    target_link_libraries(${name} PUBLIC ${P_DEPS} PRIVATE ${P_PRIVATE})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${P_DEPS})
  endif()
endfunction()

# lumen_test(<name> SOURCES ... [DEPS ...])
#   A GoogleTest executable registered with CTest, one test per TEST().
function(lumen_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# lumen_bench(<name> SOURCES ... [DEPS ...])
#   A Google Benchmark executable; never run by CTest.
function(lumen_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
