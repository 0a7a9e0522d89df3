# The IMAP benchmarks run Dovecot through the test fixtures; the bench targets are defined after this
# file is read, so the sources are added at the end of the directory.
function(quillmarsh_imap_bench_fixtures)
  foreach(target bench_imap_sync bench_imap_large_messages)
    target_sources(${target} PRIVATE
      ${CMAKE_SOURCE_DIR}/tests/fixtures/dovecot_server.cpp ${CMAKE_SOURCE_DIR}/tests/fixtures/loopback_socket.cpp ${CMAKE_SOURCE_DIR}/tests/fixtures/child_process.cpp
      ${CMAKE_SOURCE_DIR}/tests/fixtures/test_certificates.cpp ${CMAKE_SOURCE_DIR}/tests/fixtures/memory_secret_backend.cpp)
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_BINARY_DIR}/generated)
  endforeach()
endfunction()
if(QUILLMARSH_BUILD_BENCH)
  cmake_language(DEFER CALL quillmarsh_imap_bench_fixtures)
endif()
