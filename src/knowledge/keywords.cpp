/*
 * Reduces a message to an ordered list of lower-case search terms and works out which project it
 * is about. The text is lowered once, and the tables and word splitter then work on that copy.
 * Terms are added from the most to the least specific source: project, expansion rules, technical
 * terms, word pairs, single words. push_unique keeps the first position of a repeated term, and
 * the final cut to kMaxKeywords removes from the end, so the order of the steps is also their
 * priority. The overloads without a project table use the one from site_data().
 */
#include "knowledge/keywords.hpp"

#include <algorithm>
#include <unordered_set>

#include "common/console.hpp"
#include "common/unicode.hpp"

namespace tw::knowledge {

namespace {

// Stems are compared with lowered text and must be lower-case themselves. A rule without stems
// would fire on every text, and a double blank in words would yield an empty keyword.
struct ExpansionRule {
  std::vector<std::string_view> stems;  // all must occur
  std::string_view words;               // separated by blanks
};

// Each rule fires when all its stems occur anywhere in the lower-cased text.
const std::vector<ExpansionRule> kExpansionRules = {
    {{"scroll"}, "scroll auto-scroll sticky"},
    {{"nachrichten", "reihenfolge"}, "message sort chronological timestamp"},
    {{"nachrichten", "falsch"}, "message order sort"},
    {{"nachrichten", "sortier"}, "message sort chronological"},
    {{"chronolog"}, "chronological sort timestamp order"},
    {{"button", "klick"}, "click event handler button"},
    {{"button", "tut"}, "click event handler disabled"},
    {{"lädt", "langsam"}, "performance loading speed"},
    {{"seite", "langsam"}, "performance loading speed"},
    {{"anzeig", "falsch"}, "display render bug"},
    {{"layout", "kaputt"}, "layout css broken"},
    {{"responsiv"}, "responsive mobile layout breakpoint"},
    {{"dark", "mode"}, "theme dark mode css"},
    {{"theme", "farb"}, "theme css color variable"},
    {{"css", "variab"}, "css variable custom property"},
    {{"modal", "dialog"}, "modal dialog popup"},
    {{"tastatur", "shortcut"}, "keyboard shortcut hotkey"},
    {{"font", "schrift"}, "font size typography"},
    {{"chat", "scroll"}, "chat scroll auto-scroll message"},
    {{"streaming"}, "streaming token event bridge"},
    {{"session", "wechsel"}, "session switch load reset"},
    {{"session", "laden"}, "session load messages restore"},
    {{"hints"}, "knowledge hints kb search"},
    {{"wissens"}, "knowledge kb search hint"},
    {{"context", "window"}, "context window token limit compact"},
    {{"token", "limit"}, "context window token limit"},
    {{"bridge", "connect"}, "bridge socket connection"},
    {{"bridge", "crash"}, "bridge error crash restart"},
    {{"socket"}, "unix socket bridge connection"},
    {{"epipe"}, "epipe broken pipe bridge"},
    {{"timeout"}, "timeout connection async"},
    {{"datenbank", "fehler"}, "database error query sql"},
    {{"sql", "fehler"}, "sql error query syntax"},
    {{"migration"}, "database migration schema alter"},
    {{"tabelle", "anleg"}, "database table create schema"},
    {{"spalte", "hinzufüg"}, "database column alter add"},
    {{"build", "fehler"}, "build error compile"},
    {{"appimage"}, "appimage build linux package"},
    {{"pipeline"}, "ci cd pipeline forgejo workflow"},
    {{"deploy"}, "deploy production release"},
    {{"container"}, "docker container"},
    {{"rechnung"}, "invoice facture dolibarr"},
    {{"angebot"}, "proposal propal dolibarr"},
    {{"lieferant"}, "supplier fournisseur dolibarr"},
    {{"artikel", "produkt"}, "product article dolibarr"},
    {{"lager", "bestand"}, "stock warehouse inventory"},
    {{"modul", "aktivier"}, "module activate enable dolibarr"},
    {{"berecht"}, "permission rights dolibarr"},
    {{"hook", "trigger"}, "hook trigger dolibarr event"},
    {{"pdf", "generat"}, "pdf generation template dolibarr"},
    {{"extrafield"}, "extrafield custom field dolibarr"},
    {{"cors"}, "cors origin header access-control"},
    {{"ssl", "zertifikat"}, "ssl tls certificate https"},
    {{"proxy"}, "proxy reverse nginx forward"},
    {{"port", "blockiert"}, "port blocked firewall"},
    {{"dns"}, "dns domain nameserver"},
    {{"fehler", "log"}, "error log debug trace"},
    {{"crash"}, "crash error panic segfault"},
    {{"speicher", "voll"}, "memory leak oom"},
    {{"hängt"}, "hang freeze deadlock"},
    {{"endlos"}, "infinite loop recursion"},
    {{"leer", "seite"}, "blank page empty render"},
    {{"weiß", "seite"}, "blank page white screen error"},
    {{"404"}, "not found 404 route missing"},
    {{"500"}, "server error 500 internal"},
    {{"permiss"}, "permission denied access rights"},
};

// Searched as substrings of the lowered text, so "github" also yields "git". The table order is
// the order in which hits enter the keyword list.
const std::vector<std::string_view> kTechTerms = {
    "mysql",    "mariadb",       "sqlite",     "postgres",  "docker",        "podman",
    "portainer", "tauri",        "svelte",     "sveltekit", "vite",          "typescript",
    "rust",     "cargo",         "tokio",      "nixos",     "nix-shell",     "forgejo",
    "gitea",    "git",           "claude-bridge", "tallowick", "wissensbasis", "knowledge",
    "webhook",  "api",           "cors",       "jwt",       "sse",           "websocket",
    "appimage", "dpkg",          "rpm",        "pwa",       "service-worker", "capacitor",
    "nginx",    "apache",        "caddy",      "ollama",    "whisper",       "piper",
    "dolibarr", "extrafield",    "hook",       "n8n",       "home-assistant", "shelly",
    "fints",    "hbci",          "sepa",       "paneforge", "resizeobserver", "intersectionobserver",
    "fulltext", "fts5",
};

// Compared with whole lowered words, so entries must be lower-case and "check-in" is not caught by
// "check". The list applies to words split from the text, not to those that rules or technical
// terms add.
const std::unordered_set<std::string_view> kStopWords = {
    "der", "die", "das", "den", "dem", "des", "ein", "eine", "einer", "einem", "einen", "und", "oder", "aber",
    "doch", "noch", "auch", "nur", "schon", "mal", "dann", "ist", "sind", "war", "hat", "haben", "wird",
    "werden", "kann", "können", "soll", "muss", "müssen", "darf", "will", "wollen", "möchte", "würde",
    "sollte", "ich", "du", "er", "sie", "es", "wir", "ihr", "mein", "dein", "sein", "mit", "für", "auf", "von",
    "aus", "bei", "nach", "über", "unter", "vor", "wie", "was", "wer", "wo", "wann", "warum", "wieso",
    "weshalb", "nicht", "kein", "keine", "keinen", "keinem", "this", "that", "the", "and", "for", "with",
    "from", "into", "bitte", "danke", "okay", "alles", "nächste", "mach", "zeig", "gib", "mir", "dir", "uns",
    "hier", "dort", "jetzt", "gerade", "einfach", "phase", "feature", "erstelle", "implementiere", "baue",
    "hast", "hatte", "hätte", "wäre", "gibt", "geht", "ging", "gehen", "könntest", "könnten", "sollten",
    "müssten", "dürfen", "immer", "wieder", "eigentlich", "wirklich", "halt", "eben", "also", "dabei",
    "dafür", "dagegen", "daran", "darauf", "daraus", "davon", "dazu", "deshalb", "deswegen", "trotzdem",
    "außerdem", "irgendwie", "irgendwas", "irgendwann", "vielleicht", "ziemlich", "schau", "guck", "check",
    "prüf", "teste", "versuch", "sollen", "gleich", "erstmal", "nochmal", "bleibt", "bleiben", "blieb",
    "kommt", "kommen", "kam", "macht", "machen", "steht", "stehen", "stand", "liegt", "liegen", "lag",
    "nimmt", "nehmen", "sieht", "sehen", "sah", "findet", "finden", "fand", "brauche", "braucht", "offen",
    "öffnet", "öffnen", "geöffnet", "geschlossen", "schließen", "schließt", "rechts", "links", "oben",
    "unten", "vorne", "hinten", "neue", "neuer", "neues", "neuem", "neuen", "alte", "alter", "altes",
    "ganze", "ganzen", "ganzer", "ganzes", "selbe", "selben", "selber", "selbes", "gleiche", "gleichen",
    "gleicher", "gleiches", "andere", "anderen", "anderer", "kaputt", "richtig", "fertig", "bereit", "leer",
    "wenn", "weil", "damit", "dass", "sobald",
};

// An empty needle is found in any text, so the tables must not contain one.
bool occurs(std::string_view lower, std::string_view needle) { return lower.find(needle) != std::string_view::npos; }

// Expects text that is already lowered. Table phrases take precedence over the path fallback, and
// the first matching row wins, so overlapping phrases are decided by the order of the rows. The
// name is returned as spelled in the table.
std::optional<std::string> detect_in_lower(std::string_view lower, const std::vector<ProjectRow>& rows) {
  for (auto& row : rows)
    for (auto& phrase : row.phrases)
      if (occurs(lower, phrase)) return row.name;
  static constexpr std::string_view kMarker = "projekte/";
  // Looks at the first marker only. The folder name needs a closing slash: "projekte/mein
  // shop/src" gives "mein-shop", while "projekte/shop" at the end of a text gives none.
  auto at = lower.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = lower.substr(at + kMarker.size());
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string segment(rest.substr(0, slash));
  std::replace(segment.begin(), segment.end(), ' ', '-');
  // Folder names of one or two bytes, and the empty one from "projekte//", do not count as a
  // project.
  if (segment.size() <= 2) return std::nullopt;
  return segment;
}

// The pieces between characters that are neither alphanumeric nor "_" nor "-".
std::vector<std::string_view> split_words(std::string_view lower) {
  // The pieces are views into the argument, so the string behind it must outlive the result.
  std::vector<std::string_view> out;
  // Byte offset where the current word began, valid while in_word is true. "fix npm-run, jetzt"
  // splits into "fix", "npm-run" and "jetzt".
  size_t start = 0;
  bool in_word = false;
  unicode::for_each_char(lower, [&](char32_t c, size_t off, size_t) {
    bool word_char = c == '_' || c == '-' || unicode::is_alphanumeric(c);
    if (word_char && !in_word) {
      start = off;
      in_word = true;
    } else if (!word_char && in_word) {
      // The offset is that of the separator, so the piece ends just before it. Further separators
      // in a row add nothing because in_word is already false.
      out.push_back(lower.substr(start, off - start));
      in_word = false;
    }
  });
  // A word that runs to the end of the text has no separator to close it and is added here.
  if (in_word) out.push_back(lower.substr(start));
  return out;
}

// One non-numeric character is enough for false: "2024" is numeric, "fts5" is not. An empty view
// gives true.
bool numeric_only(std::string_view w) {
  bool all = true;
  unicode::for_each_char(w, [&](char32_t c, size_t, size_t) {
    if (!unicode::is_numeric(c)) all = false;
  });
  return all;
}

}  // namespace

// A linear search that preserves insertion order, on which the final cut in extract_keywords
// relies.
void push_unique(std::vector<std::string>& list, std::string_view word) {
  if (std::find(list.begin(), list.end(), word) == list.end()) list.emplace_back(word);
}

// Accepts text in any case; the phrases in the rows must be lower-case to match.
std::optional<std::string> detect_project(std::string_view text, const std::vector<ProjectRow>& rows) {
  return detect_in_lower(unicode::to_lower(text), rows);
}

std::optional<std::string> detect_project(std::string_view text) { return detect_project(text, site_data().projects); }

// Shows at most max items without marking that more exist; an empty list gives "[]". Quotes inside
// an item are not escaped, so the result suits log lines rather than parsing.
std::string debug_list(const std::vector<std::string>& items, size_t max) {
  std::string out = "[";
  for (size_t i = 0; i < items.size() && i < max; ++i) {
    if (i) out += ", ";
    out += '"';
    out += items[i];
    out += '"';
  }
  return out + "]";
}

std::vector<std::string> extract_keywords(std::string_view text, const std::vector<ProjectRow>& rows) {
  // Must stay alive and unchanged until the end of the function, since the words collected below
  // are views into it.
  std::string lower = unicode::to_lower(text);
  std::vector<std::string> kw;
  // Added first so that the cut at the end does not reach it. Works on the lowered copy directly,
  // which spares the second lowering detect_project would do.
  if (auto p = detect_in_lower(lower, rows)) push_unique(kw, *p);

  // All matching rules contribute, in table order. "Nachrichten falsch sortiert" fires two of
  // them, "message order sort" and "message sort chronological", which together give message,
  // order, sort, chronological.
  for (auto& rule : kExpansionRules) {
    if (!std::all_of(rule.stems.begin(), rule.stems.end(), [&](auto s) { return occurs(lower, s); })) continue;
    std::string_view w = rule.words;
    while (!w.empty()) {
      auto sp = w.find(' ');
      // For the last word sp is npos, and substr then takes the whole rest, so the word is added
      // before the loop breaks.
      push_unique(kw, w.substr(0, sp));
      if (sp == std::string_view::npos) break;
      w.remove_prefix(sp + 1);
    }
  }

  for (auto term : kTechTerms)
    if (occurs(lower, term)) push_unique(kw, term);

  // Words left after stop words, pure numbers and single bytes are gone. A number can still become
  // a keyword through a rule, as "404" does.
  std::vector<std::string_view> words;
  for (auto w : split_words(lower))
    if (w.size() >= 2 && !kStopWords.count(w) && !numeric_only(w)) words.push_back(w);

  // Neighbours are judged after filtering, so "docker und netzwerk" yields the pair "docker
  // netzwerk". Both words need at least 4 bytes. A short word that is not a stop word stays in the
  // list and separates its neighbours: "docker ui netzwerk" gives no pair.
  for (size_t i = 1; i < words.size(); ++i)
    if (words[i - 1].size() > 3 && words[i].size() > 3) {
      std::string pair(words[i - 1]);
      pair += ' ';
      pair += words[i];
      push_unique(kw, pair);
    }
  // Two-byte words were kept above for their place between neighbours, but do not become keywords
  // themselves.
  for (auto w : words)
    if (w.size() > 2) push_unique(kw, w);

  // Cuts from the back, so single words go first, then pairs. What remains may contain blanks,
  // because a pair is one keyword.
  if (kw.size() > kMaxKeywords) kw.resize(kMaxKeywords);
  console::out("🔎 Keywords extrahiert ({}): {}", kw.size(), debug_list(kw, 6));
  return kw;
}

std::vector<std::string> extract_keywords(std::string_view text) { return extract_keywords(text, site_data().projects); }

}  // namespace tw::knowledge
