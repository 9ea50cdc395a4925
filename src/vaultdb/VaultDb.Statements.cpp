// The vault's statement catalogue: the SQL text of every numbered statement and the four moments they are
// registered. Ids are the registry's slots (0 to 141); 110 is never registered. The query operations of
// VaultDb.<Area>.cpp refer to these ids.

#include "vaultdb/VaultDb.h"
#include "vaultdb/VaultDbSupport.h"

namespace zel {
namespace {

// Hands fixed SQL texts to the statement registry in four groups, because SQLite can compile a
// statement only when the tables it names exist. Each group is a constant table of id and text,
// walked from front to back by one Register method that passes the pairs to RegisterSQL.
// RegisterSQLStatements has to come first, since it also sets the registry's size for the other
// three. The later groups wait for work tables or temporary tables, some of which are created by
// statements of the first group (36, 115 and 116). CatalogueSql reads the first group without
// touching the registry.
struct CatalogueEntry {
  // The slot passed to RegisterSQL, not the entry's position: 25 is followed by 35, and 139 stands
  // between 74 and 75. The four tables share one range of slots, so an id may appear once across
  // all of them; 36 and 38 are in the open table while 37 is in the cleanup table. Changing an id
  // also means changing the query operations that use it.
  int id;
  // A string literal, so the pointer stays valid for the whole run and nobody frees it. Adjacent
  // literals are joined without a separator, which makes the space at the end of a piece part of
  // the SQL: without it, statement 24 would read "from fileswhere". Keep the order of result
  // columns when editing a select. 23, 24 and 25 begin with the same eight columns, 23 and 25 then
  // give notvalidflag, and 25 goes on with the times and device ids.
  const char* sql;
};

// Registered at every open, after the schema is in place.
constexpr CatalogueEntry kOpenStatements[] = {
    {0, "select max(blockid) from blocks;"},
    {1, "select max(fileid) from files;"},
    {2, "select max(bundleid) from bundles;"},
    {3, "select directoryid from directories where path=@path;"},
    {4, "select max(snapshotid) from snapshots;"},
    {5, "select max(snapshotid) from snapshots where state != 10;"},
    {6, "insert into directories (path, parentdirectoryid) values (@path, @parentdirectoryid);"},
    {7, "insert into directories (directoryid, path, parentdirectoryid) values (0, '', null);"},
    {8,
     "insert into bundles (bundleid, md5, totalsize, garbagesize, deleteflag) values (@bundleid, @md5, "
     "@totalsize, 0, 0);"},
    {9,
     "insert into blocks (blockid, sha1, cleanupindex, size, bundleid, bundleoffset) values (@blockid, "
     "@sha1, @cleanupindex, @size, @bundleid, @bundleoffset);"},
    {10,
     "insert into files (fileid, directoryid, filename, metadata, size, dataoffset, type, lastmodified, "
     "addedinsnapshotid, lastsnapshotid, cleanupindex, backupconfigurationid, deviceid, devicefileid, "
     "blockdata, digest, mtimens, ctimens) values (@fileid, @directoryid, @filename, @metadata, @size, "
     "@dataoffset, @type, @lastmodified, @addedinsnapshotid, @lastsnapshotid, @cleanupindex, "
     "@backupconfigurationid, @deviceid, @devicefileid, @blockdata, @digest, @mtimens, @ctimens);"},
    {11, "delete from files where fileid=@fileid;"},
    {12, "delete from fileblocks where fileid=@fileid;"},
    {13, "insert into fileblocks (fileid, blockid, idx) values (@fileid, @blockid, @idx);"},
    {14, "update blocks set cleanupindex=@cleanupindex where blockid=@blockid;"},
    {15,
     "insert into snapshots (startdate, state, cleanupindex, backupconfigurationid) values (@startdate, "
     "@state, @cleanupindex, @backupconfigurationid);"},
    {16, "update snapshots set state=@state where snapshotid=@snapshotid;"},
    {17, "select md5 from bundles where bundleid=@bundleid;"},
    {18, "select sha1 from blocks where blockid=@blockid;"},
    {19, "select blockid, cleanupindex, notvalidflag from blocks where sha1=@sha1 OR legacy_md5=@legacy_md5"},
    {20, "select blockid, cleanupindex, notvalidflag from blocks where sha1=@sha1"},
    {21, "select bundleid, size, bundleoffset from blocks where blockid=@blockid;"},
    {22, "select blockid, size, bundleoffset from blocks where bundleid=@bundleid;"},
    {23,
     "select fileid, filename, lastmodified, size, digest, type, metadata, backupconfigurationid, "
     "notvalidflag from files where directoryid=@directoryid and lastsnapshotid=@lastsnapshotid;"},
    {24,
     "select fileid, filename, lastmodified, size, digest, type, metadata, backupconfigurationid from files "
     "where fileid=@fileid;"},
    {25,
     "select fileid, filename, lastmodified, size, digest, type, metadata, backupconfigurationid, "
     "notvalidflag, mtimens, ctimens, deviceid, devicefileid, case when type=0 and ctimens is null then "
     "coalesce((select startdate from snapshots where snapshotid=files.addedinsnapshotid), 0) end from files "
     "where directoryid=@directoryid and backupconfigurationid=@backupconfigid and @snapshotid between "
     "addedinsnapshotid and lastsnapshotid;"},
    {35, "update files set lastsnapshotid=@lastsnapshotid, cleanupindex=@cleanupindex where fileid=@fileid;"},
    {36, "CREATE TEMP TABLE _tempblocks (    blockid integer PRIMARY KEY NOT NULL,    cleanupindex  integer  );"},
    {38, "drop table if exists _tempblocks;"},
    {39,
     "select fileid from files where addedinsnapshotid=@snapshotid and fileid > @lastbackupfileid order by "
     "fileid asc limit 1;"},
    {40, "select fileid from files where type = 0 order by fileid desc limit 1;"},
    {41, "select snapshotid from snapshots where state=0;"},
    {42,
     "update snapshots set cleanupindex = ((startdate + @cleanupdays * 86400) + @offset) / 604800 where "
     "state <> 9 and backupconfigurationid = @backupconfigurationid;"},
    // A retired version without a complete snapshot after its last one keeps its index (the column is not null).
    {43,
     "update files set cleanupindex=coalesce((select ((startdate + @cleanupdays * 86400) + @offset) / 604800 "
     "from snapshots where state = 1 and snapshotid > lastsnapshotid and snapshots.backupconfigurationid = "
     "files.backupconfigurationid order by snapshotid limit 1), files.cleanupindex) where backupconfigurationid = "
     "@backupconfigurationid and lastsnapshotid <> 2000000000;"},
    {44,
     "update snapshots set cleanupindex=@cleanupindex where state <> 9 and backupconfigurationid = "
     "@backupconfigurationid;"},
    {45,
     "update files set cleanupindex=@cleanupindex where backupconfigurationid = @backupconfigurationid and "
     "lastsnapshotid <> 2000000000;"},
    {46, "select backupconfigurationid from backupconfigurations where legacyguid = @legacyguid;"},
    {47, "select backupconfigurationid from backupconfigurations where externalid = @externalid;"},
    {48,
     "insert into backupconfigurations (backupconfigurationid, externalid, cleanupdays) values "
     "(@backupconfigurationid, @externalid, @cleanupdays);"},
    {49,
     "update bundles set garbagesize=bundles.totalsize-coalesce((select sum(size) from blocks where "
     "bundleid=bundles.bundleid and cleanupindex >= @currentcleanupindex), 0);"},
    {53, "delete from blocks where bundleid in (select bundleid from bundles where deleteflag=1);"},
    {54, "delete from bundles where deleteflag=1;"},
    {55, "select count(*) from bundles where deleteflag=1;"},
    {56,
     "select blockid, bundleoffset, size, cleanupindex from blocks where notvalidflag=0 and "
     "bundleid=@bundleid and cleanupindex >= @currentcleanupindex order by bundleoffset;"},
    {64,
     "select bundleid,totalsize from bundles where bundleid > @lastbundleid and deleteflag=1 order by "
     "bundleid asc limit 1;"},
    {68, "insert or replace into keyvalues (key, intvalue) values (@key, @intvalue);"},
    {69, "insert into keyvalues (key, intvalue) values (@key, @intvalue);"},
    {70, "select intvalue from keyvalues where key=@key;"},
    {71, "insert or replace into keyvalues (key, strvalue) values (@key, @strvalue);"},
    {72, "select strvalue from keyvalues where key=@key;"},
    {73,
     "select fileid, files.directoryid, files.filename, files.metadata, files.size, files.dataoffset, "
     "files.type, files.lastmodified, files.addedinsnapshotid, files.backupconfigurationid, files.deviceid, "
     "files.devicefileid, directories.path, digest, files.blockdata, files.notvalidflag from files, "
     "directories where files.directoryid = directories.directoryid and @snapshotid between "
     "addedinsnapshotid and lastsnapshotid and files.backupconfigurationid = @inbackupconfigid and fileid > "
     "@lastfileid order by fileid asc limit @count"},
    // Every position of the file, also one whose block row is missing (NULL bundle): the restore must see it.
    {74,
     "select blocks.bundleid, blocks.bundleoffset, blocks.size, fileblocks.blockid from fileblocks left join "
     "blocks on (blocks.blockid = fileblocks.blockid) where fileblocks.fileid=@fileid order by fileblocks.idx;"},
    // Statement 74 for every file from @firstfileid on, file by file, at most @count positions.
    {139,
     "select fileblocks.fileid, blocks.bundleid, blocks.bundleoffset, blocks.size, fileblocks.blockid from "
     "fileblocks left join blocks on (blocks.blockid = fileblocks.blockid) where fileblocks.fileid >= @firstfileid "
     "order by fileblocks.fileid, fileblocks.idx limit @count;"},
    {75,
     "delete from directories where directoryid not in (select distinct directoryid from files) and "
     "directoryid not in (select distinct parentdirectoryid from directories where parentdirectoryid is not "
     "null);"},
    {76, "delete from directories where directoryid=@directoryid"},
    {77, "delete from files where cleanupindex < @currentcleanupindex;"},
    {78, "update snapshots set state=9 where cleanupindex < @currentcleanupindex;"},
    {79,
     "delete from snapshots where snapshots.state=9 and snapshots.snapshotid not in (select distinct "
     "addedinsnapshotid from files);"},
    {80, "select path from directories where parentdirectoryid=@parentdirectoryid;"},
    {81, "select directoryid from directories where parentdirectoryid=@parentdirectoryid;"},
    {82,
     "select filename, size-dataoffset, lastmodified from files where directoryid=@directoryid and "
     "addedinsnapshotid<=@snapshotid and lastsnapshotid>=@snapshotid and (type & 1) = 0;"},
    {83,
     "select filename, size-dataoffset, lastmodified from files where directoryid=@directoryid and "
     "addedinsnapshotid<=@snapshotid and lastsnapshotid>=@snapshotid and type = 3;"},
    {84, "select snapshotid, startdate from snapshots where state=1 order by startdate desc;"},
    {85,
     "select count(*), sum(size-dataoffset) from files where directoryid=@directoryid and "
     "addedinsnapshotid<=@snapshotid and lastsnapshotid>=@snapshotid and (type & 1) = 0;"},
    {86, "select directoryid, path from directories where parentdirectoryid=@parentdirectoryid;"},
    {89, "update files set lastsnapshotid=0, cleanupindex=0 where addedinsnapshotid=@snapshotid;"},
    {90,
     "update files set lastsnapshotid=@lastsnapshotid, cleanupindex=@cleanupindex where "
     "backupconfigurationid=@backupconfigurationid and lastsnapshotid=2000000000;"},
    {91,
     "update files set lastsnapshotid=@lastsnapshotid, cleanupindex=@cleanupindex where not exists (select "
     "1 from backupconfigurations where backupconfigurations.backupconfigurationid = "
     "files.backupconfigurationid and backupconfigurations.removed=0) and cleanupindex=2000000000;"},
    {92,
     "update blocks set cleanupindex=0 where not exists(select 1 from fileblocks where fileblocks.blockid = "
     "blocks.blockid);"},
    {95, "delete from files where addedinsnapshotid=@snapshotid;"},
    {98,
     "delete from fileblocks where fileid in (select fileid from files where cleanupindex < "
     "@currentcleanupindex);"},
    {99, "delete from fileblocks where fileid in (select fileid from files where addedinsnapshotid=@snapshotid);"},
    {100, "select backupconfigurationid, legacyguid, cleanupdays from backupconfigurations where removed<>1;"},
    {101,
     "delete from backupconfigurations where backupconfigurations.removed=1 and backupconfigurationid not "
     "in (select distinct backupconfigurationid from files);"},
    {102, "update backupconfigurations set removed=1 where backupconfigurationid=@backupconfigurationid;"},
    {103, "pragma quick_check;"},
    {104,
     "update backupconfigurations set cleanupdays=@cleanupdays where "
     "backupconfigurationid=@backupconfigurationid;"},
    {105, "select count(*), sum(size), cleanupindex from files group by cleanupindex;"},
    {106, "select count(*), sum(size), cleanupindex from blocks group by cleanupindex;"},
    {107, "select sum(totalsize), sum(garbagesize) from bundles;"},
    {108, "select count(*) from snapshots;"},
    {109, "select count(*) from files;"},
    {111,
     "insert into _snapshotdirs_ select distinct files.directoryid, directories.parentdirectoryid from "
     "files, directories where files.directoryid = directories.directoryid and files.backupconfigurationid "
     "= @backupconfigid and @snapshotid between addedinsnapshotid and lastsnapshotid;"},
    {112,
     "select _snapshotdirs_.directoryid, directories.path from _snapshotdirs_, directories where "
     "_snapshotdirs_.parentdirectoryid = @directoryid and _snapshotdirs_.directoryid = "
     "directories.directoryid;"},
    {113,
     "select _snapshotdirs_.directoryid from _snapshotdirs_, directories where _snapshotdirs_.directoryid = "
     "directories.directoryid and directories.path=@path;"},
    {114,
     "select distinct directories.directoryid from files, directories where files.directoryid = "
     "directories.directoryid and backupconfigurationid = @backupconfigid and @snapshotid between "
     "addedinsnapshotid and lastsnapshotid and path=@path;"},
    {115,
     "CREATE TEMP TABLE filestorestore(    idx integer primary key autoincrement,     fileid integer NOT "
     "NULL   );"},
    {116,
     "CREATE TEMP TABLE blockreferences(    blockid integer PRIMARY KEY NOT NULL,    refcount integer NOT "
     "NULL,    path text NULL,    offset integer NULL,    sha1 text NULL COLLATE BINARY,    mtime integer "
     "NULL,    size integer NULL,    type integer NOT NULL DEFAULT 0   );"},
    {123, "select sum(size) from blocks"},
    // The validation marks are rewritten at every cleanup: only rows whose value changes are written.
    {124, "update bundles set notvalidflag=0 where notvalidflag is not 0;"},
    {125, "update blocks set notvalidflag=0 where notvalidflag is not 0;"},
    {126, "update files set notvalidflag=0 where notvalidflag is not 0;"},
    {127, "UPDATE bundles SET notvalidflag=1 WHERE bundleid=@bundleid;"},
    {128,
     "UPDATE blocks SET notvalidflag = (SELECT notvalidflag FROM bundles WHERE bundles.bundleid = "
     "blocks.bundleid) WHERE notvalidflag IS NOT (SELECT notvalidflag FROM bundles WHERE bundles.bundleid = "
     "blocks.bundleid);"},
    {129,
     "UPDATE files SET notvalidflag = 1 WHERE fileid IN (SELECT fileid FROM fileblocks WHERE blockid IN "
     "(SELECT blockid FROM blocks WHERE notvalidflag=1));"},
    {130, "select bundleid, md5 from bundles where bundleid > @cursor_bundleid order by bundleid asc limit 1"},
    {131,
     "select fileid, files.directoryid, files.filename, files.metadata, files.size, files.dataoffset, "
     "files.type, files.lastmodified, files.addedinsnapshotid, files.backupconfigurationid, files.deviceid, "
     "files.devicefileid, directories.path, digest, files.blockdata, files.notvalidflag from files, "
     "directories where files.directoryid = directories.directoryid and files.notvalidflag=1 and "
     "files.fileid > @cursor_fileid order by files.fileid asc limit 1"},
    {132, "delete from blocks where blockid=@block_to_delete;"},
    {133, "update fileblocks set blockid=@new_block_id where blockid=@old_block_id;"},
    // In the order of the unique constraint's index, which covers it: a walk of the index, with no sort.
    {134,
     "select filename, directoryid, lastsnapshotid, backupconfigurationid from files order by filename, "
     "directoryid;"},
    {135, "select state from snapshots where snapshotid=@snapshotid;"},
    {136,
     "update backupconfigurations set removed=0 where backupconfigurationid=@backupconfigurationid and "
     "removed<>0;"},
};

// Registered by EnableBackupSearchCapability, in this order, once the work tables exist.
constexpr CatalogueEntry kBackupSearchStatements[] = {
    {26,
     "insert into backupsearch_backupdirectories (directoryid, path, visited) select directoryid, path, 0 "
     "from directories where directoryid in (select distinct directoryid from files where "
     "backupconfigurationid=@backupconfigurationid and lastsnapshotid=@lastsnapshotid);"},
    {27, "update backupsearch_backupdirectories set visited=1 where directoryid=@directoryid;"},
    {66, "update backupsearch_backupdirectories set visited=1 where path=@path;"},
    // A byte-exact prefix test: '%' and '_' are legal in folder names, and LIKE would also fold case.
    {67,
     "update backupsearch_backupdirectories set visited=1 where substr(cast(path as blob), 1, length(cast(@path "
     "as blob))) = cast(@path as blob);"},
    {28,
     "insert into backupsearch_backupdirectories (directoryid, path, visited) values (@directoryid, @path, "
     "1);"},
    {30,
     "insert or replace into backupsearch_backupfiles (oldfileid, directoryid, filename, size, type, "
     "status) values (@oldfileid, @directoryid, @filename, @size, @type, @status);"},
    {31, "select count(*) from backupsearch_backupfiles where directoryid=@dirid and filename=@filename"},
    {32,
     "delete from backupsearch_backupfiles where directoryid = @directoryid and filename = @filename and "
     "type = @type;"},
    {33, "delete from backupsearch_backupfiles where backupfileid = @backupfileid;"},
    {34,
     "select backupfileid, oldfileid, path, filename, type, size, status from backupsearch_backupfiles join "
     "backupsearch_backupdirectories on "
     "(backupsearch_backupfiles.directoryid=backupsearch_backupdirectories.directoryid) where backupfileid "
     "> @cursor_backupfileid and (status & @flags) != 0 order by backupfileid asc limit 1;"},
    // Two statements. Two current versions of one name in one directory (a state the files table admits) must not
    // fail the whole insert on the findings' unique name: the first is inserted, and the second statement names
    // such pairs.
    {29,
     "insert or ignore into backupsearch_backupfiles (oldfileid, directoryid, filename, size, type, status) "
     "select fileid, directoryid, filename, size, type, 2 from files where directoryid in (select directoryid "
     "from backupsearch_backupdirectories where visited=0) and backupconfigurationid=@backupconfigurationid and "
     "lastsnapshotid=@lastsnapshotid;"
     "select directoryid, filename, count(*) from files where directoryid in (select directoryid from "
     "backupsearch_backupdirectories where visited=0) and backupconfigurationid=@backupconfigurationid and "
     "lastsnapshotid=@lastsnapshotid group by directoryid, filename having count(*) > 1;"},
    {50,
     "insert into backupsearch_removebundles (bundleid, garbagesize, totalsize) select bundleid, "
     "garbagesize, totalsize from bundles where ((garbagesize * 100) / totalsize >= @threshhold and "
     "notvalidflag=0) or (notvalidflag=1 and garbagesize=totalsize);"},
    {51, "select sum(totalsize) from backupsearch_removebundles"},
    {63,
     "select bundleid from backupsearch_removebundles where bundleid > @lastbundleid and garbagesize < "
     "totalsize order by bundleid asc limit 1;"},
    {52, "update bundles set deleteflag=1 where bundleid in (select bundleid from backupsearch_removebundles);"},
    {57,
     "insert into backupsearch_remapping (blockid, blocklen, oldbundleid, oldbundleoffset, newbundleid, "
     "newbundleoffset) values (@blockid, @blocklen, @oldbundleid, @oldbundleoffset, @newbundleid, "
     "@newbundleoffset);"},
    {58,
     "insert into backupsearch_instructions (action, bundleid, totalsize) values (@action, @bundleid, "
     "@totalsize);"},
    {59, "update backupsearch_instructions set md5 = @md5 where bundleid=@bundleid;"},
    {60,
     "select instructionid, action, bundleid from backupsearch_instructions where instructionid > "
     "@lastinstructionid order by instructionid limit 1;"},
    {61,
     "insert into bundles (bundleid, totalsize, garbagesize, deleteflag, md5) select bundleid, totalsize, "
     "0, 0, md5 from backupsearch_instructions where action = 2;"},
    {62,
     "update blocks set bundleid=(select newbundleid from backupsearch_remapping where "
     "blockid=blocks.blockid), bundleoffset=(select newbundleoffset from backupsearch_remapping where "
     "blockid=blocks.blockid) where blockid in (select blockid from backupsearch_remapping);"},
    {65,
     "select oldbundleoffset, blocklen, newbundleid from backupsearch_remapping where oldbundleid=@bundleid "
     "order by oldbundleoffset;"},
    {87,
     "insert into backupsearch_restorelog (restorefromsnapshotid, deviceid, devicefileid, snapshotid, "
     "directoryid, filename, restorepath) values (@restorefromsnapshotid, @deviceid, @devicefileid, "
     "@snapshotid, @directoryid, @filename, @restorepath);"},
    {88,
     "select restorepath from backupsearch_restorelog where deviceid=@deviceid and "
     "devicefileid=@devicefileid and restorefromsnapshotid=@restorefromsnapshotid and "
     "snapshotid=@snapshotid and (directoryid<>@directoryid or filename<>@filename);"},
    {138,
     "update files set mtimens=@mtimens, ctimens=@ctimens, deviceid=@deviceid, devicefileid=@devicefileid "
     "where fileid=@fileid;"},
};

// Registered at the start of every file-block cleanup, once _tempblocks exists. 93 holds two statements:
// the table (again, when missing) and the fill.
constexpr CatalogueEntry kFileBlockCleanupStatements[] = {
    {37,
     "update blocks set cleanupindex=(select cleanupindex from _tempblocks where blockid=blocks.blockid) "
     "where blockid in (select blockid from _tempblocks);"},
    {93,
     "CREATE TEMP TABLE if not exists _tempblocks (  blockid integer PRIMARY KEY NOT NULL,  cleanupindex  "
     "integer  ); insert into _tempblocks (blockid, cleanupindex)   select blocks.blockid, "
     "max(files.cleanupindex) as lb2 from blocks join fileblocks on (blocks.blockid=fileblocks.blockid)   "
     "join files on (fileblocks.fileid=files.fileid)   where blocks.blockid in (select blockid from "
     "fileblocks where fileblocks.fileid in (select fileid from files where addedinsnapshotid=@snapshotid)) "
     "  group by blocks.blockid having min(blocks.cleanupindex)<>lb2;"},
    {94,
     "insert into _tempblocks (blockid, cleanupindex)   select blocks.blockid, max(files.cleanupindex) as "
     "lb2 from blocks join fileblocks on (blocks.blockid=fileblocks.blockid)   join files on "
     "(fileblocks.fileid=files.fileid)   where blocks.blockid in (select blockid from fileblocks where "
     "fileblocks.fileid in (select fileid from files where lastsnapshotid=@snapshotid))   group by "
     "blocks.blockid having min(blocks.cleanupindex)<>lb2;"},
    {96,
     "insert into _tempblocks (blockid, cleanupindex)   select blocks.blockid, max(files.cleanupindex) as "
     "lb2 from blocks join fileblocks on (blocks.blockid=fileblocks.blockid)   join files on "
     "(fileblocks.fileid=files.fileid)   where blocks.blockid in (select blockid from fileblocks where "
     "fileblocks.fileid in (select fileid from files where backupconfigurationid=@backupconfigurationid))   "
     "group by blocks.blockid having min(blocks.cleanupindex)<>lb2;"},
    {97,
     "insert into _tempblocks (blockid, cleanupindex)   select blocks.blockid, max(files.cleanupindex) as "
     "lb2 from blocks join fileblocks on (blocks.blockid=fileblocks.blockid)   join files on "
     "(fileblocks.fileid=files.fileid)   where blocks.blockid in (select blockid from fileblocks where "
     "fileblocks.fileid in (select fileid from files where not exists (select 1 from backupconfigurations "
     "where backupconfigurations.removed=0 and backupconfigurations.backupconfigurationid = "
     "files.backupconfigurationid)))   group by blocks.blockid having min(blocks.cleanupindex)<>lb2;"},
};

// Registered at the start of a restore, once its temporary tables exist.
constexpr CatalogueEntry kRestoreStatements[] = {
    {117,
     "INSERT INTO blockreferences(blockid, refcount, path) SELECT fileblocks.blockid, "
     "count(fileblocks.blockid), directories.path   FROM directories, files, filestorestore, fileblocks   "
     "WHERE directories.directoryid=files.directoryid AND files.fileid=filestorestore.fileid AND "
     "filestorestore.fileid=fileblocks.fileid   GROUP by fileblocks.blockid;"},
    {121, "INSERT INTO filestorestore (fileid) VALUES(@fileid)"},
    // The rows of statement 73 from @firstfileid to @lastfileid, in its order.
    {141,
     "INSERT INTO filestorestore (fileid) SELECT fileid FROM files, directories WHERE files.directoryid = "
     "directories.directoryid AND @snapshotid BETWEEN addedinsnapshotid AND lastsnapshotid AND "
     "files.backupconfigurationid = @inbackupconfigid AND fileid BETWEEN @firstfileid AND @lastfileid ORDER BY "
     "fileid ASC;"},
    // Every block position in restore order; GetBundlesForRestore keeps each bundle's first (DISTINCT would let
    // the query plan choose which occurrence orders a bundle).
    {122,
     "SELECT blocks.bundleid FROM filestorestore, fileblocks, blocks WHERE "
     "filestorestore.fileid=fileblocks.fileid AND fileblocks.blockid=blocks.blockid ORDER BY "
     "filestorestore.idx, fileblocks.idx;"},
    {118, "SELECT refcount, path, offset, sha1, mtime, size, type FROM blockreferences   WHERE blockid=@blockid;"},
    {119,
     "UPDATE blockreferences SET path=@path, offset=@offset, sha1=@sha1, mtime=@mtime, size=@size, "
     "type=@type   WHERE blockid=@blockid and type<@type;"},
    {120, "UPDATE blockreferences SET refcount=refcount-1  WHERE blockid=@blockid;"},
    {140, "UPDATE blockreferences SET refcount=refcount-@taken WHERE blockid=@blockid;"},
    // Statement 22 with each block's count (0 without a record), by block id.
    {137,
     "select blocks.blockid, blocks.size, blocks.bundleoffset, coalesce(blockreferences.refcount, 0) from blocks "
     "left join blockreferences on blockreferences.blockid = blocks.blockid where blocks.bundleid=@bundleid "
     "order by blocks.blockid;"},
};

}  // namespace

// Finds the text of a statement by scanning the open table, which needs neither an open database
// nor an earlier registration. Ids of the other three groups are not searched: 74 gives its
// select, while 26, 37 and 117 give null although they are valid slots. The result points into
// constant data, so the caller must neither free nor change it.
const char* VaultDb::CatalogueSql(int id) {
  // The id cannot serve as an index, because the table has gaps and is not sorted: positions 0 to
  // 25 match their ids, but position 26 holds id 35.
  for (const CatalogueEntry& entry : kOpenStatements) {
    if (entry.id == id) {
      // Ids are unique in the table, so the first match is the sole one and the scan can stop
      // here.
      return entry.sql;
    }
  }
  // Reached for 110, for a negative id or one past the end, and for ids that belong to the search,
  // cleanup or restore tables. A caller has to test for null before using the text.
  return nullptr;
}

// Sets up the registry and fills it with the statements that need just the schema. Many of them
// share one rule: a file version belongs to snapshot N when addedinsnapshotid <= N <=
// lastsnapshotid. A version added in 5 with last snapshot 8 is seen in 5 to 8 and not in 9. A
// version still current carries 2000000000 as its last snapshot, which keeps the range open; 90
// closes such versions for one configuration, and 43 and 45 leave them alone.
void VaultDb::RegisterSQLStatements() {
  ZEL_TRACE();
  // The size has to be set before the first RegisterSQL call and must cover all four tables, not
  // just this one. The highest id here is 139, but the restore table goes up to 141, so with slots
  // counted from 0 at least 142 are needed.
  SetStatementCount(STATEMENT_COUNT);
  // Registration order does not matter here, but the order of execution does. 98 and 99 find their
  // fileblocks rows through files, so they must run before 77 and 95 delete those files;
  // afterwards the subselects would match nothing and the rows would stay behind. In the same way
  // 53 needs the flagged bundles that 54 deletes, and 79 removes just the snapshots that 78 or
  // another update has put in state 9. The validation marks flow from 127 (bundles) through 128
  // (blocks) to 129 (files).
  for (const CatalogueEntry& entry : kOpenStatements) {
    // Expiry rests on cleanupindex, a week number made by integer division in 42 and 43. With
    // startdate 1000000, 30 cleanup days and offset 0, the sum is 3592000, and divided by 604800
    // it gives 5. Since 77 and 78 compare with a strict less-than, that row stays while
    // @currentcleanupindex is 5 and goes at 6. 49 counts blocks with the opposite test: a bundle
    // of 1000 bytes whose unexpired blocks take 300 and 200 gets garbagesize 500, and one without
    // such blocks gets its full totalsize through coalesce.
    RegisterSQL(entry.id, entry.sql);
  }
}

// Registers the statements that compare a backup with the stored files and those that repack
// bundles. In the comparison, 26 lists the directories of the last state with visited=0, and 27,
// 66 and 67 mark the ones that were dealt with. 29 then enters the files of directories still at 0
// with status 2, so it must run after the marking or it would also report files from visited
// directories. 34 reads the findings one at a time by id and by bit mask: status 2 matches @flags
// 2 or 3, but not 1.
void VaultDb::RegisterBackupSearchStatements() {
  // Repacking passes through several of these statements. 50 picks bundles by whole percent:
  // garbagesize 500 of 1000 gives 50, which meets a threshold of 50. A bundle marked not valid is
  // picked just when it is all garbage. 63 skips wholly garbage bundles, as they hold nothing to
  // move. 59 must set the md5 before 61 copies it into bundles, and 62 must move the blocks to
  // their new bundles before 53 runs; otherwise 53 would delete blocks that still point to a
  // bundle flagged by 52.
  for (const CatalogueEntry& entry : kBackupSearchStatements) {
    // 29 goes through the same single call although its text holds two statements. SQLite's
    // prepare compiles one statement and returns the rest of the text, so RegisterSQL has to work
    // through the whole string for the duplicate check to exist.
    RegisterSQL(entry.id, entry.sql);
  }
}

// Registers the statements that bring the cleanupindex of blocks into line with the files using
// them. 93, 94, 96 and 97 differ just in how they choose candidate blocks: by the snapshot that
// added a file, by its last snapshot, by configuration, or by files whose configuration is gone or
// removed. Each puts the new values into _tempblocks, and 37 then copies them to blocks. For one
// snapshot, 93 has to run before 95 and 99, which delete the rows it selects by.
void VaultDb::RegisterFileBlockCleanupStatements() {
  // The fills take the maximum over all files that use a block, not just the files that made it a
  // candidate, so a block lives as long as its longest-kept file. A block at 10 used by files at
  // 12 and 15 yields a row with 15; if it is already at 15, the having clause drops it and 37
  // writes nothing. Blocks without any file do not pass the join and are left to 92, which sets
  // them to 0.
  for (const CatalogueEntry& entry : kFileBlockCleanupStatements) {
    // The second half of 93 names the table that its first half creates, so it can be compiled
    // only if _tempblocks already exists or the first half has been run. blockid is the primary
    // key there, so a second fill that meets the same block fails unless the table was emptied or
    // dropped (38) in between.
    RegisterSQL(entry.id, entry.sql);
  }
}

// Registers the statements that plan a restore and count down block use. 121 or 141 must fill
// filestorestore first, because 117 and 122 read it. Its autoincrement idx records the insertion
// order, and 122 sorts by it, so the order of inserting files decides the order in which bundles
// are needed. 141 includes both ends while 73 starts after its cursor: if 73 with @lastfileid 10
// returned files 11, 14 and 20, the matching range for 141 is 11 to 20.
void VaultDb::RegisterRestoreStatements() {
  // 117 counts positions, not files: a block used once in one file and twice in another starts
  // with refcount 3, and 140 with @taken 2 leaves 1. Its path comes from one of the grouped rows,
  // with no promise which. 119 changes a record just when @type is higher than the stored type,
  // which starts at 0, so a repeated or lower type leaves path and offset as they were.
  for (const CatalogueEntry& entry : kRestoreStatements) {
    RegisterSQL(entry.id, entry.sql);
  }
}

}  // namespace zel
