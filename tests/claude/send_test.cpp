// The send pipeline, the standing context and the queue flush against the
// stand-in bridge over a real socket.
#include <sys/socket.h>

#include <thread>

#include "claude/send.hpp"
#include "common/ids.hpp"
#include "harness.hpp"

using namespace twtest;

namespace {

// Knowledge hints find no server: the message goes without them.
struct NoKnowledgeServer {
  // Overwrites an existing value. There is no destructor, so the variable stays set for later
  // tests in the same process. Tests declare this ahead of the harness so that it holds before the
  // harness comes up.
  NoKnowledgeServer() { ::setenv("CLAUDE_MYSQL_HOST", "127.0.0.1", 1); }
};

// The parameter updated fills both created_at and updated_at through ?4, and so decides which
// session counts as the most recent. Empty claude_id and dir are stored as empty strings, not as
// NULL.
void add_session(tw::db::Database& db, const std::string& id, const std::string& updated,
                 const std::string& claude_id, const std::string& dir) {
  auto st = db.prepare(
      "INSERT INTO sessions (id, claude_session_id, title, working_dir, message_count, token_input, token_output, "
      "cost_usd, status, created_at, updated_at) VALUES (?1, ?2, 'T', ?3, 0, 0, 0, 0, 'active', ?4, ?4)");
  st.bind(1, id).bind(2, claude_id).bind(3, dir).bind(4, updated).run();
}

// Returns the whole log since the start of the test, so tests pick a line by index or with back().
std::vector<json> received_json(BridgeHarness& h) {
  std::vector<json> out;
  for (auto& l : h.received()) out.push_back(json::parse(l));
  return out;
}

}  // namespace

TEST(SendMessage, LineCarriesContextResumeIdAndFolderOfTheNamedSession) {
  NoKnowledgeServer nk;
  BridgeHarness h;
  auto r = h.call("send_message", {{"message", "Hallo \"Welt\" ü"}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, "Nachricht gesendet. Antwort folgt über Events.");
  // The line travels over a socket to another process, so it can arrive after the call has
  // returned; hence the wait.
  ASSERT_TRUE(wait_for([&] { return h.received().size() == 1; }));
  // With no session, no folder and no sticky entries, the line has nothing but command, id and
  // message.
  EXPECT_EQ(h.received()[0], R"({"command":"message","id":"req-1","message":"Hallo \"Welt\" ü"})");

  // Session A is named by the setting; B was updated later.
  fs::path a_dir = h.dir / "proj-a";
  fs::create_directories(a_dir);
  {
    // The inner scope gives the database back before the next command, which needs it too.
    auto db = h.db->lock();
    add_session(*db, "A", "2026-01-01T10:00:00+01:00", "claude-A", a_dir.string());
    add_session(*db, "B", "2026-01-02T10:00:00+01:00", "claude-B", "/anderswo");
    db->set_setting("active_session_id", "A");
  }
  ASSERT_TRUE(h.call("set_sticky_context", {{"key", "rule:1"}, {"value", "Kein force-push"}}).ok);
  ASSERT_TRUE(h.call("send_message", {{"message", "zwei"}}).ok);
  ASSERT_TRUE(wait_for([&] { return h.received().size() == 2; }));
  // Index 1, because the log still holds the line of the first message.
  json line = received_json(h)[1];
  EXPECT_EQ(line["resumeSessionId"], "claude-A");
  EXPECT_EQ(line["cwd"], a_dir.string());
  EXPECT_EQ(line["context"], "<critical-context>\n**Kritische Regeln:**\n- Kein force-push\n</critical-context>");

  // The setting naming no row falls back to the most recently updated session;
  // without a session folder the setting working_dir counts when it is an absolute folder.
  for (auto [dir, expected] : std::vector<std::pair<std::string, json>>{
           {"relativ", nullptr}, {(h.dir / "fehlt").string(), nullptr}, {h.dir.string(), h.dir.string()}}) {
    {
      // B is the later of the two sessions, so it is the fallback once the setting names no row.
      // Its folder is set to NULL so that the working_dir setting gets its turn. Of the three
      // values, the relative path and the folder that does not exist are passed over; only the
      // harness folder becomes the cwd.
      auto db = h.db->lock();
      db->set_setting("active_session_id", "weg");
      db->exec("UPDATE sessions SET working_dir = NULL WHERE id = 'B'");
      db->set_setting("working_dir", dir);
    }
    // Counted anew in each round, since the log keeps the lines of the earlier ones.
    size_t before = h.received().size();
    ASSERT_TRUE(h.call("send_message", {{"message", "drei"}}).ok);
    ASSERT_TRUE(wait_for([&] { return h.received().size() == before + 1; }));
    line = received_json(h).back();
    EXPECT_EQ(line["resumeSessionId"], "claude-B");
    // null stands for "no cwd in the line". The check with contains() comes first because
    // operator[] on a missing key would add it.
    EXPECT_EQ(line.contains("cwd") ? line["cwd"] : json(nullptr), expected) << dir;
  }
}

