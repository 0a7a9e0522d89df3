/*
 * Builds the starter e-mails and stores them once per database. Each marketing record becomes a
 * complete HTML document: render_marketing_template picks a row builder by layout, and the row
 * builders assemble table rows from small fragment helpers that return strings. Basic records are
 * copied as plain text. Database::seed_starter_email_templates looks for a marker row first;
 * without one it inserts the templates and the marker in a single transaction, so a later call
 * finds the marker and returns early. Rendering keeps no state beyond the constant record tables,
 * which are built on first use.
 */
#include "storage/starter_templates.hpp"

#include <algorithm>
#include <cctype>

#include "storage/db.hpp"
#include "storage/schema.hpp"

namespace quillmarsh::starter_templates {

namespace {

// The user replaces the button target and the pictures before sending; both point at a reserved
// domain so an unedited template never loads from or links to a third party.
constexpr std::string_view kButtonTarget = "https://example.com/";

// The size test comes first because std::equal with a single end iterator reads b for as long as a
// lasts, and would run past a shorter b.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts are needed because std::tolower is undefined for negative values other than
           // EOF, and a plain char can be negative for bytes above 127.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Joins the views into one owned string. Callers pass the results of other builders as views of
// temporaries; those live until the whole calling expression ends, by which time their text has
// been copied. Keeping such a view in a variable instead would leave it dangling.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (auto part : parts) text.append(part);
  return text;
}

// The width matches the 600-pixel shell built by render_marketing_template, and the mobile-image
// class ties the picture to the narrow-screen rule there. Record values go into the markup exactly
// as written, so image_alt must not contain a double quote, which would end the attribute.
std::string full_width_image(const MarketingStarterTemplate& t) {
  return cat({"<img class=\"mobile-image\" src=\"", t.image_url, "\" width=\"600\" alt=\"", t.image_alt,
              "\" style=\"display:block;width:100%;max-width:600px;height:auto;border:0;\">"});
}

// The three size arguments are complete CSS lengths with their units, such as 16px, 12px and 2px.
// They are all views, so swapping two of them still compiles and only shows in the rendered mail.
std::string eyebrow(const MarketingStarterTemplate& t, std::string_view margin, std::string_view size,
                    std::string_view spacing) {
  return cat({"<div style=\"margin-bottom:", margin, ";font-size:", size, ";font-weight:700;letter-spacing:", spacing,
              ";color:", t.accent, ";\">", t.eyebrow, "</div>\n"});
}

// The style must be empty or end in a semicolon, because the colour is appended directly:
// "margin:0 0 20px;" with the text colour #171229 gives "margin:0 0 20px;color:#171229;". The font
// size passed in holds on wide screens only; the headline class replaces it with 34px on narrow
// ones.
std::string headline(const MarketingStarterTemplate& t, std::string_view style) {
  return cat({"<h1 class=\"headline\" style=\"", style, "color:", t.text, ";\">", t.headline, "</h1>\n"});
}

// The same semicolon rule applies to this style. The colour is an argument because it is derived
// by muted_color rather than stored in the record.
std::string paragraph(std::string_view style, std::string_view muted, std::string_view text) {
  return cat({"<p style=\"", style, "color:", muted, ";\">", text, "</p>\n"});
}

// Stacks three single-cell rows: brand line, picture, then text with the button above the detail
// block. None of the cells sets a background, so the surface colour of the surrounding shell shows
// through.
std::string hero_rows(const MarketingStarterTemplate& t, std::string_view muted) {
  return cat({"<tr><td style=\"padding:18px 42px;font-size:13px;font-weight:700;letter-spacing:2px;color:", t.accent,
              ";\">YOUR BRAND</td></tr>\n<tr><td>", full_width_image(t), "</td></tr>\n",
              "<tr><td class=\"mobile-pad\" style=\"padding:42px;\">\n", eyebrow(t, "16px", "12px", "2px"),
              headline(t, "margin:0 0 20px;font-size:44px;line-height:1.04;letter-spacing:-1.5px;"),
              paragraph("margin:0 0 28px;font-size:17px;line-height:1.7;", muted, t.intro), cta_button(t),
              "\n<div style=\"margin-top:36px;padding-top:24px;border-top:1px solid ", t.accent, ";\">",
              "<strong style=\"display:block;margin-bottom:8px;font-size:18px;color:", t.text, ";\">",
              t.detail_heading, "</strong>\n",
              paragraph("margin:0;font-size:14px;line-height:1.65;", muted, t.detail_text), "</div>\n</td></tr>\n"});
}

// The first row holds two cells of 50%, which is 300 pixels each in the 600-pixel shell, hence the
// picture's own markup instead of full_width_image. The second row must span both columns, or the
// detail text would be squeezed into the left half. On narrow screens the mobile-stack class turns
// the two cells into blocks, so the picture ends up above the text.
std::string split_rows(const MarketingStarterTemplate& t, std::string_view muted) {
  return cat({"<tr>\n<td class=\"mobile-stack\" width=\"50%\" valign=\"top\" style=\"width:50%;background:", t.accent,
              ";\"><img src=\"", t.image_url, "\" width=\"300\" alt=\"", t.image_alt,
              "\" style=\"display:block;width:300px;max-width:100%;height:430px;object-fit:cover;border:0;\"></td>\n",
              "<td class=\"mobile-stack mobile-pad\" width=\"50%\" valign=\"middle\" style=\"width:50%;padding:36px;"
              "background:",
              t.surface, ";\">\n", eyebrow(t, "14px", "11px", "1.8px"),
              headline(t, "margin:0 0 18px;font-size:34px;line-height:1.08;letter-spacing:-1px;"),
              paragraph("margin:0 0 24px;font-size:15px;line-height:1.65;", muted, t.intro), cta_button(t),
              "\n</td>\n</tr>\n<tr><td colspan=\"2\" class=\"mobile-pad\" style=\"padding:34px 42px;background:",
              t.surface, ";\">\n<strong style=\"display:block;margin-bottom:8px;font-size:19px;color:", t.text, ";\">",
              t.detail_heading, "</strong>\n",
              paragraph("margin:0;font-size:14px;line-height:1.65;", muted, t.detail_text), "</td></tr>\n"});
}

// The font name is in single quotes because this value is placed inside style attributes that are
// delimited by double quotes.
constexpr std::string_view kSerif = "Georgia,'Times New Roman',serif";

// Puts the picture between the introduction and the detail block, and the button last. The
// headline style is joined by an inner cat call because it includes kSerif; that temporary string
// outlives the headline call that reads it.
std::string editorial_rows(const MarketingStarterTemplate& t, std::string_view muted) {
  return cat({"<tr><td class=\"mobile-pad\" style=\"padding:28px 42px 18px;background:", t.surface,
              ";font-family:", kSerif, ";font-size:26px;color:", t.text, ";\">The Journal</td></tr>\n",
              "<tr><td class=\"mobile-pad\" style=\"padding:30px 42px 36px;background:", t.surface, ";\">\n",
              eyebrow(t, "16px", "11px", "2px"),
              headline(t, cat({"margin:0 0 20px;font-family:", kSerif,
                               ";font-size:43px;font-weight:400;line-height:1.08;"})),
              paragraph("margin:0;font-size:16px;line-height:1.75;", muted, t.intro), "</td></tr>\n<tr><td>",
              full_width_image(t), "</td></tr>\n",
              "<tr><td class=\"mobile-pad\" style=\"padding:34px 42px 42px;background:", t.surface,
              ";border-left:7px solid ", t.accent, ";\">\n<strong style=\"display:block;margin-bottom:10px;font-family:",
              kSerif, ";font-size:22px;color:", t.text, ";\">", t.detail_heading, "</strong>\n",
              paragraph("margin:0 0 24px;font-size:14px;line-height:1.7;", muted, t.detail_text), cta_button(t),
              "\n</td></tr>\n"});
}

// The banner writes the eyebrow text itself instead of calling eyebrow(), which colours its text
// with the accent and would vanish on this accent background. The detail heading goes into the
// dashed box, so it works best as a short code or slogan, such as "USE CODE: WEEKEND20".
std::string promotion_rows(const MarketingStarterTemplate& t, std::string_view muted) {
  return cat({"<tr><td class=\"mobile-pad\" align=\"center\" style=\"padding:18px 42px;background:", t.accent,
              ";text-align:center;font-size:12px;font-weight:700;letter-spacing:2px;color:", on_accent_color(t),
              ";\">", t.eyebrow, "</td></tr>\n<tr><td>", full_width_image(t), "</td></tr>\n",
              "<tr><td class=\"mobile-pad\" align=\"center\" style=\"padding:38px 42px;background:", t.surface,
              ";text-align:center;\">\n",
              headline(t, "margin:0 0 18px;font-size:46px;line-height:1;letter-spacing:-1.5px;"),
              paragraph("margin:0 auto 24px;max-width:450px;font-size:16px;line-height:1.7;", muted, t.intro),
              "<div style=\"margin:0 auto 26px;padding:16px;border:2px dashed ", t.accent,
              ";font-size:17px;font-weight:700;letter-spacing:1px;color:", t.text, ";\">", t.detail_heading,
              "</div>\n", paragraph("margin:0 0 26px;font-size:13px;line-height:1.6;", muted, t.detail_text),
              cta_button(t), "\n</td></tr>\n"});
}

// The frame is a table nested in the last cell, with the button below it and outside the border.
// The detail heading has no colour of its own and inherits the one set on the nested cell, while
// the paragraph overrides it with the muted colour.
std::string framed_rows(const MarketingStarterTemplate& t, std::string_view muted) {
  return cat({"<tr><td style=\"background:", t.surface, ";\">", full_width_image(t), "</td></tr>\n",
              "<tr><td class=\"mobile-pad\" style=\"padding:38px 42px 18px;background:", t.surface, ";\">\n",
              eyebrow(t, "14px", "11px", "2px"), headline(t, "margin:0 0 20px;font-size:42px;line-height:1.05;"),
              paragraph("margin:0;font-size:16px;line-height:1.7;", muted, t.intro), "</td></tr>\n",
              "<tr><td class=\"mobile-pad\" style=\"padding:18px 42px 42px;background:", t.surface, ";\">\n",
              "<table role=\"presentation\" width=\"100%\" cellspacing=\"0\" cellpadding=\"0\" border=\"0\" "
              "style=\"border:1px solid ",
              t.accent, ";\"><tr><td style=\"padding:20px;color:", t.text, ";\">\n",
              "<strong style=\"display:block;margin-bottom:7px;font-size:16px;letter-spacing:.5px;\">",
              t.detail_heading, "</strong>\n",
              paragraph("margin:0;font-size:13px;line-height:1.6;", muted, t.detail_text),
              "</td></tr></table>\n<div style=\"margin-top:26px;\">", cta_button(t), "</div>\n</td></tr>\n"});
}

}  // namespace

