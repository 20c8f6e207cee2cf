// Libraries bound on first use: the tests' own library (lazy_testlib.hpp)
// and the real ones. A first call must reach the library with every argument,
// the result and errno as a direct call would; that happens once per process,
// so each such case runs in a death-test child of its own ("threadsafe"
// style: a fresh process that runs only the test up to that statement).

#include <openssl/evp.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/lazy_library.hpp"
#include "lazy_testlib.hpp"

extern "C" const pelko::LazyLibrary pelko_lazy_library_openssl;
extern "C" const pelko::LazyLibrary pelko_lazy_library_icu;
extern "C" const pelko::LazyLibrary pelko_lazy_library_lazytest;
extern "C" const pelko::LazyLibrary pelko_lazy_library_lazytest_broken;

namespace pelko {
namespace {

using ::testing::HasSubstr;

std::string own_maps() {
  std::ifstream in("/proc/self/maps");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

[[noreturn]] void child_fails(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::_Exit(1);
}

// First calls of every shape. Ten doubles to a variadic function: eight in
// xmm registers, two on the stack, al = 8.
bool variadic_doubles() {
  return lazytest_sum(10, 0.5, 1.25, 2.0, 3.5, 4.75, 5.0, 6.25, 7.5, 8.0, 9.125) == 47.875;
}

bool more_arguments_than_registers() {
  const double got = lazytest_many(11, 12, 13, 14, 15, 16, 17, 18, 19, 0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5, 9.5);
  double want = 0;
  double weight = 1;
  for (double v : {11, 12, 13, 14, 15, 16, 17, 18, 19}) want += v * weight++;
  for (double v : {0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5, 9.5}) want += v * weight++;
  return got == want;
}

bool struct_returned_in_memory() {
  const LazyTestTriple t = lazytest_triple(7);
  return t.a == 7 && t.b == 14 && t.c == 21;
}

bool struct_returned_in_registers() {
  const LazyTestPair p = lazytest_pair(1.5, 41);
  return p.x == 3.0 && p.y == 42;
}

// The library's constructor sets errno while it is opened.
bool errno_kept() {
  errno = EDOM;
  const int seen = lazytest_errno_seen();
  return seen == EDOM && errno == EDOM;
}

struct FirstCall {
  const char* name;
  bool (*call)();
};
constexpr FirstCall kFirstCalls[] = {
    {"variadic doubles", variadic_doubles},
    {"more arguments than registers", more_arguments_than_registers},
    {"struct returned in memory", struct_returned_in_memory},
    {"struct returned in registers", struct_returned_in_registers},
    {"errno", errno_kept},
};

void first_call(const FirstCall& c) {
  if (lazy_library_bound(pelko_lazy_library_lazytest)) child_fails("bound before the first call");
  if (!c.call()) child_fails(std::string("wrong result: ") + c.name);
  if (!lazy_library_bound(pelko_lazy_library_lazytest)) child_fails("not bound after the first call");
  // Later calls go straight to the library.
  if (!c.call()) child_fails(std::string("wrong result of the second call: ") + c.name);
  std::_Exit(0);
}

TEST(LazyLibrary, AFirstCallReachesTheLibraryAsADirectCallWould) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const FirstCall& c : kFirstCalls) {
    EXPECT_EXIT(first_call(c), ::testing::ExitedWithCode(0), "") << c.name;
  }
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

bool idna_right() {
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
  char out[64] = {};
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int n = idna != nullptr ? uidna_nameToASCII_UTF8(idna, "b\xc3\xbc" "cher.example", -1, out, sizeof out,
                                                          &info, &status)
                                : 0;
  if (idna != nullptr) uidna_close(idna);
  return U_SUCCESS(status) && std::string(out, n > 0 ? n : 0) == "xn--bcher-kva.example";
}

// Every thread makes its first calls at the same moment: one of each shape
// to the tests' library, SHA-256 of "abc" (FIPS 180-2) through OpenSSL and an
// international name through ICU.
void first_calls_from_many_threads() {
  for (const LazyLibrary* lib : {&pelko_lazy_library_lazytest, &pelko_lazy_library_openssl, &pelko_lazy_library_icu}) {
    if (lazy_library_bound(*lib)) child_fails(std::string(lib->soname) + " bound before the first call");
  }
  const std::string maps = own_maps();
  for (const char* name : {"libpelko_lazytest", "libcrypto", "libicuuc"}) {
    if (maps.find(name) != std::string::npos) child_fails(std::string(name) + " mapped before the first call");
  }
  constexpr int kThreads = 10;
  std::atomic<int> ready{0};
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ++ready;
      while (ready.load() < kThreads) {
      }
      const FirstCall& c = kFirstCalls[t % std::size(kFirstCalls)];
      if (c.call() && sha256_hex("abc") == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" &&
          idna_right()) {
        ++right;
      }
    });
  }
  for (auto& t : threads) t.join();
  if (right.load() != kThreads) child_fails("a first call went wrong");
  for (const LazyLibrary* lib : {&pelko_lazy_library_lazytest, &pelko_lazy_library_openssl, &pelko_lazy_library_icu}) {
    if (!lazy_library_bound(*lib)) child_fails(std::string(lib->soname) + " not bound after the calls");
  }
  if (lazytest_constructor_runs() != 1) child_fails("the library was initialised more than once");
  std::_Exit(0);
}

