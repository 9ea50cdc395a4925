#pragma once

// zel::WaitCounted: one wait on a condition variable while a count of those waiting on it says so, for a side that
// signals only when someone waits (a wake-up per item costs more than the item on a tree of tiny files). The count
// goes back down however the wait ends, an interruption included. The caller holds lock, which guards the count.

namespace zel {

template <class Condition, class Count, class Lock>
void WaitCounted(Condition& condition, Count& waiters, Lock& lock) {
  ++waiters;
  try {
    condition.wait(lock);
  } catch (...) {
    --waiters;
    throw;
  }
  --waiters;
}

}  // namespace zel
