#include "shard_query.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>

namespace vantrel_tool {
namespace {

// How long a lane looks for the next round before it sleeps: long enough for a host's next
// query in a loop to find it awake (a sleeping lane takes tens of microseconds to wake,
// longer than a scan that stops early), short enough to cost an idle process nothing.
constexpr std::chrono::microseconds AwakeAfterRound{2000};

}  // namespace

LanePool::LanePool(std::size_t lanes) {
    for (std::size_t lane = 1; lane < std::max<std::size_t>(lanes, 1); ++lane) {
        workers_.push_back(std::make_unique<Worker>());
    }
    for (std::size_t i = 0; i < workers_.size(); ++i) {
        workers_[i]->thread = std::thread([this, i] { Serve(i + 1); });
    }
}

LanePool::~LanePool() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        stop_.store(true);
    }
    wake_.notify_all();
    for (const auto& w : workers_) w->thread.join();
}

void LanePool::Run(const std::function<void(std::size_t)>& work) {
    work_ = &work;
    const std::uint64_t round = round_.fetch_add(1) + 1;
    // A lane parks only after announcing it; one that is announced is woken here, one that
    // is not sees the new round before it sleeps (both are sequentially consistent).
    if (parked_.load() > 0) {
        std::lock_guard<std::mutex> hold(mutex_);
        wake_.notify_all();
    }
    work(0);
    for (const auto& w : workers_) {
        while (w->done.load(std::memory_order_acquire) != round) std::this_thread::yield();
    }
}

void LanePool::Serve(std::size_t lane) {
    Worker& self = *workers_[lane - 1];
    std::uint64_t seen = 0;
    for (;;) {
        const auto idleSince = std::chrono::steady_clock::now();
        while (round_.load() == seen && !stop_.load() &&
               std::chrono::steady_clock::now() - idleSince < AwakeAfterRound) {
            std::this_thread::yield();
        }
        if (round_.load() == seen && !stop_.load()) {
            std::unique_lock<std::mutex> hold(mutex_);
            parked_.fetch_add(1);
            wake_.wait(hold, [&] { return round_.load() != seen || stop_.load(); });
            parked_.fetch_sub(1);
        }
        if (stop_.load()) return;
        seen = round_.load();
        (*work_)(lane);
        self.done.store(seen, std::memory_order_release);
    }
}

SetQuery::SetQuery(std::vector<Part> parts, std::size_t threads,
                   const std::vector<std::uint64_t>& tagRecords, LibraryCalls library)
    : library_(library),
      parts_(std::move(parts)),
      answers_(parts_.size()),
      heads_(parts_.size()),
      pool_(std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(parts_.size(), 1))) {
    std::uint64_t total = 0;
    for (const Part& p : parts_) total += p.records;
    if (tagRecords.size() == 64 && total > 0) {
        for (const std::uint64_t n : tagRecords) tagShare_.push_back(double(n) / double(total));
    }
}

Vantrel_Status SetQuery::Warm(std::size_t* failedShard) {
    pool_.Run([&](std::size_t lane) {
        for (std::size_t s = lane; s < parts_.size(); s += pool_.lanes()) {
            Vantrel_U32 count = 0;
            answers_[s].status = library_.warm(parts_[s].path.c_str(), &count);
            // Another file in the shard's place since the set was checked.
            if (answers_[s].status == Vantrel_Ok && count != parts_[s].records) {
                answers_[s].status = Vantrel_IndexUnavailable;
            }
        }
    });
    for (std::size_t s = 0; s < parts_.size(); ++s) {
        if (answers_[s].status != Vantrel_Ok) {
            *failedShard = s;
            return answers_[s].status;
        }
    }
    return Vantrel_Ok;
}

std::size_t SetQuery::FirstWave(std::uint64_t mask, std::uint32_t k) const {
    if (tagShare_.empty()) return parts_.size();
    // Records carrying every asked-for tag, expected per shard if the tags fall
    // independently: a guide to where the scan stops, not to the answer, which stays exact
    // whatever the records hold.
    double share = 1;
    for (int bit = 0; bit < 64; ++bit) {
        if ((mask >> bit) & 1) share *= tagShare_[bit];
    }
    const double perShard = share * parts_.front().records;
    // With a margin: a shard too few costs a second wave, a shard too many only bandwidth.
    const double needed = perShard > 0 ? 1.5 * k / perShard : double(parts_.size());
    return std::clamp<std::size_t>(static_cast<std::size_t>(std::ceil(needed)), 1, parts_.size());
}

void SetQuery::Query(std::size_t shard, std::uint64_t mask) {
    Answer& a = answers_[shard];
    a.status = library_.topTags(parts_[shard].path.c_str(), mask,
                                static_cast<Vantrel_U32>(a.records.size()), a.records.data(),
                                a.scores.data(), &a.count);
}

Vantrel_Status SetQuery::TopTags(std::uint64_t mask, std::uint32_t k, std::vector<SetHit>* hits,
                                 std::size_t* failedShard) {
    // Room for what each shard can return; reserved once for repeated queries of one k.
    for (std::size_t s = 0; s < parts_.size(); ++s) {
        const std::size_t room = std::min<std::uint64_t>(k, parts_[s].records);
        if (answers_[s].records.size() != room) {
            answers_[s].records.assign(room, 0);
            answers_[s].scores.assign(room, 0);
        }
    }
    // The shards in waves from the first: once the shards scanned hold k records with every
    // tag, no record of a later shard can rank among them, so a query that stops early in
    // one file scans about as far in a set, and a full scan runs on every lane at once.
    const auto full = static_cast<Vantrel_U32>(std::popcount(mask));
    std::size_t end = 0;
    std::uint64_t fullFound = 0;
    for (std::size_t wave = FirstWave(mask, k); end < parts_.size() && fullFound < k;
         wave = parts_.size()) {
        const std::size_t begin = end;
        end = std::min(parts_.size(), begin + wave);
        if (end - begin == 1) {
            Query(begin, mask);  // on this thread: no lane to wake
        } else {
            pool_.Run([&](std::size_t lane) {
                for (std::size_t s = begin + lane; s < end; s += pool_.lanes()) Query(s, mask);
            });
        }
        for (std::size_t s = begin; s < end; ++s) {
            const Answer& a = answers_[s];
            if (a.status != Vantrel_Ok) {
                *failedShard = s;
                return a.status;
            }
            // An answer's records with every tag lead it.
            Vantrel_U32 n = 0;
            while (n < a.count && a.scores[n] == full) ++n;
            fullFound += n;
        }
    }
    // Exact: a record of the set's top k has fewer than k records of the set above it, so
    // fewer than k of its own shard, whose top k (all the library's early stop leaves out
    // is ranked below k full matches) therefore holds it; shards hold ascending ranges, so
    // a shard's order is the set's order, and shards past `end` rank below k full matches.
    hits->clear();
    std::fill(heads_.begin(), heads_.end(), 0);
    while (hits->size() < k) {
        std::size_t best = end;
        for (std::size_t s = 0; s < end; ++s) {
            if (heads_[s] == answers_[s].count) continue;
            if (best == end ||
                answers_[s].scores[heads_[s]] > answers_[best].scores[heads_[best]]) {
                best = s;  // equal scores: the lower shard, hence the lower ordinal, stays
            }
        }
        if (best == end) break;
        const Vantrel_U32 local = answers_[best].records[heads_[best]];
        hits->push_back({parts_[best].first + local, answers_[best].scores[heads_[best]],
                         static_cast<std::uint32_t>(best), local});
        ++heads_[best];
    }
    return Vantrel_Ok;
}

}  // namespace vantrel_tool
