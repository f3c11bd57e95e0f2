// IDE commands: the connection runs on its own; the commands reach it through
// the request queue and wait for answers without holding the state's lock.
#include "ide/commands.hpp"

#include <thread>

#include "ide/connection.hpp"
#include "ide/ide_connector.hpp"

namespace tw::ide {

namespace {

using namespace std::chrono_literals;

// Replaces any current connection and starts a new one in the background. The answer is a snapshot
// taken after 400 ms, so a slower handshake can still be unfinished in it; ide_status shows the
// later state.
json connect(CommandContext& c) {
  auto port = c.args.optional<uint16_t>("port").value_or(7890);
  auto connector = c.declared<IdeConnector>("state");
  auto queue = std::make_shared<RequestQueue>();
  uint64_t generation;
  std::shared_ptr<RequestSender> replaced;
  {
    auto g = connector->lock_checked();
    g->port = port;
    replaced = std::move(g->sender);
    g->sender = std::make_shared<RequestSender>(queue);
    // Each connection carries the number it was started with. Raising it makes late reports from
    // the replaced connection count for nothing.
    generation = ++g->generation;
  }
  replaced.reset();  // outside the lock: it may end the old connection
  ide_connection_task(connector, port, generation, queue);
  std::this_thread::sleep_for(400ms);
  return status_json(*connector->lock_checked());
}

json status(CommandContext& c) { return status_json(*c.declared<IdeConnector>("state")->lock_checked()); }

json disconnect(CommandContext& c) {
  auto connector = c.declared<IdeConnector>("state");
  std::shared_ptr<RequestSender> dropped;
  {
    auto g = connector->lock_checked();
    dropped = std::move(g->sender);
    g->sender.reset();
    g->connected = false;
    // Without a new number, a handshake still under way could set connected back to true after
    // this command. The sender itself is released on return, after the lock is gone.
    ++g->generation;
  }
  return nullptr;
}

json call(CommandContext& c) {
  auto command = c.args.required<std::string>("command");
  auto args = c.args.required<json>("args");
  auto connector = c.declared<IdeConnector>("state");
  // The lock lasts only for this statement. The copied pointer keeps the sender alive for this
  // call even if a disconnect clears the field meanwhile.
  std::shared_ptr<RequestSender> sender = connector->lock_checked()->sender;
  if (!sender) throw CommandError("IDE nicht verbunden. Zuerst ide_connect aufrufen.");
  IdeRequest request{command, std::move(args), {}};
  // The future must be taken before the request, and its promise with it, is moved into the queue.
  auto answer = request.reply.get_future();
  if (!sender->send(std::move(request))) throw CommandError("Kanal geschlossen");
  if (answer.wait_for(10s) != std::future_status::ready) throw CommandError("IDE-Timeout (10s)");
  Outcome o;
  try {
    // get() throws future_error when the promise was destroyed unanswered, as happens when the
    // connection finishes with calls still waiting.
    o = answer.get();
  } catch (const std::future_error&) {
    throw CommandError("IDE-Antwort verloren");
  }
  if (!o.ok) throw CommandError(o.error);
  return o.value;
}

}  // namespace

void register_commands(CommandTable& t) {
  t.add("ide_connect", Launch::Task, connect);
  t.add("ide_status", Launch::Task, status);
  t.add("ide_disconnect", Launch::Task, disconnect);
  t.add("ide_call", Launch::Task, call);
}

}  // namespace tw::ide
