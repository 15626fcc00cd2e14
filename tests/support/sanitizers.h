// Which sanitizer, if any, the test program was built with: a few expectations differ
// where the sanitizer's own runtime takes part (its fatal-signal handler, its allocator).
#pragma once

namespace vantrel_test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool AddressSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool AddressSanitized = true;
#else
inline constexpr bool AddressSanitized = false;
#endif
#else
inline constexpr bool AddressSanitized = false;
#endif

#if defined(__SANITIZE_THREAD__)
inline constexpr bool ThreadSanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool ThreadSanitized = true;
#else
inline constexpr bool ThreadSanitized = false;
#endif
#else
inline constexpr bool ThreadSanitized = false;
#endif

inline constexpr bool Sanitized = AddressSanitized || ThreadSanitized;

}  // namespace vantrel_test
