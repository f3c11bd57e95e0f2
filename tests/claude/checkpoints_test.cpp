// Accepting marks a recorded change; reject and rewind put files back byte
// for byte, from checkpoints recorded through the bridge events.
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>

#include "claude/checkpoints.hpp"
#include "claude/dispatch.hpp"
#include "../db/temp_db.hpp"
#include "../fixtures/old_store.hpp"
#include "harness.hpp"

using namespace twtest;
using tw::claude::BridgeMessage;

namespace {

// Sends the two events around a tool's change through the real dispatcher. Call before, change the
// file, then call after: the state to restore is read when the first event arrives. It keeps a
// reference, so the harness must outlive it.
struct Recorder {
  BridgeHarness& h;
  void before(const std::string& tool_id, const fs::path& file) { send("checkpoint-before", tool_id, file); }
  void after(const std::string& tool_id, const fs::path& file) { send("checkpoint-after", tool_id, file); }
  void send(const std::string& name, const std::string& tool_id, const fs::path& file) {
    BridgeMessage m;
    m.type = "event";
    m.event = name;
    // The payload carries no session, so the rows land under whatever active_session_id holds; a
    // test must set that first if it wants to list or rewind them. The path travels as a string
    // with its length, so even a NUL inside it arrives.
    m.payload = json{{"toolId", tool_id}, {"tool", "Write"}, {"filePath", file.string()}};
    tw::claude::dispatch_bridge_message(*h.app, m);
  }
};

// The store alone with the checkpoint commands, for the checks that need no bridge.
struct CheckpointStore : StoreApp {
  CheckpointStore() { tw::claude::register_checkpoint_commands(table); }
};

}  // namespace

TEST(AcceptChange, MarksOnlyKnownNotRejectedCheckpoints) {
  CheckpointStore s;
  // One row that may be accepted and one that was already rejected, written straight to the table
  // because no file is touched here.
  s.exec("INSERT INTO checkpoints (tool_id, session_id, tool_name, file_path, content_before, content_after, status) "
         "VALUES ('t1','s','Edit','/f','alt','neu','completed'), ('t2','s','Edit','/f','alt','neu','rejected')");
  testing::internal::CaptureStdout();
  EXPECT_EQ(s.ok("accept_change", {{"toolId", "t1"}}), "akzeptiert");
  // Accepting twice is no error: a row that is already accepted gives the same answer and the same
  // log line again.
  EXPECT_EQ(s.ok("accept_change", {{"toolId", "t1"}}), "akzeptiert");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "✅ Aenderung akzeptiert: t1\n✅ Aenderung akzeptiert: t1\n");
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM checkpoints WHERE tool_id = 't1' AND status = 'accepted'"), 1);

  EXPECT_EQ(s.err("accept_change", {{"toolId", "nope"}}), "Checkpoint nicht gefunden: nope");
  EXPECT_EQ(s.err("accept_change", {{"toolId", "t2"}}), "Checkpoint wurde bereits verworfen: t2");
  // The refusal must leave the row as it was, not merely report an error.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM checkpoints WHERE tool_id = 't2' AND status = 'rejected'"), 1);
  // A number where a string is expected fails while the arguments are read, before any lookup by
  // id.
  EXPECT_NE(s.err("accept_change", {{"toolId", 5}}).find("invalid args `toolId`"), std::string::npos);

  // This comes after the checks that need rows. Without its table the SQL error has to come back
  // as text behind the command's own prefix.
  s.exec("DROP TABLE checkpoints");
  EXPECT_EQ(s.err("accept_change", {{"toolId", "t1"}}),
            "Checkpoint akzeptieren fehlgeschlagen: no such table: checkpoints");
  EXPECT_EQ(s.table.find("accept_change")->launch, tw::Launch::MainThread);
}

TEST(AcceptChange, PoisonedAndUnregisteredStates) {
  CheckpointStore s;
  // A poisoned store has to turn into an error answer, not an exception or a lookup that goes
  // ahead.
  s.shared->mark_poisoned();
  EXPECT_EQ(s.err("accept_change", {{"toolId", "t"}}), "poisoned lock: another task failed inside");
  // The command comes from the table of s but runs against an app that manages no store, so the
  // failure is in finding the state and not in the database.
  tw::HeadlessApp bare;
  auto r = tw::run_command(*s.table.find("accept_change"), tw::Payload::of({{"toolId", "t"}}), bare);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.value.get<std::string>().find("state not managed for field `dbState`"), std::string::npos);
}

