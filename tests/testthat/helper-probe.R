# The test-only module that exposes the model's internals. It is compiled once
# per test run from the package's own sources; tests that need it skip when
# those sources are not at hand.
probe_source_dir <- function() {
  candidates <- c(
    Sys.getenv("TARNWICK_SRC"),
    testthat::test_path("..", "..", "src"),
    testthat::test_path("..", "..", "00_pkg_src", "tarnwick", "src")
  )
  for (dir in candidates) {
    # the one list of the library's units, which the module includes
    if (nzchar(dir) && file.exists(file.path(dir, "library_units.h"))) return(normalizePath(dir))
  }
  ""
}

probe <- local({
  env <- NULL
  function() {
    if (!is.null(env)) return(env)
    src <- probe_source_dir()
    testthat::skip_if(src == "", "package sources not found for the test module")
    testthat::skip_if_not_installed("Rcpp")
    old <- Sys.getenv(c("PKG_CPPFLAGS", "PKG_CXXFLAGS"), unset = NA)
    on.exit(for (name in names(old)) {
      if (is.na(old[[name]])) Sys.unsetenv(name) else do.call(Sys.setenv, as.list(old[name]))
    })
    Sys.setenv(PKG_CPPFLAGS = paste0("-I", shQuote(src)),
               PKG_CXXFLAGS = "-ffp-contract=off")
    e <- new.env()
    Rcpp::sourceCpp(testthat::test_path("cpp", "island_probe.cpp"), env = e,
                    cacheDir = file.path(tempdir(), "tarnwick-probe"))
    env <<- e
    env
  }
})

# Evaluates a model call, dropping the console lines that initialise prints.
quietly <- function(expr) {
  value <- NULL
  utils::capture.output(value <- expr)
  value
}

# Isolate tables as integer matrices, from rows of (ST, alleles..., group).
isolate_table <- function(...) {
  m <- rbind(...)
  storage.mode(m) <- "integer"
  dimnames(m) <- NULL
  m
}

# The two-locus, two-group example whose likelihood values are worked out by
# hand, with two human rows appended.
worked_sources <- isolate_table(
  c(1, 1, 1, 1), c(1, 1, 1, 1), c(2, 1, 2, 1), c(2, 1, 2, 2),
  c(3, 2, 2, 2), c(3, 2, 2, 2), c(4, 3, 1, 2)
)
worked_table <- rbind(worked_sources, isolate_table(c(1, 1, 1, 0), c(5, 4, 2, 0)))
worked_migration <- rbind(c(0.8, 0.2), c(0.3, 0.7))
worked_mutation <- rbind(c(0.1, 0.9), c(0.2, 0.8))
worked_recombination <- rbind(c(0.25, 0.75), c(0.4, 0.6))
