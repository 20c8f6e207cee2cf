// Libraries bound on first use: a fresh process has not opened them, and
// first calls from many threads at once all reach the library with their
// arguments intact.

#include <openssl/evp.h>
#include <unicode/uidna.h>

#include <array>
#include <cstdio>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/lazy_library.hpp"

extern "C" const pelko::LazyLibrary pelko_lazy_library_openssl;
extern "C" const pelko::LazyLibrary pelko_lazy_library_icu;

namespace pelko {
namespace {

std::string own_maps() {
  std::ifstream in("/proc/self/maps");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string sha256_hex(const std::string& text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int n = 0;
  // Fetched and never freed: the process this runs in ends right after.
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (sha256 == nullptr || EVP_Digest(text.data(), text.size(), md.data(), &n, sha256, nullptr) != 1) {
    return "failed";
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// Runs in a process of its own (the death-test child runs only this test),
// so that nothing called OpenSSL or ICU before it.
void first_calls_from_many_threads() {
  auto fail = [](const char* why) {
    std::fprintf(stderr, "%s\n", why);
    std::_Exit(1);
  };
  if (lazy_library_bound(pelko_lazy_library_openssl) || lazy_library_bound(pelko_lazy_library_icu)) {
    fail("bound before the first call");
  }
  const std::string maps = own_maps();
  if (maps.find("libcrypto") != std::string::npos || maps.find("libicuuc") != std::string::npos) {
    fail("mapped before the first call");
  }
  std::atomic<int> ready{0};
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      ++ready;
      while (ready.load() < 8) {
      }
      // SHA-256 of "abc" (FIPS 180-2), and an international name through ICU.
      bool good = sha256_hex("abc") == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
      UErrorCode status = U_ZERO_ERROR;
      UIDNA* idna = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
      char out[64] = {};
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      const int n = idna != nullptr ? uidna_nameToASCII_UTF8(idna, "b\xc3\xbc" "cher.example", -1, out,
                                                              sizeof out, &info, &status)
                                    : 0;
      if (idna != nullptr) uidna_close(idna);
      good = good && U_SUCCESS(status) && std::string(out, n > 0 ? n : 0) == "xn--bcher-kva.example";
      if (good) ++right;
    });
  }
  for (auto& t : threads) t.join();
  if (right.load() != 8) fail("a first call went wrong");
  if (!lazy_library_bound(pelko_lazy_library_openssl) || !lazy_library_bound(pelko_lazy_library_icu)) {
    fail("not bound after the calls");
  }
  std::_Exit(0);
}

TEST(LazyLibrary, FirstCallsFromManyThreadsAtOnceOpenTheLibraryOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(first_calls_from_many_threads(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace pelko
