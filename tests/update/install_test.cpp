// Download and swap against the test server: progress, the ".part" file,
// refusals before any request, the backup and the restart.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "../fixtures/german_locale.hpp"
#include "server.hpp"
#include "update/apply.hpp"
#include "update/download.hpp"

using namespace twtest;
namespace up = tw::update;

namespace {

// At 3004 bytes with the ELF magic in front, it passes the size and type checks of the swap; the
// content is otherwise filler.
const std::string kElf = std::string("\x7f" "ELF", 4) + std::string(3000, 'n');

// `publish` has to come before `download`: it runs the check that makes the pair of URL and digest
// known, and without that the download is refused.
class Install : public testing::Test {
 protected:
  // Cache and home lie in a temporary folder, so the tests do not write into the user's own.
  void SetUp() override {
    env.point_at(server);
    env.set("XDG_CACHE_HOME", (home.path / "cache").string());
    env.set("HOME", home.path.string());
  }
  // Publishes `bytes` under `name` in a signed manifest and runs the check.
  std::string publish(const std::string& name, const std::string& bytes) {
    server.put(name, bytes);
    server.put_manifest(manifest("20260502-2251", name, tw::sha256_hex(bytes)));
    EXPECT_TRUE(app.call("check_for_update").ok);
    return server.base() + name;
  }
  // The digest is JSON and not a string so that a test can also pass null.
  tw::Reply download(const std::string& url, tw::json sha) {
    return app.call("download_update", {{"downloadUrl", url}, {"expectedSha256", sha}});
  }
  // Events pile up over the whole test, so a test with two downloads has to remember the count
  // before the second.
  std::vector<tw::json> progress() const {
    std::vector<tw::json> out;
    for (auto& e : app.app->events())
      if (e.name == "update-progress") out.push_back(e.payload);
    return out;
  }
  fs::path cache() const { return home.path / "cache" / tw::kAppIdentifier; }

  UpdateServer server;
  Env env;
  App app;
  TempDir home{"update-home"};
};

}  // namespace

TEST_F(Install, DownloadStreamsWithProgress) {
  // 203004 bytes, enough for the body to arrive in several pieces and give at least three progress
  // events.
  const std::string bytes = kElf + std::string(200000, 'x');
  auto url = publish("Tallowick.AppImage", bytes);
  auto r = download(url, tw::json(tw::sha256_hex(bytes)));  // upper case below
  ASSERT_TRUE(r.ok) << r.value.dump();
  const fs::path file = cache() / "Tallowick.AppImage";
  EXPECT_EQ(r.value, file.string());
  EXPECT_EQ(read_file(file), bytes);
  // The download itself makes the file executable.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask, static_cast<fs::perms>(0755));
  EXPECT_FALSE(fs::exists(cache() / "Tallowick.AppImage.part"));
  auto p = progress();
  ASSERT_GE(p.size(), 3u);
  EXPECT_EQ(p.back().dump(), R"({"downloaded":)" + std::to_string(bytes.size()) + R"(,"total":)" +
                                 std::to_string(bytes.size()) + R"(,"percent":100.0})");
  // The last event is left out here because it was compared in full above; the earlier ones must
  // name the announced length and not run past it.
  for (size_t i = 0; i + 1 < p.size(); ++i) {
    EXPECT_EQ(p[i]["total"], bytes.size());
    EXPECT_LE(p[i]["downloaded"].get<uint64_t>(), bytes.size());
  }

  // Upper-case digest, and a body without announced length.
  server.rules(R"({"Tallowick.AppImage":{"no_length":true}})");
  std::string upper = tw::sha256_hex(bytes);
  // `std::toupper` is undefined for negative values other than EOF, which a plain `char` can hold,
  // hence the cast.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  size_t before = progress().size();
  ASSERT_TRUE(download(url, upper).ok);
  p = progress();
  // Without an announced length, total and percent stay 0 while data comes in. Only the closing
  // event gives the received size as the total, with 100 percent.
  for (size_t i = before; i + 1 < p.size(); ++i) {
    EXPECT_EQ(p[i]["total"], 0);
    EXPECT_EQ(p[i]["percent"], 0.0);
  }
  EXPECT_EQ(p.back()["total"], bytes.size());
  EXPECT_EQ(p.back()["percent"], 100.0);
}

