// The Wi-Fi module's TCP server on a real listener on 127.0.0.1, so any HTTP
// client on the machine (a browser) reaches the firmware's portal. The first
// connection accepted while the module's access point is up joins it as a
// station; a connection becomes a client link once the module's server
// listens, and its bytes go both ways as they come.
//
// Its peers live in wall-clock time, so while the module's access point is
// up (or its server listens) each step of virtual time waits for the
// sockets as long as the step lasts: the portal runs no faster than real
// time; the rest of the run goes at full speed.
#pragma once

#include <string>
#include <vector>

#include "devices/device.h"
#include "devices/wifi/esp_at_module.h"
#include "scheduler.h"

namespace sim {

class PortalBridge : public Device {
 public:
  // `port` 0 takes a free one. Throws ScenarioError when it cannot listen.
  PortalBridge(Scheduler& sched, EspAtModule& module, int port);
  ~PortalBridge() override;
  PortalBridge(const PortalBridge&) = delete;
  PortalBridge& operator=(const PortalBridge&) = delete;

  std::string_view name() const override { return "portal-bridge"; }
  int port() const { return port_; }

 private:
  struct Connection {
    int fd;
    int link = -1;  // -1: not yet a client of the module's server
  };
  void step();
  void drop(size_t i);

  Scheduler& sched_;
  EspAtModule& module_;
  int listener_ = -1;
  int port_ = 0;
  bool station_joined_ = false;
  std::vector<Connection> connections_;
};

}  // namespace sim
