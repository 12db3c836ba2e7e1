// Which side of each facet the gas can reach.
//
// A closed part of the mesh (every edge shared by exactly two facets that
// run along it in opposite directions, as the faces of a consistently wound
// surface do) encloses a volume no molecule can reach: its facets re-emit to
// the outside of the part, whatever their stored normals say. The outside
// is the side to which the winding turns when the part's signed volume is
// positive (the winding then runs counter-clockwise seen from outside), the
// other side when it is negative. A molecule that slips into such a part
// through a crack (the intercept of neighbouring facets whose stored normals
// are tilted against their vertices leaves hair-thin gaps along their
// shared edges) meets the inside of a facet and is sent out again, as the
// library's own re-emission does. Every other facet (an open panel, a part
// with a boundary edge, an edge shared by three facets or wound the same
// way twice, a part of no volume such as two coincident facets facing
// apart) is two-sided: it re-emits to the side the molecule came from.
#include <omp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine.h"

namespace {

// Facets from which the analysis runs in ranges on the threads, and the
// facets a thread at the least: below, starting the threads and merging
// the ranges' vertices costs more than the ranges save (one thread takes
// about 0.1 us a facet).
constexpr int kSidesPiecesFrom = 65536;
constexpr int kSidesFacetsPerThread = 16384;

// A corner's position, bit for bit, with -0 as +0.
struct CornerKey {
    std::uint64_t bits[3];
};

bool same_key(const CornerKey& a, const CornerKey& b) {
    return a.bits[0] == b.bits[0] && a.bits[1] == b.bits[1] && a.bits[2] == b.bits[2];
}

// The key of corner k of a facet; false when a coordinate is not finite.
inline bool vertex_key(const Facet& f, int k, CornerKey* key) {
    const double* v = k == 0 ? f.vertex1 : k == 1 ? f.vertex2 : f.vertex3;
    bool finite = true;
    for (int d = 0; d < 3; ++d) {
        const double x = v[d] + 0.0;
        if (!std::isfinite(x)) finite = false;
        std::memcpy(&key->bits[d], &x, sizeof x);
    }
    return finite;
}

// A hash of a key's 192 bits. Each word's high half (sign, exponent, the
// mantissa's top) is folded onto its low half first, since a product only
// carries bits upwards and mirrored points differ in their signs alone;
// the weighted sum is then mixed once more so that both the top bits (the
// bucket) and the low ones (the slot) depend on all of it.
inline std::uint64_t key_hash(const CornerKey& k) {
    const std::uint64_t w0 = k.bits[0] ^ (k.bits[0] >> 32), w1 = k.bits[1] ^ (k.bits[1] >> 32),
                        w2 = k.bits[2] ^ (k.bits[2] >> 32);
    std::uint64_t h =
        w0 * 0x9E3779B97F4A7C15ull + w1 * 0xC2B2AE3D27D4EB4Full + w2 * 0x165667B19E3779F9ull;
    h ^= h >> 32;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
    return h;
}

// body(k) for k in [0, n) on up to `threads` threads: the pieces are
// independent, so any schedule gives the same result.
template <class F>
void run_on_team(int n, F& body, int threads) {
    if (n == 1 || threads <= 1) {
        for (int k = 0; k < n; ++k) body(k);
        return;
    }
    auto piece = [](void* data, int k) { (*static_cast<F*>(data))(k); };
    run_setup_pieces(threads, n, piece, &body);
}

// Corners that a recent lookup found or entered, by hash: a mesh lists the
// facets around a vertex close together (most of a vertex's corners come
// within a few hundred corners of its last), so most lookups end in this
// small table, which stays in the first cache. A key's number never
// changes, so a key found there has its number for good.
constexpr int kRecentBits = 10;
// Corners whose place in the large table is fetched ahead of their turn
// (a power of two): the large table is far larger than the caches and
// every new vertex lands in it at random.
constexpr int kWeldAhead = 16;

// The vertices of the corners [begin, end) (corner c: 3 facet + corner,
// the range whole facets):
// each corner's number among the range's distinct keys, 0, 1, ... in the
// order the keys first appear, into id[c], and the keys in that order into
// *keys. Returns whether every coordinate is finite. The keys sit in an
// open-address table of numbers (linear probing, at most half full), each
// compared in full with the key that took the number.
bool weld_corners(const Facet* facets, std::size_t begin, std::size_t end, std::uint32_t* id,
                  std::vector<CornerKey>* keys) {
    struct Recent {
        CornerKey key;
        std::uint32_t id;
    };
    std::vector<Recent> recent((std::size_t)1 << kRecentBits, Recent{{{0, 0, 0}}, UINT32_MAX});
    const std::size_t recent_mask = ((std::size_t)1 << kRecentBits) - 1;
    const std::size_t count = end - begin;
    std::size_t size = 16;
    while (size < count / 3) size *= 2;
    std::vector<std::uint32_t> slot(size, UINT32_MAX);
    std::vector<CornerKey>& first = *keys;
    first.clear();
    first.reserve(count / 4 + 1);
    std::size_t mask = size - 1;
    bool finite = true;
    // Corners not found among the recent ones, waiting for their turn in
    // the large table, in corner order.
    struct Waiting {
        CornerKey key;
        std::uint64_t hash;
        std::size_t corner;
    } wait[kWeldAhead];
    std::size_t head = 0, tail = 0;
    auto settle = [&](const Waiting& w) {
        Recent& r = recent[(std::size_t)(w.hash >> 40) & recent_mask];
        if (r.id != UINT32_MAX && same_key(r.key, w.key)) {
            id[w.corner] = r.id;
            return;
        }
        std::size_t s = (std::size_t)w.hash & mask;
        std::uint32_t v;
        for (;; s = (s + 1) & mask) {
            v = slot[s];
            if (v == UINT32_MAX) {
                v = (std::uint32_t)first.size();
                slot[s] = v;
                first.push_back(w.key);
                break;
            }
            if (same_key(first[v], w.key)) break;
        }
        id[w.corner] = v;
        r.key = w.key;
        r.id = v;
        if (2 * first.size() > size) {
            size *= 2;
            mask = size - 1;
            slot.assign(size, UINT32_MAX);
            for (std::size_t u = 0; u < first.size(); ++u) {
                std::size_t t = (std::size_t)key_hash(first[u]) & mask;
                while (slot[t] != UINT32_MAX) t = (t + 1) & mask;
                slot[t] = (std::uint32_t)u;
            }
        }
    };
    for (std::size_t f = begin / 3; f < end / 3; ++f)
        for (int k = 0; k < 3; ++k) {
            const std::size_t c = 3 * f + k;
            Waiting& w = wait[tail % kWeldAhead];
            w.corner = c;
            if (!vertex_key(facets[f], k, &w.key)) finite = false;
            w.hash = key_hash(w.key);
            const Recent& r = recent[(std::size_t)(w.hash >> 40) & recent_mask];
            if (r.id != UINT32_MAX && same_key(r.key, w.key)) {
                id[c] = r.id;
                continue;
            }
            __builtin_prefetch(&slot[(std::size_t)w.hash & mask]);
            if (++tail - head == kWeldAhead) settle(wait[head++ % kWeldAhead]);
        }
    while (head != tail) settle(wait[head++ % kWeldAhead]);
    return finite;
}

// The edges of facet f (vertices a, b, c in its order): emit(x, y, f) for
// each from x to y that joins two vertices, its facet opened for each that
// collapses.
template <class Vertex, class Emit>
inline void edges_of_facet(std::uint32_t f, Vertex a, Vertex b, Vertex c, char* open,
                           Emit&& emit) {
    const Vertex from[3] = {a, b, c}, to[3] = {b, c, a};
    for (int k = 0; k < 3; ++k) {
        if (from[k] == to[k]) {
            open[f] = 1;
            continue;
        }
        emit(from[k], to[k]);
    }
}

// Parts of facets joined across their shared edges. Every link points from
// a root to a smaller one, so a part's root is its smallest facet whatever
// the order of the links, and every facet's link is smaller than it.
struct Parts {
    int* parent;
    int find(int f) const {
        while (parent[f] != f) {
            const int g = parent[parent[f]];
            parent[f] = g;
            f = g;
        }
        return f;
    }
    void join(int a, int b) const {
        a = find(a);
        b = find(b);
        if (a == b) return;
        if (a < b) std::swap(a, b);
        parent[a] = b;
    }
};

// One edge's facets, its ends sorted by code (2 facet + 1 when the facet
// runs from the lower vertex to the higher): two facets running along it
// in opposite directions are joined; every other edge (a boundary, a third
// facet, two facets wound the same way) opens its facets. Returns whether
// the edge is run as often one way as the other.
template <class Code>
bool join_along_edge(const Code* q, const Code* r, const Parts& parts, char* open) {
    std::size_t forward = 0;
    for (const Code* x = q; x < r; ++x) forward += (std::size_t)(*x & 1);
    const std::size_t m = (std::size_t)(r - q);
    if (m == 2 && forward == 1) {
        parts.join((int)((std::uint32_t)q[0] >> 1), (int)((std::uint32_t)q[1] >> 1));
    } else {
        for (const Code* x = q; x < r; ++x) open[(std::uint32_t)*x >> 1] = 1;
    }
    return 2 * forward == m;
}

// The edge ends of one range of facets whose vertices are numbered
// 0 .. vertices - 1 (each(emit) calls emit(lo, hi, code) for every end,
// the same each time): sorted by lower vertex (counting), then each
// vertex's few by higher vertex and code, every edge's facets joined or
// opened. Returns whether each edge is run as often one way as the other.
template <class Each>
bool join_across_edges(Each& each, std::uint32_t vertices, const Parts& parts, char* open) {
    // start[v + 1]: where the ends of vertex v begin, then (once they are
    // placed) where they end.
    std::vector<std::uint32_t> start((std::size_t)vertices + 2, 0);
    std::uint32_t* at = start.data();
    each([at](std::uint32_t lo, std::uint32_t, std::uint32_t) { ++at[lo + 2]; });
    for (std::uint32_t v = 0; v < vertices; ++v)
        start[(std::size_t)v + 2] += start[(std::size_t)v + 1];
    std::vector<std::uint64_t, DefaultInitAllocator<std::uint64_t>> sorted(
        start[(std::size_t)vertices + 1]);
    std::uint64_t* out = sorted.data();
    each([at, out](std::uint32_t lo, std::uint32_t hi, std::uint32_t code) {
        out[at[lo + 1]++] = (std::uint64_t)hi << 32 | code;
    });
    bool balanced = true;
    for (std::uint32_t v = 0; v < vertices; ++v) {
        std::uint64_t* b = out + start[v];
        std::uint64_t* e = out + start[(std::size_t)v + 1];
        if (e - b <= 16) {
            for (std::uint64_t* p = b + 1; p < e; ++p) {
                const std::uint64_t x = *p;
                std::uint64_t* q = p;
                for (; q > b && q[-1] > x; --q) *q = q[-1];
                *q = x;
            }
        } else {
            std::sort(b, e);
        }
        for (std::uint64_t* q = b; q < e;) {
            std::uint64_t* r = q + 1;
            while (r < e && (*r >> 32) == (*q >> 32)) ++r;
            if (!join_along_edge(q, r, parts, open)) balanced = false;
            q = r;
        }
    }
    return balanced;
}

// Items dealt into buckets, the order within each bucket that of the
// pieces and, in a piece, of its items: items(p, sink) calls sink(bucket,
// item) for every item of piece p, the same each time it is called.
// Fills *out (its slots left uninitialised until their items land, each
// on the thread of its piece) and the buckets' starts (buckets + 1).
template <class Vector, class Items>
void deal_into_buckets(int pieces, int buckets, Items& items, Vector* out,
                       std::vector<std::size_t>* start, int threads) {
    using T = typename Vector::value_type;
    std::vector<std::size_t> at((std::size_t)pieces * buckets, 0);
    auto count = [&](int p) {
        std::size_t* c = &at[(std::size_t)p * buckets];
        items(p, [c](int b, const T&) { ++c[b]; });
    };
    run_on_team(pieces, count, threads);
    start->assign((std::size_t)buckets + 1, 0);
    std::size_t total = 0;
    for (int b = 0; b < buckets; ++b) {
        (*start)[(std::size_t)b] = total;
        for (int p = 0; p < pieces; ++p) {
            const std::size_t m = at[(std::size_t)p * buckets + b];
            at[(std::size_t)p * buckets + b] = total;
            total += m;
        }
    }
    (*start)[(std::size_t)buckets] = total;
    out->resize(total);
    T* o = out->data();
    auto write = [&](int p) {
        std::size_t* next = &at[(std::size_t)p * buckets];
        items(p, [o, next](int b, const T& item) { o[next[b]++] = item; });
    };
    run_on_team(pieces, write, threads);
}

// The vector product a x b, term for term as the exported cross() forms
// it, inlined.
inline void cross_of(const double* a, const double* b, double* out) {
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

// A facet's winding: (v2 - v1) x (v3 - v1), twice its area along the
// normal its vertices turn to.
inline void winding_of(const Facet& facet, double* w) {
    const double* a = facet.vertex1;
    const double* b = facet.vertex2;
    const double* c = facet.vertex3;
    double e1[3], e2[3];
    for (int d = 0; d < 3; ++d) e1[d] = b[d] - a[d], e2[d] = c[d] - a[d];
    cross_of(e1, e2, w);
}

// A facet's share of its part's signed volume (six times that of the
// tetrahedron on the origin) and its surface.
inline void facet_shares(const Facet& facet, double* volume, double* surface) {
    const double* a = facet.vertex1;
    const double* b = facet.vertex2;
    const double* c = facet.vertex3;
    double bc[3], w[3];
    cross_of(b, c, bc);
    *volume = dot3(a, bc);
    winding_of(facet, w);
    *surface = 0.5 * std::sqrt(dot3(w, w));
}

// The vertices of a mesh welded in ranges of facets: each range numbers
// the distinct keys of its corners (local numbers in the corners' slots of
// `id`); split, the ranges' keys are then merged by hash bucket, every key
// tied to the first range's number for it (its owner: range << 32 |
// number), and flagged where more than one range has it; the keys
// themselves are let go once merged.
struct Welded {
    std::vector<std::vector<CornerKey>> keys;    // a range's, by local number
    std::vector<std::uint32_t> vertices;        // a range's count of keys
    std::vector<std::vector<std::uint64_t>> owner;
    std::vector<std::vector<char>> shared;
    bool finite = true;
};

template <class Range>
void weld_mesh(const Facet* facets, int pieces, int bucket_bits, Range& range,
               std::uint32_t* id, Welded* w, int threads) {
    w->keys.assign((size_t)pieces, {});
    w->owner.assign((size_t)pieces, {});
    w->shared.assign((size_t)pieces, {});
    std::vector<char> piece_finite((size_t)pieces, 1);
    auto weld = [&](int p) {
        long long b, e;
        range(p, &b, &e);
        std::vector<CornerKey>& k = w->keys[(size_t)p];
        piece_finite[(size_t)p] =
            weld_corners(facets, 3 * (std::size_t)b, 3 * (std::size_t)e, id, &k) ? 1 : 0;
        w->vertices[(size_t)p] = (std::uint32_t)k.size();
        if (pieces > 1) {
            w->owner[(size_t)p].resize(k.size());
            w->shared[(size_t)p].assign(k.size(), 0);
        } else {
            std::vector<CornerKey>().swap(k);
        }
    };
    w->vertices.assign((size_t)pieces, 0);
    run_on_team(pieces, weld, threads);
    w->finite = std::find(piece_finite.begin(), piece_finite.end(), 0) == piece_finite.end();
    if (pieces == 1) return;
    // Every range's keys, as (range, number), by the bucket of their hash
    // (all of one key in one bucket, in range order).
    const int buckets = 1 << bucket_bits;
    std::vector<std::uint64_t, DefaultInitAllocator<std::uint64_t>> order;
    std::vector<std::size_t> start;
    auto records_of = [&](int p, auto&& sink) {
        const std::vector<CornerKey>& k = w->keys[(size_t)p];
        for (std::size_t l = 0; l < k.size(); ++l)
            sink((int)(key_hash(k[l]) >> (64 - bucket_bits)), (std::uint64_t)p << 32 | l);
    };
    deal_into_buckets(pieces, buckets, records_of, &order, &start, threads);
    auto key_of = [&](std::uint64_t r) -> const CornerKey& {
        return w->keys[(size_t)(r >> 32)][(size_t)(std::uint32_t)r];
    };
    auto merge = [&](int k) {
        const std::size_t b = start[(size_t)k], count = start[(size_t)k + 1] - b;
        std::size_t size = 16;
        while (size < 2 * count) size *= 2;
        const std::size_t mask = size - 1;
        std::vector<std::uint32_t> slot(size, UINT32_MAX);
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint64_t r = order[b + i];
            const CornerKey& key = key_of(r);
            std::size_t s = (std::size_t)key_hash(key) & mask;
            std::uint64_t first = r;
            for (;; s = (s + 1) & mask) {
                const std::uint32_t v = slot[s];
                if (v == UINT32_MAX) {
                    slot[s] = (std::uint32_t)i;
                    break;
                }
                if (same_key(key_of(order[b + v]), key)) {
                    first = order[b + v];
                    break;
                }
            }
            w->owner[(size_t)(r >> 32)][(size_t)(std::uint32_t)r] = first;
            if (first != r) {
                w->shared[(size_t)(r >> 32)][(size_t)(std::uint32_t)r] = 1;
                w->shared[(size_t)(first >> 32)][(size_t)(std::uint32_t)first] = 1;
            }
        }
    };
    run_on_team(buckets, merge, threads);
    std::vector<std::vector<CornerKey>>().swap(w->keys);
}

}  // namespace

