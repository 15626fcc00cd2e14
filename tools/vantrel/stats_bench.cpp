// How close `vantrel stats` counts to the speed of reading memory: the counting pass over a
// mapped file in the page cache, against the plainest pass that reads every byte of the same
// mapping (a sum of its 64-bit words), paired and interleaved on one core. Both map the
// file afresh each time, as `vantrel stats` does, so both pay the same page faults.
//
//   vantrel-stats-bench [RECORDS] [PAIRS]     default 20,000,000 records (458 MiB), 9 pairs
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "index_format.h"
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
    if (records == 0 || records > MaxRecordCount || pairs < 1) {
        std::fprintf(stderr, "usage: vantrel-stats-bench [RECORDS] [PAIRS]\n");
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

    std::uint64_t check = 0;
    TimeRead(fd, size, &check);  // the file in the page cache before anything is timed
    std::vector<double> ratios, counting, reading;
    for (int p = 0; p < pairs; ++p) {
        // Alternate which goes first, so that neither always follows the other.
        double c, r;
        if (p % 2 == 0) {
            c = TimeCount(fd, size, records, &check);
            r = TimeRead(fd, size, &check);
        } else {
            r = TimeRead(fd, size, &check);
            c = TimeCount(fd, size, records, &check);
        }
        counting.push_back(c);
        reading.push_back(r);
        ratios.push_back(c / r);
    }
    close(fd);
    const double c = Median(counting), r = Median(reading);
    std::printf(
        "stats over %llu records (%.0f MiB) in the page cache, median of %d pairs:\n"
        "  counting tags          %7.1f ms  %6.0f M records/s  %5.2f GB/s\n"
        "  reading every byte     %7.1f ms  %6.0f M records/s  %5.2f GB/s\n"
        "  counting / reading     %.2f (median of the paired ratios; 1.00 is memory speed)\n",
        static_cast<unsigned long long>(records), size / 1048576.0, pairs, c * 1e3,
        records / c / 1e6, size / c / 1e9, r * 1e3, records / r / 1e6, size / r / 1e9,
        Median(ratios));
    return check == 42 ? 3 : 0;  // keeps both passes from being optimised away
}
