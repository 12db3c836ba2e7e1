// Set-up shared between the samples of a batch; see setup_cache.h.
//
// A shared set-up is keyed by the full content of the mesh file, not by its
// name or modification time: a sample reuses one only when every byte it has
// just read equals the bytes the set-up was built from. The first sample to
// meet a content builds it while the others wait; a build that fails is
// shared with nobody, so each sample repeats it and stops where it would
// have stopped alone.
#include "setup_cache.h"

#include <algorithm>
#include <atomic>

#include <omp.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "fatal.h"
#include "memory_budget.h"
#include "area.h"
#include "flight_exit.h"
#include "mesh_io.h"

namespace {

// Shared set-ups held at once: a batch reads one file, so two cover a file
// that is rewritten while the batch runs; older ones are dropped.
constexpr std::size_t kMaxEntries = 2;
// Projected areas held per set-up (one double each): more distinct flow
// directions than this in one batch are computed by each sample alone.
constexpr std::size_t kMaxAreas = 65536;

enum class SlotState { building, ready, failed };

struct AreaSlot {
    SlotState state = SlotState::building;
    double area = 0.0;
};

}  // namespace

struct MeshCacheEntry {
    std::string bytes;  // the file's content
    SlotState state = SlotState::building;
    std::shared_ptr<const MeshSetup> setup;
    // Keyed by the bit patterns of yaw and pitch, the only inputs of the area
    // besides the facets.
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::shared_ptr<AreaSlot>> areas;
};

