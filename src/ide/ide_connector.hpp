#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tw::ide {

// The sending end of the request channel to the connection task.
struct RequestChannel;

struct IdeConnector {
  bool connected = false;
  uint16_t port = 7890;
  std::optional<std::string> last_error;
  std::shared_ptr<RequestChannel> request_channel;
};

}  // namespace tw::ide
