#pragma once

// Vault databases of older schema versions (6, 15 and 19), built from what each upgrade step expects to find, with
// a little data that every step has to carry: one configuration, two snapshots, three directories, blocks in two
// bundles, file versions with their block lists, and two current versions of one file that the unique constraint
// of version 16 no longer admits (the older, fileid 1, must go with its block list).

namespace zel::test {

// Version 6: backups, backup jobs and chunks; blocks keyed by two 64-bit halves of a legacy MD5.
inline constexpr const char* kVersion6 = R"(
create table directories (directoryid integer PRIMARY KEY, parentdirectoryid integer, path text not null COLLATE BINARY);
create unique index directories_path on directories (path);
create table keyvalues (keyvalueid integer PRIMARY KEY, key text not null, intvalue integer, strvalue text);
create unique index keyvalues_key on keyvalues (key);
create table backupjobs (backupjobid integer PRIMARY KEY AUTOINCREMENT, backupjobguid text, cleanupdays integer not null);
create table backups (backupid integer PRIMARY KEY AUTOINCREMENT, startdate integer not null, state integer not null,
  cleanupindex integer null, backupjobid integer not null);
create table chunks (chunkid integer PRIMARY KEY, totalsize integer not null, garbagesize integer not null,
  deleteflag integer);
create table blocks (blockid integer PRIMARY KEY, hash1 integer not null, hash2 integer not null,
  cleanupindex integer not null, size integer not null, chunkid integer not null, chunkoffset integer not null);
create table files (fileid integer PRIMARY KEY, directoryid integer not null, filename text not null COLLATE BINARY,
  metadata text null COLLATE BINARY, size integer not null, dataoffset integer not null, type integer not null,
  lastmodified integer not null, addedinbackupid integer not null, lastbackupid integer not null,
  cleanupindex integer not null, backupjobid integer not null, deviceid integer not null,
  devicefileid integer not null, blockdata text);
create table fileblocks (fileid integer not null, blockid integer not null, idx integer not null);
create index fileblocks_fileid on fileblocks (fileid, idx);

insert into directories values (0, NULL, '');
insert into directories values (1, 0, 'C:\');
insert into directories values (2, 1, 'C:\data');
insert into keyvalues (key, intvalue) values ('cleanupoffset', 1234);
insert into backupjobs values (1, '{5A0C7E1B-0000-4000-8000-000000000001}', 30);
insert into backups values (1, 1600000000, 1, 2000000000, 1);
insert into backups values (2, 1600600000, 1, 2000000000, 1);
insert into chunks values (1, 301, 0, 0);
insert into chunks values (2, 101, 0, 0);
insert into blocks values (1, 1, 255, 2000000000, 101, 1, 0);
insert into blocks values (2, 0, -1, 2000000000, 200, 1, 101);
insert into blocks values (3, 81985529216486895, 9223372036854775807, 2000000000, 101, 2, 0);
insert into files values (1, 2, 'a.txt', '{"mtime":1600000000,"target":""}', 300, 0, 0, 1600000000, 1, 2000000000,
  2000000000, 1, 0, 0, NULL);
insert into files values (2, 1, 'data', '{"target":""}', 0, 0, 1, 0, 1, 2000000000, 2000000000, 1, 0, 0, NULL);
insert into files values (3, 2, 'small', '{"target":""}', 5, 0, 0, 1600000000, 1, 2000000000, 2000000000, 1, 0, 0,
  'hello');
insert into files values (4, 2, 'a.txt', '{"mtime":1600600000,"target":""}', 200, 0, 0, 1600600000, 2, 2000000000,
  2000000000, 1, 0, 0, NULL);
insert into fileblocks values (1, 1, 0);
insert into fileblocks values (1, 2, 1);
insert into fileblocks values (4, 3, 0);
insert into fileblocks values (4, 1, 1);
PRAGMA user_version = 6;
)";

// Version 15: snapshots and backup configurations with integer ids, text block hashes that may be NULL, no
// constraints and no foreign keys yet.
inline constexpr const char* kVersion15 = R"(
create table directories (directoryid integer PRIMARY KEY, parentdirectoryid integer, path text not null COLLATE BINARY);
create unique index directories_path on directories (path);
create index directories_parentdirectoryid on directories (parentdirectoryid);
create table keyvalues (keyvalueid integer PRIMARY KEY, key text not null, intvalue integer, strvalue text);
create unique index keyvalues_key on keyvalues (key);
create table backupconfigurations (backupconfigurationid integer PRIMARY KEY AUTOINCREMENT, legacyguid text,
  externalid integer, cleanupdays integer not null);
create table snapshots (snapshotid integer PRIMARY KEY AUTOINCREMENT, startdate integer not null,
  state integer not null, cleanupindex integer null, backupconfigurationid integer not null);
create table bundles (bundleid integer PRIMARY KEY, md5 text null COLLATE BINARY, totalsize integer not null,
  garbagesize integer not null, deleteflag integer);
create table blocks (blockid integer PRIMARY KEY, legacy_md5 text null COLLATE BINARY, sha1 text null COLLATE BINARY,
  cleanupindex integer not null, size integer not null, bundleid integer not null, bundleoffset integer not null);
create index blocks_md5 on blocks (legacy_md5);
create index blocks_sha1 on blocks (sha1);
create index blocks_bundleid on blocks (bundleid);
create table files (fileid integer PRIMARY KEY, directoryid integer not null, filename text not null COLLATE BINARY,
  metadata text null COLLATE BINARY, size integer not null, dataoffset integer not null, type integer not null,
  lastmodified integer not null, addedinsnapshotid integer not null, lastsnapshotid integer not null,
  cleanupindex integer not null, backupconfigurationid integer not null, deviceid integer not null,
  devicefileid integer not null, blockdata blob, digest text);
create index files_directory on files (directoryid);
create index files_device on files (deviceid, devicefileid);
create index files_filename on files (filename);
create table fileblocks (fileid integer not null, blockid integer not null, idx integer not null);
create index fileblocks_fileid on fileblocks (fileid, idx);

insert into directories values (0, NULL, '');
insert into directories values (1, 0, 'C:\');
insert into directories values (2, 1, 'C:\data');
insert into keyvalues (key, intvalue) values ('is_legacy_vault', 1);
insert into backupconfigurations values (1, '{5A0C7E1B-0000-4000-8000-000000000001}', 77, 30);
insert into backupconfigurations values (2, NULL, 78, 0);
insert into snapshots values (1, 1600000000, 1, 2000000000, 1);
insert into snapshots values (2, 1600600000, 1, 2000000000, 1);
insert into bundles values (1, '0123456789abcdef0123456789abcdef', 301, 0, 0);
insert into bundles values (2, NULL, 101, 0, 0);
insert into blocks values (1, '000000000000000100000000000000ff', NULL, 2000000000, 101, 1, 0);
insert into blocks values (2, NULL, 'qUqP5cyxm6YcTAhz05Hph5gvu9M=', 2000000000, 200, 1, 101);
insert into blocks values (3, '0123456789abcdef7fffffffffffffff', NULL, 2000000000, 101, 2, 0);
insert into files values (1, 2, 'a.txt', '{"mtime":1600000000,"target":""}', 300, 0, 0, 1600000000, 1, 2000000000,
  2000000000, 1, 0, 0, NULL, 'digest-1');
insert into files values (2, 1, 'data', '{"target":""}', 0, 0, 1, 0, 1, 2000000000, 2000000000, 1, 0, 0, NULL, NULL);
insert into files values (3, 2, 'small', '{"target":""}', 5, 0, 0, 1600000000, 1, 2000000000, 2000000000, 2, 0, 0,
  x'68656c6c6f', 'digest-3');
insert into files values (4, 2, 'a.txt', '{"mtime":1600600000,"target":""}', 200, 0, 0, 1600600000, 2, 2000000000,
  2000000000, 1, 0, 0, NULL, 'digest-4');
insert into files values (5, 2, 'a.txt', '{"mtime":1500000000,"target":""}', 100, 0, 0, 1500000000, 1, 1, 2600,
  1, 0, 0, NULL, 'digest-5');
insert into fileblocks values (1, 1, 0);
insert into fileblocks values (1, 2, 1);
insert into fileblocks values (4, 3, 0);
insert into fileblocks values (4, 1, 1);
insert into fileblocks values (5, 2, 0);
PRAGMA user_version = 15;
)";

// Version 19: the constraints and foreign keys of version 16, removable configurations and validation flags; backup
// configuration ids are still integers.
inline constexpr const char* kVersion19 = R"(
create table directories (directoryid integer PRIMARY KEY, parentdirectoryid integer, path text not null COLLATE BINARY);
create unique index directories_path on directories (path);
create index directories_parentdirectoryid on directories (parentdirectoryid);
create table keyvalues (keyvalueid integer PRIMARY KEY, key text not null, intvalue integer, strvalue text);
create unique index keyvalues_key on keyvalues (key);
create table bundles (bundleid integer PRIMARY KEY, md5 text null COLLATE BINARY, totalsize integer not null,
  garbagesize integer not null, deleteflag integer, notvalidflag integer default 0);
create table blocks (blockid integer PRIMARY KEY, legacy_md5 text not null COLLATE BINARY DEFAULT '',
  sha1 text not null COLLATE BINARY DEFAULT '', cleanupindex integer not null, size integer not null,
  bundleid integer not null, bundleoffset integer not null, notvalidflag integer default 0,
  FOREIGN KEY(bundleid) REFERENCES bundles(bundleid), CONSTRAINT unique_block_hashes UNIQUE(legacy_md5, sha1));
create index blocks_md5 on blocks (legacy_md5);
create index blocks_sha1 on blocks (sha1);
create index blocks_bundleid on blocks (bundleid);
create table snapshots (snapshotid integer PRIMARY KEY AUTOINCREMENT, startdate integer not null,
  state integer not null, cleanupindex integer null, backupconfigurationid integer not null);
create table backupconfigurations (backupconfigurationid INTEGER PRIMARY KEY AUTOINCREMENT, legacyguid TEXT,
  externalid INTEGER not null, cleanupdays INTEGER not null, removed INTEGER not NULL default 0);
create table files (fileid integer PRIMARY KEY, directoryid integer not null, filename text not null COLLATE BINARY,
  metadata text null COLLATE BINARY, size integer not null, dataoffset integer not null, type integer not null,
  lastmodified integer not null, addedinsnapshotid integer not null, lastsnapshotid integer not null,
  cleanupindex integer not null, backupconfigurationid integer not null, deviceid integer not null,
  devicefileid integer not null, blockdata blob, digest text, notvalidflag integer default 0,
  FOREIGN KEY(directoryid) REFERENCES directories(directoryid),
  FOREIGN KEY(addedinsnapshotid) REFERENCES snapshots(snapshotid),
  FOREIGN KEY(backupconfigurationid) REFERENCES backupconfigurations(backupconfigurationid),
  CONSTRAINT unique_constraint UNIQUE (filename, directoryid, addedinsnapshotid, lastsnapshotid,
  backupconfigurationid));
create index files_directory on files (directoryid);
create index files_device on files (deviceid, devicefileid);
create index files_filename on files (filename);
create table fileblocks (fileid integer not null, blockid integer not null, idx integer not null,
  FOREIGN KEY(fileid) REFERENCES files(fileid));
create index fileblocks_fileid on fileblocks (fileid, idx);
create index fileblocks_blockid on fileblocks (blockid);

insert into directories values (0, NULL, '');
insert into directories values (1, 0, 'C:\');
insert into directories values (2, 1, 'C:\data');
insert into keyvalues (key, intvalue) values ('cleanupoffset', 4321);
insert into backupconfigurations values (1, NULL, 77, 30, 0);
insert into backupconfigurations values (2, NULL, 78, 0, 1);
insert into snapshots values (1, 1600000000, 1, 2000000000, 1);
insert into snapshots values (2, 1600600000, 1, 2000000000, 2);
insert into bundles values (1, '0123456789abcdef0123456789abcdef', 301, 0, 0, 1);
insert into blocks values (1, '', 'qUqP5cyxm6YcTAhz05Hph5gvu9M=', 2000000000, 101, 1, 0, 1);
insert into blocks values (2, '000000000000000100000000000000ff', '', 2000000000, 200, 1, 101, 0);
insert into files values (1, 2, 'a.txt', '{"mtime":1600000000,"target":""}', 300, 0, 0, 1600000000, 1, 2000000000,
  2000000000, 1, 0, 0, NULL, 'digest-1', 1);
insert into files values (2, 1, 'data', '{"target":""}', 0, 0, 1, 0, 1, 2000000000, 2000000000, 1, 0, 0, NULL, NULL,
  0);
insert into files values (3, 2, 'small', '{"target":""}', 5, 0, 0, 1600000000, 2, 2000000000, 2000000000, 2, 0, 0,
  x'68656c6c6f', 'digest-3', 0);
insert into fileblocks values (1, 1, 0);
insert into fileblocks values (1, 2, 1);
PRAGMA user_version = 19;
)";

}  // namespace zel::test
