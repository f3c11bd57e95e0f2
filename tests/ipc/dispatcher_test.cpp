/*
 * Checks how a command name and a payload become a reply: lookup in a table, reading typed
 * arguments, running on a pool task or on the calling thread, and turning faults into rejections.
 * Most tests go through call(), which hands an invocation to invoke_handler and returns a future
 * for the answer, against probe commands that the fixture registers. Probes that read arguments
 * count a run once all are read, so a count of zero shows that the rejection came first. Further
 * tests look at the application's own table, and the last one at the pool without the dispatcher.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <future>
#include <thread>

#include "hooks/hook_manager.hpp"
#include "app/commands.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/headless_app.hpp"

using namespace tw;
using namespace std::chrono;

namespace {

struct Call {
  std::future<Reply> fut;
  bool handled;
};

Call call(const CommandTable& t, std::shared_ptr<AppHandle> app, const std::string& name, Payload payload) {
  // Shared, because the reply may be given on another thread after this function has returned, and
  // because a promise cannot be copied along with the lambda. The future is taken before the
  // dispatch.
  auto p = std::make_shared<std::promise<Reply>>();
  Invocation inv;
  inv.command = name;
  inv.payload = std::move(payload);
  inv.app = std::move(app);
  inv.respond = [p](Reply r) { p->set_value(std::move(r)); };
  auto fut = p->get_future();
  bool handled = invoke_handler(t, inv);
  // A false result comes without an answer, so the not-found text is supplied here; without it the
  // caller would wait on the future for good.
  if (!handled) inv.respond(Reply::reject(not_found_text(inv.command)));
  return {std::move(fut), handled};
}

Reply call_now(const CommandTable& t, std::shared_ptr<AppHandle> app, const std::string& name, json payload) {
  return call(t, std::move(app), name, Payload::of(std::move(payload))).fut.get();
}

std::string err(const Reply& r) {
  EXPECT_FALSE(r.ok);
  return r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
}

// A table of test-only commands that exercise argument extraction and launch.
struct Fixture : ::testing::Test {
  CommandTable table;
  std::shared_ptr<HeadlessApp> app = std::make_shared<HeadlessApp>();
  std::atomic<int> ran{0};

  void SetUp() override {
    table.add("typed_args_probe", Launch::Task, [this](CommandContext& c) {
      auto whole = c.args.optional<int64_t>("whole");
      auto count = c.args.optional<uint32_t>("count");
      auto name = c.args.optional<std::string>("name");
      auto list = c.args.optional<std::vector<std::string>>("list");
      ++ran;
      return json{{"whole", whole ? json(*whole) : json()},
                  {"count", count ? json(*count) : json()},
                  {"name", name ? json(*name) : json()},
                  {"list", list ? json(*list) : json()}};
    });
    table.add("two_required_probe", Launch::Task, [this](CommandContext& c) {
      // The order of these two lines decides which missing key is reported.
      auto a = c.args.required<std::string>("firstKey");
      auto b = c.args.required<std::string>("secondKey");
      ++ran;
      return json(a + b);
    });
    table.add("path_probe", Launch::Task, [this](CommandContext& c) {
      auto file = c.args.required_path("filePath");
      auto dir = c.args.optional_path("dir");
      ++ran;
      return json{{"filePath", file}, {"dir", dir ? json(*dir) : json()}};
    });
    table.add("no_args_probe", Launch::Task, [](CommandContext&) { return json("ok"); });
    table.add("sleep_probe", Launch::Task, [](CommandContext&) {
      std::this_thread::sleep_for(milliseconds(300));
      return json("geschlafen");
    });
    // Returns the hash of the running thread's id, which a test compares with its own to prove
    // that the handler ran inside the call.
    table.add("main_probe", Launch::MainThread, [](CommandContext&) {
      return json(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    });
    // The return type is spelled out because a body that only throws would be deduced as void.
    table.add("throwing_probe", Launch::Task, [](CommandContext&) -> json {
      throw std::logic_error("kaputt");
    });
    table.add("declared_probe", Launch::MainThread, [](CommandContext& c) {
      auto hooks = c.declared<hooks::HookManager>("state");
      auto g = hooks->lock_checked();
      return json(g->hooks.size());
    });
  }
};

}  // namespace

TEST_F(Fixture, ExactByteWiseNames) {
  // Near misses of no_args_probe (a capital, a trailing blank, a missing last letter), the empty
  // name and one with a special character. None may be trimmed or folded into a match.
  for (const char* name : {"No_args_probe", "no_args_probe ", "no_args_prob", "", "dialog|open"}) {
    auto c = call(table, app, name, Payload::of(json::object()));
    EXPECT_FALSE(c.handled) << name;
    EXPECT_EQ(err(c.fut.get()), std::string("Command ") + name + " not found");
  }
  EXPECT_TRUE(call_now(table, app, "no_args_probe", json::object()).ok);
}

TEST_F(Fixture, IllTypedArgumentsAreRejectedBeforeTheWorkRuns) {
  // The wording separates a wrong kind from a wrong range: "50" and 2.5 are an invalid type, while
  // -1 and 4294967296 are integers outside u32, whose largest value is 4294967295. Nothing is
  // converted or rounded, and a bad list element is reported under the name of the list.
  struct Case {
    json payload;
    const char* want;
  } cases[] = {
      {{{"whole", "50"}}, "invalid args `whole` for command `typed_args_probe`: invalid type: string \"50\", expected i64"},
      {{{"count", -1}}, "invalid args `count` for command `typed_args_probe`: invalid value: integer `-1`, expected u32"},
      {{{"whole", 2.5}}, "invalid args `whole` for command `typed_args_probe`: invalid type: floating point `2.5`, expected i64"},
      {{{"count", 4294967296LL}}, "invalid args `count` for command `typed_args_probe`: invalid value: integer `4294967296`, expected u32"},
      {{{"list", {"a", 1}}}, "invalid args `list` for command `typed_args_probe`: invalid type: integer `1`, expected a string"},
      {{{"name", true}}, "invalid args `name` for command `typed_args_probe`: invalid type: boolean `true`, expected a string"},
  };
  for (auto& c : cases) EXPECT_EQ(err(call_now(table, app, "typed_args_probe", c.payload)), c.want);
  EXPECT_EQ(ran, 0);
}

TEST_F(Fixture, APathWithANulIsRefusedNamingTheArgumentAndTheByte) {
  using namespace std::string_literals;
  // The s suffix keeps the NUL and what follows; a plain literal would end there. Positions count
  // bytes, not characters: "/etc/hostname" fills bytes 0 to 12, so its NUL is at 13, and "/ä"
  // takes one byte plus two in UTF-8, which puts the NUL at 3.
  struct Case {
    json payload;
    const char* want;
  } cases[] = {
      {{{"filePath", "/etc/hostname\0.png"s}},
       "invalid args `filePath` for command `path_probe`: ungültiger Pfad oder Dateiname: NUL-Zeichen an Byte 13"},
      {{{"filePath", "\0"s}}, "invalid args `filePath` for command `path_probe`: ungültiger Pfad oder Dateiname: NUL-Zeichen an Byte 0"},
      {{{"filePath", "/ä\0"s}}, "invalid args `filePath` for command `path_probe`: ungültiger Pfad oder Dateiname: NUL-Zeichen an Byte 3"},
      {{{"filePath", "/a"}, {"dir", "x\0"s}},
       "invalid args `dir` for command `path_probe`: ungültiger Pfad oder Dateiname: NUL-Zeichen an Byte 1"},
      {{{"filePath", 5}}, "invalid args `filePath` for command `path_probe`: invalid type: integer `5`, expected a string"},
      {json::object(), "invalid args `filePath` for command `path_probe`: command path_probe missing required key filePath"},
  };
  for (auto& c : cases) EXPECT_EQ(err(call_now(table, app, "path_probe", c.payload)), c.want) << c.payload.dump();
  EXPECT_EQ(ran, 0);
  auto r = call_now(table, app, "path_probe", {{"filePath", "/etc/hostname.png"}, {"dir", nullptr}});
  EXPECT_EQ(r.value.dump(), R"({"filePath":"/etc/hostname.png","dir":null})");

  // A path in a record names its field.
  try {
    // No argument or command is involved here, so the message names the field instead; ADD_FAILURE
    // runs only if nothing was thrown.
    required_path_field(json{{"working_dir", "/srv\0x"s}}, "working_dir");
    ADD_FAILURE() << "accepted";
  } catch (const ConvertError& e) {
    EXPECT_EQ(e.message, "ungültiger Pfad oder Dateiname in Feld `working_dir`: NUL-Zeichen an Byte 4");
  }
  EXPECT_EQ(optional_path_field(json{{"d", nullptr}}, "d"), std::nullopt);
}

TEST_F(Fixture, ArgumentTextIsBoundedInDepthAndTheNextCommandAnswers) {
  // As a command line hands them over: text, read with the bounded parser.
  auto text = [](size_t depth) {
    return R"({"list":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  try {
    parse_json(text(60000));
    ADD_FAILURE() << "accepted";
  } catch (const JsonError& e) {
    EXPECT_STREQ(e.what(), "JSON zu tief verschachtelt (mehr als 512 Ebenen)");
  }
  // The deepest value let through is copied and described like any other.
  EXPECT_EQ(err(call_now(table, app, "typed_args_probe", parse_json(text(kMaxJsonDepth - 1)))),
            "invalid args `list` for command `typed_args_probe`: invalid type: sequence, expected a string");
  EXPECT_EQ(call_now(table, app, "no_args_probe", parse_json("{}")).value, "ok");
}

TEST_F(Fixture, NullOrMissingMakesOptionalAbsentAndExtraKeysAreIgnored) {
  auto r = call_now(table, app, "typed_args_probe", {{"whole", nullptr}, {"extra", 1}, {"count", 7}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value.dump(), R"({"whole":null,"count":7,"name":null,"list":null})");
  // An array has no keys, so all four optional arguments count as absent and the command runs.
  EXPECT_TRUE(call_now(table, app, "typed_args_probe", json::array({1})).ok);
}

TEST_F(Fixture, FirstDeclaredMissingKeyIsReported) {
  EXPECT_EQ(err(call_now(table, app, "two_required_probe", json::object())),
            "invalid args `firstKey` for command `two_required_probe`: command two_required_probe missing required key firstKey");
  // For a required argument null is a value of the wrong type, not a missing key.
  EXPECT_EQ(err(call_now(table, app, "two_required_probe", {{"firstKey", "a"}, {"secondKey", nullptr}})),
            "invalid args `secondKey` for command `two_required_probe`: invalid type: null, expected a string");
  // A JSON array holds no keys; snake_case keys do not match camelCase ones.
  EXPECT_EQ(err(call_now(table, app, "two_required_probe", json::array({"a", "b"}))),
            "invalid args `firstKey` for command `two_required_probe`: command two_required_probe missing required key firstKey");
  EXPECT_EQ(err(call_now(table, app, "two_required_probe", {{"first_key", "a"}})),
            "invalid args `firstKey` for command `two_required_probe`: command two_required_probe missing required key firstKey");
  EXPECT_EQ(ran, 0);
}

TEST_F(Fixture, BytesPayload) {
  // A bytes payload fails only when an argument is looked up by key; no_args_probe asks for none
  // and so accepts it.
  auto r = call(table, app, "two_required_probe", Payload::raw("\x01\x02")).fut.get();
  EXPECT_EQ(err(r),
            "invalid args `firstKey` for command `two_required_probe`: command two_required_probe expected a value "
            "for key firstKey but the IPC call used a bytes payload");
  EXPECT_TRUE(call(table, app, "no_args_probe", Payload::raw("xyz")).fut.get().ok);
}

TEST_F(Fixture, TasksRunConcurrentlyAndMainThreadCommandsAnswerMeanwhile) {
  // Each sleeper takes 300 ms. Under 200 ms up to the main-thread answer shows that dispatch did
  // not wait for them, and under 550 ms in all shows that they overlapped, since one after the
  // other they need 600 ms.
  auto t0 = steady_clock::now();
  auto a = call(table, app, "sleep_probe", Payload::of(json::object()));
  auto b = call(table, app, "sleep_probe", Payload::of(json::object()));
  // Dispatch returned at once; a main-thread command answers inside the call.
  auto m = call(table, app, "main_probe", Payload::of(json::object()));
  ASSERT_EQ(m.fut.wait_for(seconds(0)), std::future_status::ready);
  EXPECT_EQ(m.fut.get().value.get<size_t>(), std::hash<std::thread::id>{}(std::this_thread::get_id()));
  EXPECT_LT(steady_clock::now() - t0, milliseconds(200));
  EXPECT_EQ(a.fut.get().value, "geschlafen");
  EXPECT_EQ(b.fut.get().value, "geschlafen");
  EXPECT_LT(steady_clock::now() - t0, milliseconds(550));
}

TEST_F(Fixture, UnexpectedFaultsAreRejectedWithInternalErrorNamingTheCommand) {
  auto r = call_now(table, app, "throwing_probe", json::object());
  EXPECT_EQ(err(r), "Interner Fehler im Befehl throwing_probe: kaputt");
}

TEST_F(Fixture, DeclaredStateNotManagedAndPoisoned) {
  auto msg = err(call_now(table, app, "declared_probe", json::object()));
  EXPECT_NE(msg.find("state not managed"), std::string::npos);
  EXPECT_NE(msg.find("`state`"), std::string::npos);
  EXPECT_NE(msg.find("`declared_probe`"), std::string::npos);

  auto hooks = std::make_shared<Shared<hooks::HookManager>>();
  app->states().manage(hooks);
  EXPECT_EQ(call_now(table, app, "declared_probe", json::object()).value, 5);
  // In both blocks the guard is destroyed while an exception unwinds, and only the type differs:
  // CommandError leaves the state usable, the runtime_error below poisons it for later
  // lock_checked calls.
  try {
    auto g = hooks->lock();
    throw CommandError("eine beantwortete Fehlermeldung vergiftet nichts");
  } catch (const CommandError&) {
  }
  EXPECT_EQ(call_now(table, app, "declared_probe", json::object()).value, 5);
  try {
    auto g = hooks->lock();
    throw std::runtime_error("Fehler beim Halten");
  } catch (const std::exception&) {
  }
  EXPECT_EQ(err(call_now(table, app, "declared_probe", json::object())), "poisoned lock: another task failed inside");
}

TEST(CommandTableTest, CurrentVersionOnMainThreadIgnoresArguments) {
  auto app = std::make_shared<HeadlessApp>();
  // A filled object, an array and raw bytes must be accepted just like an empty object. The text
  // is compared literally and has to be changed together with the version.
  for (json payload : {json::object(), json{{"x", 1}}, json::array({1})}) {
    auto r = call_now(command_table(), app, "get_current_version", payload);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value, "20260502-2250");
  }
  EXPECT_TRUE(call(command_table(), app, "get_current_version", Payload::raw("\x00")).fut.get().ok);
}

TEST(CommandTableTest, ANameWiredTwiceIsRefused) {
  CommandTable t;
  t.add("some_command", Launch::Task, [](CommandContext&) { return json(1); });
  // The second entry differs in launch kind and handler, so the name alone makes it a duplicate.
  EXPECT_THROW(t.add("some_command", Launch::MainThread, [](CommandContext&) { return json(2); }), std::logic_error);
}

TEST(CommandTableTest, NamesAreLowerSnakeCaseOfEightToThirtyThreeBytes) {
  // Runs over the application's own table, so a new command with a capital, a dash, fewer than 8
  // or more than 33 bytes fails here.
  for (auto& n : command_table().names()) {
    EXPECT_GE(n.size(), 8u) << n;
    EXPECT_LE(n.size(), 33u) << n;
    for (char ch : n) EXPECT_TRUE((ch >= 'a' && ch <= 'z') || ch == '_' || (ch >= '0' && ch <= '9')) << n;
  }
}

// Tasks that wait on each other all run at once: the pool makes threads as
// work finds none free, up to its width of 32 at the least, and the threads
// left idle take the next round.
TEST(TaskPool, BlockingTasksEachGetAThreadAndIdleThreadsTakeTheNextRound) {
  constexpr int kTasks = 32;
  for (int round = 0; round < 2; ++round) {
    std::mutex m;
    std::condition_variable cv;
    int running = 0;
    std::atomic<int> met{0};
    std::atomic<int> done{0};
    for (int i = 0; i < kTasks; ++i) {
      // The lambda refers to this round's locals, so the round may not end before all 32 tasks are
      // done with them.
      spawn_task([&] {
        std::unique_lock lock(m);
        ++running;
        cv.notify_all();
        // running only grows, so a task that wakes late still finds the condition true. With 31
        // threads, the first task to give up after 10 s would do so before the 32nd had started,
        // and met would stay below 32.
        if (cv.wait_for(lock, seconds(10), [&] { return running >= kTasks; })) ++met;
        ++done;
        cv.notify_all();
      });
    }
    std::unique_lock lock(m);
    // Longer than the tasks' own 10 s, so tasks that gave up can still report done and the count
    // of met tasks tells what went wrong.
    ASSERT_TRUE(cv.wait_for(lock, seconds(20), [&] { return done.load() == kTasks; })) << "round " << round;
    EXPECT_EQ(met.load(), kTasks) << "round " << round;
  }
}
