// The binding's compiled half (vantrel._native), for CPython 3.11 and later through the
// stable ABI: one step from a query to its list of Match tuples, and a shard set's calls on
// lanes of its own. The package works without it (ctypes alone, as on Windows); with it, the
// library's call, the tuples and the keys cost no Python bytecode.
//
// It does not link the library: the package hands it the address of Vantrel_TopTags from
// the library ctypes loaded, so both halves use one library and one cache.
#define PY_SSIZE_T_CLEAN
#define Py_LIMITED_API 0x030B0000
#include <Python.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace {

using TopTagsFunction = std::int32_t (*)(const std::uint16_t*, std::uint64_t, std::uint32_t,
                                         std::uint32_t*, std::uint32_t*, std::uint32_t*);

constexpr std::size_t HeaderSize = 32;
constexpr std::size_t RecordSize = 24;
constexpr std::size_t KeySize = 16;
// Answers up to this many results use buffers on the stack: no allocation per query.
constexpr std::uint32_t StackResults = 1024;

// How a record's 16 key bytes read; the package picks the mode from the sidecar.
enum KeyMode : int { NoKeys = 0, InlineText = 1, TableText = 2, U64 = 3, Raw = 4 };

// The module's Searcher type, which a SetSearcher's shards must have.
PyObject* searcherType = nullptr;

// Forks seen by this process: lanes and locks made before a fork do not exist in the child.
std::atomic<std::uint64_t> forks{0};

// A file's keys, read from the package's own read-only mappings of the index and key table.
struct KeySource {
    int mode = NoKeys;
    Py_buffer index{};
    Py_buffer table{};

    const unsigned char* Record(std::uint32_t ordinal) const {
        return static_cast<const unsigned char*>(index.buf) + HeaderSize +
               RecordSize * std::size_t{ordinal};
    }
    bool Holds(std::uint32_t ordinal) const {
        return HeaderSize + RecordSize * (std::size_t{ordinal} + 1) <=
               static_cast<std::size_t>(index.len);
    }
    static std::uint64_t U64At(const unsigned char* p) {
        std::uint64_t v;
        std::memcpy(&v, p, sizeof v);
        return v;  // little-endian: the file's order and the only one this builds for
    }

    // The answer's keys are scattered over files larger than any cache: their loads are
    // started together (the key table's after the records' that point into it), so that
    // their misses overlap rather than follow each other.
    void Prefetch(const std::uint32_t* ordinals, std::uint32_t n) const {
        if (mode == NoKeys) return;
        for (std::uint32_t i = 0; i < n; ++i) {
            if (Holds(ordinals[i])) __builtin_prefetch(Record(ordinals[i]));
        }
        if (mode != TableText) return;
        for (std::uint32_t i = 0; i < n; ++i) {
            if (!Holds(ordinals[i])) continue;
            const std::uint64_t at = U64At(Record(ordinals[i]));
            if (at < static_cast<std::uint64_t>(table.len)) {
                __builtin_prefetch(static_cast<const char*>(table.buf) + at);
            }
        }
    }

    // A new reference, or nullptr with an exception set.
    PyObject* Key(std::uint32_t ordinal) const {
        if (mode == NoKeys || !Holds(ordinal)) return Py_NewRef(Py_None);
        const unsigned char* key = Record(ordinal);
        const auto* bytes = reinterpret_cast<const char*>(key);
        switch (mode) {
            case InlineText: {
                const void* end = std::memchr(key, 0, KeySize);
                const auto length = end ? static_cast<const unsigned char*>(end) - key
                                        : static_cast<std::ptrdiff_t>(KeySize);
                return PyUnicode_DecodeUTF8(bytes, length, "replace");
            }
            case TableText: {
                const std::uint64_t at = U64At(key), length = U64At(key + 8);
                const auto size = static_cast<std::uint64_t>(table.len);
                // A pair that points outside the table (a damaged record) gives None.
                if (at < HeaderSize || length > size || at > size - length) {
                    return Py_NewRef(Py_None);
                }
                return PyUnicode_DecodeUTF8(static_cast<const char*>(table.buf) + at,
                                            static_cast<Py_ssize_t>(length), "replace");
            }
            case U64:
                return PyLong_FromUnsignedLongLong(U64At(key));
            default:
                return PyBytes_FromStringAndSize(bytes, KeySize);
        }
    }