TEST(Checkpoints, RejectRestoresBytesOrRemovesWhatTheAgentCreated) {
  BridgeHarness h;
  h.db->lock()->set_setting("active_session_id", "s1");
  Recorder rec{h};
  struct Case {
    std::string name;
    std::optional<std::string> before;  // nothing: the file did not exist
    bool linked = false;                // a second hard link names the file
  };
  // The explicit length keeps the leading NUL, at which a plain C string would end with nothing in
  // it. Twelve written bytes and the literal's own terminator make 13, so the content ends in a
  // NUL as well.
  std::string binary("\x00\x01\xff\xfe PNG\r\n\x1a\n", 13);
  // An empty file and a missing one are separate cases: "" must come back as an empty file,
  // nullopt as no file. The latin1 literal is split before its last e because \xdfe would be read
  // as a single hex escape.
  for (auto& c : std::vector<Case>{{"text.txt", "Zeile 1\nZeile 2"},
                                   {"bild.bin", binary},
                                   {"latin1.txt", "Gr\xfc\xdf" "e"},
                                   {"leer.txt", ""},
                                   {"neu.txt", std::nullopt},
                                   {"verlinkt.txt", "Original\n", true}}) {
    fs::path f = h.dir / c.name;
    fs::path link = h.dir / ("link-" + c.name);
    if (c.before) spit(f, *c.before);
    // A mode that a newly created file is unlikely to get by default, so a restore that recreates
    // the file without setting the mode back shows up below.
    if (c.before) ::chmod(f.c_str(), 0640);
    // The link has to exist before the change, so that both names share one inode throughout
    // recording, writing and restoring.
    if (c.linked) fs::create_hard_link(f, link);
    rec.before("t-" + c.name, f);
    spit(f, "vom Agenten geschrieben");
    rec.after("t-" + c.name, f);
    auto r = h.call("reject_change", {{"toolId", "t-" + c.name}});
    ASSERT_TRUE(r.ok) << c.name << ": " << r.value;
    EXPECT_EQ(r.value, "Datei zurueckgesetzt: " + f.string());
    if (c.before) {
      EXPECT_EQ(slurp(f), *c.before) << c.name;
      struct stat st{};
      ::stat(f.c_str(), &st);
      EXPECT_EQ(st.st_mode & 0777, 0640u) << c.name;
      if (c.linked) {
        // Shows that the restore wrote into the same inode. Had it put a new file in place by
        // renaming, this second name would still show the agent's text.
        EXPECT_EQ(slurp(link), *c.before);
      }
    } else {
      EXPECT_FALSE(fs::exists(f)) << c.name;
    }
  }
  // No leftovers of the temporary files.
  for (auto& e : fs::directory_iterator(h.dir)) EXPECT_EQ(e.path().filename().string().find(".tw-"), std::string::npos);
  auto rows = h.call("list_checkpoints", {{"sessionId", "s1"}}).value;
  // One row per case, including the file that did not exist before. The size is asserted first,
  // since the loop below would pass on an empty list.
  ASSERT_EQ(rows.size(), 6u);
  for (auto& r : rows) EXPECT_EQ(r["status"], "rejected");
  EXPECT_EQ(h.call("reject_change", {{"toolId", "nope"}}).value, "Checkpoint nicht gefunden: nope");
}

