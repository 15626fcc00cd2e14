/*
 * Turns the metadata kept beside an index file into JSON text and back, makes and prints the
 * 64-bit ids that tie the two together, and judges whether they match. EncodeMeta writes version
 * 2, while DecodeMeta also takes version 1 and fills *meta only when every check has passed.
 * PairingProblem is a separate step after decoding, because well-formed text may still describe
 * another index. No index or sidecar is opened here: callers pass in the text, the id and the
 * record count.
 */
#include "sidecar.h"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <random>

#include "tag_names.h"
#include "text.h"

namespace vantrel_tool {
namespace {

using nlohmann::json;

// A JSON number that is a whole number from 0 to 2^64 - 1.
bool WholeNumber(const json& value, std::uint64_t* out) {
    if (!value.is_number_unsigned()) return false;
    *out = value.get<std::uint64_t>();
    return true;
}

// A plain file name: a sidecar never points a reader outside the index's folder.
bool PlainFileName(const std::string& name) {
#ifdef _WIN32
    // On Windows a colon can name a drive or a stream within a file, so it is refused along with
    // both slashes.
    const char* const separators = "/\\:";
#else
    const char* const separators = "/";  // a name may hold ':' and '\\' here
#endif
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(separators) == std::string::npos &&
           name.find('\0') == std::string::npos && IsUtf8(name);
}

}  // namespace

std::string FileIdText(std::uint64_t id) {
    // Padding to 16 digits is required, as ParseFileId refuses any other length: 255 becomes
    // "00000000000000ff".
    return fmt::format("{:016x}", id);
}

bool ParseFileId(const std::string& text, std::uint64_t* id) {
    // Sixteen digits of four bits fill the 64-bit value exactly, so the shifts below lose nothing.
    if (text.size() != 16) return false;
    std::uint64_t value = 0;
    for (const char c : text) {
        // Capital letters give -1 and are refused, which leaves each id a single spelling. The
        // text ending in "1f" ends with 1 << 4 | 15, or 31.
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) return false;
        value = value << 4 | static_cast<std::uint64_t>(digit);
    }
    *id = value;
    return true;
}

std::uint64_t NewFileId() {
    // The system's randomness, mixed with the clock so that a source that repeats itself
    // (some platforms' random_device is deterministic) still differs run to run.
    std::random_device device;
    std::uint64_t x = (std::uint64_t{device()} << 32) ^ device();
    x ^= static_cast<std::uint64_t>(
        std::chrono::high_resolution_clock::now().time_since_epoch().count());
    // Counts calls within the process, so ids made in quick succession differ even if the device
    // and the clock both repeat.
    static std::uint64_t counter = 0;
    x += 0x9E3779B97F4A7C15ull * ++counter;
    // Spreads the input over all 64 bits. Each xor-shift and each multiplication by an odd
    // constant can be undone, so two different inputs never meet in one result here.
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    x ^= x >> 31;
    // Zero stands for "no id" in PairingProblem and in ResultKeys::Open, so a new file must not
    // get it.
    return x == 0 ? 1 : x;
}

