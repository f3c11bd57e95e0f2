/*
 * Looks up the MariaDB client's functions by symbol name at run time and gathers them in one table
 * of typed pointers. load_mariadb_library fills a new table for a given soname, while
 * mariadb_library keeps a single table for the whole process. After a failed load the table tests
 * false and its pointers are null, so test it before calling through it.
 */
#include "knowledge/mariadb_library.hpp"

#include "common/shared_library.hpp"

namespace tw::knowledge {

MariadbLibrary load_mariadb_library(const char* soname) {
  // Each line pairs a member with its exported symbol. A member added to the struct needs a line
  // here too: without one it stays null while the table still tests true.
  return load_functions<MariadbLibrary>("MariaDB-Clientbibliothek", soname, [](SharedLibrary& so, MariadbLibrary& m) {
    // mysql_library_init is the header's other name for it.
    so.find(m.library_init, "mysql_server_init");
    so.find(m.init, "mysql_init");
    so.find(m.options, "mysql_options");
    so.find(m.real_connect_start, "mysql_real_connect_start");
    so.find(m.real_connect_cont, "mysql_real_connect_cont");
    so.find(m.real_connect, "mysql_real_connect");
    so.find(m.get_socket, "mysql_get_socket");
    so.find(m.get_timeout_value_ms, "mysql_get_timeout_value_ms");
    so.find(m.close, "mysql_close");
    so.find(m.error, "mysql_error");
    so.find(m.real_escape_string, "mysql_real_escape_string");
    so.find(m.query, "mysql_query");
    so.find(m.real_query, "mysql_real_query");
    so.find(m.insert_id, "mysql_insert_id");
    so.find(m.field_count, "mysql_field_count");
    so.find(m.store_result, "mysql_store_result");
    so.find(m.free_result, "mysql_free_result");
    so.find(m.num_fields, "mysql_num_fields");
    so.find(m.fetch_fields, "mysql_fetch_fields");
    so.find(m.fetch_row, "mysql_fetch_row");
    so.find(m.fetch_lengths, "mysql_fetch_lengths");
    so.find(m.stmt_init, "mysql_stmt_init");
    so.find(m.stmt_prepare, "mysql_stmt_prepare");
    so.find(m.stmt_bind_param, "mysql_stmt_bind_param");
    so.find(m.stmt_execute, "mysql_stmt_execute");
    so.find(m.stmt_insert_id, "mysql_stmt_insert_id");
    so.find(m.stmt_result_metadata, "mysql_stmt_result_metadata");
    so.find(m.stmt_store_result, "mysql_stmt_store_result");
    so.find(m.stmt_bind_result, "mysql_stmt_bind_result");
    so.find(m.stmt_fetch, "mysql_stmt_fetch");
    so.find(m.stmt_fetch_column, "mysql_stmt_fetch_column");
    so.find(m.stmt_error, "mysql_stmt_error");
    so.find(m.stmt_close, "mysql_stmt_close");
  });
}

const MariadbLibrary& mariadb_library() {
  // The library's set-up is not safe to race, and the first operations may
  // start together: the static's initialisation runs it once.
  static const MariadbLibrary mariadb = [] {
    MariadbLibrary m = load_mariadb_library("libmariadb.so.3");
    // Skipped after a failed load, when library_init is itself null.
    if (m) m.library_init(0, nullptr, nullptr);
    return m;
  }();
  // A failed load is kept as well: later calls return the same load_error without another attempt.
  return mariadb;
}

}  // namespace tw::knowledge
