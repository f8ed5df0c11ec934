// The Wi-Fi module model's soft access point and its TCP server links.
#include "devices/wifi/esp_at_module.h"
#include "devices/wifi/esp_at_text.h"

namespace sim {

using namespace esp_at;

void EspAtModule::reset_network_side() {
  for (int i = 0; i < kLinks; ++i) close_link(i, false);
  ap_ssid_.clear();
  mux_ = false;
  server_port_ = 0;
}

void EspAtModule::close_link(int link, bool report) {
  if (!link_open(link)) return;
  links_[link] = false;
  emit("link " + std::to_string(link) + " closed");
  if (report) send(std::to_string(link) + ",CLOSED\r\n");
  if (link_closed_) link_closed_(link);
}

bool EspAtModule::station_joins(const std::string& mac) {
  if (power_ != Power::Ready || !access_point_up()) return false;
  emit("station " + mac + " joined the access point");
  send("+STA_CONNECTED:\"" + mac + "\"\r\n");
  send("+DIST_STA_IP:\"" + mac + "\",\"192.168.4.2\"\r\n");
  return true;
}

int EspAtModule::client_connects() {
  if (power_ != Power::Ready || !server_listening()) return -1;
  for (int i = 0; i < kLinks; ++i) {
    if (links_[i]) continue;
    links_[i] = true;
    sent_to_[i].clear();
    emit("client on link " + std::to_string(i));
    send(std::to_string(i) + ",CONNECT\r\n");
    return i;
  }
  return -1;
}

void EspAtModule::client_sends(int link, const std::string& bytes) {
  if (!link_open(link)) return;
  emit("link " + std::to_string(link) + ": " + std::to_string(bytes.size()) + " bytes from the client");
  // Each TCP segment is relayed as it comes; no line end follows the data.
  for (size_t at = 0; at < bytes.size(); at += kSegment) {
    std::string part = bytes.substr(at, kSegment);
    send("\r\n+IPD," + std::to_string(link) + "," + std::to_string(part.size()) + ":" + part);
  }
}

void EspAtModule::client_closes(int link) { close_link(link, true); }

}  // namespace sim
