/*
 * Turns a record key from the text a user writes into the 16 bytes of a record, and back. Encoding
 * clears the whole field first, then checks the text against its format, so a short key ends in
 * zero bytes and two equal keys have equal bytes. Decoding has no failure result: it shows
 * whatever bytes it is given. The format names are spelled in one switch, which the parser of
 * those names searches too, so the two directions cannot drift apart.
 */
#include "record_keys.h"

#include <fmt/format.h>

#include <cstring>

#include "index_format.h"
#include "text.h"

namespace vantrel_tool {
namespace {

// Gives -1 for a character that is no hex digit, so callers test for a negative value before they
// combine two digits.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Pairs of hex digits into bytes from out[0]; false on anything but hex digits.
bool HexBytes(std::string_view digits, unsigned char* out) {
    // A lone last digit would be skipped without an error, so callers make sure of an even count
    // first. They also bound the length, since nothing here knows the size of out. The pair "7f"
    // gives 7 * 16 + 15 = 127.
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        const int high = HexValue(digits[i]), low = HexValue(digits[i + 1]);
        if (high < 0 || low < 0) return false;
        out[i / 2] = static_cast<unsigned char>(high * 16 + low);
    }
    return true;
}

// Two lower-case digits per byte with the leading zero kept, so a key entered in capitals comes
// back in lower case.
std::string HexText(const unsigned char* bytes, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", bytes[i]);
    return out;
}

}  // namespace

const char* KeyFormatName(KeyFormat format) {
    switch (format) {
        case KeyFormat::None:
            return "";
        case KeyFormat::Text:
            return "text";
        case KeyFormat::U64:
            return "u64";
        case KeyFormat::Uuid:
            return "uuid";
        case KeyFormat::Hex:
            return "hex";
    }
    return "";
}

// None is not among the formats tried, so it cannot be chosen by name. On failure *format keeps
// its old value.
bool ParseKeyFormat(std::string_view name, KeyFormat* format) {
    for (const KeyFormat f : {KeyFormat::Text, KeyFormat::U64, KeyFormat::Uuid, KeyFormat::Hex}) {
        if (name == KeyFormatName(f)) {
            *format = f;
            return true;
        }
    }
    return false;
}

bool EncodeKey(KeyFormat format, std::string_view key, unsigned char* out, std::string* error) {
    std::memset(out, 0, KeyBytes);
    switch (format) {
        case KeyFormat::None:
            return true;
        case KeyFormat::Text:
            if (!IsUtf8(key)) {
                *error = "the key is not valid UTF-8";
                return false;
            }
            if (key.size() > KeyBytes) {
                *error = fmt::format("the key {} has {} bytes; text keys hold at most {}",
                                     Quoted(key), key.size(), KeyBytes);
                return false;
            }
            // A key of exactly 16 bytes fills the field and leaves no zero at its end, which is
            // why DecodeKey also stops at KeyBytes.
            std::memcpy(out, key.data(), key.size());
            return true;
        case KeyFormat::U64: {
            std::uint64_t value = 0;
            // The largest 64-bit value, 18446744073709551615, has 20 digits. A longer key is
            // refused even if its extra digits are leading zeros.
            bool ok = !key.empty() && key.size() <= 20;
            for (const char c : key) {
                if (c < '0' || c > '9') ok = false;
            }
            for (std::size_t i = 0; ok && i < key.size(); ++i) {
                const auto digit = static_cast<std::uint64_t>(key[i] - '0');
                // Tests for overflow before multiplying, as the product would wrap unnoticed. With
                // value 1844674407370955161 a next digit of 5 still fits, while 6 lowers the limit
                // to 1844674407370955160 and is refused.
                if (value > (~std::uint64_t{0} - digit) / 10) ok = false;
                value = value * 10 + digit;
            }
            if (!ok) {
                *error = fmt::format("the key {} is not a whole number from 0 to {}", Quoted(key),
                                     ~std::uint64_t{0});
                return false;
            }
            StoreU64(out, value);
            return true;
        }
        case KeyFormat::Uuid: {
            bool ok = key.size() == 36;
            for (std::size_t i = 0; ok && i < key.size(); ++i) {
                const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
                ok = dash ? key[i] == '-' : HexValue(key[i]) >= 0;
            }
            std::string digits;
            for (const char c : key) {
                if (c != '-') digits += c;
            }
            // The order matters: only a key of the right shape has exactly 32 digits, and a longer
            // one would make HexBytes write past the 16 bytes.
            if (!ok || !HexBytes(digits, out)) {
                *error = fmt::format(
                    "the key {} is not a UUID (8-4-4-4-12 hex digits, such as "
                    "123e4567-e89b-12d3-a456-426614174000)",
                    Quoted(key));
                return false;
            }
            return true;
        }
        case KeyFormat::Hex: {
            std::string_view digits = key;
            if (digits.substr(0, 2) == "0x" || digits.substr(0, 2) == "0X") digits.remove_prefix(2);
            // The length tests come before HexBytes for the same reason. A bare "0x" is empty by
            // now and fails as well.
            if (digits.empty() || digits.size() > 2 * KeyBytes || digits.size() % 2 != 0 ||
                !HexBytes(digits, out)) {
                *error = fmt::format("the key {} is not 2 to 32 hex digits, two for each byte",
                                     Quoted(key));
                // HexBytes may have stored the pairs before the bad one, so the field is cleared
                // again.
                std::memset(out, 0, KeyBytes);
                return false;
            }
            return true;
        }
    }
    return true;
}

std::string DecodeKey(KeyFormat format, const unsigned char* bytes) {
    switch (format) {
        case KeyFormat::None:
            return "";
        case KeyFormat::Text: {
            std::size_t n = 0;
            while (n < KeyBytes && bytes[n] != 0) ++n;
            return std::string(reinterpret_cast<const char*>(bytes), n);
        }
        case KeyFormat::U64:
            return fmt::format("{}", LoadU64(bytes));
        case KeyFormat::Uuid: {
            // The cuts count digits without dashes, two to a byte: 8, 12, 16 and 20 are bytes 4,
            // 6, 8 and 10.
            const std::string h = HexText(bytes, KeyBytes);
            return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" +
                   h.substr(16, 4) + "-" + h.substr(20);
        }
        case KeyFormat::Hex:
            return HexText(bytes, KeyBytes);
    }
    return "";
}

}  // namespace vantrel_tool
