// The binding's compiled half (vantrel._native), for CPython 3.11 and later through the
// stable ABI: one step from a query to its list of Match tuples, and a shard set's query
// through the tool's own (its lanes, waves and exact merge). The package works without it
// (ctypes alone, as on Windows); with it, the library's call, the tuples and the keys cost
// no Python bytecode.
//
// It does not link the library: the package hands it the address of Vantrel_TopTags from
// the library ctypes loaded, so both halves use one library and one cache.
#define PY_SSIZE_T_CLEAN
#define Py_LIMITED_API 0x030B0000
#include <Python.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "shard_query.h"
#include "vantrel.h"

namespace {

using TopTagsFunction = decltype(&Vantrel_TopTags);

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
    const Vantrel_PathUnit* path;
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
    self->path = reinterpret_cast<const Vantrel_PathUnit*>(static_cast<std::uintptr_t>(path));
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

PyType_Spec SearcherShape = {"vantrel._native.Searcher", sizeof(Searcher), 0, Py_TPFLAGS_DEFAULT,
                             SearcherSlots};

// ---- A shard set ----

// The tool's own set query: its lanes, waves and exact merge, on this process's library.
// Made on first use, and again in a forked child, which has none of the parent's lanes (and
// may have a copy of the lock held).
struct SetEngine {
    SetEngine(std::vector<vantrel_tool::SetQuery::Part> parts, std::size_t lanes,
              const std::vector<std::uint64_t>& tagRecords, vantrel_tool::LibraryCalls calls)
        : query(std::move(parts), lanes, tagRecords, calls) {}
    vantrel_tool::SetQuery query;
    std::vector<vantrel_tool::SetHit> hits;
    std::mutex busy;  // the query's answers are one query's at a time
};

struct SetSearcher {
    PyObject_HEAD std::vector<PyObject*>* shards;  // Searcher references, in record order
    std::vector<vantrel_tool::SetQuery::Part>* parts;
    std::vector<std::uint64_t>* tagRecords;  // empty: unknown
    std::size_t lanes;
    SetEngine* engine;
    std::uint64_t engineForks;
};

// SetSearcher(searchers, firsts, records, threads, tag_records): a Searcher, first ordinal
// and record count a shard, in record order; tag_records, when known, how many of the set's
// records carry each of the 64 tags (None: unknown).
int SetInit(PyObject* object, PyObject* args, PyObject*) {
    auto* self = reinterpret_cast<SetSearcher*>(object);
    PyObject *searchers, *firsts, *records, *tagRecords;
    Py_ssize_t threads = 1;
    if (!PyArg_ParseTuple(args, "O!O!O!nO", &PyList_Type, &searchers, &PyList_Type, &firsts,
                          &PyList_Type, &records, &threads, &tagRecords)) {
        return -1;
    }
    const Py_ssize_t n = PyList_Size(searchers);
    if (self->shards || n == 0 || PyList_Size(firsts) != n || PyList_Size(records) != n) {
        PyErr_SetString(PyExc_ValueError, "made once, with a first ordinal and a count a shard");
        return -1;
    }
    try {
        self->shards = new std::vector<PyObject*>();
        self->parts = new std::vector<vantrel_tool::SetQuery::Part>();
        self->tagRecords = new std::vector<std::uint64_t>();
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* s = PyList_GetItem(searchers, i);  // borrowed
            const unsigned long long first = PyLong_AsUnsignedLongLong(PyList_GetItem(firsts, i));
            const unsigned long count = PyLong_AsUnsignedLong(PyList_GetItem(records, i));
            if (PyErr_Occurred()) return -1;
            if (reinterpret_cast<PyObject*>(Py_TYPE(s)) != searcherType || count > 0xFFFFFFFFul) {
                PyErr_SetString(PyExc_TypeError, "not a Searcher, or not a shard's record count");
                return -1;
            }
            const auto* shard = reinterpret_cast<const Searcher*>(s);
            vantrel_tool::SetQuery::Part part;
            part.path = shard->path;
            part.first = first;
            part.records = static_cast<std::uint32_t>(count);
            self->parts->push_back(std::move(part));
            self->shards->push_back(Py_NewRef(s));
        }
        if (tagRecords != Py_None) {
            if (!PyList_Check(tagRecords) || PyList_Size(tagRecords) != 64) {
                PyErr_SetString(PyExc_ValueError, "tag_records is not 64 counts");
                return -1;
            }
            for (Py_ssize_t bit = 0; bit < 64; ++bit) {
                self->tagRecords->push_back(
                    PyLong_AsUnsignedLongLong(PyList_GetItem(tagRecords, bit)));
            }
            if (PyErr_Occurred()) return -1;
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }
    self->lanes = static_cast<std::size_t>(std::clamp<Py_ssize_t>(threads, 1, n));
    return 0;
}

void SetDealloc(PyObject* object) {
    auto* self = reinterpret_cast<SetSearcher*>(object);
    // One made before a fork is the parent's (its lanes are not here): left alone.
    if (self->engine && self->engineForks == forks.load()) {
        Py_BEGIN_ALLOW_THREADS  // the lanes end, and may be finishing a round
            delete self->engine;
        Py_END_ALLOW_THREADS
    }
    if (self->shards) {
        for (PyObject* s : *self->shards) Py_DECREF(s);
    }
    delete self->shards;
    delete self->parts;
    delete self->tagRecords;
    PyTypeObject* type = Py_TYPE(object);
    reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(object);
    Py_DECREF(type);
}

const Searcher& ShardOf(const SetSearcher* self, std::size_t s) {
    return *reinterpret_cast<const Searcher*>((*self->shards)[s]);
}

// run(mask, k): the set's list of Match tuples (the set's ordinals, each shard's keys), or
// (status, shard) when a shard's call is not Ok.
PyObject* SetRun(PyObject* object, PyObject* const* args, Py_ssize_t nargs) {
    auto* self = reinterpret_cast<SetSearcher*>(object);
    std::uint64_t mask;
    std::uint32_t k;
    if (!TakeQuery(args, nargs, &mask, &k)) return nullptr;
    if (!self->engine || self->engineForks != forks.load()) {
        try {
            // Each shard is warmed through its own Index: the set never calls Vantrel_Warm.
            const auto& first = *reinterpret_cast<const Searcher*>(self->shards->front());
            self->engine = new SetEngine(*self->parts, self->lanes, *self->tagRecords,
                                         {nullptr, first.topTags});
        } catch (...) {
            return PyErr_NoMemory();
        }
        self->engineForks = forks.load();
    }
    SetEngine& e = *self->engine;
    Vantrel_Status status = Vantrel_Ok;
    std::size_t failed = 0;
    bool noMemory = false;
    // The set's lock before the interpreter's, never the other way round: a thread that
    // waits here holds no interpreter lock.
    Py_BEGIN_ALLOW_THREADS e.busy.lock();
    try {
        status = e.query.TopTags(mask, k, &e.hits, &failed);
    } catch (const std::bad_alloc&) {
        noMemory = true;
    }
    Py_END_ALLOW_THREADS

        PyObject* result = nullptr;
    if (noMemory) {
        PyErr_NoMemory();
    } else if (status != Vantrel_Ok) {
        result = Py_BuildValue("(in)", static_cast<int>(status), static_cast<Py_ssize_t>(failed));
    } else {
        const auto n = static_cast<Py_ssize_t>(e.hits.size());
        for (const auto& hit : e.hits) ShardOf(self, hit.shard).keys.Prefetch(&hit.local, 1);
        result = PyList_New(n);
        for (Py_ssize_t i = 0; result && i < n; ++i) {
            const auto& hit = e.hits[static_cast<std::size_t>(i)];
            const Searcher& shard = ShardOf(self, hit.shard);
            PyObject* m = shard.match.Make(hit.ordinal, hit.score, shard.keys.Key(hit.local));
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

PyMethodDef SetMethods[] = {
    {"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(SetRun)), METH_FASTCALL,
     "run(mask, k) -> list of matches, or (status, shard)"},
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

PyType_Spec SetShape = {"vantrel._native.SetSearcher", sizeof(SetSearcher), 0, Py_TPFLAGS_DEFAULT,
                        SetSlots};

int ModuleExec(PyObject* module) {
    static const bool registered =
        pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1); }) == 0;
    if (!registered) {
        PyErr_SetString(PyExc_OSError, "cannot register the fork handler");
        return -1;
    }
    for (PyType_Spec* shape : {&SearcherShape, &SetShape}) {
        PyObject* type = PyType_FromSpec(shape);
        if (!type || PyModule_AddObjectRef(module, std::strrchr(shape->name, '.') + 1, type) != 0) {
            Py_XDECREF(type);
            return -1;
        }
        if (shape == &SearcherShape) {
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
