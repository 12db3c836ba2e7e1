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
#include <numeric>
#include <vector>

#include "engine.h"

namespace {

// Facets from which the per-facet steps run in pieces on the threads.
constexpr int kSidesPiecesFrom = 16384;

struct VertexKey {
    std::uint64_t bits[3];
    int index;  // 3 facet + corner
};

bool key_less(const VertexKey& a, const VertexKey& b) {
    if (a.bits[0] != b.bits[0]) return a.bits[0] < b.bits[0];
    if (a.bits[1] != b.bits[1]) return a.bits[1] < b.bits[1];
    return a.bits[2] < b.bits[2];
}
bool key_equal(const VertexKey& a, const VertexKey& b) {
    return a.bits[0] == b.bits[0] && a.bits[1] == b.bits[1] && a.bits[2] == b.bits[2];
}

struct Edge {
    int lo, hi;   // vertex ids, lo < hi
    int facet;
    int forward;  // 1: the facet runs from lo to hi
};

// body(k) for k in [0, n) on up to `threads` threads: the pieces are
// independent, so any schedule gives the same result.
template <class F>
void run_on_team(int n, F& body, int threads) {
    auto piece = [](void* data, int k) { (*static_cast<F*>(data))(k); };
    run_setup_pieces(threads, n, piece, &body);
}

// A sort on `threads` threads: the items are dealt into buckets between
// splitters drawn from a regular sample (equal items always into the same
// bucket), and the buckets sorted side by side. The orders sorted here are
// total or only their groups of equal keys are used, so the result does not
// depend on the thread count.
template <class Vector, class Less>
void sort_on_threads(Vector& v, Less less, int threads) {
    using T = typename Vector::value_type;
    const std::size_t n = v.size();
    if (threads <= 1 || n < ((std::size_t)1 << 16)) {
        std::sort(v.begin(), v.end(), less);
        return;
    }
    const int buckets = std::min(256, 8 * threads);
    const int per = 16;  // sample items a bucket
    std::vector<T> sample((std::size_t)buckets * per);
    for (std::size_t q = 0; q < sample.size(); ++q)
        sample[q] = v[(2 * q + 1) * n / (2 * sample.size())];
    std::sort(sample.begin(), sample.end(), less);
    std::vector<T> split((std::size_t)buckets - 1);
    for (int b = 1; b < buckets; ++b) split[(std::size_t)b - 1] = sample[(std::size_t)b * per];
    const int chunks = 4 * threads;
    std::vector<unsigned char> which(n);
    std::vector<std::size_t> at((std::size_t)chunks * buckets, 0);
    auto chunk_of = [&](int c, std::size_t* b, std::size_t* e) {
        *b = n * (std::size_t)c / (std::size_t)chunks;
        *e = n * ((std::size_t)c + 1) / (std::size_t)chunks;
    };
    auto deal = [&](int c) {
        std::size_t b, e;
        chunk_of(c, &b, &e);
        std::size_t* count = &at[(std::size_t)c * buckets];
        for (std::size_t i = b; i < e; ++i) {
            const int k = (int)(std::upper_bound(split.begin(), split.end(), v[i], less) -
                                split.begin());
            which[i] = (unsigned char)k;
            ++count[k];
        }
    };
    run_on_team(chunks, deal, threads);
    std::vector<std::size_t> start((std::size_t)buckets + 1, 0);
    std::size_t total = 0;
    for (int k = 0; k < buckets; ++k) {
        start[(std::size_t)k] = total;
        for (int c = 0; c < chunks; ++c) {
            const std::size_t m = at[(std::size_t)c * buckets + k];
            at[(std::size_t)c * buckets + k] = total;
            total += m;
        }
    }
    start[(std::size_t)buckets] = total;
    Vector out(n);
    auto scatter = [&](int c) {
        std::size_t b, e;
        chunk_of(c, &b, &e);
        std::size_t* next = &at[(std::size_t)c * buckets];
        for (std::size_t i = b; i < e; ++i) out[next[which[i]]++] = v[i];
    };
    run_on_team(chunks, scatter, threads);
    auto sort_bucket = [&](int k) {
        std::sort(out.begin() + (long)start[(std::size_t)k],
                  out.begin() + (long)start[(std::size_t)k + 1], less);
    };
    run_on_team(buckets, sort_bucket, threads);
    v.swap(out);
}

int find_root(std::vector<int>& parent, int f) {
    while (parent[(size_t)f] != f) {
        parent[(size_t)f] = parent[(size_t)parent[(size_t)f]];
        f = parent[(size_t)f];
    }
    return f;
}

const double* corner(const Facet& f, int k) {
    return k == 0 ? f.vertex1 : k == 1 ? f.vertex2 : f.vertex3;
}

}  // namespace