TEST(Checkpoints, AnOlderTableIsBroughtUpToDateAndKeepsWorking) {
  BridgeHarness h(json::object(), false);
  fs::path old_file = h.dir / "alt.txt";
  spit(old_file, "vom Agenten");
  // The old database must be on disk before the next line opens it, because opening it is what
  // brings the table up to date.
  twtest::make_old_store(h.dir / "t.db", old_file, "alter Inhalt", "vom Agenten");
  h.db = std::make_shared<tw::Shared<tw::db::Database>>(h.dir / "t.db");
  // Commands look the store up among the app's managed states; setting h.db alone would leave them
  // without one.
  h.app->states().manage(h.db);

  // The row from before the upgrade lists and restores as a file that was read.
  EXPECT_EQ(h.call("list_checkpoints", {{"sessionId", "s"}}).value, json::array());
  // The old row belongs to session s-alt, so the query for s just above finds nothing while this
  // one finds exactly that row.
  auto rows = h.call("list_checkpoints", {{"sessionId", "s-alt"}}).value;
  ASSERT_EQ(rows.size(), 1u) << rows;
  EXPECT_EQ(rows[0]["has_diff"], true);
  EXPECT_EQ(h.call("reject_change", {{"toolId", "t-alt"}}).value, "Datei zurueckgesetzt: " + old_file.string());
  EXPECT_EQ(slurp(old_file), "alter Inhalt");

  // Changes recorded afterwards, of a file that was there and of one that was not.
  h.db->lock()->set_setting("active_session_id", "s1");
  Recorder rec{h};
  fs::path f = h.dir / "datei.txt";
  fs::path created = h.dir / "neu.txt";
  spit(f, "vorher");
  rec.before("t1", f);
  // The file is still missing at this point, and that is what gets recorded. If it were created
  // before this event, the later reject would write it back instead of removing it.
  rec.before("t2", created);
  spit(f, "nachher");
  spit(created, "angelegt");
  rec.after("t1", f);
  rec.after("t2", created);
  // The count covers the events since the harness started: one for each completed change, and none
  // from rejecting t-alt.
  EXPECT_EQ(h.count_events("file-change"), 2u);
  EXPECT_TRUE(h.call("reject_change", {{"toolId", "t1"}}).ok);
  EXPECT_TRUE(h.call("reject_change", {{"toolId", "t2"}}).ok);
  EXPECT_EQ(slurp(f), "vorher");
  EXPECT_FALSE(fs::exists(created));
}

TEST(Checkpoints, AFailedRecordIsLoggedAndNotReportedAsTaken) {
  BridgeHarness h;
  h.db->lock()->set_setting("active_session_id", "s1");
  // Makes each insert into the table fail with a known text, which must show up in the log line as
  // the reason.
  h.db->lock()->exec(
      "CREATE TRIGGER voll BEFORE INSERT ON checkpoints BEGIN SELECT RAISE(ABORT, 'Speicher voll'); END;");
  fs::path f = h.dir / "datei.txt";
  spit(f, "x");
  testing::internal::CaptureStdout();
  Recorder{h}.before("t1", f);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("⚠️ Checkpoint nicht gespeichert fuer " + f.string() + ": Speicher voll\n"), std::string::npos)
      << out;
  // The camera sign belongs to the message that a checkpoint was taken, so it must not appear next
  // to the failure.
  EXPECT_EQ(out.find("📸"), std::string::npos) << out;
}

TEST(Checkpoints, ABeforeStateThatCouldNotBeReadIsNeverWritten) {
  BridgeHarness h;
  h.db->lock()->set_setting("active_session_id", "s1");
  Recorder rec{h};
  fs::path d = h.dir / "ordner";
  fs::create_directories(d);
  rec.before("t1", d);  // a directory: not a regular file
  // Rejected without an after event, so the row is still pending. The attempt is made and fails on
  // the recorded state, not on a missing row.
  auto r = h.call("reject_change", {{"toolId", "t1"}});
  EXPECT_FALSE(r.ok);
  // rfind with position 0 is a prefix test: the reason behind the prefix is left open here.
  EXPECT_EQ(r.value.get<std::string>().rfind("Datei wiederherstellen fehlgeschlagen: ", 0), 0u) << r.value;
  EXPECT_TRUE(fs::is_directory(d));
  // A failed reject leaves the status alone, so the change is not shown as undone when nothing was
  // written.
  EXPECT_EQ(h.call("list_checkpoints", {{"sessionId", "s1"}}).value[0]["status"], "pending");

  // Files above the size cap count as unreadable too.
  fs::path big = h.dir / "gross.bin";
  spit(big, "abcdef");
  // Six bytes against a cap of four, so the limit is passed without writing a large file.
  auto snap = tw::claude::read_file_snapshot(big, 4);
  EXPECT_EQ(snap.state, tw::claude::BeforeState::Unreadable);
  // The two states must stay apart: for Missing a restore removes the file, so an unreadable one
  // taken for Missing would be deleted.
  EXPECT_EQ(tw::claude::read_file_snapshot(h.dir / "fehlt").state, tw::claude::BeforeState::Missing);
}

