/*
 * Wraps the SQLite C interface in two move-only owners, Connection for the database handle and
 * Statement for a prepared query, and turns SQLite's error codes into StoreError. A caller opens a
 * connection, prepares a statement, binds its parameters, then steps through rows or runs it to
 * the end. The plain column readers accept SQLite's type conversions, while the strict ones throw
 * when the stored type differs.
 */
#include "local_store/sqlite.h"

#include <sqlite3.h>

namespace zorvela::store {

Connection Connection::open(const std::string& path) {
  // c_str() ends at the first NUL, so without this test a shorter path would be opened than the
  // one given.
  if (path.find('\0') != std::string::npos) throw StoreError("path contains a NUL character");
  sqlite3* db = nullptr;
  // NOMUTEX leaves out SQLite's own locking of the connection, so two threads must not use one
  // Connection at the same time. With URI set, a path that starts with "file:" is read as a URI.
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still hand back a handle, which holds the message and must be closed; the
    // text is copied before the close.
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    throw StoreError(text);
  }
  // A locked database is retried for up to 5000 ms before a call fails as busy.
  sqlite3_busy_timeout(db, 5000);
  return Connection(db);
}

Connection::Connection(Connection&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    // close_v2 puts off the real close until the last statement is finalized, so a Statement may
    // still be alive at this point.
    if (db_) sqlite3_close_v2(db_);
    db_ = o.db_;
    o.db_ = nullptr;
  }
  return *this;
}

Connection::~Connection() {
  if (db_) sqlite3_close_v2(db_);
}

std::string Connection::error_text() const { return db_ ? sqlite3_errmsg(db_) : "store not initialized"; }

// SQLite switches autocommit off from BEGIN until COMMIT or ROLLBACK, so 0 means a transaction is
// open.
bool Connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

void Connection::exec(const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    // The message belongs to SQLite, so it is copied first and then released with sqlite3_free.
    std::string text = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    throw StoreError(text);
  }
}

// Compiles the first statement in the text only; use exec for several.
Statement Connection::prepare(const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
    throw StoreError(sqlite3_errmsg(db_));
  return Statement(db_, stmt);
}

Statement::Statement(Statement&& o) noexcept : db_(o.db_), stmt_(o.stmt_) { o.stmt_ = nullptr; }

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = o.db_;
    stmt_ = o.stmt_;
    o.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

static void check_bind(sqlite3* db, int rc) {
  if (rc != SQLITE_OK) throw StoreError(sqlite3_errmsg(db));
}

// Parameter numbers start at 1. SQLITE_TRANSIENT makes SQLite copy the text, so a temporary string
// can be bound.
Statement& Statement::bind(int i, std::string_view text) {
  check_bind(db_, sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
  return *this;
}
Statement& Statement::bind(int i, std::int64_t v) {
  check_bind(db_, sqlite3_bind_int64(stmt_, i, v));
  return *this;
}
Statement& Statement::bind(int i, double v) {
  check_bind(db_, sqlite3_bind_double(stmt_, i, v));
  return *this;
}
Statement& Statement::bind(int i, const std::optional<std::string>& t) {
  return t ? bind(i, std::string_view(*t)) : bind_null(i);
}
Statement& Statement::bind(int i, const std::optional<std::int64_t>& v) { return v ? bind(i, *v) : bind_null(i); }
Statement& Statement::bind(int i, const std::optional<double>& v) { return v ? bind(i, *v) : bind_null(i); }
Statement& Statement::bind_null(int i) {
  check_bind(db_, sqlite3_bind_null(stmt_, i));
  return *this;
}

// True means a row can be read, false that the query is finished; any other result, a busy
// database included, throws.
bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw StoreError(sqlite3_errmsg(db_));
}

// Steps to the end, ignoring rows, and returns the row count of the latest INSERT, UPDATE or
// DELETE on the connection.
int Statement::run() {
  while (step()) {
  }
  return sqlite3_changes(db_);
}

bool Statement::is_null(int c) const { return sqlite3_column_type(stmt_, c) == SQLITE_NULL; }

bool Statement::is_text(int c) const { return sqlite3_column_type(stmt_, c) == SQLITE_TEXT; }

std::string Statement::text(int c) const {
  // The order matters: column_text may convert the value to UTF-8, and column_bytes then gives the
  // length of the converted text. NULL comes back as an empty string; use optional_text to tell
  // the two apart.
  const unsigned char* p = sqlite3_column_text(stmt_, c);
  int n = sqlite3_column_bytes(stmt_, c);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

std::optional<std::string> Statement::optional_text(int c) const {
  if (is_null(c)) return std::nullopt;
  return text(c);
}

std::int64_t Statement::integer(int c) const { return sqlite3_column_int64(stmt_, c); }

std::optional<std::int64_t> Statement::optional_integer(int c) const {
  if (is_null(c)) return std::nullopt;
  return integer(c);
}

std::optional<double> Statement::optional_real(int c) const {
  if (is_null(c)) return std::nullopt;
  return sqlite3_column_double(stmt_, c);
}

void Statement::wrong_kind(int c, const char* wanted) const {
  // Indexed by SQLite's type codes, 1 for an integer to 5 for NULL. Always throws, with text such
  // as "column age_days (index 6) holds text, not an integer".
  const char* kinds[] = {"", "an integer", "a real", "text", "a blob", "NULL"};
  const int kind = sqlite3_column_type(stmt_, c);
  const char* name = sqlite3_column_name(stmt_, c);
  throw StoreError("column " + std::string(name ? name : "?") + " (index " + std::to_string(c) + ") holds " +
                   (kind >= 1 && kind <= 5 ? kinds[kind] : "a value") + ", not " + wanted);
}

std::string Statement::strict_text(int c) const {
  if (sqlite3_column_type(stmt_, c) != SQLITE_TEXT) wrong_kind(c, "text");
  return text(c);
}

std::optional<std::string> Statement::strict_optional_text(int c) const {
  if (is_null(c)) return std::nullopt;
  return strict_text(c);
}

std::int64_t Statement::strict_integer(int c) const {
  if (sqlite3_column_type(stmt_, c) != SQLITE_INTEGER) wrong_kind(c, "an integer");
  return integer(c);
}

std::optional<std::int64_t> Statement::strict_optional_integer(int c) const {
  if (is_null(c)) return std::nullopt;
  if (sqlite3_column_type(stmt_, c) != SQLITE_INTEGER) wrong_kind(c, "an integer");
  return integer(c);
}

std::optional<double> Statement::strict_optional_real(int c) const {
  const int kind = sqlite3_column_type(stmt_, c);
  if (kind == SQLITE_NULL) return std::nullopt;
  // An integer is accepted too, so a stored 5 reads as 5.0.
  if (kind != SQLITE_FLOAT && kind != SQLITE_INTEGER) wrong_kind(c, "a real");
  return sqlite3_column_double(stmt_, c);
}

}  // namespace zorvela::store
