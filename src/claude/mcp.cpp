/*
 * Lists, adds and removes the entries under `mcpServers` in ~/.claude.json and hands the resulting
 * set to the bridge. Nothing is cached here: each command and each send parses the file afresh.
 * Both changing commands pass a change function to one rewrite routine, which replaces the file
 * atomically and starts over when the content moved underneath it. The file is committed first and
 * the bridge told afterwards, so a bridge that cannot be reached does not undo or fail the
 * command. Other failures reach the caller as CommandError with a German text.
 */
#include "claude/mcp.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "claude/protocol.hpp"
#include "common/console.hpp"
#include "common/errors.hpp"
#include "common/file_read.hpp"
#include "common/file_replace.hpp"
#include "common/strings.hpp"
#include "ipc/command.hpp"

namespace tw::claude {

namespace fs = std::filesystem;

namespace {

// Missing and empty are different states: no file is `exists` false, an empty file is `exists`
// true with no bytes. rewrite_config compares both fields to notice a change.
struct FileRead {
  bool exists = false;
  std::string bytes;
};

// Reads the file whole; answers the system error text on failure.
std::optional<std::string> read_file(const fs::path& p, FileRead& out) {
  // Cleared first, so a missing file or an error leaves `out` as "does not exist" even when the
  // caller reuses the object.
  out = FileRead{};
  FileContents f = read_regular_file(p);
  // A missing file is no error here; the caller decides through `exists` whether it may be
  // missing.
  if (f.status == FileContents::Status::Failed && f.error == ENOENT) return std::nullopt;
  if (f.status == FileContents::Status::NotRegular) return errno_text(EISDIR);
  if (!f.ok()) return errno_text(f.error);
  out.exists = true;
  out.bytes = std::move(f.bytes);
  return std::nullopt;
}

// The file a rewrite replaces: a symbolic link is followed, so the link stays.
fs::path write_target(const fs::path& p) {
  // The error_code overloads do not throw; when the link cannot be resolved, the path itself is
  // used.
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(p, ec))) {
    auto t = fs::weakly_canonical(p, ec);
    if (!ec) return t;
  }
  return p;
}

// Rewrites ~/.claude.json atomically with `change` applied to its root. The
// file is read again just before the new text takes its place: when the agent
// changed it in between, the change is applied to the new content instead.
// `change` throws CommandError for answers that leave the file alone. Objects
// of the rewritten file keep their keys in ascending byte order.
void rewrite_config(const fs::path& path, bool must_exist, const std::function<void(sorted_json&)>& change) {
  // Resolved once, so that the first read, the check before the commit and the replacement all
  // address the same file.
  const fs::path target = write_target(path);
  FileRead current;
  if (auto err = read_file(target, current)) throw CommandError("Lesen fehlgeschlagen: " + *err);
  if (!current.exists && must_exist) throw CommandError("~/.claude.json nicht vorhanden");

  // Each pass starts from `current`, which is the first read or the newer content kept by
  // before_commit. `change` can therefore run several times, each time on a freshly built root,
  // and must not use up what it captured.
  for (int attempt = 0;; ++attempt) {
    sorted_json root = sorted_json::object();
    if (current.exists) {
      try {
        // An existing file is parsed even when it is empty, and a parse error ends the rewrite
        // before anything is written.
        root = parse_json_sorted(current.bytes);
      } catch (const JsonError& e) {
        throw CommandError(std::string("Parsen fehlgeschlagen: ") + e.what());
      }
    }
    change(root);
    // Two spaces of indentation, non-ASCII text left readable, and invalid UTF-8 replaced instead
    // of making dump throw.
    std::string text = root.dump(2, ' ', false, sorted_json::error_handler_t::replace);

    files::ReplaceOptions options;
    options.new_file_mode = 0600;
    options.before_commit = [&] {
      FileRead again;
      if (auto err = read_file(target, again)) throw CommandError("Lesen fehlgeschlagen: " + *err);
      // Attempts 0, 1 and 2 give way to a changed file; attempt 3 goes through with its text
      // either way, so the loop ends after at most four passes.
      if ((again.exists != current.exists || again.bytes != current.bytes) && attempt < 3) {
        // The newer content becomes the base of the next pass; the text built from the old one is
        // dropped.
        current = std::move(again);
        return false;
      }
      return true;
    };
    auto r = files::replace_file_contents(target, text, options);
    if (r.outcome == files::ReplaceResult::Outcome::Abandoned) continue;
    if (!r.ok()) throw CommandError("Schreiben fehlgeschlagen: " + r.error);
    return;
  }
}

// Starts from defaults so that all five keys are present, then takes over a field only when it has
// the expected type. An entry {"command": "tool", "args": ["-y", 3]} is listed with type "stdio",
// args ["-y"] and an empty env.
json server_info(const std::string& name, const json& entry) {
  json info = json::object();
  info["name"] = name;
  info["type"] = "stdio";
  info["command"] = "";
  info["args"] = json::array();
  info["env"] = json::object();
  if (!entry.is_object()) return info;
  if (auto it = entry.find("type"); it != entry.end() && it->is_string()) info["type"] = *it;
  if (auto it = entry.find("command"); it != entry.end() && it->is_string()) info["command"] = *it;
  if (auto it = entry.find("args"); it != entry.end() && it->is_array())
    for (auto& a : *it)
      if (a.is_string()) info["args"].push_back(a);
  if (auto it = entry.find("env"); it != entry.end() && it->is_object())
    for (auto e = it->begin(); e != it->end(); ++e)
      if (e.value().is_string()) info["env"][e.key()] = e.value();
  return info;
}

}  // namespace

