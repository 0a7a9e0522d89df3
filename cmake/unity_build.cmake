# Unity builds: a target's files are compiled a few at a time as one file, so the headers and the
# templates they share (GoogleTest, nlohmann json, Boost Asio, the core's records and commands) are
# parsed and instantiated once per batch instead of once per file: about 40 % less compiler time for
# the core and the test programs, which are most of the build. A file's own helpers live in an
# anonymous namespace, so two files of one target never define the same name there; shared helpers go
# to a header of their folder (in src/) or to tests/test_support or tests/fixtures. Like the
# precompiled headers, it is on for a build without a compiler launcher (CI's); -DQUILLMARSH_UNITY=ON or
# OFF decides for any build.
option(QUILLMARSH_UNITY "Compile the core's and the test programs' files in batches" ${QUILLMARSH_LEAN_DEFAULT})

# CMake leaves a file with options of its own out of every batch. The only such options are warnings
# turned off for a file (GCC 12's false positives), so in a batched target they hold for the target.
function(quillmarsh_unity_build)
  if(NOT QUILLMARSH_UNITY)
    return()
  endif()
  get_property(targets DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
  set(batched_sources)
  foreach(target IN LISTS targets)
    if(NOT target MATCHES "^quillmarsh_((fuzz_)?core|test_support|desktop|imap_session)$|_tests$")
      continue()
    endif()
    # Batches of eight: a sanitizer compile of one takes little more memory than its largest file.
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    # Included into the batch's file, a source file reads to GCC as a header, whose types in an
    # anonymous namespace (a test's fixtures, a coroutine's frame) it would warn about at every use.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    # The fuzz build's core is made of the core's sources.
    string(REPLACE "quillmarsh_fuzz_core" "quillmarsh_core" sources_of ${target})
    get_target_property(sources ${sources_of} SOURCES)
    foreach(source IN LISTS sources)
      get_source_file_property(options ${source} COMPILE_OPTIONS)
      if(NOT options)
        continue()
      endif()
      foreach(option IN LISTS options)
        if(NOT option MATCHES "^-Wno-")
          message(FATAL_ERROR "${source}: only warnings may be turned off for one file of a unity build (${option})")
        endif()
      endforeach()
      target_compile_options(${target} PRIVATE ${options})
      list(APPEND batched_sources ${source})
    endforeach()
  endforeach()
  foreach(source IN LISTS batched_sources)
    set_property(SOURCE ${source} PROPERTY COMPILE_OPTIONS)
  endforeach()
endfunction()
cmake_language(DEFER CALL quillmarsh_unity_build)