TEST(SendMessage, KeywordSourceTakesTwoEarlierUserMessagesCutAtACharacter) {
  BridgeHarness h;
  // The lock is held to the end of the test, which works because keyword_source_text is called
  // with the database itself and no command runs in between.
  auto db = h.db->lock();
  add_session(*db, "S", "2026-01-01T10:00:00+01:00", "", "");
  // The ü takes bytes 200 and 201, so a cut at 200 bytes would split it. The text has to stop in
  // front of it, after the 199 b.
  std::string long_b = std::string(199, 'b') + "ü" + "rest";
  int n = 0;
  for (auto [role, content] : std::vector<std::pair<std::string, std::string>>{
           {"user", "A"}, {"assistant", "X"}, {"user", long_b}, {"user", "M"}}) {
    auto st = db->prepare(
        "INSERT INTO messages (id, session_id, role, content, timestamp) VALUES (?1, 'S', ?2, ?3, ?4)");
    // The counter gives both the id and the minute, 10:00 to 10:03, so the order by time is the
    // order of the list.
    st.bind(1, "m" + std::to_string(n)).bind(2, role).bind(3, content).bind(4, "2026-01-01T10:0" + std::to_string(n) + ":00+01:00").run();
    ++n;
  }
  // The current message comes first, then the earlier user messages from new to old. The
  // assistant's "X" is skipped, and the stored copy of "M" is not repeated.
  EXPECT_EQ(tw::claude::keyword_source_text(*db, "S", "M"), "M " + std::string(199, 'b') + " A");
}

TEST(SendMessage, ABridgeThatCannotStartFailsWithItsTextAndWritesNothing) {
  BridgeHarness h;
  // The search list is replaced by a single path that does not exist, so the start fails while
  // looking for the script.
  h.state->lock()->config.script_candidates = std::vector<fs::path>{h.dir / "nirgends.js"};
  auto r = h.call("send_message", {{"message", "x"}});
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.value.get<std::string>().find("claude-bridge.js nicht gefunden"), std::string::npos) << r.value;
  EXPECT_TRUE(h.received().empty());
  // Nothing to flush through either.
  EXPECT_EQ(h.call("flush_offline_queue").value, "Bridge nicht verbunden — Queue kann nicht abgearbeitet werden");
}

TEST(QueueFlush, FlushSendsInOrderCountsAndRefusesASecondFlush) {
  NoKnowledgeServer nk;
  BridgeHarness h;
  for (auto m : {"eins", "zwei", "drei"}) ASSERT_TRUE(h.call("queue_message", {{"message", m}}).ok);
  // An empty result means the bridge is up; a failure would come back as a value. The flush needs
  // this, as it does not run without a connection.
  ASSERT_FALSE(tw::claude::ensure_bridge(*h.app));
  // Written by the other thread and read only after the join, so it needs no lock.
  tw::Reply second;
  std::thread other([&] {
    // The pause lets the first flush get going, so the second call meets it halfway. The test
    // relies on three messages taking longer than 200 ms to send.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    second = h.call("flush_offline_queue");
  });
  auto r = h.call("flush_offline_queue");
  other.join();
  EXPECT_EQ(r.value, 3);
  EXPECT_EQ(second.value, "Queue wird bereits abgearbeitet");
  ASSERT_TRUE(wait_for([&] { return h.received().size() == 3; }));
  auto lines = received_json(h);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(lines[i]["message"], (std::vector<std::string>{"eins", "zwei", "drei"})[i]);
  // One event, although flush was called twice: the refused call reports nothing.
  EXPECT_EQ(h.count_events("queue-flushed"), 1u);
  for (auto& e : h.app->events())
    if (e.name == "queue-flushed") EXPECT_EQ(e.payload, 3);
  EXPECT_EQ(h.call("queue_count").value, 0);
  // An empty queue answers 0 and tells nobody.
  EXPECT_EQ(h.call("flush_offline_queue").value, 0);
  EXPECT_EQ(h.count_events("queue-flushed"), 1u);
}

