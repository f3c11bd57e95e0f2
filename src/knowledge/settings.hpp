#pragma once
// Knowledge-server settings from the environment. No host or password is
// built in: unset ones come from the MariaDB client option files ([client]).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tw::knowledge {

struct ServerSettings {
  std::string user;
  // Absent: left to the client library, which reads its option files at connect.
  std::optional<std::string> password;
  std::optional<std::string> host;
  std::string database;
  uint16_t port = 3306;
  std::string display_host;  // the host as shown in console lines

  // "mysql://{user}:{pass}@{host}:{port}/{db}" for display; the password is masked.
  std::string display_url() const;
};

// Resolves user, password, host and database in that order.
ServerSettings resolve_settings();

// The [client] group of the given option files (later files win); only the
// keys "host" and "password" are taken. For tests and display.
struct ClientOptions {
  std::optional<std::string> host;
  std::optional<std::string> password;
};
ClientOptions read_client_options(const std::vector<std::filesystem::path>& files);
std::vector<std::filesystem::path> default_option_files();

// The server settings as resolved at start-up, registered as a state;
// making it opens no connection.
struct ResolvedServerSettings {
  ServerSettings settings;
};

}  // namespace tw::knowledge
