# Helpers shared by every package's CMakeLists.txt.

# Warnings are errors where the project's own scripts build (scripts/build
# turns this on); a packager's plain build reports them and goes on, since a
# newer compiler may warn about code that was clean when it was written.
option(VELMORA_WERROR "Treat compiler warnings as errors" OFF)
set(VELMORA_WARNINGS -Wall -Wextra -Wpedantic)
if(VELMORA_WERROR)
  list(APPEND VELMORA_WARNINGS -Werror)
endif()

# velmora_package(NAME <target> SOURCES ... [DEPS ...])
# One static library per package; include paths are rooted at the repository
# so headers are included as "internal/<pkg>/<file>.h".
function(velmora_package)
  cmake_parse_arguments(P "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(${P_NAME} STATIC ${P_SOURCES})
  target_include_directories(${P_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${P_NAME} PRIVATE ${VELMORA_WARNINGS})
  target_link_libraries(${P_NAME} PUBLIC ${P_DEPS})
  set_property(GLOBAL APPEND PROPERTY VELMORA_PACKAGES ${P_NAME})
endfunction()

# velmora_test(NAME <name> SOURCES ... [DEPS ...] [LABELS ...] [SERIAL])
# A GoogleTest binary registered with CTest. Tests that need a network peer
# carry the label "peer"; SERIAL ones run while no other test runs.
function(velmora_test)
  if(NOT VELMORA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "SERIAL" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_compile_options(${T_NAME} PRIVATE ${VELMORA_WARNINGS})
  if(NOT TARGET velmora_test_main)
    add_library(velmora_test_main STATIC ${PROJECT_SOURCE_DIR}/tests/main/test_main.cpp)
    target_compile_definitions(velmora_test_main PRIVATE
      VELMORA_SOURCE_DIR_PATH="${PROJECT_SOURCE_DIR}" VELMORA_BINARY_DIR_PATH="${PROJECT_BINARY_DIR}")
    target_link_libraries(velmora_test_main PUBLIC GTest::gtest)
  endif()
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} velmora_test_main GTest::gtest GTest::gmock)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(labels unit)
  if(T_LABELS)
    set(labels ${T_LABELS})
  endif()
  set(env "")
  if(CMAKE_BUILD_TYPE STREQUAL "Tsan")
    # The thread sanitizer's known false reports (see scripts/tsan.supp).
    set(env ENVIRONMENT "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/scripts/tsan.supp halt_on_error=1")
  elseif(CMAKE_BUILD_TYPE STREQUAL "Asan")
    # Leaks inside system libraries' one-time set-up (see scripts/lsan.supp).
    set(env ENVIRONMENT "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/scripts/lsan.supp:print_suppressions=0")
  endif()
  set(serial "")
  if(T_SERIAL)
    set(serial RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT} ${env} ${serial})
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

# velmora_glob_package(NAME <target> [DEPS ...])
# The package is every .cpp in the calling folder except *_test.cpp; its unit
# tests (*_test.cpp) form one test binary <target>_test. New files are picked up
# at the next build without editing this list.
function(velmora_glob_package)
  cmake_parse_arguments(P "" "NAME" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  velmora_package(NAME ${P_NAME} SOURCES ${srcs} DEPS ${P_DEPS})
  if(tests)
    velmora_test(NAME ${P_NAME}_test SOURCES ${tests} DEPS ${P_NAME} ${P_TEST_DEPS})
  endif()
endfunction()
