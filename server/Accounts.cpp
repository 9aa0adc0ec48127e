/*
 * Keeps classes, users with their password hashes, sessions keyed by address, class and user, and
 * byte quotas in one SQLite database, creating the four tables when it opens. Every statement goes
 * through Prepare, which binds all arguments as text. Run then takes one step that must finish;
 * Column collects the first column of each row. Each public method holds FLock while it uses the
 * database, but hashing and verifying run outside it. Setting a password and removing a user both
 * delete that user's sessions at every address; ChangePassword leaves them.
 */
#include "server/Accounts.h"

#include <memory>
#include <sodium.h>
#include <stdexcept>
#include <sys/stat.h>

namespace zelvo::server {
namespace {

struct TStatementDeleter {
  // Lets TStatement finalise a statement on every path, including the exceptions Run throws after
  // Prepare.
  void operator()(sqlite3_stmt* aStatement) const { sqlite3_finalize(aStatement); }
};
using TStatement = std::unique_ptr<sqlite3_stmt, TStatementDeleter>;

// Parameters are bound in list order from index 1. SQLITE_TRANSIENT has SQLite copy each text, so
// the argument strings may end before the statement is stepped.
TStatement Prepare(sqlite3* aDatabase, const char* aSql, std::initializer_list<std::string> aArgs) {
  sqlite3_stmt* FRaw = nullptr;
  if (sqlite3_prepare_v2(aDatabase, aSql, -1, &FRaw, nullptr) != SQLITE_OK)
    throw std::runtime_error(std::string("database: ") + sqlite3_errmsg(aDatabase));
  TStatement FStatement(FRaw);
  int FIndex = 1;
  for (const auto& FArg : aArgs)
    sqlite3_bind_text(FRaw, FIndex++, FArg.data(), static_cast<int>(FArg.size()), SQLITE_TRANSIENT);
  return FStatement;
}

// Takes the statement and finalises it on return. Stepping stops at the first result that is not a
// row, so an error simply ends the list.
std::vector<std::string> Column(TStatement aStatement) {
  std::vector<std::string> FValues;
  while (sqlite3_step(aStatement.get()) == SQLITE_ROW)
    FValues.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(aStatement.get(), 0)));
  return FValues;
}

// Only for statements that return no rows: a row also counts as a result other than SQLITE_DONE
// and throws.
void Run(sqlite3* aDatabase, const char* aSql, std::initializer_list<std::string> aArgs = {}) {
  const auto FStatement = Prepare(aDatabase, aSql, aArgs);
  if (sqlite3_step(FStatement.get()) != SQLITE_DONE)
    throw std::runtime_error(std::string("database: ") + sqlite3_errmsg(aDatabase));
}

std::string HashPassword(const std::string& aPassword) {
  char FHash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(FHash, aPassword.data(), aPassword.size(),
                            crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE,
                            crypto_pwhash_ALG_ARGON2ID13) != 0)
    throw std::runtime_error("out of memory while hashing a password");
  // The string holds the algorithm, its limits and the salt with the hash, so
  // crypto_pwhash_str_verify needs no settings of its own.
  return FHash;
}

} // namespace

