# Browser tests of the interface: node's test runner drives Debian's chromium (playwright-core from
# node_modules) against ui-dist/ and the real quillmarsh-command-host. One ctest entry per test file.
find_program(QUILLMARSH_NODE node)
function(quillmarsh_add_ui_tests)
  if(NOT QUILLMARSH_NODE)
    message(STATUS "node not found: the browser tests under tests/ui are not registered")
    return()
  endif()
  file(GLOB ui_test_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/ui/*.test.mjs)
  foreach(file IN LISTS ui_test_files)
    get_filename_component(name ${file} NAME_WE)
    # Each file stores its passwords and keys in a keyring of its own.
    add_test(NAME ui.${name} COMMAND ${QUILLMARSH_PRIVATE_KEYRING} ${QUILLMARSH_NODE} --test --test-reporter=spec ${file})
    set_tests_properties(ui.${name} PROPERTIES
      LABELS ui
      TIMEOUT 600
      # Long browser runs start first so they overlap the short C++ tests. Each one keeps a core or so busy
      # (the page, the harness and a sanitizer build of the host mostly wait on each other): one processor,
      # so on two cores a C++ test runs beside it; scripts/test's resource spec bounds the browsers at once.
      COST 1000
      PROCESSORS 1
      RESOURCE_GROUPS "browsers:1"
      ENVIRONMENT "QUILLMARSH_BUILD_DIR=${CMAKE_BINARY_DIR}")
  endforeach()
endfunction()
cmake_language(DEFER CALL quillmarsh_add_ui_tests)
