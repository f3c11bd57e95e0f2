#pragma once
// One WebSocket connection to the editor extension on the loopback address:
// requests go out as text frames {"id","command","args"}, replies come back
// by id. Results are carried, never interpreted.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/shared.hpp"
#include "ide/ide_connector.hpp"

namespace tw::ide {

// A reply of the extension.
struct BridgeResponse {
  std::string id;
  json result;                       // null when missing
  std::optional<std::string> error;  // set: the call failed with this text
};

// A text frame as a reply, or none when it is not one.
std::optional<BridgeResponse> parse_bridge_response(std::string_view text);

// The frame of one request, written compactly.
std::string request_frame(const std::string& id, const std::string& command, const json& args);

// Opens ws://127.0.0.1:{port} on the connector's own network thread and
// serves the queue's requests until the queue has finished. Only while
// `generation` is the connector's current one does it write `connected` and
// `last_error`. Returns at once.
void ide_connection_task(SharedPtr<IdeConnector> connector, uint16_t port, uint64_t generation,
                         std::shared_ptr<RequestQueue> queue);

}  // namespace tw::ide
