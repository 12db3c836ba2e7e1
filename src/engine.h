// The second sample engine: force and moment coefficients with their
// standard errors, any number of particles, blocks of particles spread over
// every thread, and the nearest facet over the whole mesh (no cell grid).
//
// Physics as in the library's own sample: the same free stream and births
// (with argon added as a seventh species), the same scattering kernels with
// their draws, the same intercept test. What differs:
//  - a flight ends at the nearest facet of the whole mesh that the
//    intercept test accepts (t in (1e-15, 1e6), either side, degenerate
//    facets never; of facets met at the same t the one earlier in the mesh);
//  - facets re-emit to the side the gas can reach: the outside of a closed
//    part of the mesh, or, on an open part (a panel), the side the particle
//    came from (the kernel's frame takes the normal of that side);
//  - the particles of a row run in blocks of kEngineBlockParticles, block b
//    of a row with its own MT19937 stream keyed by the call's two seed
//    words, the row's number and b, so that every output is the same
//    whatever the thread count or the split of rows over calls;
//  - a row returns the force and moment coefficients in wind and mesh axes
//    with their standard errors, from per-block sums of each particle's
//    momentum and moment and their products.
#ifndef ZARN_ENGINE_H
#define ZARN_ENGINE_H

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "flight.h"
#include "flight_bvh_eager.h"
#include "flight_exit.h"
#include "freestream.h"
#include "grid.h"
#include "grid_walk.h"
#include "gsi.h"
#include "hull_births.h"
#include "mesh.h"
#include "randomkit.h"

// Species of the engine: the library's six (O, O2, N, N2, He, H) and argon.
constexpr int kEngineSpecies = 7;
constexpr double kArgonMass = 6.6335e-26;  // kg
static constexpr double kEngineSpeciesMass[kEngineSpecies] = {
    2.65676e-26, 5.31352e-26, 2.32586e-26, 4.65173e-26, 6.65327e-27, 1.67372e-27, kArgonMass};

// Particles of one block, the unit of work and of the random streams. Small
// enough that the 123 blocks of a row of 1,000,000 keep 15 threads busy to
// within one block each (65,536 would give 16 blocks: two rounds on 15
// threads, a speed-up of 8 at most); large enough that seeding a block's
// generator (about 1,250 state words) costs well under 1 % of it.
constexpr long kEngineBlockParticles = 8192;

// Word that closes the key of a block's stream ("eblk"). A row's stream in
// the library's row seeding is keyed by four words (seed, seed, row, "zarn");
// a block's by five (seed, seed, row, block, "eblk"): different key lengths
// and a different closing word, so no block stream is a row stream and two
// blocks never share one.
constexpr uint32_t kEngineBlockKeyTag = 0x65626c6bu;

// Flights of one test particle after which its history is ended and the
// particle counted as trapped. Two-sided facets re-emit a particle that got
// inside a closed body back inside; only a crack between facets (an edge
// the intercept's rounding leaves open) can let one in.
constexpr long kEngineMaxFlights = 1L << 20;

// A re-emitted particle starts this fraction of the box's largest side off
// the surface, on the side it is re-emitted to. At an edge shared by two
// facets the hit point, rounded, may lie a hair behind the neighbour's
// plane; a flight from there could meet the neighbour from its back and be
// re-emitted into the body. The step is far above the rounding of the hit
// point and far below any feature of a mesh.
constexpr double kEngineLiftOff = 1e-9;
// Beyond the lift, the stored normals of a mesh (often rounded to six
// digits) tilt a facet's plane against its vertices by up to about 1e-6 of
// its size; a hit nearer than this fraction of the box's largest side to
// the point of the last re-emission is taken on the side facing the way the
// particle was re-emitted (no physical surface folds back on itself within
// it).
constexpr double kEngineLeakDistance = 1e-5;

// Output coefficients, in this order.
enum EngineCoefficient {
    kCD = 0, kCL, kCS,  // wind axes: along the flow, lift, side
    kCX, kCY, kCZ,      // mesh axes
    kCl, kCm, kCn,      // moments about the mesh axes through the reference point
    kEngineCoefficients
};

