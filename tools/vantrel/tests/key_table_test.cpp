// Text keys of any length in the key table OUT.keys, run as a user runs the tool: written by
// `create`, read back whole by `query`, and never read from a table of another file. Keys
// and paths outside ASCII on purpose: the Windows build runs the same cases.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "index_files.h"
#include "own_data_support.h"
#include "sidecar.h"

using namespace vantrel_tool_test;
using vantrel_test::TempDir;
using vantrel_tool::LoadU32;
using vantrel_tool::LoadU64;

namespace {

std::string Repeated(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Each key on a line with tag 0, so that a query for tag 0 returns them in record order.
std::string Lines(const std::vector<std::string>& keys) {
    std::string text;
    for (const std::string& k : keys) text += k + "\t0\n";
    return text;
}

}  // namespace

#ifndef _WIN32
// On Linux a file name may hold what is a separator on Windows; the sidecar still names the
// key table beside it.
TEST(KeyTable, ANameWithAColonAndABackslashFindsItsTable) {
    TempDir dir;
    const auto out = dir.path() / "a:b\\c.vtrx";
    ASSERT_EQ(RunTool({"create", Utf8(out), "--from", "-", "--key-format", "text"}, "clave\t1\n")
                  .exitCode,
              0);
    const ToolRun q = RunTool({"query", Utf8(out), "-t", "1", "--json"});
    ASSERT_EQ(q.exitCode, 0) << q.err;
    EXPECT_EQ(Parsed(q.out)["results"][0]["key"], "clave") << q.out;
    EXPECT_TRUE(Parsed(q.out)["warnings"].empty()) << q.out;
}
#endif

TEST(KeyTable, KeysOfAnyLengthAreKeptWholeAndReadBack) {
    const std::vector<std::string> keys = {
        Repeated("ñ", 2048),  // 4 KiB, none of it ASCII
        "",
        "exactly-16-bytes",
        "seventeen-bytes-x",
        "clé-日本語-" + Repeated("x", 40),
        Repeated("k", 4096) + "-and-more",
    };
    TempDir dir;
    const auto input = dir.File("claves ñ.txt", BytesOf(Lines(keys)));
    for (const bool fromStdin : {false, true}) {
        SCOPED_TRACE(fromStdin ? "standard input" : "a file");
        const auto out = dir.path() / Utf8Path(fromStdin ? "de entrada ñ.vtrx" : "índice ñ.vtrx");
        const ToolRun made = RunTool({"create", Utf8(out), "--from", fromStdin ? "-" : Utf8(input),
                                      "--key-format", "text", "--json"},
                                     fromStdin ? Lines(keys) : "");
        ASSERT_EQ(made.exitCode, 0) << made.err;
        const std::string keysPath = Utf8(out) + ".keys";
        EXPECT_EQ(Parsed(made.out)["key_table"], keysPath);

        // The table: its header names the index, then the keys end to end from offset 32,
        // and each record says where its key is.
        const std::vector<unsigned char> index = ReadBytes(out);
        const std::vector<unsigned char> table = ReadBytes(Utf8Path(keysPath));
        ASSERT_GE(table.size(), 32u);
        EXPECT_EQ(LoadU32(table.data()), 0x4B525456u);
        EXPECT_EQ(LoadU32(table.data() + 4), 1u);
        EXPECT_EQ(LoadU64(table.data() + 8), LoadU64(index.data() + 8));
        EXPECT_NE(LoadU64(index.data() + 8), 0u);
        EXPECT_EQ(LoadU64(table.data() + 16), keys.size());
        EXPECT_EQ(LoadU64(table.data() + 24), 0u);
        std::string joined;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            const unsigned char* record = index.data() + 32 + 24 * i;
            EXPECT_EQ(LoadU64(record), 32 + joined.size()) << i;
            EXPECT_EQ(LoadU64(record + 8), keys[i].size()) << i;
            joined += keys[i];
        }
        EXPECT_EQ(std::string(table.begin() + 32, table.end()), joined);

        const nlohmann::json meta = Parsed(TextOf(Utf8Path(Utf8(out) + ".meta.json")));
        EXPECT_EQ(meta["key_table"], Utf8(out.filename()) + ".keys");
        EXPECT_EQ(meta["file_id"], vantrel_tool::FileIdText(LoadU64(index.data() + 8)));

        const ToolRun q = RunTool({"query", Utf8(out), "-t", "0", "-k", "10", "--json"});
        ASSERT_EQ(q.exitCode, 0) << q.err;
        const nlohmann::json j = Parsed(q.out);
        ASSERT_EQ(j["results"].size(), keys.size());
        for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(j["results"][i]["key"], keys[i]);
        EXPECT_TRUE(j["warnings"].empty()) << q.out;
        const ToolRun text = RunTool({"query", Utf8(out), "-t", "0", "-k", "10"});
        EXPECT_TRUE(Contains(text.out, keys[0] + "  ")) << text.out;
        EXPECT_TRUE(Contains(text.out, keys[5] + "  ")) << text.out;

        // Without its sidecar, --key-format text still finds the table that names this file.
        std::filesystem::remove(Utf8Path(Utf8(out) + ".meta.json"));
        const ToolRun bare =
            RunTool({"query", Utf8(out), "-t", "0", "-k", "10", "--key-format", "text", "--json"});
        ASSERT_EQ(bare.exitCode, 0) << bare.err;
        EXPECT_EQ(Parsed(bare.out)["results"][5]["key"], keys[5]);
    }
}

