// The set-up of a sample on its own, one piece per function, for instruction
// counts under callgrind (each piece's inclusive cost is that of its
// function below):
//
//   valgrind --tool=callgrind --callgrind-out-file=cg.out setup_calls MESH
//   callgrind_annotate --inclusive=yes cg.out | grep piece_
//
// Every piece runs once, on the mesh of the first argument, at the flow
// angles of sample_bench (yaw 0.3, pitch -0.2).
#include <cstdio>
#include <vector>

#include "exact_order.h"
#include "grid.h"
#include "mesh.h"
#include "gsi.h"
#include "memory_budget.h"
#include "setup_cache.h"
#include "area.h"

namespace {

__attribute__((noinline)) int piece_read_num_lines(const char* path) { return read_num_lines(path); }

__attribute__((noinline)) void piece_facet_properties(const char* path, int n, Facet* f) {
    facet_properties(path, n, f);
}

__attribute__((noinline)) void piece_grid(const Facet* f, int n, CellGrid* grid, GridDims* d) {
    DomainBox b;
    domain_boundary(&b.x_lo, &b.y_lo, &b.z_lo, &b.x_hi, &b.y_hi, &b.z_hi, n, f);
    max_facet_dimension(f, n, d, b.x_lo, b.y_lo, b.z_lo, b.x_hi, b.y_hi, b.z_hi);
    create_grid(grid, d, b.x_lo, b.y_lo, b.z_lo, b.x_hi, b.y_hi, b.z_hi);
}

__attribute__((noinline)) void piece_sort_facets(const Facet* f, int n, CellGrid* grid,
                                                 const GridDims* d) {
    sort_facets(f, grid, n, d);
}

__attribute__((noinline)) void piece_frames(const Facet* f, int n, std::vector<FacetFrame>* out) {
    out->resize(std::size_t(n));
    for (int i = 0; i < n; ++i) facet_frame(&f[i], &(*out)[std::size_t(i)]);
}

__attribute__((noinline)) double piece_projected_area(const Facet* f, int n) {
    return projected_area_at(n, f, 0.3, -0.2, RasterKernel::spans);
}

// The whole lone-sample set-up as the driver takes it (scene included).
__attribute__((noinline)) int piece_mesh_setup_acquire(const char* path) {
    const MeshSetupHandle h = mesh_setup_acquire(path, std::uint64_t(1) << 34);
    return h.setup->num_facets;
}

// A later row of a batch: the file read again and compared.
__attribute__((noinline)) int piece_cached_row(const char* path) {
    const MeshSetupHandle h = mesh_setup_acquire(path, std::uint64_t(1) << 34);
    return h.entry ? h.setup->num_facets : -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: setup_calls MESH\n");
        return 2;
    }
    const char* path = argv[1];
    const int n = piece_read_num_lines(path);
    std::vector<Facet> facets(std::size_t(n), Facet{});
    piece_facet_properties(path, n, facets.data());
    CellGrid grid;
    GridDims d;
    piece_grid(facets.data(), n, &grid, &d);
    piece_sort_facets(facets.data(), n, &grid, &d);
    std::vector<FacetFrame> frames;
    piece_frames(facets.data(), n, &frames);
    const double area = piece_projected_area(facets.data(), n);
    const int lone = piece_mesh_setup_acquire(path);
    int row = 0;
    {
        MeshCacheScope scope(2);
        const MeshSetupHandle first = mesh_setup_acquire(path, std::uint64_t(1) << 34);
        row = piece_cached_row(path);
    }
    std::printf("%d facets, area %.17g, %zu list entries, %d %d\n", n, area,
                grid.list_facets.size(), lone, row);
    return 0;
}