// The design counts as dark when its text colour is one of the two listed here; the background is
// not examined. Text #ffffff yields #d8d1e8, and #171229 yields #665f70. The short form #fff does
// not match, since its length differs. A new dark design with another light text colour has to be
// added to this test.
std::string_view muted_color(const MarketingStarterTemplate& t) {
  return equals_ignoring_case(t.text, "#ffffff") || equals_ignoring_case(t.text, "#f6ffe9") ? "#d8d1e8" : "#665f70";
}

// The comparison is exact, unlike the one in muted_color, so accents must be written in lower case
// to match. The accent #c7f36b gets the dark #171229, while #ff5d55 falls through to white.
std::string_view on_accent_color(const MarketingStarterTemplate& t) {
  return t.accent == "#c7f36b" || t.accent == "#fff7d1" || t.accent == "#b99aff" ? "#171229" : "#ffffff";
}

// Shared by the five layouts. The link is an inline-block so that its padding gives it the shape
// of a button, and its colours come from the record's accent, so the label stays in step with
// on_accent_color.
std::string cta_button(const MarketingStarterTemplate& t) {
  return cat({"<a href=\"", kButtonTarget, "\" style=\"display:inline-block;padding:14px 22px;background:", t.accent,
              ";color:", on_accent_color(t),
              ";font-size:14px;font-weight:700;text-decoration:none;border-radius:4px;\">", t.button_label, "</a>"});
}

