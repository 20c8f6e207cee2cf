// Shadowsocks AEAD client stream (aes-128-gcm, aes-256-gcm,
// chacha20-ietf-poly1305, and the unencrypted "none"/"plain" form).

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include "common/io_error.hpp"
#include "common/text.hpp"
#include "upstream/shadowsocks_codec.hpp"
#include "upstream/upstream.hpp"

namespace pelko::upstream {

namespace ss {

namespace {

// Maps the enum to a cipher fetched on first use; static initialisation runs once even across
// threads. A failed fetch leaves null, which the AeadCipher constructor rejects.
const EVP_CIPHER* fetched_cipher(Aead aead) {
  // Fetched once; OpenSSL's fetched algorithms are shared across threads.
  static const EVP_CIPHER* aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static const EVP_CIPHER* aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  static const EVP_CIPHER* chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  switch (aead) {
    case Aead::Aes128Gcm: return aes128;
    case Aead::Aes256Gcm: return aes256;
    case Aead::Chacha20Poly1305: return chacha;
  }
  return nullptr;
}

Error crypto_error(std::string_view what) { return Error::other(fmt::format("Shadowsocks crypto failure: {}", what)); }

}  // namespace

// Both AES-256-GCM and ChaCha20-Poly1305 take 32-byte keys. The stream also uses this size for its
// salts.
std::size_t key_size(Aead aead) noexcept { return aead == Aead::Aes128Gcm ? 16 : 32; }

// Chains MD5 digests until `size` bytes exist: 16 bytes take one digest, 32 take two.
std::vector<std::uint8_t> derive_master_key(std::string_view password, std::size_t size) {
  // D_1 = MD5(password), D_i = MD5(D_{i-1} || password), concatenated.
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> block;
  unsigned char digest[EVP_MAX_MD_SIZE];
  while (key.size() < size) {
    // The first round hashes the password alone because block starts empty; later rounds put the
    // previous digest in front of it.
    std::vector<std::uint8_t> input(block);
    input.insert(input.end(), password.begin(), password.end());
    unsigned int len = 0;
    if (EVP_Digest(input.data(), input.size(), digest, &len, EVP_md5(), nullptr) != 1) throw crypto_error("md5");
    block.assign(digest, digest + len);
    key.insert(key.end(), block.begin(), block.end());
  }
  // Trims the last digest when `size` is not a multiple of the digest length.
  key.resize(size);
  OPENSSL_cleanse(digest, sizeof digest);
  return key;
}

std::vector<std::uint8_t> derive_subkey(const std::vector<std::uint8_t>& master_key, const std::uint8_t* salt,
                                        std::size_t salt_size) {
  // HKDF is fetched once; if it is unavailable, every derivation throws.
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) throw crypto_error("HKDF unavailable");
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  if (!kctx) throw crypto_error("HKDF context");
  // Static mutable arrays are used because the OSSL_PARAM constructors take non-const pointers.
  static char digest[] = "SHA1";
  static char info[] = "ss-subkey";
  // The salt is always passed explicitly (a NULL salt makes HKDF fail).
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(master_key.data()),
                                        master_key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt), salt_size),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, sizeof info - 1),
      OSSL_PARAM_construct_end(),
  };
  // The subkey matches the master key's length, which the AeadCipher constructor checks against
  // the cipher's key length.
  std::vector<std::uint8_t> out(master_key.size());
  int ok = EVP_KDF_derive(kctx, out.data(), out.size(), params);
  // The context is freed before the result is checked, so a failed derive releases it too.
  EVP_KDF_CTX_free(kctx);
  if (ok != 1) throw crypto_error("HKDF derive");
  return out;
}

struct AeadCipher::Ctx {
  EVP_CIPHER_CTX* c = nullptr;
  ~Ctx() { EVP_CIPHER_CTX_free(c); }
};

