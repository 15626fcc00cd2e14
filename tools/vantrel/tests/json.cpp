#include "json.h"

#include <stdexcept>

namespace vantrel_tool_test {
namespace {

class Parser {
  public:
    explicit Parser(const std::string& text) : s_(text) {}

    Json Document() {
        Json value = Value();
        Blank();
        if (i_ != s_.size()) Fail("text after the value");
        return value;
    }

  private:
    [[noreturn]] void Fail(const std::string& why) {
        throw std::runtime_error("JSON: " + why + " at " + std::to_string(i_) + " in " + s_);
    }
    void Blank() {
        while (i_ < s_.size() &&
               (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) {
            ++i_;
        }
    }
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
    bool Word(const char* word) {
        const std::string w(word);
        if (s_.compare(i_, w.size(), w) != 0) return false;
        i_ += w.size();
        return true;
    }

    Json Value() {
        Blank();
        Json v;
        if (i_ >= s_.size()) Fail("unexpected end");
        const char c = s_[i_];
        if (c == '{') {
            ++i_;
            v.kind = Json::Kind::Object;
            if (Take('}')) return v;
            do {
                Blank();
                const std::string key = String();
                Expect(':');
                v.members[key] = Value();
            } while (Take(','));
            Expect('}');
        } else if (c == '[') {
            ++i_;
            v.kind = Json::Kind::Array;
            if (Take(']')) return v;
            do v.items.push_back(Value());
            while (Take(','));
            Expect(']');
        } else if (c == '"') {
            v.kind = Json::Kind::String;
            v.text = String();
        } else if (Word("true")) {
            v.kind = Json::Kind::Bool;
            v.boolean = true;
        } else if (Word("false")) {
            v.kind = Json::Kind::Bool;
        } else if (Word("null")) {
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            v.kind = Json::Kind::Number;
            const std::size_t start = i_++;
            while (i_ < s_.size() &&
                   std::string("0123456789.eE+-").find(s_[i_]) != std::string::npos) {
                ++i_;
            }
            v.text = s_.substr(start, i_ - start);
        } else {
            Fail("unexpected character");
        }
        return v;
    }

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
                    const unsigned code = std::stoul(s_.substr(i_, 4), nullptr, 16);
                    i_ += 4;
                    // Enough for the tool's output: it escapes only control characters and
                    // U+FFFD; nothing here needs surrogate pairs.
                    if (code < 0x80) {
                        out += static_cast<char>(code);
                    } else if (code < 0x800) {
                        out += static_cast<char>(0xC0 | (code >> 6));
                        out += static_cast<char>(0x80 | (code & 0x3F));
                    } else {
                        out += static_cast<char>(0xE0 | (code >> 12));
                        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                        out += static_cast<char>(0x80 | (code & 0x3F));
                    }
                    break;
                }
                default:
                    out += c;
            }
        }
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

const Json& Json::operator[](const std::string& key) const {
    if (kind != Kind::Object) Mismatch("not an object, looking for " + key);
    const auto it = members.find(key);
    if (it == members.end()) Mismatch("no member " + key);
    return it->second;
}

const Json& Json::operator[](std::size_t index) const {
    if (kind != Kind::Array || index >= items.size()) Mismatch("no item " + std::to_string(index));
    return items[index];
}

std::uint64_t Json::U64() const {
    if (kind != Kind::Number) Mismatch("not a number");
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

std::size_t Json::size() const {
    return kind == Kind::Array ? items.size() : members.size();
}

Json ParseJson(const std::string& text) {
    return Parser(text).Document();
}

}  // namespace vantrel_tool_test
