# Developer entry points. `make test` works on a fresh Debian machine with only
# git and make: it installs what is missing, builds, and runs every test ring.

SHELL := /bin/bash
RLIB := $(CURDIR)/.rlib
BUILD := $(CURDIR)/build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
R_ENV := R_LIBS=$(RLIB) R_LIBS_USER=NULL
DEB_PACKAGES := r-base-dev r-cran-testthat cmake g++ make libgtest-dev libbenchmark-dev pkg-config

.PHONY: deps install core unit rtest test demo bench check sanitize fuzz clean

# Debian packages, installed only when something is missing.
deps:
	@missing=""; \
	for p in $(DEB_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  $(SUDO) apt-get update -q && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -q --no-install-recommends $$missing; \
	fi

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

clean:
	rm -rf $(BUILD) $(RLIB) src/*.o src/*.so
