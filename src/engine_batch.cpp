// A call of the second engine: the blocks of all rows as one pool of work
// for the threads, folded into each row's sums in block order.
//
// Work item k is block k mod B of row k div B (B blocks a row); threads take
// items in that order as they become free, so one row keeps every thread
// busy and the rows of a batch follow each other through the team. A
// finished block is folded into its row's running sums as soon as every
// earlier block of the row is in (blocks that finish early wait, at most a
// few per thread), so the sums are added in block order whatever thread ran
// which block: the same bits for any thread count. Under a precision target
// the row stops at the first block boundary, in block order, at which the
// relative standard error of CD meets the target; later blocks already
// running are dropped and later items skipped.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "batch.h"
#include "batch_guard.h"
#include "engine.h"
#include "fatal.h"
#include "host.h"

namespace {

struct RowFold {
    long next = 0;  // first block not yet folded
    EngineSums sums;
    std::map<long, EngineSums> waiting;  // finished blocks after a missing one
    double seconds = 0.0;
};

struct CallShared {
    std::atomic<int> cancel{0};
    std::mutex mutex;
    std::string error;
    bool interrupted = false;
    // --- progress: work items settled (run, or skipped once their row had
    // met its target), counted by every thread; reported by worker 0 only.
    std::atomic<long long> items_done{0};
    long long items = 0;
    const BatchProgress* progress = nullptr;
    int steps_reported = 0;
    bool stopped_by_host = false;
};

// Settles one work item when it leaves scope, whichever way its turn ends.
struct ItemSettled {
    CallShared* c;
    ~ItemSettled() { c->items_done.fetch_add(1, std::memory_order_relaxed); }
};

void record_failure(CallShared* c, const std::string& message, bool interrupt = false) {
    std::lock_guard<std::mutex> lock(c->mutex);
    if (c->error.empty()) {
        c->error = message;
        c->interrupted = interrupt;
    }
    c->cancel.store(1, std::memory_order_relaxed);
}

// Polled on the calling thread: a pending user interrupt stops the call;
// otherwise, with a reporter, the progress if it moved since the last
// report. A reporter that asks to stop (the host is unwinding out of its
// callback) cancels the call.
void poll_host(void* data) {
    CallShared* c = static_cast<CallShared*>(data);
    if (c->cancel.load(std::memory_order_relaxed) != 0) return;
    if (host_interrupt_pending()) {
        record_failure(c, ZARN_MSG_INTERRUPTED, true);
        return;
    }
    if (c->progress == nullptr || c->progress->report == nullptr) return;
    const int steps = engine_progress_steps(c->items);
    const long long settled = c->items_done.load(std::memory_order_relaxed);
    // Monotone in `settled`, and all the steps exactly when every item is in.
    const int done = settled >= c->items
                         ? steps
                         : (int)((double)settled / (double)c->items * (double)steps);
    if (done == c->steps_reported) return;
    c->steps_reported = done;
    if (c->progress->report(c->progress->data, done, steps, nullptr, 0, nullptr) != 0) {
        {
            std::lock_guard<std::mutex> lock(c->mutex);
            c->stopped_by_host = true;
        }
        record_failure(c, "stopped by the host\n");
    }
}

// Worker 0, out of work items, keeps polling while the others finish theirs.
void wait_polling(void* data) {
    CallShared* c = static_cast<CallShared*>(data);
    while (c->cancel.load(std::memory_order_relaxed) == 0 &&
           c->items_done.load(std::memory_order_relaxed) < c->items) {
        poll_host(c);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Runs `body`, turning every failure into the call's message. Returns false
// once the call is to stop.
template <class F>
bool guarded(CallShared* c, F body) {
    try {
        body();
        return true;
    } catch (const SampleCancelled&) {
    } catch (const ZarnFatal& e) {
        record_failure(c, e.what());
    } catch (const std::bad_alloc&) {
        record_failure(c, "cannot allocate the working memory of a block of particles\n");
    } catch (const std::exception& e) {
        record_failure(c, std::string("internal error: ") + e.what() + "\n");
    } catch (...) {
        record_failure(c, "internal error\n");
    }
    return false;
}

// Bands of rows in which a shadow is counted, each band a work item: one
// row's shadow on a large mesh then takes a fraction of the row's time on
// many threads. Every band passes over all the facets, so there are only as
// many as keep the threads busy: about one band per thread over the call's
// flow angles, one on one thread, at most kMaxAreaBands. The bands' counts
// add up to the whole raster's whatever their number.
constexpr int kMaxAreaBands = 16;
int area_bands(int threads, size_t angles) {
    if (angles == 0) return 1;
    const long per_angle = ((long)threads + (long)angles - 1) / (long)angles;
    return (int)std::max(1L, std::min((long)kMaxAreaBands, per_angle));
}

bool fixed_area(const EngineRequest& r) { return r.ref_area > 0.0 && std::isfinite(r.ref_area); }

}  // namespace

int run_engine(const EngineSetup& setup, const EngineRequest& request, int m,
               const EngineRow* rows, EngineResult* out, int threads, std::string* message,
               const EngineHitHook* hook, const BatchProgress* progress,
               const HullSurface* hull) {
    if (m <= 0) return 0;
    if (threads < 1) threads = 1;
    CallShared shared;
    shared.progress = progress;
    const long particles = request.particles < 1 ? 1 : request.particles;
    const long blocks = (particles + kEngineBlockParticles - 1) / kEngineBlockParticles;
    const bool precision = request.precision > 0.0;

    std::vector<EngineStream> streams;
    std::vector<RowFold> folds;
    std::unique_ptr<std::atomic<int>[]> done;
    // Distinct flow directions: one shadow each.
    std::vector<int> area_of_row((size_t)m, 0);
    std::vector<std::pair<double, double>> angles;
    std::vector<double> areas;
    std::vector<long long> band_counts;
    int bands = 1;
    std::vector<double> sample_areas;
    // The shadow passes over the facets of closed surfaces that face away.
    EngineShadowClosure closure;
    closure.whole = setup.closed;
    closure.side = setup.side.size() == (size_t)setup.num_facets ? setup.side.data() : nullptr;
    // Births on the hull: one hull for the call (or the one the caller
    // keeps), one table per row.
    HullSurface hull_surface;
    const HullSurface* surface = hull;
    std::vector<HullBirths> hull_births;
    try {
        streams.resize((size_t)m);
        folds.resize((size_t)m);
        done.reset(new std::atomic<int>[(size_t)m]);
        std::map<std::pair<std::uint64_t, std::uint64_t>, int> seen;
        for (int i = 0; i < m; ++i) {
            engine_stream(&streams[(size_t)i], rows[i], setup.box);
            done[(size_t)i].store(0);
            if (fixed_area(request)) continue;
            std::uint64_t ky, kp;
            std::memcpy(&ky, &rows[i].yaw, sizeof ky);
            std::memcpy(&kp, &rows[i].pitch, sizeof kp);
            auto it = seen.find({ky, kp});
            if (it == seen.end()) {
                it = seen.emplace(std::make_pair(ky, kp), (int)angles.size()).first;
                angles.push_back({rows[i].yaw, rows[i].pitch});
            }
            area_of_row[(size_t)i] = it->second;
        }
        if (request.births == kEngineBirthsHull) {
            if (surface == nullptr) {
                hull_surface =
                    build_hull_surface(build_mesh_hull(setup.facets.data(), setup.num_facets));
                surface = &hull_surface;
            }
            hull_births.resize((size_t)m);
            for (int i = 0; i < m && surface->solid; ++i) {
                HullBirths& t = hull_births[(size_t)i];
                t = build_hull_births(surface, streams[(size_t)i].bulk_velocity,
                                      rows[i].Ta, kEngineSpeciesMass, rows[i].fractions,
                                      kEngineSpecies, ZARN_NUMBER_DENSITY);
                if (!t.usable) continue;
                streams[(size_t)i].hull_births = &t;
                streams[(size_t)i].total_flux = t.total_flux;
            }
        }
        areas.assign(angles.size(), 0.0);
        bands = area_bands(threads, angles.size());
        band_counts.assign(angles.size() * (size_t)bands, 0);
        sample_areas.assign(angles.size(), 0.0);
    } catch (const std::bad_alloc&) {
        *message = "cannot allocate the working memory of the call\n";
        return 1;
    }

    const long long items = (long long)m * blocks;
    shared.items = items;
    std::atomic<long long> next_item{0};
    std::atomic<long> next_area{0};

    // Worker 0 runs on the calling (host's) thread and polls for interrupts.
    // The team comes from the batch's guard, so a forked process or a thread
    // count the system refuses cannot freeze or end the session.
    auto worker = [&](int w) {
        EngineControl control;
        control.cancel = &shared.cancel;
        if (w == 0) {
            control.poll = poll_host;
            control.poll_data = &shared;
        }
        // The shadows first (a few milliseconds each), then the blocks.
        for (;;) {
            if (shared.cancel.load(std::memory_order_relaxed) != 0) break;
            const long item = next_area.fetch_add(1);
            if (item >= (long)angles.size() * bands) break;
            const size_t a = (size_t)(item / bands);
            const int band = (int)(item % bands);
            if (control.poll != nullptr) poll_host(&shared);
            if (!guarded(&shared, [&] {
                    double sample_area = 0.0;
                    band_counts[(size_t)item] = engine_shadow_band(
                        setup.facets.data(), setup.num_facets, angles[a].first, angles[a].second,
                        kEngineAreaRaster, band, bands, &sample_area, &closure);
                    if (band == 0) sample_areas[a] = sample_area;
                }))
                break;
        }
        for (;;) {
            if (shared.cancel.load(std::memory_order_relaxed) != 0) break;
            const long long k = next_item.fetch_add(1);
            if (k >= items) break;
            if (control.poll != nullptr) poll_host(&shared);
            ItemSettled settled{&shared};
            const int i = (int)(k / blocks);
            const long b = (long)(k % blocks);
            if (done[(size_t)i].load(std::memory_order_relaxed) != 0) continue;
            const long count = b + 1 < blocks ? kEngineBlockParticles
                                              : particles - (blocks - 1) * kEngineBlockParticles;
            EngineSums sums;
            const auto start = std::chrono::steady_clock::now();
            if (!guarded(&shared, [&] {
                    run_engine_block(setup, streams[(size_t)i], rows[i], request, b, count, &sums,
                                     &control, hook);
                    if (hook != nullptr && hook->on_block_end != nullptr)
                        hook->on_block_end(hook->data, i, b);
                }))
                break;
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

            std::lock_guard<std::mutex> lock(shared.mutex);
            RowFold& fold = folds[(size_t)i];
            fold.seconds += seconds;
            if (done[(size_t)i].load(std::memory_order_relaxed) != 0) continue;
            if (b != fold.next) {
                fold.waiting.emplace(b, sums);
                continue;
            }
            add_engine_sums(&fold.sums, sums);
            ++fold.next;
            for (;;) {
                const bool row_done =
                    fold.next == blocks ||
                    (precision &&
                     engine_cd_relative_error(fold.sums, rows[i]) <= request.precision);
                if (hook != nullptr && hook->on_block_fold != nullptr)
                    hook->on_block_fold(hook->data, i, fold.next - 1, row_done);
                if (row_done) {
                    done[(size_t)i].store(1, std::memory_order_relaxed);
                    fold.waiting.clear();
                    break;
                }
                auto it = fold.waiting.find(fold.next);
                if (it == fold.waiting.end()) break;
                add_engine_sums(&fold.sums, it->second);
                fold.waiting.erase(it);
                ++fold.next;
            }
        }
    };
    char team_message[512];
    struct Team {
        decltype(worker)* run;
        CallShared* shared;
    } team{&worker, &shared};
    auto member = [](void* data, int w, int) { (*static_cast<Team*>(data)->run)(w); };
    auto lead_done = [](void* data) { wait_polling(static_cast<Team*>(data)->shared); };
    if (run_worker_team_on(threads, 0, member, progress != nullptr ? +lead_done : nullptr, &team,
                           team_message, sizeof team_message) != 0) {
        *message = team_message;
        return 1;
    }
    if (progress != nullptr && shared.error.empty()) poll_host(&shared);

    if (!shared.error.empty()) {
        *message = shared.error;
        if (shared.stopped_by_host) return 3;
        return shared.interrupted ? 2 : 1;
    }
    for (size_t a = 0; a < angles.size(); ++a) {
        long long covered = 0;
        for (int band = 0; band < bands; ++band) covered += band_counts[a * bands + band];
        areas[a] = (double)covered * sample_areas[a];
    }
    for (int i = 0; i < m; ++i) {
        const double area = fixed_area(request) ? request.ref_area : areas[(size_t)area_of_row[i]];
        engine_coefficients(folds[(size_t)i].sums, streams[(size_t)i], rows[i], request, area,
                            &out[i]);
        out[i].seconds = folds[(size_t)i].seconds;
        out[i].births = streams[(size_t)i].hull_births ? kEngineBirthsHull : kEngineBirthsBox;
    }
    return 0;
}

int prepare_engine_call(EngineSetup* setup, const char* mesh_file, std::vector<Facet> facets,
                        const EngineRequest& request, int m, std::string* message,
                        int threads) {
    try {
        if (mesh_file != nullptr)
            read_engine_setup(setup, mesh_file);
        else
            build_engine_setup(setup, std::move(facets));
        plan_engine_exits(setup, (double)m * (double)request.particles, threads);
    } catch (const ZarnFatal& e) {
        *message = e.what();
        return 1;
    } catch (const std::bad_alloc&) {
        *message = "cannot allocate the set-up of the mesh (mesh too large?)\n";
        return 1;
    }
    return 0;
}

int run_engine_file(const char* mesh_file, const EngineRequest& request, int m,
                    const EngineRow* rows, EngineResult* out, int threads,
                    std::string* message, const BatchProgress* progress) {
    EngineSetup setup;
    if (prepare_engine_call(&setup, mesh_file, {}, request, m, message, threads) != 0) return 1;
    return run_engine(setup, request, m, rows, out, threads, message, nullptr, progress);
}