// GTK sets the user's locale at start; de_DE writes 33,3 where C writes
// 33.3, and the progress must keep its fraction all the same.
TEST_F(Install, ProgressKeepsItsFractionUnderAGermanLocale) {
  twtest::GermanLocale german;
  ASSERT_TRUE(german.ok()) << german.error();
  // The percentage is a `float` and is printed with the digits a `float` needs: 33.333332. Widened
  // to `double` first, it would show a longer tail.
  EXPECT_EQ(up::to_json(up::UpdateProgress{1, 3, 100.0f / 3}).dump(),
            R"({"downloaded":1,"total":3,"percent":33.333332})");

  // A third of the file first, the rest after a pause: one progress event
  // stands at a third.
  const std::string bytes = kElf + std::string(6000 - kElf.size(), 'x');
  auto url = publish("T.AppImage", bytes);
  server.rules(R"({"T.AppImage":{"split":2000}})");
  // The file has 3004 + 2996 = 6000 bytes and the server pauses after 2000, so an event with 2000
  // / 6000 = 33.33 percent is due.
  ASSERT_TRUE(download(url, tw::sha256_hex(bytes)).ok);
  bool third = false;
  for (auto& e : progress()) {
    auto done = e["downloaded"].get<uint64_t>();
    // The tolerance allows for the rounding to `float`; a fraction lost to the decimal comma would
    // miss by about 0.33 at the pause.
    EXPECT_NEAR(e["percent"].get<double>(), 100.0 * static_cast<double>(done) / 6000, 1e-4) << e.dump();
    if (done == 2000) third = true;
  }
  EXPECT_TRUE(third) << tw::json(progress()).dump();
}

TEST_F(Install, WrongDigestLeavesNoFile) {
  auto url = publish("T.AppImage", kElf);
  // A manifest naming a wrong digest for the file: the download is refused after hashing.
  server.put_manifest(manifest("20260502-2251", "T.AppImage", std::string(64, '0')));
  // This check makes the wrong digest a known, signed pair. Without it the download would be
  // refused before any request, and the comparison after hashing would not be reached.
  ASSERT_TRUE(app.call("check_for_update").ok);
  auto r = download(url, std::string(64, '0'));
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value.get<std::string>(), "SHA256-Mismatch: erwartet " + std::string(64, '0') + ", berechnet " +
                                            tw::sha256_hex(kElf));
  EXPECT_FALSE(fs::exists(cache() / "T.AppImage"));
  EXPECT_FALSE(fs::exists(cache() / "T.AppImage.part"));

  server.rules(R"({"T.AppImage":{"status":404}})");
  // The pair from `publish` is still known although a later manifest named another digest, so this
  // download gets as far as the HTTP error.
  r = download(url, tw::sha256_hex(kElf));
  EXPECT_EQ(r.value.get<std::string>(), "Download-HTTP-Fehler: 404 Not Found");
  EXPECT_FALSE(fs::exists(cache() / "T.AppImage.part"));
}

TEST_F(Install, RefusedBeforeAnyRequest) {
  // Same owner and token as our server, so only the port tells the two apart.
  UpdateServer foreign(server.owner, server.token);
  auto url = publish("T.AppImage", kElf);
  const std::string sha = tw::sha256_hex(kElf);
  const std::string other_port = "https://127.0.0.1:" + std::to_string(foreign.port) +
                                 "/api/packages/alice/generic/tallowick/latest/T.AppImage";
  // Counted after `publish`, whose check made requests of its own.
  size_t before = server.requests().size();
  struct Case {
    std::string url;
    tw::json sha;
    std::string text;
  };
  // The rows go through the refusals: missing digest, then URL, then unknown pair. The last two
  // each have one half right, a known digest with another name and a known URL with another
  // digest, because both must come from the same manifest entry.
  for (auto& c : std::vector<Case>{
           {url, nullptr, "Update abgelehnt: SHA256-Prüfsumme fehlt"},
           {url, "", "Update abgelehnt: SHA256-Prüfsumme fehlt"},
           {other_port, sha, "Update-URL abgelehnt: " + other_port},
           {"http" + url.substr(5), sha, "Update-URL abgelehnt: http" + url.substr(5)},
           {server.base() + "../x", sha, "Update-URL abgelehnt: " + server.base() + "../x"},
           {server.base() + "sub/T.AppImage", sha, "Update-URL abgelehnt: " + server.base() + "sub/T.AppImage"},
           {server.base() + "Other.AppImage", sha,
            "Update abgelehnt: " + server.base() + "Other.AppImage stammt aus keinem signierten Manifest"},
           {url, std::string(64, 'f'), "Update abgelehnt: " + url + " stammt aus keinem signierten Manifest"},
       }) {
    auto r = download(c.url, c.sha);
    ASSERT_FALSE(r.ok) << c.url;
    EXPECT_EQ(r.value.get<std::string>(), c.text);
  }
  // Even a pair that is already known is refused once no key is configured.
  env.set("TALLOWICK_UPDATE_PUBLIC_KEY", std::nullopt);
  EXPECT_EQ(download(url, sha).value.get<std::string>().rfind("Update abgelehnt: kein öffentlicher Schlüssel", 0), 0u);
  EXPECT_EQ(server.requests().size(), before);
  EXPECT_TRUE(foreign.requests().empty());  // no Authorization ever reached the other host
  EXPECT_TRUE(progress().empty());
}