TEST(LazyLibrary, FirstCallsFromManyThreadsAtOnceOpenTheLibraryOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(first_calls_from_many_threads(), ::testing::ExitedWithCode(0), "");
}

// The binding runs inside the first call; the library's constructor runs
// inside the binding and unwinds from there. The unwinder (as a debugger, a
// profiler or a C++ exception) must pass the binding code and reach the
// function that made the call.
[[gnu::noinline]] bool make_the_first_call() {
  const LazyTestTriple t = lazytest_triple(1);
  asm volatile("" ::: "memory");  // no tail call: this frame stays on the stack
  return t.c == 3;
}

void unwind_from_inside_the_binding() {
  if (!make_the_first_call()) child_fails("wrong result");
  std::array<void*, 64> callers{};
  const int n = lazytest_constructor_callers(callers.data(), static_cast<int>(callers.size()));
  if (std::find(callers.begin(), callers.begin() + n, reinterpret_cast<void*>(&make_the_first_call)) ==
      callers.begin() + n) {
    child_fails("the unwinder stopped after " + std::to_string(n) + " frames, before the caller");
  }
  std::_Exit(0);
}

TEST(LazyLibrary, TheUnwinderPassesThroughTheBinding) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(unwind_from_inside_the_binding(), ::testing::ExitedWithCode(0), "");
}

TEST(LazyLibrary, AMissingFunctionEndsTheProcessNamingTheLibraryAndTheFunction) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(lazytest_missing(), ::testing::ExitedWithCode(127), "cannot use .*libpelko_lazytest.*lazytest_missing");
}

// What `proxy start` asks before it starts a worker: every library of the
// binary is found, with its whole list, except the one that lacks a function.
TEST(LazyLibrary, TheCheckFindsEveryLibraryOfTheBinaryAndNamesAMissingFunction) {
  const auto libraries = lazy_libraries();
  for (const LazyLibrary* lib : {&pelko_lazy_library_openssl, &pelko_lazy_library_icu, &pelko_lazy_library_lazytest,
                                 &pelko_lazy_library_lazytest_broken}) {
    EXPECT_NE(std::find(libraries.begin(), libraries.end(), lib), libraries.end()) << lib->soname;
  }
  for (const LazyLibrary* lib : libraries) {
    const auto problem = lazy_library_problem(*lib);
    if (lib == &pelko_lazy_library_lazytest_broken) {
      ASSERT_TRUE(problem.has_value());
      EXPECT_THAT(*problem, HasSubstr("cannot use "));
      EXPECT_THAT(*problem, HasSubstr("libpelko_lazytest"));
      EXPECT_THAT(*problem, HasSubstr("lazytest_missing"));
    } else {
      EXPECT_EQ(problem, std::nullopt) << lib->soname;
    }
  }
  // Looking is not binding.
  EXPECT_FALSE(lazy_library_bound(pelko_lazy_library_lazytest));
}

}  // namespace
}  // namespace pelko