void engine_facet_sides(const Facet* facets, int n, std::vector<signed char>* sides,
                        int threads, bool* closed) {
    if (threads <= 0) threads = omp_get_max_threads();
    sides->assign((size_t)n, 0);
    if (closed != nullptr) *closed = false;
    if (n <= 0) return;
    threads = std::max(1, std::min(threads, n / kSidesFacetsPerThread));
    // On large meshes the steps run in ranges of facets (or buckets of
    // keys) on the threads; every table is written slot by slot and every
    // sum taken in facet order, so the result is the same for any split.
    const bool split = threads > 1 && n >= kSidesPiecesFrom;
    const int pieces = split ? 4 * threads : 1;
    int bucket_bits = 0;
    while (split && (1 << bucket_bits) < 4 * threads && bucket_bits < 12) ++bucket_bits;
    auto range = [&](int k, long long* b, long long* e) {
        *b = (long long)n * k / pieces;
        *e = (long long)n * (k + 1) / pieces;
    };
    const std::size_t corners = 3 * (std::size_t)n;

    // Vertices identified by their coordinates, bit for bit (-0 as +0).
    std::vector<std::uint32_t, DefaultInitAllocator<std::uint32_t>> id(corners);
    Welded welded;
    weld_mesh(facets, pieces, bucket_bits, range, id.data(), &welded, threads);
    bool balanced = welded.finite;

    // Facets joined across the edges that close the surface between them;
    // a collapsed edge (its two vertices one) leaves its facet on no closed
    // surface. An edge with a vertex that only one range has lies wholly
    // in that range and is settled there, on the range's own numbers (any
    // order of a range's vertices tells the two ways along an edge apart);
    // the edges between vertices that several ranges share are gathered,
    // by the vertices' owners, and settled on this thread. Split, each
    // range also works out its facets' shares of their parts' volumes and
    // surfaces.
    std::vector<char> open((size_t)n, 0);
    std::vector<int> parent((size_t)n);
    const Parts parts{parent.data()};
    struct SharedEnd {
        std::uint64_t lo, hi;
        std::uint32_t code;
    };
    std::vector<std::vector<SharedEnd>> between((size_t)pieces);
    std::vector<char> piece_balanced((size_t)pieces, 1);
    std::vector<double, DefaultInitAllocator<double>> share(split ? 2 * (size_t)n : 0);
    auto settle = [&](int p) {
        long long b, e;
        range(p, &b, &e);
        for (long long f = b; f < e; ++f) parent[(size_t)f] = (int)f;
        const char* shared = split ? welded.shared[(size_t)p].data() : nullptr;
        const std::uint32_t* ids = id.data();
        char* opened = open.data();
        auto each = [&](auto&& emit) {
            for (long long f = b; f < e; ++f) {
                const std::uint32_t* v = ids + 3 * (size_t)f;
                edges_of_facet((std::uint32_t)f, v[0], v[1], v[2], opened,
                               [&](std::uint32_t x, std::uint32_t y) {
                                   if (shared != nullptr && shared[x] && shared[y]) return;
                                   emit(std::min(x, y), std::max(x, y),
                                        2 * (std::uint32_t)f + (x < y ? 1u : 0u));
                               });
            }
        };
        if (!join_across_edges(each, welded.vertices[(size_t)p], parts, opened))
            piece_balanced[(size_t)p] = 0;
        if (!split) return;
        const std::vector<std::uint64_t>& owner = welded.owner[(size_t)p];
        for (long long f = b; f < e; ++f) {
            const std::uint32_t* v = ids + 3 * (size_t)f;
            edges_of_facet((std::uint32_t)f, v[0], v[1], v[2], opened,
                           [&](std::uint32_t x, std::uint32_t y) {
                               if (!(shared[x] && shared[y])) return;
                               const std::uint64_t a = owner[x], c = owner[y];
                               between[(size_t)p].push_back(
                                   {std::min(a, c), std::max(a, c),
                                    2 * (std::uint32_t)f + (a < c ? 1u : 0u)});
                           });
            facet_shares(facets[f], &share[2 * (size_t)f], &share[2 * (size_t)f + 1]);
        }
    };
    run_on_team(pieces, settle, threads);
    if (std::find(piece_balanced.begin(), piece_balanced.end(), 0) != piece_balanced.end())
        balanced = false;
    if (split) {
        std::vector<SharedEnd> ends;
        for (const std::vector<SharedEnd>& b : between) ends.insert(ends.end(), b.begin(), b.end());
        std::sort(ends.begin(), ends.end(), [](const SharedEnd& x, const SharedEnd& y) {
            return x.lo != y.lo ? x.lo < y.lo : x.hi != y.hi ? x.hi < y.hi : x.code < y.code;
        });
        std::vector<std::uint32_t> codes;
        for (std::size_t q = 0; q < ends.size();) {
            std::size_t r = q;
            codes.clear();
            while (r < ends.size() && ends[r].lo == ends[q].lo && ends[r].hi == ends[q].hi)
                codes.push_back(ends[r++].code);
            if (!join_along_edge(codes.data(), codes.data() + codes.size(), parts, open.data()))
                balanced = false;
            q = r;
        }
    }
    id.clear();
    id.shrink_to_fit();
    if (closed != nullptr) *closed = balanced;

    // The parts numbered in place of their links (each facet's link is a
    // smaller facet, numbered already), then per part, in facet order on
    // this thread: open or not, the sums of its facets' volumes (six
    // times) and surfaces.
    std::vector<int>& part = parent;
    int count = 0;
    for (int f = 0; f < n; ++f) {
        const int p = parent[(size_t)f];
        part[(size_t)f] = p == f ? count++ : part[(size_t)p];
    }
    std::vector<char> part_open((size_t)count, 0);
    std::vector<double> volume((size_t)count, 0.0), surface((size_t)count, 0.0);
    for (int f = 0; f < n; ++f) {
        const int r = part[(size_t)f];
        if (open[(size_t)f]) part_open[(size_t)r] = 1;
        double v, s;
        if (split) {
            v = share[2 * (size_t)f];
            s = share[2 * (size_t)f + 1];
        } else {
            facet_shares(facets[f], &v, &s);
        }
        volume[(size_t)r] += v;
        surface[(size_t)r] += s;
    }
    auto side_of = [&](int p) {
        long long b, e;
        range(p, &b, &e);
        for (long long f = b; f < e; ++f) {
            const int r = part[(size_t)f];
            if (part_open[(size_t)r]) continue;
            // A part of no volume (coincident facets facing apart) is a
            // panel.
            const double S = surface[(size_t)r];
            if (!(std::fabs(volume[(size_t)r]) > 1e-9 * S * std::sqrt(S))) continue;
            double w[3];
            winding_of(facets[f], w);
            const double along = dot3(facets[f].normal, w);
            if (!(along != 0.0) || !std::isfinite(along)) continue;
            const bool outward = (along > 0.0) == (volume[(size_t)r] > 0.0);
            (*sides)[(size_t)f] = outward ? 1 : -1;
        }
    };
    run_on_team(pieces, side_of, threads);
}
