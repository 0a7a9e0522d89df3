#pragma once
// The editors' reusable content: e-mail templates, signatures and spintax presets. Names are unique
// regardless of ASCII case (the tables' constraint); the starter templates are ordinary rows.
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "storage/db.hpp"
#include "storage/models/content.hpp"

namespace quillmarsh::commands {

// Newest update first, then by name.
Result<std::vector<models::HtmlTemplate>> list_html_templates(const Database& database);
Result<models::HtmlTemplate> save_html_template(const Database& database, const models::SaveHtmlTemplateInput& input);
Status delete_html_template(const Database& database, std::int64_t template_id);
// Writes the body of the template's format, byte for byte, to exactly `output_path`.
Result<std::string> export_html_template(const Database& database, std::int64_t template_id,
                                         const std::string& output_path);

// The default first, then by name. At most one signature is the default.
Result<std::vector<models::EmailSignature>> list_signatures(const Database& database);
Result<models::EmailSignature> save_signature(const Database& database, const models::SaveSignatureInput& input);
Status delete_signature(const Database& database, std::int64_t signature_id);

// Newest update first, then by name.
Result<std::vector<models::SpintaxPreset>> list_spintax_presets(const Database& database);
Result<models::SpintaxPreset> save_spintax_preset(const Database& database, const models::SaveSpintaxPresetInput& input);
Status delete_spintax_preset(const Database& database, std::int64_t preset_id);

}  // namespace quillmarsh::commands
