# Fuzz targets: every fuzz/*.cpp but the shared pieces holds one LLVMFuzzerTestOneInput. In a normal
# build each becomes fuzz_replay_<name>, a plain program that the test run points at its corpus
# fuzz/corpus/<name>/. With -DQUILLMARSH_FUZZ=ON (scripts/fuzz) each becomes fuzz_<name> instead:
# the parsers' sources compiled with GCC's coverage callbacks and linked with clang's libFuzzer
# through fuzz/coverage_shim.cpp; the core then comes from the same sources as quillmarsh_core.
option(QUILLMARSH_FUZZ "Build libFuzzer programs from the fuzz targets" OFF)

file(GLOB QUILLMARSH_FUZZ_TARGETS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*.cpp)
list(FILTER QUILLMARSH_FUZZ_TARGETS EXCLUDE REGEX "/(replay_main|coverage_shim)\\.cpp$")

# The test build also links every target against libFuzzer, so that a target that stops linking fails
# the test build and not only scripts/fuzz.
file(GLOB QUILLMARSH_FUZZER_LIBRARY /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-${CMAKE_SYSTEM_PROCESSOR}.a)
if(NOT QUILLMARSH_FUZZER_LIBRARY AND QUILLMARSH_FUZZ)
  message(FATAL_ERROR "libclang_rt.fuzzer not found (Debian package libclang-rt-14-dev)")
endif()
if(QUILLMARSH_FUZZER_LIBRARY)
  list(GET QUILLMARSH_FUZZER_LIBRARY 0 QUILLMARSH_FUZZER_LIBRARY)
  # libFuzzer's own trace-pc callback only refuses to run; in this copy the shim's takes its place.
  set(QUILLMARSH_FUZZER_GCC ${CMAKE_BINARY_DIR}/libclang_rt.fuzzer-gcc.a)
  add_custom_command(OUTPUT ${QUILLMARSH_FUZZER_GCC}
    COMMAND ${CMAKE_OBJCOPY} --weaken-symbol=__sanitizer_cov_trace_pc ${QUILLMARSH_FUZZER_LIBRARY} ${QUILLMARSH_FUZZER_GCC}
    DEPENDS ${QUILLMARSH_FUZZER_LIBRARY} VERBATIM)
  add_custom_target(quillmarsh_fuzzer_library DEPENDS ${QUILLMARSH_FUZZER_GCC})
  set(QUILLMARSH_COVERAGE -fsanitize-coverage=trace-pc,trace-cmp)
  # The shim is the callback itself: never instrumented, never checked.
  set_source_files_properties(${CMAKE_SOURCE_DIR}/fuzz/coverage_shim.cpp PROPERTIES COMPILE_OPTIONS "-fno-sanitize=all")
endif()

if(QUILLMARSH_FUZZ)
  # The core's own sources (also those generated into it later), compiled with coverage.
  add_library(quillmarsh_fuzz_core STATIC $<TARGET_PROPERTY:quillmarsh_core,SOURCES>)
  target_include_directories(quillmarsh_fuzz_core PUBLIC src)
  target_compile_definitions(quillmarsh_fuzz_core PUBLIC ${CORE_DEFINITIONS})
  target_compile_options(quillmarsh_fuzz_core PRIVATE ${QUILLMARSH_COVERAGE})
  target_link_libraries(quillmarsh_fuzz_core PUBLIC ${CORE_LIBRARIES})
endif()

enable_testing()
if(NOT QUILLMARSH_FUZZ)
  # The replay's entry point and the coverage callback, each compiled once for every target.
  add_library(quillmarsh_fuzz_replay_main OBJECT ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
  # With the core's flags, so that it takes the core's precompiled headers.
  target_link_libraries(quillmarsh_fuzz_replay_main PRIVATE quillmarsh_core)
  if(QUILLMARSH_FUZZER_LIBRARY)
    add_library(quillmarsh_coverage_shim OBJECT ${CMAKE_SOURCE_DIR}/fuzz/coverage_shim.cpp)
  endif()
endif()
foreach(source IN LISTS QUILLMARSH_FUZZ_TARGETS)
  get_filename_component(name ${source} NAME_WE)
  if(QUILLMARSH_FUZZ)
    add_executable(fuzz_${name} ${source} ${CMAKE_SOURCE_DIR}/fuzz/coverage_shim.cpp)
    target_compile_options(fuzz_${name} PRIVATE ${QUILLMARSH_COVERAGE})
    target_link_libraries(fuzz_${name} PRIVATE quillmarsh_fuzz_core ${QUILLMARSH_FUZZER_GCC})
    add_dependencies(fuzz_${name} quillmarsh_fuzzer_library)
  else()
    # The target is compiled once, without coverage, for the corpus replay and for the link check.
    add_library(fuzz_target_${name} OBJECT ${source})
    target_link_libraries(fuzz_target_${name} PRIVATE quillmarsh_core)
    if(QUILLMARSH_FUZZER_LIBRARY)
      # Linked with libFuzzer as scripts/fuzz links it (there with coverage), so that a target that
      # stops linking fails the test build and not only scripts/fuzz.
      add_executable(fuzz_${name} $<TARGET_OBJECTS:fuzz_target_${name}> $<TARGET_OBJECTS:quillmarsh_coverage_shim>)
      target_link_libraries(fuzz_${name} PRIVATE quillmarsh_core ${QUILLMARSH_FUZZER_GCC})
      add_dependencies(fuzz_${name} quillmarsh_fuzzer_library)
    endif()
    add_executable(fuzz_replay_${name} $<TARGET_OBJECTS:fuzz_target_${name}> $<TARGET_OBJECTS:quillmarsh_fuzz_replay_main>)
    target_link_libraries(fuzz_replay_${name} PRIVATE quillmarsh_core)
    # Under the reaper like every other test (the reaper's target is defined after this file is read).
    add_dependencies(fuzz_replay_${name} quillmarsh_test_reaper)
    add_test(NAME fuzz_replay.${name}
             COMMAND $<TARGET_FILE:quillmarsh_test_reaper> $<TARGET_FILE:fuzz_replay_${name}> ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
    set_tests_properties(fuzz_replay.${name} PROPERTIES LABELS fuzz TIMEOUT 120)
  endif()
endforeach()
