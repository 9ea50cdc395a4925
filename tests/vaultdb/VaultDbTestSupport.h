#pragma once

// Test support of the vault-database tests: database files in a temporary folder, a plain second connection to
// look at (or lock) a file from outside, and subclasses that open the protected parts of BaseDb and VaultDb.

#include "support/TestSupport.h"
#include "vaultdb/BaseDb.h"
#include "vaultdb/VaultDb.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zel::test {

// A folder of its own per test, removed with its files.
class DbFolder {
 public:
  DbFolder() : mFolder("vaultdb-test") {}
  std::string File(const std::string& name) const { return (mFolder.Get() / name).string(); }

 private:
  TempFolder mFolder;
};

// A plain connection of its own to a database file: to build fixtures, read what the code under test wrote and
// hold locks against it. Failures are test failures.
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &mDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(mDb);
    }
    sqlite3_extended_result_codes(mDb, 1);
  }
  ~RawDb() { sqlite3_close_v2(mDb); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  // Runs a script; false (and the message in Error()) when it fails.
  bool TryExec(const std::string& sql) {
    char* message = nullptr;
    const int result = sqlite3_exec(mDb, sql.c_str(), nullptr, nullptr, &message);
    mError = message != nullptr ? message : "";
    sqlite3_free(message);
    return result == SQLITE_OK;
  }
  void Exec(const std::string& sql) { EXPECT_TRUE(TryExec(sql)) << mError << "\n in: " << sql; }
  const std::string& Error() const { return mError; }

  // Every row of a query, each row's columns joined with "|" (NULL as "NULL").
  std::vector<std::string> Rows(const std::string& sql) {
    std::vector<std::string> rows;
    auto collect = [](void* out, int columns, char** values, char**) {
      std::string row;
      for (int i = 0; i < columns; ++i) {
        row += (i > 0 ? "|" : "") + std::string(values[i] != nullptr ? values[i] : "NULL");
      }
      static_cast<std::vector<std::string>*>(out)->push_back(row);
      return 0;
    };
    char* message = nullptr;
    if (sqlite3_exec(mDb, sql.c_str(), collect, &rows, &message) != SQLITE_OK) {
      ADD_FAILURE() << (message != nullptr ? message : "") << "\n in: " << sql;
    }
    sqlite3_free(message);
    return rows;
  }
  // The first column of the first row ("" when there is none).
  std::string Value(const std::string& sql) {
    const std::vector<std::string> rows = Rows(sql);
    return rows.empty() ? std::string() : rows.front().substr(0, rows.front().find('|'));
  }

  sqlite3* Get() const { return mDb; }

 private:
  sqlite3* mDb = nullptr;
  std::string mError;
};

// A BaseDb whose open steps are whatever the test sets; by default a WAL connection with one table
// t (a integer primary key, b text) and no statements.
class TestDb : public BaseDb {
 public:
  std::function<void(TestDb&)> pragmas = [](TestDb& db) {
    db.Exec("PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL;");
  };
  std::function<void(TestDb&)> tables = [](TestDb& db) {
    db.Exec("create table if not exists t (a integer primary key, b text);");
  };
  std::function<void(TestDb&)> statements = [](TestDb& db) { db.SetStatementCount(4); };

  using BaseDb::CompileStatement;
  using BaseDb::Exec;
  using BaseDb::GetChangedRowcount;
  using BaseDb::GetConnection;
  using BaseDb::GetLastInsertRowId;
  using BaseDb::GetStatement;
  using BaseDb::GetStatementCount;
  using BaseDb::GetStatementSequence;
  using BaseDb::InTransaction;
  using BaseDb::RegisterSQL;
  using BaseDb::SetStatementCount;

 protected:
  void SetDatabasePragmas() override { pragmas(*this); }
  void CreateDatabaseTables() override { tables(*this); }
  void RegisterSQLStatements() override { statements(*this); }
};

// VaultDb with its protected members within reach.
class TestVaultDb : public VaultDb {
 public:
  using BaseDb::Exec;
  using BaseDb::GetChangedRowcount;
  using BaseDb::GetConnection;
  using BaseDb::GetStatement;
  using BaseDb::GetStatementSequence;
  using VaultDb::mNextBlockId;
  using VaultDb::mNextBundleId;
  using VaultDb::mNextFileId;
  using VaultDb::mSnapshotDirsBackupConfigurationId;
  using VaultDb::mSnapshotDirsSnapshotId;
  using VaultDb::RegisterFileBlockCleanupStatements;
  using VaultDb::RegisterRestoreStatements;
};

// The structure of a database as text, one line per table, column, index and foreign key, tables and indexes in
// name order: what a schema change must keep. withTypes false leaves out declared column types (upgraded files
// declare some columns differently).
inline std::string DescribeSchema(RawDb& db, bool withTypes) {
  std::string text = "user_version " + db.Value("PRAGMA user_version;") + "\n";
  for (const std::string& table : db.Rows("select name from sqlite_master where type = 'table' order by name;")) {
    text += "table " + table + "\n";
    for (const std::string& column : db.Rows("select cid, name, type, \"notnull\", dflt_value, pk from "
                                             "pragma_table_info('" +
                                             table + "');")) {
      std::vector<std::string> parts;
      std::string::size_type start = 0;
      for (std::string::size_type bar; (bar = column.find('|', start)) != std::string::npos; start = bar + 1) {
        parts.push_back(column.substr(start, bar - start));
      }
      parts.push_back(column.substr(start));
      text += "  column " + parts[1] + (withTypes ? " " + parts[2] : std::string()) + " notnull=" + parts[3] +
              " default=" + parts[4] + " pk=" + parts[5] + "\n";
    }
    for (const std::string& index :
         db.Rows("select name, \"unique\", origin from pragma_index_list('" + table + "') order by name;")) {
      const std::string name = index.substr(0, index.find('|'));
      std::string columns;
      for (const std::string& column : db.Rows("select name from pragma_index_info('" + name + "') order by seqno;")) {
        columns += (columns.empty() ? "" : ", ") + column;
      }
      text += "  index " + index + " (" + columns + ")\n";
    }
    for (const std::string& key :
         db.Rows("select \"from\", \"table\", \"to\" from pragma_foreign_key_list('" + table + "');")) {
      text += "  foreign key " + key + "\n";
    }
  }
  return text;
}

}  // namespace zel::test
