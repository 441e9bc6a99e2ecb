/*
 * Wraps SQLite's C calls for the library's index: opening a connection, running statements,
 * binding parameters and reading columns. Every failure code goes through one helper that adds
 * SQLite's message and, for I/O failures, the system's. A Statement keeps the first failure its
 * stepping met until it is reset, so a loop over rows can stop when step() gives false and ask
 * afterwards whether the rows ended or something failed.
 */
#include "music_service/library/sqlite.h"

#include <cstring>
#include <string>

namespace tolvane {

namespace {
// Without a connection the message comes from the code alone; an extended code is cut to its low
// byte, so any kind of I/O error counts as SQLITE_IOERR here.
Error errorOf(sqlite3* db, int code) {
  const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  std::string text = message ? message : "unknown SQLite error";
  // What the system said, when it said something: "disk I/O error" alone does not tell a full disk.
  const int primary = code & 0xff;
  if (db && (primary == SQLITE_IOERR || primary == SQLITE_FULL || primary == SQLITE_CANTOPEN)) {
    if (const int system = sqlite3_system_errno(db); system != 0)
      text += std::string(" (") + std::strerror(system) + ")";
  }
  return libraryError(code, text);
}
}  // namespace

bool isDamage(const Error& error) {
  // Codes of 1000 or more are never taken for damage; below that, only the primary code in the low
  // byte decides.
  if (error.domain != libraryErrorDomain || error.code >= 1000) return false;
  const auto primary = error.code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

Result<Database> Database::open(const std::string& path, Mode mode) {
  sqlite3* raw = nullptr;
  const int flags = mode == Mode::readOnly ? SQLITE_OPEN_READONLY
                    : mode == Mode::create ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE
                                           : SQLITE_OPEN_READWRITE;
  const int code = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  Database db(raw);  // owns the handle even when opening failed
  // The message is read from the half-made handle when there is one; `db` closes it on return.
  if (code != SQLITE_OK) return errorOf(raw, code);
  // Another connection (a second scan, a reader) holding a lock makes us wait, not fail.
  sqlite3_busy_timeout(raw, 30'000);
  return db;
}

Result<void> Database::execute(const char* sql) {
  const int code = sqlite3_exec(handle_.get(), sql, nullptr, nullptr, nullptr);
  if (code != SQLITE_OK) return errorOf(handle_.get(), code);
  return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  // SQLite is given the view's length, so the text need not end in a zero byte.
  const int code = sqlite3_prepare_v2(handle_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  // The statement takes the handle before the code is checked, so a handle made on a failing
  // prepare is still finalised.
  Statement statement(handle_.get(), raw);
  if (code != SQLITE_OK) return errorOf(handle_.get(), code);
  return statement;
}

Error Database::lastError() const { return errorOf(handle_.get(), sqlite3_errcode(handle_.get())); }

Statement& Statement::bind(int index, std::int64_t value) {
  sqlite3_bind_int64(handle_.get(), index, value);
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's text may go away right after
  // binding.
  sqlite3_bind_text64(handle_.get(), index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}

Statement& Statement::bindBlob(int index, std::string_view bytes) {
  sqlite3_bind_blob64(handle_.get(), index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::bindNull(int index) {
  sqlite3_bind_null(handle_.get(), index);
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bindNull(index);
}

Statement& Statement::bind(int index, const std::optional<std::int64_t>& value) {
  return value ? bind(index, *value) : bindNull(index);
}

Statement& Statement::bind(int index, const std::optional<double>& value) {
  if (!value) return bindNull(index);
  sqlite3_bind_double(handle_.get(), index, *value);
  return *this;
}

std::optional<double> Statement::optionalReal(int column) const {
  if (isNull(column)) return std::nullopt;
  return sqlite3_column_double(handle_.get(), column);
}

bool Statement::step() {
  const int code = sqlite3_step(handle_.get());
  if (code == SQLITE_ROW) return true;
  // Only the first failure is kept, and later steps leave it as it is; SQLITE_DONE ends the rows
  // without any failure.
  if (code != SQLITE_DONE && !failure_) failure_ = errorOf(db_, code);
  return false;
}

Result<void> Statement::run() {
  while (step()) {
  }
  if (failure_) return *failure_;
  return {};
}

void Statement::reset() {
  sqlite3_reset(handle_.get());
  // Bindings are cleared too, so a parameter that is not bound again runs as NULL rather than as
  // its last value.
  sqlite3_clear_bindings(handle_.get());
  failure_.reset();
}

std::string Statement::text(int column) const {
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(handle_.get(), column));
  // A NULL column gives an empty string; the length is taken from SQLite rather than from a zero
  // byte, so text holding zero bytes is kept whole.
  return bytes ? std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(handle_.get(), column))) : "";
}

std::string_view Statement::textView(int column) const {
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(handle_.get(), column));
  return bytes ? std::string_view(bytes, static_cast<std::size_t>(sqlite3_column_bytes(handle_.get(), column)))
               : std::string_view();
}

std::optional<std::string> Statement::optionalText(int column) const {
  if (isNull(column)) return std::nullopt;
  return text(column);
}

std::string Statement::blob(int column) const {
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(handle_.get(), column));
  // An empty blob can come back as a null pointer, which gives an empty string as well.
  return bytes ? std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(handle_.get(), column))) : "";
}

}  // namespace tolvane
