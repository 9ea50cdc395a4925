#pragma once

// zel::BlockCache: the restore's supply of plaintext blocks, embedded in the bundle manager (BundleManager::GetBlock).
// It keeps one bundle in memory, takes bundles from the read-ahead downloader (AsyncBundleDownloader.h) or, when
// that has none to give, downloads them itself, decodes single blocks (decrypted with the volume master key, then
// inflated: BlockCodec.h), and keeps the plaintext of blocks that later files of the restore still need, in memory up
// to KEEP_BYTES and beyond that in page files, so that a shared block is downloaded once per load of its bundle.
// Its fetches are in BlockCache.cpp, its bundles' downloads in BlockCache.Downloads.cpp, its decoding ahead in
// BlockCache.DecodeAhead.cpp, its page files in BlockCache.PageFiles.cpp (their Linux calls in BlockCache.Linux.cpp).
//
// Reference counts: the restore walk fills the vault database's restore table before the first fetch; each fetch that
// succeeds lowers the block's count by one (a failed fetch leaves it: the caller gives the reference back with
// ReleaseBlock, once). The reads of the in-memory bundle's blocks are counted in its listing and reach the table
// together, in one transaction, before the bundle leaves memory (PageBundleToDisk), when the database is replaced and
// when the cache ends (while its connection is open; WriteBackReferenceCounts at any time): the cache is the table's
// only reader during the restore, and reads its counts from the listing meanwhile. When the bundle leaves memory, the
// counts of its kept blocks are carried on from the listing: their later reads and releases are counted there and reach
// the table with the next switch's reads, in the same transaction (a switch writes every read waiting, also with no
// bundle in memory), so a lookup of a block with reads waiting always answers from the listing or the carried counts,
// which are the table's less those reads. A listing takes over the carried counts of its blocks (none waits then). A
// write that fails fails the fetch that would move to another bundle, which stays in memory with its counts and the
// carried ones; the next switch writes them all, once. A new database drops the carried counts. Reads of other blocks,
// and of a block whose listed count is 0 or below, reach the table at once. A count of 1 or more after that means a
// later file asks again: the block is kept when it is handed out from its bundle, or when its bundle leaves memory
// (PageBundleToDisk: every not yet fetched block of the bundle with a count above 0; one that cannot be decoded or
// written, or, of a damaged bundle, does not pass its digest, is left out, so that only its own fetch fails). It is
// kept in memory while the plaintext kept there stays within KEEP_BYTES (SetKeepBytes), else written to its page
// file. A kept block is served whenever it is kept, and dropped (its memory wiped, its page file deleted) by the
// fetch or release that brings its count to 0.
//
// Page files: "blocks" under the cache directory, one file per block named by "%08u.bin" of its id, holding the
// plaintext and nothing else. Plaintext of an encrypted volume sits there, so the folder is made private (mode
// 0700, owner only). The first fetch of a cache removes whatever an earlier run left there (files of a run that
// ended without its destructor cannot be trusted) and makes the folder afresh. A page file is written under the
// temporary name "<name>.tmp" and renamed into place, so a page file is always whole. It is read back in the held
// folder (never through a link) at the length the cache wrote it with: one open and one read of that length, and one
// more read that must find the end. A page file that cannot be read back (missing, one that cannot be opened or read,
// a link in its place, one longer or shorter than written) fails nothing: nothing of it reaches the output stream,
// the block is no longer kept, what stands under its name is removed (a link, never what it names), a WARN line says
// so, and the same fetch decodes the block from its bundle as a block never paged (downloading the bundle again when
// it has left memory); only what that decoding throws fails the fetch. Every 25th bundle switch checks the free
// space of the cache directory's disk: below 524,288,000 bytes every page file is dropped (their blocks then come
// from their bundles again). The destructor removes the folder with everything in it.
//
// Removal: a page file no longer needed is unlinked on a thread of the cache's own (started with the first one), not
// on the restore's: unlinking a large file written lately makes the kernel free its blocks then and there. At most
// PAGE_REMOVALS_QUEUED names wait; beyond that the restore's thread unlinks the file itself. The block is no longer
// served from the moment its name is queued; a name waiting for its removal is never written again (such a write first
// waits for the queue), and the queue is done with before the page folder is closed or removed (the destructor, a
// stop, low space). A removal that fails on that thread is logged (WARN) and leaves the file to the destructor.
//
// Damaged bundles: a bundle whose bytes fail their MD5 check (handed over marked by the downloader, or downloaded in
// line) is kept and decoded all the same, with one WARN line that names it ("A bundle failed its MD5 check ...
// {bundle_id=...}: <the check's failure>"). Each block taken from it, by a fetch or by PageBundleToDisk, is checked
// against its own digest (the Base64 SHA-1 of its plaintext, as the blocks table keeps it, looked up then) before
// anything of it reaches the output stream or a page file; a block without one (an old backup's, digest '') is
// served as it decodes, and its file's SHA-512, which the restore checks for every file, judges it. A block that
// cannot be decoded or does not match its digest fails its fetch (5002 below) and stays known as damaged for the
// cache's life, as a damaged row does: so the bundle is downloaded once in the run, while its other blocks are kept
// (a page file dropped for low space, or one that could not be written, brings it back once more). The blocks of a
// bundle that passed its check, or that has no MD5 recorded, are not checked one by one.
//
// Errors (zel::Exception, each with a 9014 frame and a WARN line from the catch sequence; thread interruptions pass
// unchanged):
//   9005 "No such block ID in database: %1%"   the block has no row (nothing is decoded)
//   9001 "Not implemented"                     a block header with the reserved bit 0x02
//   5003 "Cannot decrypt the file data block. The key is missing."   an encrypted block and no master key
//   9001 "Null pointer detected! mDownloader"  a fetch that needs a bundle before SetDownloader
//   4009, 5007 and the decryption's errors      a damaged block record (BlockCodec.h)
//   5007 "The block's record is damaged: <reason> {block_id=..., bundle_id=...}"   a row of the bundle's listing that
//   is no block record (a negative offset, a size below the header): only fetches of that block fail, the bundle
//   stays, and the block stays known as damaged for the cache's life (a later fetch loads no bundle for it)
//   5002 "A block of a bundle that failed its MD5 check is damaged: <the decoder's error, whatever its code, or "its
//   plaintext does not match its digest"> {block_id=..., bundle_id=...}"   a block of a damaged bundle (see above):
//   nothing reaches the output stream, and it stays known as damaged for the cache's life
//   9005 "No such bundle ID in database: <id>" from the in-line download (the next fetch tries again)
//   the storage's errors of the in-line download (after the downloader's own download failed, or it had none): the
//   bundle is not kept. One the store does not have (3014, which the download gives only while the place of the
//   vault's bundles is there: BundleManager::ReadBundle; where it is not, 3003, as any other error) is not asked for
//   again in the cache's life: the later fetches of its blocks fail with the same code, "The bundle could not be
//   downloaded earlier in this restore and is not downloaded again {bundle_id=...}: <the storage's description>".
//   After any other error (a read error of a failing disk, the store or the network failing for a while, the
//   bundles' folder away) the bundle is downloaded again once its back-off has passed: 1 s after its first failed
//   download, doubled after each one more up to BUNDLE_RETRY_DELAY_MAX_MS (8 s), from the failure before; a fetch
//   that comes sooner waits for the rest of it on the restore's thread (an interruption point: a restore's stop ends
//   it at once). The failures are the bundle's alone, and a download of it that succeeds clears them.
//   Which failure it was is told by the other downloads since the bundle's first failure, and by a look at the place
//   of the vault's bundles (VolumeManager::HasBundleFolder: the bundles' folder, or the container in the object store)
//   right after it:
//   - The bundle's own failure (a bad sector, a damaged object): the place answers, and the store answered a download
//     since the bundle's first failure (below), or, with read-ahead, none of the read-ahead's downloads begun since
//     failed either (none began: the end of its list, its slots full of bundles the walk has not reached, or it is
//     stopped), or the run has waited all it may. The fetch fails. Once BUNDLE_DOWNLOAD_ATTEMPTS of its own have
//     failed, the downloader's included, the bundle is given up: its blocks' fetches fail as those of a bundle the
//     store does not have, with the last error's code and description, and a WARN line says so once. So unreadable
//     bundles side by side are each read that many times while the read-ahead reads a readable one after them.
//   - An outage: the place does not answer (a folder renamed away, a disk unplugged, a share unmounted, a store that
//     does not answer), or nothing answered since the bundle's first failure while the read-ahead's downloads begun
//     since all failed (a store whose objects fail while its container answers, a disk pulled out while its folders
//     are still known), or there is no read-ahead to tell by. The fetch holds the walk: it waits out each back-off
//     and downloads the bundle again (one download per back-off, on the restore's thread), until the download
//     succeeds or the run has waited all it may (below); no file fails meanwhile, and the attempts are not counted. A
//     fetch that held tries once more, after its back-off, when the failure is taken for the bundle's own again: the
//     store may have come back just after the download failed.
//   The waiting is bounded by the work done: the run may have waited RETRY_WAIT_BUDGET_MS (30 s) at most, less what the
//   bundles loaded since gave back: each bundle loaded from the store (handed out by the read-ahead, or downloaded in
//   line) and listed with its blocks, whatever its files then do, gives back RETRY_WAIT_GIVEN_BACK_MS (3 s) of the
//   waiting spent, down to none spent. So the waits between two bundles loaded add up to 30 s at most, and those of a
//   whole run to 30 s plus 3 s for each bundle loaded: scattered unreadable bundles, each costing its back-off (3 s),
//   leave the waiting whole as long as readable bundles load between them, and an outage after them is waited out as in
//   a run that met none. While a fetch holds the walk, the time its failed downloads and what told them from the
//   bundle's own failure took (the look, the wait for the read-ahead's downloads under way; over the object store each
//   request carries the HTTP client's own retries) is spent as the back-off is, on RetryClock; the place is looked at
//   once in a fetch, again only when the download's error changes. Each wait is cut to what is left. Once nothing is
//   left, a fetch of a bundle whose back-off still runs fails at once, without a wait or a download, with the last
//   error's code and "The bundle could not be downloaded in this restore, and the restore has waited for failed
//   downloads as long as it may: it is downloaded again once its back-off has passed {bundle_id=...}: <the storage's
//   description>"; one whose back-off has passed downloads it once more. So a store gone for good ends the hold within
//   30 s, one download and one look, and the run after at most 30 s of waiting (plus 3 s for each bundle loaded after
//   it went: those the read-ahead had downloaded before) and one download of each bundle (none of one whose read-ahead
//   download failed just before); a WARN line says when the waiting is spent.
//   The store answers when an in-line download succeeds, or when the downloader hands out a bundle whose download
//   began after the last failed download seen here (AsyncBundleDownloader::DownloadsBegun: one begun before may have
//   been read before an outage began). It answered since a bundle's first failure also when a download of the
//   read-ahead begun after that one (after it failed, for an in-line download) succeeded, handed out or not: the
//   downloads under way are waited for first (AsyncBundleDownloader::SettleAfter), so that the answer does not hang on
//   which thread came first. A read-ahead download that failed and began before the end of an outage that a fetch
//   held the walk for is not counted: it may have failed for the outage alone, and the bundle is downloaded again at
//   once. The outage ends when the held download succeeds, or when its failure is taken for the bundle's own (an
//   unreadable bundle met by the outage, told as above), whether its error is the outage's or another: so the
//   read-ahead's download of the next bundle, failed in the outage, costs none of its files, and one of a bundle that
//   cannot be read either is read once more. A bundle given up with no answer since its first failure (the store
//   itself may have been out) is tried once more, with a count of its own, at the next answer; at most once in the
//   cache's life, so that a bundle the store cannot give is read at most twice BUNDLE_DOWNLOAD_ATTEMPTS times, and
//   only BUNDLE_DOWNLOAD_ATTEMPTS times where the store answered others meanwhile (the downloads of a held walk, and
//   a read-ahead download not counted, aside).
//   file-system errors of the page files; a page file that cannot be written fails the fetch although the
//   plaintext has already reached the output stream
//
// Decoding ahead: once a bundle is in memory, the blocks it holds that the restore still needs (count 1 or more,
// not kept) and that cost more than a copy (compressed, or encrypted when a master key is held: each one's key
// derivation dominates) are decoded at once on worker threads (started with the first such bundle: one per
// processor the process may run on, eight at most, all of them decoding for a master key, four for inflating alone).
// With a key each worker takes crypto::PreferredKdfBatch() records at a time, in the bundle's order, whatever the room
// ahead, and derives their keys together (about the cost of one key alone), then decodes them one by one as room
// allows; while it waits for room it takes the next group and derives its keys too, up to KEY_GROUPS_AHEAD groups
// held (keys only: the plaintext still waits for room); without one it takes one record at a time, when there is
// room, and begins it at once. The fetches then take
// their plaintext, or the decoding's error, from there; what is written, kept and counted is unchanged. A new master
// key drops what was decoded with the old one. The decoding runs while the restore's thread takes the blocks in turn,
// waiting only for the block it needs. The plaintext held ahead is bounded: a worker begins a record only while the
// plaintext decoded and not yet fetched, with the records being decoded counted at their stored size, is below
// DECODE_AHEAD_BYTES (2 MiB); so the plaintext held exceeds the bound by at most what the records under way inflate to,
// and the one record a fetch waits for (its worker decodes it next, room or not, and it is handed out at once). A fetch
// of a record stored as it is writes it straight from the bundle. A fetch of a record no worker has taken yet decodes
// it on the restore's thread, and so does a fetch of one its worker holds with its key derived and has not begun (with
// that key: waking the worker would cost more than the decoding). The plaintext a fetch took from there, once written
// (or kept, and later dropped), is handed back and wiped and freed on a worker rather than on the restore's thread;
// until then it counts against the bound. A worker that freed some and finds no work watches for more: it looks again
// every PILE_WATCH_MS milliseconds until a look finds nothing, and while it watches a hand-back wakes no worker (a
// wake-up is a system call on the restore's thread). What is still held is dropped
// when the bundle leaves memory, once the records under way are decoded (a stop takes effect after them; records taken
// and not begun are dropped).
//
// Threads: one thread at a time (the restore's). The vault database serialises its own queries; the downloader is
// called from this thread while its tasks run. The decoding workers read the bundle's buffer and write their
// results only until the bundle leaves memory (or the cache ends), which waits for them.
//
// Cost: one bundle in memory; three buffers that start at 512 bytes and grow to the largest bundle or block seen;
// up to KEEP_BYTES of shared blocks' plaintext, and a carried count per kept block; per fetch of a kept or paged
// block no database statement (two, the count's decrement and lookup, after a change of database), and per fetch the
// record's lookup when the caller has not looked it up; per block of a damaged bundle, the lookup of its digest and
// its SHA-1 (none for the others); for a shared block beyond KEEP_BYTES, one page-file write, and per read of it four
// system calls (open, read, the read that finds its end, close); per bundle one listing of its blocks with their
// counts, one transaction of one keyed update per block read from it or kept block read since the last switch, and
// the plaintext of its needed compressed or encrypted blocks.