TEST(Checkpoints, APathWithANulIsNeverRestored) {
  BridgeHarness h;
  h.db->lock()->set_setting("active_session_id", "s1");
  fs::path f = h.dir / "notiz.txt";
  spit(f, "vorher");
  // Cut short at its NUL, the agent's path would name notiz.txt.
  const std::string path = f.string() + std::string("\0.png", 5);
  // The second part is given as five bytes, the NUL and ".png", and so keeps its NUL on the way
  // into the event. notiz.txt holds other text than at recording, so a write to the shortened path
  // would be noticed.
  Recorder{h}.before("t1", path);
  spit(f, "inzwischen geändert");
  auto r = h.call("reject_change", {{"toolId", "t1"}});
  EXPECT_FALSE(r.ok);
  // The NUL follows directly after f, so its zero-based position equals the length of f.
  EXPECT_EQ(r.value, "Datei wiederherstellen fehlgeschlagen: der Pfad enthält ein NUL-Zeichen an Byte " +
                         std::to_string(f.string().size()));
  // The same row is tried again, as the failed reject did not close it. In this answer the NUL is
  // spelled out as backslash and 0, so the message is not cut off there.
  r = h.call("rewind_to_checkpoint", {{"toolId", "t1"}, {"sessionId", "s1"}});
  EXPECT_FALSE(r.ok);  // skipped, as any checkpoint that cannot be restored, and named whole
  EXPECT_EQ(r.value, "Nicht zurückgesetzt: " + f.string() + "\\0.png: der Pfad enthält ein NUL-Zeichen an Byte " +
                         std::to_string(f.string().size()));
  EXPECT_EQ(slurp(f), "inzwischen geändert");
}

TEST(Checkpoints, RewindWithinOneSecondRestoresTheOldestBeforeState) {
  BridgeHarness h;
  h.db->lock()->set_setting("active_session_id", "s1");
  Recorder rec{h};
  fs::path f = h.dir / "datei.txt";
  fs::path other = h.dir / "andere.txt";
  spit(f, "v0");
  spit(other, "o0");
  rec.before("other", other);  // older than the target: restored too
  spit(other, "o1");
  rec.after("other", other);
  // Records v0, v1 and v2 as the states before t1, t2 and t3. A rewind has to undo them newest
  // first, so that v0 is written last; in the other order the file would end at v2. The rows can
  // share a second, so a timestamp alone does not settle that order.
  for (int i = 1; i <= 3; ++i) {
    rec.before("t" + std::to_string(i), f);
    spit(f, "v" + std::to_string(i));
    rec.after("t" + std::to_string(i), f);
  }
  rec.before("neuer", other);  // newer than the target: left alone
  spit(other, "o2");
  rec.after("neuer", other);

  auto r = h.call("rewind_to_checkpoint", {{"toolId", "t3"}, {"sessionId", "s1"}});
  ASSERT_TRUE(r.ok) << r.value;
  // One entry per undone row, not per file: t3, t2 and t1 give f three times, then comes the older
  // change of the other file. Undoing "neuer" as well would leave the same content in the end, so
  // this list and the status below are what show it was left out.
  EXPECT_EQ(r.value, json::array({f.string(), f.string(), f.string(), other.string()}));
  EXPECT_EQ(slurp(f), "v0");
  EXPECT_EQ(slurp(other), "o0");
  auto rows = h.call("list_checkpoints", {{"sessionId", "s1"}}).value;
  EXPECT_EQ(rows[0]["tool_id"], "neuer");
  EXPECT_EQ(rows[0]["status"], "completed");
  EXPECT_EQ(rows[1]["tool_id"], "t3");

  // Rows already decided are passed over; an unknown target is an error.
  r = h.call("rewind_to_checkpoint", {{"toolId", "t3"}, {"sessionId", "s1"}});
  // t3 and the older rows are rejected by now, so nothing is left to undo, and that gives an empty
  // list. "neuer" is still open but newer than the target.
  EXPECT_EQ(r.value, json::array());
  EXPECT_EQ(h.call("rewind_to_checkpoint", {{"toolId", "x"}, {"sessionId", "s1"}}).value,
            "Checkpoint nicht gefunden: x");
  EXPECT_EQ(h.call("list_checkpoints", {{"sessionId", "leer"}}).value, json::array());
}

