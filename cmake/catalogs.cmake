# The interface's translation catalogues are compiled into the backend too: new-mail notices are
# translated by the backend through the same texts.
set(QUILLMARSH_CATALOG_DIR ${CMAKE_SOURCE_DIR}/ui/catalogs)
file(READ ${QUILLMARSH_CATALOG_DIR}/en.json QUILLMARSH_CATALOG_EN)
file(READ ${QUILLMARSH_CATALOG_DIR}/ms-MY.json QUILLMARSH_CATALOG_MS)
file(READ ${QUILLMARSH_CATALOG_DIR}/zh-CN.json QUILLMARSH_CATALOG_ZH)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${QUILLMARSH_CATALOG_DIR}/en.json ${QUILLMARSH_CATALOG_DIR}/ms-MY.json ${QUILLMARSH_CATALOG_DIR}/zh-CN.json)
configure_file(${CMAKE_SOURCE_DIR}/cmake/scripts/catalogs.cpp.in ${CMAKE_BINARY_DIR}/generated/catalogs.cpp @ONLY)
target_sources(quillmarsh_core PRIVATE ${CMAKE_BINARY_DIR}/generated/catalogs.cpp)
