/*
 * Turns JSON text into a tree of Json values by recursive descent, and gives checked access to
 * that tree. ParseJson runs a Parser over the text; its methods share one read position that only
 * moves forward, and an error anywhere leaves through a private exception that ParseJson turns
 * into false and a message. Numbers stay as text in the tree until a caller asks for one. The
 * accessors throw on a wrong kind or a missing item, while Find returns nullptr, which suits
 * optional members.
 */
#include "json_value.h"

#include <stdexcept>

namespace vantrel_tool {
namespace {

// Thrown by Parser::Fail and caught in ParseJson, so it does not leave this file. It is kept apart
// from the std::runtime_error that the accessors throw.
struct ParseError {
    std::string why;
};

// A nesting bound, so that a hostile file cannot exhaust the stack.
constexpr int MaxDepth = 64;

// Holds a reference to the text, not a copy, so the text must outlive the parser. Each object
// parses one document, as the position is never set back.
class Parser {
  public:
    explicit Parser(const std::string& text) : s_(text) {}

    // The value must be followed by nothing but blanks: "1 2" stops with the position on the 2 and
    // fails with "text after the value at byte 2".
    Json Document() {
        Json value = Value(0);
        Blank();
        if (i_ != s_.size()) Fail("text after the value");
        return value;
    }

