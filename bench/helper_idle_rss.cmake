add_executable(bench-helper-idle-rss ${CMAKE_CURRENT_LIST_DIR}/helper_idle_rss.cpp)
target_link_libraries(bench-helper-idle-rss PRIVATE vellmark-endpoint-lib vellmark-testing benchmark::benchmark)
target_compile_definitions(bench-helper-idle-rss PRIVATE VL_HELPER_PROGRAM="$<TARGET_FILE:vellmark-helper>")
add_dependencies(bench-helper-idle-rss vellmark-helper)
