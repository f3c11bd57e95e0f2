/*
 * Lets the page add, list and count audit entries. Arguments are read and checked before
 * db::with_db is entered, and the table is touched only inside its callback. New entries go
 * through record_entry, and listed rows come back through read_entry and then to_json.
 */
#include "audit/commands.hpp"

#include <limits>

#include "audit/audit_log.hpp"
#include "common/console.hpp"
#include "common/ids.hpp"
#include "common/time.hpp"
#include "db/command_support.hpp"

namespace tw::audit {

namespace {

json add_audit_entry(CommandContext& c) {
  auto category_arg = c.args.required<std::string>("category");
  auto action_arg = c.args.required<std::string>("action");
  auto item_id = c.args.required<std::string>("itemId");
  auto item_name = c.args.required<std::string>("itemName");
  auto old_value = c.args.optional<json>("oldValue");
  auto new_value = c.args.optional<json>("newValue");
  auto reason = c.args.optional<std::string>("reason");
  auto auto_corrected = c.args.required<bool>("autoCorrected");

  auto category = parse_category(category_arg);
  if (!category) throw CommandError("Unbekannte Kategorie: " + category_arg);
  auto action = parse_action(action_arg);
  if (!action) throw CommandError("Unbekannte Aktion: " + action_arg);

  AuditEntry e;
  e.category = *category;
  e.action = *action;
  e.item_id = std::move(item_id);
  e.item_name = std::move(item_name);
  // A missing argument becomes JSON null, which record_entry stores as no value.
  e.old_value = old_value.value_or(json(nullptr));
  e.new_value = new_value.value_or(json(nullptr));
  e.reason = std::move(reason);
  e.auto_corrected = auto_corrected;
  db::with_db(c, [&](db::Database& db) {
    record_entry(db, e);
    return json(nullptr);
  });
  // An error thrown while storing skips this line. The name comes from `e` because the local one
  // was moved into it.
  console::out("📋 Audit: {} {} - {}", action_name(*action), category_name(*category), e.item_name);
  return nullptr;
}

// Reads columns by position, so the numbers must match the SELECT in get_audit_log; the statement
// must stand on a row.
AuditEntry read_entry(db::Statement& st) {
  AuditEntry e;
  e.id = st.text(0);
  e.timestamp = st.text(1);
  e.category = read_category(st.text(2));
  e.action = read_action(st.text(3));
  e.item_id = st.text(4);
  e.item_name = st.text(5);
  e.old_value = read_stored_value(st.opt_text(6));
  e.new_value = read_stored_value(st.opt_text(7));
  e.reason = st.opt_text(8);
  e.auto_corrected = st.i64(9) != 0;
  e.session_id = st.opt_text(10);
  return e;
}

json get_audit_log(CommandContext& c) {
  auto limit = c.args.optional<uint64_t>("limit").value_or(50);
  // Clamped before the cast: a limit of 2^63 would otherwise turn into a negative number. A limit
  // of 0 stays 0 and gives an empty list.
  auto bound = static_cast<int64_t>(std::min<uint64_t>(limit, std::numeric_limits<int64_t>::max()));
  return db::with_db(c, [&](db::Database& db) {
    auto st = db.prepare(
        "SELECT id, timestamp, category, action, item_id, item_name, old_value, new_value, reason, "
        "auto_corrected, session_id\n             FROM audit_log ORDER BY timestamp DESC LIMIT ?1");
    st.bind(1, bound);
    json out = json::array();
    while (st.step()) out.push_back(read_entry(st));
    return out;
  });
}

json get_audit_stats(CommandContext& c) {
  auto today = timefmt::local_date(timefmt::Clock::now());
  return db::with_db(c, [&](db::Database& db) {
    // COUNT(*) yields one row even for an empty table, so the result of step needs no test for a
    // missing row. A null `bound` marks a query without a parameter.
    auto count = [&](const char* sql, const std::string* bound) {
      auto st = db.prepare(sql);
      if (bound) st.bind(1, *bound);
      st.step();
      return st.i64(0);
    };
    AuditStats s;
    s.total = count("SELECT COUNT(*) FROM audit_log", nullptr);
    s.auto_corrected = count("SELECT COUNT(*) FROM audit_log WHERE auto_corrected = 1", nullptr);
    // Counts by prefix, which relies on timestamps beginning with the text local_date gives. Both
    // use local time, so the day changes at local midnight.
    s.today = count("SELECT COUNT(*) FROM audit_log WHERE timestamp LIKE ?1 || '%'", &today);
    return json(s);
  });
}

}  // namespace

void register_commands(CommandTable& t) {
  t.add("add_audit_entry", Launch::Task, add_audit_entry);
  t.add("get_audit_log", Launch::Task, get_audit_log);
  t.add("get_audit_stats", Launch::Task, get_audit_stats);
}

}  // namespace tw::audit
