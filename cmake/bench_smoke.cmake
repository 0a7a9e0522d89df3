# Each benchmark listed here runs once at a tiny size under the ctest label `bench` (so scripts/test
# runs them): the entry checks only that the benchmark runs and that every path it measures succeeds
# (its exit status), never a timing. The peers are the ones the tests start.
function(quillmarsh_add_bench_smoke)
  if(NOT QUILLMARSH_BUILD_BENCH)
    return()
  endif()
  set(smoke
    "imap_sync 20"
    "campaign_send 20"
    "smtp_send 50"
    "carvello_send 5 rate")
  foreach(entry IN LISTS smoke)
    separate_arguments(words UNIX_COMMAND "${entry}")
    list(POP_FRONT words name)
    add_test(NAME bench.${name} COMMAND bench_${name} ${words})
    set_tests_properties(bench.${name} PROPERTIES LABELS bench TIMEOUT 300)
  endforeach()
endfunction()
cmake_language(DEFER CALL quillmarsh_add_bench_smoke)
