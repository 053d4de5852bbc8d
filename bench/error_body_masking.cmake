add_executable(bench-error-body-masking ${CMAKE_CURRENT_LIST_DIR}/error_body_masking.cpp)
target_link_libraries(bench-error-body-masking PRIVATE vellmark-endpoint-lib benchmark::benchmark)
