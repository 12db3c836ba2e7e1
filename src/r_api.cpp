// .Call routines behind the R functions: thread settings of the runtime, and
// the mesh reader, grid sizing and projected area of the library applied to a
// mesh held in R.
//
// R's error and interrupt calls longjmp, which skips C++ destructors. Every
// routine therefore does its C++ work in a helper whose objects are gone
// when it returns a status, and only then calls into R's error machinery.
#include <omp.h>

#include <cmath>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "engine.h"
#include "fatal.h"
#include "freestream.h"
#include "geometry.h"
#include "host.h"
#include "zarn.h"

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

namespace {

// Fields of one Facet record, in record order: the columns of the facet
// matrix that R sees.
const int kFacetFields = 13;
const char* const kFacetColumns[kFacetFields] = {
    "normal_x", "normal_y", "normal_z", "v1_x", "v1_y", "v1_z", "v2_x",
    "v2_y",     "v2_z",     "v3_x",     "v3_y", "v3_z", "area"};

// Room for any message of the core; a longer one is cut, never overrun.
const size_t kMessageSize = 2048;

void copy_message(char* message, const char* text) {
    std::snprintf(message, kMessageSize, "%s", text);
}

// Status of a helper: 0 done, 1 failed with `message`.
int count_facets(const char* path, int* count, char* message) {
    try {
        *count = read_num_lines(path);
        return 0;
    } catch (const std::exception& e) {
        copy_message(message, e.what());
    } catch (...) {
        copy_message(message, "internal error while reading the mesh\n");
    }
    return 1;
}

// Reads the facets with the library's own reader and stores them column by
// column into `out` (count x 13, column-major), so that R holds exactly the
// numbers a sample works with.
int read_facets_into(const char* path, int count, double* out, char* message) {
    try {
        std::vector<Facet> facets((size_t)count, Facet{});
        facet_properties(path, count, facets.data());
        for (int f = 0; f < count; ++f) {
            const double* record = &facets[f].normal[0];
            for (int k = 0; k < kFacetFields; ++k) out[(size_t)k * count + f] = record[k];
        }
        return 0;
    } catch (const std::bad_alloc&) {
        copy_message(message, "cannot allocate the facet table of the mesh\n");
    } catch (const std::exception& e) {
        copy_message(message, e.what());
    } catch (...) {
        copy_message(message, "internal error while reading the mesh\n");
    }
    return 1;
}

// The inverse of read_facets_into: records from a count x 13 matrix.
void facets_from_matrix(const double* m, int count, std::vector<Facet>* facets) {
    facets->assign((size_t)count, Facet{});
    for (int f = 0; f < count; ++f) {
        double* record = &(*facets)[f].normal[0];
        for (int k = 0; k < kFacetFields; ++k) record[k] = m[(size_t)k * count + f];
    }
}

int grid_of(const double* m, int count, double* out, char* message) {
    try {
        std::vector<Facet> facets;
        facets_from_matrix(m, count, &facets);
        DomainBox b = {0, 0, 0, 0, 0, 0};
        domain_boundary(&b.x_lo, &b.y_lo, &b.z_lo, &b.x_hi, &b.y_hi, &b.z_hi, count,
                        facets.data());
        GridDims dims = {0, 0, 0};
        max_facet_dimension(facets.data(), count, &dims, b.x_lo, b.y_lo, b.z_lo, b.x_hi,
                            b.y_hi, b.z_hi);
        const double values[9] = {b.x_lo, b.y_lo, b.z_lo, b.x_hi, b.y_hi,
                                  b.z_hi, (double)dims.nx, (double)dims.ny, (double)dims.nz};
        for (int k = 0; k < 9; ++k) out[k] = values[k];
        return 0;
    } catch (const std::bad_alloc&) {
        copy_message(message, "cannot allocate the facet table of the mesh\n");
    } catch (const std::exception& e) {
        copy_message(message, e.what());
    }
    return 1;
}

// Status 2: the user interrupted between two directions.
int areas_of(const double* m, int count, const double* yaw, const double* pitch, int n,
             double* out, char* message) {
    try {
        std::vector<Facet> facets;
        facets_from_matrix(m, count, &facets);
        for (int i = 0; i < n; ++i) {
            if (host_interrupt_pending()) return 2;
            // Unit flow velocity along the direction, formed as the free
            // stream forms it.
            double v[3];
            flow_velocity(1.0, yaw[i], pitch[i], v);
            out[i] = projected_area(count, facets.data(), v[0], v[1], v[2]);
        }
        return 0;
    } catch (const std::bad_alloc&) {
        copy_message(message, "cannot allocate the working memory of the projected area\n");
    } catch (const std::exception& e) {
        copy_message(message, e.what());
    }
    return 1;
}

int facet_count_of(SEXP facets) {
    if (!Rf_isReal(facets) || !Rf_isMatrix(facets) || Rf_ncols(facets) != kFacetFields)
        Rf_error("the facets must be a numeric matrix with %d columns", kFacetFields);
    return Rf_nrows(facets);
}

}  // namespace

