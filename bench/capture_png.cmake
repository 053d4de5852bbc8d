add_executable(bench-capture-png ${CMAKE_CURRENT_LIST_DIR}/capture_png.cpp)
target_link_libraries(bench-capture-png PRIVATE vellmark-helper-lib vellmark-testing PNG::PNG ZLIB::ZLIB
  benchmark::benchmark)
