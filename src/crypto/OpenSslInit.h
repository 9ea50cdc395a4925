#pragma once

// zel::OpenSslInit: starts the OpenSSL library once per process before any digest, HMAC, cipher or TLS use.
//
// A process-wide holder (OpenSslInit.cpp) calls Initialize while static objects are constructed and Shutdown when
// they are destroyed at exit, so the library is up before main runs. Initialize is also called by the
// constructors that need the library (zel::HmacSha1, zel::Digest) and by the web layer before it starts libcurl;
// it creates the one instance at most once, whichever thread calls it first.
//
// Threads: Initialize may be called from any thread at any time (a flag test, then creation under a mutex).
// Shutdown is for process teardown only. Nothing here throws.

#include <boost/noncopyable.hpp>

namespace zel {

class OpenSslInit : private boost::noncopyable {
 public:
  // Creates the instance unless it exists.
  static void Initialize();
  // Process teardown: clears the flag and destroys the instance.
  static void Shutdown();

  static bool IsInitialized();
  // The one instance; null before Initialize and after Shutdown.
  static const OpenSslInit* GetInstance();

  // Start-up and release of the library; only Initialize and Shutdown create and destroy the instance.
  OpenSslInit();
  ~OpenSslInit();
};

}  // namespace zel
