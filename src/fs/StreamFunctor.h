#pragma once

// zel::StreamFunctor: the chunk source or sink of an HTTP transfer. The HTTP client calls it each time it needs
// (upload) or has (download) a chunk of the body:
//   - upload: chunk is a writable zel::RawMemoryStream over the transfer buffer, to be filled with body bytes;
//   - download: chunk is a readable stream over the bytes received.
// headers are the response headers known so far (name to value); restart is set when the transfer starts over
// (a retried request). A false result stops the transfer; an exception from the functor fails it.
//
// The base does nothing and returns true; it has no source stream (9011). Not copyable. The client calls one
// functor from one thread at a time.

#include <boost/noncopyable.hpp>

#include <map>
#include <string>

namespace zel {

class BinaryStream;

class StreamFunctor : private boost::noncopyable {
 public:
  using Headers = std::map<std::string, std::string>;

  virtual ~StreamFunctor();

  virtual bool operator()(BinaryStream& chunk, const Headers& headers, bool restart);
  // The stream a transfer reads from or writes to; 9011 (no implementation) in the base.
  virtual BinaryStream* GetSourceStream();
};

}  // namespace zel
