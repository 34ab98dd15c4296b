# Developer targets. LIB and BUILD may be overridden to keep parallel work apart.
R ?= R
RSCRIPT ?= Rscript
LIB ?= $(CURDIR)/.lib
BUILD ?= $(CURDIR)/.build
VERSION := $(shell sed -n 's/^Version: *//p' DESCRIPTION)
TARBALL := $(BUILD)/tarnwick_$(VERSION).tar.gz
export MAKEFLAGS_INSTALL = -j4

.PHONY: deps docs build install test check site site-test demo cli-smoke bench bench-quick bench-efficiency bench-analysis bench-chains validate validate-reference fuzz fuzz-long sanitize valgrind soak clean

deps:
	sh tools/install-deps.sh

docs:
	$(RSCRIPT) -e 'roxygen2::roxygenise(load_code = "source")'

# Every target that builds the package first makes sure that its Debian
# packages are there, so that `make test` works on a fresh machine.
build: deps
	mkdir -p $(BUILD)
	cd $(BUILD) && $(R) CMD build --no-build-vignettes --no-manual $(CURDIR)

install: build
	mkdir -p $(LIB)
	MAKEFLAGS=$(MAKEFLAGS_INSTALL) R_MAKEVARS_USER=$(CURDIR)/tools/Makevars.dev $(R) CMD INSTALL --no-test-load --library=$(LIB) $(TARBALL)

test: install
	$(RSCRIPT) tools/run-tests.R $(LIB) "$(FILTER)"

# The check builds its own tarball with the vignette, so that R CMD check
# sees the package as it would be released. CHECK_ARGS=--no-tests leaves
# the suite to `make test` (CI runs both at once).
CHECK_ARGS ?=
check: deps
	mkdir -p $(BUILD)/check
	cd $(BUILD)/check && MAKEFLAGS=$(MAKEFLAGS_INSTALL) $(R) CMD build --no-manual $(CURDIR)
	cd $(BUILD)/check && MAKEFLAGS=$(MAKEFLAGS_INSTALL) _R_CHECK_FORCE_SUGGESTS_=false $(R) CMD check --no-manual $(CHECK_ARGS) tarnwick_$(VERSION).tar.gz

# The documentation site, offline, into docs/ (not committed); site-test
# opens the report and every page of the site in headless Chromium.
site: install
	$(RSCRIPT) -e '.libPaths(c("$(LIB)", .libPaths())); options(pkgdown.internet = FALSE); pkgdown::build_site(".", install = FALSE, preview = FALSE, new_process = FALSE)'

site-test: site
	TARNWICK_SITE=$(CURDIR)/docs $(RSCRIPT) tools/run-tests.R $(LIB) "report-browser"

# Sets up (Debian packages, build, install into LIB) and runs a short fit on
# the example data, printing its summary.
demo: deps install
	$(RSCRIPT) tools/demo.R $(LIB)

# The command-line tool end to end on a slice of the example data: fit and
# attribute from a CSV and from an isolate list plus a profile table, and a
# self-attribution; the files land in BUILD/cli-smoke.
cli-smoke: install
	$(RSCRIPT) tools/cli-smoke.R $(LIB) $(BUILD)/cli-smoke

clean:
	rm -rf $(LIB) $(BUILD) src/*.o src/*.so src/Makevars

BENCH_LIB ?= $(CURDIR)/bench/lib

# One library serves both evaluators: the benchmark chooses them at run time.
bench-libs: build
	mkdir -p $(BENCH_LIB)
	MAKEFLAGS=$(MAKEFLAGS_INSTALL) $(R) CMD INSTALL --no-test-load --library=$(BENCH_LIB) $(TARBALL)

bench: bench-libs
	$(RSCRIPT) bench/bench.R $(BENCH_LIB)

bench-quick: bench-libs
	$(RSCRIPT) bench/bench.R $(BENCH_LIB) quick

# One chain's parallel efficiency on all threads (example data and
# MLST-3000, both designs), with what the machine allows, in a few minutes:
# bench/results/DATE-efficiency.md.
bench-efficiency: bench-libs
	$(RSCRIPT) bench/efficiency.R $(BENCH_LIB)

# The default analysis of the bundled CGF data and of the bundled MLST set on
# 4 threads and on all cores: wall time, worst R-hat, smallest ESS, peak
# memory, size of the fit, into bench/results/DATE-analysis.md. ANALYSIS_DATA,
# ANALYSIS_THREADS, ANALYSIS_SUBSAMPLE=n (isolates per group) and
# ANALYSIS_MAX_SECONDS make a quick trial.
bench-analysis: install
	$(RSCRIPT) bench/analysis.R $(LIB)

# Posterior validation. validate: a candidate sampler (VALIDATE_SAMPLER,
# default adaptive, under another seed than the references) run on each data
# set of bench/validate-data.R and compared with the stored reference runs,
# into bench/results/validation/DATE-validate.md; fails when a data set
# disagrees. validate-reference: the long fixed-sampler reference runs
# themselves, made once (VALIDATE_REFERENCE_SETS picks data sets).
validate: install
	$(RSCRIPT) bench/validate.R $(LIB)

validate-reference: install
	$(RSCRIPT) bench/validate-reference.R $(LIB) $(VALIDATE_REFERENCE_SETS)

# Four chains of the bundled data side by side on all cores against the
# one-thread pace of each; writes bench/results/DATE-chains.md.
bench-chains: install
	$(RSCRIPT) bench/chains.R $(LIB)

# Reliability. fuzz: random and adversarial calls of the native routines and
# the exported functions, each batch in a child R process (FUZZ_ARGS passes
# more options to tools/fuzz/run.R, e.g. --seed 7 --workers 8), then
# damaged fits given to update() and attribute_cases() and random command
# lines of the tool (tools/fuzz/surfaces.R). sanitize:
# the test suite with the package built under ASan and UBSan into
# BUILD/sanitize (SANITIZE_FUZZ=N adds N fuzz calls under the sanitizers).
# valgrind: the test suite under memcheck. soak: one session, many failing
# calls and interrupted runs, memory must not grow.
SANITIZE_FUZZ ?= 0

fuzz: install
	$(RSCRIPT) tools/fuzz/run.R --lib $(LIB) --calls 1500 --workers 2 $(FUZZ_ARGS)
	$(RSCRIPT) tools/fuzz/surfaces.R --lib $(LIB) --damages 500 --cli 500 --workers 2

fuzz-long: install
	$(RSCRIPT) tools/fuzz/run.R --lib $(LIB) --calls 12000 --workers 4 --seed 2 $(FUZZ_ARGS)

sanitize: build
	sh tools/sanitize.sh $(TARBALL) $(BUILD)/sanitize "$(FILTER)" $(SANITIZE_FUZZ)

valgrind: install
	sh tools/valgrind.sh $(LIB) $(BUILD)/valgrind "$(FILTER)"

soak: install
	$(RSCRIPT) tools/soak.R $(LIB)
