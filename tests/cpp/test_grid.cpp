// The domain box, the grid dimensions and the cell grid.
#include "grid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "test_meshes.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// ------------------------------------------------------------- domain box

struct Box {
    double lo[3], hi[3];
};

Box box_of(const std::vector<Facet>& f) {
    Box b;
    domain_boundary(&b.lo[0], &b.lo[1], &b.lo[2], &b.hi[0], &b.hi[1], &b.hi[2], (int)f.size(),
                    f.data());
    return b;
}

GridDims dims_of(const std::vector<Facet>& f, const Box& b) {
    GridDims d = {-7, -7, -7};
    max_facet_dimension(f.data(), (int)f.size(), &d, b.lo[0], b.lo[1], b.lo[2], b.hi[0], b.hi[1],
                        b.hi[2]);
    return d;
}

TEST(DomainBoundary, UnitCubeGetsTenPercentMargins) {
    const std::vector<Facet> cube = test_meshes::cube();
    const Box b = box_of(cube);
    for (int a = 0; a < 3; ++a) {
        EXPECT_EQ(b.lo[a], -0.1);
        EXPECT_EQ(b.hi[a], 1.1);
    }
    const GridDims d = dims_of(cube, b);
    EXPECT_EQ(d.nx, 2);
    EXPECT_EQ(d.ny, 2);
    EXPECT_EQ(d.nz, 2);
}

TEST(DomainBoundary, EmptyMeshGivesTheInvertedBox) {
    const std::vector<Facet> none;
    const Box b = box_of(none);
    for (int a = 0; a < 3; ++a) {
        EXPECT_EQ(b.lo[a], 1200000.0);
        EXPECT_EQ(b.hi[a], -1200000.0);
    }
    // q = -2.4e6 / -1e6 = 2.4 on every axis.
    const GridDims d = dims_of(none, b);
    EXPECT_EQ(d.nx, 2);
    EXPECT_EQ(d.ny, 2);
    EXPECT_EQ(d.nz, 2);
}

TEST(DomainBoundary, ExtremesStartAtPlusMinusOneMillion) {
    // Entirely above 1e6 along x and below -1e6 along y: the minimum and
    // the maximum stay at the starting values there.
    const std::vector<Facet> f = {test_meshes::make_facet(
        {0, 0, 1}, {2e6, -3e6, 0}, {3e6, -2e6, 0}, {2.5e6, -2.5e6, 1})};
    const Box b = box_of(f);
    EXPECT_EQ(b.lo[0], 800000.0);   // 1e6 - 0.1 * (3e6 - 1e6)
    EXPECT_EQ(b.hi[0], 3200000.0);
    EXPECT_EQ(b.lo[1], -3200000.0);
    EXPECT_EQ(b.hi[1], -800000.0);
    EXPECT_EQ(b.lo[2], -0.1);
    EXPECT_EQ(b.hi[2], 1.1);
}

TEST(DomainBoundary, NotANumberChangesNoExtreme) {
    std::vector<Facet> f = test_meshes::cube();
    f[0].vertex1[0] = kNaN;
    f[5].vertex3[1] = kNaN;
    f[11].vertex2[2] = kNaN;
    const Box b = box_of(f);
    for (int a = 0; a < 3; ++a) {
        EXPECT_EQ(b.lo[a], -0.1);
        EXPECT_EQ(b.hi[a], 1.1);
    }
    // A facet of NaN only is no facet at all for the box.
    const std::vector<Facet> all_nan = {
        test_meshes::make_facet({0, 0, 1}, {kNaN, kNaN, kNaN}, {kNaN, kNaN, kNaN},
                                {kNaN, kNaN, kNaN})};
    const Box e = box_of(all_nan);
    EXPECT_EQ(e.lo[0], 1200000.0);
    EXPECT_EQ(e.hi[2], -1200000.0);
}

TEST(DomainBoundary, FlatMeshHasAZeroHeightBox) {
    const std::vector<Facet> f = {
        test_meshes::make_facet({0, 0, 1}, {0, 0, 0.25}, {1, 0, 0.25}, {1, 1, 0.25}),
        test_meshes::make_facet({0, 0, 1}, {0, 0, 0.25}, {1, 1, 0.25}, {0, 1, 0.25})};
    const Box b = box_of(f);
    EXPECT_EQ(b.lo[2], 0.25);
    EXPECT_EQ(b.hi[2], 0.25);
    const GridDims d = dims_of(f, b);
    EXPECT_EQ(d.nz, 2);  // 0 / 0 is not finite
    CellGrid grid;
    create_grid(&grid, &d, b.lo[0], b.lo[1], b.lo[2], b.hi[0], b.hi[1], b.hi[2]);
    for (const GridCell& c : grid.cells) {
        EXPECT_EQ(c.z_lo, 0.25);
        EXPECT_EQ(c.z_hi, 0.25);
    }
}

