# Precompiled headers: the heavy library headers (the standard library's, nlohmann json, Boost Asio,
# GoogleTest) are parsed once for the core and once for every test program together, instead of once
# per file. Only library headers go in, never the project's own: a file's own includes and macros keep
# their meaning. ccache caches no compile that uses a precompiled header, so a build through a compiler
# launcher goes without one unless -DQUILLMARSH_PCH=ON asks.
option(QUILLMARSH_PCH "Precompile the heavy library headers" ${QUILLMARSH_LEAN_DEFAULT})

function(quillmarsh_precompile_headers)
  if(NOT QUILLMARSH_PCH)
    return()
  endif()
  set(library
    <algorithm> <array> <atomic> <chrono> <cstdint> <filesystem> <fstream> <functional> <map> <memory>
    <mutex> <optional> <set> <sstream> <string> <string_view> <thread> <utility> <vector>
    <nlohmann/json.hpp>
    <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp> <boost/asio/post.hpp>
    <boost/asio/redirect_error.hpp> <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp>
    <boost/asio/thread_pool.hpp> <boost/asio/use_awaitable.hpp>)
  target_precompile_headers(quillmarsh_core PRIVATE ${library})
  target_precompile_headers(quillmarsh_test_support PRIVATE ${library} <gtest/gtest.h> <gmock/gmock.h>)
  # Every test program, benchmark and corpus replay compiles with the flags of the target it reuses.
  get_property(targets DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    if(target MATCHES "_tests$")
      target_precompile_headers(${target} REUSE_FROM quillmarsh_test_support)
    elseif(target MATCHES "^(bench_|fuzz_target_|quillmarsh_fuzz_replay_main$)")
      target_precompile_headers(${target} REUSE_FROM quillmarsh_core)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER CALL quillmarsh_precompile_headers)
