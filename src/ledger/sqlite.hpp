#pragma once
/// A small RAII layer over the SQLite C API: one connection, statements borrowed from a
/// least-recently-used cache of prepared statements, typed binding and reading, and errors carried
/// as SQLite's own message text. The ledger is its only user.

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace tarvix_uploader_lib::ledger::sqlite {

/// A failed SQLite call; what() is SQLite's message for it ("no such table: x"), code() its
/// extended result code (0 when the failure did not come from SQLite itself).
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message, int code = 0) : std::runtime_error(message), code_(code) {}
    [[nodiscard]] int code() const { return code_; }

private:
    int code_;
};

class Connection;

/// The SQL NULL, for binding.
struct Null {};
inline constexpr Null null{};

/// One prepared statement borrowed from its connection's cache. Parameters are numbered from 1,
/// columns from 0. When it goes out of scope it is reset and handed back to the cache, so the next
/// use of the same text skips preparation.
class Statement {
public:
    Statement(Connection& owner, std::string sql, sqlite3_stmt* stmt);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement(Statement&&) = delete;
    Statement& operator=(Statement&&) = delete;

    Statement& bind(int index, Null);
    Statement& bind(int index, std::int64_t value);
    /// SQLite integers are signed: a value past their range (no real file size or time has one)
    /// is stored as the largest, never wrapped to a negative number.
    Statement& bind(int index, std::uint64_t value);
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, const std::optional<std::int64_t>& value);
    Statement& bind(int index, const std::optional<std::string>& text);
    // Without these, string literals and other integer types would pick an unintended overload.
    Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }

    /// Runs to the next row: true when a row is ready, false when the statement is done.
    [[nodiscard]] bool step();
    /// Runs a statement that returns no rows (or ignores them) to completion.
    void run();
    /// Readies the statement for another run with new bindings (for a loop of the same question).
    void reset();

    [[nodiscard]] bool is_null(int column) const;
    [[nodiscard]] bool is_text(int column) const;
    [[nodiscard]] std::int64_t column_int(int column) const;
    [[nodiscard]] std::optional<std::int64_t> column_opt_int(int column) const;
    [[nodiscard]] std::string column_text(int column) const;
    [[nodiscard]] std::optional<std::string> column_opt_text(int column) const;

private:
    Connection* owner_;
    std::string sql_;
    sqlite3_stmt* stmt_;
};

/// One SQLite connection and its statement cache. Not thread-safe: its owner serialises all use.
class Connection {
public:
    /// Opens `path` read-write, creating it when missing, with URI names allowed and SQLite's own
    /// connection mutex off. Throws Error on failure.
    [[nodiscard]] static std::unique_ptr<Connection> open(const std::string& path,
                                                          std::size_t cache_capacity = 16);

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Connection(Connection&&) = delete;
    Connection& operator=(Connection&&) = delete;

    /// Runs one or more statements separated by semicolons; rows are discarded.
    void exec(std::string_view sql);
    /// A statement for `sql`, from the cache when one is there, else freshly prepared. The result
    /// is returned by guaranteed copy elision and must not outlive the connection.
    [[nodiscard]] Statement prepare(std::string_view sql);

    [[nodiscard]] std::int64_t changes() const;
    [[nodiscard]] std::int64_t last_insert_rowid() const;
    /// False while a transaction is open.
    [[nodiscard]] bool is_autocommit() const;
    /// Rolls back when a transaction is open; a failure of the rollback itself is ignored.
    void rollback_quietly() noexcept;
    [[nodiscard]] std::string last_error() const;
    [[nodiscard]] sqlite3* handle() const { return db_; }
    /// SQLite's message for the first failure that reported the database file damaged
    /// (SQLITE_CORRUPT or SQLITE_NOTADB, any extended code of them); none while none did.
    [[nodiscard]] const std::optional<std::string>& damage() const { return damage_; }

private:
    friend class Statement;
    Connection(sqlite3* db, std::size_t cache_capacity) : db_(db), capacity_(cache_capacity) {}
    void give_back(std::string sql, sqlite3_stmt* stmt) noexcept;
    [[noreturn]] void fail() const;
    /// Throws Error(message, code), noting first whether the code says the file is damaged.
    [[noreturn]] void fail_with(std::string message, int code) const;

    sqlite3* db_;
    std::size_t capacity_;
    // Most recently used first.
    std::list<std::pair<std::string, sqlite3_stmt*>> cache_;
    mutable std::optional<std::string> damage_;
};

/// True for a result code (primary or extended) that says the database file is damaged or is no
/// database at all.
[[nodiscard]] bool is_damage_code(int code);

}  // namespace tarvix_uploader_lib::ledger::sqlite