// Files of older tools: no identity, text keys inline in the record, a sidecar without
// "format" or "key_table".
TEST(KeyTable, OlderFilesKeepTheirInlineTextKeys) {
    TempDir dir;
    std::vector<unsigned char> bytes = IdlessIndex(vantrel_test::IndexBytes({0x1, 0x3}));
    std::memcpy(&bytes[32], "sixteen-bytes-ok", 16);
    std::memcpy(&bytes[56], "\xC3\xA9\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16);
    const auto path = dir.File("antiguo ñ.vtrx", bytes);
    dir.File("antiguo ñ.vtrx.meta.json",
             BytesOf("{\"tags\":[\"uno\",\"dos\"],\"key_format\":\"text\",\"record_count\":2}"));
    // A table left beside it is not its own: the keys stay the record's.
    dir.File("antiguo ñ.vtrx.keys", BytesOf(std::string(40, 'z')));
    const ToolRun q = RunTool({"query", Utf8(path), "-t", "uno", "--json"});
    ASSERT_EQ(q.exitCode, 0) << q.err;
    const nlohmann::json j = Parsed(q.out);
    EXPECT_EQ(j["results"][0]["key"], "sixteen-bytes-ok");
    EXPECT_EQ(j["results"][1]["key"], "é");
    EXPECT_EQ(j["results"][1]["matched_names"], nlohmann::json({"uno"}));
    EXPECT_TRUE(j["warnings"].empty()) << q.out;
}

TEST(KeyTable, ATableThatIsNotTheFilesLeavesResultsWithoutKeys) {
    struct Case {
        const char* name;
        // Applied to a.vtrx.keys; b.vtrx.keys is another file's table of as many keys.
        void (*spoil)(const std::filesystem::path& a, const std::filesystem::path& b);
        std::string reason;
        std::string inspectReason;  // inspect's words, where they differ
    };
    const std::vector<Case> cases = {
        {"another file's table",
         [](const auto& a, const auto& b) {
             // Removed first: MinGW's copy_file does not overwrite.
             std::filesystem::remove(a);
             std::filesystem::copy_file(b, a);
         },
         "it was written for another index file", ""},
        {"missing", [](const auto& a, const auto&) { std::filesystem::remove(a); }, "no such file",
         ""},
        {"not a key table",
         [](const auto& a, const auto&) {
             std::vector<unsigned char> t = ReadBytes(a);
             t[0] = 'X';
             std::ofstream(a, std::ios::binary)
                 .write(reinterpret_cast<const char*>(t.data()),
                        static_cast<std::streamsize>(t.size()));
         },
         "not a key table", ""},
        {"another version",
         [](const auto& a, const auto&) {
             std::vector<unsigned char> t = ReadBytes(a);
             t[4] = 2;
             std::ofstream(a, std::ios::binary)
                 .write(reinterpret_cast<const char*>(t.data()),
                        static_cast<std::streamsize>(t.size()));
         },
         "version 2 is not one this tool reads", ""},
        {"another record count",
         [](const auto& a, const auto&) {
             std::vector<unsigned char> t = ReadBytes(a);
             t[16] = 99;
             std::ofstream(a, std::ios::binary)
                 .write(reinterpret_cast<const char*>(t.data()),
                        static_cast<std::streamsize>(t.size()));
         },
         "it holds the keys of 99 records, and this file has 3", ""},
        {"shorter than its header",
         [](const auto& a, const auto&) { std::filesystem::resize_file(a, 10); },
         "shorter than its 32-byte header", ""},
        {"cut short after the first key",
         [](const auto& a, const auto&) { std::filesystem::resize_file(a, 32 + 8); },
         "lies outside the key table", "3 records' keys point outside the key table"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto a = dir.path() / Utf8Path("a ñ.vtrx"), b = dir.path() / "b.vtrx";
        for (const auto& [path, prefix] : {std::pair{a, "a"}, std::pair{b, "b"}}) {
            const ToolRun made = RunTool(
                {"create", Utf8(path), "--from", "-", "--key-format", "text", "--tag-names"},
                std::string(prefix) + "-clave-1\tx\n" + prefix + "-2\tx\n" + prefix + "-3\tx\n");
            ASSERT_EQ(made.exitCode, 0) << made.err;
        }
        c.spoil(Utf8Path(Utf8(a) + ".keys"), Utf8Path(Utf8(b) + ".keys"));

        const ToolRun q = RunTool({"query", Utf8(a), "-t", "x", "--json"});
        ASSERT_EQ(q.exitCode, 0) << q.err;  // the names are sound; only the keys are gone
        const nlohmann::json j = Parsed(q.out);
        ASSERT_EQ(j["results"].size(), 3u);
        for (const auto& r : j["results"]) EXPECT_TRUE(r["key"].is_null()) << q.out;
        EXPECT_TRUE(Contains(Warnings(j), c.reason)) << q.out;
        const ToolRun text = RunTool({"query", Utf8(a), "-t", "x"});
        EXPECT_EQ(text.exitCode, 0);
        EXPECT_TRUE(Contains(text.err, "warning: ")) << text.err;
        EXPECT_TRUE(Contains(text.err, c.reason)) << text.err;
        EXPECT_FALSE(Contains(text.out, "b-clave")) << text.out;
        const ToolRun i = RunTool({"inspect", Utf8(a), "--json"});
        EXPECT_EQ(i.exitCode, 0);
        EXPECT_TRUE(
            Contains(Warnings(Parsed(i.out)), c.inspectReason.empty() ? c.reason : c.inspectReason))
            << i.out;
    }
}
