#include "platform/netlink.hpp"

#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <string_view>

#include "common/unique_fd.hpp"

namespace pelko::platform {
namespace {

// Sends one dump request and calls `on_message` for every answer message
// until the kernel says the dump is done.
Result<void> dump(int fd, std::uint32_t seq, std::uint16_t type, const void* body, std::size_t body_len,
                  const std::function<void(const nlmsghdr*)>& on_message) {
  alignas(nlmsghdr) unsigned char req[NLMSG_HDRLEN + 64] = {};
  if (body_len > 64) return Error::os(EINVAL);
  auto* hdr = reinterpret_cast<nlmsghdr*>(req);
  hdr->nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(body_len));
  hdr->nlmsg_type = type;
  hdr->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  hdr->nlmsg_seq = seq;
  std::memcpy(NLMSG_DATA(hdr), body, body_len);

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    ssize_t sent = ::sendto(fd, req, hdr->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    if (sent >= 0) break;
    if (errno != EINTR) return Error::os(errno);
  }

  std::vector<unsigned char> buf(64 * 1024);
  for (;;) {
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t got = ::recvmsg(fd, &msg, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error::os(errno);
    }
    if (msg.msg_flags & MSG_TRUNC) return Error::os(EMSGSIZE);
    auto len = static_cast<std::size_t>(got);
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != seq) continue;
      if (h->nlmsg_type == NLMSG_DONE) return {};
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Error::os(EPROTO);
        if (err->error == 0) return {};
        return Error::os(-err->error);
      }
      on_message(h);
    }
  }
}

// Attributes of one message, by type (the last one of a type wins).
std::map<unsigned short, const rtattr*> attributes(const rtattr* first, std::size_t len) {
  std::map<unsigned short, const rtattr*> out;
  for (const rtattr* a = first; RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    out[static_cast<unsigned short>(a->rta_type & ~NLA_F_NESTED)] = a;
  }
  return out;
}

std::string attr_string(const rtattr* a) {
  const char* p = static_cast<const char*>(RTA_DATA(a));
  std::size_t n = RTA_PAYLOAD(a);
  return std::string(p, ::strnlen(p, n));
}

template <typename T>
bool attr_value(const rtattr* a, T& out) {
  if (RTA_PAYLOAD(a) < sizeof(T)) return false;
  std::memcpy(&out, RTA_DATA(a), sizeof(T));
  return true;
}

}  // namespace

bool is_tunnel_link(std::string_view kind, std::uint16_t link_type) noexcept {
  static constexpr std::string_view kTunnelKinds[] = {
      "tun",  "wireguard", "ipip",   "ip6tnl", "gre",   "gretap", "ip6gre", "ip6gretap",
      "sit",  "vti",       "vti6",   "xfrm",   "erspan", "ip6erspan",
  };
  if (std::find(std::begin(kTunnelKinds), std::end(kTunnelKinds), kind) != std::end(kTunnelKinds)) return true;
  switch (link_type) {
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case ARPHRD_IP6GRE:
      return true;
    default:
      return false;
  }
}

