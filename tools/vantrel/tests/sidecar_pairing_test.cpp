// The sidecar paired with its index by the file's identity: one written for another file (a
// copy, a stale one, a race of two runs) or one that cannot be read is a warning in every
// command, which then shows tag numbers and no keys; and the size the writer allows is the
// size the reader takes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "index_files.h"
#include "names.h"
#include "own_data_support.h"
#include "sidecar.h"

using namespace vantrel_tool_test;
using vantrel_test::TempDir;

namespace {

void Write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// What every command says of a sidecar it does not use: the reason, in its text and its
// JSON, and no names or keys from it.
void ExpectEveryCommandWarns(const std::filesystem::path& index, const std::string& reason) {
    const ToolRun q = RunTool({"query", Utf8(index), "-t", "0", "--json"});
    ASSERT_EQ(q.exitCode, 0) << q.err;
    const nlohmann::json j = Parsed(q.out);
    EXPECT_TRUE(Contains(Warnings(j), reason)) << q.out;
    EXPECT_TRUE(j["tag_names"].is_null()) << q.out;
    EXPECT_TRUE(j["key_format"].is_null()) << q.out;
    for (const auto& r : j["results"]) {
        EXPECT_TRUE(r["key"].is_null()) << q.out;
        EXPECT_TRUE(r["matched_names"].is_null()) << q.out;
    }
    const ToolRun qText = RunTool({"query", Utf8(index), "-t", "0"});
    EXPECT_EQ(qText.exitCode, 0);
    EXPECT_TRUE(Contains(qText.err, "vantrel query: warning: ")) << qText.err;
    EXPECT_TRUE(Contains(qText.err, reason)) << qText.err;
    // A name to query by is not found, and the message says why there are none.
    const ToolRun byName = RunTool({"query", Utf8(index), "-t", "python"});
    EXPECT_EQ(byName.exitCode, 2);
    EXPECT_TRUE(Contains(byName.err, reason)) << byName.err;

    const ToolRun s = RunTool({"stats", Utf8(index), "--json"});
    ASSERT_EQ(s.exitCode, 0) << s.err;
    const nlohmann::json sj = Parsed(s.out);
    EXPECT_TRUE(Contains(Warnings(sj), reason)) << s.out;
    for (const auto& t : sj["tags"]) EXPECT_TRUE(t["name"].is_null()) << s.out;
    const ToolRun sText = RunTool({"stats", Utf8(index)});
    EXPECT_TRUE(Contains(sText.err, "vantrel stats: warning: ")) << sText.err;
    EXPECT_TRUE(Contains(sText.err, reason)) << sText.err;

    const ToolRun i = RunTool({"inspect", Utf8(index), "--json"});
    EXPECT_EQ(i.exitCode, 0) << i.out;
    const nlohmann::json ij = Parsed(i.out);
    EXPECT_TRUE(Contains(Warnings(ij), reason)) << i.out;
    EXPECT_TRUE(ij["sidecar"].is_null()) << i.out;
    const ToolRun iText = RunTool({"inspect", Utf8(index)});
    EXPECT_TRUE(Contains(iText.out, "  warning: ")) << iText.out;
    EXPECT_TRUE(Contains(iText.out, reason)) << iText.out;
    EXPECT_TRUE(Contains(iText.err, "vantrel inspect: warning: ")) << iText.err;
    EXPECT_TRUE(Contains(iText.err, reason)) << iText.err;
}

ToolRun Create(const std::filesystem::path& out, const std::string& records,
               std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"create",      Utf8(out),      "--from", "-",
                                     "--tag-names", "--key-format", "text"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunTool(args, records);
}

}  // namespace