void engine_facet_sides(const Facet* facets, int n, std::vector<signed char>* sides,
                        int threads, bool* closed) {
    if (threads <= 0) threads = omp_get_max_threads();
    sides->assign((size_t)n, 0);
    if (closed != nullptr) *closed = false;
    if (n <= 0) return;
    // The per-facet steps in ranges of facets (and of sorted keys) on the
    // threads; every table is written slot by slot, so the same for any
    // split.
    const int pieces = threads > 1 && n >= kSidesPiecesFrom ? 4 * threads : 1;
    auto range = [&](int k, long long count, long long* b, long long* e) {
        *b = count * k / pieces;
        *e = count * (k + 1) / pieces;
    };
    // Whether every directed edge is matched by as many running the other
    // way, all coordinates finite: cleared where either fails.
    std::vector<char> finite((size_t)pieces, 1);
    // Vertices identified by their coordinates, bit for bit (-0 as +0).
    std::vector<VertexKey, DefaultInitAllocator<VertexKey>> keys(3 * (size_t)n);
    auto make_keys = [&](int p) {
        long long b, e;
        range(p, n, &b, &e);
        for (long long f = b; f < e; ++f)
            for (int k = 0; k < 3; ++k) {
                VertexKey& v = keys[3 * (size_t)f + k];
                for (int d = 0; d < 3; ++d) {
                    const double c = corner(facets[f], k)[d] + 0.0;
                    if (!std::isfinite(c)) finite[(size_t)p] = 0;
                    std::memcpy(&v.bits[d], &c, sizeof c);
                }
                v.index = 3 * (int)f + k;
            }
    };
    run_on_team(pieces, make_keys, threads);
    bool balanced = std::find(finite.begin(), finite.end(), 0) == finite.end();
    sort_on_threads(
        keys, [](const VertexKey& a, const VertexKey& b) { return key_less(a, b); }, threads);
    // Ids by rank of the distinct keys: each range of sorted keys counts
    // the new keys it starts, then numbers its own from the count before it.
    std::vector<int> id(3 * (size_t)n);
    {
        const long long nk = (long long)keys.size();
        std::vector<int> starts((size_t)pieces + 1, 0);
        auto count_new = [&](int p) {
            long long b, e;
            range(p, nk, &b, &e);
            int c = 0;
            for (long long q = b; q < e; ++q)
                c += (int)(q == 0 || !key_equal(keys[(size_t)q], keys[(size_t)q - 1]));
            starts[(size_t)p + 1] = c;
        };
        run_on_team(pieces, count_new, threads);
        for (int p = 0; p < pieces; ++p) starts[(size_t)p + 1] += starts[(size_t)p];
        auto number = [&](int p) {
            long long b, e;
            range(p, nk, &b, &e);
            int next_id = starts[(size_t)p] - 1;
            for (long long q = b; q < e; ++q) {
                if (q == 0 || !key_equal(keys[(size_t)q], keys[(size_t)q - 1])) ++next_id;
                id[(size_t)keys[(size_t)q].index] = next_id;
            }
        };
        run_on_team(pieces, number, threads);
    }
    keys.clear();
    keys.shrink_to_fit();

    // Every facet's three edges at its own slots; a collapsed edge (no
    // closed surface) gets a key beyond every vertex id, so that such
    // slots sort last and are cut off.
    std::vector<Edge, DefaultInitAllocator<Edge>> edges(3 * (size_t)n);
    std::vector<char> open((size_t)n, 0);
    std::vector<int> collapsed((size_t)pieces, 0);
    auto make_edges = [&](int p) {
        long long b, e;
        range(p, n, &b, &e);
        for (long long f = b; f < e; ++f)
            for (int k = 0; k < 3; ++k) {
                const int a = id[3 * (size_t)f + k], c = id[3 * (size_t)f + (k + 1) % 3];
                Edge& edge = edges[3 * (size_t)f + k];
                if (a == c) {
                    open[(size_t)f] = 1;
                    edge = Edge{INT_MAX, INT_MAX, (int)f, 0};
                    ++collapsed[(size_t)p];
                    continue;
                }
                edge = Edge{std::min(a, c), std::max(a, c), (int)f, a < c ? 1 : 0};
            }
    };
    run_on_team(pieces, make_edges, threads);
    sort_on_threads(edges, [](const Edge& x, const Edge& y) {
        return x.lo != y.lo ? x.lo < y.lo : x.hi != y.hi ? x.hi < y.hi : x.facet < y.facet;
    }, threads);
    {
        std::size_t cut = 0;
        for (int c : collapsed) cut += (std::size_t)c;
        edges.resize(edges.size() - cut);
    }
    std::vector<int> parent((size_t)n);
    std::iota(parent.begin(), parent.end(), 0);
    for (size_t q = 0; q < edges.size();) {
        size_t e = q + 1;
        size_t forward = 0;
        while (e < edges.size() && edges[e].lo == edges[q].lo && edges[e].hi == edges[q].hi) ++e;
        for (size_t r = q; r < e; ++r) forward += (size_t)edges[r].forward;
        if (2 * forward != e - q) balanced = false;
        if (e - q == 2 && edges[q].forward != edges[q + 1].forward) {
            const int ra = find_root(parent, edges[q].facet);
            const int rb = find_root(parent, edges[q + 1].facet);
            if (ra != rb) parent[(size_t)ra] = rb;
        } else {
            for (size_t r = q; r < e; ++r) open[(size_t)edges[r].facet] = 1;
        }
        q = e;
    }
    edges.clear();
    edges.shrink_to_fit();
    if (closed != nullptr) *closed = balanced;

    // Per facet, on the threads: its share of its part's signed volume (six
    // times) and surface, and its winding; per part, in facet order on this
    // thread: open or not, the sums.
    std::vector<int> root((size_t)n);
    for (int f = 0; f < n; ++f) root[(size_t)f] = find_root(parent, f);
    std::vector<double> winding(3 * (size_t)n, 0.0);
    std::vector<double> facet_volume((size_t)n), facet_surface((size_t)n);
    auto per_facet = [&](int p) {
        long long b, e;
        range(p, n, &b, &e);
        for (long long f = b; f < e; ++f) {
            const double* a = facets[f].vertex1;
            const double* bb = facets[f].vertex2;
            const double* c = facets[f].vertex3;
            double bc[3], e1[3], e2[3], w[3];
            cross(bb, c, bc);
            facet_volume[(size_t)f] = dot(a, bc);
            for (int d = 0; d < 3; ++d) e1[d] = bb[d] - a[d], e2[d] = c[d] - a[d];
            cross(e1, e2, w);
            for (int d = 0; d < 3; ++d) winding[3 * (size_t)f + d] = w[d];
            facet_surface[(size_t)f] = 0.5 * std::sqrt(dot(w, w));
        }
    };
    run_on_team(pieces, per_facet, threads);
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
        range(p, n, &b, &e);
        for (long long f = b; f < e; ++f) {
            const int r = root[(size_t)f];
            if (part_open[(size_t)r]) continue;
            // A part of no volume (coincident facets facing apart) is a
            // panel.
            const double S = surface[(size_t)r];
            if (!(std::fabs(volume[(size_t)r]) > 1e-9 * S * std::sqrt(S))) continue;
            const double along = dot(facets[f].normal, &winding[3 * (size_t)f]);
            if (!(along != 0.0) || !std::isfinite(along)) continue;
            const bool outward = (along > 0.0) == (volume[(size_t)r] > 0.0);
            (*sides)[(size_t)f] = outward ? 1 : -1;
        }
    };
    run_on_team(pieces, side_of, threads);
}