    void Release() {
        if (index.obj) PyBuffer_Release(&index);
        if (table.obj) PyBuffer_Release(&table);
    }
};

// Match(ordinal, score, key), made as tuple.__new__ makes an instance of a tuple subclass.
struct MatchMaker {
    PyObject* type = nullptr;
    allocfunc alloc = nullptr;

    PyObject* Make(std::uint64_t ordinal, std::uint32_t score, PyObject* key) const {
        PyObject* o = PyLong_FromUnsignedLongLong(ordinal);
        PyObject* s = PyLong_FromUnsignedLong(score);
        PyObject* match = o && s && key ? alloc(reinterpret_cast<PyTypeObject*>(type), 3) : nullptr;
        if (!match) {
            Py_XDECREF(o);
            Py_XDECREF(s);
            Py_XDECREF(key);
            return nullptr;
        }
        PyTuple_SetItem(match, 0, o);  // each steals its reference
        PyTuple_SetItem(match, 1, s);
        PyTuple_SetItem(match, 2, key);
        // Its items are ints, str, bytes or None, none of which can hold a reference back,
        // and a tuple never changes: it can be in no cycle, so the collector need not walk
        // it. Tracked, a thousand of them cost 115 ns each in collections (as many tuples
        // made in Python do); untracked, 5.
        PyObject_GC_UnTrack(match);
        return match;
    }
};

bool TakeMatchType(PyObject* type, MatchMaker* maker) {
    if (!PyType_Check(type) ||
        !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(type), &PyTuple_Type)) {
        PyErr_SetString(PyExc_TypeError, "the match type must be a tuple subclass");
        return false;
    }
    maker->alloc = reinterpret_cast<allocfunc>(
        PyType_GetSlot(reinterpret_cast<PyTypeObject*>(type), Py_tp_alloc));
    if (!maker->alloc) {
        PyErr_SetString(PyExc_TypeError, "the match type has no allocator");
        return false;
    }
    maker->type = Py_NewRef(type);
    return true;
}

// ---- One file ----

struct Searcher {
    PyObject_HEAD TopTagsFunction topTags;
    const std::uint16_t* path;
    PyObject* pathOwner;  // the UTF-16 units `path` points into
    MatchMaker match;
    KeySource keys;
};

// Searcher(top_tags_address, path_address, path_owner, match_type, key_mode, index, table):
// index and table are buffers (the mappings), or None where the mode reads none.
int SearcherInit(PyObject* object, PyObject* args, PyObject*) {
    auto* self = reinterpret_cast<Searcher*>(object);
    unsigned long long function = 0, path = 0;
    PyObject *owner, *type, *index, *table;
    int mode = NoKeys;
    if (!PyArg_ParseTuple(args, "KKOOiOO", &function, &path, &owner, &type, &mode, &index,
                          &table)) {
        return -1;
    }
    if (!function || !path || mode < NoKeys || mode > Raw) {
        PyErr_SetString(PyExc_ValueError, "no function, no path or an unknown key mode");
        return -1;
    }
    if (self->pathOwner) {
        PyErr_SetString(PyExc_TypeError, "a Searcher is made once");
        return -1;
    }
    if (!TakeMatchType(type, &self->match)) return -1;
    self->topTags = reinterpret_cast<TopTagsFunction>(static_cast<std::uintptr_t>(function));
    self->path = reinterpret_cast<const std::uint16_t*>(static_cast<std::uintptr_t>(path));
    self->pathOwner = Py_NewRef(owner);
    self->keys.mode = mode;
    if (mode != NoKeys && PyObject_GetBuffer(index, &self->keys.index, PyBUF_SIMPLE) != 0) {
        return -1;
    }
    if (mode == TableText && PyObject_GetBuffer(table, &self->keys.table, PyBUF_SIMPLE) != 0) {
        return -1;
    }
    return 0;
}

