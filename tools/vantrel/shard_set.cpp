/*
 * Writes, parses and verifies the JSON manifest that spreads one set of records over several index
 * files. DecodeManifest judges the text alone: value types, name rules, and that the shards'
 * ranges follow one another. OpenShardSet runs it first, then reads each listed shard's header and
 * sidecar, compares them with the manifest and stops at the first mismatch. Both build a local
 * ShardSet and move it to the caller only on success, so a failed call leaves *out as it was.
 * IsShardManifest is the cheap test that picks a reader before any of this.
 */
#include "shard_set.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>

#include "tag_names.h"
#include "text.h"

namespace vantrel_tool {
namespace {

using nlohmann::json;

constexpr const char* ManifestFormat = "vantrel-shards";
constexpr std::uint64_t ManifestVersion = 1;

bool IsSeparator(char c) {
#if defined(_WIN32)
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}

// A name in the manifest's own folder: no folder part, nothing that leaves the folder.
bool PlainName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (const char c : name) {
        // Both slashes and the colon are refused on every platform, unlike in IsSeparator, so a
        // manifest is judged alike wherever it is read. A zero byte would cut the name short in a
        // C string call.
        if (c == '/' || c == '\\' || c == ':' || c == '\0') return false;
    }
    return true;
}

bool WholeNumber(const json& value, std::uint64_t* out) {
    // The parser stores a number as unsigned only when it is written as a non-negative integer
    // that fits 64 bits. So -1, 2.0 and 2^64 are all refused, and *out keeps its old value.
    if (!value.is_number_unsigned()) return false;
    *out = value.get<std::uint64_t>();
    return true;
}

std::string ShardLabel(std::size_t index, const Shard& shard) {
    return fmt::format("shard {} ({})", index, shard.path);
}

}  // namespace

std::string ShardName(const std::string& manifestName, std::size_t index) {
    // Cuts after the last separator, because the manifest stores bare names: "out/big.idx" with
    // index 2 gives "big.idx.shard2".
    std::size_t cut = manifestName.size();
    while (cut > 0 && !IsSeparator(manifestName[cut - 1])) --cut;
    return fmt::format("{}.shard{}", manifestName.substr(cut), index);
}

std::string FolderOf(const std::string& path) {
    // The separator stays in the result, so DecodeManifest can join by plain concatenation:
    // "out/big.idx" gives "out/", and a bare "big.idx" gives "", which leaves shard names relative
    // to the current folder.
    std::size_t cut = path.size();
    while (cut > 0 && !IsSeparator(path[cut - 1])) --cut;
    return path.substr(0, cut);
}

std::string EncodeManifest(const ShardSet& set) {
    nlohmann::ordered_json doc;
    doc["format"] = ManifestFormat;
    doc["version"] = ManifestVersion;
    doc["record_count"] = set.recordCount;
    // Null and an empty list differ: DecodeManifest reads null as a set without names, and [] as a
    // named set whose list is empty.
    doc["tags"] = set.named ? json(set.tags) : json(nullptr);
    doc["key_format"] =
        set.keyFormat == KeyFormat::None ? json(nullptr) : json(KeyFormatName(set.keyFormat));
    // Any length but 64 is written as null, since DecodeManifest would refuse a list of another
    // size.
    doc["tag_records"] = set.tagRecords.size() == 64 ? json(set.tagRecords) : json(nullptr);
    doc["shards"] = nlohmann::ordered_json::array();
    for (const Shard& s : set.shards) {
        nlohmann::ordered_json entry;
        entry["file"] = s.file;
        entry["file_id"] = FileIdText(s.fileId);
        entry["first"] = s.first;
        entry["records"] = s.records;
        doc["shards"].push_back(entry);
    }
    return doc.dump() + "\n";
}

