# The GTK desktop application `quillmarsh`: window, web view, tray and desktop services.

# The served interface tree: ui/ plus the toolkit's ES modules and the catalogs as modules, written to
# ui-dist/ in the build folder. The program embeds exactly this folder; the browser tests serve it.
set(QUILLMARSH_UI_DIST ${CMAKE_BINARY_DIR}/ui-dist)
set(QUILLMARSH_UI_DIST_STAMP ${CMAKE_BINARY_DIR}/generated/ui-dist.stamp)
file(GLOB_RECURSE QUILLMARSH_UI_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/ui/*)
add_custom_command(
  OUTPUT ${QUILLMARSH_UI_DIST_STAMP}
  COMMAND ${CMAKE_COMMAND} -DUI_DIR=${CMAKE_SOURCE_DIR}/ui -DNODE_MODULES=${CMAKE_SOURCE_DIR}/node_modules
          -DOUT_DIR=${QUILLMARSH_UI_DIST} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
          -P ${CMAKE_SOURCE_DIR}/cmake/scripts/build_ui_dist.cmake
  COMMAND ${CMAKE_COMMAND} -DISO_DIR=/usr/share/iso-codes/json
          -DOUTPUT=${QUILLMARSH_UI_DIST}/shell/iso_codes.js
          -P ${CMAKE_SOURCE_DIR}/cmake/scripts/iso_codes_module.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${QUILLMARSH_UI_DIST_STAMP}
  DEPENDS ${QUILLMARSH_UI_FILES} ${CMAKE_SOURCE_DIR}/cmake/scripts/build_ui_dist.cmake
          ${CMAKE_SOURCE_DIR}/cmake/scripts/iso_codes_module.cmake
          ${CMAKE_SOURCE_DIR}/package-lock.json
  COMMENT "Writing the served interface tree ui-dist/"
  VERBATIM)
add_custom_target(quillmarsh_ui_dist ALL DEPENDS ${QUILLMARSH_UI_DIST_STAMP})

if(NOT QUILLMARSH_BUILD_SHELL)
  return()
endif()

pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(LIBNOTIFY REQUIRED IMPORTED_TARGET libnotify)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
pkg_check_modules(XTST REQUIRED IMPORTED_TARGET xtst)

# The served tree is compiled into the program; nothing under ui/ or ui-dist/ is read at run time.
set(QUILLMARSH_UI_SOURCE ${CMAKE_BINARY_DIR}/generated/ui_assets.cpp)
add_custom_command(
  OUTPUT ${QUILLMARSH_UI_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DUI_DIR=${QUILLMARSH_UI_DIST} -DOUTPUT=${QUILLMARSH_UI_SOURCE}
          -P ${CMAKE_SOURCE_DIR}/cmake/scripts/embed_ui_assets.cmake
  DEPENDS ${QUILLMARSH_UI_DIST_STAMP} ${CMAKE_SOURCE_DIR}/cmake/scripts/embed_ui_assets.cmake
  COMMENT "Embedding the interface assets"
  VERBATIM)

file(GLOB QUILLMARSH_DESKTOP_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/gtk/*.cpp)
list(FILTER QUILLMARSH_DESKTOP_SOURCES EXCLUDE REGEX "_main\\.cpp$")
add_library(quillmarsh_desktop STATIC ${QUILLMARSH_DESKTOP_SOURCES} ${QUILLMARSH_UI_SOURCE})
target_link_libraries(quillmarsh_desktop PUBLIC
  quillmarsh_core PkgConfig::GTK3 PkgConfig::WEBKITGTK PkgConfig::LIBNOTIFY)

add_executable(quillmarsh ${CMAKE_SOURCE_DIR}/src/shell/gtk/quillmarsh_main.cpp)
target_link_libraries(quillmarsh PRIVATE quillmarsh_desktop)

# The window tests drive the shell in-process and the built program from outside (X11, D-Bus).
function(quillmarsh_link_desktop_tests)
  if(TARGET desktop_tests)
    target_sources(desktop_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/desktop/support/gtk_support.cpp
      ${CMAKE_SOURCE_DIR}/tests/desktop/support/desktop_process.cpp)
    # XTest: pointer clicks that reach the window as a user's would.
    target_link_libraries(desktop_tests PRIVATE quillmarsh_desktop PkgConfig::X11 PkgConfig::XTST)
    add_dependencies(desktop_tests quillmarsh)
  endif()
endfunction()
cmake_language(DEFER CALL quillmarsh_link_desktop_tests)
