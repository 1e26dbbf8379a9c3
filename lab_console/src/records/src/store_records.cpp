/*
 * Looks up single rows of a SQLite store over a connection the caller keeps owning. Each lookup
 * prepares a statement, binds the id, steps once and copies the columns out as strings. An unknown
 * id gives an empty optional, while an SQLite error or a column that isn't text throws
 * std::runtime_error.
 */
#include "records/store_records.h"

#include <sqlite3.h>

#include <stdexcept>

namespace zorvela::records {

namespace {

// One prepared statement, finalised on every path out.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) fail();
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void bind_text(int index, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the bound string need not outlive this
    // call.
    if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK)
      fail();
  }
  bool step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail();
  }
  std::string text(int column) {
    // The type is asked before the value is fetched, so NULL or a number throws here instead of
    // turning into a null pointer or converted text.
    if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT)
      throw std::runtime_error("column " + std::string(sqlite3_column_name(stmt_, column)) + " holds no text");
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
  }

 private:
  [[noreturn]] void fail() { throw std::runtime_error(sqlite3_errmsg(db_)); }
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace

std::optional<ProjectRecord> project_row_by_id(sqlite3* db, const std::string& project_id) {
  Statement st(db, "SELECT id, name, path, created_at, updated_at FROM projects WHERE id = ?1");
  st.bind_text(1, project_id);
  if (!st.step()) return std::nullopt;
  ProjectRecord r;
  // Columns count from 0 in SELECT order, whereas parameters count from 1.
  r.id = st.text(0);
  r.name = st.text(1);
  r.path = st.text(2);
  r.created_at = st.text(3);
  r.updated_at = st.text(4);
  return r;
}

std::optional<std::string> read_take_created_at(sqlite3* db, const std::string& take_id) {
  Statement st(db, "SELECT created_at FROM multiview_takes WHERE take_id = ?1");
  st.bind_text(1, take_id);
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

}  // namespace zorvela::records
