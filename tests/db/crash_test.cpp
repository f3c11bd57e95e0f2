// A writer killed in the middle of saving: after reopening, every save that
// had answered is there and the file is intact.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "temp_db.hpp"

using namespace tw::db;

// Forks the built hostcall program, has it save messages one command after another, kills it with
// SIGKILL once 1500 answers have been read, then opens the database it left behind. The parent
// counts the OK lines from a pipe, and that count is the promise the store is held to. Saves run
// in id order, so the first `answered` ids, m0 upwards, must be present.
TEST(Crash, KilledWriterLosesNoAnsweredSave) {
  twtest::TempDir tmp("crash");
  auto data = tmp.path / "io.tallowick.desktop.agent-frontend";
  {
    auto db = open_app_database(data);
    // Messages need an existing session row. The block closes this handle before the writer
    // starts.
    twtest::insert_session(*db->lock(), twtest::session_row("s"));
  }
  // One hostcall process saving thousands of messages, one command each.
  std::vector<std::string> args{std::string(TW_BUILD_DIR) + "/hostcall"};
  const int total = 6000;
  for (int i = 0; i < total; ++i) {
    args.push_back("save_message");
    args.push_back(tw::json{{"message",
                             {{"id", "m" + std::to_string(i)},
                              {"session_id", "s"},
                              {"role", i % 2 ? "assistant" : "user"},
                              {"content", "Nachricht Nummer " + std::to_string(i) + " mit etwas Text"},
                              {"timestamp", "2026-01-01T00:00:00.000Z"}}}}
                       .dump());
  }
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    setenv("XDG_DATA_HOME", tmp.path.c_str(), 1);
    setenv("HOME", tmp.path.c_str(), 1);
    std::vector<char*> argv;
    // The pointers lead into the strings of `args`, which must stay unchanged until execv.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  FILE* f = ::fdopen(out[0], "r");
  ASSERT_NE(f, nullptr);
  int answered = 0;
  char* line = nullptr;
  size_t cap = 0;
  bool killed = false;
  // Reading goes on past the kill until end of file, which comes only because the parent closed
  // its own write end.
  while (::getline(&line, &cap, f) > 0) {
    std::string l(line);
    if (l.rfind("OK", 0) == 0) ++answered;
    else EXPECT_EQ(l.rfind("ERR", 0), std::string::npos) << l;
    if (!killed && answered >= 1500) {
      ::kill(pid, SIGKILL);
      killed = true;  // lines already in the pipe were answered before the kill
    }
  }
  std::free(line);
  std::fclose(f);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(killed) << "the writer ended before it was killed";
  ASSERT_TRUE(WIFSIGNALED(status));
  // Had all saves been answered, the kill would have interrupted nothing.
  ASSERT_LT(answered, total);

  Database db(data / "tallowick.db");
  auto ic = db.prepare("PRAGMA integrity_check");
  ASSERT_TRUE(ic.step());
  EXPECT_EQ(*ic.column_text(0), "ok");
  int64_t stored = twtest::count(db, "SELECT COUNT(*) FROM messages");
  // More rows than answers is fine: a save can be committed when the kill cuts off its answer.
  EXPECT_GE(stored, answered);
  auto st = db.prepare("SELECT COUNT(*) FROM messages WHERE id = ?1");
  for (int i = 0; i < answered; ++i) {
    st.bind(1, "m" + std::to_string(i));
    ASSERT_TRUE(st.step());
    ASSERT_EQ(*st.column_int64(0), 1) << "answered save m" << i << " is missing";
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    st.reset();
  }
  EXPECT_EQ(twtest::count(db, "SELECT COUNT(*) FROM messages_fts"), stored);
  auto fts = db.prepare("INSERT INTO messages_fts(messages_fts) VALUES ('integrity-check')");
  EXPECT_NO_THROW(fts.run());
}
