/*
 * Turns the rows of the sticky_context table into the text block that is sent to the agent.
 * build_agent_context drives it: with the store locked it creates missing tables, loads the rows,
 * sorts them by key into a StickyContext and prints that as tagged lines, followed by the memory
 * entries marked for auto-load. Row values are JSON for credentials and projects and plain text
 * for the user and the rules. A value that cannot be parsed drops its own row, while a failed read
 * of the rows gives no text at all.
 */
#include "context/sticky.hpp"

#include <fmt/core.h>

#include "common/args.hpp"
#include "common/console.hpp"
#include "common/json_read.hpp"
#include "common/unicode.hpp"
#include "memory/memory_entry.hpp"

namespace tw::context {

namespace {

// The record's object when `value` is one with every key once.
std::optional<json> record_object(std::string_view value) {
  auto r = read_json(value, 0);
  if (!r.value || r.repeated_key || !r.value->is_object()) return std::nullopt;
  return r.value;
}

// substr clamps the length, so a text shorter than the prefix is compared whole and does not
// throw: "cred" against "cred:" is false.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

void to_json(json& j, const StickyEntry& e) { j = json::array({e.key, e.value, e.priority}); }

void to_json(json& j, const CredentialHint& c) {
  j = json::object();
  j["name"] = c.name;
  j["host"] = c.host;
  j["db_or_path"] = or_null(c.db_or_path);
  j["inject_pattern"] = or_null(c.inject_pattern);
}

void to_json(json& j, const ProjectInfo& p) {
  j = json::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["current_phase"] = or_null(p.current_phase);
  j["working_dir"] = or_null(p.working_dir);
}

void to_json(json& j, const StickyContext& s) {
  j = json::object();
  j["user_info"] = or_null(s.user_info);
  // Set before the loop, so that a context without credentials still carries an empty array under
  // this key.
  j["active_credentials"] = json::array();
  for (auto& c : s.active_credentials) j["active_credentials"].push_back(c);
  j["current_project"] = s.current_project ? json(*s.current_project) : json(nullptr);
  j["critical_rules"] = s.critical_rules;
}

// {"name":"crm","host":"db1"} gives a hint with both optional fields empty; without "host" it
// gives nothing.
std::optional<CredentialHint> read_credential(std::string_view value) {
  auto o = record_object(value);
  if (!o) return std::nullopt;
  // A field of the wrong kind: not a credential.
  try {
    CredentialHint c;
    c.name = required_field<std::string>(*o, "name");
    c.host = required_field<std::string>(*o, "host");
    c.db_or_path = optional_field<std::string>(*o, "db_or_path");
    c.inject_pattern = optional_field<std::string>(*o, "inject_pattern");
    return c;
  } catch (const ConvertError&) {
    return std::nullopt;
  }
}

std::optional<ProjectInfo> read_project(std::string_view value) {
  auto o = record_object(value);
  if (!o) return std::nullopt;
  try {
    ProjectInfo p;
    p.id = required_field<std::string>(*o, "id");
    p.name = required_field<std::string>(*o, "name");
    p.current_phase = optional_field<std::string>(*o, "current_phase");
    p.working_dir = optional_field<std::string>(*o, "working_dir");
    return p;
  } catch (const ConvertError&) {
    return std::nullopt;
  }
}

void ensure_tables(db::Database& db) {
  try {
    db::ensure_context_tables(db);
  } catch (const db::DbError&) {
  }
}

std::vector<StickyEntry> load_sticky_entries(db::Database& db) {
  // The order matters to build_sticky_context, where a later project row overwrites an earlier
  // one.
  auto st = db.prepare("SELECT key, value, priority FROM sticky_context ORDER BY priority ASC");
  std::vector<StickyEntry> rows;
  while (st.step()) rows.push_back(StickyEntry{st.text(0), st.text(1), st.i32(2)});
  return rows;
}

StickyContext build_sticky_context(const std::vector<StickyEntry>& rows) {
  StickyContext out;
  for (auto& row : rows) {
    // The user's key is compared whole, the other kinds by prefix. No prefix begins another, so
    // the order of the branches does not matter.
    if (row.key == kUserInfoKey) {
      out.user_info = row.value;
    } else if (starts_with(row.key, kCredentialPrefix)) {
      if (auto c = read_credential(row.value)) out.active_credentials.push_back(std::move(*c));
    } else if (starts_with(row.key, kProjectPrefix)) {
      // With "project:old" at priority 1 and "project:current" at 10, the second is read last and
      // stays. If its value is unreadable, the project read before is kept.
      if (auto p = read_project(row.value)) out.current_project = std::move(*p);
    } else if (starts_with(row.key, kRulePrefix)) {
      out.critical_rules.push_back(row.value);
    }
  }
  return out;
}

std::string format_critical_context(const StickyContext& s) {
  std::vector<std::string> lines;
  if (s.user_info) lines.push_back("**User:** " + *s.user_info);
  if (s.current_project) {
    auto& p = *s.current_project;
    // The row written by switch_project has no phase, so a project chosen there is shown with the
    // fallback word.
    lines.push_back(fmt::format("**Projekt:** {} (Phase: {})", p.name, p.current_phase.value_or("unbekannt")));
    if (p.working_dir) lines.push_back("**Arbeitsverzeichnis:** " + *p.working_dir);
  }
  if (!s.active_credentials.empty()) {
    lines.push_back("**Verfügbare Zugänge (NICHT nachfragen!):**");
    // A hint "crm" on host "db1" with path "sales" becomes "- crm: db1 / sales"; without a path
    // the line ends after the host.
    for (auto& c : s.active_credentials)
      lines.push_back(fmt::format("- {}: {}{}", c.name, c.host, c.db_or_path ? " / " + *c.db_or_path : ""));
  }
  if (!s.critical_rules.empty()) {
    lines.push_back("**Kritische Regeln:**");
    for (auto& r : s.critical_rules) lines.push_back("- " + r);
  }
  // Checked before the tags are added, so that an empty context does not yield an empty pair of
  // tags.
  if (lines.empty()) return {};
  std::string out = "<critical-context>\n";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  out += "\n</critical-context>";
  return out;
}

std::optional<std::string> build_agent_context(AppHandle& app) {
  auto shared = app.state<db::Database>();
  if (!shared) return std::nullopt;
  try {
    auto db = shared->lock();
    if (shared->poisoned()) return std::nullopt;
    ensure_tables(*db);
    std::vector<StickyEntry> rows;
    // Database errors are caught while the lock is still held, so they do not unwind through it.
    try {
      rows = load_sticky_entries(*db);
    } catch (const db::DbError&) {
      return std::nullopt;
    }
    // Without sticky rows nothing is sent, not even the auto-load memory entries.
    if (rows.empty()) return std::nullopt;
    auto sticky = build_sticky_context(rows);

    std::vector<memory::MemoryEntry> entries;
    try {
      entries = db->list_memory_entries();
    } catch (const db::DbError&) {
      // A database error here costs only the memory part; the critical block is still sent.
      entries.clear();
    }
    std::string memory_part;
    size_t kept = 0;
    for (auto& e : entries) {
      if (!e.auto_load) continue;
      // The heading is written with the first kept entry, so it does not appear without entries
      // below it.
      if (!kept) memory_part = "\n\n## Persistentes Gedächtnis\n";
      ++kept;
      memory_part += fmt::format("- **{}** ({}): {}\n", e.key, memory::category_name(e.category),
                                 memory::compact_json(e.value));
    }
    if (kept) console::out("🧠 {} Auto-Load Memory-Einträge in Context injiziert", kept);

    std::string text = format_critical_context(sticky) + memory_part;
    // The block is empty when no row could be used, and then the memory part may stand alone.
    // Trimming serves the test only; the text is returned with its leading line breaks.
    if (unicode::trim(text).empty()) return std::nullopt;
    return text;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace tw::context
