# Developer entry points. `make test` works on a fresh Debian machine with only
# git and make: it installs what is missing, builds, and runs every test ring.

SHELL := /bin/bash
RLIB := $(CURDIR)/.rlib
BUILD := $(CURDIR)/build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
R_ENV := R_LIBS=$(RLIB) R_LIBS_USER=NULL
DEB_PACKAGES := r-base-dev zlib1g-dev r-cran-testthat r-cran-future r-cran-future.apply r-cran-future.batchtools r-cran-parallelly r-cran-progressr r-cran-processx r-cran-lhs r-cran-knitr r-cran-rmarkdown pandoc cmake g++ make libgtest-dev libbenchmark-dev pkg-config

.PHONY: deps install core unit rtest test demo bench bench-mesh check sanitize fuzz clean

# The recipe that installs the Debian packages of its argument that are
# missing (apt-get update first), and nothing when all are there.
define install_missing
	@missing=""; \
	for p in $(1); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  $(SUDO) apt-get update -q && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -q --no-install-recommends $$missing; \
	fi
endef

# Debian packages, installed only when something is missing.
deps:
	$(call install_missing,$(DEB_PACKAGES))

# The R package, installed into a library inside the repository.
install: deps
	mkdir -p $(RLIB)
	$(R_ENV) R CMD INSTALL --no-test-load --library=$(RLIB) --preclean --no-multiarch .
	rm -f src/*.o src/*.so

# The C++ core and its unit tests, built by CMake.
core: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release > /dev/null
	cmake --build $(BUILD) -j $(JOBS)

unit: core
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

rtest: install
	$(R_ENV) Rscript -e 'res <- testthat::test_dir("tests/testthat", package = "zarn", load_package = "installed", reporter = testthat::ProgressReporter$$new(show_praise = FALSE), stop_on_failure = TRUE)'

test: unit rtest

demo: install
	$(R_ENV) Rscript tools/demo.R

# Benchmarks: the core's pieces (Google Benchmark) and whole samples (set-up,
# projected area and particle loop, births, peak memory, parallel
# efficiency) on the example meshes and a 20,480-facet sphere written into
# the build; then the second engine, on those and on two large meshes
# written into the build (a 1,310,720-facet sphere and a ~105,000-facet
# satellite with a dense antenna); then the set-up of every step, and its
# share of batches of 1 and 8 rows, on all of those and a 327,680-facet
# sphere. BENCH_ARGS go to the whole-sample driver (see
# bench/sample_bench.cpp), e.g. BENCH_ARGS=--no-parallel.
BENCH_ARGS ?=
# The set-up benchmark's meshes (bench/setup_calls.cpp): the examples, the
# 20,480-facet sphere, the satellite with a dense antenna and the
# icospheres of 327,680 and 1,310,720 facets.
SETUP_MESHES = inst/extdata/cube.stl inst/extdata/satellite.stl inst/extdata/sphere.stl \
  $(BUILD)/bench/sphere5.stl $(BUILD)/bench/dish_satellite.stl $(BUILD)/bench/sphere7.stl \
  $(BUILD)/bench/sphere8.stl
bench: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release > /dev/null
	cmake --build $(BUILD) -j $(JOBS) --target bench_core sample_bench bench_meshes engine_bench \
	  bench_large_meshes setup_calls
	$(BUILD)/bench/bench_core --benchmark_min_time=0.2
	$(BUILD)/bench/sample_bench $(BENCH_ARGS)
	$(BUILD)/bench/engine_bench
	$(BUILD)/bench/engine_bench --large
	OMP_NUM_THREADS=1 $(BUILD)/bench/setup_calls --time $(SETUP_MESHES)
	OMP_NUM_THREADS=1 $(BUILD)/bench/setup_calls --samples $(SETUP_MESHES)
	$(MAKE) bench-mesh

# Reading and checking large meshes through the R functions (bench/mesh_bench.R).
bench-mesh: install
	$(R_ENV) Rscript bench/mesh_bench.R

# R CMD build and R CMD check of the package (no PDF manual), its library
# installed without debugging symbols as released packages are.
check: deps
	rm -rf $(BUILD)/check && mkdir -p $(BUILD)/check
	cd $(BUILD)/check && $(R_ENV) R CMD build $(CURDIR) && \
	  $(R_ENV) _R_CHECK_FORCE_SUGGESTS_=false _R_SHLIB_STRIP_=true R_STRIP_SHARED_LIB='strip --strip-debug' R CMD check --no-manual zarn_*.tar.gz

clean:
	rm -rf $(BUILD) $(RLIB) src/*.o src/*.so

# Sanitizer runs: every unit test under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the threaded batches (also in a forked
# process) under ThreadSanitizer.
# libgomp is not built for ThreadSanitizer, so that build uses clang with
# LLVM's OpenMP runtime and its Archer tool, which tells the sanitizer about
# the runtime's own synchronisation.
ASAN_BUILD ?= $(CURDIR)/build-asan
TSAN_BUILD ?= $(CURDIR)/build-tsan
SANITIZE_PACKAGES := clang libomp-dev
ARCHER := $(firstword $(wildcard /usr/lib/llvm-*/lib/libarcher.so))