// The key and direction are fixed here with no IV; seal and open supply the current nonce on each
// call.
AeadCipher::AeadCipher(Aead aead, const std::vector<std::uint8_t>& subkey, bool encrypt) : ctx_(new Ctx) {
  const EVP_CIPHER* cipher = fetched_cipher(aead);
  ctx_->c = EVP_CIPHER_CTX_new();
  if (!cipher || !ctx_->c) throw crypto_error("cipher unavailable");
  if (static_cast<std::size_t>(EVP_CIPHER_get_key_length(cipher)) != subkey.size()) throw crypto_error("key length");
  if (EVP_CipherInit_ex2(ctx_->c, cipher, subkey.data(), nullptr, encrypt ? 1 : 0, nullptr) != 1) {
    throw crypto_error("cipher init");
  }
}

AeadCipher::~AeadCipher() = default;

// Treats the nonce as a little-endian counter, carrying into the next byte only when a byte wraps:
// {ff, 00, ...} becomes {00, 01, ...}.
void AeadCipher::bump_nonce() noexcept {
  for (std::size_t i = 0; i < kNonceSize; ++i) {
    if (++nonce_[i] != 0) break;
  }
}

// Appends size bytes of ciphertext followed by the tag to out. Each successful call uses one
// nonce; a throw leaves the nonce unchanged.
void AeadCipher::seal(const std::uint8_t* plain, std::size_t size, std::vector<std::uint8_t>& out) {
  std::size_t at = out.size();
  out.resize(at + size + kTagSize);
  int len = 0, fin = 0;
  EVP_CIPHER_CTX* c = ctx_->c;
  // Passing only the IV keeps the key and cipher, and -1 keeps the direction set in the
  // constructor.
  if (EVP_CipherInit_ex2(c, nullptr, nullptr, nonce_, -1, nullptr) != 1 ||
      EVP_CipherUpdate(c, out.data() + at, &len, plain, static_cast<int>(size)) != 1 ||
      EVP_CipherFinal_ex(c, out.data() + at + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize), out.data() + at + size) != 1) {
    throw crypto_error("seal");
  }
  bump_nonce();
}

// `sealed` is ciphertext followed by the tag, and `plain` needs size - kTagSize bytes. Returns
// false on short input or a failed check; the nonce advances only on success.
bool AeadCipher::open(const std::uint8_t* sealed, std::size_t size, std::uint8_t* plain) {
  if (size < kTagSize) return false;
  std::size_t body = size - kTagSize;
  int len = 0, fin = 0;
  EVP_CIPHER_CTX* c = ctx_->c;
  std::uint8_t tag[kTagSize];
  // SET_TAG takes a writable pointer, so the tag is copied out of the const input.
  std::memcpy(tag, sealed + body, kTagSize);
  if (EVP_CipherInit_ex2(c, nullptr, nullptr, nonce_, -1, nullptr) != 1 ||
      EVP_CipherUpdate(c, plain, &len, sealed, static_cast<int>(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize), tag) != 1 ||
      EVP_CipherFinal_ex(c, plain + len, &fin) != 1) {
    return false;
  }
  bump_nonce();
  return true;
}

// Cuts data into pieces of at most kMaxPayload bytes. Each piece becomes a sealed two-byte length
// plus a sealed payload, so every piece uses two nonces. Empty data appends nothing.
void seal_chunks(AeadCipher& cipher, const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out) {
  while (size > 0) {
    std::size_t n = std::min(size, kMaxPayload);
    // The length is big-endian: n = 300 gives {0x01, 0x2c}.
    const std::uint8_t len[2] = {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n & 0xff)};
    cipher.seal(len, 2, out);
    cipher.seal(data, n, out);
    data += n;
    size -= n;
  }
}

// Builds a type byte, a one-byte host length, the host bytes and a big-endian port, hence the
// limit of 1 to 255 bytes. For example, "a.b" with port 443 gives 03 03 'a' '.' 'b' 01 bb.
std::vector<std::uint8_t> name_address_header(std::string_view host, std::uint16_t port) {
  if (host.empty() || host.size() > 255) {
    throw Error(ErrorKind::InvalidInput, "Shadowsocks target host must be 1 to 255 bytes");
  }
  std::vector<std::uint8_t> h;
  h.reserve(host.size() + 4);
  h.push_back(0x03);
  h.push_back(static_cast<std::uint8_t>(host.size()));
  h.insert(h.end(), host.begin(), host.end());
  h.push_back(static_cast<std::uint8_t>(port >> 8));
  h.push_back(static_cast<std::uint8_t>(port & 0xff));
  return h;
}

}  // namespace ss

