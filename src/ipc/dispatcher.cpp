#include "ipc/dispatcher.hpp"

#include <utility>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tw {

void CommandTable::add(std::string name, Launch launch, Handler handler) {
  auto key = name;
  // A name wired twice is a mistake in the table, not a choice between two works.
  if (!entries_.emplace(key, CommandEntry{std::move(name), launch, std::move(handler)}).second)
    throw std::logic_error("Befehl doppelt eingetragen: " + key);
}

const CommandEntry* CommandTable::find(std::string_view name) const {
  auto it = entries_.find(std::string(name));
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (auto& [k, v] : entries_) out.push_back(k);
  std::sort(out.begin(), out.end());
  return out;
}

Reply run_command(const CommandEntry& entry, const Payload& payload, AppHandle& app) {
  try {
    CommandContext ctx(entry.name, payload, app);
    return Reply::resolve(entry.handler(ctx));
  } catch (...) {
    return Reply::reject(failure_text(entry.name));
  }
}

namespace {

// Many commands wait on child programs, sockets and timers: the pool is sized
// for blocking work rather than for the number of cores.
boost::asio::thread_pool& task_pool() {
  static boost::asio::thread_pool pool(
      std::max<size_t>(32, 4 * static_cast<size_t>(std::thread::hardware_concurrency())));
  return pool;
}

}  // namespace

void spawn_task(std::function<void()> work) { boost::asio::post(task_pool(), std::move(work)); }

namespace {

// The timers of delayed tasks: one thread that only waits.
boost::asio::io_context& timer_context() {
  static boost::asio::io_context* ctx = [] {
    auto* c = new boost::asio::io_context;
    static auto guard = boost::asio::make_work_guard(*c);
    std::thread([c] { c->run(); }).detach();
    return c;
  }();
  return *ctx;
}

}  // namespace

void spawn_task_after(std::chrono::milliseconds delay, std::function<void()> work) {
  auto& ctx = timer_context();
  auto timer = std::make_shared<boost::asio::steady_timer>(ctx, delay);
  timer->async_wait([timer, work = std::move(work)](const boost::system::error_code&) mutable {
    spawn_task(std::move(work));
  });
}

bool invoke_handler(const CommandTable& table, Invocation& inv) {
  const CommandEntry* entry = table.find(inv.command);
  if (!entry) return false;
  if (entry->launch == Launch::MainThread) {
    Reply r = run_command(*entry, inv.payload, *inv.app);
    inv.respond(std::move(r));
    return true;
  }
  spawn_task([entry, inv = std::move(inv)]() mutable {
    Reply r = run_command(*entry, inv.payload, *inv.app);
    inv.respond(std::move(r));
  });
  return true;
}

void dispatch(const CommandTable& table, Invocation inv) {
  if (!invoke_handler(table, inv)) inv.respond(Reply::reject(not_found_text(inv.command)));
}

}  // namespace tw
