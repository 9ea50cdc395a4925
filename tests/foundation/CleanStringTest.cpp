/*
 * Checks that zel::CleanString and its allocators keep text in blocks of the private heap and
 * overwrite those blocks with 0x4B before giving them up. The tests ask the heap two things:
 * IsInUse says whether an address is a live block, and a release observer sees each block's bytes
 * as it is handed back. ReleaseRecorder wraps that observer, so it has to exist before the
 * releases of interest and until they are done. The same checks are then run on the bare
 * allocators, on a vector and on the output stream, while further tests cover comparison, slicing,
 * searching and map order.
 */
#include "foundation/CleanString.h"

#include "foundation/PrivateHeap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using zel::CleanString;
using zel::PrivateHeap::testing::IsInUse;

// True when the text lives in a private-heap block of its own, not inside the string object.
bool TextOnPrivateHeap(const CleanString& text) {
  // A std::string with the short-string optimisation keeps brief text inside the object itself, so
  // a data pointer within [object, object + sizeof) means the text has not left the object.
  const auto* object = reinterpret_cast<const char*>(&text);
  const char* data = text.data();
  const bool insideObject = data >= object && data < object + sizeof(text);
  return !insideObject && IsInUse(data);
}

// Records what the heap is given back while an instance lives: each block's address and whether every one of
// its bytes was 0x4B at that moment.
class ReleaseRecorder {
 public:
  // The list is static and still holds what an earlier recorder saw, so it is emptied before the
  // observer can add to it.
  ReleaseRecorder() {
    Records().clear();
    zel::PrivateHeap::testing::SetReleaseObserver(&Observe);
  }
  // Without this, blocks released after the recorder's life would still be added to the shared
  // list.
  ~ReleaseRecorder() { zel::PrivateHeap::testing::SetReleaseObserver(nullptr); }

  struct Record {
    const void* block;
    std::size_t size;
    bool wiped;
  };

  // The last record of the block; fails the test when there is none.
  Record Find(const void* block) const {
    // Searched from the newest record back, because the heap may hand out one address several
    // times and the latest release is the one a test has just caused.
    for (auto it = Records().rbegin(); it != Records().rend(); ++it) {
      if (it->block == block) {
        return *it;
      }
    }
    ADD_FAILURE() << "block was not released";
    return {block, 0, false};
  }

 private:
  // Runs with the heap locked: it must not touch the heap (std::vector uses the C heap).
  static void Observe(const void* block, std::size_t size) noexcept {
    const auto* bytes = static_cast<const unsigned char*>(block);
    bool wiped = true;
    for (std::size_t i = 0; i < size; ++i) {
      wiped = wiped && bytes[i] == 0x4B;
    }
    // The function is noexcept, so a failed allocation in this push_back ends the process instead
    // of unwinding through the locked heap.
    Records().push_back({block, size, wiped});
  }

  // The observer is a static function and gets no instance pointer, so the records must be static
  // too. Two recorders alive at once would therefore share one list, and the first to end would
  // switch off the observer for both.
  static std::vector<Record>& Records() {
    static std::vector<Record> records;
    return records;
  }
};