TEST(StickyContextInit, NothingStoredTouchesNoBridgeAndRowsAreCounted) {
  NoKnowledgeServer nk;
  BridgeHarness h;
  auto r = h.call("init_sticky_context");
  ASSERT_TRUE(r.ok) << r.value;
  // Compared as text, so the order of the fields is pinned along with their values.
  EXPECT_EQ(r.value.dump(),
            R"({"loaded":false,"entries":0,"estimated_tokens":0,"has_user_info":false,"has_project":false,)"
            R"("credentials_count":0,"rules_count":0})");
  EXPECT_EQ(h.kind(), tw::claude::ConnectionKind::Disconnected);
  // No pid file means that no bridge process was started, not merely that none is connected.
  EXPECT_FALSE(h.pid_from_file());

  for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"user_info", "Anna"}, {"User_info", "x"}, {"cred:a", R"({"name":"A"})"}, {"cred:b", R"({"name":"B"})"},
           {"project:p", R"({"id":"p","name":"P"})"}, {"rule:1", "Kein force-push"}, {"abc", "kurz"}})
    ASSERT_TRUE(h.call("set_sticky_context", {{"key", k}, {"value", v}}).ok) << k;
  r = h.call("init_sticky_context");
  ASSERT_TRUE(r.ok) << r.value;
  // All seven rows count as entries, including "User_info" and "abc", which fall into no group.
  // The prefixes cred: and rule: give the two counts, and project: sets has_project.
  EXPECT_EQ(r.value["loaded"], true);
  EXPECT_EQ(r.value["entries"], 7);
  EXPECT_EQ(r.value["has_user_info"], true);
  EXPECT_EQ(r.value["has_project"], true);
  EXPECT_EQ(r.value["credentials_count"], 2);
  EXPECT_EQ(r.value["rules_count"], 1);
  // With rows stored, the same command now starts the bridge and sends the context.
  ASSERT_TRUE(wait_for([&] { return !h.received().empty(); }));
  json line = received_json(h)[0];
  EXPECT_EQ(line["command"], "set-context");
  std::string context = line["context"];
  EXPECT_TRUE(context.starts_with("<critical-context>\n**User:** Anna\n")) << context;
  // The estimate is the length in bytes divided by 4, rounded down: 403 bytes would give 100.
  EXPECT_EQ(r.value["estimated_tokens"], context.size() / 4);
}