fs::path claude_json_path() {
  const char* home = std::getenv("HOME");
  // An empty HOME is refused too: it would give the relative path ".claude.json" in the working
  // directory.
  if (!home || !*home) throw CommandError("HOME nicht gesetzt");
  return fs::path(home) / ".claude.json";
}

json read_mcp_servers() {
  fs::path path = claude_json_path();
  FileRead f;
  if (auto err = read_file(path, f)) throw CommandError("~/.claude.json lesen fehlgeschlagen: " + *err);
  if (!f.exists) return json::object();
  sorted_json root;
  try {
    root = parse_json_sorted(f.bytes);
  } catch (const JsonError& e) {
    throw CommandError(std::string("~/.claude.json parsen fehlgeschlagen: ") + e.what());
  }
  if (root.is_object()) {
    auto it = root.find("mcpServers");
    // Returned as found, whatever its type, so callers test is_object before they walk it.
    if (it != root.end()) return json(*it);
  }
  return json::object();
}

void send_mcp_servers(AppHandle& app) {
  json servers = read_mcp_servers();
  if (!servers.is_object() || servers.empty()) {
    console::out("ℹ️ Keine MCP-Server in ~/.claude.json konfiguriert");
    return;
  }
  std::string names;
  for (auto it = servers.begin(); it != servers.end(); ++it) {
    if (!names.empty()) names += ", ";
    names += it.key();
  }
  console::out("🔌 MCP-Hub: {} Server gefunden: {}", servers.size(), names);
  auto state = app.state<ClaudeState>();
  if (!state) throw CommandError("Bridge nicht verbunden");
  // The id exists only inside send_direct, so the command object is built in its callback.
  send_direct(*state, [&](const std::string& id) {
    json o = json::object();
    o["command"] = "set-mcp-servers";
    o["id"] = id;
    o["servers"] = servers;
    return o;
  });
}

void register_mcp_commands(CommandTable& table) {
  table.add("list_mcp_servers", Launch::Task, [](CommandContext&) {
    json servers = read_mcp_servers();
    json out = json::array();
    if (servers.is_object())
      for (auto it = servers.begin(); it != servers.end(); ++it) out.push_back(server_info(it.key(), it.value()));
    return out;
  });

  table.add("add_mcp_server", Launch::Task, [](CommandContext& c) {
    auto name = c.args.required<std::string>("name");
    auto command = c.args.required_path("command");  // the program file
    auto args = c.args.required<std::vector<std::string>>("args");
    auto env = c.args.required<std::map<std::string, std::string>>("env");
    fs::path path = claude_json_path();
    // `false` lets the file be missing; it is then created with this one entry.
    rewrite_config(path, false, [&](sorted_json& root) {
      if (!root.is_object()) throw CommandError("Config ist kein Objekt");
      // operator[] inserts null for a missing key, so a missing and a null `mcpServers` both
      // become an empty object before the type is checked.
      auto& servers = root["mcpServers"];
      if (servers.is_null()) servers = sorted_json::object();
      if (!servers.is_object()) throw CommandError("Config-Eintrag mcpServers ist kein Objekt");
      sorted_json entry = sorted_json::object();
      entry["type"] = "stdio";
      entry["command"] = command;
      entry["args"] = args;
      entry["env"] = sorted_json::object();
      for (auto& [k, v] : env) entry["env"][k] = v;
      // An entry of the same name is replaced whole, not merged. Only the local `entry` is moved
      // from; name, command, args and env stay intact for another pass.
      servers[name] = std::move(entry);
    });
    console::out("✅ MCP-Server '{}' hinzugefügt", name);
    // The file is already written, so a failed send must not turn the command into an error.
    try {
      send_mcp_servers(c.app);
    } catch (const std::exception&) {
    }
    return json(fmt::format("MCP-Server '{}' hinzugefügt", name));
  });

  table.add("remove_mcp_server", Launch::Task, [](CommandContext& c) {
    auto name = c.args.required<std::string>("name");
    fs::path path = claude_json_path();
    rewrite_config(path, true, [&](sorted_json& root) {
      bool found = false;
      if (root.is_object()) {
        auto it = root.find("mcpServers");
        if (it != root.end() && it->is_object() && it->contains(name)) {
          it->erase(name);
          found = true;
        }
      }
      // Thrown before any text is produced, so an unknown name leaves the file untouched.
      if (!found) throw CommandError(fmt::format("MCP-Server '{}' nicht gefunden", name));
    });
    console::out("🗑️ MCP-Server '{}' entfernt", name);
    try {
      send_mcp_servers(c.app);
    } catch (const std::exception&) {
    }
    return json(fmt::format("MCP-Server '{}' entfernt", name));
  });
}

}  // namespace tw::claude