TEST(Checkpoints, ListingStopsAtTheNewestHundred) {
  BridgeHarness h;
  {
    // The guard lives in its own block so that the store is free again before the commands below
    // need it.
    auto db = h.db->lock();
    // One snapshot serves all 150 rows. They are inserted directly because listing needs no real
    // file.
    tw::claude::FileSnapshot s{tw::claude::BeforeState::Read, "x"};
    for (int i = 0; i < 150; ++i)
      tw::claude::insert_checkpoint(*db, "t" + std::to_string(i), "s1", "Edit", "/tmp/nie", s);
  }
  auto rows = h.call("list_checkpoints", {{"sessionId", "s1"}}).value;
  ASSERT_EQ(rows.size(), 100u);
  // The ids run from t0 to t149, so the hundred rows kept are t149 down to t50.
  EXPECT_EQ(rows[0]["tool_id"], "t149");
  // The row of t10 exists but lies outside that window, and a rewind looks for its target within
  // the same hundred.
  EXPECT_EQ(h.call("rewind_to_checkpoint", {{"toolId", "t10"}, {"sessionId", "s1"}}).value,
            "Checkpoint nicht gefunden: t10");
}

// After the change, a link took the place of the agent's file or of a folder
// on its path, pointing out of the project: neither reject nor rewind may
// write, remove or create anything there.
TEST(Checkpoints, ARestoreNeverFollowsALinkThatAppearedAfterTheChange) {
  BridgeHarness h;
  h.db->lock()->set_setting("active_session_id", "s1");
  Recorder rec{h};
  struct Case {
    std::string file;                    // below the project
    std::string linked;                  // what becomes a link: the file or a folder on its path
    std::optional<std::string> before;   // nothing: the agent created the file
  };
  int n = 0;
  // Six cases with two commands make twelve runs in one store and one session. The counter gives
  // each run its own id, project and outside folder, so a refused run cannot disturb the files of
  // the next.
  for (const auto& c : std::vector<Case>{{"datei.txt", "datei.txt", "vorher\n"},
                                         {"datei.txt", "datei.txt", std::nullopt},
                                         {"ordner/datei.txt", "ordner", "vorher\n"},
                                         {"ordner/datei.txt", "ordner", std::nullopt},
                                         {"a/b/datei.txt", "a", "vorher\n"},
                                         {"a/b/datei.txt", "a/b", std::nullopt}}) {
    for (const std::string command : {"reject_change", "rewind_to_checkpoint"}) {
      const std::string id = "t" + std::to_string(++n);
      const std::string label = c.file + " / " + c.linked + " / " + command;
      const fs::path project = h.dir / ("projekt" + std::to_string(n));
      const fs::path outside = h.dir / ("draussen" + std::to_string(n));
      const fs::path f = project / c.file;
      fs::create_directories(f.parent_path());
      if (c.before) spit(f, *c.before);
      // In the cases without content this records a missing file. Undoing that means removing, so
      // following the link would delete something outside instead of overwriting it.
      rec.before(id, f);
      spit(f, "vom Agenten geschrieben");
      rec.after(id, f);

      // Outside, the file the link leads to, and beside it a file of the
      // same name as the agent's.
      const fs::path linked = project / c.linked;
      const bool file_link = c.linked == c.file;
      fs::create_directories(outside / "b");
      spit(outside / "fremd.txt", "fremder Inhalt\n");
      spit(outside / "datei.txt", "fremde Datei\n");
      // Gives the deeper path a file to hit: with "a" linked, a/b/datei.txt leads to this one,
      // while with "a/b" or "ordner" linked it leads to the datei.txt above.
      spit(outside / "b" / "datei.txt", "fremde Datei b\n");
      // Clears a file as well as a whole folder; the name must be free before the link can be
      // created.
      fs::remove_all(linked);
      fs::create_symlink(file_link ? outside / "fremd.txt" : outside, linked);
      std::vector<std::string> names;
      // The names outside are taken before the command and compared afterwards, which also catches
      // files that were added or removed, temporary ones included. They are sorted because
      // directory order is unspecified.
      for (auto& e : fs::recursive_directory_iterator(outside)) names.push_back(e.path().string());
      std::sort(names.begin(), names.end());

      const std::string refusal =
          file_link ? "Wiederherstellen abgelehnt: " + f.string() + " ist jetzt ein symbolischer Link"
                    : "Wiederherstellen abgelehnt: " + f.string() +
                          " liegt in einem Ordner, der jetzt ein Link ist: " + linked.string();
      if (command == "reject_change") {
        auto r = h.call(command, {{"toolId", id}});
        EXPECT_FALSE(r.ok) << label;
        EXPECT_EQ(r.value, "Datei wiederherstellen fehlgeschlagen: " + refusal) << label;
      } else {
        testing::internal::CaptureStdout();
        auto r = h.call(command, {{"toolId", id}, {"sessionId", "s1"}});
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(r.ok) << label;  // skipped like any file that cannot be written, and said
        // (The session's older cases, refused too, follow in the text.)
        const std::string said = r.value.get<std::string>();
        // The newest row is handled first, so this run's file stands before the first semicolon.
        // Earlier runs stay completed after their refusal and are therefore tried again by each
        // later rewind.
        EXPECT_EQ(said.substr(0, said.find(';')), "Nicht zurückgesetzt: " + f.string() + ": " + refusal) << label;
        EXPECT_NE(out.find("⚠️ Rewind fehlgeschlagen fuer " + f.string() + ": " + refusal + "\n"), std::string::npos)
            << label << ": " << out;
      }
      EXPECT_EQ(slurp(outside / "fremd.txt"), "fremder Inhalt\n") << label;
      EXPECT_EQ(slurp(outside / "datei.txt"), "fremde Datei\n") << label;
      EXPECT_EQ(slurp(outside / "b" / "datei.txt"), "fremde Datei b\n") << label;
      std::vector<std::string> now;
      for (auto& e : fs::recursive_directory_iterator(outside)) now.push_back(e.path().string());
      std::sort(now.begin(), now.end());
      EXPECT_EQ(now, names) << label;
      // symlink_status looks at the link itself; plain status would follow it and report the
      // target.
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(linked))) << label;  // the link itself stays too
      auto row = tw::claude::load_checkpoint(*h.db->lock(), id);
      ASSERT_TRUE(row) << label;
      // A refused restore must not count as a rejection: the row stays open for another try once
      // the link is gone.
      EXPECT_EQ(row->status, "completed") << label;
    }
  }
}