TEST(SendMessage, TheNamedSessionGivesResumeIdAndFolderAndOwnsTheTurn) {
  NoKnowledgeServer nk;
  BridgeHarness h;
  fs::path a_dir = h.dir / "proj-a";
  fs::create_directories(a_dir);
  {
    auto db = h.db->lock();
    add_session(*db, "A", "2026-01-01T10:00:00+01:00", "claude-A", a_dir.string());
    add_session(*db, "B", "2026-01-02T10:00:00+01:00", "claude-B", "/anderswo");
    // The setting names B, so a result with the values of A can only come from the session id in
    // the call.
    db->set_setting("active_session_id", "B");
  }
  // An unknown session is refused before anything starts or is sent.
  auto r = h.call("send_message", {{"message", "x"}, {"sessionId", "weg"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "Session weg nicht gefunden");
  // The unknown id is caught before the bridge starts and before a turn is opened.
  EXPECT_EQ(h.kind(), tw::claude::ConnectionKind::Disconnected);
  EXPECT_TRUE(h.state->lock()->open_turns.empty());

  r = h.call("send_message", {{"message", "für A"}, {"sessionId", "A"}});
  ASSERT_TRUE(r.ok) << r.value;
  ASSERT_TRUE(wait_for([&] { return h.received().size() == 1; }));
  json line = received_json(h)[0];
  EXPECT_EQ(line["resumeSessionId"], "claude-A");
  EXPECT_EQ(line["cwd"], a_dir.string());
  EXPECT_EQ(line["chatSessionId"], "A");
  {
    // The scope ends the lock before the next send, which has to open a turn in the same state.
    auto s = h.state->lock();
    ASSERT_EQ(s->open_turns.size(), 1u);
    // The turn holds the same id as the line, and that id is what ties the bridge's later events
    // to session A.
    EXPECT_EQ(s->open_turns[0].request_id, line["id"]);
    EXPECT_EQ(s->open_turns[0].session_id, "A");
    EXPECT_EQ(s->open_turns[0].generation, s->generation);
  }
  // Without a session id the active session stays the choice.
  ASSERT_TRUE(h.call("send_message", {{"message", "ohne"}}).ok);
  ASSERT_TRUE(wait_for([&] { return h.received().size() == 2; }));
  EXPECT_EQ(received_json(h)[1]["resumeSessionId"], "claude-B");
  // back() is the newest turn.
  EXPECT_EQ(h.state->lock()->open_turns.back().session_id, "B");

}

TEST(SendMessage, AFailedWriteTakesTheTurnBack) {
  NoKnowledgeServer nk;
  BridgeHarness h;
  {
    auto db = h.db->lock();
    add_session(*db, "A", "2026-01-01T10:00:00+01:00", "", "");
  }
  // A connection whose far end is gone.
  int sv[2];
  // Closing the far end right away makes the first write to sv[0] fail. The state still shows an
  // installed connection, so the send gets as far as writing instead of starting a bridge.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ::close(sv[1]);
  {
    tw::claude::BridgeConnection c;
    c.kind = tw::claude::ConnectionKind::Uds;
    // Ownership of sv[0] passes to the connection, so the test does not close it.
    c.socket = tw::claude::UniqueFd(sv[0]);
    h.state->lock()->install(std::move(c));
  }
  auto r = h.call("send_message", {{"message", "x"}, {"sessionId", "A"}});
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.value.get<std::string>().empty());
  // No turn may stay open for a line that never went out, since no result would come to end it.
  EXPECT_TRUE(h.state->lock()->open_turns.empty());
}

namespace {

// Neither head contains a NUL byte, so building the strings from plain literals keeps them
// complete.
const std::string kPngHead = "\x89PNG\r\n\x1a\n";
const std::string kJpegHead = "\xFF\xD8\xFF\xE0";

// Does no checking, so tests can also pair a type with bytes that don't belong to it.
std::string data_url(const std::string& type, const std::string& bytes) {
  return "data:" + type + ";base64," + tw::base64_encode(bytes);
}

}  // namespace

TEST(SendMessage, PicturesGoInTheLineInOrderAsMediaTypeAndBase64) {
  NoKnowledgeServer nk;
  BridgeHarness h;
  // Only the first bytes are those of a real picture; the words after them tell the two apart in
  // the line.
  std::string png = kPngHead + "eins", jpeg = kJpegHead + "zwei";
  auto r = h.call("send_message", {{"message", "Was siehst du?"},
                                   {"images", {data_url("image/png", png), data_url("image/jpeg", jpeg)}}});
  ASSERT_TRUE(r.ok) << r.value;
  ASSERT_TRUE(wait_for([&] { return h.received().size() == 1; }));
  // Compared as text: the keys are sorted, so "images" stands between "id" and "message", and
  // "data" before "mediaType". The data: prefix of the URL is gone.
  EXPECT_EQ(h.received()[0], R"({"command":"message","id":"req-1","images":[{"data":")" + tw::base64_encode(png) +
                                 R"(","mediaType":"image/png"},{"data":")" + tw::base64_encode(jpeg) +
                                 R"(","mediaType":"image/jpeg"}],"message":"Was siehst du?"})");

  // The scheme and the media type in any case; the bridge gets the type's own name.
  std::string gif = "GIF89a" + std::string(3, '\0'), webp = std::string("RIFF\4\0\0\0WEBPVP8 ", 16);
  // An empty message is accepted when pictures come with it. The WebP bytes contain NULs, so their
  // string is built with an explicit length: 4 for RIFF, 4 for the size, 4 for WEBP and 4 for "VP8
  // " make 16.
  ASSERT_TRUE(h.call("send_message", {{"message", ""},
                                      {"images", {"DATA:Image/GIF;BASE64," + tw::base64_encode(gif),
                                                  data_url("image/webp", webp)}}})
                  .ok);
  // No pictures, an empty list or null: the line is what it was without them.
  for (json none : {json::array(), json(nullptr)})
    ASSERT_TRUE(h.call("send_message", {{"message", "ohne"}, {"images", none}}).ok);
  // Four lines in all: the first send, the one with gif and webp, and the two without pictures.
  ASSERT_TRUE(wait_for([&] { return h.received().size() == 4; }));
  auto lines = received_json(h);
  // "Image/GIF" went in and "image/gif" comes out.
  EXPECT_EQ(lines[1]["images"], json::parse(R"([{"data":")" + tw::base64_encode(gif) +
                                           R"(","mediaType":"image/gif"},{"data":")" + tw::base64_encode(webp) +
                                           R"(","mediaType":"image/webp"}])"));
  // Neither an empty list nor null leaves an "images" key behind.
  EXPECT_EQ(h.received()[2], R"({"command":"message","id":"req-3","message":"ohne"})");
  EXPECT_EQ(h.received()[3], R"({"command":"message","id":"req-4","message":"ohne"})");
}