#include "crypto/MasterKey.h"
#include "foundation/ExCode.h"
#include "foundation/MemoryBuffer.h"
#include "foundation/Path.h"
#include "fs/WindowsFs.h"
#include "vaultdb/Block.h"

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace zel {

class AsyncBundleDownloader;
class BinaryStream;
class VaultDb;

class BlockCache : private boost::noncopyable {
 public:
  static constexpr const char* PAGE_DIRECTORY = "blocks";
  static constexpr const char* PAGE_TEMPORARY_SUFFIX = ".tmp";
  // Bundle switches between two free-space checks.
  static constexpr std::uint64_t FREE_SPACE_CHECK_INTERVAL = 25;
  // Plaintext decoded ahead and not yet fetched, at most (see Decoding ahead). Keys run ahead of it in whole batches,
  // so a small bound keeps the decoders busy; each MiB of it adds about 1.5 MiB to the restore's peak.
  static constexpr std::uint64_t DECODE_AHEAD_BYTES = 0x200000;
  // Groups of records (crypto::PreferredKdfBatch() each) a decoder holds at most with their keys derived: while it
  // waits for room it derives the keys of the next group, so that the fetches find keys ready. A key is 32 bytes.
  // More groups buy little: the fetches take the records in the bundle's order, so keys banked further ahead only
  // bring the end of the bundle sooner, where the decoders then wait for the next one. With 64 groups, on a large
  // encrypted restore, the decoders' waits for room fell by 2 s between them, their waits at the bundle's end grew by
  // 1 s, and the restore's thread waited no less for keys.
  static constexpr std::size_t KEY_GROUPS_AHEAD = 4;
  // Plaintext of shared blocks kept in memory, at most, before any is paged to a file. Small: each MiB kept adds
  // about 1.5-2 MiB to the restore's peak (the heap keeps released mappings of odd sizes), and the restore's peak is
  // what is bounded.
  static constexpr std::uint64_t KEEP_BYTES = 1ull << 20;
  // How long a decoder that freed plaintext handed back and found no work waits before it looks for more (see
  // Decoding ahead): the plaintext handed back meanwhile counts against DECODE_AHEAD_BYTES until then.
  static constexpr int PILE_WATCH_MS = 2;
  // Page files waiting for their removal off the restore's thread, at most (see Removal).
  static constexpr std::size_t PAGE_REMOVALS_QUEUED = 64;
  // Downloads of a bundle that may fail in a run for another reason than "not found" while the place of the vault's
  // bundles answers (the bundle's own failures: see Errors), the downloader's included, before its blocks fail without
  // another. A few: each download over the object store already repeats its requests through the HTTP client's own
  // retries, while a failing disk's bad sectors are read three times in all rather than once for each file that needs
  // them.
  static constexpr int BUNDLE_DOWNLOAD_ATTEMPTS = 3;
  // The back-off after a bundle's first failed download (see Errors); doubled after each one more, up to
  // BUNDLE_RETRY_DELAY_MAX_MS.
  static constexpr std::uint16_t BUNDLE_RETRY_DELAY_MS = 1000;
  static constexpr std::uint16_t BUNDLE_RETRY_DELAY_MAX_MS = 8000;
  // The back-off a run may wait with no bundle loaded (see Errors): an outage of up to about half a minute is waited
  // out, while a store gone for good ends the run after this much waiting and one download of each bundle.
  static constexpr int RETRY_WAIT_BUDGET_MS = 30000;
  // What each bundle loaded gives back of the waiting spent (see Errors): the back-off of one bundle that cannot be
  // read (1 s + 2 s), so that bad sectors here and there, with readable bundles between them, never use the waiting
  // up for a later outage.
  static constexpr int RETRY_WAIT_GIVEN_BACK_MS = 3000;

  // Free bytes of the disk that holds a path.
  using FreeSpaceProbe = std::function<std::uint64_t(const Path& path)>;
  // The clock the back-off between a bundle's downloads is timed by, and its wait (milliseconds; an interruption
  // point: a thread interruption ends it by throwing boost::thread_interrupted).
  using RetryClock = std::function<std::chrono::steady_clock::time_point()>;
  using RetrySleeper = std::function<void(std::uint16_t milliseconds)>;

  // Touches no disk. storageFs may be null until the first download (every download asserts it).
  BlockCache(boost::shared_ptr<VaultDb> vaultDb, std::string vaultId, AbstractFs* storageFs,
             const Path& cacheDirectory);
  // Removes the page folder and its files; never throws (a failure is logged).
  ~BlockCache();

  void SetVaultDb(boost::shared_ptr<VaultDb> vaultDb);
  // Replaces the downloader held.
  void SetDownloader(boost::shared_ptr<AsyncBundleDownloader> downloader);
  bool HasDownloader() const { return mDownloader != nullptr; }
  // A copy of the key (its text and validity).
  void SetMasterKey(const MasterKey& key);
  // zel::Environment::GetFreeDiskSpace unless replaced.
  void SetFreeSpaceProbe(FreeSpaceProbe probe);
  // std::chrono::steady_clock and zel::SleepMilliseconds unless replaced.
  void SetRetryClock(RetryClock clock, RetrySleeper sleeper);
  // DECODE_AHEAD_BYTES unless replaced; from the next bundle on.
  void SetDecodeAheadBytes(std::uint64_t bytes);
  // What the decoding ahead did so far: the most plaintext it held at once, and the blocks it decoded.
  struct DecodeAheadStats {
    std::uint64_t peakHeldBytes = 0;
    std::uint64_t decoded = 0;
    // Encrypted blocks decoded ahead whose key was derived alone rather than in a batch.
    std::uint64_t derivedAlone = 0;
    // The plaintext it counts as held now: decoded and not yet fetched, or handed back and not yet freed.
    std::uint64_t heldBytes = 0;
    // Decoders woken by a hand-back of plaintext (each one a system call on the restore's thread).
    std::uint64_t handBackWakes = 0;
  };
  DecodeAheadStats GetDecodeAheadStats() const;
  // For tests: what a decoding worker does with the records decoded ahead. Called with the first block of a group
  // it has taken and with each block it begins (outside the decoders' lock), with the first block it still holds
  // when it waits for room (under that lock: the observer must not call the cache), and with INVALID_BLOCK_ID
  // before it frees plaintext handed back, once that plaintext no longer counts, and when, having freed some and
  // found no work, it begins to watch for more (all three outside the lock). From the next bundle on.
  enum class DecodeStep { Taken, Begun, WaitingForRoom, Freeing, Freed, Watching };
  using DecodeObserver = std::function<void(DecodeStep step, std::int64_t blockId)>;
  void SetDecodeObserver(DecodeObserver observer);

  // For tests: called on the removing thread with each block whose page file it is about to unlink; set before the
  // first removal.
  using PageRemovalObserver = std::function<void(std::int64_t blockId)>;
  void SetPageRemovalObserver(PageRemovalObserver observer);
  // Waits until every page file queued for removal is removed (or its removal failed).
  void FinishPageRemovals();

  // Writes the block's plaintext to out and returns its length; block receives its id, size and offset.
  std::uint64_t GetBlock(std::int64_t blockId, Block& block, BinaryStream& out);
  // The same for a block whose record the caller has looked up already (bundleId INVALID_BUNDLE_ID: no record, 9005),
  // as the block list of a file gives it: one lookup less per block.
  std::uint64_t GetBlock(std::int64_t blockId, std::int64_t bundleId, std::uint64_t size, std::uint64_t offset,
                         Block& block, BinaryStream& out);
  // A read that will not come (its file was skipped or failed): the block's count goes down by one, and at 0 what is
  // kept of it goes, so that no plaintext is decoded or kept for it.
  void ReleaseBlock(std::int64_t blockId);

  // "blocks/<id as %08u>.bin"; 9001 "blockId != zel::INVALID_BLOCK_ID".
  static Path ConstructBlockFilename(std::int64_t blockId);
  // Whether the block's page file exists.
  bool IsBlockOnDisk(std::int64_t blockId);
  // KEEP_BYTES unless replaced: the plaintext of shared blocks kept in memory at most; beyond it they are paged.
  void SetKeepBytes(std::uint64_t bytes);
  // The most plaintext kept in memory at once so far.
  std::uint64_t GetKeptPeakBytes() const;
  // The bundle held in memory; INVALID_BUNDLE_ID when none.
  std::int64_t GetInMemoryBundleId() const { return mInMemoryBundleId; }
  // Writes the reads taken from the bundle in memory to the database now (else that happens when the bundle leaves
  // memory, the database is replaced or the cache ends). On a failure the database's error passes and the reads stay
  // to be written at the next try.
  void WriteBackReferenceCounts();

 private:
  struct Decoded;
  struct DecodeAhead;
  struct PageRemover;

  // Removes the block's page file, off this thread when the queue has room, and forgets it: a fetch served from it
  // or a release took its last reference. A failure here throws only when rethrow is set (else WARN).
  void RemovePageFile(std::int64_t blockId, bool rethrow);

  // Decodes the block of the bundle in memory into out, and pages it when its count, less the references this
  // fetch is taking (taking), leaves later reads.
  std::uint64_t TransformBlock(const Block& block, BinaryStream& out, int taking);
  // 5002 "its plaintext does not match its digest" unless the SHA-1 of length bytes of plain from from, in Base64, is
  // the digest; nothing for an empty digest (an old backup's block has none).
  static void CheckBlockDigest(const std::string& digest, const MemoryBuffer& plain, std::uint64_t from,
                               std::uint64_t length);
  // Throws what a fetch of the block gets once it is known to fail: a damaged block (its row, or its record in a
  // bundle that failed its MD5 check), or a block of a bundle whose downloads failed for good (FailIfUnavailable).
  void FailIfKnownToFail(std::int64_t blockId, std::int64_t bundleId) const;
  void FailIfUnavailable(std::int64_t bundleId) const;
  struct FailedDownloads;
  // A download of the bundle failed for another reason than "not found": noted for its back-off, with its error.
  // downloadsBegun: the downloader's count of downloads begun when it failed (mFailureMark); downloadMark: the number
  // after which the downloader's downloads began after it (its own number when it was the downloader's). The bundle's
  // failures.
  FailedDownloads& NoteFailedDownload(std::int64_t bundleId, ExCode::Type code, const std::string& description,
                                      std::uint64_t downloadsBegun, std::uint64_t downloadMark);
  // The failure just noted is the bundle's own (see Errors): counted towards BUNDLE_DOWNLOAD_ATTEMPTS, at which the
  // bundle is given up (GiveUp) with its last error.
  void CountOwnFailure(std::int64_t bundleId);
  // Whether the store answered a download since the bundle's first failure: an in-line download succeeded or the
  // downloader handed out a bundle downloaded after a failure (mAnswers), or a download of the downloader begun after
  // it succeeded (those under way are waited for: AsyncBundleDownloader::SettleAfter).
  bool StoreAnsweredSince(const FailedDownloads& failed);
  // What a look at the bundles' place answered in a fetch, after a download failed with that error.
  struct PlaceLook {
    bool done = false;
    bool answers = false;
    ExCode::Type code = ExCode::None;
    std::string description;
  };
  // Whether the in-line download that just failed (noted in failed) failed for the bundle alone rather than for the
  // store (see Errors); it may wait for the read-ahead's downloads under way, and look at the bundles' place (unless
  // look holds what it answered after the same error).
  bool IsOwnFailure(const FailedDownloads& failed, PlaceLook& look);
  // The bundle, whose failed downloads are counted, is unavailable for the rest of the run with its last error; a
  // WARN line says so.
  void GiveUp(std::int64_t bundleId);
  // Downloads the bundle into mBundleBuffer on this thread, holding the walk while the store does not answer (see
  // Errors); returns the MD5 check's failure (empty when the bytes passed it).
  std::string ReadInLine(std::int64_t bundleId, const std::string& md5);
  // Waits, before a download of the bundle, for what is left of the back-off after its last failed one, if any, within
  // what is left of RETRY_WAIT_BUDGET_MS. Fails as FailIfUnavailable does (the bundle given up, or nothing more may
  // be waited while its back-off runs).
  void WaitBeforeDownloadAgain(std::int64_t bundleId);
  // Adds to the waiting spent (mWaitedMs), up to RETRY_WAIT_BUDGET_MS; a WARN line says when it is all spent.
  void SpendWaiting(std::int64_t milliseconds);
  // The back-off after a bundle's failures-th failed download.
  static std::chrono::milliseconds BackOff(int failures);
  // Whether the place of the vault's bundles answers a look (VolumeManager::HasBundleFolder; a look that fails is no).
  bool BundlesPlaceAnswers();
  // The store answered a download (see Errors): the bundles given up in an outage are tried once more.
  void NoteAnswer();
  using KeptBlocks = std::unordered_map<std::int64_t, std::unique_ptr<MemoryBuffer>>;
  // A block still needed later: in memory while the kept plaintext stays within mKeepBytes (owned, when set, is the
  // plaintext itself, taken from it as it is), else in its page file (owned is then left to the caller).
  void KeepBlock(std::int64_t blockId, std::unique_ptr<MemoryBuffer>& owned, const MemoryBuffer& data,
                 std::uint64_t length);
  // Serves a block kept in memory and takes its reference; the last one frees it.
  std::uint64_t GetKeptBlock(KeptBlocks::iterator kept, BinaryStream& out);
  void DropKeptBlock(KeptBlocks::iterator kept);
  // Kept in memory or in a page file.
  bool IsBlockPaged(std::int64_t blockId) const;
  // The block's count: from the in-memory bundle's listing when it holds the block, else from the database.
  int ReferenceCount(std::int64_t blockId);
  // One read of the block done (in the listing's counts when they hold it, written to the database when the bundle
  // leaves memory; else in the database at once); returns the count left.
  int TakeReference(std::int64_t blockId);
  // Lists the in-memory bundle's blocks with their counts (mBundleBlocks, mBundleCounts) in one query.
  void ListBundleBlocks();
  // Decodes the in-memory bundle's needed compressed or encrypted blocks on the workers (see Decoding ahead above).
  void DecodeBundleAhead();
  // Waits for the decoding under way, if any, and drops what was decoded ahead.
  void DropDecoded();
  // Writes the block's page file to out (length: its plaintext's) and takes its reference; false when the page file
  // cannot be read back (nothing reached out): the block is then no longer kept, and what stands under its name is
  // removed (a link, never what it names).
  bool GetBlockFromDisk(const Block& block, BinaryStream& out, std::uint64_t& length);
  void DownloadBundle(std::int64_t bundleId);
  void PageBundleToDisk();
  void EnsurePageDirectory();
  // For the destructor: ends the removals and removes the page folder with what is in it (a link in its place is
  // removed, never followed). Never throws (a failure is logged).
  void RemovePageFolder() noexcept;
  // Removes the page folder (a link in its place is removed, never followed) and makes it afresh, private.
  void ResetPageDirectory();
  void WritePageFile(std::int64_t blockId, const MemoryBuffer& data, std::uint64_t length);
  VaultDb& Db();
  // One folder that only the agent's user can enter (BlockCache.Linux.cpp): 3001 when it cannot be made, also when
  // something is in its place already.
  static void MakePrivateDirectory(const Path& path);
  // The processors this process may run on, at least one (BlockCache.Linux.cpp).
  static int UsableProcessors();
  // Reads the page file, an entry of the held page folder opened without following a link, into the length bytes
  // at into; it must hold exactly those (BlockCache.Linux.cpp). 3014 when it is missing, 3015 when it cannot be
  // opened, 3017 when it cannot be read or is longer or shorter.
  static void ReadPageFile(int folder, const Path& path, unsigned char* into, std::uint64_t length);
  // Removes what stands under the name of a page file that could not be read back, in the held folder: a file, or a
  // link (never what it names); nothing there is no error (BlockCache.Linux.cpp). 3013 when it cannot be removed (a
  // folder in its place).
  static void RemoveUnreadablePageFile(int folder, const Path& path);

  // Set at construction.
  const std::string mVaultId;
  WindowsFs mLocalFs;
  AbstractFs* const mStorageFs;

  // The restore's thread only.
  boost::shared_ptr<VaultDb> mVaultDb;
  boost::shared_ptr<AsyncBundleDownloader> mDownloader;
  std::int64_t mInMemoryBundleId;
  // The bundle in memory; it changes hands with the downloader's buffers (no copy).
  std::unique_ptr<MemoryBuffer> mBundleBuffer;
  // Its MD5 check's failure, when its bytes failed it (each block taken from it is checked then); else empty.
  std::string mInMemoryDamage;
  MemoryBuffer mDecompressBuffer;
  MemoryBuffer mDecryptBuffer;
  MasterKey mMasterKey;
  bool mPageDirectoryReady;
  // The page folder, held from its making on: the page files are made, renamed and removed in it.
  int mPageFolder = AbstractFs::kNoFolder;
  std::uint64_t mBundleSwitches;
  FreeSpaceProbe mFreeSpace;
  RetryClock mRetryClock;
  RetrySleeper mRetrySleeper;
  std::uint64_t mDecodeAheadBytes = DECODE_AHEAD_BYTES;
  DecodeObserver mDecodeObserver;
  // The in-memory bundle's blocks decoded ahead, by block id; dropped with the bundle. The workers are declared
  // last, so that they end before the buffers they read.
  std::unordered_map<std::int64_t, std::unique_ptr<Decoded>> mDecoded;
  // Results a fetch decoded itself instead, kept until the batch is finished: a worker may still hold them.
  std::vector<std::unique_ptr<Decoded>> mTakenOver;
  // The in-memory bundle's blocks and their counts, listed once when it is loaded and kept in step with every read
  // and release of one of them; empty when no bundle is in memory.
  std::vector<Block> mBundleBlocks;
  std::unordered_map<std::int64_t, int> mBundleCounts;
  // Reads taken and not yet written to the database, by block id: only blocks in mBundleCounts or mCarriedCounts
  // (their counts are read from there meanwhile, the database's less these reads), written back before the bundle
  // leaves memory.
  std::unordered_map<std::int64_t, int> mUnwrittenReads;
  // The counts of kept blocks whose bundle has left memory, carried on from its listing (and of blocks dropped since
  // the last write-back), so that their reads and lookups need no statement; never a block of mBundleCounts.
  std::unordered_map<std::int64_t, int> mCarriedCounts;
  // The listing's counts are those of the database held (false from a change of database to the next listing).
  bool mListingCarried = false;
  // What a fetch of a block or bundle known to fail gets: the originating code and description.
  struct KnownFailure {
    ExCode::Type code = ExCode::None;
    std::string description;
  };
  // The damaged blocks of every bundle loaded by this cache: the rows that are no block record
  // (VaultDb::ListBlocksForRestore), and, of a bundle that failed its MD5 check, the records that cannot be decoded
  // or whose plaintext does not match its digest. A fetch of one of them fails alone, the bundle stays, and once it
  // has left memory it is not loaded again for such a fetch.
  std::map<std::int64_t, KnownFailure> mDamagedBlocks;
  // The bundles the store did not have at their in-line download, or whose downloads failed BUNDLE_DOWNLOAD_ATTEMPTS
  // times, by id: their blocks' fetches fail without another download.
  std::map<std::int64_t, KnownFailure> mUnavailableBundles;
  // The downloads of a bundle that failed for another reason than "not found" since it was last loaded, when the
  // last one failed (by mRetryClock) and its error, by id.
  struct FailedDownloads {
    int failures = 0;  // all of them: the back-off
    int count = 0;     // the bundle's own (see Errors): BUNDLE_DOWNLOAD_ATTEMPTS
    std::chrono::steady_clock::time_point last;
    std::uint64_t answeredBefore = 0;  // mAnswers at the first failure
    std::uint64_t downloadMark = 0;    // the first failure's (see NoteFailedDownload)
    ExCode::Type code = ExCode::None;
    std::string description;
  };
  std::map<std::int64_t, FailedDownloads> mFailedDownloads;
  // The downloads the store answered so far (see Errors): the in-line downloads that succeeded, and the bundles of the
  // read-ahead whose download began after mFailureMark.
  std::uint64_t mAnswers = 0;
  // The downloader's count of downloads begun when the last failed download seen here failed.
  std::uint64_t mFailureMark = 0;
  // The downloader's count of downloads begun when the last outage that a fetch held the walk for ended (its in-line
  // download succeeded, or its failure was taken for the bundle's own): a read-ahead download begun before that and
  // failed may have failed for the outage alone, and is not counted.
  std::uint64_t mBegunAtOutageEnd = 0;
  // The back-off waited and not given back (see Errors), in milliseconds: RETRY_WAIT_BUDGET_MS at most.
  int mWaitedMs = 0;
  // Of the bundles given up (mUnavailableBundles), those given up before any in-line download succeeded after their
  // first failure: the next one that does takes them out of mUnavailableBundles, so that each is tried once more.
  // mTriedAfterOutage: the bundles that had that chance, at most once in the cache's life.
  std::set<std::int64_t> mGivenUpInOutage;
  std::set<std::int64_t> mTriedAfterOutage;
  // The blocks whose page files this cache wrote and has not removed, with the plaintext's length written.
  std::unordered_map<std::int64_t, std::uint64_t> mPagedBlocks;
  // The blocks kept in memory (null for an empty one) and their plaintext bytes.
  KeptBlocks mKeptBlocks;
  std::uint64_t mKeptBytes = 0;
  std::uint64_t mKeptPeak = 0;
  std::uint64_t mKeepBytes = KEEP_BYTES;
  std::unique_ptr<DecodeAhead> mDecodeAhead;
  // Made with the first removal; it uses mLocalFs and mPageFolder, so it is finished before the folder is closed.
  std::unique_ptr<PageRemover> mPageRemover;
  PageRemovalObserver mPageRemovalObserver;
};

}  // namespace zel
