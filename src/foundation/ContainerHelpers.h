#pragma once

namespace zel {

// Whether an associative container holds the key.
template <typename Container, typename Key>
bool HasKey(const Container& container, const Key& key) {
  return container.find(key) != container.end();
}

}  // namespace zel