TEST(SendMessage, BadPicturesAreRefusedBeforeAnythingStartsOrIsSent) {
  NoKnowledgeServer nk;
  BridgeHarness h;
  // A good picture, used to fill the places before a bad one, so the number in the error is shown
  // to follow the position.
  const std::string png = data_url("image/png", kPngHead + "x");
  // The bare Base64 text, for the cases where the URL around it is missing or wrong.
  const std::string b64 = tw::base64_encode(kPngHead + "x");
  // One byte over the bound, as Base64 text.
  const std::string huge = data_url("image/png", kPngHead + std::string(tw::kMaxChatImageBytes - kPngHead.size() + 1, 'a'));
  // images is any JSON value, because one case passes a string where a list belongs.
  struct Case {
    json images;
    std::string text;
  };
  // Pictures are numbered from 1, places in the Base64 text from 0: in "iVBO!w0KGgo=" the ! is at
  // 4. A bad character is reported ahead of a wrong length. The size is worked out from the Base64
  // length: one byte over the bound is 3932161 bytes, which take 1310721 groups of 4 characters,
  // and 3 bytes for each group give the 3932163 in the text.
  const Case cases[] = {
      {json::array({png, "data:image/bmp;base64," + b64}),
       R"(Bild 2 hat den Medientyp "image/bmp"; erlaubt sind image/png, image/jpeg, image/gif und image/webp)"},
      {json::array({"data:text/plain;base64,aGFsbG8="}),
       R"(Bild 1 hat den Medientyp "text/plain"; erlaubt sind image/png, image/jpeg, image/gif und image/webp)"},
      {json::array({"data:image/svg+xml;base64,PHN2Zy8+"}),
       R"(Bild 1 hat den Medientyp "image/svg+xml"; erlaubt sind image/png, image/jpeg, image/gif und image/webp)"},
      {json::array({"data:image/png;base64,iVBO!w0KGgo="}),
       "Bild 1: die Daten sind kein gültiges Base64: ungültiges Zeichen (Byte 33) an Stelle 4"},
      {json::array({"data:image/png;base64,iVBORw0K\nGgo="}),
       "Bild 1: die Daten sind kein gültiges Base64: ungültiges Zeichen (Byte 10) an Stelle 8"},
      {json::array({"data:image/png;base64,iVBORw0KGgo"}),
       "Bild 1: die Daten sind kein gültiges Base64: Länge 11 ist kein Vielfaches von 4 (mit = aufgefüllt)"},
      {json::array({"data:image/png;base64,iVBORw0KGgo==="}),
       "Bild 1: die Daten sind kein gültiges Base64: ungültiges Zeichen (Byte 61) an Stelle 11"},
      {json::array({huge}), "Bild 1 ist zu groß: etwa 3932163 Bytes, erlaubt sind höchstens 3932160 Bytes (3,75 MiB)"},
      {json::array({png, png, png, png, png, png}), "höchstens 5 Bilder pro Nachricht erlaubt, erhalten: 6"},
      {json::array({b64}), "Bild 1 ist keine Daten-URL der Form data:<Medientyp>;base64,<Daten>"},
      {json::array({"https://example.org/bild.png"}),
       "Bild 1 ist keine Daten-URL der Form data:<Medientyp>;base64,<Daten>"},
      {json::array({"data:image/png," + b64}), "Bild 1 ist keine Daten-URL der Form data:<Medientyp>;base64,<Daten>"},
      {json::array({"data:image/png;base64"}), "Bild 1 ist keine Daten-URL der Form data:<Medientyp>;base64,<Daten>"},
      {json::array({"data:;base64,"}), "Bild 1 hat den Medientyp \"\"; erlaubt sind image/png, image/jpeg, image/gif und image/webp"},
      {json::array({"data:image/png;base64,"}), "Bild 1 ist leer"},
      {json::array({data_url("image/png", kJpegHead + "x")}),
       "Bild 1: der Inhalt ist kein image/png-Bild (der Dateikopf passt nicht)"},
      {json::array({data_url("image/webp", std::string("RIFF\4\0\0\0WAVE", 12))}),
       "Bild 1: der Inhalt ist kein image/webp-Bild (der Dateikopf passt nicht)"},
      {json::array({png, 5}), "Bild 2 ist keine Daten-URL, sondern integer `5`"},
      {json(png), "invalid type: string \"" + png + "\", expected a sequence"},
  };
  // One harness serves all cases, so the checks after the loop cover every refusal together.
  for (auto& c : cases) {
    auto r = h.call("send_message", {{"message", "x"}, {"images", c.images}});
    EXPECT_FALSE(r.ok);
    // The prefix is the same whether the list itself or one picture in it is wrong.
    EXPECT_EQ(r.value, "invalid args `images` for command `send_message`: " + c.text);
  }
  EXPECT_EQ(h.kind(), tw::claude::ConnectionKind::Disconnected);
  EXPECT_FALSE(h.pid_from_file());
  EXPECT_TRUE(h.received().empty());
  EXPECT_TRUE(h.state->lock()->open_turns.empty());
}

