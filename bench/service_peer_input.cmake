add_executable(bench-service-peer-input ${CMAKE_CURRENT_LIST_DIR}/service_peer_input.cpp)
target_link_libraries(bench-service-peer-input PRIVATE vellmark-core-lib vellmark-helper-lib vellmark-testing benchmark::benchmark)
target_compile_definitions(bench-service-peer-input PRIVATE VL_CORE_PROGRAM="$<TARGET_FILE:vellmark-core>")
add_dependencies(bench-service-peer-input vellmark-core vellmark-helper)
