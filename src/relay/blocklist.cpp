#include "relay/blocklist.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/log.hpp"
#include "common/text.hpp"

namespace pelko::relay {
namespace {

Result<std::string> read_all(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::os(errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Error::os(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// A name written with one trailing dot is the same name.
std::string_view strip_root_dot(std::string_view name) {
  if (name.size() > 1 && name.back() == '.') name.remove_suffix(1);
  return name;
}

}  // namespace

Result<DnsBlocklist> load_dns_blocklist(const std::string& path, bool allowlist) {
  auto content = read_all(path);
  if (!content) return content.error();
  const std::string& text = content.value();
  if (!text::is_valid_utf8(text)) {
    return Error(ErrorKind::InvalidData, "stream did not contain valid UTF-8");
  }
  auto set = std::make_shared<std::unordered_set<std::string>>();
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line(text.data() + pos, (nl == std::string::npos ? text.size() : nl) - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.front() == '#') continue;
    line = text::trim_unicode(line);
    if (line.empty()) continue;
    set->insert(std::string(strip_root_dot(text::to_lower_unicode(line))));
  }
  LOG_INFO(log::target::proxy_server, "[blocklist] Loaded {} domains from {} (mode={})", set->size(), path,
           allowlist ? "allow" : "block");
  return DnsBlocklist{std::move(set), allowlist};
}

DnsBlocklist empty_dns_blocklist() {
  return DnsBlocklist{std::make_shared<const std::unordered_set<std::string>>(), false};
}

bool dns_blocklist_is_blocked(const DnsBlocklist& blocklist, std::string_view host) {
  if (!blocklist.domains || blocklist.domains->empty()) return false;
  // One key buffer per thread, reused: a lookup allocates nothing once it
  // has grown to the longest host seen.
  thread_local std::string key;
  bool ascii = true;
  for (char c : host) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    key.assign(host);
    for (char& c : key) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  } else {
    key = text::to_lower_unicode(host);
  }
  if (key.size() > 1 && key.back() == '.') key.pop_back();
  bool listed = blocklist.domains->count(key) != 0;
  // Then every suffix that starts after a dot, longest first; the key is cut
  // from the front in place.
  while (!listed) {
    std::size_t dot = key.find('.');
    if (dot == std::string::npos) break;
    key.erase(0, dot + 1);
    listed = blocklist.domains->count(key) != 0;
  }
  return listed != blocklist.allowlist;
}

}  // namespace pelko::relay
