# The SMTP benchmark sends to the scripted test server; the bench target is defined after this
# file is read, so the source is added at the end of the directory.
if(QUILLMARSH_BUILD_BENCH)
  cmake_language(DEFER CALL target_sources bench_smtp_send PRIVATE
    ${CMAKE_SOURCE_DIR}/tests/fixtures/scripted_smtp_server.cpp ${CMAKE_SOURCE_DIR}/tests/fixtures/loopback_socket.cpp)
  cmake_language(DEFER CALL target_include_directories bench_smtp_send PRIVATE ${CMAKE_SOURCE_DIR}/tests)
endif()
if(QUILLMARSH_BUILD_BENCH)
  cmake_language(DEFER CALL target_sources bench_campaign_send PRIVATE
    ${CMAKE_SOURCE_DIR}/tests/fixtures/scripted_smtp_server.cpp ${CMAKE_SOURCE_DIR}/tests/fixtures/loopback_socket.cpp)
  cmake_language(DEFER CALL target_include_directories bench_campaign_send PRIVATE ${CMAKE_SOURCE_DIR}/tests)
endif()