  private:
    [[noreturn]] void Fail(const std::string& why) {
        throw ParseError{why + " at byte " + std::to_string(i_)};
    }
    void Blank() {
        while (i_ < s_.size() &&
               (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) {
            ++i_;
        }
    }
    // Skips blanks first, and they stay skipped even when the character is not there, so callers
    // can try one character after another.
    bool Take(char c) {
        Blank();
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    void Expect(char c) {
        if (!Take(c)) Fail(std::string("expected ") + c);
    }
    // Matches at the current position without looking at what follows. In "nullx" the word is
    // taken, and the x then fails in whichever caller expects a comma, a bracket or the end.
    bool Word(const char* word) {
        const std::string w(word);
        if (s_.compare(i_, w.size(), w) != 0) return false;
        i_ += w.size();
        return true;
    }

    Json Value(int depth) {
        // The outermost value has depth 0, so 65 levels are accepted and the 66th fails. The test
        // comes before any recursion, which keeps the stack bounded.
        if (depth > MaxDepth) Fail("nested too deeply");
        Blank();
        Json v;
        if (i_ >= s_.size()) Fail("unexpected end");
        const char c = s_[i_];
        if (c == '{') {
            ++i_;
            v.kind = Json::Kind::Object;
            // The empty object is settled here, so after a comma the loop insists on another key
            // and {"a":1,} fails with "expected a string".
            if (Take('}')) return v;
            do {
                Blank();
                const std::string key = String();
                Expect(':');
                // When a key appears twice, the later value replaces the earlier one.
                v.members[key] = Value(depth + 1);
            } while (Take(','));
            Expect('}');
        } else if (c == '[') {
            ++i_;
            v.kind = Json::Kind::Array;
            if (Take(']')) return v;
            // As with objects, a comma must be followed by a value: in [1,] the closing bracket
            // reaches Value and is an unexpected character.
            do v.items.push_back(Value(depth + 1));
            while (Take(','));
            Expect(']');
        } else if (c == '"') {
            v.kind = Json::Kind::String;
            v.text = String();
        } else if (Word("true")) {
            v.kind = Json::Kind::Bool;
            v.boolean = true;
        } else if (Word("false")) {
            // The boolean field is already false by default, just as the kind is already Null for
            // the next branch.
            v.kind = Json::Kind::Bool;
        } else if (Word("null")) {
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            v.kind = Json::Kind::Number;
            const std::size_t start = i_++;
            while (i_ < s_.size() &&
                   std::string("0123456789.eE+-").find(s_[i_]) != std::string::npos) {
                ++i_;
            }
            // Kept as written, so a large 64-bit integer loses no digits by passing through a
            // double.
            v.text = s_.substr(start, i_ - start);
        } else {
            Fail("unexpected character");
        }
        return v;
    }

    unsigned Hex4() {
        if (i_ + 4 > s_.size()) Fail("unfinished escape");
        unsigned code = 0;
        for (int k = 0; k < 4; ++k) {
            const char h = s_[i_++];
            code <<= 4;
            if (h >= '0' && h <= '9') {
                code |= static_cast<unsigned>(h - '0');
            } else if (h >= 'a' && h <= 'f') {
                code |= static_cast<unsigned>(h - 'a' + 10);
            } else if (h >= 'A' && h <= 'F') {
                code |= static_cast<unsigned>(h - 'A' + 10);
            } else {
                Fail("bad \\u escape");
            }
        }
        return code;
    }

    // Writes the code point in 1 to 4 bytes, 6 bits in each byte after the first. 0xE9 takes two:
    // 0xC0 | 3 = C3 and 0x80 | 0x29 = A9. Surrogates must be combined or refused before this call.
    static void AppendUtf8(std::string& out, unsigned code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    // Does not skip blanks, so the caller must have the position on the opening quote. Bytes
    // outside escapes are copied unchanged, which keeps UTF-8 text as it is.
    std::string String() {
        if (i_ >= s_.size() || s_[i_] != '"') Fail("expected a string");
        ++i_;
        std::string out;
        while (i_ < s_.size() && s_[i_] != '"') {
            char c = s_[i_++];
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i_ >= s_.size()) Fail("unfinished escape");
            c = s_[i_++];
            switch (c) {
                case 'n':
                    out += '\n';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'u': {
                    unsigned code = Hex4();
                    // Writers that escape everything beyond ASCII give a pair of surrogates.
                    if (code >= 0xD800 && code <= 0xDBFF && s_.compare(i_, 2, "\\u") == 0) {
                        i_ += 2;
                        const unsigned low = Hex4();
                        if (low < 0xDC00 || low > 0xDFFF) Fail("unpaired surrogate");
                        // Each half carries 10 bits. For D83D DE00: 0x3D << 10 = 0xF400, plus
                        // 0x200, plus 0x10000 gives 0x1F600.
                        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    } else if (code >= 0xD800 && code <= 0xDFFF) {
                        Fail("unpaired surrogate");
                    }
                    AppendUtf8(out, code);
                    break;
                }
                // The quote, the backslash and the slash stand for themselves after a backslash.
                default:
                    out += c;
            }
        }
        // The loop also ends when the text runs out, and only a closing quote may be stepped over.
        if (i_ >= s_.size()) Fail("unfinished string");
        ++i_;
        return out;
    }

    const std::string& s_;
    std::size_t i_ = 0;
};

[[noreturn]] void Mismatch(const std::string& what) {
    throw std::runtime_error("JSON value: " + what);
}

}  // namespace

const Json* Json::Find(const std::string& key) const {
    if (kind != Kind::Object) return nullptr;
    const auto it = members.find(key);
    return it == members.end() ? nullptr : &it->second;
}

const Json& Json::operator[](const std::string& key) const {
    if (kind != Kind::Object) Mismatch("not an object, looking for " + key);
    const Json* member = Find(key);
    if (member == nullptr) Mismatch("no member " + key);
    return *member;
}

const Json& Json::operator[](std::size_t index) const {
    if (kind != Kind::Array || index >= items.size()) Mismatch("no item " + std::to_string(index));
    return items[index];
}

std::uint64_t Json::U64() const {
    if (kind != Kind::Number) Mismatch("not a number");
    // A number too large for 64 bits makes std::stoull throw std::out_of_range, which is not a
    // std::runtime_error.
    return std::stoull(text);
}

double Json::Number() const {
    if (kind != Kind::Number) Mismatch("not a number");
    return std::stod(text);
}

bool Json::Bool() const {
    if (kind != Kind::Bool) Mismatch("not a boolean");
    return boolean;
}

const std::string& Json::String() const {
    if (kind != Kind::String) Mismatch("not a string");
    return text;
}

// Counts items or members; every other kind has no members and gives 0.
std::size_t Json::size() const {
    return kind == Kind::Array ? items.size() : members.size();
}

// Assigns *value only after the whole text has parsed, so a failure leaves the caller's value as
// it was.
bool ParseJson(const std::string& text, Json* value, std::string* error) {
    try {
        *value = Parser(text).Document();
        return true;
    } catch (const ParseError& e) {
        *error = e.why;
        return false;
    }
}

}  // namespace vantrel_tool
