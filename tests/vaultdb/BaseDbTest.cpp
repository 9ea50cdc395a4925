#include "vaultdb/BaseDb.h"

#include "foundation/Exception.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "vaultdb/SqlStatement.h"
#include "vaultdb/VaultDbTestSupport.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace ExCode = zel::ExCode;
using zel::test::CatchError;
using zel::test::DbFolder;
using zel::test::ExpectError;
using zel::test::LogCapture;
using zel::test::RawDb;
using zel::test::TestDb;

// Lets a test check a fragment of an error text, since the rest may carry SQLite's own wording.
bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class BaseDbTest : public ::testing::Test {
 protected:
  std::string Path() const { return folder.File("test.db"); }
  // Opens db on the test file with statement 0 "insert into t (a, b) values (@a, @b);" and 1
  // "select b from t where a=@a;".
  void OpenWithStatements(TestDb& db) {
    // The hook is stored on the object, not run here: Open calls it, and calls it again on a
    // reopen. Four ids are reserved and two filled, which leaves 2 and 3 free for tests that
    // register more or ask for an empty id.
    db.statements = [](TestDb& d) {
      d.SetStatementCount(4);
      d.RegisterSQL(0, "insert into t (a, b) values (@a, @b);");
      d.RegisterSQL(1, "select b from t where a=@a;");
    };
    db.Open(Path());
  }
  // Looks up b through registered statement 1, so it needs OpenWithStatements first. The two
  // fallback texts keep a NULL in the column ("NULL") apart from a missing row ("no row").
  std::string ReadB(TestDb& db, std::int64_t a) {
    SqlStatement select(db.GetStatement(1));
    select.Bind("@a", a);
    return select.Step() == SqlStepResult::Row ? select.GetText(0, "NULL") : "no row";
  }

  DbFolder folder;
};

