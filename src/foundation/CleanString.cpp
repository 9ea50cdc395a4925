/*
 * Text reaches the private heap because room is reserved before the base string stores anything,
 * in the constructors and the converting assignments alike. Left, Mid and the stream's Text build
 * their results through those same constructors, so the pieces they return are held the same way.
 * Comparisons with plain strings work on a clean copy of the plain side.
 */
#include "foundation/CleanString.h"

#include <cstring>
#include <stdexcept>

namespace zel {

namespace {
constexpr WipingString::size_type kShortLimit = 16;
constexpr WipingString::size_type kDefaultReserve = 32;
}  // namespace

// In C++20 reserve never shrinks, so a larger block already held stays. A length of 5 reserves 32,
// because reserve(5) would leave the text in the object's own buffer; a length of 40 reserves 40.
void CleanString::ReserveFor(size_type length) {
  reserve(length > kShortLimit ? length : kDefaultReserve);
}

CleanString::CleanString() {
  ReserveFor(0);
}

CleanString::CleanString(size_type capacity) {
  ReserveFor(capacity);
}

CleanString::CleanString(size_type count, char character) {
  ReserveFor(count);
  append(count, character);
}

CleanString::CleanString(const char* data, size_type length) {
  ReserveFor(length);
  if (data != nullptr) {
    append(data, length);
  }
}

CleanString::CleanString(const char* text) {
  ReserveFor(0);
  if (text != nullptr) {
    append(text);
  }
}

// The base starts empty and is filled by assignment after the reserve; copy-constructing it would
// put a short text into the object's own buffer.
CleanString::CleanString(const CleanString& other) : WipingString() {
  ReserveFor(0);
  WipingString::operator=(static_cast<const WipingString&>(other));
}

CleanString::CleanString(const std::string& text) {
  ReserveFor(0);
  append(text.data(), text.size());
}

CleanString::CleanString(const WipingString& text) {
  ReserveFor(0);
  append(text.data(), text.size());
}

CleanString::~CleanString() = default;

// No reserve is needed here, since construction already gave this object a heap block.
CleanString& CleanString::operator=(const CleanString& other) {
  WipingString::operator=(static_cast<const WipingString&>(other));
  return *this;
}

CleanString& CleanString::operator=(const char* text) {
  ReserveFor(0);
  if (text == nullptr) {
    clear();
  } else {
    assign(text);
  }
  return *this;
}

CleanString& CleanString::operator=(const std::string& text) {
  ReserveFor(0);
  assign(text.data(), text.size());
  return *this;
}

CleanString& CleanString::operator=(const WipingString& text) {
  ReserveFor(0);
  if (&text != static_cast<const WipingString*>(this)) {
    assign(text.data(), text.size());
  }
  return *this;
}

CleanString& CleanString::operator+=(const char* text) {
  if (text != nullptr) {
    append(text);
  }
  return *this;
}

CleanString& CleanString::operator+=(const CleanString& other) {
  append(other.data(), other.size());
  return *this;
}

CleanString CleanString::Left(size_type count) const {
  return CleanString(data(), count < size() ? count : size());
}

CleanString CleanString::Mid(size_type position) const {
  // A position equal to the size passes and gives empty text; beyond it, size() - position would
  // wrap to a huge length.
  if (position > size()) {
    throw std::out_of_range("zel::CleanString::Mid: position past the end");
  }
  return CleanString(data() + position, size() - position);
}

bool CleanString::Contains(const char* text) const {
  return text == nullptr || find(text) != npos;
}

bool CleanString::Contains(const CleanString& text) const {
  return find(text.data(), 0, text.size()) != npos;
}

bool operator==(const CleanString& left, const char* right) {
  const CleanString plain(right);
  // Comparing sizes first keeps memcmp inside both texts. A left text containing a zero byte never
  // equals a C string, whose copy stops at its first zero.
  return left.size() == plain.size() && std::memcmp(left.data(), plain.data(), left.size()) == 0;
}

bool operator==(const CleanString& left, const std::string& right) {
  const CleanString plain(right.data(), right.size());
  return left.size() == plain.size() && std::memcmp(left.data(), plain.data(), left.size()) == 0;
}

bool operator==(const std::string& left, const CleanString& right) {
  return right == left;
}

namespace {
// libstdc++ starts an output string stream's buffer at 512 characters once it outgrows the initial string.
constexpr WipingString::size_type kStreamReserve = 512;
}  // namespace

WipingString CleanOStringStream::MakeBuffer() {
  WipingString buffer;
  buffer.reserve(kStreamReserve);
  return buffer;
}

// The temporary buffer is moved into the stream; a copy would take only its empty text and lose
// the reserved block.
CleanOStringStream::CleanOStringStream()
    : std::basic_ostringstream<char, std::char_traits<char>, CleanAllocator<char>>(MakeBuffer(), std::ios_base::out) {}

CleanString CleanOStringStream::Text() const {
  const std::string_view text = view();
  return CleanString(text.data(), text.size());
}

}  // namespace zel
