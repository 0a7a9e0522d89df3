# The translation catalogs under ui/i18n/ serve both sides: the backend compiles them in (desktop
# notices are translated through the same entries), and the served tree carries each one as an ES
# module, because under the page's content policy the interface may not fetch JSON.
set(QUILLMARSH_CATALOG_DIR ${CMAKE_SOURCE_DIR}/ui/i18n)
set(QUILLMARSH_CATALOG_LANGUAGES en ms-MY zh-CN)
set(QUILLMARSH_CATALOG_FILES)
foreach(language IN LISTS QUILLMARSH_CATALOG_LANGUAGES)
  list(APPEND QUILLMARSH_CATALOG_FILES ${QUILLMARSH_CATALOG_DIR}/${language}.json)
endforeach()

file(READ ${QUILLMARSH_CATALOG_DIR}/en.json QUILLMARSH_CATALOG_EN)
file(READ ${QUILLMARSH_CATALOG_DIR}/ms-MY.json QUILLMARSH_CATALOG_MS)
file(READ ${QUILLMARSH_CATALOG_DIR}/zh-CN.json QUILLMARSH_CATALOG_ZH)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QUILLMARSH_CATALOG_FILES})
configure_file(${CMAKE_SOURCE_DIR}/cmake/scripts/catalogs.cpp.in ${CMAKE_BINARY_DIR}/generated/catalogs.cpp @ONLY)
target_sources(quillmarsh_core PRIVATE ${CMAKE_BINARY_DIR}/generated/catalogs.cpp)

# quillmarsh_catalog_modules(<dir> <outputs-var>): a build step writing <dir>/en.js, ms-MY.js and
# zh-CN.js (each "export default" + the catalog's JSON) whenever a catalog changes; the written
# files go to <outputs-var> for the caller's DEPENDS.
function(quillmarsh_catalog_modules dir outputs_var)
  set(outputs)
  foreach(language IN LISTS QUILLMARSH_CATALOG_LANGUAGES)
    list(APPEND outputs ${dir}/${language}.js)
  endforeach()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -DCATALOG_DIR=${QUILLMARSH_CATALOG_DIR} -DOUTPUT_DIR=${dir}
            -P ${CMAKE_SOURCE_DIR}/cmake/scripts/catalog_modules.cmake
    DEPENDS ${QUILLMARSH_CATALOG_FILES} ${CMAKE_SOURCE_DIR}/cmake/scripts/catalog_modules.cmake
    COMMENT "Writing the translation catalogs as modules"
    VERBATIM)
  set(${outputs_var} ${outputs} PARENT_SCOPE)
endfunction()

# The translator beside its catalog modules, for the translator's tests and benchmark without the
# rest of the interface.
set(QUILLMARSH_I18N_TEST_DIR ${CMAKE_BINARY_DIR}/i18n-modules)
quillmarsh_catalog_modules(${QUILLMARSH_I18N_TEST_DIR} quillmarsh_i18n_test_modules)
add_custom_command(
  OUTPUT ${QUILLMARSH_I18N_TEST_DIR}/translator.js
  COMMAND ${CMAKE_COMMAND} -E copy ${QUILLMARSH_CATALOG_DIR}/translator.js ${QUILLMARSH_I18N_TEST_DIR}/translator.js
  DEPENDS ${QUILLMARSH_CATALOG_DIR}/translator.js
  VERBATIM)
add_custom_target(i18n_modules ALL DEPENDS ${quillmarsh_i18n_test_modules} ${QUILLMARSH_I18N_TEST_DIR}/translator.js)

# translateText and lookupCatalogId under node; DomTranslator in Debian's chromium through
# playwright-core (node_modules/, installed by scripts/setup).
find_program(QUILLMARSH_NODE node)
function(quillmarsh_add_i18n_tests)
  if(NOT QUILLMARSH_NODE)
    return()
  endif()
  foreach(test IN ITEMS translator dom_translator)
    add_test(NAME i18n.${test} COMMAND ${QUILLMARSH_TEST_REAPER} ${QUILLMARSH_NODE} --test ${CMAKE_SOURCE_DIR}/tests/i18n/${test}.test.mjs)
    set_tests_properties(i18n.${test} PROPERTIES LABELS i18n TIMEOUT 120
                         ENVIRONMENT QUILLMARSH_I18N_MODULES=${QUILLMARSH_I18N_TEST_DIR})
  endforeach()
endfunction()
cmake_language(DEFER CALL quillmarsh_add_i18n_tests)