// What every row of a call shares: the mesh and what is built from it once.
struct EngineSetup {
    int num_facets = 0;
    std::vector<Facet> facets;
    DomainBox box = {0, 0, 0, 0, 0, 0};
    std::vector<FacetFrame> frames;  // as gsi builds them, for the front side
    FlightScene scene;               // hierarchy over the facets (no grid behind it)
    zarn_flight::LeafBall ball;      // around the hierarchy's leaves, for births
    CellGrid grid;                   // one empty cell: the hierarchy's scale only
    std::vector<int> all_facets;     // 0 .. n-1: the candidates of a whole-mesh test
    // Per facet, the step (mesh units) along its unit normal by which a
    // particle re-emitted to the front is moved off the surface (reversed
    // for the back), see kEngineLiftOff.
    std::vector<double> lift;        // 3 per facet
    // Per facet, the side it re-emits to: 1 the side its stored normal
    // points to, -1 the other, 0 the side the molecule came from (see
    // engine_facet_sides).
    std::vector<signed char> side;
    // Whether the mesh is closed: every directed edge (vertices by their
    // coordinates) matched by as many facets' edges running the other way,
    // every coordinate finite (see engine_facet_sides). The shadow then
    // needs the facets that face one way only (engine_shadow_band).
    bool closed = false;
    // Square of the distance (mesh units^2) within which a hit after a
    // re-emission is taken on the side of the re-emission:
    // kEngineLeakDistance of the box's largest side, squared.
    double leak_distance2 = 0.0;
    // The exit certificates packed by facet (certify_engine_exits), or none.
    zarn_flight::ExitTable exits;
};

// Wall times of the set-up's steps (seconds), for benchmarks: the mesh read
// (0 from a facet table), the side analysis and the hierarchy (on more
// than one thread the two run side by side), and the whole.
struct EngineSetupTimes {
    double read = 0.0, sides = 0.0, hierarchy = 0.0, total = 0.0;
};

// Builds the set-up from a facet table (taken over) or from a mesh file,
// read once. Throws ZarnFatal ("Mesh File does not exist\n", a malformed
// line, a mesh too large for the memory). The side analysis and the
// hierarchy use the runtime's maximum thread count (omp_get_max_threads),
// with the same result on any.
void build_engine_setup(EngineSetup* setup, std::vector<Facet> facets,
                        EngineSetupTimes* times = nullptr);
void read_engine_setup(EngineSetup* setup, const char* mesh_file,
                       EngineSetupTimes* times = nullptr);

// body(data, k) for every k in [0, count), on `threads` threads (this one
// and threads started for the call, which work after a fork too; when the
// system refuses one, those there share the pieces). The set-up's steps run
// on these rather than on the runtime's team, so that two of them can run
// side by side.
void run_setup_pieces(int threads, int count, void (*body)(void* data, int k), void* data);

// The side of each facet that the gas can reach: the outside (1 along the
// stored normal, -1 against it) for a facet of a closed, consistently
// wound part of the mesh with a volume; 0 (both sides) for every other.
// It runs on up to `threads` threads (0: the runtime's maximum; large
// meshes only, in ranges of facets), with the same result on any; vertices
// are the same where their coordinates are, bit for bit, -0 as +0.
// `closed` (if given): whether every directed edge of
// the mesh, with vertices identified by their coordinates, is matched by as
// many edges running the other way (a closed, consistently wound surface,
// edges shared by more than two facets allowed; collapsed edges count for
// nothing) and every coordinate is finite.
void engine_facet_sides(const Facet* facets, int num_facets, std::vector<signed char>* sides,
                        int threads = 0, bool* closed = nullptr);

// The nearest facet of the whole mesh that particle `p` meets (the hit,
// or -1); on a hit p is moved onto the facet as the intercept moves it.
// `from`: the facet the particle was re-emitted from to its front (-1: a
// birth, or a re-emission from the back), whose exit certificate, if the
// set-up has certificates, may decide the flight (with the same result).
int engine_flight(const EngineSetup& setup, Particle* p, int from = -1);

// The hit of a search that kept all its ties (r.count > 0, no overflow):
// of facets met at the same t the one earlier in the mesh wins, and the
// particle moves to P + t V.
ZARN_ALWAYS_INLINE int land_on_nearest(const zarn_flight::Nearest& r, const double* P,
                                       const double* V, Particle* p) {
    int f = r.ties[0];
    for (int q = 1; q < r.count; ++q) f = std::min(f, r.ties[q]);
    p->x = P[0] + r.best * V[0];
    p->y = P[1] + r.best * V[1];
    p->z = P[2] + r.best * V[2];
    return f;
}

// The flight of a ray the hierarchy cannot vouch for (not finite, far out
// of range, at rest) or of crowded ties: the intercept over every facet,
// in mesh order.
int fly_by_intercept(const EngineSetup& setup, Particle* p);

