#pragma once
// The VPN worker's error: one of three kinds, each carrying a text. The
// display text is the kind's fixed prefix followed by that text.

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <variant>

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
class [[nodiscard]] VpnResult {
 public:
  VpnResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  VpnResult(VpnError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const VpnError& error() const& { return std::get<1>(v_); }

 private:
  std::variant<T, VpnError> v_;
};

template <>
class [[nodiscard]] VpnResult<void> {
 public:
  VpnResult() = default;
  VpnResult(VpnError error) : error_(std::move(error)) {}  // NOLINT
  bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  const VpnError& error() const& { return *error_; }

 private:
  std::optional<VpnError> error_;
};

}  // namespace pelko::vpn
