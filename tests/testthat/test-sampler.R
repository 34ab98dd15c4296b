run_quietly <- function(...) {
  output <- utils::capture.output(result <- call_island(...))
  attr(result, "console") <- output
  result
}

test_that("the recording schedule follows samples, burn-in and thinning", {
  cases <- list(
    list(samples = 0L, burnin = 0L, thin = 5L, names = character(0), iterations = 0, proposals = 0),
    list(samples = 3L, burnin = 2L, thin = 0L, names = character(0), iterations = c(0, 0, 0, 0), proposals = 0),
    list(samples = 3L, burnin = 0L, thin = 1L, names = c("0", "1", "2"), iterations = 0:3, proposals = 0),
    list(samples = 2L, burnin = 3L, thin = 1L, names = c("3", "4"), iterations = c(0, 4, 5), proposals = 3),
    list(samples = 3L, burnin = 0L, thin = 2L, names = c("1", "3", "5"), iterations = c(0, 2, 4, 6), proposals = 3),
    list(samples = 2L, burnin = 2L, thin = 3L, names = c("8", "11"), iterations = c(0, 9, 12), proposals = 10)
  )
  for (case in cases) {
    set.seed(3)
    r <- run_quietly(worked_table, samples = case$samples, burnin = case$burnin, thin = case$thin)
    expect_named(r, c("hum_lik", "evolution", "accept"))
    if (length(case$names) == 0) {
      expect_identical(r$hum_lik, list())
    } else {
      expect_identical(names(r$hum_lik), case$names)
    }
    expect_identical(dim(r$evolution), c(case$samples + 1L, 10L))
    expect_identical(r$evolution[, 1], as.numeric(case$iterations))
    expect_identical(sum(r$accept), case$proposals)
    expect_identical(dim(r$accept), c(6L, 2L))
    for (m in r$hum_lik) expect_identical(dim(m), c(2L, 2L))
  }
  # thin = 0: only row 0 is written
  set.seed(3)
  r <- run_quietly(worked_table, samples = 3L, burnin = 2L, thin = 0L)
  expect_true(all(r$evolution[-1, ] == 0))
  # the console shows the two summary lines and one closing newline
  expect_identical(attr(r, "console"), c(
    "Maximum ST is 5 total isolates is 7",
    "Number of STs is 5 number of humans is 2 Number of loci is 2 Number of groups is 2",
    ""))
  # once the burn-in is over with thin = 1 the recorded states stay put
  set.seed(3)
  r <- run_quietly(worked_table, samples = 3L, burnin = 2L, thin = 1L)
  expect_identical(unname(r$evolution[3, -1]), unname(r$evolution[4, -1]))
  expect_identical(r$hum_lik[[1]], r$hum_lik[[3]])
})

test_that("a native run is replayed draw by draw from R", {
  settings <- list(
    list(table = worked_table, mutation_design = diag(2), recombination_design = diag(2),
         samples = 4L, burnin = 5L, thin = 3L, prior = c(0.7, 1.5)),
    list(table = likelihood_tables$special, mutation_design = matrix(1, 4, 1),
         recombination_design = cbind(1, c(0, 1, 0, 1)), samples = 3L, burnin = 6L, thin = 4L,
         prior = c(2, 0.5))
  )
  for (s in settings) {
    args <- list(s$table, migration_prior = 1.3, mutation_prior = s$prior,
                 recombination_prior = rev(s$prior), mutation_design = s$mutation_design,
                 recombination_design = s$recombination_design, samples = s$samples,
                 burnin = s$burnin, thin = s$thin)
    set.seed(20)
    native <- do.call(run_quietly, args)
    seed_after <- .Random.seed
    set.seed(20)
    replay <- replay_sampler(s$table, 1.3, s$prior, rev(s$prior), s$mutation_design,
                             s$recombination_design, s$samples, s$burnin, s$thin)
    expect_identical(.Random.seed, seed_after)
    expect_identical(native$evolution, replay$evolution)
    expect_identical(native$accept, replay$accept)
    expect_identical(native$hum_lik, replay$hum_lik)
    expect_gt(native$accept[2, 1], 0)
  }
})

