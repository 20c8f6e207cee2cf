// The blocklist file (UTF-8 lines, comments, case folding, root dots) and the
// lookups made with it. The first line of the input is the host looked up;
// the rest is the file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_support.hpp"
#include "relay/blocklist.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelko;
  static const std::string path = (fuzz::scratch_dir() / "blocklist.txt").string();
  const std::string_view text = fuzz::as_text(data, size);
  const std::size_t nl = text.find('\n');
  const std::string_view host = text.substr(0, nl);
  const std::string_view file = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(file.data(), static_cast<std::streamsize>(file.size()));
  }
  // The reading a road sends on reads as itself: a peer that reads it again
  // finds the same host.
  if (auto reading = relay::read_target_host(host)) {
    auto again = relay::read_target_host(reading->text);
    if (!again || again->text != reading->text || again->address != reading->address) __builtin_trap();
  }
  for (bool allowlist : {false, true}) {
    auto list = relay::load_dns_blocklist(path, allowlist);
    if (!list.ok()) return 0;
    (void)relay::dns_blocklist_is_blocked(list.value(), host);
  }
  return 0;
}
