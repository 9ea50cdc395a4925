/*
 * Supplies one constant text against which a test can compare the printed structure of a freshly
 * created SQLite database. The text starts with the user_version value, then gives a block for
 * each table with its columns, indexes and foreign keys, in that order. Tables, and the indexes
 * within a table, stand in ascending name order, while columns and foreign keys do not, so a new
 * entry has to go where the printer would emit it. Being an inline constexpr pointer in a header,
 * it can be included from several test sources without duplicate definitions.
 */
#pragma once

// The structure of a new vault database (version 21), as DescribeSchema prints it with declared types, before the
// work tables are created. Checked by hand against the table definitions of the schema. _snapshotdirs_ and its
// index are made at every open, after the creation or upgrade.

namespace zel::test {

// Every character in the raw string counts: it starts right after the parenthesis without a
// newline, ends with one after the last column, and holds two spaces where sqlite_sequence columns
// have no declared type. Compare the contents, since == on two const char pointers compares
// addresses. An index line reads name|unique|origin (columns), with origin c for CREATE INDEX, u
// for a UNIQUE constraint and pk for a primary key; so blocks_md5|0|c is a plain index that admits
// duplicates, while sqlite_autoindex_blocks_1|1|u makes the pair legacy_md5, sha1 unique. An
// INTEGER primary key is the rowid itself and gets no index line, unlike the TEXT key of
// backupconfigurations.
inline constexpr const char* kNewVaultSchema = R"(user_version 21
table _snapshotdirs_
  column directoryid INTEGER notnull=1 default=NULL pk=0
  column parentdirectoryid INTEGER notnull=0 default=NULL pk=0
  index _snapshotdirs_parentdirectoryid|0|c (parentdirectoryid)
table backupconfigurations
  column backupconfigurationid TEXT notnull=0 default=NULL pk=1
  column legacyguid TEXT notnull=0 default=NULL pk=0
  column externalid TEXT notnull=1 default=NULL pk=0
  column cleanupdays INTEGER notnull=1 default=NULL pk=0
  column removed INTEGER notnull=1 default=0 pk=0
  index sqlite_autoindex_backupconfigurations_1|1|pk (backupconfigurationid)
table blocks
  column blockid INTEGER notnull=0 default=NULL pk=1
  column legacy_md5 TEXT notnull=1 default='' pk=0
  column sha1 TEXT notnull=1 default='' pk=0
  column cleanupindex INTEGER notnull=1 default=NULL pk=0
  column size INTEGER notnull=1 default=NULL pk=0
  column bundleid INTEGER notnull=1 default=NULL pk=0
  column bundleoffset INTEGER notnull=1 default=NULL pk=0
  column notvalidflag INTEGER notnull=0 default=0 pk=0
  index blocks_bundleid|0|c (bundleid)
  index blocks_md5|0|c (legacy_md5)
  index blocks_sha1|0|c (sha1)
  index sqlite_autoindex_blocks_1|1|u (legacy_md5, sha1)
  foreign key bundleid|bundles|bundleid
table bundles
  column bundleid INTEGER notnull=0 default=NULL pk=1
  column md5 TEXT notnull=0 default=NULL pk=0
  column totalsize INTEGER notnull=1 default=NULL pk=0
  column garbagesize INTEGER notnull=1 default=NULL pk=0
  column deleteflag INTEGER notnull=0 default=NULL pk=0
  column notvalidflag INTEGER notnull=0 default=0 pk=0
table directories
  column directoryid INTEGER notnull=0 default=NULL pk=1
  column parentdirectoryid INTEGER notnull=0 default=NULL pk=0
  column path TEXT notnull=1 default=NULL pk=0
  index directories_parentdirectoryid|0|c (parentdirectoryid)
  index directories_path|1|c (path)
table fileblocks
  column fileid INTEGER notnull=1 default=NULL pk=0
  column blockid INTEGER notnull=1 default=NULL pk=0
  column idx INTEGER notnull=1 default=NULL pk=0
  index fileblocks_blockid|0|c (blockid)
  index fileblocks_fileid|0|c (fileid, idx)
  foreign key fileid|files|fileid
table files
  column fileid INTEGER notnull=0 default=NULL pk=1
  column directoryid INTEGER notnull=1 default=NULL pk=0
  column filename TEXT notnull=1 default=NULL pk=0
  column metadata TEXT notnull=0 default=NULL pk=0
  column size INTEGER notnull=1 default=NULL pk=0
  column dataoffset INTEGER notnull=1 default=NULL pk=0
  column type INTEGER notnull=1 default=NULL pk=0
  column lastmodified INTEGER notnull=1 default=NULL pk=0
  column addedinsnapshotid INTEGER notnull=1 default=NULL pk=0
  column lastsnapshotid INTEGER notnull=1 default=NULL pk=0
  column cleanupindex INTEGER notnull=1 default=NULL pk=0
  column backupconfigurationid TEXT notnull=1 default=NULL pk=0
  column deviceid INTEGER notnull=1 default=NULL pk=0
  column devicefileid INTEGER notnull=1 default=NULL pk=0
  column blockdata BLOB notnull=0 default=NULL pk=0
  column digest TEXT notnull=0 default=NULL pk=0
  column notvalidflag INTEGER notnull=0 default=0 pk=0
  column mtimens INTEGER notnull=0 default=NULL pk=0
  column ctimens INTEGER notnull=0 default=NULL pk=0
  index files_device|0|c (deviceid, devicefileid)
  index files_directory|0|c (directoryid)
  index files_filename|0|c (filename)
  index sqlite_autoindex_files_1|1|u (filename, directoryid, addedinsnapshotid, lastsnapshotid, backupconfigurationid)
  foreign key backupconfigurationid|backupconfigurations|backupconfigurationid
  foreign key addedinsnapshotid|snapshots|snapshotid
  foreign key directoryid|directories|directoryid
table keyvalues
  column keyvalueid INTEGER notnull=0 default=NULL pk=1
  column key TEXT notnull=1 default=NULL pk=0
  column intvalue INTEGER notnull=0 default=NULL pk=0
  column strvalue TEXT notnull=0 default=NULL pk=0
  index keyvalues_key|1|c (key)
table snapshots
  column snapshotid INTEGER notnull=0 default=NULL pk=1
  column startdate INTEGER notnull=1 default=NULL pk=0
  column state INTEGER notnull=1 default=NULL pk=0
  column cleanupindex INTEGER notnull=0 default=NULL pk=0
  column backupconfigurationid TEXT notnull=1 default=NULL pk=0
table sqlite_sequence
  column name  notnull=0 default=NULL pk=0
  column seq  notnull=0 default=NULL pk=0
)";

}  // namespace zel::test