namespace {

struct Cache {
    std::mutex mutex;
    std::condition_variable changed;
    int scopes = 0;
    // The most rows a live scope expects to run on its shared set-ups.
    long rows = 0;
    // The most threads a live scope's batch runs its rows on.
    int threads = 1;
    std::vector<std::shared_ptr<MeshCacheEntry>> entries;  // newest first
    // A sample is reading a file while no set-up is shared yet. The samples
    // that start a batch side by side wait for it to file the bytes it read,
    // so that they compare with those instead of each holding a copy of the
    // file (they would wait for its build anyway).
    bool first_read = false;
};

Cache& cache() {
    static Cache c;
    return c;
}

// Reads the whole file, counting its line feeds as read_num_lines does, and
// returns its content unless it is the content of `match` (then `*matched`
// is set and nothing is kept). With no `match` the content is always kept
// (if `keep`).
std::string read_mesh_file(const char* path, const MeshCacheEntry* match, bool keep,
                           long long* feeds, bool* matched) {
    FileHandle fp(open_mesh_file(path));
    if (!fp) throw ZarnFatal(ZARN_MSG_NO_MESH);
    std::string content;
    // The content is kept in one allocation of the file's size (a growing
    // string could briefly take twice that).
    struct stat st;
    if (keep && fstat(fileno(fp.get()), &st) == 0 && st.st_size > 0)
        content.reserve((std::size_t)st.st_size);
    const std::string* ref = match != nullptr ? &match->bytes : nullptr;
    bool same = ref != nullptr;  // all bytes so far equal those of *ref
    std::size_t pos = 0;
    long long lf = 0;
    // On the heap, not on a worker's (possibly small) stack.
    std::vector<char> block(65536);
    char* const buf = block.data();
    std::size_t got;
    while ((got = std::fread(buf, 1, block.size(), fp.get())) > 0) {
        for (const char* p = buf; (p = static_cast<const char*>(std::memchr(p, '\n', buf + got - p)));
             ++p)
            ++lf;
        if (same && (pos + got > ref->size() || std::memcmp(ref->data() + pos, buf, got) != 0)) {
            // From here on the content differs: keep it, starting with the
            // equal part already read.
            same = false;
            if (keep) content.append(*ref, 0, pos);
        }
        if (!same && keep) content.append(buf, got);
        pos += got;
    }
    // A path that opens but cannot be read (a directory) is no mesh file.
    if (std::ferror(fp.get())) throw ZarnFatal(ZARN_MSG_NO_MESH);
    *feeds = lf;
    *matched = same && pos == ref->size();
    if (*matched) content.clear();
    return content;
}

// Exit certificates (flight_exit.cpp) are built only where the batch at
// hand repays them. Their build costs about kCertifyPerFacet seconds a facet
// on one thread (the neighbour search: 3.7-4 us a facet on 5,120 and 20,480
// facets, 4.5 us on 81,920, 6.4 us on 327,680). A sample on a mesh of up to
// some tens of thousands of facets saves about kCertifiedSaving seconds
// with them: its re-emissions (some 0.4 per particle on a sphere) leave
// their facets by the certificate instead of the hierarchy (31-99 ms
// measured on 5,120 facets, 33-132 ms on 20,480, loops of 0.57-0.91 s). On larger meshes they save nothing and
// cost time: with about one re-emission per facet and sample, a
// certificate's 200 bytes are out of the cache whenever it is used, while
// the hierarchy's nodes near the facet are still warm from the flight that
// arrived there (82k facets: loops 0.15 s slower with them, 328k: 0.06-0.2
// s). Measured with `setup_calls --samples` (bench/RESULTS.md).
constexpr double kCertifyPerFacet = 4.5e-6;   // s per facet
constexpr double kCertifiedSaving = 0.035;    // s per sample of 1,000,000 particles

thread_local GivenMesh* t_given_mesh = nullptr;

MeshSetupHandle own_handle(std::shared_ptr<const MeshSetup> setup,
                           std::shared_ptr<MeshCacheEntry> entry = nullptr) {
    MeshSetupHandle h;
    h.setup = std::move(setup);
    h.entry = std::move(entry);
    return h;
}

// A hold on a set-up another sample built, after the checks this sample
// would have made on its own set-up of `count` facets.
MeshSetupHandle shared_handle(const std::shared_ptr<MeshCacheEntry>& entry, const char* path,
                              int count, std::uint64_t budget) {
    const GridDims& d = entry->setup->dims;
    zarn_memory::check_setup(path, count, (long long)d.nx * d.ny * d.nz, budget);
    return own_handle(entry->setup, entry);
}

void remove_entry(Cache& c, const std::shared_ptr<MeshCacheEntry>& e) {
    for (std::size_t i = 0; i < c.entries.size(); ++i)
        if (c.entries[i] == e) {
            c.entries.erase(c.entries.begin() + std::ptrdiff_t(i));
            return;
        }
}

// Threads for the shared set-up's build: every thread of the batch, since
// all its other rows wait for that set-up (the caller holds the lock).
int build_threads_locked(const Cache& c) { return c.scopes > 0 ? std::max(1, c.threads) : 1; }

// Threads for one row's projected area: its share of the threads that the
// batch's rows leave idle (all of them for a lone row, one where there are
// at least as many rows as threads). The caller holds the lock.
int area_threads_locked(const Cache& c) {
    if (c.scopes == 0 || c.threads <= 1) return 1;
    const long busy = std::max(1L, std::min(c.rows, (long)c.threads));
    return std::max(1, (int)(c.threads / busy));
}

std::uint64_t bits_of(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// The first read of a batch, while it lasts: ended under the lock once its
// bytes are filed (or it gives up), and on the way out however it ends.
struct FirstRead {
    Cache* c = nullptr;  // null: not the first read, or ended
    void end_locked() {
        if (c == nullptr) return;
        c->first_read = false;
        c->changed.notify_all();
        c = nullptr;
    }
    ~FirstRead() {
        if (c == nullptr) return;
        std::lock_guard<std::mutex> lock(c->mutex);
        end_locked();
    }
};

}  // namespace

namespace {

// The set-up of a mesh handed over in memory (see GivenMesh).
MeshSetupHandle acquire_given(GivenMesh* g, const char* path, std::uint64_t budget) {
    Cache& c = cache();
    const int count = g->count;
    // Nothing is allocated for a mesh whose set-up cannot fit in this
    // sample's share of memory; the least grid has 8 cells.
    zarn_memory::check_setup(path, count, 8, budget);
    std::shared_ptr<MeshCacheEntry> entry;
    bool builder = false;
    int threads = 1;
    {
        std::unique_lock<std::mutex> lock(c.mutex);
        if (!g->entry) {
            g->entry = std::make_shared<MeshCacheEntry>();
            builder = true;
            threads = build_threads_locked(c);
        }
        entry = g->entry;
    }
    if (!builder) {
        {
            std::unique_lock<std::mutex> lock(c.mutex);
            c.changed.wait(lock, [&] { return entry->state != SlotState::building; });
        }
        if (entry->state == SlotState::failed) throw ZarnFatal(g->error);
        return shared_handle(entry, path, count, budget);
    }
    std::shared_ptr<MeshSetup> built;
    std::string failure;
    try {
        built = std::make_shared<MeshSetup>();
        built->num_facets = count;
        built->facets = std::move(g->facets);
        const bool certify = g->exit_certificates < 0
                                 ? exit_certificates_pay((double)g->rows, (double)count)
                                 : g->exit_certificates > 0;
        complete_mesh_setup(built.get(), path, budget, certify, threads);
    } catch (const ZarnFatal& e) {
        failure = e.what();
    } catch (const std::bad_alloc&) {
        failure = ZARN_MSG_SAMPLE_ALLOC;
    }
    std::lock_guard<std::mutex> lock(c.mutex);
    if (!failure.empty()) {
        g->error = failure;
        entry->state = SlotState::failed;
        c.changed.notify_all();
        throw ZarnFatal(failure);
    }
    entry->setup = built;
    entry->state = SlotState::ready;
    c.changed.notify_all();
    return own_handle(std::move(built), entry);
}

}  // namespace

bool exit_certificates_pay(double rows, double facets) {
    return facets <= zarn_flight::kExitCertificateMaxFacets && rows * kCertifiedSaving > facets * kCertifyPerFacet;
}

GivenMeshUse::GivenMeshUse(GivenMesh* mesh) : previous_(t_given_mesh) { t_given_mesh = mesh; }

GivenMeshUse::~GivenMeshUse() { t_given_mesh = previous_; }

MeshSetupHandle mesh_setup_acquire(const char* path, std::uint64_t budget) {
    if (t_given_mesh != nullptr && t_given_mesh->name == path)
        return acquire_given(t_given_mesh, path, budget);
    Cache& c = cache();
    std::shared_ptr<MeshCacheEntry> newest;
    bool sharing;
    FirstRead first;
    {
        std::unique_lock<std::mutex> lock(c.mutex);
        sharing = c.scopes > 0;
        if (sharing) {
            c.changed.wait(lock, [&] { return !c.entries.empty() || !c.first_read; });
            if (!c.entries.empty()) {
                newest = c.entries.front();
            } else {
                c.first_read = true;
                first.c = &c;
            }
        }
    }

    if (!sharing) return own_handle(build_mesh_setup(path, budget));
    const int count = read_num_lines(path);
    // Nothing is allocated for a mesh whose set-up cannot fit in this
    // sample's share of memory; the least grid has 8 cells.
    zarn_memory::check_setup(path, count, 8, budget);

    // The bytes, compared as they are read with those of the newest shared
    // set-up. A count that differs from the one just taken means a file
    // being rewritten: this sample then builds its own.
    long long feeds = 0;
    bool matched = false;
    std::string content = read_mesh_file(path, newest.get(), true, &feeds, &matched);
    if (facets_of_line_feeds(feeds) != count) {
        {
            std::lock_guard<std::mutex> lock(c.mutex);
            first.end_locked();
        }
        return own_handle(build_mesh_setup_counted(path, count, budget));
    }

    std::shared_ptr<MeshCacheEntry> entry;
    bool builder = false;
    bool many_rows = false;
    int threads = 1;
    {
        std::unique_lock<std::mutex> lock(c.mutex);
        if (matched) {
            entry = newest;
        } else {
            for (const std::shared_ptr<MeshCacheEntry>& e : c.entries)
                if (e->bytes == content) entry = e;
            if (!entry && c.scopes > 0) {
                many_rows = exit_certificates_pay((double)c.rows, (double)count);
                entry = std::make_shared<MeshCacheEntry>();
                entry->bytes = std::move(content);
                c.entries.insert(c.entries.begin(), entry);
                if (c.entries.size() > kMaxEntries) c.entries.resize(kMaxEntries);
                builder = true;
                threads = build_threads_locked(c);
            }
        }
        first.end_locked();
        if (entry && !builder) {
            c.changed.wait(lock, [&] { return entry->state != SlotState::building; });
            if (entry->state == SlotState::failed) entry.reset();
        }
    }
    if (!entry) return own_handle(build_mesh_setup_counted(path, count, budget));

    if (!builder) return shared_handle(entry, path, count, budget);

    std::shared_ptr<const MeshSetup> built;
    try {
        built = build_mesh_setup_counted(path, count, budget, many_rows, threads);
    } catch (...) {
        std::lock_guard<std::mutex> lock(c.mutex);
        entry->state = SlotState::failed;
        remove_entry(c, entry);
        c.changed.notify_all();
        throw;
    }
    // The facets were read by a second opening of the file: share them only
    // if the file still holds the bytes the entry is keyed by.
    bool unchanged = false;
    try {
        long long again = 0;
        read_mesh_file(path, entry.get(), false, &again, &unchanged);
    } catch (const ZarnFatal&) {
        unchanged = false;
    }
    std::lock_guard<std::mutex> lock(c.mutex);
    if (!unchanged) {
        entry->state = SlotState::failed;
        remove_entry(c, entry);
        c.changed.notify_all();
        return own_handle(std::move(built));
    }
    // Published under the lock, wholly built: a sample waiting for it reads
    // it only after taking the lock in turn.
    entry->setup = built;
    entry->state = SlotState::ready;
    c.changed.notify_all();
    return own_handle(std::move(built), entry);
}

double mesh_setup_area(const MeshSetupHandle& handle, double Ux, double Uy, double Uz) {
    const MeshSetup& s = *handle.setup;
    double yaw, pitch;
    projected_area_angles(Ux, Uy, Uz, &yaw, &pitch);
    int threads = 1;
    const auto compute = [&] {
        return projected_area_at(s.num_facets, s.facets.data(), yaw, pitch, RasterKernel::spans,
                                 threads);
    };
    if (!handle.entry) return compute();

    Cache& c = cache();
    const std::pair<std::uint64_t, std::uint64_t> key(bits_of(yaw), bits_of(pitch));
    std::shared_ptr<AreaSlot> slot;
    {
        std::unique_lock<std::mutex> lock(c.mutex);
        threads = area_threads_locked(c);
        auto& areas = handle.entry->areas;
        const auto it = areas.find(key);
        if (it != areas.end()) {
            slot = it->second;
            c.changed.wait(lock, [&] { return slot->state != SlotState::building; });
            if (slot->state == SlotState::ready) return slot->area;
            slot.reset();  // its computation failed: repeat it here
        } else if (areas.size() < kMaxAreas) {
            slot = std::make_shared<AreaSlot>();
            areas.emplace(key, slot);
        }
    }
    if (!slot) return compute();
    double area;
    try {
        area = compute();
    } catch (...) {
        std::lock_guard<std::mutex> lock(c.mutex);
        slot->state = SlotState::failed;
        handle.entry->areas.erase(key);
        c.changed.notify_all();
        throw;
    }
    std::lock_guard<std::mutex> lock(c.mutex);
    slot->area = area;
    slot->state = SlotState::ready;
    c.changed.notify_all();
    return area;
}

namespace {
std::atomic<int> g_setup_threads{0};
}  // namespace

int set_setup_threads(int threads) { return g_setup_threads.exchange(threads < 0 ? 0 : threads); }

int setup_threads() { return g_setup_threads.load(); }

MeshCacheScope::MeshCacheScope(long rows, int threads) {
    std::lock_guard<std::mutex> lock(cache().mutex);
    ++cache().scopes;
    cache().rows = std::max(cache().rows, rows);
    cache().threads = std::max(cache().threads, threads);
}

MeshCacheScope::~MeshCacheScope() {
    std::vector<std::shared_ptr<MeshCacheEntry>> released;
    {
        std::lock_guard<std::mutex> lock(cache().mutex);
        if (--cache().scopes == 0) {
            released.swap(cache().entries);
            cache().rows = 0;
            cache().threads = 1;
        }
    }
    // The set-ups are freed here, outside the lock.
}

std::shared_ptr<const MeshSetup> mesh_cache_entry_setup(const std::shared_ptr<MeshCacheEntry>& entry) {
    if (!entry) return nullptr;
    std::lock_guard<std::mutex> lock(cache().mutex);
    return entry->state == SlotState::ready ? entry->setup : nullptr;
}

int mesh_cache_entries() {
    std::lock_guard<std::mutex> lock(cache().mutex);
    return (int)cache().entries.size();
}
