# Fuzz targets: every fuzz/*.cpp but the shared pieces holds one LLVMFuzzerTestOneInput. In a normal
# build each becomes fuzz_replay_<name>, a plain program that the test run points at its corpus
# fuzz/corpus/<name>/. With -DQUILLMARSH_FUZZ=ON (scripts/fuzz) each becomes fuzz_<name> instead:
# the parsers' sources compiled with GCC's coverage callbacks and linked with clang's libFuzzer
# through fuzz/coverage_shim.cpp.
option(QUILLMARSH_FUZZ "Build libFuzzer programs from the fuzz targets" OFF)

file(GLOB QUILLMARSH_FUZZ_TARGETS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*.cpp)
list(FILTER QUILLMARSH_FUZZ_TARGETS EXCLUDE REGEX "/(replay_main|coverage_shim)\\.cpp$")

if(QUILLMARSH_FUZZ)
  file(GLOB QUILLMARSH_FUZZER_LIBRARY /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-${CMAKE_SYSTEM_PROCESSOR}.a)
  if(NOT QUILLMARSH_FUZZER_LIBRARY)
    message(FATAL_ERROR "libclang_rt.fuzzer not found (Debian package libclang-rt-14-dev)")
  endif()
  list(GET QUILLMARSH_FUZZER_LIBRARY 0 QUILLMARSH_FUZZER_LIBRARY)
  # libFuzzer's own trace-pc callback only refuses to run; in this copy the shim's takes its place.
  set(QUILLMARSH_FUZZER_GCC ${CMAKE_BINARY_DIR}/libclang_rt.fuzzer-gcc.a)
  add_custom_command(OUTPUT ${QUILLMARSH_FUZZER_GCC}
    COMMAND ${CMAKE_OBJCOPY} --weaken-symbol=__sanitizer_cov_trace_pc ${QUILLMARSH_FUZZER_LIBRARY} ${QUILLMARSH_FUZZER_GCC}
    DEPENDS ${QUILLMARSH_FUZZER_LIBRARY} VERBATIM)
  add_custom_target(quillmarsh_fuzzer_library DEPENDS ${QUILLMARSH_FUZZER_GCC})
  set(QUILLMARSH_COVERAGE -fsanitize-coverage=trace-pc,trace-cmp)
  # Only what the targets reach, so that a fuzz build stays small: the parsers and what they use.
  file(GLOB QUILLMARSH_FUZZ_CORE CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/common/*.cpp
    ${CMAKE_SOURCE_DIR}/src/storage/models/*.cpp)
  list(APPEND QUILLMARSH_FUZZ_CORE ${CMAKE_SOURCE_DIR}/src/family/contact_sync_records.cpp
    ${CMAKE_SOURCE_DIR}/src/shell/command_line.cpp)
  list(APPEND QUILLMARSH_FUZZ_CORE ${CMAKE_SOURCE_DIR}/src/auto_reply/ai_decision.cpp)
  add_library(quillmarsh_fuzz_core STATIC ${QUILLMARSH_FUZZ_CORE})
  target_include_directories(quillmarsh_fuzz_core PUBLIC src)
  target_compile_options(quillmarsh_fuzz_core PRIVATE ${QUILLMARSH_COVERAGE})
  target_link_libraries(quillmarsh_fuzz_core PUBLIC Threads::Threads nlohmann_json::nlohmann_json
    OpenSSL::Crypto ICU::uc ICU::i18n fmt::fmt)
  # The shim is the callback itself: never instrumented, never checked.
  set_source_files_properties(${CMAKE_SOURCE_DIR}/fuzz/coverage_shim.cpp PROPERTIES COMPILE_OPTIONS "-fno-sanitize=all")
endif()

# Targets whose parser lives in a source with heavy neighbours: that source, per target.
set(QUILLMARSH_FUZZ_WHOLE_carvello_request ${CMAKE_SOURCE_DIR}/src/family/carvello_integration.cpp)
set(QUILLMARSH_FUZZ_WHOLE_email_bridge_request ${CMAKE_SOURCE_DIR}/src/family/email_bridge_http.cpp
  ${CMAKE_SOURCE_DIR}/src/family/email_bridge_protocol.cpp)

enable_testing()
foreach(source IN LISTS QUILLMARSH_FUZZ_TARGETS)
  get_filename_component(name ${source} NAME_WE)
  if(QUILLMARSH_FUZZ)
    add_executable(fuzz_${name} ${source} ${CMAKE_SOURCE_DIR}/fuzz/coverage_shim.cpp
      ${QUILLMARSH_FUZZ_WHOLE_${name}})
    target_compile_options(fuzz_${name} PRIVATE ${QUILLMARSH_COVERAGE})
    target_link_libraries(fuzz_${name} PRIVATE quillmarsh_fuzz_core ${QUILLMARSH_FUZZER_GCC})
    # A parser inside a source that needs the whole backend: that source is instrumented, the rest
    # comes from the backend library as it is.
    if(QUILLMARSH_FUZZ_WHOLE_${name})
      target_link_libraries(fuzz_${name} PRIVATE quillmarsh_core)
    endif()
    add_dependencies(fuzz_${name} quillmarsh_fuzzer_library)
  else()
    add_executable(fuzz_replay_${name} ${source} ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
    target_link_libraries(fuzz_replay_${name} PRIVATE quillmarsh_core)
    add_test(NAME fuzz_replay.${name} COMMAND fuzz_replay_${name} ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
    set_tests_properties(fuzz_replay.${name} PROPERTIES LABELS fuzz TIMEOUT 120)
  endif()
endforeach()
