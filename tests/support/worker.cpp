#include "support/worker.hpp"

#include <iostream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace pelko::testing {

RunOptions worker_options(const std::filesystem::path& cache, const std::filesystem::path& tmp, const EnvMap& more) {
  RunOptions o;
  o.env = {{"VIVEZIVIVAZI_CACHE_DIR", cache.string()},
           {"TMPDIR", tmp.string()},
           {"PELKO_PROXY_LOG_STYLE", "never"},
           {"PELKO_PROXY_DNS_SERVERS", "127.0.0.1:9"},
           {"PELKO_PROXY_DOH_SERVERS", ""},
           {"PELKO_PROXY_SYSTEM_RESOLVER", "off"},
           // A loaded test machine can take seconds to start the version check.
           {"PELKO_PROXY_VERSION_CHECK_MS", "60000"}};
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                           "ALL_PROXY", "NO_PROXY"}) {
    o.env[name] = std::nullopt;
  }
  for (const auto& [k, v] : more) o.env[k] = v;
  o.timeout = std::chrono::seconds(120);
  return o;
}

StartedWorker start_worker(const std::vector<std::string>& args, const RunOptions& options,
                           const std::filesystem::path& cache, const std::filesystem::path& tmp) {
  std::vector<std::string> argv{binary_path().string(), "proxy", "start"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run_process(argv, options);
  // A start waits about four seconds for its worker to serve. Two tests of a
  // sanitizer build side by side on two cores, one busy starting workers and
  // the other driving a dozen, can once in a while take longer than that; a
  // start that gave up has stopped its worker and removed its record, and is
  // made once more (a worker that is slow every time still fails the test).
  if (r.exit_code == 1 && r.err.find("Proxy worker failed to start in time") != std::string::npos) {
    std::cerr << "proxy start gave up waiting for its worker; starting once more. It said:\n" << r.err << "\n";
    r = run_process(argv, options);
  }
  if (r.exit_code != 0) throw std::runtime_error("proxy start failed (" + std::to_string(r.exit_code) + "): " + r.err);
  StartedWorker w;
  try {
    auto answer = nlohmann::json::parse(r.out);
    w.id = answer.at("id").get<std::string>();
    w.port = answer.at("localPort").get<std::uint16_t>();
    w.local_url = answer.at("localUrl").get<std::string>();
    auto record = nlohmann::json::parse(read_file(cache / "proxy_workers" / (w.id + ".json")));
    w.pid = record.at("pid").get<std::uint32_t>();
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("proxy start answered: ") + r.out + r.err + " (" + e.what() + ")");
  }
  w.log = tmp / ("pelko-proxy-" + w.id + ".log");
  if (!wait_for_port(w.port, kPatience)) throw std::runtime_error("the worker does not accept");
  return w;
}

bool process_alive(std::uint32_t pid) {
  if (pid == 0) return false;
  // "<pid> (<name>) <state> ...": an ended process that nobody has reaped
  // yet is a zombie, and gone for the tests.
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto name_end = stat.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= stat.size()) return false;
  char state = stat[name_end + 2];
  return state != 'Z' && state != 'X' && state != 'x';
}

bool end_worker_by_record(const StartedWorker& w, const std::filesystem::path& cache, std::chrono::milliseconds timeout) {
  std::error_code ec;
  std::filesystem::remove(cache / "proxy_workers" / (w.id + ".json"), ec);
  return eventually([&] { return !process_alive(w.pid); }, timeout);
}

}  // namespace pelko::testing
