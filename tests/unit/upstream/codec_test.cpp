// Shadowsocks AEAD framing, the raw HTTP response reader and the SOCKS4 road's
// request builders: pure functions, no sockets.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "upstream/raw_response.hpp"
#include "upstream/shadowsocks_codec.hpp"

namespace pelko::upstream {
namespace {

// Writes each byte as two lowercase hex digits, high nibble first, so derived keys can be compared
// as text. For example, byte 0x3a gives '3' from 0x3a >> 4 = 3 and 'a' from 0x3a & 15 = 10. An
// empty vector gives an empty string.
std::string hex(const std::vector<std::uint8_t>& v) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto b : v) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

TEST(ShadowsocksKeys, MasterKeyIsMd5Chain) {
  // The 16-byte expectation is the first half of the 32-byte one. So a longer key for the same
  // password extends the shorter key rather than being derived afresh.
  EXPECT_EQ(hex(ss::derive_master_key("foobar", 32)),
            "384b0bd16b867fa3ba51696d735b80b8568378529614d22ddb49237d2f60bfdf");
  EXPECT_EQ(hex(ss::derive_master_key("foobar", 16)), "384b0bd16b867fa3ba51696d735b80b8");
}

TEST(ShadowsocksKeys, SubkeyDependsOnSalt) {
  // Both subkeys come from one master key and differ only in the salt, all 1s against all 2s.
  // Deriving again with the first salt must give the same bytes, so the derivation holds no hidden
  // state.
  auto key = ss::derive_master_key("pw", 32);
  std::vector<std::uint8_t> s1(32, 1), s2(32, 2);
  auto a = ss::derive_subkey(key, s1.data(), s1.size());
  auto b = ss::derive_subkey(key, s2.data(), s2.size());
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a, ss::derive_subkey(key, s1.data(), s1.size()));
}

// Each TEST_P below runs once for every cipher listed in INSTANTIATE_TEST_SUITE_P.
class ShadowsocksFraming : public ::testing::TestWithParam<ss::Aead> {};

// Opens every chunk of `wire`, returning the payload; false on a bad tag.
bool open_all(ss::AeadCipher& dec, const std::vector<std::uint8_t>& wire, std::vector<std::uint8_t>& out) {
  // The wire is a run of chunks: a sealed length block, then the sealed payload with its tag. pos
  // steps over both in that order, and an empty wire returns true with nothing opened.
  std::size_t pos = 0;
  while (pos < wire.size()) {
    std::uint8_t len[2];
    // The length block is opened before its payload. The decryptor's nonce advances with each
    // open, so the two opens must follow the order in which they were sealed.
    if (!dec.open(wire.data() + pos, ss::kLengthBlock, len)) return false;
    pos += ss::kLengthBlock;
    // The length is big-endian. For example, bytes 0x1c, 0x42 give 0x1c42 = 7234, the size of the
    // last chunk in the round-trip test.
    std::size_t n = static_cast<std::size_t>(len[0]) << 8 | len[1];
    EXPECT_LE(n, ss::kMaxPayload);
    std::vector<std::uint8_t> plain(n);
    if (!dec.open(wire.data() + pos, n + ss::kTagSize, plain.data())) return false;
    pos += n + ss::kTagSize;
    out.insert(out.end(), plain.begin(), plain.end());
  }
  return true;
}

TEST_P(ShadowsocksFraming, SplitsIntoChunksAndRoundTrips) {
  auto aead = GetParam();
  auto key = ss::derive_master_key("secret", ss::key_size(aead));
  std::vector<std::uint8_t> salt(ss::key_size(aead), 9);
  auto sub = ss::derive_subkey(key, salt.data(), salt.size());
  ss::AeadCipher enc(aead, sub, true), dec(aead, sub, false);

  // Byte i is i * 31 truncated to 8 bits, so neighbouring bytes differ and a misplaced or dropped
  // chunk changes the result.
  std::vector<std::uint8_t> data(40000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31);
  std::vector<std::uint8_t> wire;
  ss::seal_chunks(enc, data.data(), data.size(), wire);
  // 16383 + 16383 + 7234: three chunks of length block plus tagged payload.
  EXPECT_EQ(wire.size(), 3 * (ss::kLengthBlock + ss::kTagSize) + data.size());

  std::vector<std::uint8_t> back;
  // ASSERT stops the test on a failed open, before comparing data that was only partly recovered.
  ASSERT_TRUE(open_all(dec, wire, back));
  EXPECT_EQ(back, data);
}