extern "C" {

// Sets the runtime's maximum thread count for the following batches and
// returns the previous one.
SEXP zarn_set_max_threads(SEXP n) {
    int previous = omp_get_max_threads();
    int value = Rf_asInteger(n);
    if (value == NA_INTEGER || value < 1) Rf_error("the thread count must be a positive integer");
    omp_set_num_threads(value);
    return Rf_ScalarInteger(previous);
}

SEXP zarn_get_max_threads(void) { return Rf_ScalarInteger(omp_get_max_threads()); }

SEXP zarn_get_thread_limit(void) { return Rf_ScalarInteger(omp_get_thread_limit()); }

// The facet table of a mesh file as the library reads it: a count x 13
// matrix, one row per facet in file order.
SEXP zarn_read_facets(SEXP path) {
    if (!Rf_isString(path) || Rf_length(path) != 1 || STRING_ELT(path, 0) == NA_STRING)
        Rf_error("the mesh path must be one string");
    const char* file = R_ExpandFileName(Rf_translateChar(STRING_ELT(path, 0)));
    char message[kMessageSize];
    message[0] = '\0';
    int count = 0;
    if (count_facets(file, &count, message) != 0) Rf_error("%s", message);

    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, count, kFacetFields));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, kFacetFields));
    for (int k = 0; k < kFacetFields; ++k) SET_STRING_ELT(names, k, Rf_mkChar(kFacetColumns[k]));
    SEXP dimnames = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(dimnames, 1, names);
    Rf_setAttrib(out, R_DimNamesSymbol, dimnames);
    int status = read_facets_into(file, count, REAL(out), message);
    UNPROTECT(3);
    if (status != 0) Rf_error("%s", message);
    return out;
}

// Domain box (x_lo, y_lo, z_lo, x_hi, y_hi, z_hi) and cells per axis
// (nx, ny, nz) that a sample builds around the facets.
SEXP zarn_grid_of(SEXP facets) {
    const int count = facet_count_of(facets);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, 9));
    char message[kMessageSize];
    message[0] = '\0';
    int status = grid_of(REAL(facets), count, REAL(out), message);
    UNPROTECT(1);
    if (status != 0) Rf_error("%s", message);
    return out;
}

// Projected area of the facets for each pair (yaw[i], pitch[i]).
SEXP zarn_projected_area(SEXP facets, SEXP yaw, SEXP pitch) {
    const int count = facet_count_of(facets);
    if (!Rf_isReal(yaw) || !Rf_isReal(pitch) || Rf_length(yaw) != Rf_length(pitch))
        Rf_error("yaw and pitch must be numeric vectors of one length");
    const int n = Rf_length(yaw);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
    char message[kMessageSize];
    message[0] = '\0';
    int status = areas_of(REAL(facets), count, REAL(yaw), REAL(pitch), n, REAL(out), message);
    UNPROTECT(1);
    if (status == 2) host_raise_interrupt();
    if (status != 0) Rf_error("%s", message);
    return out;
}

}  // extern "C"

// ---------------------------------------------------------------------------
// The second engine: forces and moments with their standard errors.

