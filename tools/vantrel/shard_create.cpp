// `vantrel create OUT --shards N`: N ordinary index files of contiguous record ranges beside
// OUT, each written as `create` writes one file, then the manifest at OUT, last, so that a
// manifest in place always names shards that are in place.
#include <fmt/format.h>

#include <chrono>
#include <random>
#include <set>
#include <vector>

#include "commands.h"
#include "index_format.h"
#include "index_reader.h"
#include "output.h"
#include "platform/atomic_file.h"
#include "platform/tool_platform.h"
#include "progress.h"
#include "random_masks.h"
#include "shard_commands.h"
#include "shard_set.h"
#include "sidecar_file.h"
#include "tag_counts.h"
#include "text.h"

namespace vantrel_tool {
namespace {

// Below this many records a shard is not worth a thread's wake-up; auto makes fewer shards.
constexpr std::uint64_t AutoRecordsPerShard = 1000000;

// A small file under a temporary name, synced, then in place, as create writes its files.
bool WriteWhole(const std::string& path, const std::string& text, bool replace,
                std::string* error) {
    // The text reaches the disk under a temporary name before Place gives it the real one, so a
    // write that fails halfway returns here with whatever stood at the path untouched.
    AtomicFile file;
    if (!file.Create(path, error) ||
        !sys::WriteAll(file.handle(), text.data(), text.size(), error)) {
        return false;
    }
    // Placed is the one outcome that can succeed, and even then the folder has to be synced, since
    // the new name is an entry of the folder and not of the file. Exists and InUse get their
    // wording here; for Failed the text in error is what Place left there.
    switch (file.Place(replace, error)) {
        case sys::PlaceResult::Placed:
            return SystemFileOps().SyncFolderOf(path, error);
        case sys::PlaceResult::Exists:
            *error = "it exists (add --force to replace it)";
            return false;
        case sys::PlaceResult::InUse:
            *error = "another program has it open";
            return false;
        case sys::PlaceResult::Failed:
            return false;
    }
    return false;
}

// The records --from holds: its lines, the last one also without its newline. Standard
// input is kept in a file beside OUT first, since every shard reads it again.
bool CountLines(const CreateOptions& o, std::string* source, AtomicFile* spool,
                std::uint64_t* lines, Problem* problem) {
    // An out of 0 means that no copy is kept: the loop below writes a block out only when the
    // spool has supplied a handle.
    sys::Handle in = sys::StandardInput(), out = 0;
    std::string why;
    *source = o.from;
    if (o.from != "-") {
        // Asked before opening because some platforms open a folder for reading without complaint
        // and fail only at the first read, with a less helpful message.
        if (sys::KindOf(o.from) == sys::PathKind::Folder) {
            *problem = {ErrorKind::Io, fmt::format("cannot read {}: it is a folder", o.from)};
            return false;
        }
        if (!sys::OpenForRead(o.from, &in, &why)) {
            *problem = {ErrorKind::Io, fmt::format("cannot open {}: {}", o.from, why)};
            return false;
        }
    } else if (!spool->Create(o.out, &why)) {
        *problem = {ErrorKind::Io, fmt::format("cannot create a file next to {}: {}", o.out, why)};
        return false;
    } else {
        out = spool->handle();
        *source = spool->tempPath();
    }
    std::vector<char> block(std::size_t{1} << 20);
    std::uint64_t newlines = 0;
    // Starting as a newline makes empty input count as 0 lines. After the loop a last byte other
    // than a newline adds one line: "a\nb" has one newline and ends in b, so 2 lines, and "a\nb\n"
    // has two newlines and nothing to add, also 2.
    char last = '\n';
    bool ok = true;
    for (;;) {
        std::size_t got = 0;
        if (!sys::Read(in, block.data(), block.size(), &got, &why)) {
            *problem = {ErrorKind::Io, fmt::format("cannot read {}: {}",
                                                   o.from == "-" ? "standard input" : o.from, why)};
            ok = false;
            break;
        }
        if (got == 0) break;
        for (std::size_t i = 0; i < got; ++i) newlines += block[i] == '\n';
        // got is at least 1 here, as the end of input has already left the loop, so the index
        // cannot wrap.
        last = block[got - 1];
        if (out != 0 && !sys::WriteAll(out, block.data(), got, &why)) {
            *problem = {ErrorKind::Io, fmt::format("cannot write {}: {}", *source, why)};
            ok = false;
            break;
        }
    }
    if (out != 0) ok = spool->Finish(&why) && ok;
    if (o.from != "-") sys::Close(in, &why);
    *lines = newlines + (last != '\n' ? 1 : 0);
    return ok;
}

// Picks a count from the cores and the amount of work, raised where the per-file record limit
// demands more files. With 8 cores and 2,500,000 records, bySize rounds up to 3 and the smaller of
// 8 and 3 gives 3 shards, unless needed is higher. The result is at least 2 even for 0 or 1
// records, and at most MaxShards even when needed is greater; RunCreateShards turns down both of
// those extremes itself.
std::uint32_t AutoShards(std::uint64_t records) {
    const std::uint64_t byCores = std::min<std::uint64_t>(sys::UsableCores(), MaxShards);
    const std::uint64_t bySize = (records + AutoRecordsPerShard - 1) / AutoRecordsPerShard;
    const std::uint64_t needed = (records + MaxRecordCount - 1) / MaxRecordCount;
    return static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>(std::max(std::min(byCores, bySize), needed), 2, MaxShards));
}

// Replaces each occurrence from left to right. The search resumes after the inserted text, so a
// replacement that contains the searched text cannot loop forever; an empty search text, which
// would match at every position, returns the text unchanged.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; !from.empty() && (at = text.find(from, at)) != std::string::npos;) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
    return text;
}

}  // namespace

