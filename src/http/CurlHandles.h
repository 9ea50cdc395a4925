#pragma once

// Owners of the two libcurl resources of a transfer (internal to src/http): an easy handle and a request header
// list. Not copyable; each belongs to the operation that made it, on one thread.

#include <boost/noncopyable.hpp>

#include <string>

struct curl_slist;

namespace zel {
class CleanString;
}

namespace zel::http::detail {

// A request header list. Lines are appended as given; the list is freed with its owner, which must outlive the
// transfer that uses it.
class ScopedCurlStringList : private boost::noncopyable {
 public:
  ScopedCurlStringList() = default;
  ~ScopedCurlStringList();

  // A clean line is copied by libcurl into its own list node; that copy is wiped when the list is freed.
  void Append(const CleanString& line);
  void Append(const std::string& line);

  // Asserts "NULL != mOwnedList".
  curl_slist* c_handle() const;

 private:
  void AppendText(const char* text);

  curl_slist* mOwnedList = nullptr;
};

// An easy handle, freed with its owner unless it was relinquished (to the keep-alive pool).
class ScopedCurlHandle : private boost::noncopyable {
 public:
  // A new handle (curl_easy_init; a failure shows at the first c_handle).
  ScopedCurlHandle();
  // Takes ownership; asserts "NULL != handle".
  explicit ScopedCurlHandle(void* handle);
  ~ScopedCurlHandle();

  // Asserts "NULL != mOwnedCurlHandle".
  void* c_handle() const;
  // Gives the handle up to the caller; asserts it is held.
  void* Relinquish();

 private:
  void* mOwnedCurlHandle;
};

}  // namespace zel::http::detail
