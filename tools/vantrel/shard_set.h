// A shard set: several ordinary index files holding contiguous ranges of one set of records,
// named in order by a small JSON manifest, so that a query can scan them on several cores at
// once (docs/file-format.md). Each shard stays a valid index file of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "index_reader.h"
#include "record_keys.h"
#include "sidecar.h"
#include "sidecar_file.h"

namespace vantrel_tool {

// The library's cache keeps this many files mapped; a set of more would evict its own shards.
inline constexpr std::size_t MaxShards = 8;
// The same limit as a sidecar's: a manifest of 8 shards and 64 names is far smaller.
inline constexpr std::uint64_t MaxManifestBytes = std::uint64_t{1} << 20;

struct Shard {
    std::string file;          // its name, in the manifest's folder
    std::string path;          // the manifest's folder joined with `file`
    std::uint64_t fileId = 0;  // header bytes 8 to 15 of the shard as written
    std::uint64_t first = 0;   // the set's ordinal of the shard's record 0
    std::uint64_t records = 0;
};

struct ShardSet {
    std::uint64_t recordCount = 0;  // all shards together; may exceed 2^32 - 1
    bool named = false;
    std::vector<std::string> tags;  // tags[k] names bit k in every shard
    KeyFormat keyFormat = KeyFormat::None;
    std::vector<Shard> shards;
    // How many records carry each tag (64 counts), or empty when the manifest does not say:
    // a query's guide to how far it is likely to scan.
    std::vector<std::uint64_t> tagRecords;
};

// The shard names `create --shards` writes beside OUT: OUT.shard0, OUT.shard1, ...
std::string ShardName(const std::string& manifestName, std::size_t index);
// The folder part of a path, with its separator ("" for a bare name).
std::string FolderOf(const std::string& path);

// One line of JSON, ending in a newline.
std::string EncodeManifest(const ShardSet& set);
// The manifest's own rules (not its shards'); false with *error saying what is wrong.
bool DecodeManifest(const std::string& text, const std::string& manifestPath, ShardSet* set,
                    std::string* error);

// Whether `path` is a regular file that starts as a manifest does (a '{' where an index
// file has its magic). Decides only which reader a command uses: the reader says what is
// wrong with it.
bool IsShardManifest(const std::string& path);

// Reads the manifest and checks every shard against it: present, a valid index file, the
// file id and record count the manifest lists, and the names and key format of the set.
// Nothing is answered from a set that fails: the problem names the shard.
bool OpenShardSet(const std::string& manifestPath, ShardSet* set, Problem* problem);

// The names query and stats use for a set: --tags-file's if given, else the manifest's.
bool LoadSetNames(const ShardSet& set, const std::string& tagsFile, TagNames* names,
                  Problem* problem);

}  // namespace vantrel_tool
