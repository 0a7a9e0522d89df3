# The analytics benchmark answers from the loopback HTTP test server; the bench target is defined
# after this file is read, so the source is added at the end of the directory.
if(QUILLMARSH_BUILD_BENCH)
  cmake_language(DEFER CALL target_sources bench_analytics_snapshot PRIVATE
    ${CMAKE_SOURCE_DIR}/tests/fixtures/http_fixture.cpp)
  cmake_language(DEFER CALL target_include_directories bench_analytics_snapshot PRIVATE ${CMAKE_SOURCE_DIR}/tests)
endif()
