// Record keys: a producer's own identifier of each record, kept in the 16 bytes of a record
// that the library never reads. The key format says how text becomes those bytes and back.
#pragma once

#include <string>
#include <string_view>

namespace vantrel_tool {

inline constexpr std::size_t KeyBytes = 16;

enum class KeyFormat {
    None,  // no keys: the bytes stay zero
    Text,  // UTF-8: in the key table (key_table.h), or inline as older files hold it: up to
           // 16 bytes, zero-padded
    U64,   // a number 0 to 2^64 - 1, little-endian in bytes 0 to 7
    Uuid,  // 8-4-4-4-12 hex digits, the 16 bytes in the order written (RFC 4122)
    Hex,   // up to 32 hex digits, two per byte from byte 0, zero-padded
};

const char* KeyFormatName(KeyFormat format);  // "text", "u64", "uuid", "hex"; "" for None
// false for any other name.
bool ParseKeyFormat(std::string_view name, KeyFormat* format);

// Stores `key` in out[0..15]; false, with *error saying why, when it does not fit. Text is
// stored inline, as files without a key table hold it.
bool EncodeKey(KeyFormat format, std::string_view key, unsigned char* out, std::string* error);

// The key in out[0..15] as written in that format. Text keys end at their first zero byte;
// hex keys show all 32 digits, so that any 16 bytes read back exactly.
std::string DecodeKey(KeyFormat format, const unsigned char* bytes);

}  // namespace vantrel_tool
