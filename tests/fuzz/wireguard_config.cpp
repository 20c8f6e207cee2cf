// The WireGuard configuration file named by a VPN worker's record, and the
// key texts in it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/base64.hpp"
#include "fuzz_support.hpp"
#include "vpn/wireguard_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelko;
  const std::string_view text = fuzz::as_text(data, size);
  auto config = vpn::parse_wireguard_config(text);
  if (config.ok()) {
    // Keys that passed must decode to 32 bytes.
    std::array<std::uint8_t, 32> key{};
    if (base64::decode_secret(config->private_key, key).length != 32) std::abort();
    if (base64::decode_secret(config->public_key, key).length != 32) std::abort();
  }
  // Longer texts decode as far as the buffer reaches (the length counts all
  // bytes); a write past it would be caught by AddressSanitizer.
  std::array<std::uint8_t, 48> out{};
  (void)base64::decode_secret(text, out);
  (void)vpn::validate_wireguard_key(text, "PrivateKey");
  return 0;
}
