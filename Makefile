# Developer targets. LIB and BUILD may be overridden to keep parallel work apart.
R ?= R
RSCRIPT ?= Rscript
LIB ?= $(CURDIR)/.lib
BUILD ?= $(CURDIR)/.build
VERSION := $(shell sed -n 's/^Version: *//p' DESCRIPTION)
TARBALL := $(BUILD)/tarnwick_$(VERSION).tar.gz
export MAKEFLAGS_INSTALL = -j4

.PHONY: deps docs build install test check demo bench bench-quick fuzz sanitize valgrind clean

deps:
	sh tools/install-deps.sh

docs:
	$(RSCRIPT) -e 'roxygen2::roxygenise(load_code = "source")'

build:
	mkdir -p $(BUILD)
	cd $(BUILD) && $(R) CMD build --no-build-vignettes --no-manual $(CURDIR)

install: build
	mkdir -p $(LIB)
	MAKEFLAGS=$(MAKEFLAGS_INSTALL) R_MAKEVARS_USER=$(CURDIR)/tools/Makevars.dev $(R) CMD INSTALL --no-test-load --library=$(LIB) $(TARBALL)

test: install
	$(RSCRIPT) tools/run-tests.R $(LIB) "$(FILTER)"

check: build
	cd $(BUILD) && _R_CHECK_FORCE_SUGGESTS_=false $(R) CMD check --no-manual $(TARBALL)

# Sets up (Debian packages, build, install into LIB) and runs a short fit on
# the example data, printing its summary.
demo: deps install
	$(RSCRIPT) tools/demo.R $(LIB)

clean:
	rm -rf $(LIB) $(BUILD) src/*.o src/*.so src/Makevars

BENCH_LIB_FAST ?= $(CURDIR)/bench/lib-fast
BENCH_LIB_REFERENCE ?= $(CURDIR)/bench/lib-reference

bench-libs: build
	mkdir -p $(BENCH_LIB_FAST) $(BENCH_LIB_REFERENCE)
	MAKEFLAGS=$(MAKEFLAGS_INSTALL) $(R) CMD INSTALL --no-test-load --library=$(BENCH_LIB_FAST) $(TARBALL)
	MAKEFLAGS=$(MAKEFLAGS_INSTALL) R_MAKEVARS_USER=$(CURDIR)/tools/Makevars.reference $(R) CMD INSTALL --no-test-load --library=$(BENCH_LIB_REFERENCE) $(TARBALL)

bench: bench-libs
	$(RSCRIPT) bench/bench.R $(BENCH_LIB_FAST) $(BENCH_LIB_REFERENCE)

bench-quick: bench-libs
	$(RSCRIPT) bench/bench.R $(BENCH_LIB_FAST) $(BENCH_LIB_REFERENCE) quick
