/*
 * Checks each VlessConfigError factory three ways: its text, its short reason from
 * vless_config_error_reason, and the JSON envelope from vless_config_error_json. The reason
 * depends on both the kind and the field name. A missing pbk gives "publicKey" and a missing sni
 * gives "sni", while other missing fields give "malformed". An invalid fp, server_name or
 * public_key gets a specific reason. An unsupported type, headerType or encryption is named, but
 * alterId falls back to "malformed".
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "xray/config_error.hpp"

namespace pelko::xray {
namespace {

using E = VlessConfigError;

// Each row lists an error, its exact text and its expected reason string.
TEST(VlessConfigError, TextReasonAndJson) {
  struct Case {
    E error;
    const char* text;
    const char* reason;
  } cases[] = {
      {E::invalid_uri(), "invalid VLESS URI", "malformed"},
      {E::wrong_scheme(), "URI scheme must be vless", "scheme"},
      {E::missing_field("pbk"), "missing required field: pbk", "publicKey"},
      {E::missing_field("sni"), "missing required field: sni", "sni"},
      {E::missing_field("fp"), "missing required field: fp", "malformed"},
      {E::missing_field("address"), "missing required field: address", "malformed"},
      {E::invalid_field("fp", "x"), "invalid field: fp (x)", "fingerprint"},
      {E::invalid_field("server_name", "x"), "invalid field: server_name (x)", "sni"},
      {E::invalid_field("public_key", "x"), "invalid field: public_key (x)", "publicKey"},
      {E::invalid_field("port", "invalid subscription field"), "invalid field: port (invalid subscription field)",
       "malformed"},
      {E::invalid_field("listen_port", "must be between 1 and 65535"),
       "invalid field: listen_port (must be between 1 and 65535)", "malformed"},
      {E::unsupported_parameter("foo"), "unsupported query parameter: foo", "parameter"},
      {E::duplicate_parameter("type"), "duplicate query parameter: type", "malformed"},
      {E::unsupported_value("type", "TCP, WebSocket, gRPC, XHTTP or HTTPUpgrade"),
       "unsupported value for type; expected TCP, WebSocket, gRPC, XHTTP or HTTPUpgrade", "transport"},
      {E::unsupported_value("headerType", "none or http"), "unsupported value for headerType; expected none or http",
       "headerType"},
      {E::unsupported_value("encryption", "none"), "unsupported value for encryption; expected none", "encryption"},
      {E::unsupported_value("alterId", "0 (VMess AEAD)"), "unsupported value for alterId; expected 0 (VMess AEAD)",
       "malformed"},
      {E::serialize_failed(), "failed to serialize Xray client configuration", "malformed"},
  };
  // The JSON must parse back and carry the same text under params.detail and the same reason under
  // params.reason.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_STREQ(vless_config_error_reason(c.error), c.reason) << c.text;
    auto doc = nlohmann::json::parse(vless_config_error_json(c.error));
    EXPECT_EQ(doc["params"]["detail"], c.text);
    EXPECT_EQ(doc["params"]["reason"], c.reason);
  }
  // The exact bytes are compact, with "code" before "params" and "detail" before "reason".
  EXPECT_EQ(vless_config_error_json(E::missing_field("pbk")),
            R"({"code":"VLESS_CONFIG_INVALID","params":{"detail":"missing required field: pbk","reason":"publicKey"}})");
}

TEST(VlessConfigError, ParameterNamesAreEscapedInJson) {
  // The parameter name holds a quote, a backslash and the control byte 0x01, all of which JSON
  // must escape.
  auto text = vless_config_error_json(E::unsupported_parameter("a\"b\\c\x01"));
  EXPECT_EQ(text,
            R"({"code":"VLESS_CONFIG_INVALID","params":{"detail":"unsupported query parameter: a\"b\\c\u0001",)"
            R"("reason":"parameter"}})");
  // Parsing the escaped text restores the original raw bytes of the name.
  EXPECT_EQ(nlohmann::json::parse(text)["params"]["detail"], "unsupported query parameter: a\"b\\c\x01");
}

}  // namespace
}  // namespace pelko::xray