namespace {


// Bytes taken per write: up to eight full chunks.
constexpr std::size_t kMaxWrite = 8 * ss::kMaxPayload;
constexpr std::size_t kInBufferSize = 64 * 1024;

// Any other value, including Plain, maps to ChaCha; a plain stream never builds a cipher.
ss::Aead to_aead(ShadowsocksCipher c) {
  switch (c) {
    case ShadowsocksCipher::Aes128Gcm: return ss::Aead::Aes128Gcm;
    case ShadowsocksCipher::Aes256Gcm: return ss::Aead::Aes256Gcm;
    default: return ss::Aead::Chacha20Poly1305;
  }
}

Error decrypt_error() {
  return Error(ErrorKind::InvalidData, "Shadowsocks decryption failed (wrong key or corrupted data)");
}

class ShadowsocksStream final : public UpstreamStream {
 public:
  ShadowsocksStream(tcp::socket s, const ShadowsocksConfig& config, std::vector<std::uint8_t> header)
      : s_(std::move(s)),
        plain_(config.cipher == ShadowsocksCipher::Plain),
        aead_(to_aead(config.cipher)),
        key_(config.key),
        header_(std::move(header)) {}

  // Wipes this stream's copy of the master key.
  ~ShadowsocksStream() override { OPENSSL_cleanse(key_.data(), key_.size()); }

  Kind kind() const noexcept override { return Kind::Shadowsocks; }
  asio::any_io_executor get_executor() override { return s_.get_executor(); }

  // Reading moves through the states Salt, Length and Payload, then back to Length. Ciphertext
  // waits in in_ between in_begin_ and in_end_, and plaintext that did not fit waits in plain_buf_
  // from plain_pos_.
  asio::awaitable<std::size_t> read_some(asio::mutable_buffer buf) override {
    if (buf.size() == 0) co_return 0;
    if (plain_) co_return co_await raw_read(buf);
    auto* dst = static_cast<std::uint8_t*>(buf.data());
    for (;;) {
      // Plaintext left over from a chunk larger than the caller's buffer is served before anything
      // new is decrypted.
      if (plain_pos_ < plain_buf_.size()) {
        std::size_t n = std::min(buf.size(), plain_buf_.size() - plain_pos_);
        std::memcpy(dst, plain_buf_.data() + plain_pos_, n);
        plain_pos_ += n;
        co_return n;
      }
      std::size_t avail = in_end_ - in_begin_;
      const std::uint8_t* at = in_.data() + in_begin_;
      std::size_t need = 0;
      if (state_ == ReadState::Salt) {
        std::size_t salt = ss::key_size(aead_);
        if (avail >= salt) {
          // The server's first key_size bytes are its salt, from which the read subkey is derived
          // once per stream.
          dec_ = std::make_unique<ss::AeadCipher>(aead_, ss::derive_subkey(key_, at, salt), false);
          in_begin_ += salt;
          state_ = ReadState::Length;
          continue;
        }
        need = salt;
      } else if (state_ == ReadState::Length) {
        if (avail >= ss::kLengthBlock) {
          std::uint8_t len[2];
          if (!dec_->open(at, ss::kLengthBlock, len)) throw decrypt_error();
          // The decrypted length is big-endian and masked with kMaxPayload before use.
          payload_len_ = (static_cast<std::size_t>(len[0]) << 8 | len[1]) & ss::kMaxPayload;
          in_begin_ += ss::kLengthBlock;
          state_ = ReadState::Payload;
          continue;
        }
        need = ss::kLengthBlock;
      } else {
        std::size_t sealed = payload_len_ + ss::kTagSize;
        if (avail >= sealed) {
          std::size_t n = payload_len_;
          // Whichever way the payload is decrypted, the next block to read is a length.
          state_ = ReadState::Length;
          in_begin_ += sealed;
          // A payload that fits is decrypted straight into the caller's buffer. Otherwise it goes
          // to plain_buf_ and the next loop pass serves it.
          if (buf.size() >= n) {
            if (!dec_->open(at, sealed, dst)) throw decrypt_error();
            // An empty payload returns nothing, so the loop continues; 0 is returned only at the
            // end of the stream.
            if (n > 0) co_return n;
          } else {
            plain_buf_.resize(n);
            plain_pos_ = 0;
            if (!dec_->open(at, sealed, plain_buf_.data())) throw decrypt_error();
          }
          continue;
        }
        need = sealed;
      }
      // More ciphertext is needed.
      if (in_.empty()) in_.resize(kInBufferSize);
      // An empty buffer rewinds to the start. Otherwise the unread bytes move to the front when
      // fewer than need + 1024 bytes remain past in_begin_: with in_begin_ 60000 in 65536 bytes,
      // avail 2000 and need 5000, 5536 < 6024 holds, so the 2000 bytes move and in_end_ becomes
      // 2000.
      if (avail == 0) {
        in_begin_ = in_end_ = 0;
      } else if (in_begin_ > 0 && in_.size() - in_begin_ < need + 1024) {
        std::memmove(in_.data(), in_.data() + in_begin_, avail);
        in_begin_ = 0;
        in_end_ = avail;
      }
      boost::system::error_code ec;
      std::size_t n = co_await s_.async_read_some(asio::buffer(in_.data() + in_end_, in_.size() - in_end_), asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::eof) {
        // A clean end only at a chunk boundary.
        if (avail == 0 && state_ != ReadState::Payload) co_return 0;
        throw Error(ErrorKind::UnexpectedEof, "Shadowsocks stream ended inside a chunk");
      }
      if (ec) throw_error_code(ec);
      in_end_ += n;
    }
  }