// Builds the exit certificates of the set-up's facets (the library's, see
// flight_exit.h): flights leaving a facet then skip the hierarchy where a
// certificate holds; no value changes.
void certify_engine_exits(EngineSetup* setup);

// The same when a call will run at least
// engine_certify_particles_per_facet(n) particles per facet of the mesh for
// every facet that gets a certificate (the share of facets that do is
// estimated from a sample of them), where the certificates' cost pays for
// itself: they take some 9,000-10,000 processor cycles a facet on meshes of
// up to zarn_flight::kExitCertificateMaxFacets facets (sphere, sphere5:
// 3-3.5 us), where a search's nodes stay in the cache, and save some
// 250-300 cycles a particle on a convex body, where every facet gets one;
// each is packed into two cache lines that the flight reading it has
// fetched when the facet was hit (one row of 1,000,000 on one thread: 78 ms
// saved on the 5,120-facet sphere against a build of 16 ms; 120 ms on the
// 20,480-facet sphere5 against 60-70 ms), times the threads the rows run
// on (see plan_engine_exits). On those meshes a whole build up front
// is also quicker in all than certificates built as particles first leave
// their facets (below) from kEngineCertifySmallParticlesPerFacet on: a
// certificate built in the middle of a row costs more than one of a whole
// build (the row's own data has pushed the group's nodes out of the cache),
// which outweighs the facets a row never leaves (sphere5, one row: at 44
// particles a facet up front is quicker, at 39 lazily). A mesh of tiled
// flat faces or open and concave sheets gets few or none (the dish
// satellite: none of its 104,520 facets), and its build would cost time for
// nothing. On larger meshes a flight leaving a facet costs the hierarchy
// more and the packed certificate no more (one row of 1,000,000: 103 ms
// saved on the 81,920-facet ico6 against a build of some 420-495 ms, 190 ms
// on the 327,680-facet ico7 against 1.74 s), and the build some 5-6 us a
// facet, so kEngineCertifyParticlesPerFacet holds there with room to spare;
// meshes of more than kEngineCertifyMaxFacets get none (their records, 128
// bytes a facet, and a build of some 6 us a facet, for batches that rarely
// run enough particles a facet).
constexpr double kEngineCertifyParticlesPerFacet = 80.0;
constexpr double kEngineCertifySmallParticlesPerFacet = 42.0;
constexpr int kEngineCertifyMaxFacets = 400000;
double engine_certify_particles_per_facet(int num_facets);
// The sample of the share: every 64th facet in the hierarchy's leaf order.
constexpr int kEngineCertifyProbeStride = 64;
// Below that, certificates built as particles first leave their facets
// (zarn_flight::prepare_exit_records: the growths, slabs and planes they
// are built from prepared in the set-up, about a fifth of a whole build)
// when a call runs at least kEngineLazyParticlesPerFacet particles per
// facet for every facet that would get one: each facet left then costs a
// certificate (built with the 31 facets next to it in the hierarchy's leaf
// order) and saves some 600-900 cycles on every later flight leaving it,
// and on a convex body only the part of it facing the flow is left at all
// (one row of 800,000 on sphere5, 39 particles a facet: the call some 25
// ms quicker in all than without; at 34 and fewer a facet no quicker).
// Only on meshes of at most zarn_flight::kExitCertificateMaxFacets
// (flight_exit.h), where the searches of a group of facets stay in the
// cache.
constexpr double kEngineLazyParticlesPerFacet = 40.0;
// `threads`: those the call's rows run on. A whole build's searches run on
// a team of them, but on meshes of this size its serial parts (growths,
// slabs, own planes, packing, the share probe) keep its time near the
// one-thread time (sphere5: some 55 ms on 15 threads, 60 on one), while what
// the certificates save is shared by the rows' threads. So the particles a
// facet that pay for it are multiplied by the threads the call's blocks
// keep busy (one row of 1,000,000 on sphere5 on 15 threads: 109 ms without
// certificates, 164 with a whole build, 116 lazily); below that the
// certificates are built lazily, by the rows' threads themselves.
void plan_engine_exits(EngineSetup* setup, double particles, int threads = 1);
void certify_engine_exits_lazily(EngineSetup* setup, double particles);

