// Surface maps of the second engine: the per-facet tallies filled through
// the engine's hit hook, folded in block order, and the coefficients per
// unit facet area with their standard errors.
#include "engine_surface.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <new>
#include <string>

#include "constants.h"
#include "exact_order.h"
#include "fatal.h"
#include "memory_budget.h"

namespace {

// Serial numbers of the calls' tallies, never reused: a thread's cached
// state belongs to the tally of the same serial. The engine's workers are
// OpenMP threads or, in a forked process, threads of their own (whose
// OpenMP thread number is 0 in every one), so a thread finds its state
// through a thread-local cache rather than a thread number.
std::atomic<std::uint64_t> g_tally_serial{0};

struct ThreadCache {
    std::uint64_t serial = 0;
    SurfaceThread* state = nullptr;
};
thread_local ThreadCache t_cache;

SurfaceThread& thread_state(SurfaceTally* t) {
    if (t_cache.serial == t->serial) return *t_cache.state;
    std::unique_ptr<SurfaceThread> s(new SurfaceThread);
    s->slot.assign((size_t)t->facets, -1);
    std::lock_guard<std::mutex> lock(t->mutex);
    t->threads.push_back(std::move(s));
    t_cache.serial = t->serial;
    t_cache.state = t->threads.back().get();
    return *t_cache.state;
}

void on_hit(void* data, int, long, int facet, const double*, const double* dP, double dE) {
    SurfaceTally* t = static_cast<SurfaceTally*>(data);
    SurfaceThread& s = thread_state(t);
    int k = s.slot[(size_t)facet];
    if (k < 0) {
        k = (int)s.entries.size();
        SurfaceEntry e = {};
        e.facet = facet;
        e.molecule = s.molecule;
        s.entries.push_back(e);
        s.slot[(size_t)facet] = k;
        s.touched.push_back(k);
    } else if (s.entries[(size_t)k].molecule != s.molecule) {
        SurfaceEntry& e = s.entries[(size_t)k];
        e.molecule = s.molecule;
        for (double& c : e.cur) c = 0.0;
        s.touched.push_back(k);
    }
    SurfaceEntry& e = s.entries[(size_t)k];
    e.cur[0] += 1.0;
    e.cur[1] += dP[0], e.cur[2] += dP[1], e.cur[3] += dP[2];
    e.cur[4] += dE;
}

// A molecule's contributions to each facet it hit join the block's sums.
void on_particle_end(void* data) {
    SurfaceTally* t = static_cast<SurfaceTally*>(data);
    SurfaceThread& s = thread_state(t);
    for (int k : s.touched) {
        SurfaceEntry& e = s.entries[(size_t)k];
        for (int c = 0; c < 5; ++c) e.sum[c] += e.cur[c];
        const double* fr = &t->frame[9 * (size_t)e.facet];
        const double* P = e.cur + 1;
        const double pn = dot3(fr, P), t1 = dot3(fr + 3, P), t2 = dot3(fr + 6, P);
        e.square[0] += e.cur[0] * e.cur[0];
        e.square[1] += pn * pn;
        e.square[2] += t1 * t1;
        e.square[3] += t1 * t2;
        e.square[4] += t2 * t2;
        e.square[5] += e.cur[4] * e.cur[4];
        // Marks the contribution as taken: a later molecule starts afresh.
        e.molecule = -1;
    }
    s.touched.clear();
    ++s.molecule;
}

// Keeps an emptied buffer of entries for a later block (its capacity saves
// the regrowth and the fresh pages of each block); under the tally's lock,
// without allocating (beyond the reserved spares a buffer is freed).
void recycle(SurfaceTally* t, std::vector<SurfaceEntry>* entries) {
    if (t->spare.size() == t->spare.capacity()) return;
    entries->clear();
    t->spare.emplace_back();
    t->spare.back().swap(*entries);
}

// The block's entries are set aside for its fold; the slots are cleared.
void on_block_end(void* data, int index, long block) {
    SurfaceTally* t = static_cast<SurfaceTally*>(data);
    SurfaceThread& s = thread_state(t);
    for (const SurfaceEntry& e : s.entries) s.slot[(size_t)e.facet] = -1;
    s.touched.clear();
    s.molecule = 0;
    std::lock_guard<std::mutex> lock(t->mutex);
    if (t->row_done[(size_t)index]) {
        s.entries.clear();  // the row was complete before it
        return;
    }
    t->pending[(size_t)index][block].swap(s.entries);
    if (!t->spare.empty()) {
        s.entries.swap(t->spare.back());
        t->spare.pop_back();
    }
}

// Under the engine's lock, in block order of the row: no allocation.
void on_block_fold(void* data, int index, long block, bool row_done) {
    SurfaceTally* t = static_cast<SurfaceTally*>(data);
    std::lock_guard<std::mutex> lock(t->mutex);
    auto& pending = t->pending[(size_t)index];
    auto it = pending.find(block);
    if (it != pending.end()) {
        double* raw = &t->raw[(size_t)index * (size_t)t->facets * kSurfaceRaw];
        for (const SurfaceEntry& e : it->second) {
            double* r = raw + (size_t)e.facet * kSurfaceRaw;
            for (int c = 0; c < 5; ++c) r[kRawHits + c] += e.sum[c];
            for (int c = 0; c < 6; ++c) r[kRawHits2 + c] += e.square[c];
        }
        recycle(t, &it->second);
        pending.erase(it);
    }
    if (row_done) {
        t->row_done[(size_t)index] = 1;
        for (auto& p : pending) recycle(t, &p.second);
        pending.clear();
    }
}

// Variance of one molecule's contribution from the sum and the sum of
// squares over n molecules.
double variance(double sum, double square, double n) {
    if (!(n > 1.0)) return NAN;
    const double v = (square - sum * (sum / n)) / (n - 1.0);
    return v < 0.0 ? 0.0 : v;
}

}  // namespace