// -------------------------------------------------------- grid dimensions

TEST(MaxFacetDimension, CountIsTheTruncatedQuotientWithinTwoToOneHundred) {
    // One facet of extent 1 along every axis; the box extent is the quotient.
    const std::vector<Facet> f = {
        test_meshes::make_facet({0, 0, 1}, {0, 0, 0}, {1, 0, 1}, {0, 1, 0})};
    const struct {
        double extent;
        int count;
    } cases[] = {
        {-5.0, 2},          {0.0, 2},           {0.5, 2},
        {1.0, 2},           {1.9999999999, 2},  {2.0, 2},
        {2.9999999999, 2},  {3.0, 3},           {17.9, 17},
        {99.99, 99},        {100.0, 100},       {100.5, 100},
        {101.0, 100},       {1e9, 100},         {2147483647.5, 100},
        {2147483648.0, 2},  {1e300, 2},         {std::numeric_limits<double>::infinity(), 2},
        {kNaN, 2},
    };
    for (const auto& c : cases) {
        GridDims d = {-7, -7, -7};
        // The extent along x, y and z in turn, the others 10.
        max_facet_dimension(f.data(), 1, &d, 0, 0, 0, c.extent, 10, 10);
        EXPECT_EQ(d.nx, c.count) << "extent " << c.extent;
        EXPECT_EQ(d.ny, 10);
        max_facet_dimension(f.data(), 1, &d, 0, 0, 0, 10, c.extent, 10);
        EXPECT_EQ(d.ny, c.count) << "extent " << c.extent;
        max_facet_dimension(f.data(), 1, &d, 0, 0, 0, 10, 10, c.extent);
        EXPECT_EQ(d.nz, c.count) << "extent " << c.extent;
        EXPECT_EQ(d.nx, 10);
    }
}

TEST(MaxFacetDimension, UsesTheLargestExtentOfAnySingleFacet) {
    // Along x the widest pair is (vertex2, vertex3): 1.0, not the 0.6 or
    // 0.4 of the pairs with vertex1. Along y the second facet is the widest
    // (0.5); along z every facet is flat, so z gets 2 cells.
    const std::vector<Facet> f = {
        test_meshes::make_facet({0, 0, 1}, {0, 0, 0}, {0.4, 0.25, 0}, {-0.6, 0, 0}),
        test_meshes::make_facet({0, 0, 1}, {0, 0, 0}, {0.1, 0.5, 0}, {0, 0.1, 0})};
    GridDims d;
    max_facet_dimension(f.data(), 2, &d, -1, -1, -1, 9, 9, 9);
    EXPECT_EQ(d.nx, 10);  // 10 / 1.0
    EXPECT_EQ(d.ny, 20);  // 10 / 0.5
    EXPECT_EQ(d.nz, 2);   // 10 / 0
}

TEST(MaxFacetDimension, LongMeshOfSmallFacetsGetsOneHundredCells) {
    // A strip 10 long of facets 0.05 wide: q = 12 / 0.05 = 240 along x.
    std::vector<Facet> f;
    for (int n = 0; n < 200; ++n) {
        const double x = 0.05 * n;
        f.push_back(test_meshes::make_facet({0, 0, 1}, {x, 0, 0}, {x + 0.05, 0, 0},
                                            {x, 0.05, 0.05}));
    }
    const GridDims d = dims_of(f, box_of(f));
    EXPECT_EQ(d.nx, 100);
    EXPECT_EQ(d.ny, 2);  // 0.06 / 0.05 = 1.2
    EXPECT_EQ(d.nz, 2);
}

// ------------------------------------------------------------- cell grid

TEST(CreateGrid, UnitCubeCellBounds) {
    const std::vector<Facet> cube = test_meshes::cube();
    const Box b = box_of(cube);
    const GridDims d = dims_of(cube, b);
    CellGrid grid;
    create_grid(&grid, &d, b.lo[0], b.lo[1], b.lo[2], b.hi[0], b.hi[1], b.hi[2]);
    ASSERT_EQ(grid.ncells(), 8);
    EXPECT_EQ(grid.dims.nx, 2);
    EXPECT_EQ(grid.dims.ny, 2);
    EXPECT_EQ(grid.dims.nz, 2);
    const double bound[3] = {-0.1, 0.5000000000000001, 1.1};
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            for (int k = 0; k < 2; ++k) {
                const GridCell& c = grid.cells[(i * 2 + j) * 2 + k];
                EXPECT_EQ(c.x_lo, bound[i]);
                EXPECT_EQ(c.x_hi, bound[i + 1]);
                EXPECT_EQ(c.y_lo, bound[j]);
                EXPECT_EQ(c.y_hi, bound[j + 1]);
                EXPECT_EQ(c.z_lo, bound[k]);
                EXPECT_EQ(c.z_hi, bound[k + 1]);
            }
    // Every list empty.
    EXPECT_EQ(grid.list_start, std::vector<int>(9, 0));
    EXPECT_TRUE(grid.list_facets.empty());
}

