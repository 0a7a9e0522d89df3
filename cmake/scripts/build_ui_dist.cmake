# Writes the served interface tree OUT_DIR from UI_DIR and the toolkit in NODE_MODULES:
# every file of ui/ as it is, the toolkit's ES modules under vendor/, and each catalog ui/i18n/<lang>.json
# also as the module i18n/<lang>.js (under the page's policy the page may not fetch JSON).
foreach(required UI_DIR NODE_MODULES OUT_DIR SOURCE_DIR)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "build_ui_dist.cmake needs -D${required}=…")
  endif()
endforeach()

file(REMOVE_RECURSE ${OUT_DIR})
file(MAKE_DIRECTORY ${OUT_DIR})
file(COPY ${UI_DIR}/ DESTINATION ${OUT_DIR})

# The toolkit, the HTML sanitizer and the CSS tokenizer: their published ES module builds, never its sources. The hooks module names preact by its
# package name; a page without an import map (an inline script the policy refuses) needs the file path.
set(vendor_files
  "preact/dist/preact.module.js=preact.js"
  "preact/hooks/dist/hooks.module.js=preact-hooks.js"
  "htm/dist/htm.module.js=htm.js"
  "dompurify/dist/purify.es.mjs=purify.js"
  "css-tree/dist/csstree.esm.js=csstree.js")
foreach(entry IN LISTS vendor_files)
  string(REPLACE "=" ";" parts "${entry}")
  list(GET parts 0 from)
  list(GET parts 1 to)
  if(NOT EXISTS ${NODE_MODULES}/${from})
    message(FATAL_ERROR "${NODE_MODULES}/${from} is missing: run scripts/setup (npm ci) first")
  endif()
  file(READ ${NODE_MODULES}/${from} text)
  string(REPLACE "from\"preact\"" "from\"./preact.js\"" text "${text}")
  string(REPLACE "from \"preact\"" "from \"./preact.js\"" text "${text}")
  string(REGEX REPLACE "\n//# sourceMappingURL=[^\n]*" "" text "${text}")
  file(WRITE ${OUT_DIR}/vendor/${to} "${text}")
endforeach()

# The catalog modules are written by the catalogs' own script when it is there.
if(EXISTS ${SOURCE_DIR}/cmake/scripts/catalog_modules.cmake)
  execute_process(COMMAND ${CMAKE_COMMAND} -DCATALOG_DIR=${UI_DIR}/i18n -DOUTPUT_DIR=${OUT_DIR}/i18n
                          -P ${SOURCE_DIR}/cmake/scripts/catalog_modules.cmake
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "writing the catalog modules failed")
  endif()
else()
  file(GLOB catalogs ${UI_DIR}/i18n/*.json)
  foreach(catalog IN LISTS catalogs)
    get_filename_component(language ${catalog} NAME_WE)
    file(READ ${catalog} json)
    file(WRITE ${OUT_DIR}/i18n/${language}.js "export default ${json};\n")
  endforeach()
endif()
