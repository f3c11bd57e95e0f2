// The update check: version rule, manifest, reason phrases, URL acceptance
// and signatures as tables; then every check case against the test server.
#include <gtest/gtest.h>

#include "server.hpp"
#include "update/check.hpp"
#include "update/config.hpp"
#include "update/http.hpp"
#include "update/signature.hpp"
#include "update/trust.hpp"

using namespace twtest;
namespace up = tw::update;

namespace {
// This program plays a test twin: it may trust the test CA.
const bool marked = (tw::mark_test_program(), true);
}  // namespace

// The accepted values fit a character-by-character comparison with the running version
// 20260502-2250, not a numeric or calendar one. "9" counts as newer because its first character is
// above '2', and "20260502-2250-1" because it goes on after an equal beginning.
TEST(UpdateRules, VersionRule) {
  for (const char* v : {"20260502-2251", "20260502-2250-1", "9", "20270101-0000"})
    EXPECT_TRUE(up::version_is_newer(v)) << v;
  // "20260502-225" is only a beginning of the running version and so sorts below it, and the equal
  // version is not newer either. "v20260502-2251" and the one with a trailing blank would both
  // sort above it, so these must be refused for their characters, not for their order.
  for (const char* v : {"20260502-225", "20260502-2249", "20260502-2250", "2026.05.02", "v20260502-2251", "",
                        "20260502-2251 "})
    EXPECT_FALSE(up::version_is_newer(v)) << v;
}

// An optional field given as null counts as absent, and an unknown key such as `extra` is skipped
// together with its nested value.
TEST(UpdateRules, ManifestDecoding) {
  auto m = up::decode_manifest(
      R"({"version":"1","filename":"a","sha256":"b","notes":null,"extra":[1,{"x":2}],"bundle_filename":"c"})");
  EXPECT_EQ(m.version, "1");
  EXPECT_FALSE(m.notes);
  EXPECT_EQ(m.bundle_filename, std::optional<std::string>("c"));
  struct Bad {
    const char* text;
    const char* reason;
  };
  // The reason is searched for inside the message, so the text around it may change. The second
  // row has all required fields and still fails, because a repeated key is refused instead of one
  // value silently winning. The last two rows keep a cut-off text apart from a stray character.
  for (auto [text, reason] : std::initializer_list<Bad>{
           {R"({"version":"1","filename":"a"})", "Pflichtfeld `sha256` fehlt"},
           {R"({"version":"1","filename":"a","sha256":"b","version":"2"})", "Schlüssel `version` doppelt"},
           {R"({"version":1,"filename":"a","sha256":"b"})", "Feld `version` ist kein Text"},
           {R"({"version":"1","filename":"a","sha256":"b","notes":5})", "Feld `notes` ist kein Text"},
           {R"(["version"])", "kein JSON-Objekt"},
           {R"({"version":"1",)", "JSON endet unerwartet"},
           {R"({"version":"1"x})", "Syntaxfehler"},
       }) {
    try {
      up::decode_manifest(text);
      ADD_FAILURE() << text;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << text << " → " << e.what();
    }
  }
  // The brackets balance, 600 deep, under a key the decoder does not know. Such nesting has to end
  // in an ordinary exception and must not use up the stack.
  EXPECT_THROW(up::decode_manifest("{\"a\":" + std::string(600, '[') + std::string(600, ']') + "}"), std::runtime_error);
}

TEST(UpdateRules, ReasonPhrases) {
  EXPECT_EQ(up::status_text(401), "401 Unauthorized");
  EXPECT_EQ(up::status_text(404), "404 Not Found");
  EXPECT_EQ(up::status_text(302), "302 Found");
  EXPECT_EQ(up::status_text(503), "503 Service Unavailable");
  // A code without a known phrase keeps its number and gets a placeholder; the failure texts of
  // the check below contain these same strings.
  EXPECT_EQ(up::status_text(599), "599 <unknown status code>");
}

