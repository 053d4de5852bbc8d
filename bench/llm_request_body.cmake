add_executable(bench-llm-request-body ${CMAKE_CURRENT_LIST_DIR}/llm_request_body.cpp)
target_link_libraries(bench-llm-request-body PRIVATE vellmark-endpoint-lib vellmark-testing benchmark::benchmark)
