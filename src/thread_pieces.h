// Work split into numbered pieces over a few threads of its own, for the
// set-up steps that run outside the batch's team (a mesh read, the checks
// of a facet table, the projected area of a row that leaves threads idle).
#ifndef ZARN_THREAD_PIECES_H
#define ZARN_THREAD_PIECES_H

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

// Calls body(slot, k) once for every k in [0, count), on up to `threads`
// threads (the caller's among them), `slot` (0 .. threads - 1) naming the
// thread for its scratch. A thread that cannot be started leaves its share
// to the others. The body must not throw.
template <class Body>
void run_pieces(int threads, int count, const Body& body) {
    const int wanted = std::max(0, std::min(threads, count) - 1);
    if (wanted == 0) {
        for (int k = 0; k < count; ++k) body(0, k);
        return;
    }
    std::atomic<int> next{0};
    const auto work = [&](int slot) {
        for (int k; (k = next.fetch_add(1)) < count;) body(slot, k);
    };
    std::vector<std::thread> helpers;
    try {
        helpers.reserve(std::size_t(wanted));
        for (int h = 0; h < wanted; ++h) helpers.emplace_back(work, h + 1);
    } catch (const std::exception&) {
        // the threads there are share the pieces
    }
    work(0);
    for (std::thread& t : helpers) t.join();
}

// Calls body(k) once for every k in [0, count) through `runner`, a set-up's
// runner of numbered pieces (run(ctx, count, fn, data) calls fn(data, k)
// for each k), or on this thread when there is none. The body must not
// throw.
template <class Runner, class Body>
void run_pieces_on(const Runner* runner, int count, Body& body) {
    if (runner == nullptr || runner->run == nullptr || runner->threads <= 1 || count <= 1) {
        for (int k = 0; k < count; ++k) body(k);
        return;
    }
    auto piece = [](void* data, int k) { (*static_cast<Body*>(data))(k); };
    runner->run(runner->ctx, count, piece, &body);
}

#endif