TEST_P(ShadowsocksFraming, RejectsTamperingAndReordering) {
  auto aead = GetParam();
  auto key = ss::derive_master_key("secret", ss::key_size(aead));
  std::vector<std::uint8_t> salt(ss::key_size(aead), 3);
  auto sub = ss::derive_subkey(key, salt.data(), salt.size());
  std::vector<std::uint8_t> data(100, 0x41);

  {
    ss::AeadCipher enc(aead, sub, true), dec(aead, sub, false);
    std::vector<std::uint8_t> wire;
    ss::seal_chunks(enc, data.data(), data.size(), wire);
    // The flipped bit lies five bytes into the first payload. The length block still opens, and
    // only the payload's tag check fails.
    wire[ss::kLengthBlock + 5] ^= 1;  // one payload bit
    std::vector<std::uint8_t> out;
    EXPECT_FALSE(open_all(dec, wire, out));
  }
  {
    // The nonce counts every seal: a chunk opened out of order fails.
    ss::AeadCipher enc(aead, sub, true), dec(aead, sub, false);
    std::vector<std::uint8_t> first, second;
    ss::seal_chunks(enc, data.data(), data.size(), first);
    // The second call keeps counting on the same encryptor. A fresh decryptor therefore expects
    // the first chunk's nonce and fails on the second batch's first length block.
    ss::seal_chunks(enc, data.data(), data.size(), second);
    std::vector<std::uint8_t> out;
    EXPECT_FALSE(open_all(dec, second, out));
  }
  {
    // Another password's key does not open it.
    ss::AeadCipher enc(aead, sub, true);
    // The salt is the same and only the password differs, so the failure comes from the master key
    // alone.
    auto other = ss::derive_subkey(ss::derive_master_key("other", ss::key_size(aead)), salt.data(), salt.size());
    ss::AeadCipher dec(aead, other, false);
    std::vector<std::uint8_t> wire, out;
    ss::seal_chunks(enc, data.data(), data.size(), wire);
    EXPECT_FALSE(open_all(dec, wire, out));
  }
}

INSTANTIATE_TEST_SUITE_P(Ciphers, ShadowsocksFraming,
                         ::testing::Values(ss::Aead::Aes128Gcm, ss::Aead::Aes256Gcm, ss::Aead::Chacha20Poly1305));

TEST(ShadowsocksAddress, NameFormAlways) {
  // Expected bytes: 3 as the name form even for an IPv4 literal, the length 9, the nine
  // characters, then port 443 big-endian as 0x01 0xbb (1 * 256 + 187).
  EXPECT_EQ(ss::name_address_header("127.0.0.1", 443),
            (std::vector<std::uint8_t>{3, 9, '1', '2', '7', '.', '0', '.', '0', '.', '1', 0x01, 0xbb}));
  EXPECT_THROW(ss::name_address_header("", 1), Error);
  EXPECT_THROW(ss::name_address_header(std::string(256, 'a'), 1), Error);
  // 255 is the longest name accepted. The header is one type byte, one length byte, the name and
  // two port bytes, giving 255 + 4. Both an empty name and a 256-byte name throw.
  EXPECT_EQ(ss::name_address_header(std::string(255, 'a'), 1).size(), 255u + 4);
}

TEST(RawResponse, StatusLines) {
  struct Case {
    const char* line;
    std::optional<unsigned> status;
  } cases[] = {
      {"HTTP/1.1 404 Not Found", 404}, {"HTTP/1.0   200", 200}, {"HTTP/1.1 +201 Created", 201},
      {"HTTP/1.1 abc", std::nullopt},  {"HTTP/1.1", std::nullopt}, {"HTTP/1.1 1000 x", std::nullopt},
      {"HTTP/1.1 99 x", std::nullopt}, {"", std::nullopt},         {"X 999", 999},
  };
  // The cases read the code from the token after the first space. A leading '+' is allowed, and
  // extra spaces are skipped. A non-number, a missing code, 1000 or 99 give nullopt. The first
  // token is not checked, as "X 999" shows.
  for (const auto& c : cases) EXPECT_EQ(parse_status_line(c.line), c.status) << c.line;
}

TEST(RawResponse, HeadFields) {
  // The three Content-Length fields show that a later parsable value replaces an earlier one (+7
  // over 5) and that an unparsable "x" is ignored. Field names and Connection tokens come out
  // lowercased.
  auto h = parse_response_head(
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\ncontent-length: +7\r\n"
      "Content-Length: x\r\nConnection: close, X-Hop\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n");
  EXPECT_EQ(h.status, 200u);
  EXPECT_EQ(h.content_length, 7u);
  EXPECT_TRUE(h.chunked);
  EXPECT_TRUE(h.transfer_coded);
  ASSERT_EQ(h.connection_tokens.size(), 2u);
  EXPECT_EQ(h.connection_tokens[1], "x-hop");
  EXPECT_EQ(h.fields[0], (HeaderField{"content-type", "text/plain"}));
}

TEST(TransferCodings, OnlyAFinalChunkedFramesByChunks) {
  struct Case {
    const char* value;
    bool chunked_last, others, malformed;
  } cases[] = {
      {"chunked", true, false, false},
      {" Chunked ,", true, false, false},
      {"gzip, chunked", true, true, false},
      {"gzip;q=1 , CHUNKED", true, true, false},
      {"xchunked", false, true, false},
      {"chunked, gzip", false, true, true},
      {"chunked, chunked", true, false, true},
      {"chunked;x=1", false, false, true},
      {"", false, false, true},
      {" , ", false, false, true},
      {"chu nked", false, false, true},
      {"gzip, @", false, true, true},
  };
  for (const auto& c : cases) {
    auto t = parse_transfer_codings(c.value);
    EXPECT_EQ(t.chunked_last, c.chunked_last) << c.value;
    EXPECT_EQ(t.others, c.others) << c.value;
    EXPECT_EQ(t.malformed, c.malformed) << c.value;
  }
}

