#pragma once

// zel::ProcessStream: runs a command line as a child process and exposes one end of a pipe to it as a
// zel::BinaryStream. In Read mode the stream delivers the command's standard output; in Write mode what is
// written becomes the command's standard input. The stream is never seekable, has no length and no position.
//
// The command line is interpreted by the system's command interpreter (/bin/sh -c): callers build it from fixed
// text and must quote anything that did not come from the program itself.
//
// Lifecycle: idle (no pipe) -> Execute -> running -> Close -> idle; one command at a time, one after another.
// Close waits for the command without a time-out and returns its exit code: 0 on success, non-zero on failure
// (a command killed by a signal gives 128 + the signal number). The destructor of a stream whose command still
// runs (an exception between Execute and Close) closes the pipe and waits for the command; it never throws.
//
// Errors: every pipe failure throws zel::Exception 3046 ("Process stream creation failed", "Error flushing
// stream", "Error getting process exit status", "Process stream error"); misuse fails a check (9001): Execute
// while a command runs ("mPipe == NULL"), a read or write with no command ("mPipe != NULL"), in the other
// direction ("mode", after the base class's "CanRead()" / "CanWrite()"), an unknown mode ("false"). Reset,
// GetLength and HasMoreData throw 9012. After a Close that threw, make no further call but the destructor.
// Writing to a command that has stopped reading gives 3046, never a SIGPIPE that ends the process.
//
// Threads: none of its own and no lock; one thread uses one stream. Reads and writes block on the pipe.

#include "foundation/BinaryStream.h"
#include "foundation/MemoryBuffer.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace zel {

namespace ProcessStreamMode {
enum Type : int {
  Write = 0,  // the stream is the command's standard input
  Read = 1,   // the stream is the command's standard output
};
}  // namespace ProcessStreamMode

class ProcessStream : public BinaryStream {
 public:
  // The most one stream-to-stream read moves.
  static constexpr std::uint64_t kTransferChunk = 4096;

  // Readable exactly in Read mode, writable exactly in Write mode; no command runs yet.
  explicit ProcessStream(ProcessStreamMode::Type mode);
  ~ProcessStream() override;

  // Starts the command with a pipe in the stream's mode. 3046 when the pipe or the child cannot be made.
  void Execute(const std::string& commandLine);
  // Flushes and closes the pipe, waits for the command and returns its exit code; 0 when no command runs.
  int Close();
  // Asserts the stream's mode ("mode") and an open pipe ("mPipe != NULL"). Every read and write calls it first.
  void CheckState(ProcessStreamMode::Type mode);

 protected:
  // Blocks until count bytes arrived or the command closed its output; fewer bytes mean the end was reached.
  // The caller guarantees count <= bufferSize - offset.
  std::uint64_t PerformRead(void* buffer, std::uint64_t bufferSize, std::uint64_t offset, std::uint64_t count) override;
  // Moves at most kTransferChunk bytes into destination through its public Write.
  std::uint64_t PerformRead(BinaryStream& destination, std::uint64_t count) override;
  // Reads into the buffer at offset, growing it within its maximum; the buffer must be unlocked.
  std::uint64_t PerformRead(MemoryBuffer& buffer, std::uint64_t offset, std::uint64_t count) override;
  void PerformWrite(const void* buffer, std::uint64_t bufferSize, std::uint64_t offset, std::uint64_t count) override;
  void PerformWrite(const MemoryBuffer& buffer, std::uint64_t offset, std::uint64_t count) override;
  // A process cannot be rewound: 9012.
  void PerformReset() override;

 private:
  std::uint64_t ReadFromPipe(unsigned char* destination, std::uint64_t count);
  void WriteToPipe(const unsigned char* source, std::uint64_t count);

  MemoryBuffer mTransferBuffer;  // used only by the stream-to-stream read
  std::string mCommand;
  ProcessStreamMode::Type mMode;
  std::FILE* mPipe;  // null while no command runs
};

}  // namespace zel
