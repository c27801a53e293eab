/*
 * Wraps a SQLite connection and its prepared statements in owning objects and turns failed calls
 * into exceptions. Preparing takes a matching statement out of the connection's cache or compiles
 * a new one; destroying the Statement resets it and puts it back. A Statement keeps a plain
 * pointer to its connection, so it must be gone before the connection is.
 */
#include "ledger/sqlite.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

namespace tarvix_uploader_lib::ledger::sqlite {

// ---------------------------------------------------------------------------------------------
// Statement

Statement::Statement(Connection& owner, std::string sql, sqlite3_stmt* stmt)
    : owner_(&owner), sql_(std::move(sql)), stmt_(stmt) {}

Statement::~Statement() {
    if (stmt_ != nullptr) owner_->give_back(std::move(sql_), stmt_);
}

// Parameter indexes start at 1 in SQLite, while the column indexes further down start at 0.
Statement& Statement::bind(int index, Null) {
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) owner_->fail();
    return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) owner_->fail();
    return *this;
}

// SQLite integers are signed, so larger values are capped: 9223372036854775808 is stored as
// 9223372036854775807 instead of turning negative.
Statement& Statement::bind(int index, std::uint64_t value) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return bind(index, static_cast<std::int64_t>(std::min(value, kMax)));
}

Statement& Statement::bind(int index, std::string_view text) {
    // SQLite binds a null pointer as NULL; an empty view (which may have one) is the empty text.
    const char* data = text.data() != nullptr ? text.data() : "";
    // SQLITE_TRANSIENT makes SQLite copy the text at once, so the caller's buffer may go away
    // before the statement runs. The explicit size means no terminator is needed.
    if (sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
        owner_->fail();
    }
    return *this;
}

Statement& Statement::bind(int index, const std::optional<std::int64_t>& value) {
    return value ? bind(index, *value) : bind(index, null);
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
    return text ? bind(index, std::string_view(*text)) : bind(index, null);
}

bool Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    owner_->fail();
}

// Rows are discarded, but stepping on to the end matters: a statement outside a transaction
// commits only when it finishes.
void Statement::run() {
    while (step()) {
    }
}

// The result of the reset is ignored because it only repeats the error of the last step. A reset
// alone would keep the old bindings.
void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

bool Statement::is_text(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_TEXT; }

std::int64_t Statement::column_int(int column) const { return sqlite3_column_int64(stmt_, column); }

// SQLite reads NULL as 0 through the integer call, so the type is tested first to keep the two
// apart.
std::optional<std::int64_t> Statement::column_opt_int(int column) const {
    if (is_null(column)) return std::nullopt;
    return column_int(column);
}

std::string Statement::column_text(int column) const {
    const auto* text = sqlite3_column_text(stmt_, column);
    if (text == nullptr) return {};
    // The size is asked for after the text, since fetching the text may convert the value and
    // change its length.
    const int size = sqlite3_column_bytes(stmt_, column);
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::optional<std::string> Statement::column_opt_text(int column) const {
    if (is_null(column)) return std::nullopt;
    return column_text(column);
}

// ---------------------------------------------------------------------------------------------
// Connection

std::unique_ptr<Connection> Connection::open(const std::string& path, std::size_t cache_capacity) {
    // SQLite creates a new database file readable by everyone, and its journal files after it:
    // an empty file made first, for this user alone, is a new database they all take their mode
    // from. A memory database or a URI names no file of its own.
    if (!path.empty() && path != ":memory:" && !path.starts_with("file:")) {
        // O_EXCL makes this fail on an existing file, which is left untouched. Failure is ignored
        // here, as the open below reports a path that cannot be used.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
    }
    sqlite3* db = nullptr;
    // NOMUTEX turns off SQLite's own locking of the connection, so two threads must not use it at
    // the same time.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle holding the message, which must be copied
        // before the close frees it.
        std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        const int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
        sqlite3_close(db);
        throw Error(message, code);
    }
    sqlite3_extended_result_codes(db, 1);
    return std::unique_ptr<Connection>(new Connection(db, cache_capacity));
}

// Cached statements are finalized first, because sqlite3_close_v2 keeps the database open until
// its last statement is gone.
Connection::~Connection() {
    for (auto& entry : cache_) sqlite3_finalize(entry.second);
    cache_.clear();
    // A transaction still open here is discarded by the close.
    sqlite3_close_v2(db_);
}

void Connection::exec(std::string_view sql) {
    // sqlite3_exec needs a terminated string, which a view does not promise.
    const std::string text(sql);
    char* message = nullptr;
    if (const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message); rc != SQLITE_OK) {
        std::string error = message != nullptr ? message : last_error();
        sqlite3_free(message);
        fail_with(std::move(error), rc);
    }
}

// A cached statement leaves the cache while in use, so a second prepare of the same SQL gets its
// own handle rather than disturbing the first. The match is on the exact text.
Statement Connection::prepare(std::string_view sql) {
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
        if (it->first == sql) {
            std::string text = std::move(it->first);
            sqlite3_stmt* stmt = it->second;
            cache_.erase(it);
            return Statement(*this, std::move(text), stmt);
        }
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                           nullptr) != SQLITE_OK) {
        fail();
    }
    // SQL holding only blanks or comments compiles without error but yields no statement.
    if (stmt == nullptr) throw Error("empty statement");
    return Statement(*this, std::string(sql), stmt);
}

// Resetting at once ends any read the statement still holds open. The newest entry goes to the
// front and the oldest drop off the back: with a capacity of 2, returning A, B, then C leaves C
// and B.
void Connection::give_back(std::string sql, sqlite3_stmt* stmt) noexcept {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (capacity_ == 0) {
        sqlite3_finalize(stmt);
        return;
    }
    try {
        cache_.emplace_front(std::move(sql), stmt);
    } catch (...) {
        // If the cache entry cannot be allocated, the handle has no other owner and is released
        // here.
        sqlite3_finalize(stmt);
        return;
    }
    while (cache_.size() > capacity_) {
        sqlite3_finalize(cache_.back().second);
        cache_.pop_back();
    }
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

bool Connection::is_autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

// SQLite rolls back by itself after some errors; autocommit is then on again and a ROLLBACK would
// itself fail.
void Connection::rollback_quietly() noexcept {
    if (is_autocommit()) return;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

std::string Connection::last_error() const { return sqlite3_errmsg(db_); }

void Connection::fail() const { fail_with(last_error(), sqlite3_extended_errcode(db_)); }

// Always throws. The first damage message is kept, so later errors do not replace it.
void Connection::fail_with(std::string message, int code) const {
    if (is_damage_code(code) && !damage_) damage_ = message;
    throw Error(message, code);
}

// The low byte of an extended code is its primary code: SQLITE_CORRUPT_INDEX, 779, gives 11, which
// is SQLITE_CORRUPT.
bool is_damage_code(int code) {
    const int primary = code & 0xFF;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

}  // namespace tarvix_uploader_lib::ledger::sqlite
