add_executable(bench-base64 ${CMAKE_CURRENT_LIST_DIR}/base64.cpp)
target_link_libraries(bench-base64 PRIVATE vellmark-crypto OpenSSL::Crypto benchmark::benchmark)