TAccounts::TAccounts(const std::string& aDatabasePath) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be initialised");
  // The handle is closed even when opening fails, after its message has been copied.
  if (sqlite3_open(aDatabasePath.c_str(), &FDatabase) != SQLITE_OK) {
    const std::string FMessage = sqlite3_errmsg(FDatabase);
    sqlite3_close(FDatabase);
    throw std::runtime_error("database " + aDatabasePath + ": " + FMessage);
  }
  // Waits up to 5000 ms for a lock held by another connection before a statement fails as busy.
  sqlite3_busy_timeout(FDatabase, 5000);
  Run(FDatabase, "CREATE TABLE IF NOT EXISTS classes (name TEXT PRIMARY KEY)");
  Run(FDatabase, "CREATE TABLE IF NOT EXISTS users (class TEXT NOT NULL, name TEXT NOT NULL, "
                 "hash TEXT NOT NULL, PRIMARY KEY (class, name))");
  Run(FDatabase, "CREATE TABLE IF NOT EXISTS sessions (address TEXT NOT NULL, class TEXT NOT NULL, "
                 "name TEXT NOT NULL, used INTEGER NOT NULL, PRIMARY KEY (address, class, name))");
  // A row with an empty name is the class's default.
  Run(FDatabase, "CREATE TABLE IF NOT EXISTS quotas (class TEXT NOT NULL, name TEXT NOT NULL, "
                 "bytes INTEGER NOT NULL, PRIMARY KEY (class, name))");
  ::chmod(aDatabasePath.c_str(), 0600); // hashes and sessions are nobody else's business
}

// Matches only the exact name given; the class default, the row with an empty name, is found only
// when aUser is empty. None means no row.
std::optional<int64_t> TAccounts::Quota(const std::string& aClass, const std::string& aUser) {
  std::lock_guard FGuard(FLock);
  const auto FStatement =
      Prepare(FDatabase, "SELECT bytes FROM quotas WHERE class = ? AND name = ?", {aClass, aUser});
  if (sqlite3_step(FStatement.get()) != SQLITE_ROW) return std::nullopt;
  return sqlite3_column_int64(FStatement.get(), 0);
}

void TAccounts::SetQuota(const std::string& aClass, const std::string& aUser,
                         std::optional<int64_t> aBytes) {
  std::lock_guard FGuard(FLock);
  if (!aBytes) {
    Run(FDatabase, "DELETE FROM quotas WHERE class = ? AND name = ?", {aClass, aUser});
    return;
  }
  // The byte count is bound as text, like every argument, and stored through the column's INTEGER
  // type. An existing row has its bytes replaced.
  Run(FDatabase,
      "INSERT INTO quotas (class, name, bytes) VALUES (?, ?, ?) "
      "ON CONFLICT (class, name) DO UPDATE SET bytes = excluded.bytes",
      {aClass, aUser, std::to_string(*aBytes)});
}

TAccounts::~TAccounts() {
  sqlite3_close(FDatabase);
}

std::vector<std::string> TAccounts::Classes() {
  std::lock_guard FGuard(FLock);
  // Order by rowid gives the order in which classes were first added.
  return Column(Prepare(FDatabase, "SELECT name FROM classes ORDER BY rowid", {}));
}

std::vector<std::string> TAccounts::Users(const std::string& aClass) {
  std::lock_guard FGuard(FLock);
  return Column(
      Prepare(FDatabase, "SELECT name FROM users WHERE class = ? ORDER BY rowid", {aClass}));
}

bool TAccounts::Verify(const std::string& aClass, const std::string& aUser,
                       const std::string& aPassword) {
  std::vector<std::string> FHashes;
  {
    std::lock_guard FGuard(FLock);
    FHashes = Column(
        Prepare(FDatabase, "SELECT hash FROM users WHERE class = ? AND name = ?", {aClass, aUser}));
  }
  // The check runs outside the lock: it is slow on purpose.
  return FHashes.size() == 1 &&
         crypto_pwhash_str_verify(FHashes[0].c_str(), aPassword.data(), aPassword.size()) == 0;
}

void TAccounts::SetPassword(const std::string& aClass, const std::string& aUser,
                            const std::string& aPassword) {
  // Hashed before the lock is taken, so the slow step blocks no other database work.
  const std::string FHash = HashPassword(aPassword);
  std::lock_guard FGuard(FLock);
  // Creates the class when it is new, then inserts the user or replaces the hash. Deleting the
  // sessions means every address must log in again.
  Run(FDatabase, "INSERT OR IGNORE INTO classes (name) VALUES (?)", {aClass});
  Run(FDatabase,
      "INSERT INTO users (class, name, hash) VALUES (?, ?, ?) "
      "ON CONFLICT (class, name) DO UPDATE SET hash = excluded.hash",
      {aClass, aUser, FHash});
  Run(FDatabase, "DELETE FROM sessions WHERE class = ? AND name = ?", {aClass, aUser});
}