void SearcherDealloc(PyObject* object) {
    auto* self = reinterpret_cast<Searcher*>(object);
    self->keys.Release();
    Py_XDECREF(self->match.type);
    Py_XDECREF(self->pathOwner);
    PyTypeObject* type = Py_TYPE(object);
    reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(object);
    Py_DECREF(type);
}

// The answer as a new list, `first` added to each ordinal.
PyObject* Matches(const MatchMaker& match, const KeySource& keys, std::uint64_t first,
                  const std::uint32_t* records, const std::uint32_t* scores, std::uint32_t n) {
    keys.Prefetch(records, n);
    PyObject* list = PyList_New(n);
    if (!list) return nullptr;
    for (std::uint32_t i = 0; i < n; ++i) {
        PyObject* m = match.Make(first + records[i], scores[i], keys.Key(records[i]));
        if (!m) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SetItem(list, i, m);
    }
    return list;
}

bool TakeQuery(PyObject* const* args, Py_ssize_t nargs, std::uint64_t* mask,
               std::uint32_t* capacity) {
    if (nargs < 2) {
        PyErr_SetString(PyExc_TypeError, "a mask and a count are needed");
        return false;
    }
    *mask = PyLong_AsUnsignedLongLong(args[0]);
    const unsigned long k = PyLong_AsUnsignedLong(args[1]);
    if (PyErr_Occurred()) return false;
    if (k == 0 || k > 0xFFFFFFFFul) {
        PyErr_SetString(PyExc_ValueError, "the count is not in 1 to 2**32 - 1");
        return false;
    }
    *capacity = static_cast<std::uint32_t>(k);
    return true;
}

// Buffers for an answer: on the stack up to StackResults, else from malloc (which needs no
// interpreter lock).
class AnswerBuffers {
  public:
    explicit AnswerBuffers(std::uint32_t capacity) {
        if (capacity > StackResults) {
            heap_ = static_cast<std::uint32_t*>(
                std::malloc(sizeof(std::uint32_t) * 2 * std::size_t{capacity}));
        }
        records_ = capacity > StackResults ? heap_ : stack_;
        scores_ = records_ ? records_ + capacity : nullptr;
    }
    ~AnswerBuffers() { std::free(heap_); }
    AnswerBuffers(const AnswerBuffers&) = delete;
    AnswerBuffers& operator=(const AnswerBuffers&) = delete;
    std::uint32_t* records() const { return records_; }
    std::uint32_t* scores() const { return scores_; }

  private:
    std::uint32_t stack_[2 * StackResults];
    std::uint32_t* heap_ = nullptr;
    std::uint32_t* records_;
    std::uint32_t* scores_;
};

// run(mask, capacity): the list of Match tuples, or the library's status (an int) when it
// is not Ok; the interpreter lock is released during the library's call.
PyObject* SearcherRun(PyObject* object, PyObject* const* args, Py_ssize_t nargs) {
    auto* self = reinterpret_cast<Searcher*>(object);
    std::uint64_t mask;
    std::uint32_t capacity;
    if (!TakeQuery(args, nargs, &mask, &capacity)) return nullptr;
    AnswerBuffers buffers(capacity);
    if (!buffers.records()) return PyErr_NoMemory();
    std::uint32_t count = 0;
    std::int32_t status;
    Py_BEGIN_ALLOW_THREADS;
    status = self->topTags(self->path, mask, capacity, buffers.records(), buffers.scores(), &count);
    Py_END_ALLOW_THREADS;
    if (status != 0) return PyLong_FromLong(status);
    return Matches(self->match, self->keys, 0, buffers.records(), buffers.scores(), count);
}

