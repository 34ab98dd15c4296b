// The library's units in one list, for the modules compiled outside the
// package from its sources (the test probe, tests/testthat/cpp, and the
// benchmark, bench/full_loglik.cpp): they include this file instead of the
// package's shared library. Registration with R (init.cpp) is left out.
#ifndef TARNWICK_LIBRARY_UNITS_H
#define TARNWICK_LIBRARY_UNITS_H

#include "logdouble.cpp"
#include "island_state.cpp"
#include "island_transforms.cpp"
#include "island_likelihood.cpp"
#include "island_straightforward.cpp"
#include "island_kernels.cpp"
#include "island_fast_tables.cpp"
#include "island_fast_scorer.cpp"
#include "island_fast_cache.cpp"
#include "island_fast_bounds.cpp"
#include "island_fast_humans.cpp"
#include "island_fast.cpp"
#include "island_random.cpp"
#include "island_chain.cpp"
#include "island_sampler.cpp"
#include "island_chains.cpp"
#include "island_run.cpp"
#include "log_lik.cpp"

#endif
