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
  record(message, link);
  return true;
}

void InProcessBroker::record(const PublishRecord& message, const std::string& by_link) {
  published_.push_back(message);
  links_.push_back(by_link);
}

int BrokerSession::open(const std::string&, int, bool) { return reachable ? 0 : open_failure; }

int BrokerSession::connect(const std::string&) {
  connected_ = connack_code == 0;
  return connack_code;
}

bool BrokerSession::publish(const PublishRecord& message) {
  if (!connected_) return false;
  broker_.record(message, link_);
  return true;
}

}  // namespace sim