bool DecodeManifest(const std::string& text, const std::string& manifestPath, ShardSet* out,
                    std::string* error) {
    // With exceptions turned off, malformed text comes back as a discarded value, which the next
    // test catches together with JSON that is not an object.
    const json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        *error = "not a JSON object";
        return false;
    }
    // Hands back a pointer into doc, or null when the member is absent, so each test below checks
    // for null before it looks at the value.
    const auto member = [&](const char* name) -> const json* {
        const auto it = doc.find(name);
        return it == doc.end() ? nullptr : &*it;
    };
    const json* format = member("format");
    // Comparing with a value of another JSON type is simply unequal and does not throw, so no type
    // test is needed here.
    if (format == nullptr || *format != ManifestFormat) {
        *error = fmt::format("\"format\" is not \"{}\"", ManifestFormat);
        return false;
    }
    std::uint64_t version = 0;
    if (const json* v = member("version");
        v == nullptr || !WholeNumber(*v, &version) || version != ManifestVersion) {
        *error = fmt::format("\"version\" is not {} (written by a newer tool?)", ManifestVersion);
        return false;
    }
    ShardSet set;
    if (const json* n = member("record_count");
        n == nullptr || !WholeNumber(*n, &set.recordCount)) {
        *error = "\"record_count\" is not a whole number";
        return false;
    }
    // An absent member and a null one both leave the set unnamed; the same holds for "key_format"
    // and "tag_records" below.
    if (const json* tags = member("tags"); tags != nullptr && !tags->is_null()) {
        if (!tags->is_array() || tags->size() > MaxTagNames) {
            *error = fmt::format("\"tags\" is not a list of up to {} names", MaxTagNames);
            return false;
        }
        TagNames names;
        std::string why;
        for (const json& item : *tags) {
            // The type test has to come first, because get<std::string>() throws on a value that
            // is not a string. Find looks among the names added so far, which is how a repeated
            // name is caught.
            if (!item.is_string() || !CheckTagName(item.get<std::string>(), &why) ||
                names.Find(item.get<std::string>()) >= 0) {
                *error = "\"tags\" holds something that is not a name, or one name twice";
                return false;
            }
            names.Add(item.get<std::string>());
        }
        set.named = true;
        set.tags = names.names();
    }
    if (const json* keys = member("key_format"); keys != nullptr && !keys->is_null()) {
        // A text that parses to None is refused too: a set without a key format says so with null
        // or by leaving the member out.
        if (!keys->is_string() || !ParseKeyFormat(keys->get<std::string>(), &set.keyFormat) ||
            set.keyFormat == KeyFormat::None) {
            *error = "\"key_format\" is none of text, u64, uuid, hex";
            return false;
        }
    }
    if (const json* counts = member("tag_records"); counts != nullptr && !counts->is_null()) {
        std::uint64_t n = 0;
        bool valid = counts->is_array() && counts->size() == 64;
        // The loop ends at the first bad count. A tag cannot be on more records than the set has,
        // so with a "record_count" of 250 a count of 251 is refused. The partly filled list does
        // no harm, as the local set is dropped on failure.
        for (std::size_t bit = 0; valid && bit < 64; ++bit) {
            valid = WholeNumber((*counts)[bit], &n) && n <= set.recordCount;
            set.tagRecords.push_back(n);
        }
        if (!valid) {
            *error = "\"tag_records\" is not 64 counts of records";
            return false;
        }
    }
    const json* shards = member("shards");
    // An empty list is refused, and each shard must hold at least one record, so an accepted set
    // is never empty.
    if (shards == nullptr || !shards->is_array() || shards->empty()) {
        *error = "\"shards\" is not a list of shards";
        return false;
    }
    if (shards->size() > MaxShards) {
        *error = fmt::format(
            "it lists {} shards; a set has at most {} (the library keeps {} files mapped, and "
            "a set of more would evict its own shards)",
            shards->size(), MaxShards, MaxShards);
        return false;
    }
    const std::string folder = FolderOf(manifestPath);
    std::set<std::string> files;
    std::set<std::uint64_t> ids;
    // The ordinal at which the next shard has to start. Shards of 100, 100 and 50 records must
    // give "first" as 0, 100 and 200, and leave this at 250 for the final comparison with
    // "record_count".
    std::uint64_t next = 0;
    for (std::size_t i = 0; i < shards->size(); ++i) {
        const json& entry = (*shards)[i];
        Shard s;
        const auto field = [&](const char* name) -> const json* {
            // An entry that is not an object yields null for each field and so fails at the "file"
            // test, under its index alone.
            if (!entry.is_object()) return nullptr;
            const auto it = entry.find(name);
            return it == entry.end() ? nullptr : &*it;
        };
        const json* file = field("file");
        const json* id = field("file_id");
        const json* first = field("first");
        const json* records = field("records");
        if (file == nullptr || !file->is_string() || !PlainName(file->get<std::string>())) {
            *error =
                fmt::format("shard {}: \"file\" is not a file name in the manifest's folder", i);
            return false;
        }
        s.file = file->get<std::string>();
        s.path = folder + s.file;
        // Zero is what an index without an identity carries, so it could not tell one shard from
        // another.
        if (id == nullptr || !id->is_string() || !ParseFileId(id->get<std::string>(), &s.fileId) ||
            s.fileId == 0) {
            *error = fmt::format(
                "shard {} ({}): \"file_id\" is not 16 lowercase hex digits of a "
                "non-zero id",
                i, s.file);
            return false;
        }
        // The order of the tests matters: each pointer is checked before it is read, and s.records
        // is filled by WholeNumber before its range is judged.
        if (first == nullptr || !WholeNumber(*first, &s.first) || records == nullptr ||
            !WholeNumber(*records, &s.records) || s.records == 0 || s.records > MaxRecordCount) {
            *error = fmt::format(
                "shard {} ({}): \"first\" and \"records\" are not a range of 1 "
                "to {} records",
                i, s.file, MaxRecordCount);
            return false;
        }
        // Equality catches a gap and an overlap alike. After a shard that ends at 100, a "first"
        // of 120 leaves 20 records unaccounted for and one of 80 would count 20 twice.
        if (s.first != next) {
            *error = fmt::format(
                "shard {} ({}) starts at record {}, but the shards before it end "
                "at {}: the shards are not in order or one is left out",
                i, s.file, s.first, next);
            return false;
        }
        if (!files.insert(s.file).second) {
            *error = fmt::format("shard {} ({}) is listed twice", i, s.file);
            return false;
        }
        // A copy under a second name passes the name test above, but it still carries the same id.
        if (!ids.insert(s.fileId).second) {
            *error = fmt::format(
                "shard {} ({}) has the file id of an earlier shard: the same "
                "file is listed twice",
                i, s.file);
            return false;
        }
        next += s.records;
        set.shards.push_back(s);
    }
    // The ranges are already known to be contiguous from 0, so this catches shards missing at the
    // end, which the "first" test cannot see.
    if (next != set.recordCount) {
        *error = fmt::format("\"record_count\" is {}, but the shards hold {} records",
                             set.recordCount, next);
        return false;
    }
    *out = std::move(set);
    return true;
}

