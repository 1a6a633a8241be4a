# Helpers shared by every package's CMakeLists.txt.

set(VELMORA_WARNINGS -Wall -Wextra -Wpedantic -Werror)

# velmora_package(NAME <target> SOURCES ... [DEPS ...])
# One static library per package; include paths are rooted at the repository
# so headers are included as "internal/<pkg>/<file>.h".
function(velmora_package)
  cmake_parse_arguments(P "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(${P_NAME} STATIC ${P_SOURCES})
  target_include_directories(${P_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${P_NAME} PRIVATE ${VELMORA_WARNINGS})
  target_link_libraries(${P_NAME} PUBLIC ${P_DEPS})
endfunction()

# velmora_test(NAME <name> SOURCES ... [DEPS ...] [LABELS ...])
# A GoogleTest binary registered with CTest. Tests that need a network peer
# carry the label "peer".
function(velmora_test)
  if(NOT VELMORA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_compile_options(${T_NAME} PRIVATE ${VELMORA_WARNINGS})
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(labels unit)
  if(T_LABELS)
    set(labels ${T_LABELS})
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT}
               ENVIRONMENT "VELMORA_SOURCE_DIR=${PROJECT_SOURCE_DIR};VELMORA_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# velmora_bench(NAME <name> SOURCES ... [DEPS ...])
function(velmora_bench)
  if(NOT VELMORA_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  target_compile_options(${B_NAME} PRIVATE ${VELMORA_WARNINGS})
  target_link_libraries(${B_NAME} PRIVATE ${B_DEPS} benchmark::benchmark)
endfunction()
