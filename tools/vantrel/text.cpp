/*
 * Turns raw bytes and numbers into text for terminals, messages and library calls. One strict
 * UTF-8 decoder underlies validation, code points, escaping, cutting and the UTF-16 conversion, so
 * they agree on what is malformed. Its callers differ in how they take a failure: some give up,
 * others step over one byte and go on. The number formatters further down do not use the decoder,
 * and nothing here keeps state between calls.
 */
#include "text.h"

#include <fmt/format.h>

namespace vantrel_tool {
namespace {

// Decodes one UTF-8 sequence at text[i]; false for a malformed, overlong or surrogate one.
bool DecodeUtf8(std::string_view text, std::size_t& i, std::uint32_t* code) {
    // Plain char may be signed, and a byte such as 0xE2 would then compare as negative.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length;
    std::uint32_t c;
    if (lead < 0x80) {
        *code = lead;
        ++i;
        return true;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        // The range starts at 0xC2 because 0xC0 and 0xC1 could only begin overlong forms of ASCII.
        length = 2;
        c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        c = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        c = lead & 0x07;
    } else {
        return false;
    }
    // A sequence cut off by the end of the text is malformed, and this test keeps the reads below
    // in bounds.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return false;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        c = (c << 6) | (byte(i + k) & 0x3F);
    }
    const std::uint32_t smallest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    // The lead byte alone does not rule these out: E0 80 80 gives 0, below 0x800, and ED A0 80
    // gives the surrogate 0xD800.
    if (c < smallest || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    *code = c;
    // The position moves only on success, so after a failure the caller still stands on the
    // offending byte.
    i += length;
    return true;
}

}  // namespace

bool StartsAsUtf16(std::string_view text) {
    // substr stops at the end of the text, so an empty or one-byte text simply compares unequal.
    return text.substr(0, 2) == "\xFF\xFE" || text.substr(0, 2) == "\xFE\xFF";
}

bool IsUtf8(std::string_view text) {
    std::size_t i = 0;
    std::uint32_t c;
    while (i < text.size()) {
        if (!DecodeUtf8(text, i, &c)) return false;
    }
    return true;
}

std::u32string CodePoints(std::string_view text) {
    std::u32string out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::uint32_t c;
        if (!DecodeUtf8(text, i, &c)) {
            c = 0xFFFD;
            // Without this step the loop would never end. A trailing E2 82 yields two U+FFFD, one
            // for each byte.
            ++i;
        }
        out.push_back(c);
    }
    return out;
}

std::string Printable(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        std::uint32_t c;
        const bool decoded = DecodeUtf8(text, i, &c);
        // Controls from U+0080 to U+009F are well-formed UTF-8, so they need their own test;
        // U+009B comes out as \xC2\x9B.
        if (decoded && c >= 0x20 && c != 0x7F && !(c >= 0x80 && c <= 0x9F)) {
            out.append(text.substr(start, i - start));
            continue;
        }
        // A decoded control has already moved i past all its bytes; a malformed one is escaped a
        // byte at a time.
        if (!decoded) i = start + 1;
        for (std::size_t k = start; k < i; ++k) {
            out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[k]));
        }
    }
    return out;
}