TEST(UpdateRules, UrlAcceptance) {
  up::UpdateServerConfig c{"pkg.example:8443", "alice", "t"};
  const std::string base = "https://pkg.example:8443/api/packages/alice/generic/tallowick/latest/";
  EXPECT_EQ(up::accepted_file_name(c, base + "Tallowick.AppImage"), std::optional<std::string>("Tallowick.AppImage"));
  // A query is not split off: everything after the base is returned as the name.
  EXPECT_EQ(up::accepted_file_name(c, base + "a.bin?x=1"), std::optional<std::string>("a.bin?x=1"));
  // The first six add an unusable name to a correct base: empty, a dot name, a separator or a
  // control character. Each of the others differs from the base in one part: scheme, port, absent
  // port, owner, package, or a host that merely begins with the right text.
  for (const std::string& url : std::vector<std::string>{base, base + ".", base + "..", base + "a/b", base + "a\\b", base + "a\nb",
        "http://pkg.example:8443/api/packages/alice/generic/tallowick/latest/a",
        "https://pkg.example:8444/api/packages/alice/generic/tallowick/latest/a",
        "https://pkg.example/api/packages/alice/generic/tallowick/latest/a",
        "https://pkg.example:8443/api/packages/bob/generic/tallowick/latest/a",
        "https://pkg.example:8443/api/packages/alice/generic/other/latest/a",
        "https://pkg.example:8443.evil/api/packages/alice/generic/tallowick/latest/a"})
    EXPECT_FALSE(up::accepted_file_name(c, url)) << url;
  // With an empty host this URL matches the base built from the configuration exactly, so a
  // comparison of beginnings alone would accept it. The empty host needs its own refusal.
  EXPECT_FALSE(up::accepted_file_name(up::UpdateServerConfig{"", "alice", "t"},
                                      "https:///api/packages/alice/generic/tallowick/latest/a"));
}

TEST(UpdateRules, Signature) {
  auto& key = SigningKey::get();
  TempDir d{"sig"};
  const std::string text = R"({"version":"1"})";
  key.sign_into(d.path / "m.json", text);
  std::string sig = read_file(d.path / "m.json.sig");
  std::string raw;
  // The key is passed on as decoded bytes while the signature stays Base64 text. Without the
  // decoded key none of the checks below would mean anything, hence ASSERT.
  ASSERT_TRUE(tw::base64_decode(key.public_b64, raw));
  EXPECT_FALSE(up::signature_problem(text, sig, raw));
  EXPECT_FALSE(up::signature_problem(text, "  \n" + sig + " \n\n", raw));  // blanks around it
  EXPECT_TRUE(up::signature_problem(text + " ", sig, raw));                   // other bytes
  EXPECT_TRUE(up::signature_problem(text, "kein base64!", raw));
  // This value and the next are valid Base64, of 64 and 4 bytes, so the refusal has to come after
  // decoding.
  EXPECT_TRUE(up::signature_problem(text, tw::base64_encode(std::string(64, 'x')), raw));
  EXPECT_TRUE(up::signature_problem(text, tw::base64_encode("kurz"), raw));
  std::string other = raw;
  // One flipped bit makes it a different key, which must not accept the otherwise correct
  // signature.
  other[0] ^= 1;
  EXPECT_TRUE(up::signature_problem(text, sig, other));
}

class UpdateCheck : public testing::Test {
 protected:
  void SetUp() override { env.point_at(server); }
  // A check that cannot reach or verify the manifest still replies ok and puts the reason into
  // `release_notes`; only tests that expect a failed command call the app directly.
  tw::json check() {
    auto r = app.call("check_for_update");
    EXPECT_TRUE(r.ok) << r.value.dump();
    return r.value;
  }
  // Each call runs a whole new check, requests included, so changed variables and server rules
  // take effect at the next call.
  std::string notes() { return check().value("release_notes", std::string("<null>")); }
  UpdateServer server;
  Env env;
  App app;
};

