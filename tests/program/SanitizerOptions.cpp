// The test binary's AddressSanitizer defaults (the environment's ASAN_OPTIONS still win key by key): Debian's log4cxx
// 1.0 deletes the rolling policy of its rolling file appender, the agent's built-in appender, through a pointer of
// another size, which the new-delete type check would report as the appender closes.

#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() {
  return "new_delete_type_mismatch=0";
}
#endif
