# The website API configuration is compiled into the core library; editing it reconfigures.
set(WEBSITE_API_CONFIG ${CMAKE_SOURCE_DIR}/config/website-api.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${WEBSITE_API_CONFIG})
file(READ ${WEBSITE_API_CONFIG} WEBSITE_API_CONFIG_TEXT)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/website_api_config.cpp CONTENT
"// Generated from config/website-api.json at configure time.
#include <string_view>
namespace quillmarsh::website_api {
extern const std::string_view kCompiledConfig;
const std::string_view kCompiledConfig = R\"qmcfg(@WEBSITE_API_CONFIG_TEXT@)qmcfg\";
}
" @ONLY)
target_sources(quillmarsh_core PRIVATE ${CMAKE_BINARY_DIR}/generated/website_api_config.cpp)