bool IsShardManifest(const std::string& path) {
    // Tested before opening, so a folder or a missing path is turned away here; the error text of
    // later steps is dropped, since the chosen reader reports its own.
    if (sys::KindOf(path) != sys::PathKind::File) return false;
    sys::Handle h = 0;
    std::string why;
    if (!sys::OpenForRead(path, &h, &why)) return false;
    char first = 0;
    std::uint64_t size = 0;
    // The size is checked before the read, so an empty file counts as no manifest. Only byte 0 is
    // looked at: a manifest with a space or line break before its '{' is not recognised.
    const bool manifest = sys::FileSize(h, &size, &why) && size > 0 &&
                          sys::ReadAt(h, 0, &first, 1, &why) && first == '{';
    sys::Close(h, &why);
    return manifest;
}

bool OpenShardSet(const std::string& manifestPath, ShardSet* out, Problem* problem) {
    std::string text, why;
    if (!ReadSmallFile(manifestPath, &text, &why)) {
        *problem = {ErrorKind::Io,
                    fmt::format("cannot read the shard set {}: {}", manifestPath, why)};
        return false;
    }
    ShardSet set;
    if (!DecodeManifest(text, manifestPath, &set, &why)) {
        *problem = {ErrorKind::InvalidFile,
                    fmt::format("{} is not a usable shard set manifest: {}", manifestPath, why)};
        return false;
    }
    for (std::size_t i = 0; i < set.shards.size(); ++i) {
        const Shard& s = set.shards[i];
        const std::string label = ShardLabel(i, s);
        std::uint64_t size = 0;
        unsigned char head[HeaderSize] = {};
        Problem p;
        // The kind from ReadHead is passed on, so a caller can still tell a missing shard from an
        // unreadable one; just the text for a missing one is shortened.
        if (!ReadHead(s.path, &size, head, &p)) {
            *problem = {p.kind, fmt::format("{} of {}: {}", label, manifestPath,
                                            p.kind == ErrorKind::NotFound ? "missing" : p.message)};
            return false;
        }
        const Verdict verdict = CheckIndex(head, size);
        // "truncated" is added only when the header was recognised and gives an expected size that
        // the file falls short of; otherwise the size says nothing about the cause.
        if (!verdict.Valid()) {
            *problem = {ErrorKind::InvalidFile,
                        fmt::format("{} of {}: {}{}", label, manifestPath,
                                    verdict.hasHeader && verdict.expectedSizeFits &&
                                            size < verdict.expectedSize
                                        ? "truncated: "
                                        : "",
                                    RefusalReason(s.path, verdict))};
            return false;
        }
        const std::uint64_t id = LoadU64(head + FileIdOffset);
        // Compared before the sidecar is read, so the header that ReadMeta pairs against is
        // already known to be the listed shard's.
        if (id != s.fileId || verdict.header.recordCount != s.records) {
            *problem = {ErrorKind::InvalidFile,
                        fmt::format("{} does not belong to {}: the manifest lists file id {} with "
                                    "{} records, the file has id {} with {} (the shard was "
                                    "replaced by another file, or the manifest is of another "
                                    "set); nothing is answered from this set",
                                    label, manifestPath, FileIdText(s.fileId), s.records,
                                    FileIdText(id), verdict.header.recordCount)};
            return false;
        }
        // Every shard answers in the set's terms only if its own sidecar says the same.
        const FileMeta meta = ReadMeta(s.path, IdentityOf(head));
        // A shard may lack a sidecar only when the set claims neither names nor a key format,
        // since then there is nothing for it to confirm.
        const bool describes = set.named || set.keyFormat != KeyFormat::None;
        std::string disagreement;
        // The state is settled first, because the sidecar's contents mean something only once it
        // is paired. Of several disagreements, the first in this order is reported.
        if (meta.state == FileMeta::State::Unusable) {
            disagreement = meta.problem;
        } else if (meta.state == FileMeta::State::Missing) {
            if (describes) disagreement = fmt::format("it has no {}", meta.path);
        } else if (meta.meta.named != set.named || meta.meta.tags != set.tags) {
            disagreement = fmt::format("its tag names ({}) are not the set's", meta.path);
        } else if (meta.meta.keyFormat != set.keyFormat) {
            disagreement = fmt::format("its key format ({}) is not the set's", meta.path);
        } else if (meta.meta.hasRecordCount && meta.meta.recordCount != s.records) {
            disagreement = fmt::format("its {} describes {} records, not {}", meta.path,
                                       meta.meta.recordCount, s.records);
        }
        if (!disagreement.empty()) {
            *problem = {ErrorKind::InvalidFile,
                        fmt::format("{} disagrees with the set {}: {}; nothing is answered from "
                                    "this set",
                                    label, manifestPath, disagreement)};
            return false;
        }
    }
    *out = std::move(set);
    return true;
}

bool LoadSetNames(const ShardSet& set, const std::string& tagsFile, TagNames* names,
                  Problem* problem) {
    // Dresses the manifest's tags as a paired sidecar, so LoadTagNames applies the same precedence
    // as for a single index. It reads just the state, the named flag and the tags, so the other
    // fields can stay at their defaults.
    FileMeta meta;
    meta.state = FileMeta::State::Paired;
    meta.meta.named = set.named;
    meta.meta.tags = set.tags;
    return LoadTagNames(tagsFile, meta, names, problem);
}

}  // namespace vantrel_tool