TEST(CleanStringTest, EveryConstructorPutsTheTextOnThePrivateHeapByTheReservationRule) {
  // The zero byte at index 1 shows whether the pointer-and-length constructor keeps all 4
  // characters; a C string read would stop after "a".
  const char withZero[] = {'a', '\0', 'b', 'c'};
  const std::list<char> listed = {'s', 'e', 'c', 'r', 'e', 't'};
  struct Row {
    const char* name;
    std::function<CleanString()> make;
    std::size_t reserved;  // at least
    std::string text;
  };
  // Expected capacities follow from a floor of 32: a request for 10 must still give 32, and 100
  // characters must give at least 100. For a request of 20 the row asks only for 20, as the check
  // is a lower bound. Null sources count as empty text, even with a length of 5.
  const std::vector<Row> rows = {
      {"default", [] { return CleanString(); }, 32, ""},
      {"capacity 10", [] { return CleanString(CleanString::size_type{10}); }, 32, ""},
      {"capacity 20", [] { return CleanString(CleanString::size_type{20}); }, 20, ""},
      {"count 100 x", [] { return CleanString(100, 'x'); }, 100, std::string(100, 'x')},
      {"count 6 backslash", [] { return CleanString(6, '\\'); }, 32, "\\\\\\\\\\\\"},
      {"pointer and length with a zero byte", [&] { return CleanString(withZero, 4); }, 32, std::string(withZero, 4)},
      {"null pointer and length", [] { return CleanString(nullptr, 5); }, 32, ""},
      {"C string", [] { return CleanString("pw"); }, 32, "pw"},
      {"empty C string", [] { return CleanString(""); }, 32, ""},
      {"null C string", [] { return CleanString(static_cast<const char*>(nullptr)); }, 32, ""},
      {"std::string", [] { return CleanString(std::string("token")); }, 32, "token"},
      {"wiping base string", [] { return CleanString(zel::WipingString("key")); }, 32, "key"},
      {"copy of a short text",
       [] {
         // Three characters would fit a short-string buffer, so a plain base copy could leave them
         // inside the new object; the copy has to reserve for itself.
         const CleanString original("abc");
         return CleanString(original);
       },
       32, "abc"},
      {"input iterator range", [&] { return CleanString(listed.begin(), listed.end()); }, 32, "secret"},
      {"pointer range",
       [] {
         const char* t = "abcdefghij";
         return CleanString(t, t + 10);
       },
       32, "abcdefghij"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CleanString made = row.make();
    EXPECT_TRUE(TextOnPrivateHeap(made));
    EXPECT_GE(made.capacity(), row.reserved);
    // Built from data and size, so that zero bytes take part in the comparison and a wrong length
    // shows up.
    EXPECT_EQ(std::string(made.data(), made.size()), row.text);
  }
}

TEST(CleanStringTest, EveryAssignmentKeepsTheTextOnThePrivateHeap) {
  // A base string that was shrunk is back in its short-string buffer; assignments must move it out again.
  const auto shrunk = [] {
    CleanString text;
    // The text is empty here, so shrinking lets the string drop its reserved block and go back to
    // the buffer inside the object.
    text.shrink_to_fit();
    return text;
  };
  struct Row {
    const char* name;
    std::function<void(CleanString&)> assign;
  };
  const std::vector<Row> rows = {
      {"C string", [](CleanString& s) { s = "hello"; }},
      {"std::string", [](CleanString& s) { s = std::string("hello"); }},
      {"wiping base string", [](CleanString& s) { s = zel::WipingString("hello"); }},
      {"clean string", [](CleanString& s) { s = CleanString("hello"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The elements of a braced list are const, so each target is a copy of one; the loop thus also
    // assigns to strings that came from the copy constructor.
    for (CleanString target : {CleanString(), CleanString(""), CleanString(static_cast<const char*>(nullptr))}) {
      row.assign(target);
      EXPECT_TRUE(TextOnPrivateHeap(target));
      EXPECT_EQ(target, "hello");
    }
    if (std::string(row.name) != "clean string") {  // copy assignment is the base's, as specified
      CleanString target = shrunk();
      row.assign(target);
      EXPECT_TRUE(TextOnPrivateHeap(target));
      EXPECT_EQ(target, "hello");
    }
  }
  CleanString emptied("abc");
  // Null is accepted by assignment and empties the string; the earlier "abc" must not remain.
  emptied = static_cast<const char*>(nullptr);
  EXPECT_TRUE(emptied.empty());
}

TEST(CleanStringTest, BlocksGivenUpByGrowthAndDestructionAreWipedWhole) {
  // Declared outside the inner block, so that it is still recording when the string is destroyed
  // at the end of that block.
  ReleaseRecorder recorder;
  const void* firstBlock = nullptr;
  const void* finalBlock = nullptr;
  std::size_t finalCapacity = 0;
  {
    CleanString secret("hunter2");
    firstBlock = secret.data();
    // 7 characters plus 100 make 107, and c_str() picks the append that takes a C string.
    secret += std::string(100, 'p').c_str();  // outgrows the first block
    // If the text had not moved, both pointers would name one block, and the growth and the
    // destruction could not be told apart.
    ASSERT_NE(secret.data(), firstBlock);
    finalBlock = secret.data();
    // Address and capacity have to be read now, since the string is gone when the records are
    // looked up.
    finalCapacity = secret.capacity();
  }
  const ReleaseRecorder::Record first = recorder.Find(firstBlock);
  EXPECT_TRUE(first.wiped);
  // 33 is the minimum reservation of 32 characters plus the terminator.
  EXPECT_GE(first.size, 33u);
  const ReleaseRecorder::Record last = recorder.Find(finalBlock);
  EXPECT_TRUE(last.wiped);
  EXPECT_EQ(last.size, finalCapacity + 1);  // the capacity and the terminator
}

TEST(CleanStringTest, ComparesWithPlainStringsOverTheWholeText) {
  struct Row {
    CleanString clean;
    std::string plain;
    bool equal;
  };
  // Prefix pairs appear in both directions, so a comparison that stops at the shorter length
  // fails. The rows with a zero byte pass a length of 3, as a bare literal would be read only up
  // to the zero; they differ in the last character, behind that zero.
  const std::vector<Row> rows = {
      {"abc", "abcdef", false},
      {"abcdef", "abc", false},
      {"abc", "abc", true},
      {"", "", true},
      {"abc", "", false},
      {CleanString("a\0b", 3), std::string("a\0b", 3), true},
      {CleanString("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.plain);
    EXPECT_EQ(row.clean == row.plain, row.equal);
    EXPECT_EQ(row.plain == row.clean, row.equal);
    EXPECT_EQ(row.clean != row.plain, !row.equal);
    // c_str() ends at the first zero byte: for the text a, zero, b the right side is just "a",
    // which is unequal to the 3-character clean text although the std::string compares equal.
    EXPECT_EQ(row.clean == row.plain.c_str(), row.equal && row.plain.find('\0') == std::string::npos);
  }
  // A null C string compares like empty text: equal to an empty CleanString, unequal to "x".
  EXPECT_TRUE(CleanString() == static_cast<const char*>(nullptr));
  EXPECT_FALSE(CleanString("x") == static_cast<const char*>(nullptr));
  EXPECT_TRUE(CleanString("abc") == CleanString("abc"));
  EXPECT_TRUE(CleanString("abc") < CleanString("abd"));
}

TEST(CleanStringTest, LeftMidContainsAndAppendWorkOnCleanText) {
  const CleanString text("abcdef");
  EXPECT_EQ(text.Left(2), "ab");
  // Left cuts its count down to the length, so 100 on 6 characters returns the whole text.
  EXPECT_EQ(text.Left(100), "abcdef");
  EXPECT_EQ(text.Left(0), "");
  EXPECT_EQ(text.Mid(2), "cdef");
  // A start equal to the length is still valid and yields empty text; only a start beyond it, 7
  // here, throws.
  EXPECT_EQ(text.Mid(6), "");
  EXPECT_THROW(text.Mid(7), std::out_of_range);
  // Results of two characters would fit inside the object, which makes them the sharpest check
  // that slices get a block too.
  EXPECT_TRUE(TextOnPrivateHeap(text.Left(2)));
  EXPECT_TRUE(TextOnPrivateHeap(text.Mid(4)));

  EXPECT_TRUE(text.Contains("cd"));
  EXPECT_TRUE(text.Contains(""));
  // Null is searched for as empty text, which is contained in every text, the empty one included.
  EXPECT_TRUE(text.Contains(static_cast<const char*>(nullptr)));
  EXPECT_FALSE(text.Contains("ca"));
  EXPECT_TRUE(text.Contains(CleanString("def")));
  EXPECT_FALSE(text.Contains(CleanString("defg")));
  EXPECT_TRUE(CleanString().Contains(CleanString()));

  CleanString appended("ab");
  // Appending null adds nothing.
  appended += static_cast<const char*>(nullptr);
  appended += CleanString("cd");
  appended += "ef";
  appended += 'g';
  EXPECT_EQ(appended, "abcdefg");
  EXPECT_TRUE(TextOnPrivateHeap(appended));
}

TEST(CleanStringTest, CleanStringsKeyOrderedMaps) {
  std::map<CleanString, int> byName;
  // Keys go in as b, a, c, so reading back "abc" shows that the map orders by text and not by
  // insertion.
  byName["b"] = 2;
  byName["a"] = 1;
  byName[CleanString("c")] = 3;
  std::string order;
  for (const auto& [name, value] : byName) {
    order += std::string(name.data(), name.size());
  }
  EXPECT_EQ(order, "abc");
}

template <typename Allocator>
class CleanAllocatorTest : public ::testing::Test {};

using WipingAllocators = ::testing::Types<zel::CleanAllocator<std::uint32_t>, zel::FastAllocator<std::uint32_t>>;
TYPED_TEST_SUITE(CleanAllocatorTest, WipingAllocators);

// Runs once for each allocator in the list. The size seen by the observer must be the bytes asked
// for, not a size rounded up by the heap.
TYPED_TEST(CleanAllocatorTest, FillsExactlyTheRequestedBytesOnAllocateAndBeforeDeallocate) {
  ReleaseRecorder recorder;
  TypeParam allocator;
  std::uint32_t* block = allocator.allocate(5);
  ASSERT_TRUE(IsInUse(block));
  for (int i = 0; i < 5; ++i) {
    // Four fill bytes read as one 32-bit number, which has the same value in either byte order.
    EXPECT_EQ(block[i], 0x4B4B4B4Bu) << i;
    // Overwrites the first fill, so that 0x4B found at release can only come from deallocate.
    block[i] = 0x01020304u;
  }
  allocator.deallocate(block, 5);
  // The pointer is used only as an address to look up; the memory behind it has already been given
  // back.
  const ReleaseRecorder::Record record = recorder.Find(block);
  EXPECT_EQ(record.size, 5 * sizeof(std::uint32_t));
  EXPECT_TRUE(record.wiped);

  std::uint32_t* empty = allocator.allocate(0);  // a valid block of the smallest size, nothing filled
  ASSERT_NE(empty, nullptr);
  allocator.deallocate(empty, 0);
  EXPECT_EQ(recorder.Find(empty).size, 0u);

  using Rebound = typename std::allocator_traits<TypeParam>::template rebind_alloc<char>;
  // Containers rebind an allocator to their own node or character types, and equality promises
  // that one instance may release what the other allocated.
  EXPECT_TRUE(Rebound(allocator) == Rebound());
  // About half of the size_t range times 4 bytes is roughly twice what size_t can hold, so the
  // request must be refused and not wrap to a smaller size.
  EXPECT_THROW(static_cast<void>(allocator.allocate(std::numeric_limits<std::size_t>::max() / 2)), std::bad_alloc);
}

TEST(CleanStringTest, VectorsOnTheFastAllocatorKeepTheirElementArrayOnThePrivateHeap) {
  // The allocator covers the vector's array only; the characters of the 40-letter string belong to
  // std::string's own allocator.
  std::vector<std::string, zel::FastAllocator<std::string>> names = {"one", "two"};
  names.push_back(std::string(40, 'x'));
  EXPECT_TRUE(IsInUse(names.data()));
  EXPECT_EQ(names[2], std::string(40, 'x'));
}

TEST(CleanStringTest, TheWipingStreamKeepsEvenShortTextOnThePrivateHeap) {
  zel::CleanOStringStream out;
  out << "pw" << 42;
  // view() looks straight into the stream's buffer without a copy, so the address tested is where
  // the stream holds its 4 characters.
  EXPECT_TRUE(IsInUse(out.view().data()));
  const CleanString text = out.Text();
  EXPECT_EQ(text, "pw42");
  EXPECT_TRUE(TextOnPrivateHeap(text));

  ReleaseRecorder recorder;
  // Taken before the long write, because the address is needed to find the old buffer's record
  // once the stream has moved on.
  const void* firstBuffer = out.view().data();
  const std::string longText(2000, 'k');
  out << longText;
  EXPECT_NE(out.view().data(), firstBuffer);
  EXPECT_TRUE(recorder.Find(firstBuffer).wiped);
  EXPECT_EQ(out.Text(), "pw42" + longText);
}

}  // namespace
