# Every benchmark runs once at a tiny size under the ctest label `bench` (so scripts/test runs them):
# the entry checks only that the benchmark runs and that every path it measures succeeds, never a
# timing. A benchmark exits 2 when it missed a target (accepted here: figures come from a release
# build, see scripts/bench) and with any other non-zero status when a path failed. The peers are the
# ones the tests start. A benchmark added to bench/ without an entry here (or in `unlisted`, with the
# reason) fails the configure.
function(quillmarsh_add_bench_smoke)
  if(NOT QUILLMARSH_BUILD_BENCH)
    return()
  endif()
  # Name, then the arguments of its tiny size.
  set(smoke
    "analytics_snapshot"
    "auto_reply_knowledge 4"
    "auto_reply_pass 2000"
    "campaign_queue 500"
    "campaign_report 500"
    "campaign_send 20"
    "carvello_send 5 rate"
    "contact_import 500"
    "contact_search 3000"
    "contact_sync 300"
    "contacts 2000"
    "database 2000"
    "email_bridge 20"
    "html_text"
    "imap_large_messages 1000 1"
    "imap_sync 20"
    "inbox_list 500"
    "models 2000"
    "smtp_accounts 2000"
    "smtp_send 50"
    "suppressions 2000"
    "campaign_editor.mjs 1 0.05"
    "contacts_page.mjs 1 2000"
    "dom_translator.mjs 1"
    "inbox_page.mjs 1 500 1000"
    "reports_page.mjs 500 4")
  # Benchmarks not run here, each with its reason (none now).
  set(unlisted)
  file(GLOB benchmarks CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*.cpp ${CMAKE_SOURCE_DIR}/bench/*.mjs)
  set(listed ${unlisted})
  foreach(entry IN LISTS smoke)
    separate_arguments(words UNIX_COMMAND "${entry}")
    list(POP_FRONT words name)
    list(APPEND listed ${name})
    if(name MATCHES "\\.mjs$")
      if(NOT QUILLMARSH_NODE)
        continue()
      endif()
      string(REGEX REPLACE "\\.mjs$" "" test_name ${name})
      set(command ${QUILLMARSH_PRIVATE_KEYRING} ${QUILLMARSH_NODE} ${CMAKE_SOURCE_DIR}/bench/${name})
    else()
      set(test_name ${name})
      set(command $<TARGET_FILE:bench_${name}>)
    endif()
    add_test(NAME bench.${test_name}
             COMMAND ${QUILLMARSH_TEST_REAPER} sh -c "\"$@\"; status=$?; [ $status -eq 0 ] || [ $status -eq 2 ]" sh ${command} ${words})
    set_tests_properties(bench.${test_name} PROPERTIES LABELS bench TIMEOUT 300
                         ENVIRONMENT "QUILLMARSH_BUILD_DIR=${CMAKE_BINARY_DIR};QUILLMARSH_I18N_MODULES=${CMAKE_BINARY_DIR}/i18n-modules")
    if(name MATCHES "\\.mjs$")
      # A browser benchmark at its tiny size is a browser test: one core, one of the browsers' slots.
      set_tests_properties(bench.${test_name} PROPERTIES PROCESSORS 1 RESOURCE_GROUPS "browsers:1" COST 500)
    endif()
  endforeach()
  foreach(file IN LISTS benchmarks)
    get_filename_component(file_name ${file} NAME)
    string(REGEX REPLACE "\\.cpp$" "" name ${file_name})
    if(NOT name IN_LIST listed)
      message(FATAL_ERROR "bench/${file_name} has no tiny size in cmake/bench_smoke.cmake")
    endif()
  endforeach()
endfunction()
cmake_language(DEFER CALL quillmarsh_add_bench_smoke)