TEST(RawResponse, ChunkedDecoding) {
  // Fed byte by byte and at once: same result.
  const std::string wire = "4\r\nWiki\r\n5;ext=1\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\nTrailer: x\r\n\r\n";
  // A step of 1 feeds one byte per call and a step of wire.size() feeds everything at once. Both
  // must end in Complete with the same body.
  for (std::size_t step : {std::size_t{1}, wire.size()}) {
    ChunkedDecoder d;
    std::string in, body;
    ChunkedDecoder::Status st = ChunkedDecoder::Status::NeedMore;
    for (std::size_t i = 0; i < wire.size(); i += step) {
      in += wire.substr(i, step);
      // 1000 is the body limit, well above the 25 decoded bytes. The third chunk's size E is 14
      // and covers " in\r\n\r\nchunks.", so CRLFs inside chunk data stay in the body.
      st = d.feed(in, body, 1000);
      if (st != ChunkedDecoder::Status::NeedMore) break;
    }
    EXPECT_EQ(st, ChunkedDecoder::Status::Complete);
    EXPECT_EQ(body, "Wikipedia in\r\n\r\nchunks.");
  }
  struct Bad {
    std::string wire;
    ChunkedDecoder::Status status;
  } bad[] = {{"zz\r\n", ChunkedDecoder::Status::Malformed},
             {"3\r\nabcX", ChunkedDecoder::Status::Malformed},
             {"ffffffffffffffffff\r\n", ChunkedDecoder::Status::Malformed},
             {"10\r\n", ChunkedDecoder::Status::TooLarge}};
  for (auto& b : bad) {
    ChunkedDecoder d;
    std::string body;
    EXPECT_EQ(d.feed(b.wire, body, 8), b.status) << b.wire;
  }
}

TEST(Socks4RoadBytes, NamesUseThe4aFormAndIpv4LiteralsThePlainForm) {
  auto req = build_socks4_request("example.test", 80);
  std::vector<std::uint8_t> want = {4, 1, 0, 80, 0, 0, 0, 1, 0};
  for (char c : std::string("example.test")) want.push_back(static_cast<std::uint8_t>(c));
  want.push_back(0);
  EXPECT_EQ(req, want);
  EXPECT_EQ(build_socks4_request("10.0.0.1", 8080),
            (std::vector<std::uint8_t>{4, 1, 0x1f, 0x90, 10, 0, 0, 1, 0}));
}

TEST(Socks4RoadBytes, RequestHead) {
  PlainRequest r;
  r.method = "POST";
  r.version = 10;
  r.headers = {{"Host", "example.test"},
               {"proxy-authorization", "Basic c2VjcmV0"},
               {"Proxy-Connection", "keep-alive"},
               {"proxy-authenticate", "x"},
               {"Content-Length", "5"},
               {"transfer-encoding", "chunked"},
               {"connection", "keep-alive"},
               {"x-bad", "a\x01b"},
               {"x-multi", "1"},
               {"x-multi", "2"}};
  r.body = "hello";
  // Expected: version 10 gives HTTP/1.0. Proxy-*, transfer-encoding and the field with a control
  // byte are dropped. Kept fields are lowercased and stay in order, repeats included. A
  // Content-Length for the 5-byte body is written last.
  EXPECT_EQ(build_socks4_http_head(r, "example.test", 80, "/a?b=1"),
            "POST /a?b=1 HTTP/1.0\r\nhost: example.test\r\nconnection: keep-alive\r\nx-multi: 1\r\nx-multi: 2\r\n"
            "Content-Length: 5\r\n\r\n");

  PlainRequest g;
  g.method = "GET";
  g.headers = {{"accept", "*/*"}};
  // With no version set the line says HTTP/1.1. With no Host field, one is appended as host:port
  // after the kept fields, and an IPv6 host is bracketed.
  EXPECT_EQ(build_socks4_http_head(g, "example.test", 80, "/"),
            "GET / HTTP/1.1\r\naccept: */*\r\nHost: example.test:80\r\n\r\n");
  EXPECT_EQ(build_socks4_http_head(g, "::1", 8080, "/"), "GET / HTTP/1.1\r\naccept: */*\r\nHost: [::1]:8080\r\n\r\n");

  // A Host field with a bad byte is dropped, and none is added in its place.
  PlainRequest b;
  b.method = "GET";
  b.headers = {{"host", "x\x7f"}};
  EXPECT_EQ(build_socks4_http_head(b, "example.test", 80, "/"), "GET / HTTP/1.1\r\n\r\n");
}

}  // namespace
}  // namespace pelko::upstream