namespace {

// Columns of the engine's result matrix, in order.
const int kEngineColumns = 2 * kEngineCoefficients + 7;

// Runs the call; status 0 done, 1 failed, 2 interrupted. The C++ objects
// are gone when it returns.
int engine_call(const double* X, int m, const double* fractions, const char* mesh_file,
                int model, double particles, double precision, const double* reference,
                const int* seed, const int* row_index, int births, double* out,
                char* message) {
    try {
        std::vector<EngineRow> rows((size_t)m);
        for (int i = 0; i < m; ++i) {
            EngineRow& r = rows[(size_t)i];
            const double* c[7];
            for (int k = 0; k < 7; ++k) c[k] = X + (size_t)k * m + i;
            r.U = *c[0], r.Ts = *c[1], r.Ta = *c[2], r.yaw = *c[3], r.pitch = *c[4];
            r.param1 = *c[5], r.param2 = *c[6];
            r.fractions = fractions + (size_t)i * kEngineSpecies;
            r.row_id = row_index[i];
        }
        EngineRequest req;
        req.model = model;
        req.particles = (long)particles;
        req.precision = precision;
        req.seed[0] = (uint32_t)seed[0], req.seed[1] = (uint32_t)seed[1];
        for (int d = 0; d < 3; ++d) req.ref_point[d] = reference[d];
        req.ref_length = reference[3];
        req.ref_area = std::isfinite(reference[4]) ? reference[4] : 0.0;
        req.births = births;
        std::vector<EngineResult> res((size_t)m);
        std::string text;
        const int status = run_engine_file(mesh_file, req, m, rows.data(), res.data(),
                                           omp_get_max_threads(), &text);
        if (status != 0) {
            copy_message(message, text.c_str());
            return status;
        }
        for (int i = 0; i < m; ++i) {
            const EngineResult& r = res[(size_t)i];
            double row[kEngineColumns];
            int k = 0;
            for (int c = 0; c < kEngineCoefficients; ++c) row[k++] = r.coef[c];
            for (int c = 0; c < kEngineCoefficients; ++c) row[k++] = r.se[c];
            row[k++] = r.area;
            row[k++] = r.particles;
            row[k++] = r.hit_fraction;
            row[k++] = r.hits_per_particle;
            row[k++] = r.trapped;
            row[k++] = r.seconds;
            row[k++] = r.births;
            for (int c = 0; c < kEngineColumns; ++c) out[(size_t)c * m + i] = row[c];
        }
        return 0;
    } catch (const std::bad_alloc&) {
        copy_message(message, "cannot allocate the working memory of the call\n");
    } catch (const std::exception& e) {
        copy_message(message, e.what());
    }
    return 1;
}

}  // namespace

extern "C" {

// Forces and moments of the rows of X (m x 7: U, Ts, Ta, yaw, pitch, first
// and second model parameter) with the mole fractions `fractions` (7 x m,
// one column per row), on the mesh in `mesh_file`: an m x 25 matrix of the
// nine coefficients, their standard errors, the reference area, particles,
// hit fraction, hits per particle, trapped particles, seconds and where the
// particles were born (0 the domain box, 1 the convex hull).
// `reference`: point x, y, z, length, area (NA: the shadow); `seed`: two
// words; `row_index`: the rows' 0-based numbers in the batch; `births`: 0
// on the box, 1 on the hull.
SEXP zarn_aerodynamics(SEXP X, SEXP fractions, SEXP mesh_file, SEXP model, SEXP particles,
                       SEXP precision, SEXP reference, SEXP seed, SEXP row_index,
                       SEXP births) {
    if (!Rf_isReal(X) || !Rf_isMatrix(X) || Rf_ncols(X) != 7)
        Rf_error("X must be a numeric matrix with 7 columns");
    const int m = Rf_nrows(X);
    if (!Rf_isReal(fractions) || Rf_length(fractions) != (R_xlen_t)m * kEngineSpecies)
        Rf_error("fractions must hold %d values per row", kEngineSpecies);
    if (!Rf_isString(mesh_file) || Rf_length(mesh_file) != 1)
        Rf_error("the mesh path must be one string");
    if (!Rf_isReal(reference) || Rf_length(reference) != 5)
        Rf_error("reference must hold 5 numbers");
    if (!Rf_isInteger(seed) || Rf_length(seed) != 2) Rf_error("seed must be two integers");
    if (!Rf_isInteger(row_index) || Rf_length(row_index) != m)
        Rf_error("row_index must hold one integer per row");
    const double n = Rf_asReal(particles);
    if (!(n >= 1.0 && n <= 9.0e15)) Rf_error("particles must be a whole number of at least 1");
    const int where = Rf_asInteger(births);
    if (where != kEngineBirthsBox && where != kEngineBirthsHull)
        Rf_error("births must be 0 (the box) or 1 (the hull)");
    const char* file = R_ExpandFileName(Rf_translateChar(STRING_ELT(mesh_file, 0)));
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, m, kEngineColumns));
    char message[kMessageSize];
    message[0] = '\0';
    const int status = engine_call(REAL(X), m, REAL(fractions), file, Rf_asInteger(model), n,
                                   Rf_asReal(precision), REAL(reference), INTEGER(seed),
                                   INTEGER(row_index), where, REAL(out), message);
    UNPROTECT(1);
    if (status == 2) host_raise_interrupt();
    if (status != 0) Rf_error("%s", message);
    return out;
}

}  // extern "C"
