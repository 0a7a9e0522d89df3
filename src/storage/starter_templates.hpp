#pragma once
// The twenty templates a new database starts with: ten designed HTML e-mails rendered from compact
// records, and ten short plain-text messages.
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::starter_templates {

inline constexpr std::string_view kSeedKey = "starter-email-templates-v1";

// One row of html_templates.
struct StarterEmailTemplate {
  std::string name;
  std::string template_format;
  std::string html_content;
  std::string text_content;
};

enum class MarketingLayout { Hero, Split, Editorial, Promotion, Framed };

struct MarketingStarterTemplate {
  std::string_view name;
  std::string_view preheader;
  std::string_view eyebrow;
  std::string_view headline;
  std::string_view intro;
  std::string_view image_url;
  std::string_view image_alt;
  std::string_view accent;
  std::string_view background;
  std::string_view surface;
  std::string_view text;
  std::string_view button_label;
  std::string_view detail_heading;
  std::string_view detail_text;
  MarketingLayout layout;
};

struct BasicStarterTemplate {
  std::string_view name;
  std::string_view text;
};

// Paragraph colour: light on the dark designs, grey otherwise.
std::string_view muted_color(const MarketingStarterTemplate& source);
// Button (and Promotion banner) text colour: dark on the three light accents.
std::string_view on_accent_color(const MarketingStarterTemplate& source);

std::string cta_button(const MarketingStarterTemplate& source);
std::string render_marketing_template(const MarketingStarterTemplate& source);

const std::vector<MarketingStarterTemplate>& marketing_templates();
const std::vector<BasicStarterTemplate>& basic_templates();
// All twenty in insertion order: the marketing ones rendered, then the basic ones.
std::vector<StarterEmailTemplate> starter_email_templates();

}  // namespace quillmarsh::starter_templates
