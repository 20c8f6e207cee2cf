#pragma once
// The cache directory shared with the host application, computed once per
// process, and the folders below it.

#include <filesystem>

namespace pelko::proxy_storage {

// The cache directory (environment overrides, portable mode, else the user's
// cache folder plus "Vesk").
const std::filesystem::path& cache_dir();
// <cache>/proxy_workers
std::filesystem::path proxy_workers_dir();
// <cache>/traffic_stats
std::filesystem::path traffic_stats_dir();

}  // namespace pelko::proxy_storage