bool TAccounts::ChangePassword(const std::string& aClass, const std::string& aUser,
                               const std::string& aPassword) {
  const std::string FHash = HashPassword(aPassword);
  std::lock_guard FGuard(FLock);
  Run(FDatabase, "UPDATE users SET hash = ? WHERE class = ? AND name = ?", {FHash, aClass, aUser});
  // Read under the same lock as the update, so it counts only this update. An unknown user changes
  // no row and gives false; no user is created.
  return sqlite3_changes(FDatabase) == 1;
}

bool TAccounts::HasUser(const std::string& aClass, const std::string& aUser) {
  std::lock_guard FGuard(FLock);
  return !Column(Prepare(FDatabase, "SELECT name FROM users WHERE class = ? AND name = ?",
                         {aClass, aUser}))
              .empty();
}

bool TAccounts::HasClass(const std::string& aClass) {
  std::lock_guard FGuard(FLock);
  return !Column(Prepare(FDatabase, "SELECT name FROM classes WHERE name = ?", {aClass})).empty();
}

bool TAccounts::RemoveUser(const std::string& aClass, const std::string& aUser) {
  std::lock_guard FGuard(FLock);
  Run(FDatabase, "DELETE FROM users WHERE class = ? AND name = ?", {aClass, aUser});
  // Counted before the session delete, which would otherwise reset sqlite3_changes. The sessions
  // go even when no user row existed.
  const bool FRemoved = sqlite3_changes(FDatabase) == 1;
  Run(FDatabase, "DELETE FROM sessions WHERE class = ? AND name = ?", {aClass, aUser});
  return FRemoved;
}

std::vector<TAccounts::TStoredSession> TAccounts::Sessions() {
  std::lock_guard FGuard(FLock);
  const auto FStatement = Prepare(FDatabase, "SELECT address, class, name, used FROM sessions", {});
  std::vector<TStoredSession> FSessions;
  const auto FText = [&](int aColumn) {
    return std::string(
        reinterpret_cast<const char*>(sqlite3_column_text(FStatement.get(), aColumn)));
  };
  while (sqlite3_step(FStatement.get()) == SQLITE_ROW)
    FSessions.push_back({FText(0), FText(1), FText(2), sqlite3_column_int64(FStatement.get(), 3)});
  return FSessions;
}

void TAccounts::StoreSession(const std::string& aAddress, const std::string& aClass,
                             const std::string& aUser, int64_t aUsedSeconds) {
  std::lock_guard FGuard(FLock);
  // The bound text is cast back to an integer. For a known address, class and user, only the used
  // time is updated.
  Run(FDatabase,
      "INSERT INTO sessions (address, class, name, used) VALUES (?, ?, ?, CAST(? AS INTEGER)) "
      "ON CONFLICT (address, class, name) DO UPDATE SET used = excluded.used",
      {aAddress, aClass, aUser, std::to_string(aUsedSeconds)});
}

void TAccounts::DropSession(const std::string& aAddress, const std::string& aClass,
                            const std::string& aUser) {
  std::lock_guard FGuard(FLock);
  Run(FDatabase, "DELETE FROM sessions WHERE address = ? AND class = ? AND name = ?",
      {aAddress, aClass, aUser});
}

bool TAccounts::HasSession(const std::string& aAddress, const std::string& aClass,
                           const std::string& aUser) {
  std::lock_guard FGuard(FLock);
  return !Column(Prepare(FDatabase,
                         "SELECT name FROM sessions WHERE address = ? AND class = ? AND name = ?",
                         {aAddress, aClass, aUser}))
              .empty();
}

} // namespace zelvo::server