  // Consumes at most kMaxWrite caller bytes and reports that count, although the salt and framing
  // make more bytes go out. async_write sends all of out_.
  asio::awaitable<std::size_t> write_some(asio::const_buffer buf) override {
    if (buf.size() == 0) co_return 0;
    std::size_t n = std::min(buf.size(), kMaxWrite);
    const auto* data = static_cast<const std::uint8_t*>(buf.data());
    if (plain_) {
      if (header_sent_) {
        boost::system::error_code ec;
        std::size_t w = co_await s_.async_write_some(asio::buffer(data, n), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) throw_error_code(ec);
        co_return w;
      }
      // In plain mode the first write sends the header and the data together. Later writes go
      // straight to the socket and may be partial.
      out_.assign(header_.begin(), header_.end());
      out_.insert(out_.end(), data, data + n);
    } else {
      out_.clear();
      if (!enc_) {
        // The first encrypted write makes a random salt of key size, derives the write subkey from
        // it, and sends the salt unencrypted at the front.
        std::vector<std::uint8_t> salt(ss::key_size(aead_));
        if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
          throw Error::other("Shadowsocks crypto failure: random salt");
        }
        enc_ = std::make_unique<ss::AeadCipher>(aead_, ss::derive_subkey(key_, salt.data(), salt.size()), true);
        out_ = std::move(salt);
      }
      // The reserve allows one sealed length block and tag for each piece, plus spare.
      out_.reserve(out_.size() + header_.size() + n + (n / ss::kMaxPayload + 2) * (ss::kLengthBlock + ss::kTagSize));
      if (!header_sent_) {
        // The address travels in front of the first payload, in one stream.
        std::vector<std::uint8_t> first(header_);
        first.insert(first.end(), data, data + n);
        ss::seal_chunks(*enc_, first.data(), first.size(), out_);
      } else {
        ss::seal_chunks(*enc_, data, n, out_);
      }
    }
    boost::system::error_code ec;
    std::size_t w = co_await asio::async_write(s_, asio::buffer(out_), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw_error_code(ec);
    (void)w;
    // This is set only after the whole output has been written.
    header_sent_ = true;
    co_return n;
  }

  asio::awaitable<void> shutdown_send() override {
    boost::system::error_code ec;
    s_.shutdown(tcp::socket::shutdown_send, ec);
    // Shutting down a socket that is not connected is not treated as an error.
    if (ec && ec != asio::error::not_connected) throw_error_code(ec);
    co_return;
  }

