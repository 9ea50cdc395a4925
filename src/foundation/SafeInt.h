/*
 * Wraps one integer and sends each change of its value through a check chosen by the kind of
 * operation. Conversions go through Convert, sums, differences and products through the compiler's
 * overflow builtins, and quotients and remainders through 128-bit arithmetic and FromWide. The
 * binary operators are built on the compound ones, so the rules live in one place. Failures go to
 * the policy type E, while the free functions at the end use the same builtins but report by
 * return value.
 */
#pragma once

// Overflow-checked integers for sizes, positions and lengths.
//
// SafeInt<T, E> holds a T and checks every conversion and operation: the mathematically exact result must fit
// the target type, or E::SafeIntOnOverflow() is called; a division or remainder by zero calls
// E::SafeIntOnDivZero(). Both policy operations must not return. With the default policy they throw
// zel::Exception 9004 "Integer overflow" and 9003 "Divide by zero". Narrowing conversions and a negative value
// into an unsigned type count as overflow.
//
// SafeAdd / SafeSubtract / SafeMultiply answer false instead of throwing (result unchanged then).

#include <compare>
#include <concepts>
#include <cstdint>
#include <limits>
#include <ostream>
#include <type_traits>
#include <utility>

// A replacement policy must leave by throwing or ending the program: the operators store their
// result right after the call, so a handler that returned would let a wrapped value in.
struct ZelSafeIntErrorHandler {
  [[noreturn]] static void SafeIntOnOverflow();
  [[noreturn]] static void SafeIntOnDivZero();
};

namespace zel::safeint_detail {

// bool is kept out, so a truth value cannot slip into checked arithmetic as 0 or 1.
template <typename T>
concept Integer = std::integral<T> && !std::same_as<std::remove_cv_t<T>, bool>;

template <Integer To, Integer From>
constexpr bool Fits(From value) {
  // Compares by mathematical value: -1 does not fit an unsigned type, and 300 does not fit 8 bits.
  return std::in_range<To>(value);
}

}  // namespace zel::safeint_detail

template <zel::safeint_detail::Integer T, typename E = ZelSafeIntErrorHandler>
class SafeInt {
 public:
  using ValueType = T;

  constexpr SafeInt() : mValue(0) {}

  template <zel::safeint_detail::Integer U>
  constexpr SafeInt(U value) : mValue(Convert<T>(value)) {}  // NOLINT: implicit, like the integer it stands for

  // A value that does not fit is reported to this type's policy E, not to the source's policy F.
  template <zel::safeint_detail::Integer U, typename F>
  constexpr SafeInt(SafeInt<U, F> other) : mValue(Convert<T>(other.Ref())) {}  // NOLINT

  template <zel::safeint_detail::Integer U>
  constexpr SafeInt& operator=(U value) {
    mValue = Convert<T>(value);
    return *this;
  }

  // Checked conversion to any integer type.
  template <zel::safeint_detail::Integer U>
  constexpr operator U() const {  // NOLINT
    return Convert<U>(mValue);
  }

  // The plain value, for handing to code outside the checks; arithmetic done on it directly
  // follows the built-in rules.
  constexpr const T& Ref() const { return mValue; }