void init_surface_tally(SurfaceTally* t, const EngineSetup& setup, int rows, int threads) {
    if (threads < 1) threads = 1;
    const int n = setup.num_facets;
    const double need = (double)rows * n * kSurfaceRaw * sizeof(double) +
                        (double)n * 9 * sizeof(double) + (double)threads * n * sizeof(int);
    zarn_memory::check_bytes("The surface tallies of " + std::to_string(rows) + " rows on " +
                                 std::to_string(n) + " facets",
                             need, zarn_memory::machine_bytes() / 4 * 3);
    t->rows = rows;
    t->facets = n;
    t->frame.assign((size_t)n * 9, 0.0);
    for (int f = 0; f < n; ++f) {
        const Facet& F = setup.facets[(size_t)f];
        double nv[3] = {F.normal[0], F.normal[1], F.normal[2]};
        double len = std::sqrt(dot3(nv, nv));
        if (!(len > 0.0)) {
            // No stored normal: the winding's, (v2 - v1) x (v3 - v1).
            const double a[3] = {F.vertex2[0] - F.vertex1[0], F.vertex2[1] - F.vertex1[1],
                                 F.vertex2[2] - F.vertex1[2]};
            const double b[3] = {F.vertex3[0] - F.vertex1[0], F.vertex3[1] - F.vertex1[1],
                                 F.vertex3[2] - F.vertex1[2]};
            nv[0] = a[1] * b[2] - a[2] * b[1];
            nv[1] = a[2] * b[0] - a[0] * b[2];
            nv[2] = a[0] * b[1] - a[1] * b[0];
            len = std::sqrt(dot3(nv, nv));
        }
        const double sign = setup.side[(size_t)f] < 0 ? -1.0 : 1.0;
        double* fr = &t->frame[9 * (size_t)f];
        for (int d = 0; d < 3; ++d) fr[d] = len > 0.0 ? sign * nv[d] / len : 0.0;
        // First tangent: the edge v1 -> v2 with its normal part removed.
        double e[3] = {F.vertex2[0] - F.vertex1[0], F.vertex2[1] - F.vertex1[1],
                       F.vertex2[2] - F.vertex1[2]};
        const double en = dot3(e, fr);
        for (int d = 0; d < 3; ++d) e[d] -= en * fr[d];
        const double el = std::sqrt(dot3(e, e));
        for (int d = 0; d < 3; ++d) fr[3 + d] = el > 0.0 ? e[d] / el : 0.0;
        fr[6] = fr[1] * fr[5] - fr[2] * fr[4];
        fr[7] = fr[2] * fr[3] - fr[0] * fr[5];
        fr[8] = fr[0] * fr[4] - fr[1] * fr[3];
    }
    t->raw.assign((size_t)rows * (size_t)n * kSurfaceRaw, 0.0);
    t->serial = ++g_tally_serial;
    t->threads.clear();
    t->threads.reserve((size_t)threads);
    t->pending.clear();
    t->pending.resize((size_t)rows);
    t->row_done.assign((size_t)rows, 0);
    t->spare.clear();
    t->spare.reserve(4 * (size_t)threads);
}

EngineHitHook surface_hook(SurfaceTally* tally) {
    EngineHitHook h;
    h.on_hit = on_hit;
    h.data = tally;
    h.on_particle_end = on_particle_end;
    h.on_block_end = on_block_end;
    h.on_block_fold = on_block_fold;
    return h;
}