// Both paths make SQLite itself refuse the file. After the failure the same object must accept a
// Close and then a good Open, so a failed attempt may leave no half-open handle behind.
TEST_F(BaseDbTest, OpenFailuresLeaveTheObjectClosedAndReusable) {
  std::filesystem::create_directory(folder.File("a-directory"));
  struct Case {
    const char* name;
    std::string path;
  } cases[] = {
      {"a directory", folder.File("a-directory")},
      {"a folder that does not exist", folder.File("missing/test.db")},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    TestDb db;
    const auto error = CatchError([&] { db.Open(row.path); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->GetErrorCode(), ExCode::Database);
    // The description names the path before SQLite's own message, which shows which file was
    // meant.
    EXPECT_TRUE(Contains(error->GetDescription(), "Failed to open database file " + row.path + ": "))
        << error->GetDescription();
    EXPECT_TRUE(Contains(error->GetDescription(), "(14)")) << error->GetDescription();  // SQLITE_CANTOPEN
    EXPECT_FALSE(db.IsOpen());
    db.Close();
    db.Open(Path());
    EXPECT_TRUE(db.IsOpen());
  }
}

TEST_F(BaseDbTest, OpeningTwiceFailsAndKeepsTheFirstConnection) {
  TestDb db;
  OpenWithStatements(db);
  // The expected text is the asserted condition itself. The check must come before anything is
  // touched, because the statement used below belongs to the first connection.
  ExpectError([&] { db.Open(Path()); }, ExCode::AssertFailed, "!mIsOpen");
  ASSERT_TRUE(db.IsOpen());
  SqlStatement insert(db.GetStatement(0));
  insert.Bind("@a", std::int64_t{1});
  insert.Bind("@b", std::string("still working"));
  EXPECT_EQ(insert.Step(), SqlStepResult::Done);
}

TEST_F(BaseDbTest, AFailingOpenStepClosesAndAddsAFrame) {
  TestDb db;
  // The hook throws in the middle of Open, when the connection already exists, so Open has to undo
  // its own work.
  db.tables = [](TestDb&) {
    throw zel::Exception("test", "test", 1, ExCode::MalformedData, std::string("tables failed"));
  };
  const auto error = CatchError([&] { db.Open(Path()); });
  ASSERT_TRUE(error);
  EXPECT_FALSE(db.IsOpen());
  EXPECT_EQ(error->GetOriginatingErrorCode(), ExCode::MalformedData);
  // One frame comes from the throw above and one is added by Open on the way out. The newest frame
  // supplies GetErrorCode, hence Rethrown, while the originating code still tells the real cause.
  ASSERT_EQ(error->GetStackTrace().size(), 2u);
  EXPECT_EQ(error->GetErrorCode(), ExCode::Rethrown);
  EXPECT_EQ(error->GetStackTrace().back()->mFunction, "BaseDb::Open");

  // Any other failure (a thread interruption, a standard exception) passes as it is, and closes all the same.
  db.tables = [](TestDb&) { throw std::runtime_error("not a zel::Exception"); };
  EXPECT_THROW(db.Open(Path()), std::runtime_error);
  EXPECT_FALSE(db.IsOpen());
  // With a harmless hook the same object opens, which proves that neither failure left it stuck.
  db.tables = [](TestDb&) {};
  db.Open(Path());
  EXPECT_TRUE(db.IsOpen());
}

TEST_F(BaseDbTest, CloseOfAClosedObjectIsSilent) {
  LogCapture log;
  TestDb db;
  db.Close();
  EXPECT_TRUE(log.Records().empty());
  OpenWithStatements(db);
  db.Close();
  // The first close may log, so its record count is taken as the baseline rather than expecting
  // zero; the second close must add nothing to it.
  const std::size_t afterFirstClose = log.Records().size();
  db.Close();
  EXPECT_EQ(log.Records().size(), afterFirstClose);
}

TEST_F(BaseDbTest, ReopeningRebuildsTheRegistryFromTheDerivedClassOnly) {
  TestDb db;
  OpenWithStatements(db);
  db.RegisterSQL(2, "select count(*) from t;");  // registered on the open database: usable at once
  EXPECT_NE(db.GetStatement(2), nullptr);
  db.Close();
  // Close drops the whole registry, the reserved ids included.
  EXPECT_EQ(db.GetStatementCount(), 0);
  db.Open(Path());
  EXPECT_EQ(db.GetStatementCount(), 4);
  EXPECT_NE(db.GetStatement(0), nullptr);
  // Id 2 was registered from outside the hook, so the reopen brings back its slot but no
  // statement.
  EXPECT_EQ(db.GetStatement(2), nullptr);
}

TEST_F(BaseDbTest, RegistryLimits) {
  TestDb db;
  OpenWithStatements(db);
  // With four ids the valid range is 0 to 3, so -1 and 4 are the nearest values outside it. A bad
  // lookup is reported as malformed data, while registering outside the range is an assertion
  // failure.
  ExpectError([&] { db.GetStatement(-1); }, ExCode::MalformedData, "DB: Statement index out of range");
  ExpectError([&] { db.GetStatement(4); }, ExCode::MalformedData, "DB: Statement index out of range");
  ExpectError([&] { db.RegisterSQL(4, "select 1;"); }, ExCode::AssertFailed, "mSqlStatements.size() > (size_t)index");
  EXPECT_EQ(db.GetStatementCount(), 4);

  // An id never registered has no statement; stepping it is SQLite misuse (21).
  ASSERT_EQ(db.GetStatement(3), nullptr);
  // Wrapping the null statement is accepted; the error appears only when it is stepped.
  const auto misuse = CatchError([&] { SqlStatement(db.GetStatement(3)).Step(); });
  ASSERT_TRUE(misuse);
  EXPECT_EQ(misuse->GetErrorCode(), ExCode::Database);
  EXPECT_TRUE(Contains(misuse->GetDescription(), "Database request failed [21]")) << misuse->GetDescription();

  // A text SQLite cannot prepare fails at once and the id keeps the statement it had.
  sqlite3_stmt* before = db.GetStatement(1);
  const auto prepare = CatchError([&] { db.RegisterSQL(1, "select b from nowhere;"); });
  ASSERT_TRUE(prepare);
  EXPECT_EQ(prepare->GetErrorCode(), ExCode::Database);
  EXPECT_TRUE(Contains(prepare->GetDescription(), "Error preparing statement: no such table: nowhere"))
      << prepare->GetDescription();
  EXPECT_EQ(db.GetStatement(1), before);

  db.Close();
  // Index 0 was valid a moment ago; on a closed object the open check answers before the index is
  // looked at.
  ExpectError([&] { db.GetStatement(0); }, ExCode::AssertFailed, "mIsOpen");
  ExpectError([&] { db.BeginTransaction(); }, ExCode::AssertFailed, "mIsOpen");
}

TEST_F(BaseDbTest, ATextOfSeveralStatementsCompilesThemAll) {
  TestDb db;
  OpenWithStatements(db);
  // The extra blanks between and after the statements must not count as a further part, so exactly
  // two are expected.
  db.RegisterSQL(2, "delete from t;  insert into t (a, b) values (@a, 'second part'); ");
  const std::vector<sqlite3_stmt*> parts = db.GetStatementSequence(2);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(db.GetStatement(2), parts[0]);
  // The parts are run in their order in the text. The other way round, the delete would remove the
  // row that the insert had just added and the lookup of 7 would find nothing.
  for (sqlite3_stmt* part : parts) {
    SqlStatement statement(part);
    // The delete has no @a, and binding an unknown name is an assertion failure in builds that
    // check names, so the parameter is asked for first.
    if (statement.HasParameter("@a")) {
      statement.Bind("@a", 7);
    }
    statement.Step();
  }
  EXPECT_EQ(ReadB(db, 7), "second part");
}

TEST_F(BaseDbTest, TransactionsAreNotNested) {
  TestDb db;
  OpenWithStatements(db);
  db.BeginTransaction();
  // SQLite refuses a BEGIN inside a transaction. The refusal must leave the first transaction
  // running, which the insert and rollback below rely on.
  const auto second = CatchError([&] { db.BeginTransaction(); });
  ASSERT_TRUE(second);
  EXPECT_EQ(second->GetOriginatingErrorCode(), ExCode::Database);
  EXPECT_EQ(second->GetErrorCode(), ExCode::Rethrown);
  EXPECT_TRUE(db.InTransaction());
  db.Exec("insert into t (a, b) values (1, 'x');");
  db.RollbackTransaction();
  EXPECT_FALSE(db.InTransaction());
  // Read through a separate connection, so the count shows the file's committed state and not what
  // db itself believes.
  EXPECT_EQ(RawDb(Path()).Value("select count(*) from t;"), "0");

  // No transaction is open after the rollback, so SQLite has nothing to commit and reports an
  // error.
  const auto commit = CatchError([&] { db.CommitTransaction(); });
  ASSERT_TRUE(commit);
  EXPECT_EQ(commit->GetOriginatingErrorCode(), ExCode::Database);
}

TEST_F(BaseDbTest, ExecStopsAtTheFirstFailingStatement) {
  TestDb db;
  OpenWithStatements(db);
  LogCapture log;
  const auto error =
      CatchError([&] { db.Exec("insert into t (a, b) values (1, 'first'); insert into nowhere values (2);"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetErrorCode(), ExCode::Database);
  // The text holds the SQLite result code in parentheses, then SQLite's message, then the SQL in
  // brackets. The quoted SQL starts at the first statement although the second one failed.
  EXPECT_TRUE(Contains(error->GetDescription(), "SQL Execute failed (1): no such table: nowhere [insert into t"));
  EXPECT_EQ(log.Messages("ERROR"), std::vector<std::string>{error->GetDescription()});
  // Outside a transaction each statement commits by itself, so the insert before the failing one
  // stays. Callers that need all or nothing must open a transaction around Exec.
  EXPECT_EQ(ReadB(db, 1), "first");
  // An empty text has no statement to run and must pass without an exception.
  db.Exec("");
}

TEST_F(BaseDbTest, BindingsPersistAndReadersDefaultForNull) {
  TestDb db;
  OpenWithStatements(db);
  {
    SqlStatement insert(db.GetStatement(0));
    insert.Bind("@a", std::int64_t{1});
    insert.Bind("@b", std::string("kept"));
    insert.Step();
  }
  {
    // The second use binds @a only: @b keeps the first use's value.
    SqlStatement insert(db.GetStatement(0));
    // SQLite keeps bound values when a statement is reset. A caller that reuses a registered
    // statement must therefore bind every parameter again or accept the earlier value, as the row
    // for 2 shows.
    insert.Bind("@a", std::int64_t{2});
    insert.Step();
  }
  EXPECT_EQ(ReadB(db, 2), "kept");
  {
    SqlStatement insert(db.GetStatement(0));
    insert.Bind("@a", std::int64_t{3});
    // Setting NULL has to be explicit; leaving @b out would store "kept" a third time.
    insert.BindNull("@b");
    insert.Step();
  }
  SqlStatement select(db.GetStatement(1));
  select.Bind("@a", 3);
  ASSERT_EQ(select.Step(), SqlStepResult::Row);
  const char* fallback = "";
  // Both sides are char pointers, so this compares addresses: the reader must hand back the very
  // pointer it was given, not a copy of the text.
  EXPECT_EQ(select.GetText(0, fallback), fallback);
  // The defaults differ from zero, which is what SQLite itself returns for a NULL column, so a
  // reader that forgot its NULL check would fail here.
  EXPECT_EQ(select.GetInt64(0, -1), -1);
  EXPECT_EQ(select.GetInt(0, -7), -7);
  EXPECT_EQ(select.GetBytes(0, -1), -1);
  EXPECT_EQ(select.GetInt(5, 42), 42);  // no such column

  // An unknown name binds nothing; debug builds refuse it so that misspellings surface.
  SqlStatement other(db.GetStatement(1));
  // The constant tells which behaviour this build has. Without the check the Bind must simply
  // return, and in both builds HasParameter gives the truth without throwing.
  if (SqlStatement::kChecksParameterNames) {
    ExpectError([&] { other.Bind("@snapshotid", 1); }, ExCode::AssertFailed,
                "SQL parameter not in statement: @snapshotid");
  } else {
    other.Bind("@snapshotid", 1);
  }
  EXPECT_FALSE(other.HasParameter("@snapshotid"));
  EXPECT_TRUE(other.HasParameter("@a"));
}

TEST_F(BaseDbTest, ValuesRoundTrip) {
  TestDb db;
  // The hook sets up a table with an integer and a blob column, in place of the table the other
  // tests use.
  db.tables = [](TestDb& d) { d.Exec("create table v (i integer, x blob);"); };
  db.statements = [](TestDb& d) {
    d.SetStatementCount(2);
    d.RegisterSQL(0, "insert into v (i, x) values (@i, @x);");
    d.RegisterSQL(1, "select i, x from v;");
  };
  db.Open(Path());
  // The explicit length keeps the zero byte and the b after it; built from the literal alone the
  // string would end after the a.
  std::string blob("a\0b", 3);
  {
    SqlStatement insert(db.GetStatement(0));
    // SQLite integers are signed and 64 bits wide. The largest unsigned value has every bit set,
    // so it is read back as -1 below; the bits survive but the sign does not.
    insert.Bind("@i", std::numeric_limits<std::uint64_t>::max());
    insert.Bind("@x", blob.data(), blob.size());
    blob = "changed";  // the blob was copied at the bind
    insert.Step();
  }
  SqlStatement select(db.GetStatement(1));
  ASSERT_EQ(select.Step(), SqlStepResult::Row);
  EXPECT_EQ(select.GetInt64(0, 0), -1);
  ASSERT_EQ(select.GetBytes(1, 0), 3);
  // Compared by length, since a text comparison would stop at the zero byte and miss the last
  // character.
  EXPECT_EQ(std::memcmp(select.GetBlob(1, nullptr), "a\0b", 3), 0);
}

TEST_F(BaseDbTest, AnotherConnectionsWriteLockFailsAtOnce) {
  TestDb db;
  OpenWithStatements(db);
  RawDb other(Path());
  // BEGIN IMMEDIATE takes the write lock at once, and the missing COMMIT keeps it held while db
  // tries its own insert.
  other.Exec("BEGIN IMMEDIATE; insert into t (a, b) values (9, 'other');");
  SqlStatement insert(db.GetStatement(0));
  insert.Bind("@a", std::int64_t{1});
  insert.Bind("@b", std::string("mine"));
  const auto error = CatchError([&] { insert.Step(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetErrorCode(), ExCode::Database);
  // Code 5 is SQLITE_BUSY. The caller gets it as an exception and decides for itself whether to
  // try again.
  EXPECT_TRUE(Contains(error->GetDescription(), "Database request failed [5]: ")) << error->GetDescription();
  other.Exec("COMMIT;");
  // The reset makes the failed statement ready to run again. Its bindings survive, so the retry
  // needs no new Bind calls.
  insert.Reset();
  EXPECT_EQ(insert.Step(), SqlStepResult::Done);
}

// Checks that a close folds everything into the one database file, whatever state the connection
// was in. The expected two rows are the ones inserted in the loop, so the open transaction of the
// third case must have been rolled back.
TEST_F(BaseDbTest, CloseLeavesOneFileInRollbackJournalMode) {
  struct Case {
    const char* name;
    std::function<void(TestDb&)> before;
  } cases[] = {
      {"after writes", [](TestDb&) {}},
      {"with a statement still stepping",
       [](TestDb& db) {
         sqlite3_stmt* select = db.GetStatement(1);  // stepped to a row and never reset before the close
         // Bound by position: @a is the only parameter of statement 1, so its index is 1. The row
         // with a=1 exists because the loop inserts it before calling this step.
         sqlite3_bind_int(select, 1, 1);
         ASSERT_EQ(sqlite3_step(select), SQLITE_ROW);
       }},
      {"with a transaction open",
       [](TestDb& db) {
         db.BeginTransaction();
         db.Exec("insert into t (a, b) values (100, 'rolled back');");
       }},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // The cases share one path, so the file goes first; otherwise the count at the end would
    // include rows of the case before. Removing a missing file is no error.
    std::filesystem::remove(Path());
    TestDb db;
    OpenWithStatements(db);
    db.Exec("insert into t (a, b) values (1, 'x'); insert into t (a, b) values (2, 'y');");
    // The log file next to the database proves that the connection runs in write-ahead-log mode,
    // without which the checks after the close would prove nothing.
    ASSERT_TRUE(std::filesystem::exists(Path() + "-wal"));
    row.before(db);
    db.Close();
    EXPECT_FALSE(db.IsOpen());
    EXPECT_TRUE(db.ClosedWhole());
    EXPECT_FALSE(std::filesystem::exists(Path() + "-wal"));
    EXPECT_FALSE(std::filesystem::exists(Path() + "-shm"));
    RawDb check(Path());
    // Write-ahead-log mode is recorded in the file itself, so a fresh connection reading "delete"
    // shows that the close really switched it back.
    EXPECT_EQ(check.Value("PRAGMA journal_mode;"), "delete");
    EXPECT_EQ(check.Value("select count(*) from t;"), "2");
  }
}

TEST_F(BaseDbTest, CloseWhileAnotherConnectionHasTheFileStillCloses) {
  TestDb db;
  OpenWithStatements(db);
  RawDb other(Path());
  other.Exec("BEGIN; select count(*) from t;");  // a reader: the journal mode cannot change now
  // A commit after the reader's state: the log cannot be copied into the file while the reader holds it.
  db.Exec("insert into t (a, b) values (1, 'after the reader');");
  LogCapture log;
  db.Close();
  EXPECT_FALSE(db.IsOpen());
  // Closed and closed whole are separate answers: the handle is gone either way, but commits may
  // still sit only in the log, and then the file alone must not be copied as the database.
  EXPECT_FALSE(db.ClosedWhole());
  ASSERT_EQ(log.Messages("WARN").size(), 1u);
  EXPECT_TRUE(Contains(log.Messages("WARN")[0], "log=holds commits the file lacks")) << log.Messages("WARN")[0];
  other.Exec("COMMIT;");
}

TEST_F(BaseDbTest, CloseWithAReaderOfTheLatestStateLeavesEveryCommitInTheFile) {
  // A reader of the state the last commit left keeps the file in write-ahead-log mode and the log from being cut,
  // but not from being copied whole into the file: the file alone is then the database.
  TestDb db;
  OpenWithStatements(db);
  db.Exec("insert into t (a, b) values (1, 'x'); insert into t (a, b) values (2, 'y');");
  RawDb other(Path());
  // A plain BEGIN holds nothing yet; the select is what pins the reader to the current state until
  // its COMMIT.
  other.Exec("BEGIN; select count(*) from t;");
  LogCapture log;
  db.Close();
  EXPECT_TRUE(db.ClosedWhole());
  ASSERT_EQ(log.Messages("WARN").size(), 1u);
  EXPECT_TRUE(Contains(log.Messages("WARN")[0], "log=emptied into the file")) << log.Messages("WARN")[0];
  // Only the main file is copied, without its log. Both rows in the copy prove that no commit was
  // left behind in the log.
  std::filesystem::copy_file(Path(), folder.File("alone.db"));
  EXPECT_EQ(RawDb(folder.File("alone.db")).Value("select group_concat(b) from t;"), "x,y");
  other.Exec("COMMIT;");
}

TEST_F(BaseDbTest, CloseEmptiesTheLogEvenWhereTheFileMustStayInWriteAheadLogMode) {
  // Another connection that merely has the file open keeps it in write-ahead-log mode; the close still copies the log
  // into the file and cuts the log to nothing, so that no run leaves its room taken on the drive.
  TestDb db;
  OpenWithStatements(db);
  for (int i = 0; i < 100; ++i) {
    // Each text is 500 random bytes written as 1000 hex digits, so 100 rows put more than 100,000
    // bytes into the log, the bound checked below.
    db.Exec("insert into t (a, b) values (" + std::to_string(i) + ", hex(randomblob(500)));");
  }
  RawDb other(Path());
  EXPECT_EQ(other.Value("select count(*) from t;"), "100");
  ASSERT_GT(std::filesystem::file_size(Path() + "-wal"), 100u * 1000u);
  db.Close();
  // The log file still exists, as the other connection has the database open, but its length is
  // zero.
  EXPECT_EQ(std::filesystem::file_size(Path() + "-wal"), 0u);
  EXPECT_TRUE(db.ClosedWhole());
  EXPECT_EQ(other.Value("select count(*) from t;"), "100");
}

TEST_F(BaseDbTest, JournalModeAndMaintenanceWithoutAConnection) {
  TestDb db;
  LogCapture log;
  EXPECT_FALSE(db.SetJournalMode(SQLiteJournalMode::Wal));
  EXPECT_FALSE(db.Vacuum());
  EXPECT_FALSE(db.Analyze());
  EXPECT_FALSE(db.IntegrityCheck(true));
  EXPECT_FALSE(db.Reindex());
  db.Interrupt();
  // The six calls above log one line apiece and none throws. Interrupt returns nothing, so its
  // line is the only sign that it was handled.
  EXPECT_EQ(log.Messages("INFO"), std::vector<std::string>(6, "database is not open"));
}

TEST_F(BaseDbTest, Maintenance) {
  TestDb db;
  OpenWithStatements(db);
  EXPECT_TRUE(db.SetJournalMode(SQLiteJournalMode::Truncate));
  EXPECT_TRUE(db.SetJournalMode(SQLiteJournalMode::Wal));
  EXPECT_TRUE(db.Analyze());
  EXPECT_TRUE(db.Reindex());
  EXPECT_TRUE(db.Vacuum());
  db.BeginTransaction();
  // SQLite cannot vacuum inside a transaction. The refusal comes back as false, and the open
  // transaction must survive both refused calls.
  EXPECT_FALSE(db.Vacuum());
  EXPECT_FALSE(db.SetJournalMode(SQLiteJournalMode::Delete));  // not inside a transaction
  EXPECT_TRUE(db.InTransaction());
  db.RollbackTransaction();
  EXPECT_TRUE(db.IntegrityCheck(true));
  EXPECT_TRUE(db.IntegrityCheck(false));
}

TEST_F(BaseDbTest, IntegrityCheckIsTrueOnlyForASoundFile) {
  {
    // An index whose declared column no longer matches its entries: the check runs to its end and lists rows.
    RawDb raw(Path());
    raw.Exec("create table t (a integer primary key, b text); create index t_b on t (b);");
    raw.Exec("insert into t values (1, 'x'); insert into t values (2, 'y');");
    // Rewrites the stored text of the index so that it claims column a, while its entries still
    // hold the b values 'x' and 'y'. The file opens normally and only a check that compares the
    // index with the table notices.
    raw.Exec(
        "PRAGMA writable_schema = ON; update sqlite_master set sql = 'create index t_b on t (a)' "
        "where name = 't_b'; PRAGMA writable_schema = OFF;");
  }
  TestDb db;
  db.Open(Path());
  EXPECT_FALSE(db.IntegrityCheck(false));
}

TEST_F(BaseDbTest, UnicodeNoCaseCollationInBothEncodings) {
  struct Case {
    const char* name;
    const char* encoding;
  } cases[] = {{"UTF-8", "UTF-8"}, {"UTF-16", "UTF-16le"}};
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(Path());
    TestDb db;
    const std::string encoding = row.encoding;
    db.pragmas = [encoding](TestDb& d) { d.Exec("PRAGMA encoding = '" + encoding + "';"); };
    db.Open(Path());
    // Prepares the SQL on the raw connection and returns the first column as text. The text is
    // copied before the finalize, which frees SQLite's buffer, and "error" remains if no row came.
    auto compare = [&db](const std::string& sql) {
      sqlite3_stmt* statement = nullptr;
      EXPECT_EQ(sqlite3_prepare_v2(db.GetConnection(), sql.c_str(), -1, &statement, nullptr), SQLITE_OK);
      std::string result = "error";
      if (sqlite3_step(statement) == SQLITE_ROW) {
        result = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      }
      sqlite3_finalize(statement);
      return result;
    };
    // SQLite's own NOCASE folds ASCII only.
    EXPECT_EQ(compare("select 'Äpfel' = 'äpfel' collate nocase;"), "0");
    // Replaces NOCASE on this connection: the same SQL that gave 0 above gives 1 below.
    db.SetupUnicodeCollation();
    EXPECT_EQ(compare("select 'Äpfel' = 'äpfel' collate nocase;"), "1");
    EXPECT_EQ(compare("select 'a' < 'B' collate nocase;"), "1");
    EXPECT_EQ(compare("select 'é' = ('e' || char(769)) collate nocase;"), "1");     // canonical equivalence
    EXPECT_EQ(compare("select char(66560) = (char(66600)) collate nocase;"), "1");  // U+10400, U+10428
    // The texts differ only behind a zero character, so a comparison that stopped there would
    // wrongly call them equal.
    EXPECT_EQ(compare("select ('x' || char(0) || 'a') = ('x' || char(0) || 'b') collate nocase;"), "0");
  }
}

TEST_F(BaseDbTest, UnicodeNoCaseCompareReadsUtf16UnitsNotWideCharacters) {
  // "ΑΒΓ" and "αβγ", then a surrogate pair (U+10400 against U+10428), as native-order UTF-16 units.
  const char16_t upper[] = u"ΑΒΓ\U00010400";
  const char16_t lower[] = u"αβγ\U00010428";
  // Leaves out the terminator: three letters and a surrogate pair are five units, so 10 bytes. The
  // pair needs two units, so a comparison unit by unit could not fold it.
  const int bytes = static_cast<int>(sizeof upper - sizeof(char16_t));
  // The first argument carries the text encoding as a number in a pointer, not an address to read
  // from.
  void* utf16 = reinterpret_cast<void*>(SQLITE_UTF16);
  EXPECT_EQ(UnicodeNoCaseCompare(utf16, bytes, upper, bytes, lower), 0);
  // Lengths are in bytes, so 2 limits the longer text to its first letter.
  EXPECT_LT(UnicodeNoCaseCompare(utf16, 2, upper, 2, u"Β"), 0);
  void* utf8 = reinterpret_cast<void*>(SQLITE_UTF8);
  EXPECT_EQ(UnicodeNoCaseCompare(utf8, 6, "ÄÖÜ", 6, "äöü"), 0);
  EXPECT_GT(UnicodeNoCaseCompare(utf8, 2, "b!", 1, "A"), 0);  // lengths, not terminators, bound the texts
}

}  // namespace
