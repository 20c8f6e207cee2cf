#pragma once
// The VPN worker's error: one of three kinds, each carrying a text. The
// display text is the kind's fixed prefix followed by that text.

#include <exception>
#include <string>
#include <utility>

#include "common/error.hpp"

namespace pelko::vpn {

class VpnError : public std::exception {
 public:
  enum class Kind { InvalidConfig, Connection, Tunnel };

  VpnError(Kind kind, std::string text);

  static VpnError invalid_config(std::string text) { return {Kind::InvalidConfig, std::move(text)}; }
  static VpnError connection(std::string text) { return {Kind::Connection, std::move(text)}; }
  static VpnError tunnel(std::string text) { return {Kind::Tunnel, std::move(text)}; }

  Kind kind() const noexcept { return kind_; }
  // The carried text, without the kind's prefix.
  const std::string& text() const noexcept { return text_; }
  // "Invalid WireGuard config: …", "Connection error: …" or "Tunnel error: …".
  const std::string& display() const noexcept { return display_; }
  const char* what() const noexcept override { return display_.c_str(); }

 private:
  Kind kind_;
  std::string text_;
  std::string display_;
};

// A value or a VpnError.
template <typename T>
using VpnResult = Result<T, VpnError>;

}  // namespace pelko::vpn
