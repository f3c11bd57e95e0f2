// Desktop actions and D-Bus: the catalogue, the argument forms the desktop
// programs receive (fakes on a temp PATH), reaping, and a private session bus.
#include <gtest/gtest.h>

#include <dirent.h>

#include "../fixtures/desktop.hpp"
#include "programs/actions.hpp"

using namespace twtest;
using tw::json;
using Args = std::vector<std::string>;

// Iterating an entry yields its keys in stored order, and the expected order is not alphabetical,
// so the comparison pins the field order of the answer as well as the set of fields.
TEST(Actions, CatalogueAndBrowserHint) {
  Commands c;
  auto list = c.ok("dbus_list_actions");
  ASSERT_EQ(list.size(), 10u);
  EXPECT_EQ(list.front()["id"], "dolphin");
  EXPECT_EQ(list.back()["id"], "lock_screen");
  for (auto& a : list) {
    std::vector<std::string> keys;
    for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (Args{"id", "name", "icon", "category", "description"}));
  }
  // The icon is two code points, the symbol and the variation selector U+FE0F; an entry without
  // the selector would not compare equal.
  EXPECT_EQ(list[5]["icon"], "\U0001F5A5\uFE0F");
  auto info = c.ok("playwright_info");
  EXPECT_EQ(info["available"], true);
  // The whole hint is held to its length in bytes, while only its opening sentence is compared as
  // text: rfind with position 0 is a prefix test.
  EXPECT_EQ(info["hint"].get<std::string>().size(), 230u);
  EXPECT_EQ(info["hint"].get<std::string>().rfind("Playwright-Steuerung laeuft ueber den MCP-Server. ", 0), 0u);
}

TEST(Actions, ProgramsGetTheirArgumentsAsSeparateElements) {
  FakeBin fake;
  for (auto n : {"dolphin", "kate", "konsole", "firefox", "notify-send", "loginctl"}) fake.add(n);
  // PATH holds nothing but the fake directory, so the names below resolve to the fakes, which
  // record their argument lists, and not to programs installed on the machine.
  ScopedEnv path("PATH", fake.bin.string());
  Commands c;
  struct Case {
    std::string id;
    // Without a value the key arg is left out of the call, which differs from an empty text:
    // kate_file with "" starts kate with {"--", ""}, while a missing argument is an error in
    // ResultsAndErrors.
    std::optional<std::string> arg;
    std::string program;
    Args argv;
  };
  std::vector<Case> cases = {
      {"dolphin", std::nullopt, "dolphin", {"."}},
      {"dolphin", "/srv", "dolphin", {"--", "/srv"}},
      {"dolphin_path", "/tmp/a b", "dolphin", {"--", "/tmp/a b"}},
      {"dolphin_path", "--new-window", "dolphin", {"--", "--new-window"}},
      {"kate", "ignored", "kate", {}},
      {"kate_file", "", "kate", {"--", ""}},
      {"konsole", std::nullopt, "konsole", {}},
      {"konsole_cmd", "a; b $(rm -rf /)", "konsole", {"-e", "a; b $(rm -rf /)"}},
      {"firefox", "x", "firefox", {}},
      {"firefox_url", "http://", "firefox", {"http://"}},
      {"firefox_url", "https://example.org/?q=1 2", "firefox", {"https://example.org/?q=1 2"}},
      {"notify", std::nullopt, "notify-send", {"Tallowick", "Tallowick Benachrichtigung"}},
      {"notify", "-u critical", "notify-send", {"--", "Tallowick", "-u critical"}},
      {"lock_screen", "x", "loginctl", {"lock-session"}},
  };
  for (auto& k : cases) {
    // Several cases start the same program; with the old log kept, the count of one run below
    // would include the runs of earlier cases.
    fake.clear_log();
    json args{{"actionId", k.id}};
    if (k.arg) args["arg"] = *k.arg;
    auto r = c.ok("dbus_run_action", args);
    // notify-send and loginctl are run to their end, so their log is complete when the command
    // answers. The other programs are only started, and their answer is a fixed text with exit
    // code 0.
    bool waited = k.program == "notify-send" || k.program == "loginctl";
    if (!waited) {
      EXPECT_EQ(r, (json{{"success", true}, {"stdout", k.program + " gestartet"}, {"stderr", ""}, {"exit_code", 0}}))
          << k.id;
      // A started program may write its log after the command has answered, so the test polls up
      // to 200 times 10 ms, two seconds.
      for (int i = 0; i < 200 && fake.runs(k.program).empty(); ++i) std::this_thread::sleep_for(10ms);
    }
    auto runs = fake.runs(k.program);
    ASSERT_EQ(runs.size(), 1u) << k.id;
    EXPECT_EQ(runs[0], k.argv) << k.id;
  }
}