test_that("a seeded run is repeatable and the starting state comes from the priors", {
  set.seed(99)
  a <- run_quietly(worked_table, samples = 3L, burnin = 2L, thin = 4L)
  after <- .Random.seed
  set.seed(99)
  b <- run_quietly(worked_table, samples = 3L, burnin = 2L, thin = 4L)
  expect_identical(a, b)
  expect_identical(.Random.seed, after)
  # migration_prior beyond its first entry changes nothing
  set.seed(99)
  c <- run_quietly(worked_table, migration_prior = c(1, 50), samples = 3L, burnin = 2L, thin = 4L)
  expect_identical(unclass(a)[1:3], unclass(c)[1:3])

  set.seed(5)
  draws <- stats::rgamma(4, 1)
  mutation_coef <- r_gamma_matrix(2, c(1, 1))
  recombination_coef <- r_gamma_matrix(2, c(1, 1))
  migration <- r_normalise_rows(matrix(draws, 2, byrow = TRUE))
  mutation <- r_normalise_rows(r_matrix_product(diag(2), mutation_coef))
  recombination <- r_normalise_rows(r_matrix_product(diag(2), recombination_coef))
  set.seed(5)
  r <- run_quietly(worked_table, samples = 0L, burnin = 0L, thin = 1L)
  loglik <- quietly(probe()$probe_source(worked_table, migration, mutation, recombination))$total
  expect_identical(r$evolution[1, ], r_trace_row(0, migration, mutation, recombination, loglik))
})

test_that("one source group proposes the unchanged state under a swap", {
  table <- isolate_table(c(1, 1, 1), c(2, 2, 1), c(2, 2, 1), c(3, 1, 0))
  set.seed(8)
  r <- run_quietly(table, samples = 2L, burnin = 20L, thin = 2L)
  expect_identical(dim(r$evolution), c(3L, 5L))
  expect_identical(r$accept[1, 2], 0)
  set.seed(8)
  expect_identical(replay_sampler(table, 1, c(1, 1), c(1, 1), diag(1, 1), diag(1, 1), 2L, 20L, 2L)$evolution,
                   r$evolution)
})

test_that("multinom and sample draw from R's generator in a fixed order", {
  p <- probe()
  set.seed(1)
  u <- stats::runif(200)
  set.seed(1)
  picks <- vapply(1:200, function(k) p$probe_multinom(c(0.25, 0.75)), 0L)
  expect_identical(picks, ifelse(u <= 0.25, 0L, 1L))
  expect_true(all(vapply(1:20, function(k) p$probe_multinom(c(0, 1)), 0L) == 1L))
  expect_error(p$probe_multinom(numeric(0)), "Problem in multinom")
  expect_error(while (TRUE) p$probe_multinom(0.5), "Problem in multinom")
  expect_identical(c(p$probe_sample(1L), p$probe_sample(0L)), c(0L, 0L))
  set.seed(2)
  u <- stats::runif(1)
  set.seed(2)
  expect_identical(p$probe_sample(7L), as.integer(trunc(7 * u)))
})

test_that("trace rows are laid out by the operands' shapes", {
  p <- probe()
  evolution <- matrix(0, 3, 10)
  migration <- rbind(c(0.1, 0.9), c(0.4, 0.6))
  mutation <- rbind(c(0.2, 0.8), c(0.3, 0.7))
  recombination <- rbind(c(0.5, 0.5), c(0.6, 0.4))
  out <- p$probe_append_traces(12L, migration, mutation, recombination, -Inf, evolution, 1L)
  expect_identical(out[2, ], c(12, 0.1, 0.9, 0.4, 0.6, 0.2, 0.3, 0.5, 0.6, -Inf))
  expect_identical(out[-2, ], evolution[-2, ])
  expect_identical(p$probe_append_traces(1L, migration, mutation, recombination, 0, evolution, 3L),
                   evolution)
  expect_error(p$probe_append_traces(1L, migration, mutation, recombination, 0, evolution, -1L),
               "Row index is out of bounds: [index=-1; row extent=3].", fixed = TRUE)
  expect_error(p$probe_append_traces(1L, migration, mutation, recombination, 0, matrix(0, 3, 9), 0L),
               "a row needs 10")
  one <- p$probe_append_traces(4L, matrix(1), matrix(c(0.1, 0.9), 1), matrix(c(0.2, 0.8), 1), NaN,
                               matrix(0, 1, 5), 0L)
  expect_identical(one, matrix(c(4, 1, 0.1, 0.2, NaN), 1))
})
