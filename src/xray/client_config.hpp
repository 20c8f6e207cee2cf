#pragma once
// The Xray-core configuration document of one Xray worker: a log section,
// one SOCKS inbound on 127.0.0.1 that demands a user name and password, and
// the one outbound built from the worker's share link.

#include <cstdint>
#include <string>

#include "xray/config_error.hpp"
#include "xray/stream_settings.hpp"

namespace pelko::xray {

struct XrayInboundAuth {
  std::string username;
  std::string password;
  std::uint16_t listen_port = 0;
};

struct XrayClientConfig {
  Json document;  // keys in ascending byte order at every level
};

LinkResult<XrayClientConfig> build_xray_client_config(const ShareLinkOutbound& share_link,
                                                      const XrayInboundAuth& inbound_auth);

// The compact text of the document (no white space, sorted keys).
LinkResult<std::string> serialize_xray_client_config(const XrayClientConfig& config);

}  // namespace pelko::xray