std::size_t DisplayWidth(std::string_view text) {
    std::size_t width = 0;
    for (const char32_t c : CodePoints(text)) {
        if ((c >= 0x300 && c <= 0x36F) || c == 0x200B) continue;
        const bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
                          (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
                          (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
                          (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1FAFF) ||
                          (c >= 0x20000 && c <= 0x3FFFD);
        width += wide ? 2 : 1;
    }
    return width;
}

bool ToLibraryPath(std::string_view utf8, LibraryPath* out) {
    out->clear();
    std::size_t i = 0;
    while (i < utf8.size()) {
        std::uint32_t c;
        // On failure the output keeps what was converted before the bad byte, so use it only after
        // true.
        if (!DecodeUtf8(utf8, i, &c)) return false;
        if (c >= 0x10000) {
            // Splits into a surrogate pair: U+1F600 leaves 0xF600, whose high bits 0x3D give D83D
            // and low bits 0x200 give DE00.
            c -= 0x10000;
            out->push_back(static_cast<Vantrel_PathUnit>(0xD800 + (c >> 10)));
            out->push_back(static_cast<Vantrel_PathUnit>(0xDC00 + (c & 0x3FF)));
        } else {
            out->push_back(static_cast<Vantrel_PathUnit>(c));
        }
    }
    return true;
}

std::string Quoted(std::string_view text) {
    constexpr std::size_t MostShown = 40;  // code points: a whole line may be the value
    std::size_t i = 0, shown = 0;
    std::uint32_t c;
    while (i < text.size() && shown < MostShown) {
        if (!DecodeUtf8(text, i, &c)) ++i;
        ++shown;
    }
    // Appended piece by piece: GCC 12 at -O3 sees "'" + string as a -Wrestrict overlap.
    std::string out = "'";
    // The cut is made before escaping, so no \xNN is split, though the shown text may then exceed
    // 40 characters.
    out += Printable(text.substr(0, i));
    out += i < text.size() ? "...'" : "'";
    return out;
}

std::string ShellWord(std::string_view text) {
    // Empty text is never plain: without quotes it would vanish from a command line.
    bool plain = !text.empty();
    for (const char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (!(u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-' || c == '/' || c == '\\' ||
              c == ':' || c == '+' || c == ',' || c == '=' || c == '@')) {
            plain = false;
        }
    }
    if (plain) return std::string(text);
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string Grouped(std::uint64_t value) {
    const std::string digits = fmt::format("{}", value);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // Counts the digits still to come: 1234567 gets commas with 6 and 3 left. Testing i keeps
        // 123456 from starting with one.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::string Counted(std::uint64_t count, std::string_view one, std::string_view many) {
    return fmt::format("{} {}", Grouped(count), count == 1 ? one : many);
}

std::string PerSecond(double perSecond) {
    if (perSecond >= 1e9) return fmt::format("{:.2f} G", perSecond / 1e9);
    if (perSecond >= 1e6) return fmt::format("{:.1f} M", perSecond / 1e6);
    if (perSecond >= 1e3) return fmt::format("{:.0f} k", perSecond / 1e3);
    return fmt::format("{:.0f}", perSecond);
}

std::string Seconds(double seconds) {
    if (seconds < 1e-3) return fmt::format("{:.1f} us", seconds * 1e6);
    if (seconds < 0.1) return fmt::format("{:.2f} ms", seconds * 1e3);
    if (seconds < 10) return fmt::format("{:.2f} s", seconds);
    return fmt::format("{:.1f} s", seconds);
}

std::string Bar(double fraction, int width, bool unicode) {
    fraction = fraction < 0 ? 0 : fraction > 1 ? 1 : fraction;
    if (!unicode) {
        const int cells = static_cast<int>(fraction * width + 0.5);
        // A small fraction still gets one cell: 0.01 of 20 rounds to 0 and is raised to 1.
        return std::string(static_cast<std::size_t>(cells > 0 || fraction == 0 ? cells : 1), '#');
    }
    static const char* const Eighths[] = {"",       "\u258F", "\u258E", "\u258D",
                                          "\u258C", "\u258B", "\u258A", "\u2589"};
    // Works in eighths: 0.33 of 10 cells is 26 eighths, drawn as three full blocks and a quarter
    // block.
    int eighths = static_cast<int>(fraction * width * 8 + 0.5);
    if (eighths == 0 && fraction > 0) eighths = 1;
    std::string out;
    for (int i = 0; i < eighths / 8; ++i) out += "\u2588";
    return out + Eighths[eighths % 8];
}

std::string Hms(double seconds) {
    // Rounding before the split carries over properly: 59.6 gives 1:00, not 0:60.
    const auto total = static_cast<std::uint64_t>(seconds + 0.5);
    const std::uint64_t h = total / 3600, m = total / 60 % 60, s = total % 60;
    return h > 0 ? fmt::format("{}:{:02}:{:02}", h, m, s) : fmt::format("{}:{:02}", m, s);
}

}  // namespace vantrel_tool
