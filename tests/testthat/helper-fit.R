# Small isolate data for fits: three sources of five or six isolates typed at
# three loci, and five human cases, one of them with an allele no source has.
fit_fixture_data <- function() {
  data.frame(
    host = rep(c("Human", "Water", "Cattle", "Chicken"), times = c(5, 5, 6, 6)),
    a = c(1, 2, 3, 1, 9,   1, 1, 2, 1, 1,   2, 2, 3, 2, 2, 1,   3, 3, 3, 1, 3, 2),
    b = c(1, 1, 2, 2, 1,   1, 1, 1, 2, 1,   2, 2, 2, 1, 2, 2,   1, 2, 1, 1, 1, 1),
    c = c(5, 5, 6, 5, 6,   5, 5, 5, 5, 6,   6, 6, 5, 6, 6, 6,   5, 6, 6, 5, 6, 5)
  )
}

# Evaluates `code` without the warnings that short chains have not
# converged; every other warning goes through.
unconverged_ok <- function(code) {
  withCallingHandlers(code, tarnwick_convergence_warning = function(w) {
    invokeRestart("muffleWarning")
  })
}

# A quick seeded fit of the fixture: a fixed run of short chains, without
# the warning that they have not converged.
fit_fixture <- function(..., chains = 2, samples = 8, burnin = 2, thin = 3,
                        seed = 11, target = NULL) {
  unconverged_ok(fit_island(fit_fixture_data(), source = "host", human = "Human",
                            loci = c("a", "b", "c"), ..., chains = chains,
                            samples = samples, burnin = burnin, thin = thin,
                            seed = seed, target = target))
}

# A fit without what differs between runs of the same chains: the run times,
# the call and the threads (by default, the cores per worker).
fit_results <- function(fit) {
  fit$call <- NULL
  fit$settings$threads <- NULL
  fit$chains <- lapply(fit$chains, function(chain) {
    chain$seconds <- NULL
    chain
  })
  fit
}

# A slice of the example data: the first `n` isolates of each group, typed
# at the first `loci` loci.
example_slice <- function(n = 15, loci = 12) {
  cgf <- utils::read.csv(tarnwick_example("alberta_cgf40"))
  rows <- sort(unlist(lapply(split(seq_len(nrow(cgf)), cgf$source), head, n)))
  columns <- grep("^cj", names(cgf), value = TRUE)[seq_len(loci)]
  cgf[rows, c("isolate", "source", columns)]
}

# The summary of a short fit, without posterior's warning that the effective
# sample sizes of so few draws were capped and without the warning that the
# chains have not converged.
quiet_summary <- function(fit, ...) {
  withCallingHandlers(summary(fit, ...), warning = function(w) {
    if (grepl("ESS has been capped", conditionMessage(w)) ||
        inherits(w, "tarnwick_convergence_warning")) {
      invokeRestart("muffleWarning")
    }
  })
}

# A summary turned into a data frame is a plain one, with the same columns
# and without the attribute its print method reads.
expect_plain_summary <- function(s, print_attribute) {
  plain <- as.data.frame(s)
  expect_identical(class(plain), "data.frame")
  expect_null(attr(plain, print_attribute))
  expect_identical(plain$median, s$median)
}

# The isolate table of the fixture, as the chain routine takes it.
continuation_table <- function() {
  unname(island_isolates(fit_fixture_data(), "host", "Human", c("a", "b", "c"))$table)
}