TEST(CreateGrid, BoundsAreFractionTimesExtentPlusLower) {
    // On 0.3 .. 0.9 in thirds: (2/3) * 0.6 + 0.3 is 0.7, while 2 * 0.6 / 3
    // or 2 * (0.6 / 3) gives 0.7000000000000001; the last upper bound is
    // 1.0 * 0.6 + 0.3 = 0.9000000000000001, not the box's 0.9.
    const GridDims d = {3, 2, 2};
    CellGrid grid;
    create_grid(&grid, &d, 0.3, 0, 0, 0.9, 1, 1);
    const double bound[4] = {0.3, 0.5, 0.7, 0.9000000000000001};
    for (int i = 0; i < 3; ++i) {
        const GridCell& c = grid.cells[(i * 2 + 1) * 2 + 1];
        EXPECT_EQ(c.x_lo, bound[i]) << i;
        EXPECT_EQ(c.x_hi, bound[i + 1]) << i;
    }
}

TEST(CreateGrid, CellsAreStoredWithZFastest) {
    const GridDims d = {2, 3, 4};
    CellGrid grid;
    create_grid(&grid, &d, 0, 0, 0, 2, 3, 4);
    ASSERT_EQ(grid.ncells(), 24);
    EXPECT_EQ(grid.list_start.size(), 25u);
    // (i, j, k) = (1, 0, 1) stands at (1 * 3 + 0) * 4 + 1 = 13.
    const GridCell& c = grid.cells[13];
    EXPECT_EQ(c.x_lo, 1.0);
    EXPECT_EQ(c.x_hi, 2.0);
    EXPECT_EQ(c.y_lo, 0.0);
    EXPECT_EQ(c.y_hi, 1.0);
    EXPECT_EQ(c.z_lo, 1.0);
    EXPECT_EQ(c.z_hi, 2.0);
    // Record layout: upper before lower, z first.
    const double* raw = &grid.cells[13].z_hi;
    EXPECT_EQ(raw[0], 2.0);
    EXPECT_EQ(raw[1], 1.0);
    EXPECT_EQ(raw[4], 2.0);
    EXPECT_EQ(raw[5], 1.0);
}

TEST(CreateGrid, EmptyMeshGridIsInverted) {
    const std::vector<Facet> none;
    const Box b = box_of(none);
    const GridDims d = dims_of(none, b);
    CellGrid grid;
    create_grid(&grid, &d, b.lo[0], b.lo[1], b.lo[2], b.hi[0], b.hi[1], b.hi[2]);
    ASSERT_EQ(grid.ncells(), 8);
    const double bound[3] = {1200000.0, 0.0, -1200000.0};
    for (int i = 0; i < 2; ++i) {
        const GridCell& c = grid.cells[(i * 2 + 1) * 2 + 0];
        EXPECT_EQ(c.x_lo, bound[i]);
        EXPECT_EQ(c.x_hi, bound[i + 1]);
        EXPECT_EQ(c.y_lo, bound[1]);
        EXPECT_EQ(c.z_lo, bound[0]);
        EXPECT_GT(c.x_lo, c.x_hi);
    }
}

TEST(CreateGrid, RecreatingAGridDropsItsOldLists) {
    CellGrid grid;
    const GridDims big = {4, 4, 4}, small = {2, 2, 3};
    create_grid(&grid, &big, 0, 0, 0, 1, 1, 1);
    grid.list_start.assign(65, 3);
    grid.list_facets.assign(3, 0);
    create_grid(&grid, &small, 0, 0, 0, 1, 1, 1);
    EXPECT_EQ(grid.ncells(), 12);
    EXPECT_EQ(grid.dims.nz, 3);
    EXPECT_EQ(grid.list_start, std::vector<int>(13, 0));
    EXPECT_TRUE(grid.list_facets.empty());
}