TEST_F(UpdateCheck, SignedNewerManifest) {
  // The last argument is spliced into the manifest as raw JSON, hence its leading comma. The
  // unknown key `x` must not disturb the check.
  server.put_manifest(manifest("20260502-2251", "Tallowick.AppImage", "ab12", R"(,"notes":"Neu:\n- A","x":1)"));
  auto r = check();
  // Parsing and dumping the expected text removes its line breaks, so the comparison covers every
  // field, including those that must be present as null.
  EXPECT_EQ(r.dump(), tw::json::parse(R"({"available":true,"current_version":"20260502-2250",
    "latest_version":"20260502-2251","release_notes":"Neu:\n- A","download_url":")" +
                                      server.base() + R"(Tallowick.AppImage","download_size":null,"sha256":"ab12",
    "bundle_url":null,"bundle_sha256":null})")
                          .dump());
  auto reqs = server.requests();
  // One request for the manifest, then one for its signature; ASSERT protects the indexing below.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1]["path"], "/api/packages/alice/generic/tallowick/latest/update.json.sig");
  EXPECT_EQ(reqs[0]["authorization"], "Basic " + tw::base64_encode("alice:" + server.token));
  // A successful check remembers the pair of URL and digest, which a later download depends on.
  // The lookup ignores the case of the digest: the manifest said "ab12".
  EXPECT_TRUE(up::signed_pair_known(server.base() + "Tallowick.AppImage", "AB12"));
}

TEST_F(UpdateCheck, SameVersionStillNamesTheFile) {
  server.put_manifest(manifest("20260502-2250", "T.AppImage", "cd", R"(,"bundle_filename":"b.tgz","bundle_sha256":"ef")"));
  auto r = check();
  // An equal version is not newer, yet URL and digest are filled in, so a caller must go by
  // `available` and not by a null URL.
  EXPECT_FALSE(r["available"].get<bool>());
  EXPECT_EQ(r["download_url"], server.base() + "T.AppImage");
  EXPECT_EQ(r["sha256"], "cd");
  EXPECT_TRUE(r["bundle_url"].is_null());  // standard mode ignores the bundle
  EXPECT_TRUE(r["download_size"].is_null());
}

TEST_F(UpdateCheck, FailuresAreAnswers) {
  server.put_manifest(manifest("20260502-2251", "T", "cd"));
  // An empty token counts as not configured. The server answers 401 here and for the wrong token
  // alike; only the end of the text tells the two apart.
  env.set("TALLOWICK_UPDATE_TOKEN", "");
  EXPECT_EQ(notes(), "Update-Check fehlgeschlagen (HTTP 401 Unauthorized). Token konfiguriert: false");
  env.set("TALLOWICK_UPDATE_TOKEN", "falsch");
  EXPECT_EQ(notes(), "Update-Check fehlgeschlagen (HTTP 401 Unauthorized). Token konfiguriert: true");
  env.set("TALLOWICK_UPDATE_TOKEN", server.token);

  // The redirect is reported, not followed; following it to port 1 would end in a network error
  // instead of "302 Found".
  server.rules(R"({"update.json":{"redirect":"https://127.0.0.1:1/x"}})");
  EXPECT_EQ(notes(), "Update-Check fehlgeschlagen (HTTP 302 Found). Token konfiguriert: true");
  server.rules(R"({"update.json":{"status":599}})");
  EXPECT_EQ(notes(), "Update-Check fehlgeschlagen (HTTP 599 <unknown status code>). Token konfiguriert: true");
  server.rules("{}");

  // The signature: missing, wrong, or no key at all (then nothing is asked).
  server.rules(R"({"update.json.sig":{"status":404}})");
  // `rfind(text, 0) == 0` asks whether the string begins with `text`; the rest of the message is
  // left open.
  EXPECT_EQ(notes().rfind("Update-Check fehlgeschlagen (Signatur): update.json.sig nicht abrufbar (HTTP 404", 0), 0u);
  server.rules("{}");
  // Writing the file directly leaves the old signature beside it, so the signature for
  // 20260502-2251 now meets a manifest for 20260502-2252.
  write_file(server.dir.path / "files" / "update.json", manifest("20260502-2252", "T", "cd"));
  EXPECT_EQ(notes(), "Update-Check fehlgeschlagen (Signatur): Signatur passt nicht zum Manifest");
  // This pair stood in manifests served several times above, but no check got as far as a valid
  // signature, so it was never remembered.
  EXPECT_FALSE(up::signed_pair_known(server.base() + "T", "cd"));
  size_t before = server.requests().size();
  env.set("TALLOWICK_UPDATE_PUBLIC_KEY", std::nullopt);
  EXPECT_EQ(notes().rfind("Update-Check fehlgeschlagen (Signatur): kein öffentlicher Schlüssel", 0), 0u);
  EXPECT_EQ(server.requests().size(), before);
  // The key has to be back before the network cases, or the missing key would be reported first.
  env.set("TALLOWICK_UPDATE_PUBLIC_KEY", SigningKey::get().public_b64);

  env.set("TALLOWICK_UPDATE_HOST", "127.0.0.1:1");
  EXPECT_EQ(notes().rfind("Update-Check fehlgeschlagen (Netzwerk): ", 0), 0u);
  env.set("TALLOWICK_UPDATE_HOST", "");
  auto r = check();
  EXPECT_EQ(r["release_notes"].get<std::string>().rfind("Update-Check fehlgeschlagen (Netzwerk): ", 0), 0u);
  for (auto k : {"latest_version", "download_url", "sha256", "bundle_url", "bundle_sha256"})
    EXPECT_TRUE(r[k].is_null()) << k;
}

TEST_F(UpdateCheck, UnreadableManifestFailsTheCommand) {
  for (bool nix : {false, true}) {
    env.set("TALLOWICK_NIX_WRAPPER", nix ? std::optional<std::string>("1") : std::nullopt);
    // `binary_sha256` does not stand in for `sha256`: the required fields are the same in both
    // modes. Unlike a network or signature failure, an undecodable manifest fails the command
    // itself.
    server.put_manifest(R"({"version":"20260502-2251","filename":"T","binary_filename":"B","binary_sha256":"x"})");
    auto r = app.call("check_for_update");
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value.get<std::string>(), "Manifest-JSON-Fehler: Pflichtfeld `sha256` fehlt");
  }
}

