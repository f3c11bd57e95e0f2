// The knowledge base's host commands. Every one talks to the server and so
// runs as a task, never on the main thread.
#include "knowledge/commands.hpp"

#include <fmt/core.h>

#include "knowledge/hints.hpp"
#include "knowledge/keywords.hpp"
#include "knowledge/store.hpp"

namespace tw::knowledge {

namespace {

// Picks the to_json overload by element type; an empty list gives [] and not null.
template <typename T>
json list_json(const std::vector<T>& items) {
  json a = json::array();
  for (auto& i : items) a.push_back(to_json(i));
  return a;
}

// A failed outcome is thrown, so run_command settles it as a rejected reply; a good one answers
// its text.
json outcome(const HintsOutcome& o) {
  if (!o.ok) throw CommandError(o.text);
  return o.text;
}

}  // namespace

// The argument keys below are the contract with the callers and must match their spelling exactly.
// Calling this twice on one table throws, because CommandTable::add refuses a name it already
// holds.
void register_commands(CommandTable& t) {
  t.add("search_knowledge", Launch::Task, [](CommandContext& c) -> json {
    auto query = c.args.required<std::string>("query");
    auto category = c.args.optional<std::string>("category");
    // A missing limit becomes 20; a given one is passed on as it is, with no upper bound applied
    // here.
    auto limit = c.args.optional<uint64_t>("limit").value_or(20);
    return list_json(search_knowledge(query, category, limit));
  });
  t.add("get_knowledge", Launch::Task, [](CommandContext& c) -> json {
    auto e = get_knowledge(c.args.required<int64_t>("id"));
    // An unknown id is answered with null rather than an error.
    return e ? to_json(*e) : json(nullptr);
  });
  t.add("get_recent_knowledge", Launch::Task, [](CommandContext& c) -> json {
    // The default here is 10, not the 20 of search_knowledge.
    auto limit = c.args.optional<uint64_t>("limit").value_or(10);
    auto category = c.args.optional<std::string>("category");
    return list_json(get_recent_knowledge(limit, category));
  });
  t.add("get_knowledge_categories", Launch::Task,
        [](CommandContext&) -> json { return list_json(get_knowledge_categories()); });
  t.add("save_knowledge", Launch::Task, [](CommandContext& c) -> json {
    return save_knowledge(c.args.required<NewKnowledge>("entry"));
  });
  t.add("test_knowledge_connection", Launch::Task, [](CommandContext&) -> json { return test_knowledge_connection(); });
  t.add("track_knowledge_hit", Launch::Task, [](CommandContext& c) -> json {
    track_knowledge_hit(c.args.required<int64_t>("id"));
    // The work yields nothing to report, so success is answered with null.
    return nullptr;
  });
  t.add("auto_save_error_pattern", Launch::Task, [](CommandContext& c) -> json {
    // All four arguments are required and are read before the call, so a missing one rejects the
    // command before anything is saved.
    auto hash = c.args.required<std::string>("errorHash");
    auto message = c.args.required<std::string>("errorMessage");
    auto tool = c.args.required<std::string>("tool");
    auto count = c.args.required<int32_t>("occurrenceCount");
    return auto_save_error_pattern(hash, message, tool, count);
  });
  t.add("extract_message_keywords", Launch::Task, [](CommandContext& c) -> json {
    return extract_keywords(c.args.required<std::string>("message"));
  });
  t.add("get_kb_session_status", Launch::Task, [](CommandContext&) -> json { return kb_session_status(); });
  t.add("reset_kb_session", Launch::Task, [](CommandContext&) -> json {
    reset_session_topic();
    return "Session-Topic zurückgesetzt";
  });
  t.add("get_session_hints", Launch::Task, [](CommandContext& c) -> json {
    // A missing project name is handed on as an empty optional; outcome() decides between answer
    // and rejection.
    return outcome(build_session_hints(c.args.optional<std::string>("projectName")));
  });
  t.add("invalidate_kb_cache", Launch::Task, [](CommandContext&) -> json {
    // The call returns how many entries went, so three of them give "3 Cache-Eintraege geloescht".
    return fmt::format("{} Cache-Eintraege geloescht", invalidate_kb_cache());
  });
  t.add("get_tool_hints", Launch::Task, [](CommandContext& c) -> json {
    auto tool = c.args.required<std::string>("tool");
    auto command = c.args.optional<std::string>("command");
    auto context = c.args.optional<std::string>("context");
    return list_json(find_tool_hints(tool, command, context));
  });
  t.add("format_tool_hints", Launch::Task, [](CommandContext& c) -> json {
    auto tool = c.args.required<std::string>("tool");
    auto command = c.args.optional<std::string>("command");
    auto context = c.args.optional<std::string>("context");
    // Runs the same search as get_tool_hints with the same three arguments, but answers the
    // formatted form of the hints instead of the list.
    return format_tool_hints(tool, find_tool_hints(tool, command, context));
  });
}

}  // namespace tw::knowledge