TEST(SendMessage, FiveLargestPicturesReachTheRealBridgesQueryBeforeTheText) {
  NoKnowledgeServer nk;
  BridgeHarness h;
  // The real bridge program on a scripted query, its pid file in the harness's folder.
  spit(h.scripts / "claude-bridge.js",
       "process.argv.push('--pid-file', " + json((h.dir / "bridge.pid").string()).dump() + ");\n" +
           "import(" + json(std::string(TW_SOURCE_DIR) + "/scripts/test/scripted-bridge.mjs").dump() + ");\n");
  // The wrapper just written adds the pid file option before it imports the scripted bridge, so
  // the arguments are complete when that module loads. dump() turns the paths into quoted strings
  // that JavaScript can read. The script here ends the turn with a result, which the test later
  // waits for as claude-result.
  spit(h.dir / "script.json", R"([[{"result": [0.1, 1, 1]}]])");
  // Both variables below have to be set before the send, because the send starts the bridge
  // process, which gets its environment from this one.
  fs::path input_log = h.dir / "input.log";
  ::setenv("TW_SCRIPT", (h.dir / "script.json").c_str(), 1);
  ::setenv("TW_INPUT_LOG", input_log.c_str(), 1);

  // Each exactly at the bound; the line is some 25 MiB.
  json images = json::array();
  std::vector<std::string> base64;
  for (int i = 0; i < 5; ++i) {
    // Each picture is filled with its own letter, a to e, so a swapped or repeated one would show.
    std::string bytes = kPngHead + std::string(tw::kMaxChatImageBytes - kPngHead.size(), static_cast<char>('a' + i));
    base64.push_back(tw::base64_encode(bytes));
    images.push_back("data:image/png;base64," + base64.back());
  }
  // 3932160 bytes are 1310720 groups of three, so the text has 5242880 characters and no padding;
  // five of them make the 25 MiB.
  ASSERT_EQ(base64[0].size(), tw::kMaxChatImageBase64);
  auto r = h.call("send_message", {{"message", "Vergleiche die Bilder"}, {"images", images}});
  ASSERT_TRUE(r.ok) << r.value;
  // Waits longer than the other tests do, since the whole line has to pass through a separate
  // process.
  ASSERT_TRUE(wait_for([&] { return h.count_events("claude-result") == 1; }, std::chrono::seconds(30)));
  ::unsetenv("TW_SCRIPT");
  ::unsetenv("TW_INPUT_LOG");

  json content = json::parse(slurp(input_log));
  // Five pictures and one text block. The output is cut to 300 characters because the content is
  // some 25 MiB.
  ASSERT_EQ(content.size(), 6u) << content.dump().substr(0, 300);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(content[i]["type"], "image");
    EXPECT_EQ(content[i]["source"]["type"], "base64");
    EXPECT_EQ(content[i]["source"]["media_type"], "image/png");
    // A plain comparison instead of EXPECT_EQ, which would print both strings of 5 MiB on a
    // mismatch.
    EXPECT_TRUE(content[i]["source"]["data"] == base64[i]) << i;
  }
  // The text comes last, after all pictures.
  EXPECT_EQ(content[5], json::parse(R"({"type":"text","text":"Vergleiche die Bilder"})"));
}