TEST(Sidecar, OneWrittenForAnotherFileWarnsInEveryCommandAndLendsNothing) {
    struct Case {
        const char* name;
        // Leaves in place a sidecar for dir/x.vtrx that is not its own.
        std::function<void(const std::filesystem::path& dir)> make;
        std::string reason;
    };
    const std::string records = "clave-1\tpython,web\nclave-2\tweb\n";
    const std::vector<Case> cases = {
        {"copied from another file",
         [&](const std::filesystem::path& dir) {
             ASSERT_EQ(Create(dir / "x.vtrx", records).exitCode, 0);
             ASSERT_EQ(Create(dir / "y.vtrx", records).exitCode, 0);
             // Removed first: MinGW's copy_file does not overwrite.
             std::filesystem::remove(dir / "x.vtrx.meta.json");
             std::filesystem::copy_file(dir / "y.vtrx.meta.json", dir / "x.vtrx.meta.json");
         },
         "was written for another index file"},
        {"an older tool's sidecar beside a new file",
         [&](const std::filesystem::path& dir) {
             ASSERT_EQ(Create(dir / "x.vtrx", records).exitCode, 0);
             Write(dir / "x.vtrx.meta.json",
                   "{\"tags\":[\"python\",\"web\"],\"key_format\":\"text\",\"record_count\":2}");
         },
         "it has no file id, and this file has one"},
        {"a new sidecar beside a file without an identity",
         [&](const std::filesystem::path& dir) {
             ASSERT_EQ(Create(dir / "x.vtrx", records).exitCode, 0);
             std::vector<unsigned char> bytes = IdlessIndex(ReadBytes(dir / "x.vtrx"));
             std::ofstream(dir / "x.vtrx", std::ios::binary)
                 .write(reinterpret_cast<const char*>(bytes.data()),
                        static_cast<std::streamsize>(bytes.size()));
         },
         "and this file has no id"},
        {"the same identity with another record count",
         [&](const std::filesystem::path& dir) {
             ASSERT_EQ(Create(dir / "x.vtrx", records).exitCode, 0);
             std::string meta = TextOf(dir / "x.vtrx.meta.json");
             meta.replace(meta.find("\"record_count\":2"), 16, "\"record_count\":9");
             Write(dir / "x.vtrx.meta.json", meta);
         },
         "it was written for a file of 9 records, and this one has 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.make(dir.path());
        ExpectEveryCommandWarns(dir.path() / "x.vtrx", c.reason);
    }
}

TEST(Sidecar, OneThatCannotBeReadSaysWhyInEveryCommand) {
    std::string oversized = "{\"tags\":null}";
    oversized += std::string((std::size_t{1} << 20) + 1 - oversized.size(), ' ');
    struct Case {
        const char* name;
        std::string sidecar;  // empty: a folder in its place
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"not JSON", "{\"tags\":", "cannot be used: not JSON"},
        {"not an object", "[\"python\"]", "cannot be used: not a JSON object"},
        {"a version this tool does not read",
         "{\"format\":\"vantrel-meta\",\"version\":3,\"file_id\":\"0000000000000001\"}",
         "version 3 is not one this tool reads"},
        {"a file id that is not 16 hex digits",
         "{\"format\":\"vantrel-meta\",\"version\":2,\"file_id\":12,\"record_count\":2}",
         "'file_id' is not 16 lowercase hex digits"},
        {"a key table outside the index's folder",
         "{\"format\":\"vantrel-meta\",\"version\":2,\"file_id\":\"0000000000000001\","
         "\"record_count\":2,\"tags\":null,\"key_format\":\"text\",\"key_table\":\"../k.keys\"}",
         "'key_table' is not a file name"},
        {"larger than a reader takes", oversized, "larger than the 1048576 bytes a reader takes"},
        {"a folder", "", "cannot be used: not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ASSERT_EQ(Create(dir.path() / "x.vtrx", "clave\tpython\nb\tweb\n").exitCode, 0);
        std::filesystem::remove(dir.path() / "x.vtrx.meta.json");
        if (c.sidecar.empty()) {
            std::filesystem::create_directory(dir.path() / "x.vtrx.meta.json");
        } else {
            Write(dir.path() / "x.vtrx.meta.json", c.sidecar);
        }
        ExpectEveryCommandWarns(dir.path() / "x.vtrx", c.reason);
    }
}

TEST(Sidecar, TheWriterRefusesWhatTheReaderWouldRefuse) {
    // The longest names (64 of one length) whose sidecar fits the limit exactly or nearly.
    const auto names = [](std::size_t length) {
        std::vector<std::string> list;
        for (int i = 0; i < 64; ++i) {
            std::string name = vantrel_test::NumberedName("n", i, "-");
            list.push_back(name + std::string(length - name.size(), 'x'));
        }
        return list;
    };
    const auto sidecarSize = [&](std::size_t length) {
        vantrel_tool::IndexMeta meta;
        meta.named = true;
        meta.tags = names(length);
        meta.recordCount = 64;
        return vantrel_tool::EncodeMeta(meta).size();
    };
    // Each byte more in every name is 64 bytes more in the sidecar.
    const std::size_t longest = 100 + (vantrel_tool::MaxSidecarBytes - sidecarSize(100)) / 64;
    ASSERT_LE(sidecarSize(longest), vantrel_tool::MaxSidecarBytes);
    ASSERT_GT(sidecarSize(longest + 1), vantrel_tool::MaxSidecarBytes);

    for (const std::size_t length : {longest, longest + 1}) {
        SCOPED_TRACE(length);
        TempDir dir;
        std::string lines;
        for (const std::string& n : names(length)) lines += n + "\n";
        const auto input = dir.File("names.txt", BytesOf(lines));
        const auto out = dir.path() / "big.vtrx";
        const ToolRun made =
            RunTool({"create", Utf8(out), "--from", Utf8(input), "--tag-names", "--json"});
        if (length == longest) {
            ASSERT_EQ(made.exitCode, 0) << made.out;
            EXPECT_EQ(std::filesystem::file_size(dir.path() / "big.vtrx.meta.json"),
                      sidecarSize(length));
            const ToolRun q = RunTool({"query", Utf8(out), "-t", names(length)[63], "--json"});
            ASSERT_EQ(q.exitCode, 0) << q.err;
            EXPECT_TRUE(Parsed(q.out)["warnings"].empty()) << q.err;
            EXPECT_EQ(Parsed(q.out)["results"][0]["ordinal"], 63);
        } else {
            EXPECT_EQ(made.exitCode, 1);
            const nlohmann::json j = Parsed(made.out);
            EXPECT_TRUE(Contains(j["error"]["message"], "a reader takes at most 1048576"))
                << made.out;
            EXPECT_TRUE(Contains(j["error"]["message"], "nothing was written")) << made.out;
            EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"names.txt"});
        }
    }
}

