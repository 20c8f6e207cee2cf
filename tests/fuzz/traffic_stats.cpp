// The statistics document: the strict reader, and the merge that a persist
// runs over a stored file (load, set a corrupt file aside, prune, add the
// live counters, save). The first byte picks the direct reading or the whole
// merge on a file in a scratch folder.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_support.hpp"
#include "traffic/persist.hpp"
#include "traffic/traffic_stats.hpp"
#include "traffic/traffic_tracker.hpp"

namespace {

constexpr std::uint64_t kNow = 1767225600;  // 2026-01-01

std::filesystem::path stats_dir() {
  auto dir = pelko::fuzz::scratch_dir() / "traffic_stats";
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelko;
  if (size == 0) return 0;
  const std::string_view text = pelko::fuzz::as_text(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    auto stats = traffic::parse_traffic_stats(text);
    if (!stats) return 0;
    traffic::record_domain_access(*stats, "example.test", 10, 20, kNow);
    traffic::prune_traffic_history(*stats, kNow);
    const std::string written = traffic::serialize_traffic_stats(*stats);
    if (!traffic::parse_traffic_stats(written)) std::abort();
    return 0;
  }
  static const std::filesystem::path dir = stats_dir();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) std::filesystem::remove_all(entry.path(), ec);
  {
    std::ofstream out(dir / traffic::stats_file_name("fuzz-profile"), std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  traffic::TrafficTracker tracker("proxy_1767225600_1", std::string("fuzz-profile"));
  tracker.record_domain_request("example.test", 100, 200);
  tracker.add_domain_bytes("other.test", 5, 6);
  traffic::PersistOptions options;
  options.dir = dir;
  options.clock = [] { return kNow; };
  auto outcome = traffic::persist_traffic_stats(tracker, options);
  if (outcome.written() && !traffic::load_traffic_stats(dir, "fuzz-profile")) std::abort();
  return 0;
}
