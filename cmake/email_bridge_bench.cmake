# The email bridge benchmark keeps its keyring in memory; the bench target is defined after this
# file is read, so the source is added at the end of the directory.
if(QUILLMARSH_BUILD_BENCH)
  cmake_language(DEFER CALL target_sources bench_email_bridge PRIVATE
    ${CMAKE_SOURCE_DIR}/tests/fixtures/memory_secret_backend.cpp)
  cmake_language(DEFER CALL target_include_directories bench_email_bridge PRIVATE ${CMAKE_SOURCE_DIR}/tests)
endif()
