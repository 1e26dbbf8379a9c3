#pragma once
// A thin owner of SQLite connections and statements: one connection per store
// operation, statements prepared per use, failures carried as SQLite's own text.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace zorvela::store {

// Every store failure is one English text; this carries it.
class StoreError : public std::runtime_error {
 public:
  explicit StoreError(const std::string& text) : std::runtime_error(text) {}
};

class Statement;

class Connection {
 public:
  // Read-write, create, URI names, no per-connection mutex, busy timeout 5000 ms.
  static Connection open(const std::string& path);
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  void exec(const std::string& sql);
  Statement prepare(const std::string& sql);
  std::string error_text() const;
  sqlite3* handle() const { return db_; }
  bool in_transaction() const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1 (?1, ?2 ...).
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, double value);
  Statement& bind(int index, const std::optional<std::string>& text);
  Statement& bind(int index, const std::optional<std::int64_t>& value);
  Statement& bind(int index, const std::optional<double>& value);
  Statement& bind_null(int index);

  // True while a row is available; false when done. Throws StoreError on failure.
  bool step();
  // Runs to completion; returns the number of changed rows.
  int run();

  bool is_null(int column) const;
  bool is_text(int column) const;
  std::string text(int column) const;
  std::optional<std::string> optional_text(int column) const;
  std::int64_t integer(int column) const;
  std::optional<std::int64_t> optional_integer(int column) const;
  std::optional<double> optional_real(int column) const;
  // The same reads held to the column's declared kind: NULL where a value is
  // required, or a value of another kind (a text in an integer column), throws
  // StoreError naming the column. An integer is read as a real.
  std::string strict_text(int column) const;
  std::optional<std::string> strict_optional_text(int column) const;
  std::int64_t strict_integer(int column) const;
  std::optional<std::int64_t> strict_optional_integer(int column) const;
  std::optional<double> strict_optional_real(int column) const;

 private:
  [[noreturn]] void wrong_kind(int column, const char* wanted) const;
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace zorvela::store