// Renders one record into a full document. Placeholders such as {{first_name}} and [Company name]
// pass through unchanged; nothing here fills them in.
std::string render_marketing_template(const MarketingStarterTemplate& t) {
  // Computed once and handed on, so the paragraphs and the footer share one colour.
  const std::string_view muted = muted_color(t);
  std::string rows;
  // There is no default case: a layout added to the enum needs its own case here, otherwise rows
  // stays empty and the mail consists of the footer alone.
  switch (t.layout) {
    case MarketingLayout::Hero: rows = hero_rows(t, muted); break;
    case MarketingLayout::Split: rows = split_rows(t, muted); break;
    case MarketingLayout::Editorial: rows = editorial_rows(t, muted); break;
    case MarketingLayout::Promotion: rows = promotion_rows(t, muted); break;
    case MarketingLayout::Framed: rows = framed_rows(t, muted); break;
  }
  // Split has two columns; its footer spans both.
  const std::string_view span = t.layout == MarketingLayout::Split ? " colspan=\"2\"" : "";
  // The rows land directly inside the shell table, so a row builder must return whole table rows.
  // The narrow-screen rules need !important because the elements carry inline styles, which
  // otherwise win over a style sheet. On a screen 400 pixels wide, for example, the shell takes
  // the full width and a 42px side padding shrinks to 24px. The preheader comes first in the body
  // and is hidden, so mail clients can use it as preview text without it appearing in the opened
  // message.
  return cat({"<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n",
              "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n",
              "<meta name=\"x-apple-disable-message-reformatting\">\n<title>", t.name, "</title>\n",
              "<style>\n@media screen and (max-width:620px){.email-shell{width:100%!important}"
              ".mobile-pad{padding-left:24px!important;padding-right:24px!important}"
              ".mobile-stack{display:block!important;width:100%!important}"
              ".mobile-image{width:100%!important;height:auto!important}"
              ".headline{font-size:34px!important;line-height:1.05!important}}\n</style>\n</head>\n",
              "<body style=\"margin:0;padding:0;background:", t.background,
              ";font-family:Arial,Helvetica,sans-serif;color:", t.text, ";\">\n",
              "<div style=\"display:none;max-height:0;overflow:hidden;opacity:0;color:transparent;\">", t.preheader,
              "</div>\n",
              "<table role=\"presentation\" width=\"100%\" cellspacing=\"0\" cellpadding=\"0\" border=\"0\" "
              "style=\"background:",
              t.background, ";\">\n<tr><td align=\"center\" style=\"padding:28px 12px;\">\n",
              "<table role=\"presentation\" class=\"email-shell\" width=\"600\" cellspacing=\"0\" cellpadding=\"0\" "
              "border=\"0\" style=\"width:600px;max-width:600px;background:",
              t.surface, ";\">\n", rows, "<tr><td", span,
              " class=\"mobile-pad\" style=\"padding:24px 42px;border-top:1px solid rgba(127,127,127,.22);"
              "font-size:12px;line-height:1.6;color:",
              muted,
              ";\">You are receiving this message because you subscribed to updates from [Company name]."
              "<br>[Company address]</td></tr>\n</table>\n</td></tr>\n</table>\n</body>\n</html>\n"});
}

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. Its views point at string literals and own nothing.
const std::vector<MarketingStarterTemplate>& marketing_templates() {
  using enum MarketingLayout;
  // The fields are filled by position. Accent, background, surface and text colour follow each
  // other and have the same type, so a swapped pair compiles and only shows in the output. Changed
  // records do not reach a database that already holds the marker for kSeedKey.
  static const std::vector<MarketingStarterTemplate> templates{
      {"Marketing · Product launch", "A first look at something new, made for your customers.", "NEW PRODUCT",
       "Meet the next thing your customers will love.",
       "Hi {{first_name}}, introduce your latest product with one clear promise, a strong visual and a single action.",
       "https://example.com/images/starter/product-launch.jpg", "Close-up view of modern technology components",
       "#8b5dff", "#f4f1fb", "#171229", "#ffffff", "Explore the launch", "Built around one meaningful improvement",
       "Replace this paragraph with the customer problem you solved and the outcome your new product creates.", Hero},
      {"Marketing · Flash sale", "A short, focused promotion with a clear deadline.", "48-HOUR OFFER",
       "A bright offer. A simple decision.",
       "Hi {{first_name}}, reward your audience with a time-limited offer and keep the message focused on one product "
       "or collection.",
       "https://example.com/images/starter/flash-sale.jpg", "Curated clothing collection on a rail", "#ff5d55",
       "#fff3e8", "#fff7d1", "#2b173c", "Shop the offer", "USE CODE: WEEKEND20",
       "20% off selected items until Sunday at midnight. Update the code, deadline and conditions before sending.",
       Promotion},
      {"Marketing · Monthly newsletter", "Stories, ideas and one useful takeaway for this month.", "THE MONTHLY EDIT",
       "A quieter way to keep your audience close.",
       "Hello {{first_name}}, lead with one thoughtful story, then point readers toward the update that matters most.",
       "https://example.com/images/starter/monthly-newsletter.jpg", "Calm modern workspace with natural light",
       "#563a9c", "#f5f1ea", "#ffffff", "#261f36", "Read the full story", "Inside this edition",
       "Add a short founder note, a customer lesson or a practical tip. Keep each edition useful even when readers do "
       "not click.",
       Editorial},
      {"Marketing · Live event invitation", "Save the date for an experience worth showing up for.", "YOU'RE INVITED",
       "One evening. New ideas. Great company.",
       "Hi {{first_name}}, invite your audience with the date, place and reason to attend visible at a glance.",
       "https://example.com/images/starter/live-event.jpg", "Colorful lights across a live event stage", "#b99aff",
       "#100c1d", "#21183a", "#ffffff", "Reserve a place", "THURSDAY · 7:00 PM · YOUR VENUE",
       "Replace this line with the venue, arrival information and the most compelling part of the programme.", Framed},
      {"Marketing · Webinar registration", "Teach one useful idea and give readers a reason to register.",
       "LIVE WEBINAR", "Turn a complex topic into a practical next step.",
       "Hi {{first_name}}, use this invitation for a workshop, product demo, masterclass or customer onboarding "
       "session.",
       "https://example.com/images/starter/webinar.jpg", "Rows of books in a bright library", "#6f4bd8", "#eef2ff",
       "#ffffff", "#251d46", "Register free", "What you will learn",
       "Add three concrete outcomes, the session length and who will benefit most from attending.", Split},
      {"Marketing · Travel escape", "A visual travel offer with space to dream.", "YOUR NEXT ESCAPE",
       "Trade the everyday for a little more blue.",
       "Hi {{first_name}}, showcase a destination, seasonal package or members-only travel offer with calm, image-led "
       "storytelling.",
       "https://example.com/images/starter/travel-escape.jpg", "Turquoise water meeting a quiet tropical beach",
       "#007f86", "#eaf8f6", "#ffffff", "#17383b", "View the escape", "Flexible dates · Thoughtful stays",
       "Replace this copy with the destination highlights, package inclusions and booking period.", Hero},
      {"Marketing · Restaurant feature", "Put the menu, mood and reservation action in one place.",
       "THIS WEEK AT THE TABLE", "A new reason to gather around good food.",
       "Hello {{first_name}}, share a seasonal menu, chef collaboration or special dining experience with a warm "
       "editorial layout.",
       "https://example.com/images/starter/restaurant.jpg", "A colorful shared meal arranged across a table",
       "#c4512d", "#f8efe5", "#fffaf4", "#3b2118", "Book a table", "Seasonal ingredients, made to share",
       "Add your signature dishes, service dates and any dietary or reservation information guests should know.",
       Editorial},
      {"Marketing · Fitness challenge", "Invite your community into a motivating, time-bound challenge.",
       "30-DAY CHALLENGE", "Start where you are. Build from there.",
       "Hi {{first_name}}, introduce a fitness programme, studio membership or community challenge with a direct, "
       "energetic message.",
       "https://example.com/images/starter/fitness-challenge.jpg", "Modern strength-training equipment in a gym",
       "#c7f36b", "#121711", "#1d261b", "#f6ffe9", "Join the challenge", "A plan you can actually follow",
       "Describe the weekly rhythm, coaching support and progress milestone participants can expect.", Promotion},
      {"Marketing · Property showcase", "Present one property with clarity, atmosphere and a viewing action.",
       "JUST LISTED", "A home designed for unhurried living.",
       "Hi {{first_name}}, focus this property email on the feeling of the space, then support it with the key facts "
       "buyers need.",
       "https://example.com/images/starter/property-showcase.jpg",
       "Contemporary home with a bright landscaped exterior", "#8f7659", "#f4f0e9", "#ffffff", "#2c2924",
       "Arrange a viewing", "3 bedrooms · 2 baths · Your neighbourhood",
       "Replace this line with the price, location, standout features and the viewing schedule.", Split},
      {"Marketing · Beauty collection", "Introduce a considered beauty or wellness collection.", "A NEW RITUAL",
       "A little care, made beautifully simple.",
       "Hi {{first_name}}, launch a skincare, beauty or wellness collection with soft visuals and benefit-led copy.",
       "https://example.com/images/starter/beauty-collection.jpg",
       "Minimal skincare bottles arranged in soft natural light", "#9d5674", "#f9eef3", "#fffafd", "#3d2430",
       "Discover the collection", "Simple ingredients. Thoughtful results.",
       "Use this section for the hero benefit, ingredient story and the routine you want customers to try.", Framed},
  };
  return templates;
}

