add_executable(bench-json_reader ${CMAKE_CURRENT_LIST_DIR}/json_reader.cpp)
target_link_libraries(bench-json_reader PRIVATE vellmark-endpoint-lib nlohmann_json::nlohmann_json benchmark::benchmark)
