#pragma once

// A fixture for the query tests of the restore, expiry, validation, garbage and repacking operations: an open
// vault (work tables ready) and plain-SQL builders of the rows those operations read (snapshots, configurations,
// directories, bundles, blocks, file versions with their block lists), run on the object's own connection so that
// its temporary tables are visible too.

#include "foundation/Exception.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "vaultdb/VaultDbTestSupport.h"
#include "vaultdb/VaultDbTypes.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zel::test {

// One file version, built by chained setters; the defaults describe a present version named "f<id>" of
// configuration "c", added by snapshot 1 in the root directory, without blocks.
struct VersionRow {
  explicit VersionRow(std::int64_t fileId) : id(fileId), name("f" + std::to_string(fileId)) {}
  VersionRow& Directory(std::int64_t value) { return Set(directory, value); }
  VersionRow& Name(const std::string& value) { return Set(name, value); }
  VersionRow& Added(std::int64_t value) { return Set(added, value); }
  VersionRow& Last(std::int64_t value) { return Set(last, value); }
  VersionRow& Index(std::int64_t value) { return Set(cleanupIndex, value); }
  VersionRow& Configuration(const std::string& value) { return Set(configuration, value); }
  VersionRow& Blocks(const std::vector<std::int64_t>& value) { return Set(blocks, value); }
  VersionRow& Metadata(const std::string& value) { return Set(metadata, value); }
  VersionRow& Size(std::int64_t value) { return Set(size, value); }

  std::int64_t id;
  std::string name;
  std::int64_t directory = 0;
  std::int64_t added = 1;
  std::int64_t last = CURRENT_VERSION_INDEX;
  std::int64_t cleanupIndex = CURRENT_VERSION_INDEX;
  std::string configuration = "c";
  std::vector<std::int64_t> blocks;
  std::string metadata = "{}";
  std::int64_t size = 0;

 private:
  template <typename T>
  VersionRow& Set(T& member, const T& value) {
    member = value;
    return *this;
  }
};

class VaultRowsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    db.Open(folder.File("vault.db"));
    db.EnableBackupSearchCapability();
    Sql("insert into directories (directoryid, parentdirectoryid, path) values (0, NULL, '');");
  }

  // Runs SQL on the object's connection (foreign keys on); a failure fails the test.
  void Sql(const std::string& sql) {
    char* message = nullptr;
    const int result = sqlite3_exec(db.GetConnection(), sql.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(result, SQLITE_OK) << (message != nullptr ? message : "") << "\n in: " << sql;
    sqlite3_free(message);
  }
  // Every row, columns joined with "|", NULL as "NULL".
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
    EXPECT_EQ(sqlite3_exec(db.GetConnection(), sql.c_str(), collect, &rows, &message), SQLITE_OK)
        << (message != nullptr ? message : "") << "\n in: " << sql;
    sqlite3_free(message);
    return rows;
  }
  std::string Value(const std::string& sql) {
    const std::vector<std::string> rows = Rows(sql);
    return rows.empty() ? std::string() : rows.front();
  }
  // Rows written on the connection so far: what a statement really wrote, unchanged rows not counted.
  int TotalChanges() { return sqlite3_total_changes(db.GetConnection()); }

  static std::string Text(std::int64_t value) { return std::to_string(value); }
  static std::string Quoted(const std::string& text) { return "'" + text + "'"; }

  void AddConfiguration(const std::string& id, int cleanupDays, int removed = 0) {
    Sql("insert into backupconfigurations (backupconfigurationid, legacyguid, externalid, cleanupdays, removed) "
        "values (" +
        Quoted(id) + ", NULL, " + Quoted("x-" + id) + ", " + Text(cleanupDays) + ", " + Text(removed) + ");");
  }
  void AddSnapshot(std::int64_t id, std::int64_t startDate, int state, const std::string& configuration,
                   const std::string& cleanupIndex = "NULL") {
    Sql("insert into snapshots (snapshotid, startdate, state, cleanupindex, backupconfigurationid) values (" +
        Text(id) + ", " + Text(startDate) + ", " + Text(state) + ", " + cleanupIndex + ", " + Quoted(configuration) +
        ");");
  }
  void AddDirectory(std::int64_t id, std::int64_t parent, const std::string& path) {
    Sql("insert into directories (directoryid, parentdirectoryid, path) values (" + Text(id) + ", " + Text(parent) +
        ", " + Quoted(path) + ");");
  }
  void AddBundle(std::int64_t id, std::int64_t totalSize, const std::string& md5 = "NULL",
                 std::int64_t garbageSize = 0) {
    Sql("insert into bundles (bundleid, md5, totalsize, garbagesize, deleteflag) values (" + Text(id) + ", " + md5 +
        ", " + Text(totalSize) + ", " + Text(garbageSize) + ", 0);");
  }
  void AddBlock(std::int64_t id, std::int64_t bundle, std::int64_t offset, std::int64_t size,
                std::int64_t cleanupIndex = CURRENT_VERSION_INDEX) {
    Sql("insert into blocks (blockid, sha1, cleanupindex, size, bundleid, bundleoffset) values (" + Text(id) +
        ", 'sha-" + Text(id) + "', " + Text(cleanupIndex) + ", " + Text(size) + ", " + Text(bundle) + ", " +
        Text(offset) + ");");
  }
  void AddFile(const VersionRow& row) {
    Sql("insert into files (fileid, directoryid, filename, metadata, size, dataoffset, type, lastmodified, "
        "addedinsnapshotid, lastsnapshotid, cleanupindex, backupconfigurationid, deviceid, devicefileid) values (" +
        Text(row.id) + ", " + Text(row.directory) + ", " + Quoted(row.name) + ", " + Quoted(row.metadata) + ", " +
        Text(row.size) + ", 0, 0, 0, " + Text(row.added) + ", " + Text(row.last) + ", " + Text(row.cleanupIndex) +
        ", " + Quoted(row.configuration) + ", 0, 0);");
    for (std::size_t i = 0; i < row.blocks.size(); ++i) {
      Sql("insert into fileblocks (fileid, blockid, idx) values (" + Text(row.id) + ", " + Text(row.blocks[i]) + ", " +
          Text(static_cast<std::int64_t>(i)) + ");");
    }
  }
  std::string BlockIndex(std::int64_t blockId) {
    return Value("select cleanupindex from blocks where blockid = " + Text(blockId) + ";");
  }

  DbFolder folder;
  TestVaultDb db;
};

// The action must throw a zel::Exception that started with this code and crossed at least one vault catch.
inline void ExpectVaultError(const std::function<void()>& action, ExCode::Type originatingCode) {
  if (const std::optional<Exception> e = CatchError(action)) {
    EXPECT_EQ(e->GetOriginatingErrorCode(), originatingCode) << e->GetFullDescription();
    EXPECT_EQ(e->GetErrorCode(), ExCode::Rethrown) << e->GetFullDescription();
  }
}

}  // namespace zel::test
