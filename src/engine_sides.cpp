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

// Facets from which the analysis runs in pieces on the threads.
constexpr int kSidesPiecesFrom = 16384;

// A corner's position, bit for bit, with -0 as +0.
struct CornerKey {
    std::uint64_t bits[3];
};

bool same_key(const CornerKey& a, const CornerKey& b) {
    return a.bits[0] == b.bits[0] && a.bits[1] == b.bits[1] && a.bits[2] == b.bits[2];
}

// The key of corner c (3 facet + corner); false when a coordinate is not
// finite.
inline bool corner_key(const Facet* facets, std::size_t c, CornerKey* key) {
    const Facet& f = facets[c / 3];
    const int k = (int)(c % 3);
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
// small table, which stays in the first cache. A key's id never changes,
// so a key found there has its id for good.
constexpr int kRecentBits = 10;
// Corners whose place in the large table is fetched ahead of their turn
// (a power of two): the large table is far larger than the caches and
// every new vertex lands in it at random.
constexpr int kWeldAhead = 16;

// Numbers the distinct keys of `count` corners (corners[i], or i itself
// when corners is null) 0, 1, ... in the order they first appear, into
// id[corner]; returns how many there are. The keys sit in an open-address
// table of ids (linear probing, at most half full), each compared in full
// with the first corner's key that took the id.
std::uint32_t weld_corners(const Facet* facets, const std::uint32_t* corners, std::size_t count,
                           std::uint32_t* id) {
    struct Recent {
        CornerKey key;
        std::uint32_t id;
    };
    std::vector<Recent> recent((std::size_t)1 << kRecentBits, Recent{{{0, 0, 0}}, UINT32_MAX});
    const std::size_t recent_mask = ((std::size_t)1 << kRecentBits) - 1;
    std::size_t size = 16;
    while (size < count / 2) size *= 2;
    std::vector<std::uint32_t> slot(size, UINT32_MAX);
    std::vector<CornerKey> first;
    first.reserve(count / 4 + 1);
    std::size_t mask = size - 1;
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
    for (std::size_t i = 0; i < count; ++i) {
        Waiting& w = wait[tail % kWeldAhead];
        w.corner = corners != nullptr ? corners[i] : i;
        corner_key(facets, w.corner, &w.key);
        w.hash = key_hash(w.key);
        const Recent& r = recent[(std::size_t)(w.hash >> 40) & recent_mask];
        if (r.id != UINT32_MAX && same_key(r.key, w.key)) {
            id[w.corner] = r.id;
            continue;
        }
        __builtin_prefetch(&slot[(std::size_t)w.hash & mask]);
        if (++tail - head == kWeldAhead) settle(wait[head++ % kWeldAhead]);
    }
    while (head != tail) settle(wait[head++ % kWeldAhead]);
    return (std::uint32_t)first.size();
}

// One end of an edge at its lower vertex: the higher vertex and the facet,
// with whether the facet runs from the lower to the higher one.
struct EdgeEnd {
    std::uint32_t lo, hi;
    std::uint32_t code;  // 2 facet + (1 when the facet runs lo -> hi)
};

// Parts of facets joined across their shared edges. Every link points from
// a root to a smaller one, so a part's root is its smallest facet whatever
// the order of the links; `Shared`: links made from several threads at once
// (compare-and-swap on the links, each a step towards the root).
template <bool Shared>
struct Parts {
    int* parent;
    int load(int f) const {
        if (Shared) return __atomic_load_n(&parent[f], __ATOMIC_RELAXED);
        return parent[f];
    }
    int find(int f) const {
        for (;;) {
            int p = load(f);
            if (p == f) return f;
            const int g = load(p);
            if (g != p) {
                if (Shared)
                    __atomic_compare_exchange_n(&parent[f], &p, g, true, __ATOMIC_RELAXED,
                                                __ATOMIC_RELAXED);
                else
                    parent[f] = g;
            }
            f = g;
        }
    }
    void join(int a, int b) const {
        for (;;) {
            a = find(a);
            b = find(b);
            if (a == b) return;
            if (a < b) std::swap(a, b);
            if (!Shared) {
                parent[a] = b;
                return;
            }
            int expected = a;
            if (__atomic_compare_exchange_n(&parent[a], &expected, b, false, __ATOMIC_RELAXED,
                                            __ATOMIC_RELAXED))
                return;
        }
    }
};

template <bool Shared>
void mark_open(char* open, std::uint32_t f) {
    if (Shared)
        __atomic_store_n(&open[f], (char)1, __ATOMIC_RELAXED);
    else
        open[f] = 1;
}

// The edges whose lower vertex lies in [lo_begin, lo_begin + lo_count):
// sorted by lower vertex (counting), then each vertex's few by higher
// vertex and code. An edge of two facets running along it in opposite
// directions joins them; every other edge (a boundary, a third facet, two
// facets wound the same way) opens its facets. Returns whether each edge is
// run as often one way as the other.
template <bool Shared>
bool join_across_edges(const EdgeEnd* ends, std::size_t count, std::uint32_t lo_begin,
                       std::uint32_t lo_count, const Parts<Shared>& parts, char* open) {
    std::vector<std::uint32_t> start((std::size_t)lo_count + 1, 0);
    for (std::size_t i = 0; i < count; ++i) ++start[ends[i].lo - lo_begin + 1];
    for (std::uint32_t v = 0; v < lo_count; ++v) start[v + 1] += start[v];
    std::vector<std::uint64_t> sorted(count);
    {
        std::vector<std::uint32_t> next(start.begin(), start.end() - 1);
        for (std::size_t i = 0; i < count; ++i)
            sorted[next[ends[i].lo - lo_begin]++] = (std::uint64_t)ends[i].hi << 32 | ends[i].code;
    }
    bool balanced = true;
    for (std::uint32_t v = 0; v < lo_count; ++v) {
        std::uint64_t* b = sorted.data() + start[v];
        std::uint64_t* e = sorted.data() + start[v + 1];
        if (e - b <= 16) {
            for (std::uint64_t* p = b + 1; p < e; ++p)
                for (std::uint64_t* q = p; q > b && q[-1] > q[0]; --q) std::swap(q[-1], q[0]);
        } else {
            std::sort(b, e);
        }
        for (std::uint64_t* q = b; q < e;) {
            std::uint64_t* r = q + 1;
            while (r < e && (*r >> 32) == (*q >> 32)) ++r;
            std::size_t forward = 0;
            for (std::uint64_t* x = q; x < r; ++x) forward += (std::size_t)(*x & 1);
            const std::size_t m = (std::size_t)(r - q);
            if (2 * forward != m) balanced = false;
            if (m == 2 && forward == 1) {
                parts.join((int)((std::uint32_t)q[0] >> 1), (int)((std::uint32_t)q[1] >> 1));
            } else {
                for (std::uint64_t* x = q; x < r; ++x)
                    mark_open<Shared>(open, (std::uint32_t)*x >> 1);
            }
            q = r;
        }
    }
    return balanced;
}

// Items dealt into buckets, the order within each bucket that of the
// pieces and, in a piece, of its items: items(p, sink) calls sink(bucket,
// item) for every item of piece p, the same each time it is called.
// Fills *out and the buckets' starts (buckets + 1).
template <class T, class Items>
void deal_into_buckets(int pieces, int buckets, Items& items, std::vector<T>* out,
                       std::vector<std::size_t>* start, int threads) {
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

}  // namespace

void engine_facet_sides(const Facet* facets, int n, std::vector<signed char>* sides,
                        int threads, bool* closed) {
    if (threads <= 0) threads = omp_get_max_threads();
    sides->assign((size_t)n, 0);
    if (closed != nullptr) *closed = false;
    if (n <= 0) return;
    // On large meshes every step runs in ranges of facets, of buckets of
    // corners or of groups of edges on the threads; every table is written
    // slot by slot and every sum taken in facet order, so the result is the
    // same for any split.
    const bool split = threads > 1 && n >= kSidesPiecesFrom;
    const int pieces = split ? 4 * threads : 1;
    int bucket_bits = 0;
    while (split && (1 << bucket_bits) < 4 * threads && bucket_bits < 12) ++bucket_bits;
    const int buckets = 1 << bucket_bits;
    auto range = [&](int k, long long* b, long long* e) {
        *b = (long long)n * k / pieces;
        *e = (long long)n * (k + 1) / pieces;
    };
    const std::size_t corners = 3 * (std::size_t)n;

    // Per facet: whether its coordinates are finite, its share of its
    // part's signed volume (six times) and surface, and (split) the bucket
    // of each corner's key.
    std::vector<char> finite((size_t)pieces, 1);
    std::vector<double> facet_volume((size_t)n), facet_surface((size_t)n);
    std::vector<std::uint16_t> bucket_of(split ? corners : 0);
    auto per_facet = [&](int p) {
        long long b, e;
        range(p, &b, &e);
        for (long long f = b; f < e; ++f) {
            for (int k = 0; k < 3; ++k) {
                CornerKey key;
                if (!corner_key(facets, 3 * (std::size_t)f + k, &key)) finite[(size_t)p] = 0;
                if (split)
                    bucket_of[3 * (std::size_t)f + k] =
                        (std::uint16_t)(key_hash(key) >> (64 - bucket_bits));
            }
            const double* a = facets[f].vertex1;
            const double* bb = facets[f].vertex2;
            const double* c = facets[f].vertex3;
            double bc[3], e1[3], e2[3], w[3];
            cross(bb, c, bc);
            facet_volume[(size_t)f] = dot(a, bc);
            for (int d = 0; d < 3; ++d) e1[d] = bb[d] - a[d], e2[d] = c[d] - a[d];
            cross(e1, e2, w);
            facet_surface[(size_t)f] = 0.5 * std::sqrt(dot(w, w));
        }
    };
    run_on_team(pieces, per_facet, threads);
    bool balanced = std::find(finite.begin(), finite.end(), 0) == finite.end();

    // Vertices identified by their keys: the corners numbered by distinct
    // key, on one thread in one table; split, each bucket of corners in a
    // table of its own, its numbers then moved past the buckets before it.
    std::vector<std::uint32_t> id(corners);
    std::uint32_t vertices = 0;
    if (!split) {
        vertices = weld_corners(facets, nullptr, corners, id.data());
    } else {
        std::vector<std::uint32_t> order;
        std::vector<std::size_t> start;
        auto corners_of = [&](int p, auto&& sink) {
            long long b, e;
            range(p, &b, &e);
            for (std::size_t c = 3 * (std::size_t)b; c < 3 * (std::size_t)e; ++c)
                sink(bucket_of[c], (std::uint32_t)c);
        };
        deal_into_buckets(pieces, buckets, corners_of, &order, &start, threads);
        std::vector<std::uint32_t> first((size_t)buckets + 1, 0);
        auto weld = [&](int k) {
            first[(size_t)k + 1] =
                weld_corners(facets, order.data() + start[(size_t)k],
                             start[(size_t)k + 1] - start[(size_t)k], id.data());
        };
        run_on_team(buckets, weld, threads);
        for (int k = 0; k < buckets; ++k) first[(size_t)k + 1] += first[(size_t)k];
        vertices = first[(size_t)buckets];
        auto renumber = [&](int p) {
            long long b, e;
            range(p, &b, &e);
            for (std::size_t c = 3 * (std::size_t)b; c < 3 * (std::size_t)e; ++c)
                id[c] += first[bucket_of[c]];
        };
        run_on_team(pieces, renumber, threads);
    }
    bucket_of.clear();
    bucket_of.shrink_to_fit();

    // Every facet's edges at their lower vertex, in groups of lower
    // vertices (split: a range of vertex numbers each); a collapsed edge
    // (its two vertices one) leaves its facet on no closed surface.
    std::vector<char> open((size_t)n, 0);
    int group_bits = 0;
    const int groups_wanted = split ? 4 * threads : 1;
    while (((std::uint64_t)(vertices - 1) >> group_bits) >= (std::uint64_t)groups_wanted)
        ++group_bits;
    const int groups = (int)(((std::uint64_t)(vertices - 1) >> group_bits) + 1);
    std::vector<EdgeEnd> ends;
    std::vector<std::size_t> group_start;
    {
        auto edges_of = [&](int p, auto&& sink) {
            long long b, e;
            range(p, &b, &e);
            for (long long f = b; f < e; ++f)
                for (int k = 0; k < 3; ++k) {
                    const std::uint32_t a = id[3 * (size_t)f + k];
                    const std::uint32_t c = id[3 * (size_t)f + (k + 1) % 3];
                    if (a == c) {
                        open[(size_t)f] = 1;
                        continue;
                    }
                    const std::uint32_t lo = std::min(a, c);
                    sink((int)(lo >> group_bits),
                         EdgeEnd{lo, std::max(a, c), 2 * (std::uint32_t)f + (a < c ? 1u : 0u)});
                }
        };
        deal_into_buckets(pieces, groups, edges_of, &ends, &group_start, threads);
    }
    id.clear();
    id.shrink_to_fit();
    std::vector<int> parent((size_t)n);
    for (int f = 0; f < n; ++f) parent[(size_t)f] = f;
    std::vector<char> group_balanced((size_t)groups, 1);
    auto join_group = [&](int g) {
        const std::uint32_t lo_begin = (std::uint32_t)g << group_bits;
        const std::uint32_t lo_count =
            std::min<std::uint64_t>((std::uint64_t)1 << group_bits, vertices - lo_begin);
        const EdgeEnd* e = ends.data() + group_start[(size_t)g];
        const std::size_t m = group_start[(size_t)g + 1] - group_start[(size_t)g];
        const bool ok =
            split ? join_across_edges(e, m, lo_begin, lo_count, Parts<true>{parent.data()},
                                      open.data())
                  : join_across_edges(e, m, lo_begin, lo_count, Parts<false>{parent.data()},
                                      open.data());
        group_balanced[(size_t)g] = ok ? 1 : 0;
    };
    run_on_team(groups, join_group, threads);
    ends.clear();
    ends.shrink_to_fit();
    if (std::find(group_balanced.begin(), group_balanced.end(), 0) != group_balanced.end())
        balanced = false;
    if (closed != nullptr) *closed = balanced;

    // Per part, in facet order on this thread: open or not, the sums. A
    // part's root is its smallest facet and every link points to a smaller
    // facet, so each facet's root is that of its link, already found.
    std::vector<int>& root = parent;
    for (int f = 0; f < n; ++f) {
        const int p = parent[(size_t)f];
        if (p != f) root[(size_t)f] = root[(size_t)p];
    }
    std::vector<char> part_open((size_t)n, 0);
    std::vector<double> volume((size_t)n, 0.0), surface((size_t)n, 0.0);
    for (int f = 0; f < n; ++f) {
        const int r = root[(size_t)f];
        if (open[(size_t)f]) part_open[(size_t)r] = 1;
        volume[(size_t)r] += facet_volume[(size_t)f];
        surface[(size_t)r] += facet_surface[(size_t)f];
    }
    auto side_of = [&](int p) {
        long long b, e;
        range(p, &b, &e);
        for (long long f = b; f < e; ++f) {
            const int r = root[(size_t)f];
            if (part_open[(size_t)r]) continue;
            // A part of no volume (coincident facets facing apart) is a
            // panel.
            const double S = surface[(size_t)r];
            if (!(std::fabs(volume[(size_t)r]) > 1e-9 * S * std::sqrt(S))) continue;
            const double* a = facets[f].vertex1;
            const double* bb = facets[f].vertex2;
            const double* c = facets[f].vertex3;
            double e1[3], e2[3], w[3];
            for (int d = 0; d < 3; ++d) e1[d] = bb[d] - a[d], e2[d] = c[d] - a[d];
            cross(e1, e2, w);
            const double along = dot(facets[f].normal, w);
            if (!(along != 0.0) || !std::isfinite(along)) continue;
            const bool outward = (along > 0.0) == (volume[(size_t)r] > 0.0);
            (*sides)[(size_t)f] = outward ? 1 : -1;
        }
    };
    run_on_team(pieces, side_of, threads);
}
