// How close `vantrel stats` counts to the speed of reading memory, for a file in the page
// cache, interleaved on one core, each pass opening or mapping the file afresh as the tool
// does: the tool's own pass (IndexFile, whose mapping is guarded against a file cut
// short), the count over positioned reads of BLOCK records into one buffer, the count over
// a plain mapping, and the plainest pass that reads every byte of a mapping (a sum of its
// 64-bit words). The mappings pay their page faults, the reads their copies.
//
//   vantrel-stats-bench [RECORDS] [ROUNDS] [BLOCK]
//   default 20,000,000 records (458 MiB), 9 rounds, blocks of 65,536 records
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "index_format.h"
#include "index_reader.h"
#include "random_masks.h"
#include "tag_counts.h"

using namespace vantrel_tool;

namespace {

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Mapping {
    const unsigned char* data;
    std::size_t size;
};

Mapping Map(int fd, std::size_t size) {
    void* at = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (at == MAP_FAILED) {
        std::perror("mmap");
        std::exit(1);
    }
    madvise(at, size, MADV_SEQUENTIAL);
    return {static_cast<const unsigned char*>(at), size};
}

double TimeCount(int fd, std::size_t size, std::uint64_t records, std::uint64_t* check) {
    const double start = Now();
    const Mapping m = Map(fd, size);
    TagCounts counts;
    CountTags(m.data + HeaderSize, records, &counts);
    munmap(const_cast<unsigned char*>(m.data), m.size);
    const double seconds = Now() - start;
    *check += counts.perTag[0];
    return seconds;
}

double TimeTool(const std::string& path, std::uint64_t* check) {
    const double start = Now();
    IndexFile file;
    Problem problem;
    TagCounts counts;
    if (!file.Open(path, &problem) ||
        !file.ForEachBlock(
            [&](const unsigned char* records, std::uint64_t n) { CountTags(records, n, &counts); },
            &problem)) {
        std::fprintf(stderr, "%s\n", problem.message.c_str());
        std::exit(1);
    }
    const double seconds = Now() - start;
    *check += counts.perTag[0];
    return seconds;
}

double TimeBlocks(int fd, std::uint64_t records, std::uint64_t block, std::uint64_t* check) {
    const double start = Now();
    std::vector<unsigned char> buffer(RecordSize * std::min(records, block));
    TagCounts counts;
    for (std::uint64_t first = 0; first < records; first += block) {
        const std::uint64_t n = std::min(records - first, block);
        const std::size_t length = n * RecordSize;
        std::size_t got = 0;
        while (got < length) {
            const ssize_t r = pread(fd, buffer.data() + got, length - got,
                                    static_cast<off_t>(HeaderSize + first * RecordSize + got));
            if (r <= 0) {
                std::perror("pread");
                std::exit(1);
            }
            got += static_cast<std::size_t>(r);
        }
        CountTags(buffer.data(), n, &counts);
    }
    const double seconds = Now() - start;
    *check += counts.perTag[0];
    return seconds;
}

double TimeRead(int fd, std::size_t size, std::uint64_t* check) {
    const double start = Now();
    const Mapping m = Map(fd, size);
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i + 8 <= m.size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, m.data + i, sizeof word);
        sum += word;
    }
    munmap(const_cast<unsigned char*>(m.data), m.size);
    const double seconds = Now() - start;
    *check += sum;
    return seconds;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t records = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20000000;
    const int pairs = argc > 2 ? std::atoi(argv[2]) : 9;
    const std::uint64_t block =
        argc > 3 ? std::strtoull(argv[3], nullptr, 10) : IndexFile::BlockRecords;
    if (records == 0 || records > MaxRecordCount || pairs < 1 || block == 0) {
        std::fprintf(stderr, "usage: vantrel-stats-bench [RECORDS] [PAIRS] [BLOCK]\n");
        return 2;
    }
    char path[] = "/tmp/vantrel-stats-bench-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        std::perror("mkstemp");
        return 1;
    }
    unlink(path);  // gone when the benchmark ends, however it ends
    unsigned char header[HeaderSize];
    EncodeHeader(header, records);
    std::vector<unsigned char> chunk(RecordSize << 16, 0);
    RandomMasks masks(7, 0.1);
    bool ok = write(fd, header, HeaderSize) == HeaderSize;
    for (std::uint64_t done = 0; ok && done < records;) {
        const std::uint64_t n = std::min<std::uint64_t>(records - done, 1 << 16);
        for (std::uint64_t i = 0; i < n; ++i) {
            StoreU64(chunk.data() + i * RecordSize + TagMaskOffsetInRecord, masks.Next());
        }
        ok = write(fd, chunk.data(), n * RecordSize) == static_cast<ssize_t>(n * RecordSize);
        done += n;
    }
    if (!ok) {
        std::perror("write");
        return 1;
    }
    const std::size_t size = HeaderSize + RecordSize * records;

    // The file is already unlinked; the tool opens it by this name.
    const std::string byFd = "/proc/self/fd/" + std::to_string(fd);

    std::uint64_t check = 0;
    TimeRead(fd, size, &check);  // the file in the page cache before anything is timed
    constexpr int Passes = 4;
    const char* names[Passes] = {"the tool (guarded mapping)", "counting read blocks",
                                 "counting a mapping", "reading every mapped byte"};
    std::vector<double> times[Passes], toMapping[Passes];
    for (int p = 0; p < pairs; ++p) {
        // Rotate which goes first, so that none always follows another.
        double t[Passes] = {};
        for (int k = 0; k < Passes; ++k) {
            const int which = (p + k) % Passes;
            switch (which) {
                case 0:
                    t[0] = TimeTool(byFd, &check);
                    break;
                case 1:
                    t[1] = TimeBlocks(fd, records, block, &check);
                    break;
                case 2:
                    t[2] = TimeCount(fd, size, records, &check);
                    break;
                default:
                    t[3] = TimeRead(fd, size, &check);
                    break;
            }
        }
        for (int k = 0; k < Passes; ++k) {
            times[k].push_back(t[k]);
            toMapping[k].push_back(t[k] / t[2]);
        }
    }
    close(fd);
    std::printf(
        "stats over %llu records (%.0f MiB) in the page cache, blocks of %llu records, median "
        "of %d rounds:\n",
        static_cast<unsigned long long>(records), size / 1048576.0,
        static_cast<unsigned long long>(block), pairs);
    std::printf("  %-28s %9s %17s %10s %12s\n", "", "time", "records/s", "bytes/s", "/ mapping");
    for (int k = 0; k < Passes; ++k) {
        const double s = Median(times[k]);
        std::printf("  %-28s %6.1f ms %8.0f M rec/s %5.2f GB/s %12.3f\n", names[k], s * 1e3,
                    records / s / 1e6, size / s / 1e9, Median(toMapping[k]));
    }
    std::printf("  (/ mapping: the median of the paired ratios to counting a mapping)\n");
    return check == 42 ? 3 : 0;  // keeps both passes from being optimised away
}
