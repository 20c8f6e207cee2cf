// The Shadowsocks client stream's receiving side (salt, subkey, sealed length
// blocks and payloads) with a fixed password, and the raw HTTP/1 answer
// reader of the Shadowsocks plain road on top of it. A loopback server plays
// the Shadowsocks server. The input is a script that the harness seals with
// the program's own AEAD code, so that framing faults are reachable past the
// tags: declared lengths that do not match, cut chunks, raw bytes, flipped bytes.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "upstream/shadowsocks_codec.hpp"
#include "upstream/upstream.hpp"

namespace {

using namespace pelko;
namespace asio = boost::asio;
namespace ss = upstream::ss;

constexpr const char* kPassword = "fuzz-password";

std::string server_stream(fuzz::Input& in, upstream::ShadowsocksCipher cipher) {
  if (cipher == upstream::ShadowsocksCipher::Plain) return in.rest();
  const ss::Aead aead = cipher == upstream::ShadowsocksCipher::Aes128Gcm   ? ss::Aead::Aes128Gcm
                        : cipher == upstream::ShadowsocksCipher::Aes256Gcm ? ss::Aead::Aes256Gcm
                                                                            : ss::Aead::Chacha20Poly1305;
  const std::size_t key_size = ss::key_size(aead);
  std::vector<std::uint8_t> out(key_size, 0x5A);  // the salt
  const auto master = ss::derive_master_key(kPassword, key_size);
  ss::AeadCipher seal(aead, ss::derive_subkey(master, out.data(), key_size), true);
  while (!in.empty()) {
    const std::uint8_t op = in.u8();
    switch (op % 5) {
      case 0:
      case 1: {  // a chunk as a server writes it, with the declared length
        const std::uint16_t declared = in.u16();
        const std::uint8_t len[2] = {static_cast<std::uint8_t>(declared >> 8), static_cast<std::uint8_t>(declared)};
        seal.seal(len, 2, out);
        auto payload = in.bytes(declared & ss::kMaxPayload);
        seal.seal(payload.data(), payload.size(), out);
        break;
      }
      case 2: {  // one sealed block of any size
        auto block = in.bytes(in.u8());
        seal.seal(block.data(), block.size(), out);
        break;
      }
      case 3: {  // raw bytes
        auto raw = in.bytes(in.u8());
        out.insert(out.end(), raw.begin(), raw.end());
        break;
      }
      default: {  // a flipped byte
        const std::uint16_t at = in.u16();
        const std::uint8_t mask = in.u8();
        if (!out.empty()) out[at % out.size()] ^= mask;
        break;
      }
    }
  }
  return {reinterpret_cast<const char*>(out.data()), out.size()};
}

asio::awaitable<void> exchange(upstream::ShadowsocksConfig config, bool head) {
  try {
    auto stream = co_await upstream::connect_shadowsocks(std::move(config), "example.test", 80);
    const std::string request = "GET / HTTP/1.1\r\nHost: example.test\r\n\r\n";
    co_await stream->write_all(asio::buffer(request));
    (void)co_await upstream::read_raw_http_response(*stream, head);
  } catch (const std::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static asio::io_context io;
  static fuzz::ReplyServer server(io);
  fuzz::Input in(data, size);
  const std::uint8_t mode = in.u8();
  static const upstream::ShadowsocksCipher kCiphers[] = {
      upstream::ShadowsocksCipher::Aes256Gcm, upstream::ShadowsocksCipher::Aes128Gcm,
      upstream::ShadowsocksCipher::Chacha20IetfPoly1305, upstream::ShadowsocksCipher::Plain};
  const auto cipher = kCiphers[mode % 4];
  auto config = upstream::make_shadowsocks_config("127.0.0.1", server.port(), cipher, kPassword);
  if (!config.ok()) return 0;
  server.set_reply(server_stream(in, cipher));
  fuzz::run(io, exchange(std::move(config).take(), (mode & 4) != 0));
  io.restart();
  io.poll();
  return 0;
}
