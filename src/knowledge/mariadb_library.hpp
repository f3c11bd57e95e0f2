#pragma once
// The MariaDB client library, opened when the knowledge server is first used
// instead of at program start: a run that never asks the team's knowledge
// database never maps it.
#include <mysql.h>

#include <string>

namespace tw::knowledge {

// The client functions the knowledge connection calls, and the few more the
// plain blocking connect of an admin connection needs. Either all are set
// and load_error is empty, or none is and load_error says why.
struct MariadbLibrary {
  std::string load_error;
  decltype(&::mysql_library_init) library_init = nullptr;
  decltype(&::mysql_init) init = nullptr;
  decltype(&::mysql_options) options = nullptr;
  decltype(&::mysql_real_connect_start) real_connect_start = nullptr;
  decltype(&::mysql_real_connect_cont) real_connect_cont = nullptr;
  decltype(&::mysql_real_connect) real_connect = nullptr;
  decltype(&::mysql_get_socket) get_socket = nullptr;
  decltype(&::mysql_get_timeout_value_ms) get_timeout_value_ms = nullptr;
  decltype(&::mysql_close) close = nullptr;
  decltype(&::mysql_error) error = nullptr;
  decltype(&::mysql_real_escape_string) real_escape_string = nullptr;
  decltype(&::mysql_query) query = nullptr;
  decltype(&::mysql_real_query) real_query = nullptr;
  decltype(&::mysql_insert_id) insert_id = nullptr;
  decltype(&::mysql_field_count) field_count = nullptr;
  decltype(&::mysql_store_result) store_result = nullptr;
  decltype(&::mysql_free_result) free_result = nullptr;
  decltype(&::mysql_num_fields) num_fields = nullptr;
  decltype(&::mysql_fetch_fields) fetch_fields = nullptr;
  decltype(&::mysql_fetch_row) fetch_row = nullptr;
  decltype(&::mysql_fetch_lengths) fetch_lengths = nullptr;
  decltype(&::mysql_stmt_init) stmt_init = nullptr;
  decltype(&::mysql_stmt_prepare) stmt_prepare = nullptr;
  decltype(&::mysql_stmt_bind_param) stmt_bind_param = nullptr;
  decltype(&::mysql_stmt_execute) stmt_execute = nullptr;
  decltype(&::mysql_stmt_insert_id) stmt_insert_id = nullptr;
  decltype(&::mysql_stmt_result_metadata) stmt_result_metadata = nullptr;
  decltype(&::mysql_stmt_store_result) stmt_store_result = nullptr;
  decltype(&::mysql_stmt_bind_result) stmt_bind_result = nullptr;
  decltype(&::mysql_stmt_fetch) stmt_fetch = nullptr;
  decltype(&::mysql_stmt_fetch_column) stmt_fetch_column = nullptr;
  decltype(&::mysql_stmt_error) stmt_error = nullptr;
  decltype(&::mysql_stmt_close) stmt_close = nullptr;

  explicit operator bool() const { return load_error.empty(); }
};

// libmariadb.so.3, opened and set up (mysql_library_init) by the first call,
// from any thread; later calls return the same. On failure empty, with the
// reason.
const MariadbLibrary& mariadb_library();

// Opens `soname` and looks up the functions, without the set-up.
MariadbLibrary load_mariadb_library(const char* soname);

}  // namespace tw::knowledge
