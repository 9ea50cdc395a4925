/*
 * Supplies the base behaviour that can be built from the operations an implementation provides.
 * The shorter Write and Read overloads fill in defaults and forward to the full forms, while Move
 * and PurgeContainer chain several operations. Nothing is kept between calls.
 */
#include "objectstore/StorageConnection.h"

#include "foundation/Checks.h"
#include "fs/StreamFunctor.h"

namespace zel {

StorageConnection::~StorageConnection() = default;

void StorageConnection::Write(const std::string& container, const std::string& object, const std::string& contentType) {
  StreamFunctor nothing;
  Write(container, object, nothing, 0, contentType, std::string(), Metadata());
}

bool StorageConnection::WriteIfAbsent(const std::string&, const std::string&, StreamFunctor&, std::uint64_t,
                                      const Metadata&) {
  ZEL_THROW(ExCode::NotSupported, std::string());
}

std::uint64_t StorageConnection::Read(const std::string& container, const std::string& object, StreamFunctor& sink,
                                      const std::string& md5) {
  return Read(container, object, sink, md5, 0);
}

// The known size is dropped here; an implementation that uses it overrides this overload, which
// the shorter Read also reaches, with 0.
std::uint64_t StorageConnection::Read(const std::string& container, const std::string& object, StreamFunctor& sink,
                                      const std::string& md5, std::uint64_t) {
  return Read(container, object, sink, 0, 0, md5);
}

bool StorageConnection::Move(const std::string& container, const std::string& object, const std::string& newName) {
  // The short circuit keeps the original when the copy returns false. A false result can also mean
  // that the copy was made but Delete returned false, leaving the new name in place.
  return Copy(container, object, newName) && Delete(container, object);
}

bool StorageConnection::ContainerExists(const std::string& container) {
  ZEL_TRACE();
  ContainerStat stat;
  return StatContainer(container, stat);
}

bool StorageConnection::PurgeContainer(const std::string& container) {
  std::vector<ObjectStat> objects;
  // With an empty marker each page resumes after the last entry in the vector, so the same vector
  // must be passed every time. Deleting starts only once the listing is complete.
  while (ListObjects(container, objects, std::string(), std::string(), 0)) {
  }
  for (const ObjectStat& object : objects) {
    Delete(container, object.mName);
  }
  return DeleteContainer(container);
}

void StorageConnection::Write(const std::string& container, const std::string& object, StreamFunctor& source,
                              std::uint64_t size, const Metadata& metadata) {
  Write(container, object, source, size, std::string(), std::string(), metadata);
}

void StorageConnection::Write(const std::string& container, const std::string& object, StreamFunctor& source,
                              std::uint64_t size, const std::string& md5, const Metadata& metadata) {
  // The empty string before md5 is the content type; both are plain strings, so swapping them
  // would still compile.
  Write(container, object, source, size, std::string(), md5, metadata);
}

}  // namespace zel
