#include "devices/modem/mqtt_broker.h"

#include <stdexcept>

namespace sim {

bool valid_publish_topic(const std::string& topic) {
  if (topic.empty() || topic.size() > 65535) return false;
  for (size_t i = 0; i < topic.size();) {
    auto c = static_cast<unsigned char>(topic[i]);
    if (c == 0 || c == '+' || c == '#') return false;
    size_t extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : 9;
    if (extra > 3 || i + extra >= topic.size()) return false;  // not a lead byte, or cut short
    for (size_t k = 1; k <= extra; ++k)
      if ((static_cast<unsigned char>(topic[i + k]) & 0xC0) != 0x80) return false;
    i += extra + 1;
  }
  return true;
}

void MessageLog::record(const PublishRecord& message, const std::string& by_link) {
  ++count_;
  if (keep_) {
    published_.push_back(message);
    links_.push_back(by_link);
  }
  for (const auto& fn : listeners_) fn(message, by_link);
}

const std::vector<PublishRecord>& MessageLog::published() const {
  if (!keep_) throw std::logic_error("broker: messages read but not kept (keep_messages())");
  return published_;
}

int InProcessBroker::open(const std::string& host, int, const TlsCredentials&) {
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
  if (!valid_publish_topic(message.topic)) {
    connected_ = false;  // a protocol violation: the broker hangs up
    return false;
  }
  record(message, link);
  return true;
}

int BrokerSession::open(const std::string&, int, const TlsCredentials&) { return reachable ? 0 : open_failure; }

int BrokerSession::connect(const std::string&) {
  connected_ = connack_code == 0;
  return connack_code;
}

bool BrokerSession::publish(const PublishRecord& message) {
  if (!connected_) return false;
  if (!valid_publish_topic(message.topic)) {
    connected_ = false;
    return false;
  }
  broker_.record(message, link_);
  return true;
}

}  // namespace sim
