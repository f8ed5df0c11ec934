#include "devices/modem/mqtt_broker.h"

namespace sim {

int InProcessBroker::open(const std::string& host, int, bool) {
  if (!reachable) return open_failure;
  host_ = host;
  return 0;
}

int InProcessBroker::connect(const std::string&) {
  connected_ = connack_code == 0;
  return connack_code;
}

bool InProcessBroker::publish(const PublishRecord& message) {
  if (!connected_) return false;
  published_.push_back(message);
  return true;
}

}  // namespace sim
