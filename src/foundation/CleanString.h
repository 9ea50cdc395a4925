#pragma once

// Clean text: strings and a text stream whose characters live only in private-heap blocks that are filled with
// 0x4B when handed out and wiped with 0x4B before they go back (zel::CleanAllocator). Used for passwords, keys,
// tokens and the JSON texts that carry them.
//
// zel::CleanString keeps its text out of the string object itself: every constructor reserves room on the private
// heap before it stores any text (a length over 16 is reserved as asked, anything else as 32), so the text never
// sits in the short-string buffer, which no allocator sees and nothing wipes. Growing moves the text to a larger
// block and the block given up is wiped. All members of the base string are available; those that make new
// strings of the base type (substr and the like) and shrink_to_fit are not clean in this sense.
//
// Not synchronised: like a standard string, a clean string belongs to one thread at a time. Errors are the
// standard library's (std::length_error, std::out_of_range, std::bad_alloc).

#include "foundation/CleanAllocator.h"

#include <cstddef>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

namespace zel {

// The standard string over the wiping allocator; the base of zel::CleanString.
using WipingString = std::basic_string<char, std::char_traits<char>, CleanAllocator<char>>;

class CleanString : public virtual WipingString {
 public:
  // Reserves 32.
  CleanString();
  // Reserves capacity (32 when capacity is 16 or less); empty text.
  explicit CleanString(size_type capacity);
  // count copies of character; reserves by count.
  CleanString(size_type count, char character);
  // The length bytes at data, zero bytes included; reserves by length. A null data pointer gives empty text.
  CleanString(const char* data, size_type length);
  // The zero-terminated text; a null pointer gives empty text. Reserves 32 first.
  CleanString(const char* text);  // NOLINT(google-explicit-constructor)
  CleanString(const CleanString& other);
  CleanString(const std::string& text);   // NOLINT(google-explicit-constructor)
  CleanString(const WipingString& text);  // NOLINT(google-explicit-constructor)

  // The characters of the range, appended one by one so that no temporary string holds them.
  template <typename InputIterator>
  requires std::is_convertible_v<typename std::iterator_traits<InputIterator>::iterator_category,
                                 std::input_iterator_tag>
  CleanString(InputIterator first, InputIterator last) {
    ReserveFor(0);
    if constexpr (std::is_convertible_v<typename std::iterator_traits<InputIterator>::iterator_category,
                                        std::forward_iterator_tag>) {
      reserve(static_cast<size_type>(std::distance(first, last)));
    }
    for (; first != last; ++first) {
      push_back(*first);
    }
  }

  ~CleanString();

  // Copies the text; the block already held is kept when it is large enough. There is deliberately no move:
  // a moved-from base string is left with its short-string buffer, which later text would land in.
  CleanString& operator=(const CleanString& other);
  // Reserve 32 (when less is held), then copy; a null text empties.
  CleanString& operator=(const char* text);
  CleanString& operator=(const std::string& text);
  CleanString& operator=(const WipingString& text);

  using WipingString::operator+=;
  // A null text appends nothing.
  CleanString& operator+=(const char* text);
  CleanString& operator+=(const CleanString& other);

  // The first count characters (all of them when the text is shorter).
  CleanString Left(size_type count) const;
  // The characters from position to the end; std::out_of_range when position is past the end.
  CleanString Mid(size_type position) const;

  // True when text occurs anywhere; empty (or null) text always occurs.
  bool Contains(const char* text) const;
  bool Contains(const CleanString& text) const;

 private:
  // The reservation rule: a length over 16 as asked, anything else 32.
  void ReserveFor(size_type length);
};

// Byte-for-byte comparison of the whole texts; the plain operand is first copied into a clean string. A null C
// string compares as empty text. (C++ rewrites the reversed and != forms from these.)
bool operator==(const CleanString& left, const char* right);
bool operator==(const CleanString& left, const std::string& right);
bool operator==(const std::string& left, const CleanString& right);

// The wiping text stream: an output string stream whose buffer is always a private-heap block over
// zel::CleanAllocator (it starts with 512 bytes reserved, so even a short text never sits inside the stream
// object). Read the result with Text(); the base's str() makes a base string that may hold short text in
// itself. Belongs to one thread at a time.
class CleanOStringStream : public std::basic_ostringstream<char, std::char_traits<char>, CleanAllocator<char>> {
 public:
  CleanOStringStream();

  // A clean string holding what was written so far.
  CleanString Text() const;

 private:
  static WipingString MakeBuffer();
};

}  // namespace zel