.PHONY: sanitize-deps
sanitize-deps:
	$(call install_missing,$(SANITIZE_PACKAGES))

# How the ThreadSanitizer tests run: halting at the first race report, and
# with Archer as the OpenMP tool where a test's threads are OpenMP's.
TSAN_RUN = TSAN_OPTIONS=halt_on_error=1:ignore_noninstrumented_modules=1
TSAN_OMP_RUN = OMP_TOOL_LIBRARIES=$(ARCHER) $(TSAN_RUN)

sanitize: deps sanitize-deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Release -DZARN_SANITIZE=address,undefined \
	  -DCMAKE_CXX_FLAGS="-fno-sanitize-recover=all" > /dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS)
	CXX=clang++ cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=Release -DZARN_SANITIZE=thread > /dev/null
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target test_hostile_meshes test_batch_guard \
	  test_area_raster test_mesh_files test_setup_cache test_flight_exit test_engine \
	  test_sort_facets test_grid test_flight_replay test_given_mesh test_engine_large test_kept_setup
	$(TSAN_OMP_RUN) \
	  $(TSAN_BUILD)/test_hostile_meshes --gtest_filter='ThreadedBatch.*'
	# The set-up's pieces on plain threads: the area's bands, the reader's
	# pieces of a long STL, the grid load's counts, a batch's shared set-up
	# and the certificates' team.
	$(TSAN_RUN) \
	  $(TSAN_BUILD)/test_area_raster --gtest_filter='RasterSpans.ThreadsGiveTheSameCount'
	$(TSAN_RUN) \
	  $(TSAN_BUILD)/test_mesh_files --gtest_filter='MeshFormats.LongStlReadInPieces*:MeshChecks.GridLoad*'
	$(TSAN_RUN) \
	  $(TSAN_BUILD)/test_setup_cache --gtest_filter='MeshCache.SetUpOnTheBatchsThreads*'
	# The library's set-up of a large mesh in pieces: box, grid, cell lists,
	# the scene's tables and the facet table taken from R.
	$(TSAN_RUN) \
	  $(TSAN_BUILD)/test_sort_facets --gtest_filter='SortFacets.ThreadsGiveTheListsOfOne*'
	$(TSAN_RUN) \
	  $(TSAN_BUILD)/test_grid --gtest_filter='GridOnThreads.*'
	$(TSAN_RUN) \
	  $(TSAN_BUILD)/test_flight_replay --gtest_filter='WalkReplay.SceneTablesOnThreads*:FlightHierarchy.*'
	$(TSAN_RUN) \
	  $(TSAN_BUILD)/test_given_mesh --gtest_filter='GivenMesh.TableTakenOnThreads*'
	# The check of a kept set-up's table in pieces, and a batch's rows on a
	# set-up handed over from an earlier batch.
	$(TSAN_OMP_RUN) \
	  $(TSAN_BUILD)/test_kept_setup --gtest_filter='KeptSetup.*'
	$(TSAN_OMP_RUN) \
	  $(TSAN_BUILD)/test_flight_exit --gtest_filter='ExitCertificates.Slabs*'
	# The engine's rows on four threads, exit certificates built as their
	# particles first leave the facets while other threads read them; the
	# sides' analysis in ranges of facets on threads.
	$(TSAN_OMP_RUN) \
	  $(TSAN_BUILD)/test_engine --gtest_filter='EngineFlight.ExitCertificatesChangeNoBit:EngineSides.Threads*:EngineSides.TheSidesOfThePlainAnalysis*'
	$(TSAN_OMP_RUN) \
	  $(TSAN_BUILD)/test_engine_large --gtest_filter='EngineLargeMesh.SetUpOnSeveralThreadsIsTheSetUpOnOne'
	# The forked child starts threads of its own, which the sanitizer allows
	# only when told to.
	$(TSAN_OMP_RUN):die_after_fork=0 \
	  $(TSAN_BUILD)/test_batch_guard --gtest_filter='ForkedBatch.*'