PyMethodDef SearcherMethods[] = {
    {"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(SearcherRun)), METH_FASTCALL,
     "run(mask, capacity) -> list of matches, or the library's status"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot SearcherSlots[] = {
    {Py_tp_doc, const_cast<char*>("One index file's queries, answered as Match lists.")},
    {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
    {Py_tp_init, reinterpret_cast<void*>(SearcherInit)},
    {Py_tp_dealloc, reinterpret_cast<void*>(SearcherDealloc)},
    {Py_tp_methods, SearcherMethods},
    {0, nullptr},
};

PyType_Spec SearcherSpec = {"vantrel._native.Searcher", sizeof(Searcher), 0, Py_TPFLAGS_DEFAULT,
                            SearcherSlots};

// ---- A shard set ----

// Threads that stay for many rounds, so that a round costs a wake-up rather than a thread's
// start; the calling thread is lane 0. A lane that finds no round for AwakeAfterRound
// sleeps: a host's next query in a loop finds it awake, an idle host pays nothing.
class LanePool {
  public:
    static constexpr std::chrono::microseconds AwakeAfterRound{2000};

    explicit LanePool(std::size_t lanes) {
        for (std::size_t lane = 1; lane < lanes; ++lane) {
            try {
                workers_.push_back(std::make_unique<Worker>());
                Worker* w = workers_.back().get();
                w->thread = std::thread([this, w, lane] { Serve(*w, lane); });
            } catch (...) {  // no thread to be had: fewer lanes
                workers_.pop_back();
                break;
            }
        }
    }
    ~LanePool() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            stop_.store(true);
        }
        wake_.notify_all();
        for (const auto& w : workers_) w->thread.join();
    }
    LanePool(const LanePool&) = delete;
    LanePool& operator=(const LanePool&) = delete;

    std::size_t lanes() const { return workers_.size() + 1; }

    void Run(const std::function<void(std::size_t)>& work) {
        work_ = &work;
        const std::uint64_t round = round_.fetch_add(1) + 1;
        if (parked_.load() > 0) {
            std::lock_guard<std::mutex> hold(mutex_);
            wake_.notify_all();
        }
        work(0);
        for (const auto& w : workers_) {
            while (w->done.load(std::memory_order_acquire) != round) std::this_thread::yield();
        }
    }

  private:
    struct Worker {
        std::thread thread;
        std::atomic<std::uint64_t> done{0};
    };
    void Serve(Worker& self, std::size_t lane) {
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

    std::vector<std::unique_ptr<Worker>> workers_;
    const std::function<void(std::size_t)>* work_ = nullptr;
    std::atomic<std::uint64_t> round_{0};
    std::atomic<bool> stop_{false};
    std::atomic<int> parked_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
};

struct ShardAnswer {
    std::vector<std::uint32_t> records, scores;
    std::uint32_t count = 0;
    std::int32_t status = 0;
};

// What a set's queries share: the lanes, each shard's answer, and the lock that gives them
// to one query at a time. Made again in a forked child, which has none of the lanes.
struct SetEngine {
    explicit SetEngine(std::size_t lanes, std::size_t shards) : pool(lanes), answers(shards) {}
    LanePool pool;
    std::vector<ShardAnswer> answers;
    std::vector<std::size_t> heads;
    std::mutex busy;
};

struct SetSearcher {
    PyObject_HEAD std::vector<PyObject*>* shards;  // Searcher references, in record order
    std::vector<std::uint64_t>* firsts;
    std::vector<std::uint32_t>* records;
    std::vector<double>* tagShares;  // of the set's records carrying each tag; empty: unknown
    std::size_t lanes;
    SetEngine* engine;
    std::uint64_t engineForks;
};

// SetSearcher(searchers, firsts, records, threads, tag_shares): a Searcher, first ordinal and
// record count a shard, in record order; tag_shares, when known, the share of the set's
// records that carry each of the 64 tags (None: unknown).
int SetInit(PyObject* object, PyObject* args, PyObject*) {
    auto* self = reinterpret_cast<SetSearcher*>(object);
    PyObject *searchers, *firsts, *records, *shares;
    Py_ssize_t threads = 1;
    if (!PyArg_ParseTuple(args, "O!O!O!nO", &PyList_Type, &searchers, &PyList_Type, &firsts,
                          &PyList_Type, &records, &threads, &shares)) {
        return -1;
    }
    const Py_ssize_t n = PyList_Size(searchers);
    if (self->shards || n == 0 || PyList_Size(firsts) != n || PyList_Size(records) != n) {
        PyErr_SetString(PyExc_ValueError, "made once, with a first ordinal and a count a shard");
        return -1;
    }
    try {
        self->shards = new std::vector<PyObject*>();
        self->firsts = new std::vector<std::uint64_t>();
        self->records = new std::vector<std::uint32_t>();
        self->tagShares = new std::vector<double>();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* s = PyList_GetItem(searchers, i);  // borrowed
        const unsigned long long first = PyLong_AsUnsignedLongLong(PyList_GetItem(firsts, i));
        const unsigned long count = PyLong_AsUnsignedLong(PyList_GetItem(records, i));
        if (PyErr_Occurred()) return -1;
        if (reinterpret_cast<PyObject*>(Py_TYPE(s)) != searcherType || count > 0xFFFFFFFFul) {
            PyErr_SetString(PyExc_TypeError, "not a Searcher, or not a shard's record count");
            return -1;
        }
        self->shards->push_back(Py_NewRef(s));
        self->firsts->push_back(first);
        self->records->push_back(static_cast<std::uint32_t>(count));
    }
    if (shares != Py_None) {
        if (!PyList_Check(shares) || PyList_Size(shares) != 64) {
            PyErr_SetString(PyExc_ValueError, "tag_shares is not 64 shares");
            return -1;
        }
        for (Py_ssize_t bit = 0; bit < 64; ++bit) {
            self->tagShares->push_back(PyFloat_AsDouble(PyList_GetItem(shares, bit)));
        }
        if (PyErr_Occurred()) return -1;
    }
    self->lanes = static_cast<std::size_t>(std::clamp<Py_ssize_t>(threads, 1, n));
    return 0;
}

void SetDealloc(PyObject* object) {
    auto* self = reinterpret_cast<SetSearcher*>(object);
    if (self->engine) {
        if (self->engineForks == forks.load()) {
            Py_BEGIN_ALLOW_THREADS;  // lanes may be waiting on nothing but their wake-up
            delete self->engine;
            Py_END_ALLOW_THREADS;
        }
        // else: made before a fork; its lanes and locks are the parent's, left alone.
    }
    if (self->shards) {
        for (PyObject* s : *self->shards) Py_DECREF(s);
    }
    delete self->shards;
    delete self->firsts;
    delete self->records;
    delete self->tagShares;
    PyTypeObject* type = Py_TYPE(object);
    reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(object);
    Py_DECREF(type);
}

const Searcher& ShardOf(const SetSearcher* self, std::size_t s) {
    return *reinterpret_cast<const Searcher*>((*self->shards)[s]);
}

// How many shards, from the first, a query asks at once before it looks whether their
// answers already hold k records with every tag: as many as the tags' shares (taken as
// independent) say k such records need, with a margin. A guide to where the scan stops, not
// to the answer, which stays exact whatever the records hold.
std::size_t FirstWave(const SetSearcher* self, std::uint64_t mask, std::uint32_t k) {
    const std::size_t shards = self->shards->size();
    if (self->tagShares->empty()) return shards;
    double share = 1;
    for (int bit = 0; bit < 64; ++bit) {
        if ((mask >> bit) & 1) share *= (*self->tagShares)[bit];
    }
    const double perShard = share * self->records->front();
    // A shard too few costs a second wave, a shard too many only bandwidth.
    const double needed = perShard > 0 ? 1.5 * k / perShard : double(shards);
    return std::clamp<std::size_t>(static_cast<std::size_t>(std::ceil(std::min(needed, 64.0))), 1,
                                   shards);
}

// The set's top k by (score desc, set ordinal asc), exactly as one file of all the records
// answers: the shards in waves from the first; once the shards
// asked hold k records with every tag, no record of a later shard can rank among them.
// Merged into `hits` as (shard, place in its answer). Returns the first failing shard's
// status with *failed set, or 0.
std::int32_t SetTop(SetSearcher* self, SetEngine& e, std::uint64_t mask, std::uint32_t k,
                    std::vector<std::pair<std::uint32_t, std::uint32_t>>* hits,
                    std::size_t* failed) {
    const std::size_t shards = self->shards->size();
    // Room for what each shard can return; kept for repeated queries of one k.
    std::size_t room = 0;
    for (std::size_t s = 0; s < shards; ++s) {
        ShardAnswer& a = e.answers[s];
        const std::uint32_t shardRoom = std::min(k, (*self->records)[s]);
        if (a.records.size() != shardRoom) {
            a.records.assign(shardRoom, 0);
            a.scores.assign(shardRoom, 0);
        }
        room += shardRoom;
    }
    hits->reserve(std::min<std::size_t>(k, room));
    const auto query = [&](std::size_t s) {
        const Searcher& shard = ShardOf(self, s);
        ShardAnswer& a = e.answers[s];
        a.status = shard.topTags(shard.path, mask, static_cast<std::uint32_t>(a.records.size()),
                                 a.records.data(), a.scores.data(), &a.count);
    };
    const auto full = static_cast<std::uint32_t>(__builtin_popcountll(mask));
    std::size_t end = 0;
    std::uint64_t fullFound = 0;
    for (std::size_t wave = FirstWave(self, mask, k); end < shards && fullFound < k;
         wave = shards) {
        const std::size_t begin = end;
        end = std::min(shards, begin + wave);
        if (end - begin == 1) {
            query(begin);  // on this thread: no lane to wake
        } else {
            e.pool.Run([&](std::size_t lane) {
                for (std::size_t s = begin + lane; s < end; s += e.pool.lanes()) query(s);
            });
        }
        for (std::size_t s = begin; s < end; ++s) {
            const ShardAnswer& a = e.answers[s];
            if (a.status != 0) {
                *failed = s;
                return a.status;
            }
            std::uint32_t n = 0;  // the answer's records with every tag lead it
            while (n < a.count && a.scores[n] == full) ++n;
            fullFound += n;
        }
    }
    // Exact: a record of the set's top k has fewer than k records of the set above it, so
    // fewer than k of its own shard, whose top k holds it; shards hold ascending ranges, so
    // a shard's order is the set's, and equal scores keep the lower shard first.
    e.heads.assign(shards, 0);
    hits->clear();
    while (hits->size() < k) {
        std::size_t best = end;
        for (std::size_t s = 0; s < end; ++s) {
            if (e.heads[s] == e.answers[s].count) continue;
            if (best == end ||
                e.answers[s].scores[e.heads[s]] > e.answers[best].scores[e.heads[best]]) {
                best = s;
            }
        }
        if (best == end) break;
        hits->emplace_back(static_cast<std::uint32_t>(best),
                           static_cast<std::uint32_t>(e.heads[best]++));
    }
    return 0;
}

// run(mask, k): the set's list of Match tuples (the set's ordinals, each shard's
// keys), or (status, shard) when a shard's call is not Ok.
PyObject* SetRun(PyObject* object, PyObject* const* args, Py_ssize_t nargs) {
    auto* self = reinterpret_cast<SetSearcher*>(object);
    std::uint64_t mask;
    std::uint32_t k;
    if (!TakeQuery(args, nargs, &mask, &k)) return nullptr;
    if (!self->engine || self->engineForks != forks.load()) {
        // First use, or a forked child: lanes of its own (the parent's are not here).
        try {
            self->engine = new SetEngine(self->lanes, self->shards->size());
        } catch (...) {
            return PyErr_NoMemory();
        }
        self->engineForks = forks.load();
    }
    SetEngine& e = *self->engine;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> hits;
    std::int32_t status = 0;
    std::size_t failed = 0;
    bool noMemory = false;
    // The lock before the interpreter's, never the other way round: a thread that waits
    // here holds no interpreter lock.
    Py_BEGIN_ALLOW_THREADS;
    e.busy.lock();
    try {
        status = SetTop(self, e, mask, k, &hits, &failed);
    } catch (const std::bad_alloc&) {
        noMemory = true;
    }
    Py_END_ALLOW_THREADS;
    PyObject* result = nullptr;
    if (noMemory) {
        PyErr_NoMemory();
    } else if (status != 0) {
        result = Py_BuildValue("(in)", status, static_cast<Py_ssize_t>(failed));
    } else {
        const auto n = static_cast<std::uint32_t>(hits.size());
        for (const auto& [s, at] : hits)
            ShardOf(self, s).keys.Prefetch(&e.answers[s].records[at], 1);
        result = PyList_New(n);
        for (std::uint32_t i = 0; result && i < n; ++i) {
            const auto [s, at] = hits[i];
            const Searcher& shard = ShardOf(self, s);
            const std::uint32_t local = e.answers[s].records[at];
            PyObject* m = shard.match.Make((*self->firsts)[s] + local, e.answers[s].scores[at],
                                           shard.keys.Key(local));
            if (!m) {
                Py_CLEAR(result);
                break;
            }
            PyList_SetItem(result, i, m);
        }
    }
    e.busy.unlock();
    return result;
}

PyObject* SetFirstWave(PyObject* object, PyObject* const* args, Py_ssize_t nargs) {
    std::uint64_t mask;
    std::uint32_t k;
    if (!TakeQuery(args, nargs, &mask, &k)) return nullptr;
    return PyLong_FromSize_t(FirstWave(reinterpret_cast<SetSearcher*>(object), mask, k));
}

PyObject* SetLanes(PyObject* object, PyObject*) {
    return PyLong_FromSize_t(reinterpret_cast<SetSearcher*>(object)->lanes);
}

PyMethodDef SetMethods[] = {
    {"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(SetRun)), METH_FASTCALL,
     "run(mask, k) -> list of matches, or (status, shard)"},
    {"lanes", SetLanes, METH_NOARGS, "lanes() -> the threads a query runs on, the caller's"},
    {"first_wave", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(SetFirstWave)),
     METH_FASTCALL, "first_wave(mask, k) -> how many shards a query asks at once at first"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot SetSlots[] = {
    {Py_tp_doc, const_cast<char*>("A shard set's queries: one call a shard, on lanes of its own.")},
    {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
    {Py_tp_init, reinterpret_cast<void*>(SetInit)},
    {Py_tp_dealloc, reinterpret_cast<void*>(SetDealloc)},
    {Py_tp_methods, SetMethods},
    {0, nullptr},
};

PyType_Spec SetSpec = {"vantrel._native.SetSearcher", sizeof(SetSearcher), 0, Py_TPFLAGS_DEFAULT,
                       SetSlots};

int ModuleExec(PyObject* module) {
    static const bool registered =
        pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1); }) == 0;
    if (!registered) {
        PyErr_SetString(PyExc_OSError, "cannot register the fork handler");
        return -1;
    }
    for (PyType_Spec* spec : {&SearcherSpec, &SetSpec}) {
        PyObject* type = PyType_FromSpec(spec);
        if (!type || PyModule_AddObjectRef(module, std::strrchr(spec->name, '.') + 1, type) != 0) {
            Py_XDECREF(type);
            return -1;
        }
        if (spec == &SearcherSpec) {
            searcherType = type;  // the module keeps its reference
        } else {
            Py_DECREF(type);
        }
    }
    return 0;
}

PyModuleDef_Slot ModuleSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(ModuleExec)},
    {0, nullptr},
};

PyModuleDef Module = {
    PyModuleDef_HEAD_INIT,
    "_native",
    "The Vantrel binding's compiled half.",
    0,
    nullptr,
    ModuleSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__native() {
    return PyModuleDef_Init(&Module);
}