// Works in phases whose order matters: refuse what can be refused before any shard is written, fix
// the ranges, create the shards in order, count their tags, bring their sidecars to the final
// names, and place the manifest. From the first finished shard until the manifest is in place, a
// failure goes through undo before it is reported.
int RunCreateShards(const CreateOptions& o, const Reporter& report) {
    const auto start = std::chrono::steady_clock::now();
    const Json fileMember = {{"file", o.out}};
    const auto fail = [&](ErrorKind kind, const std::string& message) {
        return report.Fail(kind, message, fileMember);
    };
    // Comes before the input is counted, so that an OUT that must not be written costs no reading
    // of a long file or of standard input.
    if (const std::optional<OutRefusal> refusal = RefuseOut(o.out, o.force)) {
        return fail(refusal->kind, refusal->message);
    }

    std::uint64_t total = o.count;
    std::string source;
    AtomicFile spool;  // standard input, kept for every shard to read; never put in place
    if (!o.random) {
        Problem problem;
        // source comes back as the --from path or as the spool's temporary path. The spool is
        // declared outside this block because the shards open that path much later.
        if (!CountLines(o, &source, &spool, &total, &problem)) {
            return fail(problem.kind, problem.message + "; nothing was written");
        }
    }
    // Only possible once total is known, since an automatic count depends on it.
    const std::uint32_t n = o.shards == ShardsAuto ? AutoShards(total) : o.shards;
    // Past this check total / n is at least 1, so no shard is empty. An automatic count is never
    // below 2, so input of 0 or 1 records ends here as well.
    if (total < n) {
        return fail(ErrorKind::BadInput,
                    fmt::format("{} shards need at least {} records, and {} holds {}; nothing "
                                "was written",
                                n, n,
                                o.random        ? "--random"
                                : o.from == "-" ? "standard input"
                                                : o.from,
                                total));
    }
    // The rounded-up quotient is the size of the largest shard: 10 records in 4 shards gives 3.
    if ((total + n - 1) / n > MaxRecordCount) {
        return fail(ErrorKind::BadInput,
                    fmt::format("{} records in {} shards is more than {} a shard; use more "
                                "shards (at most {}); nothing was written",
                                total, n, MaxRecordCount, MaxShards));
    }

    ShardSet set;
    set.recordCount = total;
    // Lays out contiguous ranges whose sizes differ by at most one, the larger ones first. For 10
    // records in 4 shards, 10 % 4 is 2, so the sizes are 3, 3, 2, 2 and the first ordinals 0, 3,
    // 6, 8. Queries rely on this ascending order when they settle equal scores by the lower shard.
    for (std::uint32_t i = 0; i < n; ++i) {
        Shard s;
        s.file = ShardName(o.out, i);
        s.path = FolderOf(o.out) + s.file;
        s.first = i == 0 ? 0 : set.shards.back().first + set.shards.back().records;
        s.records = total / n + (i < total % n ? 1 : 0);
        // Anything at the path counts, a folder too. All the names are tested before the first
        // shard is created, which is what lets the message say that nothing was written.
        if (!o.force && sys::KindOf(s.path) != sys::PathKind::Missing) {
            return fail(ErrorKind::Exists,
                        fmt::format("shard {} ({}) already exists; add --force to replace it; "
                                    "nothing was written",
                                    i, s.path));
        }
        set.shards.push_back(s);
    }

    // Each shard's file and sidecar, as create writes one file; removed if the set fails.
    std::vector<std::string> written;
    // Covers the shards this run has finished, as listed in written. The sidecar is removed
    // without asking whether the shard has one, and nothing looks at the outcome, so the failure
    // that led here stays the one reported.
    const auto undo = [&] {
        for (const std::string& path : written) {
            sys::RemoveFile(path);
            sys::RemoveFile(MetaPathFor(path));
        }
    };
    // Grows from shard to shard, so they have to be created in order and not in parallel: a tag's
    // number depends on the names that earlier shards have met.
    std::vector<std::string> names;
    // Shard by shard: each one's own progress would restart at every shard.
    Progress progress(!o.quiet, "creating", total);
    for (std::uint32_t i = 0; i < n; ++i) {
        const Shard& s = set.shards[i];
        CreateOptions part = o;
        part.out = s.path;
        // With no shards asked for, the copied options describe one plain file instead of another
        // set.
        part.shards = 0;
        part.quiet = true;
        // Both branches select the shard's own range. In the example of 10 records in 4 shards,
        // shard 1 skips 3 records and takes 3, through count for random records and through limit
        // for lines.
        if (o.random) {
            part.count = s.records;
            part.skip = s.first;
        } else {
            // Not o.from: standard input was used up by the counting, and its copy can be read
            // again from the start by each shard.
            part.from = source;
            part.skip = s.first;
            part.limit = s.records;
            // Names by first appearance: each shard goes on from the names before it.
            if (o.tagNames && o.tagsFile.empty()) part.startNames = names;
        }
        // Holds the failure back instead of reporting it, so the user gets one message, with the
        // shard's number and path added. The outcome is read from kept, not from RunCreate's
        // return value.
        KeptFailure kept;
        RunCreate(part, Reporter(report.command(), &kept));
        if (kept.failed) {
            undo();
            const std::string message =
                spool.tempPath().empty()
                    ? kept.message
                    : Replaced(kept.message, spool.tempPath(), "standard input");
            return fail(kept.kind, fmt::format("shard {} ({}): {}", i, s.path, message));
        }
        // Listed before the read-back below, so that undo also removes this shard if its header
        // cannot be read.
        written.push_back(s.path);
        // The shard's own file id, as create gave it.
        std::uint64_t size = 0;
        unsigned char head[HeaderSize] = {};
        Problem readBack;
        if (!ReadHead(s.path, &size, head, &readBack)) {
            undo();
            return fail(readBack.kind, readBack.message + "; the shards were removed");
        }
        set.shards[i].fileId = IdentityOf(head).fileId;
        progress.Update(s.first + s.records, s.first + s.records);
        const FileMeta meta = ReadMeta(s.path, IdentityOf(head));
        // Each paired sidecar overwrites what the one before gave. As every list continues the
        // previous one, names ends up as the longest, the one that serves the whole set.
        if (meta.state == FileMeta::State::Paired) {
            names = meta.meta.tags;
            set.named = meta.meta.named;
            set.keyFormat = meta.meta.keyFormat;
        }
    }
    progress.Finish();
    set.tags = names;
    // The tags' counts, for queries to judge how far they are likely to scan.
    set.tagRecords.assign(64, 0);
    // A second pass that reads every record back from the finished shards. SetQuery uses these
    // totals only when there are exactly 64 of them, one for each bit of a mask.
    for (std::uint32_t i = 0; i < n; ++i) {
        IndexFile file;
        Problem problem;
        if (!file.Open(set.shards[i].path, &problem)) {
            undo();
            return fail(problem.kind, problem.message + "; the shards were removed");
        }
        TagCounts counts;
        if (!file.ForEachBlock([&](const unsigned char* records,
                                   std::uint64_t count) { CountTags(records, count, &counts); },
                               &problem)) {
            undo();
            return fail(problem.kind, problem.message + "; the shards were removed");
        }
        // counts starts afresh for each shard and is added here: a tag on 400 records of one shard
        // and 100 of the next stands at 500 for the set.
        for (int bit = 0; bit < 64; ++bit) set.tagRecords[bit] += counts.perTag[bit];
    }
    // The earlier shards learnt fewer names; every shard carries the set's.
    std::string why;
    // If shard 0 learnt a, b and shard 1 went on to a, b, c, shard 0's sidecar is rewritten with
    // all three. The names it already had keep their positions, so the masks in its records still
    // mean the same. A set without names has nothing to spread.
    for (std::uint32_t i = 0; set.named && i < n; ++i) {
        std::uint64_t size = 0;
        unsigned char head[HeaderSize] = {};
        Problem readBack;
        if (!ReadHead(set.shards[i].path, &size, head, &readBack)) {
            undo();
            return fail(readBack.kind, readBack.message + "; the shards were removed");
        }
        FileMeta meta = ReadMeta(set.shards[i].path, IdentityOf(head));
        if (meta.state == FileMeta::State::Paired && meta.meta.tags != names) {
            meta.meta.tags = names;
            // Replaces regardless of --force, because the sidecar in the way is the one this run
            // has just paired with the shard.
            if (!WriteWhole(meta.path, EncodeMeta(meta.meta), true, &why)) {
                undo();
                return fail(
                    ErrorKind::Io,
                    fmt::format("cannot write {}: {}; the shards were removed", meta.path, why));
            }
        }
    }
    // By now the file ids, names and tag totals in set are final. Passing o.force rather than true
    // means that a file which appeared at OUT since the check at the start is still not
    // overwritten without --force.
    if (!WriteWhole(o.out, EncodeManifest(set), o.force, &why)) {
        undo();
        return fail(ErrorKind::Io, fmt::format("cannot write the manifest {}: {}; the shards "
                                               "were removed",
                                               o.out, why));
    }
    // A sidecar of a file that OUT was would describe the manifest wrongly.
    if (sys::KindOf(MetaPathFor(o.out)) == sys::PathKind::File) sys::RemoveFile(MetaPathFor(o.out));

    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Worked out from the record counts, not measured on disk; sidecars and the manifest are not
    // included.
    std::uint64_t bytes = 0;
    for (const Shard& s : set.shards) {
        std::uint64_t size = 0;
        ExpectedFileSize(s.records, &size);
        bytes += size;
    }
    // Made only to learn the density really applied, which can differ from the one asked for; both
    // forms of the report then show the two.
    const RandomMasks masks(o.seed, o.density);
    if (report.json()) {
        Json out = fileMember;
        Json shards = Json::array();
        for (const Shard& s : set.shards) {
            shards.push_back({{"file", s.path},
                              {"file_id", FileIdText(s.fileId)},
                              {"first", s.first},
                              {"records", s.records}});
        }
        out["records"] = total;
        out["bytes"] = bytes;
        out["seconds"] = seconds;
        out["shards"] = std::move(shards);
        // Null says that the set has no names, which an empty list would not make clear.
        out["tags"] = set.named ? Json(set.tags) : Json(nullptr);
        out["key_format"] =
            set.keyFormat == KeyFormat::None ? Json(nullptr) : Json(KeyFormatName(set.keyFormat));
        out["random"] =
            o.random
                ? Json{{"density", o.density}, {"density_used", masks.Density()}, {"seed", o.seed}}
                : Json(nullptr);
        report.Succeed(std::move(out));
        return ExitOk;
    }
    // Silences only the text form; a JSON result has already been delivered above, whatever
    // o.quiet says.
    if (!o.quiet) {
        Print(
            "created the shard set {}: {} in {} shards ({} to {}), {} bytes, in {} ({} "
            "records/s)\n",
            o.out, Counted(total, "record", "records"), n, set.shards.front().path,
            set.shards.back().path, Grouped(bytes), Seconds(seconds),
            PerSecond(seconds > 0 ? total / seconds : 0));
        if (o.random) {
            Print("random tags: each set with probability {}{}, seed {}\n", o.density,
                  masks.Density() == o.density ? ""
                                               : fmt::format(" (used as {:.6f})", masks.Density()),
                  o.seed);
        }
        // Either names or a key format is enough for this line, and the part that is absent is
        // spelled out as "tags as numbers" or "no keys".
        if (set.named || set.keyFormat != KeyFormat::None) {
            Print("names and keys in {} and each shard's .meta.json: {}{}\n", o.out,
                  set.named ? Counted(set.tags.size(), "tag name", "tag names")
                            : std::string("tags as numbers"),
                  set.keyFormat == KeyFormat::None
                      ? std::string(", no keys")
                      : fmt::format(", keys as {}", KeyFormatName(set.keyFormat)));
        }
    }
    return ExitOk;
}

}  // namespace vantrel_tool