Result<std::vector<NetInterface>> list_interfaces() {
  const UniqueFd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (sock.get() < 0) return Error::os(errno);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return Error::os(errno);

  std::vector<NetInterface> out;
  std::map<std::uint32_t, std::size_t> by_index;

  ifinfomsg link_req{};
  link_req.ifi_family = AF_UNSPEC;
  auto links = dump(sock.get(), 1, RTM_GETLINK, &link_req, sizeof link_req, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
    auto attrs = attributes(IFLA_RTA(info), IFLA_PAYLOAD(h));
    NetInterface itf;
    itf.index = static_cast<std::uint32_t>(info->ifi_index);
    itf.link_type = info->ifi_type;
    itf.loopback = (info->ifi_flags & IFF_LOOPBACK) != 0 || info->ifi_type == ARPHRD_LOOPBACK;
    itf.running = (info->ifi_flags & IFF_UP) != 0 && (info->ifi_flags & IFF_RUNNING) != 0;
    if (auto it = attrs.find(IFLA_IFNAME); it != attrs.end()) itf.name = attr_string(it->second);
    if (auto it = attrs.find(IFLA_IFALIAS); it != attrs.end()) itf.alias = attr_string(it->second);
    if (auto it = attrs.find(IFLA_LINKINFO); it != attrs.end()) {
      auto nested = attributes(static_cast<const rtattr*>(RTA_DATA(it->second)), RTA_PAYLOAD(it->second));
      if (auto k = nested.find(IFLA_INFO_KIND); k != nested.end()) itf.kind = attr_string(k->second);
    }
    itf.tunnel = is_tunnel_link(itf.kind, itf.link_type);
    by_index[itf.index] = out.size();
    out.push_back(std::move(itf));
  });
  if (!links) return links.error();

  ifaddrmsg addr_req{};
  addr_req.ifa_family = AF_INET;
  auto addrs = dump(sock.get(), 2, RTM_GETADDR, &addr_req, sizeof addr_req, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWADDR || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
    const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
    if (ifa->ifa_family != AF_INET) return;
    auto it = by_index.find(ifa->ifa_index);
    if (it == by_index.end()) return;
    auto attrs = attributes(IFA_RTA(ifa), IFA_PAYLOAD(h));
    // IFA_LOCAL is the interface's own address; IFA_ADDRESS is the peer's on
    // point-to-point links and the same as IFA_LOCAL elsewhere.
    const rtattr* a = nullptr;
    if (auto l = attrs.find(IFA_LOCAL); l != attrs.end()) {
      a = l->second;
    } else if (auto l2 = attrs.find(IFA_ADDRESS); l2 != attrs.end()) {
      a = l2->second;
    }
    Ipv4Octets v4{};
    if (a && attr_value(a, v4)) out[it->second].ipv4.push_back(v4);
  });
  if (!addrs) return addrs.error();

  rtmsg route_req{};
  route_req.rtm_family = AF_INET;
  auto routes = dump(sock.get(), 3, RTM_GETROUTE, &route_req, sizeof route_req, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
    const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
    if (rt->rtm_family != AF_INET || rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST) return;
    auto attrs = attributes(RTM_RTA(rt), RTM_PAYLOAD(h));
    std::uint32_t table = rt->rtm_table;
    if (auto t = attrs.find(RTA_TABLE); t != attrs.end()) attr_value(t->second, table);
    if (table != RT_TABLE_MAIN) return;
    auto mark = [&](std::uint32_t oif) {
      if (auto it = by_index.find(oif); it != by_index.end()) out[it->second].has_gateway = true;
    };
    bool gateway = attrs.count(RTA_GATEWAY) != 0 || attrs.count(RTA_VIA) != 0;
    if (auto o = attrs.find(RTA_OIF); o != attrs.end() && gateway) {
      std::uint32_t oif = 0;
      if (attr_value(o->second, oif)) mark(oif);
    }
    if (auto mp = attrs.find(RTA_MULTIPATH); mp != attrs.end()) {
      auto len = static_cast<long>(RTA_PAYLOAD(mp->second));
      const auto* nh = static_cast<const rtnexthop*>(RTA_DATA(mp->second));
      while (len >= static_cast<long>(sizeof(rtnexthop)) && nh->rtnh_len >= sizeof(rtnexthop) &&
             static_cast<long>(nh->rtnh_len) <= len) {
        auto nh_attrs = attributes(RTNH_DATA(nh), nh->rtnh_len - sizeof(rtnexthop));
        if (nh_attrs.count(RTA_GATEWAY) || nh_attrs.count(RTA_VIA)) mark(static_cast<std::uint32_t>(nh->rtnh_ifindex));
        len -= static_cast<long>(RTNH_ALIGN(nh->rtnh_len));
        nh = RTNH_NEXT(nh);
      }
    }
  });
  if (!routes) return routes.error();

  std::stable_sort(out.begin(), out.end(), [](const NetInterface& a, const NetInterface& b) { return a.index < b.index; });
  return out;
}

}  // namespace pelko::platform
