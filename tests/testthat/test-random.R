# Seeds: a seedless call draws its seed from the session's stream, and a
# seeded one leaves the session's stream as it was.

test_that("without a seed, the fit draws one from R's random number stream", {
  set.seed(5)
  first <- fit_fixture(seed = NULL)
  set.seed(5)
  second <- fit_fixture(seed = NULL)
  expect_identical(first$seed, second$seed)
  expect_identical(fit_results(first), fit_results(second))
  expect_identical(fit_results(fit_fixture(seed = first$seed))$chains,
                   fit_results(first)$chains)
})

test_that("a seeded fit leaves the session's random numbers alone", {
  set.seed(77)
  before <- .Random.seed
  fit <- fit_fixture(seed = 3)
  expect_identical(.Random.seed, before)
  expect_s3_class(fit, "tarnwick_fit")
})

test_that("every function turns its seed into random numbers by one rule", {
  withr::local_seed(5)
  drawn <- tarnwick:::resolve_seed(NULL)
  set.seed(5)
  expect_identical(drawn, sample.int(.Machine$integer.max, 1L))
  expect_identical(tarnwick:::resolve_seed(7), 7L)
  fit <- fit_fixture()
  calls <- list(
    fit = function(seed) fit_fixture(seed = seed),
    attribution = function(seed) unconverged_ok(attribute_cases(fit, seed = seed, burnin = 10)),
    self_attribution = function(seed) self_attribute(separated_isolates(10), seed = seed)
  )
  for (name in names(calls)) {
    expect_error(calls[[name]]("x"), "`seed` must be a single whole number",
                 label = name)
    expect_error(calls[[name]](1.5), "`seed` must be a single whole number",
                 label = name)
  }
  # The shares sampler's stream is R's default generator set from the seed.
  before <- tarnwick:::random_state()
  inside <- tarnwick:::with_seed(3, stats::runif(2))
  set.seed(3, kind = "Mersenne-Twister", normal.kind = "Inversion",
           sample.kind = "Rejection")
  expect_identical(inside, stats::runif(2))
  tarnwick:::restore_random_state(before)
  expect_identical(tarnwick:::random_state(), before)
})

test_that("a chain's own thread draws the numbers R draws from the same stream", {
  p <- probe()
  kinds <- rep(c(0L, 1L, 2L, 1L), length.out = 3000)
  meanlog <- rep(c(0, -3.5, 0, 2), length.out = 3000)
  sdlog <- rep(c(0, 0.5, 0, 3), length.out = 3000)
  # rlnorm's cases that draw nothing or give NaN, among ordinary draws.
  edge <- 4 * (1:6)
  meanlog[edge] <- c(-Inf, Inf, 1, NaN, 1, 1)
  sdlog[edge] <- c(1, 1, 0, 1, -1, Inf)
  in_r <- function(seed) {
    assign(".Random.seed", seed, envir = globalenv())
    draws <- vapply(seq_along(kinds), function(i) {
      switch(kinds[i] + 1L, stats::runif(1), suppressWarnings(stats::rlnorm(1, meanlog[i], sdlog[i])),
             floor(7 * stats::runif(1)))
    }, 0)
    list(draws = draws, seed = get(".Random.seed", envir = globalenv()))
  }
  withr::local_preserve_seed()
  seeds <- withr::with_seed(1, tarnwick:::chain_seeds(11, 3), .rng_normal_kind = "Inversion")
  for (seed in seeds) {
    replica <- p$probe_replica_draws(seed, kinds, meanlog, sdlog)
    expect_true(replica$replays)
    expect_identical(replica[c("draws", "seed")], in_r(seed))
  }
  # Other kinds of normals are drawn from R itself.
  other <- replace(seeds[[1]], 1L, 10507L)
  expect_false(p$probe_replica_draws(other, 0L, 0, 0)$replays)
})