TEST_F(UpdateCheck, NixWrapperMode) {
  const std::string full = R"(,"binary_filename":"tallowick-bin","binary_sha256":"b1","bundle_filename":"bundle.tar.gz","bundle_sha256":"c1")";
  // Only exactly "1" is the Nix-wrapper mode.
  for (const char* v : {"true", "01", "1 ", ""}) {
    env.set("TALLOWICK_NIX_WRAPPER", v);
    server.put_manifest(manifest("20260502-2251", "T.AppImage", "a1", full));
    EXPECT_EQ(check()["download_url"], server.base() + "T.AppImage") << v;
  }
  env.set("TALLOWICK_NIX_WRAPPER", "1");
  auto r = check();
  EXPECT_TRUE(r["available"].get<bool>());
  // In this mode the binary's name and digest replace those of the AppImage, and the bundle is
  // passed on and remembered as a second pair.
  EXPECT_EQ(r["download_url"], server.base() + "tallowick-bin");
  EXPECT_EQ(r["sha256"], "b1");
  EXPECT_EQ(r["bundle_url"], server.base() + "bundle.tar.gz");
  EXPECT_EQ(r["bundle_sha256"], "c1");
  EXPECT_TRUE(up::signed_pair_known(server.base() + "bundle.tar.gz", "c1"));

  // A bundle name without its digest drops both bundle fields, but the update itself stays
  // available.
  server.put_manifest(manifest("20260502-2251", "T", "a1", R"(,"binary_filename":"b","binary_sha256":"b1","bundle_filename":"x.tgz")"));
  r = check();
  EXPECT_TRUE(r["available"].get<bool>());
  EXPECT_TRUE(r["bundle_url"].is_null());
  EXPECT_TRUE(r["bundle_sha256"].is_null());

  // A binary without a digest counts as no binary. The answer is then the same for a newer and an
  // equal version: not available, no URL, but still the manifest's version.
  for (const char* version : {"20260502-2251", "20260502-2250"}) {
    server.put_manifest(manifest(version, "T", "a1", R"(,"binary_filename":"b")"));
    r = check();
    EXPECT_FALSE(r["available"].get<bool>());
    EXPECT_EQ(r["latest_version"], version);
    EXPECT_EQ(r["release_notes"],
              "Update vorhanden, aber das Manifest enthält kein Binary für den Nix-Wrapper-Modus. Bitte manuell neu bauen.");
    EXPECT_TRUE(r["download_url"].is_null());
  }
}
