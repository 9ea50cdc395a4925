#pragma once

// Test support of the vault query tests: an opened vault (backup search enabled) in a temporary folder, rows
// written and read on the object's own connection (so that they take part in its transactions), and compact
// builders for the rows most fixtures need.

#include "support/TestSupport.h"
#include "vaultdb/VaultDbTestSupport.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zel::test {

// The text as an SQL string literal.
inline std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    quoted += c;
    if (c == '\'') {
      quoted += '\'';
    }
  }
  return quoted + "'";
}

// Every row of a query on the object's own connection, columns joined with "|" (NULL as "NULL").
inline std::vector<std::string> OwnRows(TestVaultDb& db, const std::string& sql) {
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
  if (sqlite3_exec(db.GetConnection(), sql.c_str(), collect, &rows, &message) != SQLITE_OK) {
    ADD_FAILURE() << (message != nullptr ? message : "") << "\n in: " << sql;
  }
  sqlite3_free(message);
  return rows;
}

// The first row of a query ("" when there is none).
inline std::string OwnValue(TestVaultDb& db, const std::string& sql) {
  const std::vector<std::string> rows = OwnRows(db, sql);
  return rows.empty() ? std::string() : rows.front();
}

// One files row; the defaults make a current file of configuration "c" added in snapshot 1.
struct FileRow {
  std::int64_t fileId = 0;
  std::int64_t directoryId = 0;
  std::string name;
  int type = 0;
  std::int64_t added = 1;
  std::int64_t last = 2000000000;
  std::string config = "c";
  std::int64_t size = 0;
  std::int64_t dataOffset = 0;
  std::int64_t lastModified = 0;
  std::string metadata = "{}";
  int notValid = 0;
};

inline void InsertFile(TestVaultDb& db, const FileRow& row) {
  db.Exec(
      "insert into files (fileid, directoryid, filename, metadata, size, dataoffset, type, lastmodified, "
      "addedinsnapshotid, lastsnapshotid, cleanupindex, backupconfigurationid, deviceid, devicefileid, "
      "digest, notvalidflag) values (" +
      std::to_string(row.fileId) + ", " + std::to_string(row.directoryId) + ", " + Quote(row.name) + ", " +
      Quote(row.metadata) + ", " + std::to_string(row.size) + ", " + std::to_string(row.dataOffset) + ", " +
      std::to_string(row.type) + ", " + std::to_string(row.lastModified) + ", " + std::to_string(row.added) + ", " +
      std::to_string(row.last) + ", " + std::to_string(row.last) + ", " + Quote(row.config) + ", 0, 0, 'digest', " +
      std::to_string(row.notValid) + ");");
}

// A configuration row whose internal and external ids are the id.
inline void InsertConfiguration(TestVaultDb& db, const std::string& id) {
  db.Exec("insert into backupconfigurations (backupconfigurationid, externalid, cleanupdays) values (" + Quote(id) +
          ", " + Quote(id) + ", 30);");
}

inline void InsertSnapshot(TestVaultDb& db, std::int64_t id, int state, const std::string& config = "c") {
  db.Exec("insert into snapshots (snapshotid, startdate, state, cleanupindex, backupconfigurationid) values (" +
          std::to_string(id) + ", 1600000000, " + std::to_string(state) + ", 2000000000, " + Quote(config) + ");");
}

// A vault file in its own folder, opened and ready for a job (backup search enabled).
class VaultQueryTest : public ::testing::Test {
 protected:
  VaultQueryTest() {
    db.Open(Path());
    db.EnableBackupSearchCapability();
  }
  std::string Path() const { return folder.File("vault.db"); }

  DbFolder folder;
  TestVaultDb db;
};

}  // namespace zel::test