TEST(Actions, ResultsAndErrors) {
  FakeBin fake;
  fake.add("notify-send");
  fake.add("dolphin");
  ScopedEnv path("PATH", fake.bin.string());
  // The byte 0xff is not valid UTF-8, so it is expected back as U+FFFD. Exit code 3 makes success
  // false, yet the command itself still succeeds and hands over both output streams.
  ScopedEnv out("FAKE_NOTIFY_SEND_STDOUT", "gesendet\xff");
  ScopedEnv err("FAKE_NOTIFY_SEND_STDERR", "kein Dienst");
  ScopedEnv code("FAKE_NOTIFY_SEND_EXIT", "3");
  Commands c;
  EXPECT_EQ(c.ok("dbus_run_action", {{"actionId", "notify"}}),
            (json{{"success", false}, {"stdout", "gesendet\uFFFD"}, {"stderr", "kein Dienst"}, {"exit_code", 3}}));
  struct Case {
    json args;
    std::string error;
  };
  std::vector<Case> cases = {
      {{{"actionId", "Kate"}}, "Unbekannte Aktion: Kate"},
      {{{"actionId", "dolphin_path"}, {"arg", nullptr}}, "Pfad-Argument fehlt"},
      {{{"actionId", "kate_file"}}, "Datei-Argument fehlt"},
      {{{"actionId", "konsole_cmd"}}, "Befehl-Argument fehlt"},
      {{{"actionId", "firefox_url"}}, "URL-Argument fehlt"},
      {{{"actionId", "firefox_url"}, {"arg", "HTTPS://x"}}, "URL muss mit http:// oder https:// beginnen"},
      {{{"actionId", "firefox_url"}, {"arg", "ftp://x"}}, "URL muss mit http:// oder https:// beginnen"},
      {{{"actionId", "kate"}}, "kate konnte nicht gestartet werden: No such file or directory"},
      {{{"actionId", "lock_screen"}}, "loginctl Fehler: No such file or directory"},
  };
  for (auto& k : cases) EXPECT_EQ(c.err("dbus_run_action", k.args), k.error) << k.args.dump();
  // dolphin does have a fake here, so its empty log shows that the missing path was refused before
  // a start.
  EXPECT_TRUE(fake.runs("dolphin").empty());
  EXPECT_NE(c.err("dbus_run_action", {{"arg", "x"}}).find("actionId"), std::string::npos);
}

namespace {
// Children of this process that have ended but were never reaped.
int zombie_children() {
  int n = 0;
  DIR* d = ::opendir("/proc");
  while (auto* e = ::readdir(d)) {
    std::string stat = read_text(std::string("/proc/") + e->d_name + "/stat");
    // The program name stands in parentheses and may itself contain spaces or ')', so the fields
    // are taken from behind the last ')': "12 (a) b) Z 7" leaves "Z 7", the state and the parent.
    // A text without ')' is skipped.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    int ppid;
    rest >> state >> ppid;
    if (ppid == ::getpid() && state == 'Z') ++n;
  }
  ::closedir(d);
  return n;
}
}  // namespace

