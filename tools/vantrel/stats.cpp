// `vantrel stats`: a picture of a file's tags, from one pass over the file's records:
// how many records carry each tag, and how many tags records carry.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "commands.h"
#include "index_reader.h"
#include "output.h"
#include "sidecar_file.h"
#include "tag_counts.h"
#include "tag_names.h"
#include "text.h"

namespace vantrel_tool {
namespace {

constexpr int BarWidth = 40;

// An empty file makes the whole 0; the guard then gives a share of 0 instead of NaN, and the same
// holds for the bars when no tag occurs.
double Share(std::uint64_t part, std::uint64_t whole) {
    return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

// Pads by the width shown on screen, not by bytes, so names with multi-byte characters still line
// up. Text wider than the column is returned as it is; without the test the unsigned subtraction
// would wrap to a huge count.
std::string Padded(const std::string& text, std::size_t width) {
    const std::size_t shown = DisplayWidth(text);
    return text + std::string(width > shown ? width - shown : 0, ' ');
}

}  // namespace

int RunStats(const StatsOptions& o, const Reporter& report) {
    const Json fileMember = {{"file", o.file}};
    FileNames known;
    Problem problem;
    if (!LoadFileNames(o.file, o.tagsFile, &known, &problem)) {
        return report.Fail(problem.kind, problem.message, fileMember);
    }
    IndexFile file;
    if (!file.Open(o.file, &problem)) return report.Fail(problem.kind, problem.message, fileMember);
    // The sidecar's names were paired with the identity read earlier, so they hold only if the
    // file opened now has the same id. Names from --tags-file do not depend on that identity and
    // are kept.
    if (o.tagsFile.empty() && file.fileId() != known.identity.fileId) {
        // Another file took its place since its sidecar was paired with it.
        known.names = TagNames();
        known.warnings.push_back(
            fmt::format("{} was replaced while it was read: tags show as numbers", o.file));
    }
    const TagNames& names = known.names;
    for (const std::string& w : known.warnings) report.Warn(w);

    const auto start = std::chrono::steady_clock::now();
    TagCounts counts;
    // CountTags adds to what counts already holds, so the blocks sum up to the whole file. The
    // lambda can be left by a jump if the file is cut short, so it must own nothing that needs a
    // destructor.
    const bool read = file.ForEachBlock(
        [&](const unsigned char* records, std::uint64_t n) { CountTags(records, n, &counts); },
        &problem);
    if (!read) return report.Fail(problem.kind, problem.message, fileMember);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // The most frequent first; equal counts in bit order.
    std::vector<int> order;
    // Tags that no record carries are left out, so order.size() is the number of tags in use.
    for (int bit = 0; bit < 64; ++bit) {
        if (counts.perTag[bit] > 0) order.push_back(bit);
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return counts.perTag[a] > counts.perTag[b]; });
    // The highest tag count that occurs. With records of 0, 2 and 5 tags it is 5, and the rows for
    // 1, 3 and 4 are still shown, with zeros. An empty file leaves it 0, which gives one row.
    int mostTags = 0;
    for (int n = 0; n <= 64; ++n) {
        if (counts.perCount[n] > 0) mostTags = n;
    }
    const std::uint64_t records = counts.records;

    if (report.json()) {
        Json tags = Json::array(), perRecord = Json::array();
        for (const int bit : order) {
            // The name stays null for a bit without one, since Show would return the number as
            // text and a reader of the JSON could take it for a name.
            Json tag = {{"bit", bit}, {"name", nullptr}};
            if (static_cast<std::size_t>(bit) < names.size()) tag["name"] = names.Show(bit);
            tag["records"] = counts.perTag[bit];
            tag["share"] = RoundedTo(Share(counts.perTag[bit], records), 1e6);
            tags.push_back(std::move(tag));
        }
        for (int n = 0; n <= mostTags; ++n) {
            perRecord.push_back({{"tags", n},
                                 {"records", counts.perCount[n]},
                                 {"share", RoundedTo(Share(counts.perCount[n], records), 1e6)}});
        }
        Json members = fileMember;
        members["record_count"] = records;
        members["tags_used"] = order.size();
        members["tags"] = std::move(tags);
        members["tags_per_record"] = std::move(perRecord);
        members["scan_seconds"] = RoundedTo(seconds, 1e9);
        members["warnings"] = known.warnings;
        report.Succeed(std::move(members));
        return ExitOk;
    }

    const bool unicode = sys::StandardOutputShowsUnicode();
    // The first column serves both tables, so it starts at the width of the longer heading. Names
    // are measured after Printable because that is the form printed.
    std::size_t nameWidth = std::string("tags per record").size();
    for (const int bit : order)
        nameWidth = std::max(nameWidth, DisplayWidth(Printable(names.Show(bit))));
    Print("{}: {}, {} of the 64 tags occur{}\n", o.file, Counted(records, "record", "records"),
          order.size(), names.empty() ? "" : fmt::format(" ({} named)", names.size()));
    // Bars are scaled to the most frequent tag, percentages to all records: of 1000 records, with
    // 500 for the top tag, a tag on 250 shows 25.0% and a bar of half the full share. These
    // percentages may add up to more than 100, as a record can carry several tags.
    const std::uint64_t top = order.empty() ? 0 : counts.perTag[order.front()];
    Print("\n{}  {:>13}  {:>6}\n", Padded("tag", nameWidth), "records", "share");
    for (const int bit : order) {
        const std::uint64_t n = counts.perTag[bit];
        Print("{}  {:>13}  {:>5.1f}%  {}\n", Padded(Printable(names.Show(bit)), nameWidth),
              Grouped(n), 100 * Share(n, records), Bar(Share(n, top), BarWidth, unicode));
    }
    // Here each record falls in exactly one row, so the longest bar goes to the commonest tag
    // count, which need not be the first row.
    std::uint64_t mostRecords = 0;
    for (int n = 0; n <= mostTags; ++n) mostRecords = std::max(mostRecords, counts.perCount[n]);
    Print("\n{}  {:>13}  {:>6}\n", Padded("tags per record", nameWidth), "records", "share");
    for (int n = 0; n <= mostTags; ++n) {
        const std::uint64_t c = counts.perCount[n];
        Print("{}  {:>13}  {:>5.1f}%  {}\n", Padded(fmt::format("{}", n), nameWidth), Grouped(c),
              100 * Share(c, records), Bar(Share(c, mostRecords), BarWidth, unicode));
    }
    Print("\nread {} in {} ({} records/s)\n", Counted(records, "record", "records"),
          Seconds(seconds), PerSecond(seconds > 0 ? records / seconds : 0));
    return ExitOk;
}

}  // namespace vantrel_tool
