# The invoicing-app benchmark sends to the scripted test server with passwords in memory.
if(QUILLMARSH_BUILD_BENCH)
  cmake_language(DEFER CALL target_sources bench_carvello_send PRIVATE
    ${CMAKE_SOURCE_DIR}/tests/fixtures/scripted_smtp_server.cpp ${CMAKE_SOURCE_DIR}/tests/fixtures/loopback_socket.cpp
    ${CMAKE_SOURCE_DIR}/tests/fixtures/memory_secret_backend.cpp)
  cmake_language(DEFER CALL target_include_directories bench_carvello_send PRIVATE ${CMAKE_SOURCE_DIR}/tests)
endif()
