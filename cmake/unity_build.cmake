# Unity builds of the test programs: each test program's files are compiled a few at a time as one
# file, so the headers and the templates they share (GoogleTest, nlohmann json, Boost Asio, the core's
# records) are parsed and instantiated once per batch instead of once per file: about 40 % less
# compiler time for the tests, which are most of the build. A file's own helpers live in an anonymous
# namespace, so two files of one folder never define the same name there; shared helpers go to
# tests/test_support or tests/fixtures. Like the precompiled headers, it is on for a build without a
# compiler launcher (CI's); -DQUILLMARSH_UNITY=ON or OFF decides for any build.
option(QUILLMARSH_UNITY "Compile the test programs' files in batches" ${QUILLMARSH_LEAN_DEFAULT})

function(quillmarsh_unity_build)
  if(NOT QUILLMARSH_UNITY)
    return()
  endif()
  get_property(targets DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    if(target MATCHES "_tests$")
      # Batches of eight: a sanitizer compile of one takes little more memory than its largest file.
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
      # Included into the batch's file, a test file reads to GCC as a header, whose fixtures in an
      # anonymous namespace it would warn about once per test.
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER CALL quillmarsh_unity_build)
