# The headless command host: built into the build folder for tests and checks, never installed.
add_executable(quillmarsh-command-host src/shell/command_host_main.cpp)
target_link_libraries(quillmarsh-command-host PRIVATE quillmarsh_core)
