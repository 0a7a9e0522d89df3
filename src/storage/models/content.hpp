/*
 * Pairs plain records with Schema specialisations that list JSON keys beside member pointers.
 * Stored records carry an id and two timestamps; the Save inputs make the id optional and have no
 * timestamp members, so a request cannot set them. JSON keys are camelCase and members snake_case,
 * and the field tuples are where the two spellings meet. A member missing from its tuple is
 * unknown to the Schema, so a new one goes in both places.
 */
#pragma once
// The content library: e-mail templates, signatures and spintax presets.
#include <cstdint>
#include <optional>
#include <string>

#include "storage/models/json.hpp"

namespace quillmarsh::models {

struct HtmlTemplate {
  std::int64_t id = 0;
  std::string name;
  std::string template_format;  // "html" or "plain"
  std::string html_content;
  std::string text_content;
  std::string created_at;
  std::string updated_at;
  // The defaulted comparison takes in the timestamps too, so two templates with the same content
  // but a different updated_at are unequal.
  bool operator==(const HtmlTemplate&) const = default;
};

template <>
struct Schema<HtmlTemplate> {
  using R = HtmlTemplate;
  static constexpr std::string_view name = "HtmlTemplate";
  // Renaming a member leaves the JSON untouched as long as the string stays, while changing a
  // string changes the format that callers and stored JSON depend on.
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("name", &R::name),
      field("templateFormat", &R::template_format),
      field("htmlContent", &R::html_content),
      field("textContent", &R::text_content),
      field("createdAt", &R::created_at),
      field("updatedAt", &R::updated_at),
  };
};

struct SaveHtmlTemplateInput {
  // The stored record has a plain integer here. The optional keeps "no id given" apart from an id
  // of 0.
  std::optional<std::int64_t> id;
  std::string name;
  std::string template_format;
  std::string html_content;
  std::string text_content;
  bool operator==(const SaveHtmlTemplateInput&) const = default;
};

template <>
struct Schema<SaveHtmlTemplateInput> {
  using R = SaveHtmlTemplateInput;
  static constexpr std::string_view name = "SaveHtmlTemplateInput";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("name", &R::name),
      field("templateFormat", &R::template_format),
      field("htmlContent", &R::html_content),
      field("textContent", &R::text_content),
  };
};

struct EmailSignature {
  std::int64_t id = 0;
  std::string name;
  std::string html_content;
  std::string text_content;
  // A flag on the record itself: the struct does not tie it to other signatures, so whoever sets
  // it has to look after the rest.
  bool is_default = false;
  std::string created_at;
  std::string updated_at;
  bool operator==(const EmailSignature&) const = default;
};

template <>
struct Schema<EmailSignature> {
  using R = EmailSignature;
  static constexpr std::string_view name = "EmailSignature";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("name", &R::name),
      field("htmlContent", &R::html_content),
      field("textContent", &R::text_content),
      field("isDefault", &R::is_default),
      field("createdAt", &R::created_at),
      field("updatedAt", &R::updated_at),
  };
};

struct SaveSignatureInput {
  std::optional<std::int64_t> id;
  std::string name;
  std::string html_content;
  std::string text_content;
  // With a plain bool, a struct that was never filled in looks the same as one that asks for
  // false.
  bool is_default = false;
  bool operator==(const SaveSignatureInput&) const = default;
};

template <>
struct Schema<SaveSignatureInput> {
  using R = SaveSignatureInput;
  static constexpr std::string_view name = "SaveSignatureInput";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("name", &R::name),
      field("htmlContent", &R::html_content),
      field("textContent", &R::text_content),
      field("isDefault", &R::is_default),
  };
};

struct SpintaxPreset {
  std::int64_t id = 0;
  std::string name;
  // Held as raw text; neither this struct nor its Schema checks the braces or bars.
  std::string content;  // one group such as "{Hello|Hi}"
  std::string created_at;
  std::string updated_at;
  bool operator==(const SpintaxPreset&) const = default;
};

template <>
struct Schema<SpintaxPreset> {
  using R = SpintaxPreset;
  static constexpr std::string_view name = "SpintaxPreset";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("name", &R::name),
      field("content", &R::content),
      field("createdAt", &R::created_at),
      field("updatedAt", &R::updated_at),
  };
};

struct SaveSpintaxPresetInput {
  std::optional<std::int64_t> id;
  std::string name;
  std::string content;
  bool operator==(const SaveSpintaxPresetInput&) const = default;
};

template <>
struct Schema<SaveSpintaxPresetInput> {
  using R = SaveSpintaxPresetInput;
  static constexpr std::string_view name = "SaveSpintaxPresetInput";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("name", &R::name),
      field("content", &R::content),
  };
};

}  // namespace quillmarsh::models
