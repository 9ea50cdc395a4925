/*
 * Ties a libcurl header list and easy handle to the lifetime of C++ objects, wiping header text
 * before it is freed and letting a handle be passed on instead of cleaned up.
 */
#include "http/CurlHandles.h"

#include "foundation/Checks.h"
#include "foundation/CleanString.h"

#include <curl/curl.h>

#include <cstring>

namespace zel::http::detail {

namespace {

// Wipes the text of every node before the list goes: header lines carry tokens.
void FreeWiped(curl_slist* list) {
  for (curl_slist* node = list; node != nullptr; node = node->next) {
    if (node->data != nullptr) {
      // volatile keeps the compiler from dropping writes to memory that is about to be freed.
      volatile char* text = node->data;
      // The length is taken once, before the first byte becomes 0 and would end the string.
      for (std::size_t i = 0, n = std::strlen(node->data); i < n; ++i) {
        text[i] = 0;
      }
    }
  }
  curl_slist_free_all(list);
}

}  // namespace

ScopedCurlStringList::~ScopedCurlStringList() {
  if (mOwnedList != nullptr) {
    FreeWiped(mOwnedList);
  }
}

void ScopedCurlStringList::AppendText(const char* text) {
  // Appending to a null list starts a new one; otherwise the same head comes back.
  curl_slist* head = curl_slist_append(mOwnedList, text);
  if (head == nullptr) {
    // libcurl could not copy the line; the list so far stays ours.
    ZEL_THROW(ExCode::OutOfMemory, "Could not build the request header list");
  }
  mOwnedList = head;
}

void ScopedCurlStringList::Append(const CleanString& line) {
  AppendText(line.c_str());
}

void ScopedCurlStringList::Append(const std::string& line) {
  AppendText(line.c_str());
}

curl_slist* ScopedCurlStringList::c_handle() const {
  // Fails for a list with no lines yet.
  ZEL_ASSERT(NULL != mOwnedList);
  return mOwnedList;
}

ScopedCurlHandle::ScopedCurlHandle() : mOwnedCurlHandle(curl_easy_init()) {}

ScopedCurlHandle::ScopedCurlHandle(void* handle) : mOwnedCurlHandle(handle) {
  ZEL_ASSERT(NULL != handle);
}

ScopedCurlHandle::~ScopedCurlHandle() {
  if (mOwnedCurlHandle != nullptr) {
    curl_easy_cleanup(static_cast<CURL*>(mOwnedCurlHandle));
  }
}

void* ScopedCurlHandle::c_handle() const {
  ZEL_ASSERT(NULL != mOwnedCurlHandle);
  return mOwnedCurlHandle;
}

void* ScopedCurlHandle::Relinquish() {
  ZEL_ASSERT(NULL != mOwnedCurlHandle);
  void* handle = mOwnedCurlHandle;
  // Cleared so that the destructor leaves the handle to its new owner.
  mOwnedCurlHandle = nullptr;
  ZEL_ASSERT(NULL != handle);
  return handle;
}

}  // namespace zel::http::detail