std::string EncodeMeta(const IndexMeta& meta) {
    nlohmann::ordered_json doc;
    doc["format"] = "vantrel-meta";
    doc["version"] = SidecarVersion;
    doc["file_id"] = FileIdText(meta.fileId);
    doc["record_count"] = meta.recordCount;
    // A default-built JSON value is null, which DecodeMeta reads as "tags are numbers"; a named
    // but empty list is written as [].
    doc["tags"] = meta.named ? nlohmann::ordered_json(meta.tags) : nlohmann::ordered_json();
    doc["key_format"] = meta.keyFormat == KeyFormat::None
                            ? nlohmann::ordered_json()
                            : nlohmann::ordered_json(KeyFormatName(meta.keyFormat));
    doc["key_table"] =
        meta.keyTable.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(meta.keyTable);
    // The replace handler puts a substitute character where a string is not valid UTF-8; the
    // default handler would throw instead.
    return doc.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

bool DecodeMeta(const std::string& text, IndexMeta* meta, std::string* error) {
    json doc;
    // Parsed with exceptions on, because the exception carries the byte position for the message.
    try {
        doc = json::parse(text);
    } catch (const json::parse_error& e) {
        *error = fmt::format("not JSON (at byte {})", e.byte);
        return false;
    }
    if (!doc.is_object()) {
        *error = "not a JSON object";
        return false;
    }
    IndexMeta m;
    // "format" alone decides the version. Without it the text is taken as version 1, and a
    // "file_id" or "version" it may hold is not looked at, so fileId stays 0.
    m.version = 1;
    if (const auto format = doc.find("format"); format != doc.end()) {
        if (*format != "vantrel-meta") {
            *error = "'format' is not 'vantrel-meta'";
            return false;
        }
        const auto version = doc.find("version");
        std::uint64_t v = 0;
        if (version == doc.end() || !WholeNumber(*version, &v)) {
            *error = "'version' is not a whole number";
            return false;
        }
        if (v != SidecarVersion) {
            *error = fmt::format("version {} is not one this tool reads (it reads {})", v,
                                 SidecarVersion);
            return false;
        }
        m.version = SidecarVersion;
        const auto id = doc.find("file_id");
        if (id == doc.end() || !id->is_string() ||
            !ParseFileId(id->get<std::string>(), &m.fileId)) {
            *error = "'file_id' is not 16 lowercase hex digits";
            return false;
        }
    }
    std::string why;
    if (const auto tags = doc.find("tags"); tags != doc.end() && !tags->is_null()) {
        if (!tags->is_array()) {
            *error = "'tags' is not a list of names";
            return false;
        }
        if (tags->size() > MaxTagNames) {
            *error = fmt::format("'tags' has {} names; a file has at most {}", tags->size(),
                                 MaxTagNames);
            return false;
        }
        TagNames names;
        for (const json& item : *tags) {
            if (!item.is_string()) {
                *error = "'tags' holds something not a name";
                return false;
            }
            const std::string name = item.get<std::string>();
            if (!CheckTagName(name, &why)) {
                *error = "'tags': " + why;
                return false;
            }
            // names holds the entries read so far, so a repeat is found at its second place in the
            // list.
            if (names.Find(name) >= 0) {
                *error = fmt::format("'tags' names two bits {}", Quoted(name));
                return false;
            }
            names.Add(name);
        }
        m.named = true;
        m.tags = names.names();
    }
    if (const auto keys = doc.find("key_format"); keys != doc.end() && !keys->is_null()) {
        if (!keys->is_string() || !ParseKeyFormat(keys->get<std::string>(), &m.keyFormat)) {
            *error = "'key_format' is none of text, u64, uuid, hex";
            return false;
        }
    }
    // Version 1 may leave the count out; hasRecordCount records that, so a missing count is not
    // mistaken for zero.
    if (const auto count = doc.find("record_count"); count != doc.end() && !count->is_null()) {
        if (!WholeNumber(*count, &m.recordCount)) {
            *error = "'record_count' is not a whole number";
            return false;
        }
        m.hasRecordCount = true;
    }
    if (m.version == SidecarVersion) {
        if (!m.hasRecordCount) {
            *error = "'record_count' is missing";
            return false;
        }
        // Reached for version 2 only: a "key_table" in a version 1 sidecar is ignored, not
        // refused.
        if (const auto table = doc.find("key_table"); table != doc.end() && !table->is_null()) {
            if (!table->is_string() || !PlainFileName(table->get<std::string>())) {
                *error = "'key_table' is not a file name";
                return false;
            }
            // ResultKeys::Open looks for a table only when the keys are text, so a table beside
            // another format is a contradiction.
            if (m.keyFormat != KeyFormat::Text) {
                *error = "'key_table' is given, but the keys are not text";
                return false;
            }
            m.keyTable = table->get<std::string>();
        }
    }
    *meta = std::move(m);
    return true;
}

std::string PairingProblem(const IndexMeta& meta, std::uint64_t fileId, std::uint64_t recordCount) {
    // Has to come before the comparison of ids: a sidecar with id 0 would otherwise match any
    // index that has no id.
    if (meta.version == SidecarVersion && meta.fileId == 0) {
        return "its file id is zero, which names no file";
    }
    if (meta.version == SidecarVersion && meta.fileId != fileId) {
        if (fileId == 0) {
            return fmt::format(
                "it was written for the index file with id {}, and this file has no id (it was "
                "written by another program or an older tool)",
                FileIdText(meta.fileId));
        }
        return fmt::format(
            "it was written for another index file (id {}; this file's is {}): a copy, a file "
            "written over since, or two runs writing the same name",
            FileIdText(meta.fileId), FileIdText(fileId));
    }
    // When neither side has an id, the pair is allowed through to the record count, the one thing
    // left to compare.
    if (meta.version != SidecarVersion && fileId != 0) {
        return fmt::format(
            "it has no file id, and this file has one ({}): it was left by an older tool beside "
            "a file written since",
            FileIdText(fileId));
    }
    // A version 1 sidecar without a count passes here with nothing compared.
    if (meta.hasRecordCount && meta.recordCount != recordCount) {
        return fmt::format("it was written for a file of {}, and this one has {}",
                           Counted(meta.recordCount, "record", "records"),
                           Counted(recordCount, "record", "records"));
    }
    return "";
}

}  // namespace vantrel_tool