// Shadow area of the facets seen along the flow direction of (yaw, pitch),
// counted on a raster of `resolution` x `resolution` samples over the
// shadow's bounding rectangle. A sample on an edge shared by two facets is
// covered by exactly one of them (the top-left rule), a sample covered by
// several facets counts once, so the area does not depend on how a face is
// triangulated.
//
// `closure` (optional) tells which facets belong to closed surfaces: all of
// them when `whole` is set (EngineSetup::closed), else those with a side of
// +1 or -1 (EngineSetup::side: the facets of closed parts). Seen along any
// direction, a closed surface covers each sample with as many facets facing
// one way as facing the other, so of those facets the ones facing one way
// alone cover the same samples, and the others are passed over.
struct EngineShadowClosure {
    bool whole = false;
    const signed char* side = nullptr;  // one per facet, or none
};
constexpr int kEngineAreaRaster = 8192;  // samples per axis
double engine_shadow_area(const Facet* facets, int num_facets, double yaw, double pitch,
                          int resolution = kEngineAreaRaster,
                          const EngineShadowClosure* closure = nullptr);

// The samples of that raster covered in band `band` of `bands` equal bands
// of rows, and the area of one sample: the bands' counts add up to the
// whole raster's, so a shadow can be counted in parallel pieces.
long long engine_shadow_band(const Facet* facets, int num_facets, double yaw, double pitch,
                             int resolution, int band, int bands, double* sample_area,
                             const EngineShadowClosure* closure = nullptr);

// Flow direction u, side s and lift l = u x s of yaw and pitch (radians).
void engine_wind_axes(double yaw, double pitch, double* u, double* s, double* l);

// One row of a call.
struct EngineRow {
    double U, Ts, Ta, yaw, pitch;  // m/s, K, K, rad, rad
    double param1, param2;         // model parameters (see gsi.h)
    const double* fractions;       // kEngineSpecies mole fractions
    int row_id;                    // the row's number in the whole batch
};

// What a call asks for, the same for all its rows.
struct EngineRequest {
    int model = 0;
    long particles = 1000000;   // particles, or the cap under a precision target
    double precision = 0.0;     // target relative standard error of CD; <= 0: none
    uint32_t seed[2] = {0, 0};
    double ref_point[3] = {0.0, 0.0, 0.0};  // mesh units
    double ref_length = 1.0;                // mesh units
    double ref_area = 0.0;                  // mesh units^2; <= 0 or NaN: the shadow
    // Where particles are born: kEngineBirthsBox on the domain box, as the
    // library's sample; kEngineBirthsHull on the body's convex hull (see
    // hull_births.h), falling back to the box for a mesh whose hull has no
    // volume (EngineResult::births says which was used).
    int births = 0;
};
constexpr int kEngineBirthsBox = 0;
constexpr int kEngineBirthsHull = 1;

// Sums of one block (or of a row's blocks 0 .. b): particles, particles that
// hit the body, hits, and of the six components of each particle's
// contribution (momentum given to the body along x, y, z and its moment
// about the reference point, in kg m/s and kg m/s times mesh units per real
// molecule's mass, weight not applied) the sums and the sums of products
// (upper triangle, row by row: 00 01 .. 05 11 .. 55).
struct EngineSums {
    long particles = 0, hitting = 0, hits = 0, trapped = 0;
    double sum[6] = {0, 0, 0, 0, 0, 0};
    double prod[21] = {0};
};
void add_engine_sums(EngineSums* into, const EngineSums& block);

// Per-hit accumulation (surface maps): called for every hit of a block with
// the facet, the hit point, the momentum given to the body and the kinetic
// energy it took (per real molecule's mass: kg m/s and J, weight not
// applied), on the thread that runs the block. `data` is the caller's; it
// keeps its tallies per (row, block) and adds them in block order as the
// blocks are folded (on_block_fold below), so that they are as
// reproducible as the sums: under a precision target, blocks beyond the
// stop also call on_hit and are never folded. The per-second tallies
// follow with the factor total_flux / particles.
struct EngineHitHook {
    void (*on_hit)(void* data, int row, long block, int facet, const double* point,
                   const double* dP, double dE) = nullptr;
    void* data = nullptr;
    // Optional, for tallies with per-molecule variances and block-ordered
    // sums. on_particle_end: on the block's thread after the last hit of a
    // molecule that hit the body. on_block_end: on the block's thread when a
    // block has run. on_block_fold: under the call's lock when a block joins
    // its row's sums, in block order (a block run but left out because a
    // precision target was met before it never does); `row_done` on the last
    // block the row keeps. `index` is the row's position in the call.
    void (*on_particle_end)(void* data) = nullptr;
    void (*on_block_end)(void* data, int index, long block) = nullptr;
    void (*on_block_fold)(void* data, int index, long block, bool row_done) = nullptr;
};