  // Writes from the first non-empty buffer only and returns what it consumed; if every buffer is
  // empty, it returns 0.
  asio::awaitable<std::size_t> write_vectored(std::span<const asio::const_buffer> bufs) override {
    for (const auto& b : bufs) {
      if (b.size() > 0) co_return co_await write_some(b);
    }
    co_return 0;
  }
  bool is_vectored() const noexcept override { return false; }

  tcp::socket* transport_socket() noexcept override { return &s_; }
  void close() noexcept override {
    boost::system::error_code ec;
    s_.close(ec);
  }

 private:
  asio::awaitable<std::size_t> raw_read(asio::mutable_buffer buf) {
    boost::system::error_code ec;
    std::size_t n = co_await s_.async_read_some(buf, asio::redirect_error(asio::use_awaitable, ec));
    // In plain mode the end of the stream is reported as 0 bytes read.
    if (ec == asio::error::eof) co_return 0;
    if (ec) throw_error_code(ec);
    co_return n;
  }

  enum class ReadState { Salt, Length, Payload };

  tcp::socket s_;
  bool plain_;
  ss::Aead aead_;
  std::vector<std::uint8_t> key_;
  std::vector<std::uint8_t> header_;
  bool header_sent_ = false;
  std::unique_ptr<ss::AeadCipher> enc_, dec_;
  std::vector<std::uint8_t> out_;
  std::vector<std::uint8_t> in_;
  std::size_t in_begin_ = 0, in_end_ = 0;
  std::vector<std::uint8_t> plain_buf_;
  std::size_t plain_pos_ = 0;
  ReadState state_ = ReadState::Salt;
  std::size_t payload_len_ = 0;
};

}  // namespace

// Names are matched without regard to case; "none" and "plain" both select the unencrypted form.
std::optional<ShadowsocksCipher> parse_shadowsocks_cipher(std::string_view name) {
  std::string n = text::to_lower_ascii(name);
  if (n == "none" || n == "plain") return ShadowsocksCipher::Plain;
  if (n == "aes-128-gcm") return ShadowsocksCipher::Aes128Gcm;
  if (n == "aes-256-gcm") return ShadowsocksCipher::Aes256Gcm;
  if (n == "chacha20-ietf-poly1305") return ShadowsocksCipher::Chacha20IetfPoly1305;
  return std::nullopt;
}

Result<ShadowsocksConfig> make_shadowsocks_config(std::string host, std::uint16_t port, ShadowsocksCipher cipher,
                                                  std::string_view password) {
  ShadowsocksConfig config;
  config.host = std::move(host);
  config.port = port;
  config.cipher = cipher;
  // Plain mode needs no key. The other ciphers need a non-empty password and derive a 16-byte key
  // for aes-128-gcm, or a 32-byte key otherwise.
  if (cipher != ShadowsocksCipher::Plain) {
    if (password.empty()) return Error(ErrorKind::InvalidInput, "password is empty");
    config.key = ss::derive_master_key(password, ss::key_size(to_aead(cipher)));
  }
  return config;
}

namespace {

asio::awaitable<UpstreamStreamPtr> connect_shadowsocks_impl(ShadowsocksConfig config, std::string target_host,
                                                            std::uint16_t target_port) {
  // The address header is built before dialing, so an empty or overlong host fails without
  // connecting.
  auto header = ss::name_address_header(target_host, target_port);
  tcp::socket socket = co_await connect_tcp_host(config.host, config.port);
  boost::system::error_code ec;
  // Failing to set no_delay is ignored.
  socket.set_option(tcp::no_delay(true), ec);
  co_return std::make_unique<ShadowsocksStream>(std::move(socket), config, std::move(header));
}

}  // namespace

asio::awaitable<UpstreamStreamPtr> connect_shadowsocks(ShadowsocksConfig config, std::string target_host,
                                                       std::uint16_t target_port) {
  return connect_shadowsocks_impl(std::move(config), std::move(target_host), target_port);
}

}  // namespace pelko::upstream