TEST(Actions, StartedProgramsAreReaped) {
  FakeBin fake;
  fake.add("kate");
  ScopedEnv path("PATH", fake.bin.string());
  Commands c;
  for (int i = 0; i < 10; ++i) c.ok("dbus_run_action", {{"actionId", "kate"}});
  // Both conditions are needed: right after the starts there may be no zombie simply because no
  // child has ended yet. The wait gives up after 300 times 10 ms, so both are checked again below.
  for (int i = 0; i < 300 && (fake.runs("kate").size() < 10 || zombie_children() > 0); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(fake.runs("kate").size(), 10u);
  EXPECT_EQ(zombie_children(), 0);
}

TEST(Dbus, NamesOfAListNamesReply) {
  struct Case {
    std::string reply;
    Args names;
  };
  // Names come back sorted by byte, which puts "Org.Upper" first, without duplicates and without
  // the connection names that begin with ':'. A line counts when, trimmed of whitespace including
  // U+00A0 and U+2003, it is the word string and a text between two double quotes. A single quote
  // mark cannot both open and close, so the line with just one is dropped, while two in a row give
  // the empty name and three give a name that is one quote mark.
  std::vector<Case> cases = {
      {"method return time=1 sender=org.freedesktop.DBus -> destination=:1.3 serial=3 reply_serial=2\n"
       "   array [\n      string \"org.freedesktop.DBus\"\n      string \":1.3\"\n"
       "      string \"org.kde.kwin\"\r\n      string \"Org.Upper\"\n      string \"org.kde.kwin\"\n   ]\n",
       {"Org.Upper", "org.freedesktop.DBus", "org.kde.kwin"}},
      {"", {}},
      {"string \"\"\nstring \"a\" \nstring \"b\nstring \"\nint32 3\n  string 'c'\n", {"", "a"}},
      {"\u00a0string \"nbsp\"\u2003", {"nbsp"}},
      {"string \"\"\"", {"\""}},
  };
  for (auto& k : cases) EXPECT_EQ(tw::programs::parse_dbus_names(k.reply), k.names) << k.reply;
}

TEST(Dbus, CallChecksNamesBeforeAnythingRuns) {
  struct Case {
    std::string service, path, method;
    std::optional<std::string> error;
  };
  // The checks go service, path, method, and the first failure is the one reported: "org.x y" with
  // "/a:b" names the service. An empty service or method passes, an empty path does not, since a
  // path has to begin with '/'. A leading '-' is refused, so "--system" cannot stand where
  // dbus-send would read an option.
  std::vector<Case> cases = {
      {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.GetId", std::nullopt},
      {"org.müller-x_1", "/a/b.c/_d-e", "a.b", std::nullopt},
      {"", "/", "", std::nullopt},
      {"org.x y", "/a", "m", "Ungültiger Service-Name"},
      {"org.x y", "/a:b", "m", "Ungültiger Service-Name"},
      {"--system", "/a", "m", "Ungültiger Service-Name"},
      {"org.x", "/a:b", "m", "Ungültiger D-Bus Pfad"},
      {"org.x", "--system", "m", "Ungültiger D-Bus Pfad"},
      {"org.x", "a/b", "m", "Ungültiger D-Bus Pfad"},
      {"org.x", "", "m", "Ungültiger D-Bus Pfad"},
      {"org.x", "/a", "a(b)", "Ungültiger Methodenname"},
      {"org.x", "/a", "-x", "Ungültiger Methodenname"},
  };
  for (auto& k : cases)
    EXPECT_EQ(tw::programs::check_dbus_call(k.service, k.path, k.method), k.error)
        << k.service << " " << k.path << " " << k.method;
}

TEST(Dbus, BusChoiceArgumentsAndFailures) {
  FakeBin fake;
  fake.add("dbus-send");
  ScopedEnv path("PATH", fake.bin.string());
  Commands c;
  ScopedEnv out("FAKE_DBUS_SEND_STDOUT", "   string \"b\"\n   string \"a\"\n");
  EXPECT_EQ(c.ok("dbus_list_services", {{"session", false}}), (json{"a", "b"}));
  // A null session means the session bus, just as leaving the key out does in the dbus_call below.
  c.ok("dbus_list_services", {{"session", nullptr}});
  c.ok("dbus_call", {{"service", "org.x"}, {"path", "/p"}, {"method", "org.x.M"}, {"args", {"string:a b", "--x"}}});
  auto runs = fake.runs("dbus-send");
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0], (Args{"--print-reply", "--system", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus.ListNames"}));
  EXPECT_EQ(runs[1][1], "--session");
  EXPECT_EQ(runs[2], (Args{"--print-reply", "--session", "--dest=org.x", "/p", "org.x.M", "string:a b", "--x"}));

  ScopedEnv code("FAKE_DBUS_SEND_EXIT", "1");
  ScopedEnv err("FAKE_DBUS_SEND_STDERR", "Error org.freedesktop.DBus.Error.ServiceUnknown: weg");
  EXPECT_EQ(c.err("dbus_list_services"), "Error org.freedesktop.DBus.Error.ServiceUnknown: weg");
  EXPECT_NE(c.err("dbus_call", {{"service", "org.x"}, {"path", "/p"}, {"method", "m"}, {"args", {1}}}).find("args"),
            std::string::npos);
  // With the program gone the start itself fails, and the two commands put different words before
  // the same system error.
  fs::remove(fake.bin / "dbus-send");
  EXPECT_EQ(c.err("dbus_list_services"), "dbus-send ListNames: No such file or directory");
  EXPECT_EQ(c.err("dbus_call", {{"service", "org.x"}, {"path", "/p"}, {"method", "m"}}),
            "dbus-send Fehler: No such file or directory");
}

TEST(Dbus, PrivateSessionBus) {
  PrivateBus bus;
  ScopedEnv addr("DBUS_SESSION_BUS_ADDRESS", bus.address);
  std::string err;
  auto owner = tw::process::Child::start(
      {"dbus-test-tool", "black-hole", "--session", "--name=org.tallowick.TestOwner"}, {}, err);
  ASSERT_TRUE(owner) << err;
  Commands c;
  json names;
  // The helper claims its name some time after it was started, so the list is polled up to 100
  // times 50 ms, five seconds.
  for (int i = 0; i < 100; ++i) {
    names = c.ok("dbus_list_services");
    if (std::find(names.begin(), names.end(), "org.tallowick.TestOwner") != names.end()) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "org.tallowick.TestOwner"), names.end()) << names;
  EXPECT_NE(std::find(names.begin(), names.end(), "org.freedesktop.DBus"), names.end());
  auto sorted = names.get<Args>();
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  EXPECT_EQ(names.get<Args>(), sorted);
  for (auto& n : names) EXPECT_NE(n.get<std::string>().front(), ':');

  auto ask = [&](const std::string& name) {
    return c.ok("dbus_call", {{"service", "org.freedesktop.DBus"},
                              {"path", "/org/freedesktop/DBus"},
                              {"method", "org.freedesktop.DBus.GetNameOwner"},
                              {"args", {"string:" + name}}});
  };
  auto owned = ask("org.tallowick.TestOwner");
  EXPECT_EQ(owned["success"], true);
  EXPECT_NE(owned["stdout"].get<std::string>().find("string \":"), std::string::npos) << owned;
  // A call that the bus answers with an error is still a successful command: the failure is in
  // success, exit_code and stderr. Only a refused name or a program that cannot be started becomes
  // a command error.
  auto unowned = ask("org.tallowick.Nobody");
  EXPECT_EQ(unowned["success"], false);
  EXPECT_EQ(unowned["exit_code"], 1);
  EXPECT_NE(unowned["stderr"].get<std::string>().find("NameHasNoOwner"), std::string::npos) << unowned;
  EXPECT_EQ(c.err("dbus_call", {{"service", "org.freedesktop.DBus"}, {"path", "--system"}, {"method", "m"}}),
            "Ungültiger D-Bus Pfad");
  owner->terminate(2s);
}
