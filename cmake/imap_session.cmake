# quillmarsh-imap-session: the process each account's IMAP session runs in, beside the executables
# (the program looks for it there). It parses what servers send under hard limits, among them an
# address-space limit that the address sanitizer's reserved shadow memory could never fit in, so it
# is built without sanitizers in every build; the sanitizer build checks the same session code in
# process through the fuzz targets and the replayed-session tests.
# It parses the messages too (GMime), and sends the program only the parsed records.
set(QUILLMARSH_IMAP_SESSION_SOURCES
  ${CMAKE_SOURCE_DIR}/src/inbox/imap_client.cpp ${CMAKE_SOURCE_DIR}/src/inbox/imap_response_guard.cpp
  ${CMAKE_SOURCE_DIR}/src/inbox/imap_session_frames.cpp ${CMAKE_SOURCE_DIR}/src/inbox/imap_session_child.cpp
  ${CMAKE_SOURCE_DIR}/src/inbox/parse.cpp ${CMAKE_SOURCE_DIR}/src/common/address.cpp
  ${CMAKE_SOURCE_DIR}/src/common/text.cpp ${CMAKE_SOURCE_DIR}/src/common/time.cpp
  ${CMAKE_SOURCE_DIR}/src/common/imap_utf7.cpp)

function(quillmarsh_unsanitized target)
  set_property(TARGET ${target} PROPERTY COMPILE_OPTIONS ${QUILLMARSH_WARNINGS})
  set_property(TARGET ${target} PROPERTY LINK_OPTIONS "")
endfunction()

add_library(quillmarsh_imap_session STATIC ${QUILLMARSH_IMAP_SESSION_SOURCES})
target_include_directories(quillmarsh_imap_session PUBLIC src)
target_link_libraries(quillmarsh_imap_session PUBLIC OpenSSL::SSL OpenSSL::Crypto PkgConfig::LIBETPAN PkgConfig::GMIME
  ICU::uc fmt::fmt)
quillmarsh_unsanitized(quillmarsh_imap_session)

add_executable(quillmarsh-imap-session src/inbox/imap_session_main.cpp)
target_link_libraries(quillmarsh-imap-session PRIVATE quillmarsh_imap_session)
quillmarsh_unsanitized(quillmarsh-imap-session)

# Every program that synchronises needs it beside itself: the two executables, the tests and the
# IMAP benchmark (the targets are defined after this file is read).
function(quillmarsh_need_imap_session)
  get_property(targets DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    if(target MATCHES "^(quillmarsh|quillmarsh-command-host|bench_imap_.*|.*_tests)$")
      add_dependencies(${target} quillmarsh-imap-session)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER CALL quillmarsh_need_imap_session)

# For the tests: a session process that fails on purpose (by the account's user name).
add_executable(faulty-imap-session tests/inbox/faulty_imap_session.cpp)
target_link_libraries(faulty-imap-session PRIVATE quillmarsh_imap_session)
quillmarsh_unsanitized(faulty-imap-session)
cmake_language(DEFER CALL add_dependencies inbox_tests faulty-imap-session)
