#pragma once
// The one error of the share-link path: the link parser, the stream-settings
// and outbound builders and the client configuration builder all refuse with
// a VlessConfigError, which the xray-worker command reports as a compact
// VLESS_CONFIG_INVALID JSON text.

#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"

namespace pelko::xray {

class VlessConfigError {
 public:
  enum class Kind {
    InvalidUri,
    WrongScheme,
    MissingField,
    InvalidField,
    UnsupportedParameter,
    DuplicateParameter,
    UnsupportedValue,
    SerializeFailed,
  };

  static VlessConfigError invalid_uri() { return VlessConfigError(Kind::InvalidUri); }
  static VlessConfigError wrong_scheme() { return VlessConfigError(Kind::WrongScheme); }
  static VlessConfigError missing_field(const char* field) { return VlessConfigError(Kind::MissingField, field); }
  static VlessConfigError invalid_field(const char* field, const char* message) {
    return VlessConfigError(Kind::InvalidField, field, message);
  }
  static VlessConfigError unsupported_parameter(std::string name) {
    return VlessConfigError(Kind::UnsupportedParameter, std::move(name));
  }
  static VlessConfigError duplicate_parameter(std::string name) {
    return VlessConfigError(Kind::DuplicateParameter, std::move(name));
  }
  static VlessConfigError unsupported_value(const char* field, const char* expected) {
    return VlessConfigError(Kind::UnsupportedValue, field, expected);
  }
  static VlessConfigError serialize_failed() { return VlessConfigError(Kind::SerializeFailed); }

  Kind kind() const noexcept { return kind_; }
  // The field or parameter name; empty for the kinds without one.
  const std::string& field() const noexcept { return field_; }
  // The message (InvalidField) or the expected values (UnsupportedValue).
  const std::string& detail() const noexcept { return detail_; }

  // The display text, the payload put in unchanged.
  std::string text() const;

  friend bool operator==(const VlessConfigError&, const VlessConfigError&) = default;

 private:
  explicit VlessConfigError(Kind kind, std::string field = {}, std::string detail = {})
      : kind_(kind), field_(std::move(field)), detail_(std::move(detail)) {}

  Kind kind_;
  std::string field_;
  std::string detail_;
};

// The short reason word of an error ("scheme", "parameter", "publicKey", ...,
// "malformed" for everything without a word of its own).
const char* vless_config_error_reason(const VlessConfigError& error);

// {"code":"VLESS_CONFIG_INVALID","params":{"detail":<text>,"reason":<word>}}
std::string vless_config_error_json(const VlessConfigError& error);

// A value or a VlessConfigError.
template <typename T>
using LinkResult = Result<T, VlessConfigError>;

}  // namespace pelko::xray
