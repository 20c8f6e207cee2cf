#include "common/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <cstring>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/panic.hpp"
#include "common/thread_start.hpp"

namespace pelko {

std::chrono::microseconds parse_spin_setting(const char* value) {
  constexpr std::chrono::microseconds kDefault{200};
  constexpr long kLongest = 10000;
  if (value == nullptr || *value == '\0') return kDefault;
  long n = 0;
  const char* end = value + std::strlen(value);
  auto [rest, ec] = std::from_chars(value, end, n);
  if (ec != std::errc() || rest != end || n < 0) return kDefault;
  return std::chrono::microseconds(std::min(n, kLongest));
}

std::chrono::microseconds spin_setting() { return parse_spin_setting(std::getenv("PELKO_PROXY_SPIN_US")); }

std::optional<CpuPressure> parse_cpu_pressure(std::string_view text) {
  // "some avg10=1.23 avg60=... avg300=... total=4567" first.
  const auto line_at = text.find("some ");
  if (line_at == std::string_view::npos) return std::nullopt;
  std::string_view line = text.substr(line_at);
  line = line.substr(0, line.find('\n'));
  auto field = [line](std::string_view key) -> std::string_view {
    const auto at = line.find(key);
    if (at == std::string_view::npos) return {};
    std::string_view value = line.substr(at + key.size());
    return value.substr(0, value.find(' '));
  };
  CpuPressure p;
  const std::string_view avg = field(" avg10=");
  auto [avg_end, avg_ec] = std::from_chars(avg.data(), avg.data() + avg.size(), p.avg10);
  if (avg.empty() || avg_ec != std::errc() || avg_end != avg.data() + avg.size() || p.avg10 < 0) return std::nullopt;
  const std::string_view total = field(" total=");
  auto [total_end, total_ec] = std::from_chars(total.data(), total.data() + total.size(), p.total_us);
  if (total.empty() || total_ec != std::errc() || total_end != total.data() + total.size()) return std::nullopt;
  return p;
}

bool PressureGate::update(const CpuPressure& now, std::chrono::steady_clock::time_point at) noexcept {
  using std::chrono::microseconds;
  bool slack = now.avg10 < kMaxStallPercent;
  if (last_ && now.total_us >= last_->total_us) {
    const auto span = std::chrono::duration_cast<microseconds>(at - last_at_).count();
    // Shorter spans say too little (the kernel updates the total every few
    // milliseconds); keep the earlier reading to measure from.
    if (span < 200'000) return slack;
    slack = static_cast<double>(now.total_us - last_->total_us) * 100.0 < kMaxStallPercent * static_cast<double>(span);
  }
  last_ = now;
  last_at_ = at;
  return slack;
}

namespace {

std::string read_small_file(const char* path) {
  std::string text;
  if (std::FILE* f = std::fopen(path, "re")) {
    char buf[512];
    const std::size_t n = std::fread(buf, 1, sizeof buf, f);
    text.assign(buf, n);
    std::fclose(f);
  }
  return text;
}

bool measure_cpu_slack(PressureGate& gate) {
  if (auto pressure = parse_cpu_pressure(read_small_file("/proc/pressure/cpu"))) {
    return gate.update(*pressure, std::chrono::steady_clock::now());
  }
  double load = 0;
  const std::string avg = read_small_file("/proc/loadavg");
  auto [rest, ec] = std::from_chars(avg.data(), avg.data() + avg.size(), load);
  if (ec != std::errc()) return false;
  return load < std::max(1u, std::thread::hardware_concurrency()) / 2.0;
}

}  // namespace

bool cpu_has_slack() {
  using Clock = std::chrono::steady_clock;
  static std::atomic<std::int64_t> next_check{0};
  static std::atomic<bool> slack{false};
  const std::int64_t now = Clock::now().time_since_epoch().count();
  std::int64_t due = next_check.load(std::memory_order_relaxed);
  if (now >= due &&
      next_check.compare_exchange_strong(due, now + std::chrono::nanoseconds(std::chrono::seconds(1)).count(),
                                         std::memory_order_relaxed)) {
    static std::mutex gate_mutex;
    static PressureGate gate;
    std::lock_guard lock(gate_mutex);
    slack.store(measure_cpu_slack(gate), std::memory_order_relaxed);
  }
  return slack.load(std::memory_order_relaxed);
}

void run_polling(boost::asio::io_context& ctx, std::chrono::microseconds longest) {
  using Clock = std::chrono::steady_clock;
  if (longest.count() <= 0) {
    ctx.run();
    return;
  }
  SpinPolicy policy(longest);
  while (!ctx.stopped()) {
    if (ctx.poll() > 0) continue;
    bool found = false;
    if (policy.spin().count() > 0 && cpu_has_slack()) {
      const auto until = Clock::now() + policy.spin();
      while (!ctx.stopped() && Clock::now() < until) {
        if (ctx.poll() > 0) {
          found = true;
          break;
        }
      }
    }
    if (found) {
      policy.found_work();
      continue;
    }
    const auto asleep = Clock::now();
    if (ctx.run_one() == 0) return;
    policy.slept(Clock::now() - asleep);
  }
}

std::size_t default_event_loops() noexcept { return std::max(1u, std::thread::hardware_concurrency()); }

// Up to four threads for blocking work, each ended after 10 s without any.
Runtime::Runtime(std::size_t workers) : blocking_(4, std::chrono::seconds(10), "blocking") {
  if (workers == 0) workers = default_event_loops();
  const auto spin = spin_setting();
  for (std::size_t i = 0; i < workers; ++i) {
    auto ctx = std::make_unique<boost::asio::io_context>(1);
    auto guard = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
        ctx->get_executor());
    auto thread = start_named_thread(fmt::format("loop-{}", i), [ctx = ctx.get(), spin] {
      for (;;) {
        try {
          run_polling(*ctx, spin);
          return;
        } catch (const std::exception& e) {
          // A failure that escapes a task ends that task only.
          LOG_ERROR(log::target::app, "Task failed: {}", e.what());
        } catch (...) {
          LOG_ERROR(log::target::app, "Task failed: {}", unknown_exception_text());
        }
      }
    });
    if (!thread) {
      // Without a single loop there is no runtime: the caller says why.
      if (i == 0) throw thread.error();
      // A context nobody runs would hold its connections forever: the
      // process makes do with the loops it has, and loop_failure() says why
      // (a proxy worker then refuses to start).
      LOG_ERROR(log::target::app, "Running with {} event loops: {}", i, thread.error().text());
      loop_failure_ = thread.error();
      break;
    }
    contexts_.push_back(std::move(ctx));
    guards_.push_back(std::move(guard));
    threads_.push_back(std::move(thread).take());
  }
}

Runtime::~Runtime() { shutdown(); }

boost::asio::io_context& Runtime::next_context() noexcept {
  static std::atomic<std::size_t> counter{0};
  return *contexts_[counter.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  for (auto& g : guards_) g->reset();
  for (auto& c : contexts_) c->stop();
  main_.stop();
  for (auto& t : threads_) t.join();
}

Runtime& runtime() {
  // Deliberately leaked: the process ends with _exit while threads may run.
  static Runtime* rt = new Runtime();
  return *rt;
}

}  // namespace pelko