// Two runs replacing one file at once. Each file is put in place whole, so a race leaves one
// of eight mixes of the two runs' index, key table and sidecar; a query of any of them
// never shows one run's records with the other's names or keys. Run A's records carry tag
// 0 and run B's tags 0 and 1, so that a query's score says whose records it read; both have
// as many records, so that only the identity tells them apart.
TEST(Sidecar, TwoCreatesRacingIntoOneFileNeverPairWrongly) {
    TempDir dir;
    const std::string name = "carrera ñ.vtrx";
    std::string a, b;
    for (int i = 0; i < 200; ++i) {
        a += vantrel_test::NumberedName("a-", i, "\ta0\n");
        b += vantrel_test::NumberedName("b-", i, "\tb0,b1\n");
    }
    const auto inputA = dir.File("a.txt", BytesOf(a)), inputB = dir.File("b.txt", BytesOf(b));
    const auto create = [&](const std::filesystem::path& out, const std::filesystem::path& input) {
        return RunTool({"create", Utf8(out), "--from", Utf8(input), "--tag-names", "--key-format",
                        "text", "--force", "--quiet"});
    };
    // What a query of `out` shows must be one run's alone; what it leaves out it says why.
    const auto expectOneRuns = [](const std::filesystem::path& out) {
        const ToolRun q = RunTool({"query", Utf8(out), "-t", "0,1", "-k", "1", "--json"});
        ASSERT_EQ(q.exitCode, 0) << q.err;
        const nlohmann::json j = Parsed(q.out);
        const bool fromA = j["results"][0]["score"] == 1;
        const nlohmann::json& key = j["results"][0]["key"];
        const nlohmann::json& names = j["tag_names"];
        if (!key.is_null()) {
            EXPECT_EQ(key, fromA ? "a-0" : "b-0") << q.out;
        }
        if (!names.is_null()) {
            EXPECT_EQ(names, fromA ? nlohmann::json({"a0", nullptr}) : nlohmann::json({"b0", "b1"}))
                << q.out;
        }
        if (names.is_null() || key.is_null()) {
            EXPECT_FALSE(j["warnings"].empty()) << q.out;
        }
    };

    const auto runA = dir.path() / "a", runB = dir.path() / "b";
    std::filesystem::create_directories(runA);
    std::filesystem::create_directories(runB);
    ASSERT_EQ(create(runA / Utf8Path(name), inputA).exitCode, 0);
    ASSERT_EQ(create(runB / Utf8Path(name), inputB).exitCode, 0);
    for (int mix = 0; mix < 8; ++mix) {
        SCOPED_TRACE(mix);
        const auto mixed = dir.path() / ("mix" + std::to_string(mix));
        std::filesystem::create_directories(mixed);
        int bit = 0;
        for (const char* suffix : {"", ".keys", ".meta.json"}) {
            const auto from = ((mix >> bit++) & 1 ? runB : runA) / Utf8Path(name + suffix);
            std::filesystem::copy_file(from, mixed / Utf8Path(name + suffix));
        }
        expectOneRuns(mixed / Utf8Path(name));
    }

    // And the race itself, a few rounds of it.
    const auto out = dir.path() / Utf8Path(name);
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        std::thread first([&] { create(out, inputA); });
        create(out, inputB);
        first.join();
        expectOneRuns(out);
    }
}
