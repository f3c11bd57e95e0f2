#pragma once
// The sticky context: key/value rows that say who the user is, which
// accesses exist, which project is current and which rules are critical;
// their parsed view and the text blocks built from it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_handle.hpp"
#include "common/json.hpp"
#include "db/database.hpp"

namespace tw::context {

inline constexpr std::string_view kUserInfoKey = "user_info";
inline constexpr std::string_view kCredentialPrefix = "cred:";
inline constexpr std::string_view kProjectPrefix = "project:";
inline constexpr std::string_view kRulePrefix = "rule:";

struct StickyEntry {
  std::string key;
  std::string value;
  int32_t priority = 2;
};

// A hint that an access exists; it carries no secret.
struct CredentialHint {
  std::string name;
  std::string host;
  std::optional<std::string> db_or_path;
  std::optional<std::string> inject_pattern;  // kept, never shown to the agent
};

struct ProjectInfo {
  std::string id;
  std::string name;
  std::optional<std::string> current_phase;
  std::optional<std::string> working_dir;
};

struct StickyContext {
  std::optional<std::string> user_info;
  std::vector<CredentialHint> active_credentials;
  std::optional<ProjectInfo> current_project;
  std::vector<std::string> critical_rules;
};

void to_json(json& j, const StickyEntry& e);  // [key, value, priority]
void to_json(json& j, const CredentialHint& c);
void to_json(json& j, const ProjectInfo& p);
void to_json(json& j, const StickyContext& s);

// Strict reading of a row's value: one object and nothing after it, the
// required keys as strings, optional ones string or null, no key twice.
std::optional<CredentialHint> read_credential(std::string_view value);
std::optional<ProjectInfo> read_project(std::string_view value);

// Runs the context schema batch; a failure is dropped (the next statement
// reports a missing table itself).
void ensure_tables(db::Database& db);

// Every sticky row, smallest priority first; one unreadable row fails the
// whole read (db::DbError).
std::vector<StickyEntry> load_sticky_entries(db::Database& db);

// The parsed view: rows with unreadable values and unknown keys are skipped;
// the last project row read (the greatest priority) wins.
StickyContext build_sticky_context(const std::vector<StickyEntry>& rows);

// The critical-context block, or the empty text when there is nothing to say.
std::string format_critical_context(const StickyContext& sticky);

// The whole context text sent to the agent: the critical-context block and
// the auto-load memory entries. None when there is nothing to send or any
// read failed. Takes the store's lock itself: the caller must not hold it.
std::optional<std::string> build_agent_context(AppHandle& app);

}  // namespace tw::context
