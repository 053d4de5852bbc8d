# vl_library(<target> [DEPS ...]): a static library from every .cpp below the
# calling folder except tests/ and tools/. Include paths start at the
# repository root ("endpoint/keys.h").
function(vl_library target)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(FILTER sources EXCLUDE REGEX "/(tests|tools|fuzz)/")
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# vl_tests(<target> [DEPS ...] [TSAN]): one GoogleTest program from
# tests/*.cpp of the calling folder. TSAN marks it for the ThreadSanitizer run.
function(vl_tests target)
  cmake_parse_arguments(ARG "TSAN" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    VL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VL_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # One label only: a list would be split apart by gtest_discover_tests.
  set(labels unit)
  if(ARG_TSAN)
    set(labels tsan)
    set_property(GLOBAL APPEND PROPERTY VL_TSAN_TESTS ${target})
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${labels}" TIMEOUT 300)
endfunction()

# vl_fuzzers([DEPS ...]): one libFuzzer program per fuzz/*.cpp of the calling
# folder, named fuzz-<file name>. Only in a clang build configured with
# -DVL_FUZZ=ON (and VL_SANITIZE including fuzzer-no-link, so the libraries
# report coverage); see scripts/fuzz.
function(vl_fuzzers)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  if(NOT VL_FUZZ OR NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    return()
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*.cpp)
  foreach(source ${sources})
    get_filename_component(name ${source} NAME_WE)
    add_executable(fuzz-${name} ${source})
    target_link_libraries(fuzz-${name} PRIVATE ${ARG_DEPS})
    target_compile_options(fuzz-${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(fuzz-${name} PRIVATE -fsanitize=fuzzer)
  endforeach()
endfunction()
