/*
 * Builds a VpnError's display text by putting its kind's fixed prefix before its text.
 */
#include "vpn/vpn_error.hpp"

namespace pelko::vpn {
namespace {

const char* prefix_of(VpnError::Kind kind) {
  switch (kind) {
    case VpnError::Kind::InvalidConfig:
      return "Invalid WireGuard config: ";
    case VpnError::Kind::Connection:
      return "Connection error: ";
    case VpnError::Kind::Tunnel:
      return "Tunnel error: ";
  }
  // Reached only by a value outside the three enumerators; the display text is then the bare text.
  return "";
}

}  // namespace

// display_ reads text_, not the moved-from text, which works because text_ is declared, and so
// initialized, before display_.
VpnError::VpnError(Kind kind, std::string text)
    : kind_(kind), text_(std::move(text)), display_(prefix_of(kind) + text_) {}

}  // namespace pelko::vpn
