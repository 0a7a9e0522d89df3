#pragma once
// Whether the user agreement was accepted, and the outcome of the update check.
#include <optional>
#include <string>

#include "storage/models/json.hpp"

namespace quillmarsh::models {

struct AgreementStatus {
  bool accepted = false;
  std::optional<std::string> accepted_version;
  std::optional<std::string> accepted_at;
  bool operator==(const AgreementStatus&) const = default;
};

template <>
struct Schema<AgreementStatus> {
  using R = AgreementStatus;
  static constexpr std::string_view name = "AgreementStatus";
  static constexpr auto fields = std::tuple{
      field("accepted", &R::accepted),
      field("acceptedVersion", &R::accepted_version),
      field("acceptedAt", &R::accepted_at),
  };
};

// Accepted only when the stored version equals the asked one (trimmed) and a time is stored.
AgreementStatus make_agreement_status(std::string_view asked_version, std::optional<std::string> accepted_version,
                                      std::optional<std::string> accepted_at);

struct UpdateStatus {
  bool configured = true;
  bool available = false;
  std::string current_version;
  std::optional<std::string> latest_version;
  std::optional<std::string> notes;
  std::optional<std::string> download_url;
  std::string message;
  bool operator==(const UpdateStatus&) const = default;
};

template <>
struct Schema<UpdateStatus> {
  using R = UpdateStatus;
  static constexpr std::string_view name = "UpdateStatus";
  static constexpr auto fields = std::tuple{
      field("configured", &R::configured),
      field("available", &R::available),
      field("currentVersion", &R::current_version),
      field("latestVersion", &R::latest_version),
      field("notes", &R::notes),
      field("downloadUrl", &R::download_url),
      field("message", &R::message),
  };
};

// The status for a successful service answer; the message follows `available`.
UpdateStatus make_update_status(std::string current_version, bool available, std::optional<std::string> latest_version,
                                std::optional<std::string> notes, std::optional<std::string> download_url);

}  // namespace quillmarsh::models
