add_executable(bench-blocker-exceptions ${CMAKE_CURRENT_LIST_DIR}/blocker_exceptions.cpp)
target_link_libraries(bench-blocker-exceptions PRIVATE vellmark-endpoint-lib benchmark::benchmark)