// ---------------------------------------------------------------- threads

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The box, the cells per axis and the cells' bounds worked out on several
// threads are those of one pass, bit for bit: meshes large enough to be
// shared out, flat along an axis at zero, met first as 0 or as -0 (the
// pass keeps the first of equal values), with coordinates that are
// not numbers, and beyond the starting values of +-1e6.
TEST(GridOnThreads, BoxCellsAndBoundsAreThoseOfOnePass) {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(0.25, 3.0);
    std::vector<Facet> scattered;
    for (int f = 0; f < 20000; ++f)
        scattered.push_back(test_meshes::make_facet({0, 0, 1}, {u(rng), u(rng), u(rng)},
                                                    {u(rng), u(rng), u(rng)},
                                                    {u(rng), u(rng), u(rng)}));
    // Flat along y at zero: the box keeps the sign of the zero met first.
    std::vector<Facet> plus_first = scattered;
    for (Facet& f : plus_first)
        for (double* v : {f.vertex1, f.vertex2, f.vertex3}) v[1] = 0.0;
    std::vector<Facet> minus_first = plus_first;
    for (size_t f = 15000; f < plus_first.size(); ++f)
        for (double* v : {plus_first[f].vertex1, plus_first[f].vertex2, plus_first[f].vertex3})
            v[1] = -0.0;
    minus_first[0].vertex1[1] = -0.0;
    for (std::vector<Facet>* m : {&plus_first, &minus_first})
        (*m)[42].vertex1[2] = kNaN, (*m)[12000].vertex2[0] = kNaN;
    std::vector<Facet> far = scattered;
    for (Facet& f : far)
        for (double* v : {f.vertex1, f.vertex2, f.vertex3}) v[0] += 2e6;
    const struct {
        const char* name;
        const std::vector<Facet>& mesh;
    } cases[] = {
        {"sphere", test_meshes::icosphere(5, 1.0, 0.2, -0.1, 0.3)},
        {"zero met first as 0", plus_first},
        {"zero met first as -0", minus_first},
        {"beyond 1e6 along x", far},
    };
    for (const auto& c : cases) {
        const int n = (int)c.mesh.size();
        ASSERT_GE(n, 16384) << c.name;
        const Box one = box_of(c.mesh);
        const GridDims dims = dims_of(c.mesh, one);
        CellGrid grid_one;
        create_grid(&grid_one, &dims, one.lo[0], one.lo[1], one.lo[2], one.hi[0], one.hi[1],
                    one.hi[2]);
        for (int threads : {2, 3, 16}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
            DomainBox b;
            domain_boundary_on_threads(&b, n, c.mesh.data(), threads);
            const double got[6] = {b.x_lo, b.y_lo, b.z_lo, b.x_hi, b.y_hi, b.z_hi};
            for (int a = 0; a < 3; ++a) {
                EXPECT_TRUE(same_bits(got[a], one.lo[a])) << got[a] << " " << one.lo[a];
                EXPECT_TRUE(same_bits(got[3 + a], one.hi[a])) << got[3 + a] << " " << one.hi[a];
            }
            GridDims d = {-7, -7, -7};
            max_facet_dimension_on_threads(c.mesh.data(), n, &d, b, threads);
            EXPECT_EQ(d.nx, dims.nx);
            EXPECT_EQ(d.ny, dims.ny);
            EXPECT_EQ(d.nz, dims.nz);
            CellGrid grid;
            create_grid_on_threads(&grid, &d, b.x_lo, b.y_lo, b.z_lo, b.x_hi, b.y_hi, b.z_hi,
                                   threads);
            ASSERT_EQ(grid.cells.size(), grid_one.cells.size());
            EXPECT_EQ(std::memcmp(grid.cells.data(), grid_one.cells.data(),
                                  grid.cells.size() * sizeof(GridCell)),
                      0);
            EXPECT_EQ(grid.list_start, grid_one.list_start);
        }
    }
    // The zero kept is the one met first.
    EXPECT_TRUE(same_bits(box_of(plus_first).lo[1], 0.0));
    EXPECT_TRUE(same_bits(box_of(minus_first).lo[1], -0.0));
}

// A hand-made grid of many cells, and one reused with other dimensions:
// every cell written, on any number of threads.
TEST(GridOnThreads, CellsOfHandMadeGridsAreThoseOfOnePass) {
    const GridDims shapes[] = {{100, 100, 100}, {3, 50, 7}, {100, 2, 100}, {2, 2, 2}};
    for (int threads : {1, 4, 15}) {
        CellGrid reused;
        for (const GridDims& d : shapes) {
            SCOPED_TRACE(std::to_string(d.nx) + " x " + std::to_string(d.ny) + " x " +
                         std::to_string(d.nz) + ", " + std::to_string(threads) + " threads");
            CellGrid one;
            create_grid(&one, &d, -1.25, 0.5, -3e-3, 7.0, 0.75, 1e-2);
            create_grid_on_threads(&reused, &d, -1.25, 0.5, -3e-3, 7.0, 0.75, 1e-2, threads);
            ASSERT_EQ(reused.cells.size(), one.cells.size());
            EXPECT_EQ(std::memcmp(reused.cells.data(), one.cells.data(),
                                  one.cells.size() * sizeof(GridCell)),
                      0);
            EXPECT_EQ(reused.cells.back().x_lo,
                      ((double)(d.nx - 1) / (double)d.nx) * (7.0 - -1.25) + -1.25);
        }
    }
}

}  // namespace
