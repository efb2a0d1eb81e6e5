#pragma once
// Decides whether a profile may be stored. Every problem is collected and
// named by its JSON path; validation itself never fails.
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "models/models.hpp"

namespace tq::validation {

struct ValidationError {
  std::string Field;
  std::string Message;
  std::string Text() const { return Field + ": " + Message; }
  bool operator==(const ValidationError&) const = default;
};

struct ValidationErrors {
  std::vector<ValidationError> Errors;
  // A lone ValidationError rather than a list (no profile or no block at
  // all): its text and JSON are that one error's.
  bool Single = false;
  bool HasErrors() const { return !Errors.empty(); }
  void Add(std::string field, std::string message) { Errors.push_back({std::move(field), std::move(message)}); }
  static ValidationErrors One(std::string field, std::string message) {
    ValidationErrors v;
    v.Add(std::move(field), std::move(message));
    v.Single = true;
    return v;
  }
  std::string Text() const;
  // As an error value whose text is Text(), recognisable by kind "validation".
  Error AsError() const { return Error::Kind("validation", Text()); }
};

void to_json(Json& j, const ValidationError& v);
void to_json(Json& j, const ValidationErrors& v);

// nullopt when valid.
std::optional<ValidationErrors> ValidateProfile(const models::Profile* profile);
std::optional<ValidationError> ValidateHost(const std::string& host);
std::optional<ValidationError> ValidateUsername(const std::string& username);
std::optional<ValidationErrors> ValidateSSHConfig(const models::SSHConfig& block);
std::optional<ValidationErrors> ValidateTelnetConfig(const models::TelnetConfig& block);
std::optional<ValidationErrors> ValidateRAWConfig(const models::RAWConfig& block);
std::optional<ValidationErrors> ValidateGitHubConfig(const models::GitHubConfig* block);
std::optional<ValidationErrors> ValidateVNCConfig(const std::string& profileHost, const models::VNCConfig* block);
std::optional<ValidationErrors> ValidateIRCConfig(const models::IRCConfig* block);

// The IRC naming rules, shared with the IRC client.
bool IsValidNick(std::string_view trimmedNick);
bool IsValidChannel(std::string_view trimmedName);
bool IsSecretMode(const std::string& mode);

}  // namespace tq::validation