void engine_surface_values(const SurfaceTally& t, const EngineSetup& setup, int index,
                           const EngineRow& row, const EngineResult& result, double* out) {
    EngineStream fs;
    engine_stream(&fs, row, setup.box);  // for the mixture's mean mass
    const double N = result.particles;
    // Momentum per second per test molecule's contribution: the flux of
    // molecules entering (through the box or the hull, as the row's
    // coefficients scale it) over the molecules run.
    const double flux = result.total_flux;
    const double per = flux / N;
    // Dynamic pressure per unit area, and the row's force scale.
    const double q = ZARN_NUMBER_DENSITY * (row.U * (0.5 * row.U)) * fs.mean_mass;
    const double D = ZARN_NUMBER_DENSITY * (row.U * (0.5 * row.U) * result.area) * fs.mean_mass;
    const double force_scale = flux / D;
    double u[3], s[3], l[3];
    engine_wind_axes(row.yaw, row.pitch, u, s, l);
    const double* raw = &t.raw[(size_t)index * (size_t)t.facets * kSurfaceRaw];
    for (int f = 0; f < t.facets; ++f) {
        const double* r = raw + (size_t)f * kSurfaceRaw;
        const double* fr = &t.frame[9 * (size_t)f];
        double* o = out + (size_t)f * kSurfaceValues;
        const double area = setup.facets[(size_t)f].area;
        const double P[3] = {r[kRawPx], r[kRawPy], r[kRawPz]};
        const double mean[3] = {P[0] / N, P[1] / N, P[2] / N};
        o[kSurfHits] = r[kRawHits];
        o[kSurfCD] = ((u[0] * mean[0] + u[1] * mean[1]) + u[2] * mean[2]) * force_scale;
        for (int d = 0; d < 3; ++d) o[kSurfCX + d] = mean[d] * force_scale;

        // Per unit area of the facet, over q (or q U for energy).
        const double pa = per / area;
        const double pn = dot3(fr, P), t1 = dot3(fr + 3, P), t2 = dot3(fr + 6, P);
        o[kSurfCp] = -(pa * pn) / q;
        o[kSurfCpSe] = std::sqrt(variance(pn, r[kRawNormal2], N) * N) * std::fabs(pa) / q;
        double tau[3];
        for (int d = 0; d < 3; ++d) tau[d] = P[d] - pn * fr[d];
        for (int d = 0; d < 3; ++d) o[kSurfCfX + d] = (pa * tau[d]) / q;
        const double tm = std::sqrt(t1 * t1 + t2 * t2);
        o[kSurfCf] = (pa * tm) / q;
        // Standard error of the magnitude to first order: the variance of
        // the tangential momentum along its own mean direction (across it
        // when the mean is nought).
        const double c11 = variance(t1, r[kRawT11], N), c22 = variance(t2, r[kRawT22], N);
        const double c12 =
            N > 1.0 ? (r[kRawT12] - t1 * (t2 / N)) / (N - 1.0) : (double)NAN;
        double vt;
        if (tm > 0.0) {
            const double a = t1 / tm, b = t2 / tm;
            vt = a * a * c11 + 2.0 * a * b * c12 + b * b * c22;
        } else {
            vt = 0.5 * (c11 + c22);
        }
        if (vt < 0.0) vt = 0.0;
        o[kSurfCfSe] = std::sqrt(vt * N) * std::fabs(pa) / q;
        const double qU = q * row.U;
        o[kSurfCh] = (pa * r[kRawEnergy]) / qU;
        o[kSurfChSe] = std::sqrt(variance(r[kRawEnergy], r[kRawEnergy2], N) * N) *
                       std::fabs(pa) / qU;
        o[kSurfFlux] = pa * r[kRawHits];
        o[kSurfFluxSe] = std::sqrt(variance(r[kRawHits], r[kRawHits2], N) * N) * std::fabs(pa);
    }
}

int run_engine_surface(const EngineSetup& setup, const EngineRequest& request, int m,
                       const EngineRow* rows, EngineResult* out, int threads,
                       std::string* message, std::vector<double>* values) {
    if (threads < 1) threads = 1;
    SurfaceTally tally;
    try {
        init_surface_tally(&tally, setup, m, threads);
    } catch (const ZarnFatal& e) {
        *message = e.what();
        return 1;
    } catch (const std::bad_alloc&) {
        *message = "cannot allocate the surface tallies of the call\n";
        return 1;
    }
    const EngineHitHook hook = surface_hook(&tally);
    const int status = run_engine(setup, request, m, rows, out, threads, message, &hook);
    if (status != 0) return status;
    try {
        const size_t per_row = (size_t)setup.num_facets * kSurfaceValues;
        values->assign((size_t)m * per_row, 0.0);
        for (int i = 0; i < m; ++i)
            engine_surface_values(tally, setup, i, rows[i], out[i], values->data() + i * per_row);
    } catch (const std::bad_alloc&) {
        *message = "cannot allocate the surface maps of the call\n";
        return 1;
    }
    return 0;
}

int run_engine_surface_file(const char* mesh_file, const EngineRequest& request, int m,
                            const EngineRow* rows, EngineResult* out, int threads,
                            std::string* message, std::vector<double>* values) {
    EngineSetup setup;
    if (prepare_engine_call(&setup, mesh_file, {}, request, m, message, threads) != 0) return 1;
    return run_engine_surface(setup, request, m, rows, out, threads, message, values);
}