// Built once and kept like the marketing table. The texts carry their own line breaks, and the
// parts in square brackets are left for the user to replace by hand.
const std::vector<BasicStarterTemplate>& basic_templates() {
  static const std::vector<BasicStarterTemplate> templates{
      {"Basic · Welcome message",
       "Hello {{first_name}},\n\nWelcome to [Company name]. We are glad you are here.\n\nHere is the best place to "
       "begin:\n[Add your getting-started link or first step]\n\nIf you have any questions, simply reply to this "
       "email.\n\nBest,\n[Your name]"},
      {"Basic · Product announcement",
       "Hello {{first_name}},\n\nWe have something new to share: [Product or feature name].\n\nIt helps you [describe "
       "the main customer outcome in one sentence].\n\nLearn more: [Link]\n\nThank you,\n[Your name]"},
      {"Basic · Personal follow-up",
       "Hi {{first_name}},\n\nI wanted to follow up about [topic or previous conversation].\n\nWould [suggested next "
       "step] work for you? If not, reply with a time or option that is more convenient.\n\nRegards,\n[Your name]"},
      {"Basic · Appointment reminder",
       "Hello {{first_name}},\n\nThis is a reminder about your upcoming appointment.\n\nDate: [Date]\nTime: "
       "[Time]\nLocation or meeting link: [Details]\n\nPlease reply if you need to reschedule.\n\nThank you,\n[Company "
       "name]"},
      {"Basic · Event reminder",
       "Hi {{first_name}},\n\nA quick reminder that [Event name] is coming up.\n\nDate: [Date]\nTime: [Time]\nVenue or "
       "access link: [Details]\n\nWe look forward to seeing you there.\n\n[Your name]"},
      {"Basic · Thank-you note",
       "Hello {{first_name}},\n\nThank you for [your purchase / joining us / attending the event]. We appreciate your "
       "time and support.\n\nIf there is anything we can help with, reply to this email and let us "
       "know.\n\nWarmly,\n[Your name]"},
      {"Basic · Feedback request",
       "Hi {{first_name}},\n\nCould you spare a moment to tell us about your experience with [product or "
       "service]?\n\nShare your feedback: [Survey link]\n\nYour feedback helps us make the experience better.\n\nThank "
       "you,\n[Company name]"},
      {"Basic · Re-engagement check-in",
       "Hello {{first_name}},\n\nIt has been a while, so we wanted to check in.\n\nHere is what is new: [Short "
       "update]\n\nIf you would still like to hear from us, take a look here: [Link]\n\nBest,\n[Company name]"},
      {"Basic · Service notice",
       "Hello {{first_name}},\n\nWe are writing to let you know about [maintenance / policy update / service "
       "change].\n\nWhen: [Date and time]\nWhat to expect: [Short explanation]\nWhat you need to do: [Action, or write "
       "'No action is required']\n\nWe apologise for any inconvenience.\n\n[Company name]"},
      {"Basic · Last-chance reminder",
       "Hi {{first_name}},\n\nA final reminder that [offer / registration / opportunity] ends on "
       "[Deadline].\n\nDetails: [Short description]\nTake action: [Link]\n\nIf you have already completed this, no "
       "further action is needed.\n\nRegards,\n[Your name]"},
  };
  return templates;
}

