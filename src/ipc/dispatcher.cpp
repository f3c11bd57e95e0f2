#include "ipc/dispatcher.hpp"

#include <utility>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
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
// for blocking work rather than for the number of cores. Its threads are made
// when work finds none free and end after a while without work, so a program
// at rest holds a few of them and not the whole pool (each thread keeps its
// stack and its own allocator region).
class TaskPool {
 public:
  explicit TaskPool(size_t most) : most_(most) {}

  void post(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    queue_.push_back(std::move(work));
    // Every waiting task has a free thread to wake, or gets a new one.
    if (queue_.size() <= idle_) {
      wake_.notify_one();
    } else if (live_ < most_) {
      ++live_;
      std::thread([this] { run(); }).detach();
    }
  }

  // At the program's end: work not yet begun is dropped, work under way is
  // waited for.
  void stop() {
    std::unique_lock lock(mutex_);
    stopped_ = true;
    queue_.clear();
    wake_.notify_all();
    ended_.wait(lock, [this] { return live_ == 0; });
  }

 private:
  static constexpr std::chrono::seconds kIdleEnd{20};

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      bool got = wake_.wait_for(lock, kIdleEnd, [this] { return stopped_ || !queue_.empty(); });
      --idle_;
      if (!got || stopped_) break;
      auto work = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      work();
      work = nullptr;  // its captures go before the thread may wait again
      lock.lock();
    }
    --live_;
    ended_.notify_all();
  }

  const size_t most_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable ended_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;
  size_t live_ = 0;
  bool stopped_ = false;
};

TaskPool& task_pool() {
  // Never freed: a thread leaving the pool may still be on its way out.
  static TaskPool* pool = new TaskPool(std::max<size_t>(32, 4 * static_cast<size_t>(std::thread::hardware_concurrency())));
  static struct StopAtExit {
    ~StopAtExit() { pool->stop(); }
  } stop_at_exit;
  return *pool;
}

}  // namespace

void spawn_task(std::function<void()> work) { task_pool().post(std::move(work)); }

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
