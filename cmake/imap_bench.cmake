# The IMAP benchmark runs Dovecot through the test fixtures; the bench target is defined after this
# file is read, so the sources are added at the end of the directory.
if(QUILLMARSH_BUILD_BENCH)
  cmake_language(DEFER CALL target_sources bench_imap_sync PRIVATE
    ${CMAKE_SOURCE_DIR}/tests/fixtures/dovecot_server.cpp ${CMAKE_SOURCE_DIR}/tests/fixtures/loopback_socket.cpp ${CMAKE_SOURCE_DIR}/tests/fixtures/child_process.cpp
    ${CMAKE_SOURCE_DIR}/tests/fixtures/test_certificates.cpp ${CMAKE_SOURCE_DIR}/tests/fixtures/memory_secret_backend.cpp)
  cmake_language(DEFER CALL target_include_directories bench_imap_sync PRIVATE ${CMAKE_SOURCE_DIR}/tests
    ${CMAKE_BINARY_DIR}/generated)
endif()