  template <zel::safeint_detail::Integer U>
  constexpr SafeInt& operator+=(U rhs) {
    // The builtin works out the exact result across mixed types and signs, then tells whether it
    // fits T: an unsigned 10 plus -4 gives 6. The local keeps mValue untouched when the policy
    // throws.
    T result;
    if (__builtin_add_overflow(mValue, rhs, &result)) {
      E::SafeIntOnOverflow();
    }
    mValue = result;
    return *this;
  }
  template <zel::safeint_detail::Integer U>
  constexpr SafeInt& operator-=(U rhs) {
    // For an unsigned T, 3 - 5 is reported as overflow rather than wrapping to a huge value.
    T result;
    if (__builtin_sub_overflow(mValue, rhs, &result)) {
      E::SafeIntOnOverflow();
    }
    mValue = result;
    return *this;
  }
  template <zel::safeint_detail::Integer U>
  constexpr SafeInt& operator*=(U rhs) {
    T result;
    if (__builtin_mul_overflow(mValue, rhs, &result)) {
      E::SafeIntOnOverflow();
    }
    mValue = result;
    return *this;
  }
  template <zel::safeint_detail::Integer U>
  constexpr SafeInt& operator/=(U rhs) {
    if (rhs == 0) {
      E::SafeIntOnDivZero();
    }
    // 128 bits hold any 64-bit operand of either sign, so the division itself cannot overflow. The
    // lowest int64_t divided by -1 gives 2^63, which FromWide then rejects; an unsigned 10 divided
    // by -2 gives -5 and is rejected too.
    mValue = FromWide(static_cast<__int128>(mValue) / static_cast<__int128>(rhs));
    return *this;
  }
  template <zel::safeint_detail::Integer U>
  constexpr SafeInt& operator%=(U rhs) {
    if (rhs == 0) {
      E::SafeIntOnDivZero();
    }
    // The remainder takes the sign of the dividend: -7 % 3 is -1. Widening also makes the lowest
    // int64_t % -1 a plain 0, where the 64-bit operation would be undefined.
    mValue = FromWide(static_cast<__int128>(mValue) % static_cast<__int128>(rhs));
    return *this;
  }

  // The overloads taking another SafeInt unwrap it, so the left side's type and policy decide
  // whether the result is accepted.
  template <zel::safeint_detail::Integer U, typename F>
  constexpr SafeInt& operator+=(SafeInt<U, F> rhs) {
    return *this += rhs.Ref();
  }
  template <zel::safeint_detail::Integer U, typename F>
  constexpr SafeInt& operator-=(SafeInt<U, F> rhs) {
    return *this -= rhs.Ref();
  }
  template <zel::safeint_detail::Integer U, typename F>
  constexpr SafeInt& operator*=(SafeInt<U, F> rhs) {
    return *this *= rhs.Ref();
  }
  template <zel::safeint_detail::Integer U, typename F>
  constexpr SafeInt& operator/=(SafeInt<U, F> rhs) {
    return *this /= rhs.Ref();
  }
  template <zel::safeint_detail::Integer U, typename F>
  constexpr SafeInt& operator%=(SafeInt<U, F> rhs) {
    return *this %= rhs.Ref();
  }

  constexpr SafeInt& operator++() { return *this += 1; }
  constexpr SafeInt& operator--() { return *this -= 1; }
  constexpr SafeInt operator++(int) {
    // If the step throws at the limit of T, the object still holds its old value.
    SafeInt before = *this;
    *this += 1;
    return before;
  }
  constexpr SafeInt operator--(int) {
    SafeInt before = *this;
    *this -= 1;
    return before;
  }
  // Computed as 0 minus the value, so for an unsigned T only 0 can be negated, and for int8_t
  // negating -128 is an overflow because 128 does not fit.
  constexpr SafeInt operator-() const { return SafeInt(0) -= mValue; }

 private:
  template <zel::safeint_detail::Integer To, zel::safeint_detail::Integer From>
  static constexpr To Convert(From value) {
    if (!zel::safeint_detail::Fits<To>(value)) {
      E::SafeIntOnOverflow();
    }
    // Reached only when the value fits, so the cast changes nothing.
    return static_cast<To>(value);
  }
  static constexpr T FromWide(__int128 value) {
    if (value < static_cast<__int128>(std::numeric_limits<T>::min()) ||
        value > static_cast<__int128>(std::numeric_limits<T>::max())) {
      E::SafeIntOnOverflow();
    }
    return static_cast<T>(value);
  }

  T mValue;
};

// Binary operators: the result has the SafeInt's type (the left one when both are SafeInts), and must fit it.
#define ZEL_SAFEINT_BINARY_(op)                                                                     \
  template <zel::safeint_detail::Integer T, typename E, zel::safeint_detail::Integer U>             \
  constexpr SafeInt<T, E> operator op(SafeInt<T, E> lhs, U rhs) {                                   \
    return lhs op## = rhs;                                                                          \
  }                                                                                                 \
  template <zel::safeint_detail::Integer T, typename E, zel::safeint_detail::Integer U>             \
  constexpr SafeInt<T, E> operator op(U lhs, SafeInt<T, E> rhs) {                                   \
    SafeInt<T, E> result(lhs);                                                                      \
    return result op## = rhs.Ref();                                                                 \
  }                                                                                                 \
  template <zel::safeint_detail::Integer T, typename E, zel::safeint_detail::Integer U, typename F> \
  constexpr SafeInt<T, E> operator op(SafeInt<T, E> lhs, SafeInt<U, F> rhs) {                       \
    return lhs op## = rhs.Ref();                                                                    \
  }