// Turns both tables into rows that own their text. The format decides which body is filled: "html"
// rows have an empty text_content and "plain" rows an empty html_content.
std::vector<StarterEmailTemplate> starter_email_templates() {
  std::vector<StarterEmailTemplate> all;
  for (const auto& t : marketing_templates()) {
    all.push_back({std::string(t.name), "html", render_marketing_template(t), ""});
  }
  for (const auto& t : basic_templates()) all.push_back({std::string(t.name), "plain", "", std::string(t.text)});
  return all;
}

}  // namespace quillmarsh::starter_templates

namespace quillmarsh {

// The marker decides whether to seed, not the presence of the templates, so deleting a starter
// template does not bring it back on the next call. A changed kSeedKey would make the seeding run
// again on databases that were already filled.
Status Database::seed_starter_email_templates(db::Connection& connection) {
  using namespace starter_templates;
  // The tracking table must exist before the query below can be prepared, which on a new database
  // it does not.
  if (auto done = connection.execute(schema::create_table(schema::seed_table())); !done) {
    return db::unable("initialize template seed tracking", done.error());
  }
  {
    // EXISTS yields one row holding 0 or 1 whether or not the key is there, so a missing marker is
    // not confused with a failed read. The enclosing block ends the statement's lifetime before
    // the transaction starts.
    auto seeded = connection.prepare("SELECT EXISTS(SELECT 1 FROM content_seed_migrations WHERE seed_key = ?1) AS seeded");
    if (!seeded) return db::unable("inspect starter email templates", seeded.error());
    seeded->bind(1, kSeedKey);
    auto row = seeded->step();
    if (!row) return db::unable("inspect starter email templates", row.error());
    // Already seeded: report success without opening a write transaction.
    if (*row && seeded->get_bool("seeded")) return {};
  }
  // An immediate transaction takes SQLite's write lock at the start, so a busy database is
  // reported here rather than halfway through the inserts.
  auto transaction = db::Transaction::begin(connection, db::Transaction::Kind::immediate);
  if (!transaction) return db::unable("begin starter template setup", transaction.error());
  {
    // OR IGNORE skips a row that would break a uniqueness constraint, so an existing template
    // keeps its content and the loop carries on with the next one.
    auto insert = connection.prepare(
        "INSERT OR IGNORE INTO html_templates (name, template_format, html_content, text_content) "
        "VALUES (?1, ?2, ?3, ?4)");
    if (!insert) return db::unable("add starter email templates", insert.error());
    for (const auto& t : starter_email_templates()) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so this
      // must come before the binds. On the first pass it has nothing to undo.
      insert->reset();
      insert->bind(1, t.name).bind(2, t.template_format).bind(3, t.html_content).bind(4, t.text_content);
      if (auto done = insert->run(); !done) return db::unable("add starter email templates", done.error());
    }
  }
  {
    // Written after the templates and in the same transaction, so the marker is committed only
    // together with them. This is a plain INSERT, so a constraint conflict is returned as an error
    // instead of being skipped.
    auto key = connection.prepare("INSERT INTO content_seed_migrations (seed_key) VALUES (?1)");
    if (!key) return db::unable("complete starter template setup", key.error());
    key->bind(1, kSeedKey);
    if (auto done = key->run(); !done) return db::unable("complete starter template setup", done.error());
  }
  // Success is returned only once the commit has gone through; the error returns above leave
  // before reaching it.
  if (auto done = transaction->commit(); !done) return db::unable("save starter email templates", done.error());
  return {};
}

}  // namespace quillmarsh