// Adds an old installation to the download fixture. `Install::SetUp` has to run first because it
// prepares the server, cache and home that `fetched` uses.
class Apply : public Install {
 protected:
  void SetUp() override {
    Install::SetUp();
    target = install_dir.path / "Tallowick.AppImage";
    write_file(target, "\x7f" "ELF old program");
    env.set("APPIMAGE", target.string());
    // The lock file names this process, as a running program's would, so that tests can see
    // whether the swap got as far as removing it.
    write_file(lock, std::to_string(::getpid()));
    options.lock_path = lock;
    // No waiting after the announcement, and the restart is only recorded, so the test process
    // lives on and can inspect the result.
    options.announce_wait = std::chrono::milliseconds(0);
    options.restart = [this](const fs::path& p) { restarted = p; };
  }
  std::string fetched(const std::string& name, const std::string& bytes) {
    auto url = publish(name, bytes);
    auto r = download(url, tw::sha256_hex(bytes));
    EXPECT_TRUE(r.ok) << r.value.dump();
    return r.value.get<std::string>();
  }
  // Only `CommandError` is turned into text; any other exception fails the test. The placeholder
  // makes an unexpected success visible in the comparison.
  std::string apply_error(const std::string& path) {
    try {
      up::apply_update(*app.app, path, options);
    } catch (const tw::CommandError& e) {
      return e.what();
    }
    return "<kein Fehler>";
  }

  TempDir install_dir{"update-install"};
  fs::path target;
  // `home` belongs to the base class and is therefore already constructed when this initializer
  // uses it.
  fs::path lock = home.path / "tallowick.lock";
  up::ApplyOptions options;
  std::optional<fs::path> restarted;
};

TEST_F(Apply, SwapsAndRestartsFromTheTarget) {
  auto path = fetched("Tallowick.AppImage", kElf);
  env.set("TALLOWICK_NIX_WRAPPER", "1");  // APPIMAGE still wins
  up::apply_update(*app.app, path, options);
  EXPECT_EQ(read_file(target), kElf);
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::mask, static_cast<fs::perms>(0755));
  EXPECT_FALSE(fs::exists(up::backup_path(target)));
  EXPECT_FALSE(fs::exists(path));  // the cache file went after success
  EXPECT_FALSE(fs::exists(lock));
  // The restart must name the installed file; the cache file is gone by then.
  EXPECT_EQ(restarted, target);
  EXPECT_EQ(app.event_names("update-preparing").size(), 1u);
  std::vector<fs::path> left;
  // The folder may hold nothing but the target, neither a backup nor a temporary copy.
  for (auto& e : fs::directory_iterator(install_dir.path)) left.push_back(e.path());
  EXPECT_EQ(left, std::vector<fs::path>{target});
  // The same file once more: it was installed, so it is no longer known.
  EXPECT_EQ(apply_error(path).rfind("Update-Datei nicht zugreifbar", 0), 0u);
}

TEST_F(Apply, TargetOnAnotherFileSystem) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  TempDir shm_home{"unused"};
  // `/dev/shm` is normally a file system of its own, and a rename cannot cross file systems. The
  // new file must therefore be copied next to the target first.
  fs::path dir = fs::path("/dev/shm") / ("tw-update-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  target = dir / "Tallowick.AppImage";
  write_file(target, "\x7f" "ELF old");
  env.set("APPIMAGE", target.string());
  auto path = fetched("Tallowick.AppImage", kElf);
  up::apply_update(*app.app, path, options);
  EXPECT_EQ(read_file(target), kElf);
  EXPECT_EQ(restarted, target);
  fs::remove_all(dir);
}

