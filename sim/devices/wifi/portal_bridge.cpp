#include "devices/wifi/portal_bridge.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "scenario/scenario.h"

namespace sim {

namespace {
constexpr Nanos kStep = 5 * kMs;
constexpr Nanos kIdleStep = 1 * kSec;
constexpr int kStepWallMs = 5;
constexpr size_t kReadChunk = 4096;
}  // namespace

PortalBridge::PortalBridge(Scheduler& sched, EspAtModule& module, int port) : sched_(sched), module_(module) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener_ < 0) throw ScenarioError(std::string("wifi.portal: no socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof addr;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 8) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::string why = std::strerror(errno);
    ::close(listener_);
    throw ScenarioError("wifi.portal: cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + why);
  }
  port_ = ntohs(addr.sin_port);

  module_.on_link_data([this](int link, const std::string& bytes) {
    for (auto& c : connections_) {
      if (c.link != link) continue;
      size_t off = 0;
      while (off < bytes.size()) {
        ssize_t n = ::send(c.fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n > 0) {
          off += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          pollfd p{c.fd, POLLOUT, 0};
          ::poll(&p, 1, 100);
        } else {
          break;  // the peer went; its close comes with the next step
        }
      }
    }
  });
  module_.on_link_closed([this](int link) {
    for (size_t i = 0; i < connections_.size(); ++i)
      if (connections_[i].link == link) return drop(i);
  });
  sched_.after(kStep, [this] { step(); });
}

PortalBridge::~PortalBridge() {
  for (auto& c : connections_) ::close(c.fd);
  if (listener_ >= 0) ::close(listener_);
}

void PortalBridge::drop(size_t i) {
  ::shutdown(connections_[i].fd, SHUT_RDWR);
  ::close(connections_[i].fd);
  connections_.erase(connections_.begin() + static_cast<long>(i));
}

void PortalBridge::step() {
  // Paced to the wall clock only while a browser may be at it: the access
  // point is up or the server listens. Otherwise the run goes at full speed
  // and the sockets are looked at seldom (a browser may keep a spare
  // connection open for as long as it likes).
  const bool paced = module_.access_point_up() || module_.server_listening();
  // Connections waiting for the module's server are not read: their bytes
  // stay with the peer's socket until there is a link to carry them.
  std::vector<pollfd> fds{{listener_, POLLIN, 0}};
  for (const auto& c : connections_)
    if (c.link >= 0) fds.push_back({c.fd, POLLIN, 0});
  ::poll(fds.data(), fds.size(), paced ? kStepWallMs : 0);

  for (;;) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) break;
    connections_.push_back({fd});
  }
  if (!connections_.empty() && !station_joined_ && module_.access_point_up())
    station_joined_ = module_.station_joins();
  if (station_joined_ && !module_.access_point_up()) station_joined_ = false;

  for (size_t i = 0; i < connections_.size();) {
    Connection& c = connections_[i];
    if (c.link < 0) {
      if (station_joined_ && module_.server_listening()) c.link = module_.client_connects();
      ++i;
      continue;
    }
    char buf[kReadChunk];
    ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n > 0) {
      module_.client_sends(c.link, std::string(buf, static_cast<size_t>(n)));
      ++i;
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      int link = c.link;
      c.link = -1;  // the module's close report must not close it twice
      drop(i);
      module_.client_closes(link);
    } else {
      ++i;
    }
  }
  sched_.after(paced ? kStep : kIdleStep, [this] { step(); });
}

}  // namespace sim