// Without any link in the way a rewind, like a reject, puts bytes and mode
// back, and removes a file the agent created while its new folder stays.
TEST(Checkpoints, RewindRestoresBytesAndModeAndRemovesCreatedFiles) {
  BridgeHarness h;
  h.db->lock()->set_setting("active_session_id", "s1");
  Recorder rec{h};
  // Twelve bytes, five control or non-text ones and then " vorher", with the length given because
  // the first is a NUL.
  const std::string binary("\x00\xff\r\n\x1a vorher", 12);
  const fs::path f = h.dir / "projekt" / "bild.bin";
  const fs::path created = h.dir / "projekt" / "neu" / "angelegt.txt";
  fs::create_directories(f.parent_path());
  spit(f, binary);
  ::chmod(f.c_str(), 0750);
  rec.before("t1", f);
  spit(f, "nachher");
  rec.after("t1", f);
  // Recorded while even the folder is missing, which has to count as a missing file and not as an
  // unreadable one.
  rec.before("t2", created);
  fs::create_directories(created.parent_path());
  spit(created, "vom Agenten");
  rec.after("t2", created);

  auto r = h.call("rewind_to_checkpoint", {{"toolId", "t2"}, {"sessionId", "s1"}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, json::array({created.string(), f.string()}));
  EXPECT_EQ(slurp(f), binary);
  struct stat st{};
  // lstat does not follow links, so a link left in place of the file would fail the check for a
  // regular file.
  ASSERT_EQ(::lstat(f.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_FALSE(fs::exists(created));
  EXPECT_TRUE(fs::is_directory(created.parent_path()));
  for (auto& e : fs::recursive_directory_iterator(h.dir / "projekt"))
    EXPECT_EQ(e.path().filename().string().find(".tw-"), std::string::npos) << e.path();
}

// A change whose content is not kept as text tells the page why, and whether
// the file can still be set back; one that can is rejected byte for byte.
TEST(Checkpoints, AChangeWithoutTextNamesWhyAndStaysRejectable) {
  BridgeHarness h;
  h.db->lock()->set_setting("active_session_id", "s1");
  Recorder rec{h};
  const std::string binary("\x89PNG\r\n\x1a\n\x00\xff", 10);
  // One byte above the cap, the smallest content that counts as too large.
  const std::string huge(tw::claude::kSnapshotCap + 1, 'x');
  struct Case {
    std::string name;
    std::optional<std::string> before;  // nothing: a FIFO stands there, it is never read
    std::string after;
    // Null when both sides are kept as text, otherwise the word the page gets as the reason.
    json reason;
    bool restorable;
    std::string shown_before;  // the text the page gets of the content before
  };
  int n = 0;
  // The reason can come from either side, but whether the file can be set back depends on the
  // content before alone. In "gross.txt" the new content is over the cap, yet the four letters and
  // newline of "klein" are stored, so it is restorable.
  for (const auto& c : std::vector<Case>{{"text.txt", "alt\n", "neu\n", nullptr, true, "alt\n"},
                                         {"bild.png", binary, "jetzt Text\n", "binary", true, ""},
                                         {"wird-binaer.txt", "Text\n", binary, "binary", true, "Text\n"},
                                         {"gross.txt", "klein\n", huge, "too-large", true, "klein\n"},
                                         {"fifo", std::nullopt, "Text\n", "unreadable", false, ""}}) {
    const std::string id = "t" + std::to_string(++n);
    const fs::path f = h.dir / c.name;
    if (c.before) spit(f, *c.before);
    else ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
    rec.before(id, f);
    // Needed for the FIFO: opening one for writing blocks until someone reads from it, so the text
    // must go into a new regular file.
    fs::remove(f);
    spit(f, c.after);
    rec.after(id, f);
    // Starts as null and stays so if no event carries this id, which the assertion after the loop
    // reports.
    json change;
    for (auto& e : h.app->events())
      if (e.name == "file-change" && e.payload["toolId"] == id) change = e.payload;
    ASSERT_TRUE(change.is_object()) << c.name;
    EXPECT_EQ(change["noText"], c.reason) << c.name;
    EXPECT_EQ(change["restorable"], c.restorable) << c.name;
    EXPECT_EQ(change["contentBefore"], c.shown_before) << c.name;
    auto r = h.call("reject_change", {{"toolId", id}});
    EXPECT_EQ(r.ok, c.restorable) << c.name << ": " << r.value;
    // Binary content is withheld from the page as text but still restored in full, so the bytes
    // are compared for those cases too.
    if (c.before) EXPECT_EQ(slurp(f), *c.before) << c.name;
    else EXPECT_EQ(slurp(f), c.after) << c.name;  // never overwritten
  }
}

// A rewind over an answer's files goes past one it may not restore: the
// others come back, and the answer names both.
TEST(Checkpoints, ARewindPastARefusedFileRestoresTheOthersAndSaysWhich) {
  BridgeHarness h;
  h.db->lock()->set_setting("active_session_id", "s1");
  Recorder rec{h};
  const fs::path project = h.dir / "projekt";
  const fs::path a = project / "a.txt", linked = project / "b.txt", c = project / "tief" / "c.txt";
  fs::create_directories(c.parent_path());
  int n = 0;
  // The ids follow the order of the list: t1 is a.txt, t2 is b.txt, which becomes the link, and t3
  // is c.txt. The refused file thus lies in the middle, and a rewind that stopped there would
  // leave a.txt changed.
  for (const auto& f : {a, linked, c}) {
    spit(f, "vorher " + f.filename().string());
    const std::string id = "t" + std::to_string(++n);
    rec.before(id, f);
    spit(f, "nachher");
    rec.after(id, f);
  }
  spit(h.dir / "fremd.txt", "fremd");
  fs::remove(linked);
  fs::create_symlink(h.dir / "fremd.txt", linked);
  auto r = h.call("rewind_to_checkpoint", {{"toolId", "t3"}, {"sessionId", "s1"}});
  // A partial rewind counts as failed even though two files came back, so a caller has to read the
  // text to learn what was restored.
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "Nicht zurückgesetzt: " + linked.string() + ": Wiederherstellen abgelehnt: " + linked.string() +
                         " ist jetzt ein symbolischer Link (zurückgesetzt: " + c.string() + ", " + a.string() + ")");
  EXPECT_EQ(slurp(a), "vorher a.txt");
  EXPECT_EQ(slurp(c), "vorher c.txt");
  EXPECT_EQ(slurp(h.dir / "fremd.txt"), "fremd");
  auto rows = h.call("list_checkpoints", {{"sessionId", "s1"}}).value;
  std::vector<std::string> status;
  for (auto& row : rows) status.push_back(row["tool_id"].get<std::string>() + " " + row["status"].get<std::string>());
  // Only the restored rows are closed; t2 stays completed and can be undone later.
  EXPECT_EQ(status, (std::vector<std::string>{"t3 rejected", "t2 completed", "t1 rejected"}));
}

TEST(CheckpointPath, ARelativePathIsTakenInTheAgentsFolder) {
  using tw::claude::checkpoint_path;
  struct Case {
    std::string file;
    std::optional<std::string> cwd;
    std::string expected;
  };
  // The folders need not exist, as the result is worked out from the text alone:
  // "./src/../README.md" is appended to the folder, then "." and "src/.." drop out. Without an
  // absolute folder the path comes back untouched, which is why the last case keeps its dots
  // although it is absolute.
  for (const auto& c : std::vector<Case>{
           {"src/main.cpp", "/home/nutzer/projekt", "/home/nutzer/projekt/src/main.cpp"},
           {"./src/../README.md", "/home/nutzer/projekt/", "/home/nutzer/projekt/README.md"},
           {"../nachbar/x.txt", "/home/nutzer/projekt", "/home/nutzer/nachbar/x.txt"},
           {"/etc/./hosts", "/home/nutzer/projekt", "/etc/hosts"},  // absolute: only made normal
           {"src/main.cpp", std::nullopt, "src/main.cpp"},           // no folder: as given
           {"src/main.cpp", "", "src/main.cpp"},
           {"src/main.cpp", "relativ/ordner", "src/main.cpp"},  // no base to rely on
           {"/a/./b/../c", std::nullopt, "/a/./b/../c"},
       }) {
    EXPECT_EQ(checkpoint_path(c.file, c.cwd), fs::path(c.expected)) << c.file << " in " << c.cwd.value_or("-");
  }
}

// Recorded at the path in the agent's folder, the checkpoint is restored
// there and not in the program's own working folder.
TEST(CheckpointPath, ARelativeChangeIsRestoredInTheAgentsFolder) {
  BridgeHarness h;
  const fs::path agent = h.dir / "agent";
  const fs::path program = h.dir / "programm";
  for (const auto& d : {agent, program}) {
    fs::create_directories(d / "sub");
    // Both folders get a file at the same relative path, and the text names its folder, so a
    // mix-up shows in the content.
    spit(d / "sub" / "notiz.txt", "vorher in " + d.filename().string());
  }
  const fs::path old_cwd = fs::current_path();
  // The working folder belongs to the whole process. It is set back before the first ASSERT,
  // because one that failed earlier would leave the test and let later ones run in this folder.
  fs::current_path(program);
  const fs::path p = tw::claude::checkpoint_path("sub/./notiz.txt", agent.string());
  EXPECT_EQ(p, agent / "sub" / "notiz.txt");
  {
    auto db = h.db->lock();
    // Stores the resolved path while the process stands in the other folder, so the reject below
    // has no relative path left to interpret.
    tw::claude::insert_checkpoint(*db, "t1", "s1", "Write", p.string(), tw::claude::read_file_snapshot(p));
  }
  spit(agent / "sub" / "notiz.txt", "vom Agenten");
  auto r = h.call("reject_change", {{"toolId", "t1"}});
  fs::current_path(old_cwd);
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, "Datei zurueckgesetzt: " + p.string());
  EXPECT_EQ(slurp(agent / "sub" / "notiz.txt"), "vorher in agent");
  // Unchanged, although the relative path would have led here from the working folder at the time
  // of the reject.
  EXPECT_EQ(slurp(program / "sub" / "notiz.txt"), "vorher in programm");
  EXPECT_EQ(h.call("list_checkpoints", {{"sessionId", "s1"}}).value[0]["file_path"], p.string());
}