// The free stream of one row with kEngineSpecies species, laid out as the
// library's (face-major tables, 7 species a face).
struct EngineStream {
    double bulk_velocity[3];
    double face_normal_velocity[6];
    int face_sign[6];
    double species_mass[kEngineSpecies];
    double mean_mass;
    double face_area[6];
    double thermal_speed[kEngineSpecies];
    double speed_ratio[6 * kEngineSpecies];
    double inflow_flux[6 * kEngineSpecies];
    double total_flux;
    double inflow_table[6 * kEngineSpecies];
    double wall_speed[kEngineSpecies];  // most probable speed at Ts
    // Births on the hull, when the call asks for them and the hull has a
    // volume (total_flux is then the hull's); null: births on the box.
    const HullBirths* hull_births;
};
void engine_stream(EngineStream* fs, const EngineRow& row, const DomainBox& box);

// Stops a block early: `cancel` is polled every few thousand particles
// (non-zero: throws SampleCancelled); `poll`, if set, is called there too.
struct EngineControl {
    std::atomic<int>* cancel = nullptr;
    void (*poll)(void* data) = nullptr;
    void* poll_data = nullptr;
};

// Runs `count` particles of block `block` of a row on its own stream and
// returns their sums.
void run_engine_block(const EngineSetup& setup, const EngineStream& fs, const EngineRow& row,
                      const EngineRequest& request, long block, long count, EngineSums* out,
                      const EngineControl* control, const EngineHitHook* hook);

// The stream of block `block` of row `row_id` under the seed words.
void seed_engine_block(const uint32_t* seed, int row_id, long block, rk_generator* g);

// Results of one row.
struct EngineResult {
    double coef[kEngineCoefficients];
    double se[kEngineCoefficients];
    double area;               // reference area used, mesh units^2
    double particles;          // particles run
    double hit_fraction;       // fraction of them that hit the body
    double hits_per_particle;  // mean hits per particle
    double trapped;            // particles whose history was cut at kEngineMaxFlights
    double seconds;            // thread time of the row's blocks
    int births;                // kEngineBirthsBox or kEngineBirthsHull: where they were born
    double total_flux;         // molecules entering per second that the coefficients scale by
};

// Coefficients and standard errors of a row from its sums.
void engine_coefficients(const EngineSums& sums, const EngineStream& fs, const EngineRow& row,
                         const EngineRequest& request, double area, EngineResult* out);

// Relative standard error of CD from the sums (area and pressure cancel).
double engine_cd_relative_error(const EngineSums& sums, const EngineRow& row);

// Progress of a call is reported in steps: one per work item (a block of a
// row), or, when a call has more items than kEngineProgressSteps, that many
// steps of equal share. rows_done of the BatchProgress report counts the
// steps done, rows the steps of the call; no row list is handed over.
constexpr int kEngineProgressSteps = 1000000;
inline int engine_progress_steps(long long items) {
    return items < kEngineProgressSteps ? (int)items : kEngineProgressSteps;
}

// A whole call: every row on the shared set-up, blocks of all rows as one
// pool for `threads` threads. Returns 0, 1 (a fatal condition) or 2 (the
// user interrupted), with the message in `message`. The calling thread
// (worker 0) looks for a user interrupt through the host every few thousand
// particles; the C++ objects of the call are gone when it returns. With
// `progress`, worker 0 reports there too and, once out of work, polls until
// the other threads finish; a reporter that asks to stop ends the call with
// status 3. `hull`: with births on the hull, the surface of the set-up's
// convex hull (build_hull_surface of build_mesh_hull of its facets) where
// the caller keeps one between calls; null, the call builds its own. The
// same surface either way, so the same values.
struct BatchProgress;
int run_engine(const EngineSetup& setup, const EngineRequest& request, int m,
               const EngineRow* rows, EngineResult* out, int threads, std::string* message,
               const EngineHitHook* hook = nullptr, const BatchProgress* progress = nullptr,
               const HullSurface* hull = nullptr);

// The set-up of a call of m rows of `request`: the mesh file read once or,
// when `mesh_file` is null, the facet table taken over; then the exit
// certificates where the call pays for them (plan_engine_exits). Returns 0,
// or 1 with *message saying why (a read error, memory).
int prepare_engine_call(EngineSetup* setup, const char* mesh_file, std::vector<Facet> facets,
                        const EngineRequest& request, int m, std::string* message,
                        int threads = 1);

// The same for a mesh file, read once for the call.
int run_engine_file(const char* mesh_file, const EngineRequest& request, int m,
                    const EngineRow* rows, EngineResult* out, int threads,
                    std::string* message, const BatchProgress* progress = nullptr);

#endif
