#include "shard_query.h"

#include <algorithm>
#include <bit>
#include <chrono>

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
    Finish();
    {
        std::lock_guard<std::mutex> hold(mutex_);
        stop_.store(true);
    }
    wake_.notify_all();
    for (const auto& w : workers_) w->thread.join();
}

void LanePool::Start(std::function<void(std::size_t)> work) {
    Finish();
    work_ = std::move(work);
    round_.fetch_add(1);
    // A lane parks only after announcing it; one that is announced is woken here, one that
    // is not sees the new round before it sleeps (both are sequentially consistent).
    if (parked_.load() > 0) {
        std::lock_guard<std::mutex> hold(mutex_);
        wake_.notify_all();
    }
    work_(0);
}

void LanePool::Finish() {
    const std::uint64_t round = round_.load();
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
        work_(lane);
        self.done.store(seen, std::memory_order_release);
    }
}

SetQuery::SetQuery(std::vector<Part> parts, std::size_t threads)
    : parts_(std::move(parts)),
      answers_(parts_.size()),
      heads_(parts_.size()),
      pool_(std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(parts_.size(), 1))) {}

Vantrel_Status SetQuery::Warm(std::size_t* failedShard) {
    pool_.Start([this](std::size_t lane) {
        for (std::size_t s = lane; s < parts_.size(); s += pool_.lanes()) {
            Vantrel_U32 count = 0;
            answers_[s].status = Vantrel_Warm(parts_[s].path.c_str(), &count);
            // Another file in the shard's place since the set was checked.
            if (answers_[s].status == Vantrel_Ok && count != parts_[s].records) {
                answers_[s].status = Vantrel_IndexUnavailable;
            }
        }
    });
    pool_.Finish();
    for (std::size_t s = 0; s < parts_.size(); ++s) {
        if (answers_[s].status != Vantrel_Ok) {
            *failedShard = s;
            return answers_[s].status;
        }
    }
    return Vantrel_Ok;
}

Vantrel_Status SetQuery::TopTags(std::uint64_t mask, std::uint32_t k, std::vector<SetHit>* hits,
                                 std::size_t* failedShard) {
    pool_.Finish();  // the previous query's scans use the buffers
    // Room for what each shard can return; reserved once for repeated queries of one k.
    for (std::size_t s = 0; s < parts_.size(); ++s) {
        const std::size_t room = std::min<std::uint64_t>(k, parts_[s].records);
        if (answers_[s].records.size() != room) {
            answers_[s].records.assign(room, 0);
            answers_[s].scores.assign(room, 0);
        }
    }
    pool_.Start([this, mask](std::size_t lane) {
        for (std::size_t s = lane; s < parts_.size(); s += pool_.lanes()) {
            Answer& a = answers_[s];
            a.status = Vantrel_TopTags(parts_[s].path.c_str(), mask,
                                       static_cast<Vantrel_U32>(a.records.size()), a.records.data(),
                                       a.scores.data(), &a.count);
        }
    });
    const Answer& head = answers_[0];
    const auto full = static_cast<Vantrel_U32>(std::popcount(mask));
    if (head.status == Vantrel_Ok && head.count == k && head.scores[k - 1] == full) {
        hits->clear();
        for (Vantrel_U32 i = 0; i < k; ++i) {
            hits->push_back(
                {parts_[0].first + head.records[i], head.scores[i], 0, head.records[i]});
        }
        return Vantrel_Ok;
    }
    pool_.Finish();
    for (std::size_t s = 0; s < parts_.size(); ++s) {
        if (answers_[s].status != Vantrel_Ok) {
            *failedShard = s;
            return answers_[s].status;
        }
    }
    // Exact: a record of the set's top k has fewer than k records of the set above it, so
    // fewer than k of its own shard, whose top k (all the library's early stop leaves out
    // is ranked below k full matches) therefore holds it; shards hold ascending ranges, so
    // a shard's order is the set's order.
    hits->clear();
    std::fill(heads_.begin(), heads_.end(), 0);
    std::vector<std::size_t>& heads = heads_;
    while (hits->size() < k) {
        std::size_t best = parts_.size();
        for (std::size_t s = 0; s < parts_.size(); ++s) {
            if (heads[s] == answers_[s].count) continue;
            if (best == parts_.size() ||
                answers_[s].scores[heads[s]] > answers_[best].scores[heads[best]]) {
                best = s;  // equal scores: the lower shard, hence the lower ordinal, stays
            }
        }
        if (best == parts_.size()) break;
        const Vantrel_U32 local = answers_[best].records[heads[best]];
        hits->push_back({parts_[best].first + local, answers_[best].scores[heads[best]],
                         static_cast<std::uint32_t>(best), local});
        ++heads[best];
    }
    return Vantrel_Ok;
}

}  // namespace vantrel_tool
