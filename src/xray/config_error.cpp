#include "xray/config_error.hpp"

#include <nlohmann/json.hpp>

namespace pelko::xray {

std::string VlessConfigError::text() const {
  switch (kind_) {
    case Kind::InvalidUri:
      return "invalid VLESS URI";
    case Kind::WrongScheme:
      return "URI scheme must be vless";
    case Kind::MissingField:
      return "missing required field: " + field_;
    case Kind::InvalidField:
      return "invalid field: " + field_ + " (" + detail_ + ")";
    case Kind::UnsupportedParameter:
      return "unsupported query parameter: " + field_;
    case Kind::DuplicateParameter:
      return "duplicate query parameter: " + field_;
    case Kind::UnsupportedValue:
      return "unsupported value for " + field_ + "; expected " + detail_;
    case Kind::SerializeFailed:
      return "failed to serialize Xray client configuration";
  }
  return {};
}

const char* vless_config_error_reason(const VlessConfigError& error) {
  using Kind = VlessConfigError::Kind;
  const std::string& f = error.field();
  switch (error.kind()) {
    case Kind::WrongScheme:
      return "scheme";
    case Kind::UnsupportedParameter:
      return "parameter";
    case Kind::MissingField:
      if (f == "security") return "security";
      if (f == "flow") return "flow";
      if (f == "sni") return "sni";
      if (f == "pbk") return "publicKey";
      return "malformed";
    case Kind::InvalidField:
    case Kind::UnsupportedValue:
      if (f == "fp") return "fingerprint";
      if (f == "sni" || f == "server_name") return "sni";
      if (f == "pbk" || f == "public_key") return "publicKey";
      if (f == "flow") return "flow";
      if (f == "type") return "transport";
      if (f == "security") return "security";
      if (f == "encryption") return "encryption";
      if (f == "headerType") return "headerType";
      return "malformed";
    default:
      return "malformed";
  }
}

std::string vless_config_error_json(const VlessConfigError& error) {
  // nlohmann::json keeps object keys sorted, so "code" precedes "params" and
  // "detail" precedes "reason".
  nlohmann::json doc;
  doc["code"] = "VLESS_CONFIG_INVALID";
  doc["params"]["reason"] = vless_config_error_reason(error);
  doc["params"]["detail"] = error.text();
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace pelko::xray