# A bounded fuzzing run of the mesh reader and the set-up of a sample
# (libFuzzer, with AddressSanitizer and UndefinedBehaviorSanitizer):
# FUZZ_SECONDS per job, FUZZ_JOBS jobs in parallel, new inputs kept in
# $(FUZZ_BUILD)/corpus, findings in $(FUZZ_BUILD)/artifacts. Then one more
# job of FUZZ_SECONDS measures the projected area of inputs of up to 8 facets
# too (its corpus: $(FUZZ_BUILD)/corpus-area). A finding goes, renamed, into
# tests/cpp/fixtures/fuzz/, where test_hostile_meshes replays it.
FUZZ_BUILD ?= $(CURDIR)/build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 2
# The core's sources, as CMake builds them.
include src/sources.mk
FUZZ_SOURCES := fuzz/fuzz_mesh.cpp tests/cpp/host_stub.cpp $(ZARN_CORE_SOURCES)
# The format readers' target: the same core with its own entry point.
FUZZ_FORMAT_SOURCES := fuzz/fuzz_mesh_formats.cpp tests/cpp/host_stub.cpp $(ZARN_CORE_SOURCES)
FUZZ_FLAGS := -max_len=8192 -rss_limit_mb=2048 -dict=$(CURDIR)/fuzz/stl.dict -print_final_stats=1
# The area job starts from a few seeds only: every input it loads costs a
# raster of 16.7 million samples, about a second under the sanitizers.
comma := ,
FUZZ_AREA_SEEDS := $(subst $(eval) ,$(comma),$(addprefix $(CURDIR)/fuzz/corpus/,example_cube \
  example_satellite one_facet two_facets_crossing_cells huge nan_inf tiny crlf))

fuzz: sanitize-deps
	mkdir -p $(FUZZ_BUILD)/corpus $(FUZZ_BUILD)/corpus-area $(FUZZ_BUILD)/artifacts
	clang++ -std=c++17 -O2 -g -ffp-contract=off -fopenmp -fsanitize=fuzzer,address,undefined \
	  -fno-sanitize-recover=undefined -Isrc -Ifuzz -Itests/cpp $(FUZZ_SOURCES) \
	  -o $(FUZZ_BUILD)/fuzz_mesh -lz
	clang++ -std=c++17 -O2 -g -ffp-contract=off -fopenmp -fsanitize=fuzzer,address,undefined \
	  -fno-sanitize-recover=undefined -Isrc -Ifuzz -Itests/cpp $(FUZZ_FORMAT_SOURCES) \
	  -o $(FUZZ_BUILD)/fuzz_mesh_formats -lz
	cd $(FUZZ_BUILD) && mkdir -p corpus-formats && ./fuzz_mesh_formats -max_len=8192 \
	  -rss_limit_mb=2048 -print_final_stats=1 -timeout=10 -max_total_time=$(FUZZ_SECONDS) \
	  -artifact_prefix=artifacts/formats- corpus-formats $(CURDIR)/fuzz/corpus
	cd $(FUZZ_BUILD) && ./fuzz_mesh $(FUZZ_FLAGS) -timeout=10 -jobs=$(FUZZ_JOBS) \
	  -workers=$(FUZZ_JOBS) -max_total_time=$(FUZZ_SECONDS) -artifact_prefix=artifacts/ \
	  corpus $(CURDIR)/fuzz/corpus && \
	ZARN_FUZZ_AREA=1 ZARN_FUZZ_AREA_MAX_FACETS=8 ./fuzz_mesh $(FUZZ_FLAGS) -timeout=120 \
	  -report_slow_units=60 -max_total_time=$(FUZZ_SECONDS) -artifact_prefix=artifacts/area- \
	  -seed_inputs=$(FUZZ_AREA_SEEDS) corpus-area
