#pragma once

// zel::FileContentWriters: writes the content of small restored files on threads of their own, several files at
// once, while the restore's thread goes on with the next items (their checks, their blocks fetched). A job is one
// whole file: a fresh file open for writing, or the way to make it (a name taken leaves the job to its caller: see
// Job::make), its plaintext in one buffer, its recorded attributes and digest. A thread makes the file when the job
// says how, writes the plaintext, computes its SHA-512 and ends the file as the restore's own
// writers do (FinishRestoredContent): a digest equal to the recorded one gives the open file its owner, mode and
// modification time; one that differs syncs it (that content stays, under a name of its own). Either way the file is
// closed. The job's outcome (digest, attributes set, failure) is the caller's once Wait returned.
//
// The content is plaintext: each buffer is wiped when freed, and freed as soon as its file is written. At most
// QUEUE_FILES jobs, or QUEUE_BYTES of content, wait at once (a larger job alone when none waits): Submit waits for
// room, woken when the queue is half empty (or, for a job that needs more room, as each job is taken after that).
//
// A job may instead be one step of the restore's own to run on a writer (step): a folder's renames, say. It carries no
// file and no plaintext; whatever it throws is kept as a content job's failure is.
//
// Errors: a failure of a job (a write, a sync, a close, or anything its thread throws) is kept in the job, never
// thrown by the writers; a job that cannot be queued (bad_alloc) is done at once with that failure, its file closed
// and its plaintext wiped: Submit of a batch throws nothing, and each of its jobs is done once Wait returned.
//
// Threads: Submit and Wait from one thread (the restore's), except that the thread syncing a sealed batch may Wait
// for that batch's jobs while the restore's thread submits: the restore's thread waits for none meanwhile (it joins
// that thread first), since the writers hold one awaited job or batch at a time. Neither is cut short by a stop of
// that thread, and a job
// takes no longer than its file's writes. The threads start with the object (the constructor throws what starting a
// thread throws, having ended those it started) and end with it, after the jobs still queued ran.

#include "fs/BasicFileAttributes.h"
#include "restore/DestinationFileStream.h"

#include <boost/noncopyable.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zel {

class MemoryBuffer;

// The end of a restored file's content, on whatever thread wrote it: verified content (digest equal to the recorded
// one) gets the recorded owner, mode and modification time on the open file; then the file is synced when told to,
// and always when its digest differs, and closed. Whether every recorded attribute is then set (false when the time
// could not be set on the open file: it is set by path after the rename).
bool FinishRestoredContent(DestinationFileStream& file, const BasicFileAttributes& attributes, bool verified,
                           bool sync);

class FileContentWriters : private boost::noncopyable {
 public:
  static constexpr std::size_t QUEUE_FILES = 64;
  static constexpr std::uint64_t QUEUE_BYTES = 8ull << 20;

  struct Job {
    Job(std::unique_ptr<DestinationFileStream> file, std::unique_ptr<MemoryBuffer> content,
        const BasicFileAttributes& attributes, std::string expectedDigest);
    explicit Job(std::function<void()> step);
    ~Job();

    // In: the file (closed by the job), or null and make, its plaintext (locked at its length; freed once written).
    std::unique_ptr<DestinationFileStream> file;
    // Makes the file, exclusively, on the thread that runs the job; null when the name is taken. The job is then
    // done with nameTaken set, its plaintext kept and nothing made: its caller looks at what holds the name.
    std::function<std::unique_ptr<DestinationFileStream>()> make;
    std::unique_ptr<MemoryBuffer> content;
    // Set instead of file and make: the job runs it and nothing else.
    std::function<void()> step;
    std::uint64_t size = 0;
    BasicFileAttributes attributes;
    std::string expectedDigest;
    // Out, once done.
    std::string digest;
    bool attributesSet = false;
    std::exception_ptr failure;
    bool nameTaken = false;
    bool done = false;            // guarded by the writers' lock
    bool awaitedInBatch = false;  // likewise: counted by a Wait of several jobs
  };
  using JobPtr = std::shared_ptr<Job>;

  // count threads, at least one.
  explicit FileContentWriters(int count);
  ~FileContentWriters();

  // One thread per processor the process may run on, at most four: a restore's files lie in one folder at a time, and
  // more threads only wait on its lock.
  static int DefaultCount();

  // Queues the job; waits while the queue is full.
  void Submit(const JobPtr& job);
  // Queues the jobs in order, as Submit of each would, with one wake of the writers for the whole batch (more only
  // when the batch has to wait for room).
  void Submit(const std::vector<JobPtr>& jobs);
  // Queues a step (a job without plaintext) ahead of every job waiting, without waiting for room: one that the
  // caller is about to wait for while the jobs queued before it are not. A step that cannot be queued is done at once
  // with that failure.
  void SubmitAhead(const JobPtr& step);
  // Runs the job on the calling thread, as a writer thread would (the job is not marked done).
  static void Run(Job& job);
  // Waits until the job is done.
  void Wait(const Job& job);
  // Waits until every job is done.
  void Wait(const std::vector<JobPtr>& jobs);

 private:
  struct State;
  std::unique_ptr<State> mState;
};

}  // namespace zel