TEST_F(Apply, RefusedFilesLeaveTheInstallation) {
  const std::string old = read_file(target);
  TempDir loose{"loose"};
  write_file(loose.path / "x.AppImage", kElf);
  // 10 + 90 = 100 bytes, so the size check lets it through and the magic decides; 23 21 2F 62 are
  // the bytes of "#!/b".
  write_file(loose.path / "script", "#!/bin/sh\n" + std::string(90, '#'));
  fs::create_directories(loose.path / "dir");
  // The content would pass, but the file was not downloaded in this session. The script below gets
  // the ELF message instead, so the file's own checks come before that question.
  EXPECT_EQ(apply_error((loose.path / "x.AppImage").string()),
            "Update abgelehnt: " + (loose.path / "x.AppImage").string() +
                " wurde in dieser Sitzung nicht heruntergeladen und geprüft");
  EXPECT_EQ(apply_error((loose.path / "script").string()),
            "Update-Datei ist kein ausfuehrbares ELF-Binary (Magic: 23 21 2F 62). Bestehende Installation unveraendert.");
  EXPECT_EQ(apply_error((loose.path / "dir").string()),
            "Update-Datei ist keine regulaere Datei — Abbruch, bestehende Installation unveraendert.");
  EXPECT_EQ(apply_error((loose.path / "none").string()).rfind("Update-Datei nicht zugreifbar: ", 0), 0u);
  // This one is properly downloaded and verified, and still refused for its 3 bytes.
  EXPECT_EQ(apply_error(fetched("tiny", "abc")),
            "Update-Datei ist zu klein (3 Bytes) — vermutlich abgebrochener Download. Bestehende Installation unveraendert.");

  EXPECT_TRUE(fs::exists(lock));  // these refusals all came before the lock file's removal

  // Changed after the download: found by hashing the copy just before the swap.
  auto path = fetched("Tallowick.AppImage", kElf);
  write_file(path, kElf + "!");
  EXPECT_EQ(apply_error(path), "Update-Datei wurde seit dem Download verändert — bestehende Installation unveraendert.");

  env.set("APPIMAGE", std::nullopt);
  env.set("TALLOWICK_NIX_WRAPPER", "1");
  // `path` was just refused as changed, yet the answer is now about the kind of build, so that is
  // settled before the hashing. The wrapper variable alone is not enough without `APPIMAGE`.
  EXPECT_EQ(apply_error(path),
            "Update nur für AppImage- oder Nix-Wrapper-Builds verfügbar.\nFür Dev-Builds: `git pull` und manuell neu "
            "bauen.\nFür Nix-System: `tallowick-install` nach dem Build ausführen.");
  EXPECT_EQ(read_file(target), old);
  EXPECT_FALSE(restarted);
  std::vector<fs::path> left;
  for (auto& e : fs::directory_iterator(install_dir.path)) left.push_back(e.path());
  EXPECT_EQ(left, std::vector<fs::path>{target});
}

TEST_F(Apply, FailedInstallRestoresOrSaysWhere) {
  const std::string old = read_file(target);
  auto path = fetched("Tallowick.AppImage", kElf);
  // The new file cannot take the target's place: a folder appears there.
  options.before_install = [&] { fs::create_directories(target / "busy"); };
  // The hook runs once the old program has been moved to the backup. A file cannot be renamed over
  // a folder, so both the install and the restore fail, and the message has to say where the old
  // program lies.
  std::string text = apply_error(path);
  const fs::path backup = up::backup_path(target);
  EXPECT_EQ(text.rfind("Update-Installation fehlgeschlagen (AppImage): ", 0), 0u) << text;
  EXPECT_NE(text.find(" — Wiederherstellung fehlgeschlagen, altes Programm unter " + backup.string()),
            std::string::npos)
      << text;
  // The backup is now the only copy of the old program, so it must survive the failed restore.
  EXPECT_EQ(read_file(backup), old);
  EXPECT_FALSE(restarted);

  // The new file vanishes before its rename: the backup comes back.
  fs::remove_all(target);
  // Puts the installation back by hand so that the second half starts from a normal state.
  fs::rename(backup, target);
  auto again = fetched("Tallowick.AppImage", kElf);
  options.before_install = [&] {
    // The new file waits beside the target under a hidden name with this beginning. Removing it
    // makes the rename fail while the target's place stays free, so the backup can return.
    for (auto& e : fs::directory_iterator(install_dir.path))
      if (e.path().filename().string().rfind(".Tallowick.AppImage.update-", 0) == 0) fs::remove(e.path());
  };
  text = apply_error(again);
  EXPECT_EQ(text.rfind("Update-Installation fehlgeschlagen (AppImage): ", 0), 0u) << text;
  // Compares the end of the message; both sizes count bytes, so the dash's several UTF-8 bytes do
  // no harm.
  EXPECT_EQ(text.substr(text.size() - std::string("— Backup wiederhergestellt.").size()), "— Backup wiederhergestellt.");
  EXPECT_EQ(read_file(target), old);
}
