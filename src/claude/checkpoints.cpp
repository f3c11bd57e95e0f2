/*
 * Keeps what a file held before the agent changed it in the checkpoints table, and writes it back
 * to disk on request. A row is inserted as 'pending', becomes 'completed' when the later content
 * is stored, and is marked 'accepted' or 'rejected' by the commands at the end. Both commands that
 * undo changes go through restore_before_state, which walks to the folder by handles and then
 * removes or rewrites the file. The commands share the one database and hold its lock while they
 * work on rows and files. They report their own failures through fail().
 */
#include "claude/checkpoints.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "claude/protocol.hpp"
#include "common/console.hpp"
#include "common/errors.hpp"
#include "common/file_read.hpp"
#include "common/file_replace.hpp"
#include "common/strings.hpp"
#include "common/unique_fd.hpp"
#include "db/database.hpp"
#include "ipc/command.hpp"

namespace tw::claude {

namespace fs = std::filesystem;

namespace {

// These words are what the before_state column holds, and state_from reads them back. If "missing"
// were spelled differently here, such rows would load as Read, and a restore would write an empty
// file instead of removing it.
const char* state_text(BeforeState s) {
  switch (s) {
    case BeforeState::Read: return "read";
    case BeforeState::Missing: return "missing";
    case BeforeState::Unreadable: return "unreadable";
  }
  return "read";
}

// NULL and any unknown word count as Read, so a row without a recorded state is restored by
// writing its content_before.
BeforeState state_from(const std::optional<std::string>& t) {
  if (t == "missing") return BeforeState::Missing;
  if (t == "unreadable") return BeforeState::Unreadable;
  return BeforeState::Read;
}

// Text stays text in the table; other bytes are kept as a blob.
void bind_bytes(db::Statement& st, int i, const std::string& bytes) {
  if (valid_utf8(bytes)) st.bind(i, bytes);
  else st.bind_blob(i, bytes);
}

// read_row fetches by position, so the order here and the indexes 0 to 8 there must change
// together. The text stops before FROM; each query adds its own rest.
constexpr const char* kColumns =
    "SELECT tool_id, session_id, tool_name, file_path, content_before, content_after, status, created_at, "
    "before_state\n";

// The statement must already stand on a row, after a step() that answered true.
Checkpoint read_row(db::Statement& st) {
  Checkpoint c;
  c.tool_id = st.text(0);
  c.session_id = st.text(1);
  c.tool_name = st.text(2);
  c.file_path = st.text(3);
  // Fetched as bytes whether bind_bytes stored text or a blob, so the reader need not know which
  // it was.
  c.content_before = st.column_blob(4).value_or(std::string());
  // NULL means no later content was stored yet. A stored but empty content still sets the field,
  // and has_diff in checkpoint_summary depends on that difference.
  if (st.column_type(5) != SQLITE_NULL) c.content_after = st.column_blob(5).value_or(std::string());
  c.status = st.text(6);
  c.created_at = st.text(7);
  c.before_state = state_from(st.column_text(8));
  return c;
}

// Opens a folder below `at` without following a link; one this process may
// enter but not list is opened as a path only.
int open_folder_at(int at, const char* name) {
  int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // A path-only handle is still good as the base for openat, fstatat and unlinkat. O_DIRECTORY
  // matters here: with O_PATH and O_NOFOLLOW alone, a link would be opened itself instead of
  // failing.
  if (fd < 0 && errno == EACCES) fd = ::openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  return fd;
}

// Looks at the entry itself, not at what it points to. A failed lookup, such as for a name that is
// not there, answers false.
bool is_link_at(int at, const char* name) {
  struct stat st{};
  return ::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Three outcomes: an open fd, an error text, or neither. The last means that the folder does not
// exist, and the caller decides whether that is a failure.
struct ParentFolder {
  UniqueFd fd;          // open when the folder is there
  std::string error;    // set when it cannot be used
};

// The folder of `path`, opened component by component from the root (or,
// for a relative path, from the working folder) so that no component is
// ever a symbolic link: a link that took a folder's place since the change
// would lead the restore to files outside the agent's reach. A folder that
// is not there leaves the fd closed.
ParentFolder open_parent_folder(const fs::path& path) {
  ParentFolder out;
  const fs::path parent = path.parent_path();
  fs::path shown = parent.root_path();
  // For "/home/a/b.txt" the walk opens "/", then "home", then "a". For plain "b.txt" the parent is
  // empty, so the loop does nothing and the working folder itself is the result.
  const char* from = parent.is_absolute() ? "/" : ".";
  int start = ::open(from, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (start < 0 && errno == EACCES) start = ::open(from, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (start < 0) {
    out.error = errno_text(errno);
    return out;
  }
  UniqueFd dir(start);
  for (const auto& part : parent.relative_path()) {
    const std::string name = part.string();
    if (name.empty()) continue;
    shown /= part;
    int fd = open_folder_at(dir.get(), name.c_str());
    if (fd < 0) {
      // Saved first, because the fstatat in is_link_at may overwrite errno. The link test comes
      // before the look at the error number, since that number alone does not tell a link from a
      // plain file in the folder's place.
      int e = errno;
      if (is_link_at(dir.get(), name.c_str()))
        out.error = fmt::format("Wiederherstellen abgelehnt: {} liegt in einem Ordner, der jetzt ein Link ist: {}",
                                path.string(), shown.string());
      else if (e != ENOENT)
        out.error = errno_text(e);
      return out;
    }
    dir.reset(fd);
  }
  // Handed over only after the last component opened, so each early return leaves fd closed.
  out.fd = std::move(dir);
  return out;
}

}  // namespace

// Empty for a missing, unreadable or binary file as well as for an empty one. missing_text_reason
// tells why text is absent.
std::string FileSnapshot::text() const {
  if (state != BeforeState::Read || !valid_utf8(bytes)) return std::string();
  return bytes;
}

FileSnapshot read_file_snapshot(const fs::path& path, size_t cap) {
  FileSnapshot s;
  FileContents f = read_regular_file(path, {.cap = cap});
  if (f.ok()) {
    s.state = BeforeState::Read;
    s.bytes = std::move(f.bytes);
  } else if (f.status == FileContents::Status::Failed && (f.error == ENOENT || f.error == ENOTDIR)) {
    // ENOTDIR belongs here too: when a part of the path is a plain file, nothing can exist below
    // it.
    s.state = BeforeState::Missing;
  } else if (f.status == FileContents::Status::TooLarge) {
    // Only the flag is set; bytes stays empty and state keeps its initial value. Other read
    // failures also leave that initial state.
    s.too_large = true;
  }
  return s;
}

// The size is tested first because an oversized snapshot carries no bytes to judge. Missing is not
// a reason: for a newly created file, before is Missing and after is readable text, and the answer
// is nothing.
std::optional<std::string> missing_text_reason(const FileSnapshot& before, const FileSnapshot& after) {
  if (before.too_large || after.too_large) return std::string("too-large");
  auto binary = [](const FileSnapshot& f) { return f.state == BeforeState::Read && !valid_utf8(f.bytes); };
  if (binary(before) || binary(after)) return std::string("binary");
  if (before.state == BeforeState::Unreadable || after.state == BeforeState::Unreadable) return std::string("unreadable");
  return std::nullopt;
}

json checkpoint_summary(const Checkpoint& c) {
  json j = json::object();
  j["tool_id"] = c.tool_id;
  j["tool_name"] = c.tool_name;
  j["file_path"] = c.file_path;
  j["status"] = c.status;
  j["created_at"] = c.created_at;
  j["has_diff"] = c.content_after.has_value();
  return j;
}

// If the tool_id collides with a stored row, that row is replaced as a whole: it is 'pending'
// again and its earlier content_after is gone.
void insert_checkpoint(db::Database& db, const std::string& tool_id, const std::string& session_id,
                       const std::string& tool_name, const std::string& file_path, const FileSnapshot& before) {
  auto st = db.prepare(
      "INSERT OR REPLACE INTO checkpoints (tool_id, session_id, tool_name, file_path, content_before, before_state, "
      "status)\n         VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'pending')");
  st.bind(1, tool_id).bind(2, session_id).bind(3, tool_name).bind(4, file_path);
  // A missing and an empty file both store empty content here; only before_state keeps them apart.
  bind_bytes(st, 5, before.state == BeforeState::Read ? before.bytes : std::string());
  st.bind(6, std::string(state_text(before.state)));
  st.run();
}

// An unknown tool_id updates no row and raises no error.
void complete_checkpoint(db::Database& db, const std::string& content_after, const std::string& tool_id) {
  auto st = db.prepare("UPDATE checkpoints SET content_after = ?1, status = 'completed' WHERE tool_id = ?2");
  bind_bytes(st, 1, content_after);
  st.bind(2, tool_id);
  st.run();
}

std::optional<Checkpoint> load_checkpoint(db::Database& db, const std::string& tool_id) {
  auto st = db.prepare(std::string(kColumns) + "         FROM checkpoints WHERE tool_id = ?1");
  st.bind(1, tool_id);
  if (!st.step()) return std::nullopt;
  return read_row(st);
}

// Newest first, at most 100 rows. rewind_to_checkpoint works from this same list, so an id beyond
// those rows counts as not found there.
std::vector<Checkpoint> list_session_checkpoints(db::Database& db, const std::string& session_id) {
  // Rows of the same second keep their insertion order through the row id.
  auto st = db.prepare(std::string(kColumns) +
                       "         FROM checkpoints WHERE session_id = ?1 ORDER BY created_at DESC, rowid DESC "
                       "LIMIT 100");
  st.bind(1, session_id);
  std::vector<Checkpoint> out;
  while (st.step()) out.push_back(read_row(st));
  return out;
}

void mark_checkpoint_rejected(db::Database& db, const std::string& tool_id) {
  auto st = db.prepare("UPDATE checkpoints SET status = 'rejected' WHERE tool_id = ?1");
  st.bind(1, tool_id);
  st.run();
}

// Answers false both for an unknown id and for a row that has left 'pending'; neither is deleted.
bool delete_pending_checkpoint(db::Database& db, const std::string& tool_id) {
  auto st = db.prepare("DELETE FROM checkpoints WHERE tool_id = ?1 AND status = 'pending'");
  st.bind(1, tool_id);
  st.run();
  return st.changes() > 0;
}

// Answers nothing on success, else the error text. The checks on path, state, folder and link all
// come before the first change to the disk, so a refusal there leaves the file as it was.
std::optional<std::string> restore_before_state(const Checkpoint& c) {
  // Cut short at a NUL, the path would name another file.
  if (auto at = c.file_path.find('\0'); at != std::string::npos)
    return fmt::format("der Pfad enthält ein NUL-Zeichen an Byte {}", at);
  if (c.before_state == BeforeState::Unreadable)
    return std::string("der vorherige Inhalt konnte nicht gelesen werden, die Datei bleibt unverändert");
  const fs::path path(c.file_path);
  const std::string name = path.filename().string();
  // A path such as "/a/b/" has an empty file name and names a folder, which cannot be restored as
  // a file.
  if (name.empty() || name == "." || name == "..") return errno_text(EISDIR);

  ParentFolder dir = open_parent_folder(path);
  if (!dir.error.empty()) return dir.error;
  if (!dir.fd.valid()) {
    // No folder, so no file the agent could have left there.
    if (c.before_state == BeforeState::Missing) return std::nullopt;
    return errno_text(ENOENT);
  }
  // The path itself: a link there now is never followed, nor replaced.
  if (is_link_at(dir.fd.get(), name.c_str()))
    return fmt::format("Wiederherstellen abgelehnt: {} ist jetzt ein symbolischer Link", c.file_path);
  // The file did not exist before the change, so undoing it means removing the file. One that is
  // already gone counts as success, which lets the same restore run twice.
  if (c.before_state == BeforeState::Missing) {
    if (::unlinkat(dir.fd.get(), name.c_str(), 0) != 0 && errno != ENOENT) return errno_text(errno);
    return std::nullopt;
  }
  // Empty content_before here stands for a file that was empty, since the missing and unreadable
  // states have returned already.
  auto r = files::replace_file_contents_at(dir.fd.get(), path, c.content_before);
  if (!r.ok()) return r.error;
  return std::nullopt;
}

// With cwd "/w", "src/../a.txt" becomes "/w/a.txt". Without a cwd, or with a relative one for a
// relative path, the path comes back as given. The normalising works on the text alone and does
// not look at the disk.
std::filesystem::path checkpoint_path(const std::string& file_path, const std::optional<std::string>& cwd) {
  fs::path p(file_path);
  if (!cwd || cwd->empty() || file_path.empty()) return p;
  const fs::path base(*cwd);
  if (p.is_relative() && base.is_absolute()) p = base / p;
  if (!p.is_absolute()) return fs::path(file_path);
  return p.lexically_normal();
}

namespace {

// Answers an error with the lock released first: leaving a lock by an
// exception would mark the database as failed for everyone.
template <typename G>
[[noreturn]] void fail(G& guard, std::string text) {
  guard.unlock();
  throw CommandError(std::move(text));
}

}  // namespace

// Each handler fetches its arguments before it takes the lock, so a bad argument ends the command
// with nothing locked.
void register_checkpoint_commands(CommandTable& table) {
  table.add("accept_change", Launch::MainThread, [](CommandContext& c) {
    auto tool_id = c.args.required<std::string>("toolId");
    auto dbs = c.declared<db::Database>("dbState");
    auto db = dbs->lock_checked();
    // Filled inside the try block and thrown after it, when the statements are already destroyed
    // but the lock is still held.
    std::string failure;
    try {
      auto st = db->prepare("SELECT status FROM checkpoints WHERE tool_id = ?1");
      st.bind(1, tool_id);
      if (!st.step()) failure = fmt::format("Checkpoint nicht gefunden: {}", tool_id);
      // A rejected change already has its old text back in the file; marking
      // it accepted would claim a state the file is not in.
      else if (st.column_text(0) == std::optional<std::string>("rejected"))
        failure = fmt::format("Checkpoint wurde bereits verworfen: {}", tool_id);
      else {
        auto up = db->prepare("UPDATE checkpoints SET status = 'accepted' WHERE tool_id = ?1");
        up.bind(1, tool_id).run();
      }
    } catch (const db::DbError& e) {
      failure = fmt::format("Checkpoint akzeptieren fehlgeschlagen: {}", e.what());
    }
    if (!failure.empty()) fail(db, failure);
    console::out("✅ Aenderung akzeptiert: {}", tool_id);
    db.unlock();
    return json("akzeptiert");
  });

  table.add("reject_change", Launch::MainThread, [](CommandContext& c) {
    auto tool_id = c.args.required<std::string>("toolId");
    auto dbs = c.declared<db::Database>("dbState");
    auto db = dbs->lock_checked();
    std::optional<Checkpoint> cp;
    try {
      cp = load_checkpoint(*db, tool_id);
    } catch (const db::DbError& e) {
      fail(db, fmt::format("Checkpoint laden fehlgeschlagen: {}", e.what()));
    }
    if (!cp) fail(db, fmt::format("Checkpoint nicht gefunden: {}", tool_id));
    // The file comes first, then the row: if the restore fails, the row keeps its status and the
    // command can be tried again.
    if (auto err = restore_before_state(*cp))
      fail(db, fmt::format("Datei wiederherstellen fehlgeschlagen: {}", *err));
    // A failure here comes after the file was set back. The row still has its old status, and a
    // repeated call restores the same content again.
    try {
      mark_checkpoint_rejected(*db, tool_id);
    } catch (const db::DbError& e) {
      fail(db, fmt::format("Checkpoint Status-Update fehlgeschlagen: {}", e.what()));
    }
    console::out("↩️ Aenderung abgelehnt + zurueckgesetzt: {} ({})", cp->file_path, tool_id);
    return json(fmt::format("Datei zurueckgesetzt: {}", cp->file_path));
  });

  table.add("list_checkpoints", Launch::MainThread, [](CommandContext& c) {
    auto session_id = c.args.required<std::string>("sessionId");
    auto dbs = c.declared<db::Database>("dbState");
    auto db = dbs->lock_checked();
    json out = json::array();
    try {
      for (auto& cp : list_session_checkpoints(*db, session_id)) out.push_back(checkpoint_summary(cp));
    } catch (const db::DbError& e) {
      fail(db, fmt::format("Checkpoints laden fehlgeschlagen: {}", e.what()));
    }
    return out;
  });

  table.add("rewind_to_checkpoint", Launch::MainThread, [](CommandContext& c) {
    auto tool_id = c.args.required<std::string>("toolId");
    auto session_id = c.args.required<std::string>("sessionId");
    auto dbs = c.declared<db::Database>("dbState");
    auto db = dbs->lock_checked();
    std::vector<Checkpoint> rows;
    try {
      rows = list_session_checkpoints(*db, session_id);
    } catch (const db::DbError& e) {
      fail(db, fmt::format("Checkpoints laden fehlgeschlagen: {}", e.what()));
    }
    bool found = false;
    json restored = json::array();
    std::vector<std::string> failed;  // "{file}: {error}" of each file left as it is
    for (auto& row : rows) {
      if (!found && row.tool_id != tool_id) continue;
      // Set before the status test, so a target that is already accepted or rejected counts as
      // found, though it is not restored.
      found = true;
      if (row.status != "pending" && row.status != "completed") continue;
      if (auto err = restore_before_state(row)) {
        console::out("⚠️ Rewind fehlgeschlagen fuer {}: {}", row.file_path, *err);
        // A NUL would cut the error text short there and name another file.
        std::string shown = row.file_path;
        // The replacement is two characters long, hence the step of 2: a NUL at index 1 becomes a
        // backslash at 1 and a zero digit at 2, and the search goes on at 3.
        for (size_t at = shown.find('\0'); at != std::string::npos; at = shown.find('\0', at + 2))
          shown.replace(at, 1, "\\0");
        failed.push_back(fmt::format("{}: {}", shown, *err));
        continue;
      }
      try {
        // A failure here is only printed: the file is already set back, so it still counts as
        // restored, while its row keeps the old status.
        mark_checkpoint_rejected(*db, row.tool_id);
      } catch (const db::DbError& e) {
        console::out("⚠️ Rewind: Status-Update fehlgeschlagen fuer {}: {}", row.file_path, e.what());
      }
      restored.push_back(row.file_path);
      console::out("↩️ Rewind: {}", row.file_path);
    }
    if (!found) fail(db, fmt::format("Checkpoint nicht gefunden: {}", tool_id));
    console::out("↩️ Rewind abgeschlossen: {} Dateien zurueckgesetzt", restored.size());
    // The others are set back; the user learns which file was not, and why.
    if (!failed.empty()) {
      // One failed file turns the whole answer into an error, so the text must also name the files
      // that were set back: "Nicht zurückgesetzt: a: error; b: error (zurückgesetzt: c, d)".
      std::string text = "Nicht zurückgesetzt: " + joined(failed, "; ");
      if (!restored.empty()) {
        std::vector<std::string> done;
        for (auto& f : restored) done.push_back(f.get<std::string>());
        text += fmt::format(" (zurückgesetzt: {})", joined(done, ", "));
      }
      fail(db, text);
    }
    // Reached only when no restore failed. The array has one path per restored row, so a file with
    // several rows appears several times, and it is empty when no row was open to restoring.
    return restored;
  });
}

}  // namespace tw::claude