// A plain left operand is converted to T before the operation, so order can matter: with an
// unsigned 64-bit SafeInt of 5, adding -1 on the right gives 4, but -1 on the left overflows at
// the conversion.
ZEL_SAFEINT_BINARY_(+)
ZEL_SAFEINT_BINARY_(-)
ZEL_SAFEINT_BINARY_(*)
ZEL_SAFEINT_BINARY_(/)
ZEL_SAFEINT_BINARY_(%)
#undef ZEL_SAFEINT_BINARY_

// Comparisons are exact across signedness (no usual arithmetic conversions).
template <zel::safeint_detail::Integer T, typename E, zel::safeint_detail::Integer U>
constexpr bool operator==(SafeInt<T, E> lhs, U rhs) {
  // A SafeInt holding -1 is not equal to the largest unsigned value, which the built-in == would
  // say for equal widths. C++20 derives != and the swapped operand order from this.
  return std::cmp_equal(lhs.Ref(), rhs);
}
template <zel::safeint_detail::Integer T, typename E, zel::safeint_detail::Integer U, typename F>
constexpr bool operator==(SafeInt<T, E> lhs, SafeInt<U, F> rhs) {
  return std::cmp_equal(lhs.Ref(), rhs.Ref());
}
template <zel::safeint_detail::Integer T, typename E, zel::safeint_detail::Integer U>
constexpr std::strong_ordering operator<=>(SafeInt<T, E> lhs, U rhs) {
  // The four relational operators, in either operand order, are derived from this one result.
  return std::cmp_less(lhs.Ref(), rhs)    ? std::strong_ordering::less
         : std::cmp_equal(lhs.Ref(), rhs) ? std::strong_ordering::equal
                                          : std::strong_ordering::greater;
}
template <zel::safeint_detail::Integer T, typename E, zel::safeint_detail::Integer U, typename F>
constexpr std::strong_ordering operator<=>(SafeInt<T, E> lhs, SafeInt<U, F> rhs) {
  return lhs <=> rhs.Ref();
}

template <zel::safeint_detail::Integer T, typename E>
std::ostream& operator<<(std::ostream& out, SafeInt<T, E> value) {
  // One-byte integers are character types to a stream: without the cast, 65 would print as the
  // letter A.
  if constexpr (sizeof(T) == 1) {
    return out << static_cast<int>(value.Ref());
  } else {
    return out << value.Ref();
  }
}

// a + b into result when the exact sum fits the result's type; false (result unchanged) otherwise.
template <zel::safeint_detail::Integer A, zel::safeint_detail::Integer B, zel::safeint_detail::Integer R>
constexpr bool SafeAdd(A a, B b, R& result) {
  // The builtin stores the wrapped value even when it fails: 200 + 100 into 8 bits leaves 44 here,
  // which must not reach result.
  R sum;
  if (__builtin_add_overflow(a, b, &sum)) {
    return false;
  }
  result = sum;
  return true;
}

// The result's type decides, not the operands': 3 - 5 fails into an unsigned result but gives -2
// into an int.
template <zel::safeint_detail::Integer A, zel::safeint_detail::Integer B, zel::safeint_detail::Integer R>
constexpr bool SafeSubtract(A a, B b, R& result) {
  R difference;
  if (__builtin_sub_overflow(a, b, &difference)) {
    return false;
  }
  result = difference;
  return true;
}

// Two 32-bit factors of 65536 give 2^32, which fails into a 32-bit result and succeeds into a
// 64-bit one.
template <zel::safeint_detail::Integer A, zel::safeint_detail::Integer B, zel::safeint_detail::Integer R>
constexpr bool SafeMultiply(A a, B b, R& result) {
  R product;
  if (__builtin_mul_overflow(a, b, &product)) {
    return false;
  }
  result = product;
  return true;
}
