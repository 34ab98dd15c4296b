# How a fit runs its chains: in blocks that continue each chain exactly,
# extended until a target is met, with warnings when the numbers are not to
# be trusted.

test_that("a fixed run is the chain of one native run from each chain's stream", {
  fit <- fit_fixture(chains = 2, samples = 7, burnin = 3, thin = 4, seed = 21, sampler = "fixed")
  # The chains start from the streams future.apply gives a call with this seed.
  withr::local_seed(1)
  streams <- future.apply::future_lapply(1:2, function(i) get(".Random.seed", globalenv()),
                                         future.seed = 21L)
  expect_identical(lapply(fit$chains, `[[`, "seed"), streams)
  for (chain in fit$chains) {
    assign(".Random.seed", chain$seed, envir = globalenv())
    native <- quietly(tarnwick:::native_island(unname(fit$isolates$table),
                            1, c(1, 1), c(1, 1), diag(1, 3), diag(1, 3),
                            7L, 3L, 4L))
    expect_identical(unname(chain$evolution), native$evolution)
    expect_identical(unname(chain$accept), native$accept)
    expect_identical(lapply(seq_len(7), function(k) unname(chain$hum_lik[fit$case_profile, , k])),
                     unname(native$hum_lik))
  }
  expect_identical(fit$convergence$reason, "samples")
  expect_identical(fit$convergence$iterations, (3L + 7L) * 4L)
})

test_that("a target extends the chains, keeping a bounded number of evenly spaced draws", {
  cases <- list(
    list(target = fit_target(rhat = 1.3, ess = 10, max_iterations = 1e5, max_draws = 24),
         reason = "converged"),
    list(target = fit_target(rhat = 1, ess = 1e6, max_iterations = 300, max_draws = 12),
         reason = "max_iterations"),
    # Any round of the chains takes longer than this budget.
    list(target = fit_target(rhat = 1, ess = 1e6, max_seconds = 1e-9, max_draws = 12),
         reason = "max_seconds")
  )
  thins <- integer(0)
  for (case in cases) {
    fit <- unconverged_ok(fit_fixture(chains = 2, samples = 8, target = case$target))
    thins <- c(thins, fit$settings$thin)
    expect_identical(fit$convergence$reason, case$reason)
    expect_identical(fit$convergence$reached, case$reason == "converged")
    thin <- fit$settings$thin
    iterations <- fit$chains[[1]]$state$iteration
    expect_lte(iterations, case$target$max_iterations)
    for (chain in fit$chains) {
      draws <- dim(chain$hum_lik)[3]
      expect_identical(fit$settings$samples, draws)
      expect_lte(draws, case$target$max_draws)
      expect_identical(nrow(chain$evolution), draws + 1L)
      # Evenly spaced at the current thin, the last one where the chain ended.
      recorded <- chain$evolution[-1, "iteration"]
      expect_true(all(diff(recorded) == thin))
      expect_identical(recorded[draws], as.numeric(iterations))
    }
    expect_true(thin %% 3L == 0L && bitwAnd(thin %/% 3L, thin %/% 3L - 1L) == 0L)
  }
  # Some of them kept draws at a thin doubled.
  expect_gt(max(thins), 3L)
})

test_that("the default threads share the cores among the chains that run at once", {
  old_plan <- future::plan()
  on.exit(future::plan(old_plan), add = TRUE)
  cores <- parallelly::availableCores()
  future::plan(future::sequential)
  expect_identical(tarnwick:::chain_threads(NULL, 4), as.integer(max(1, min(256, cores))))
  future::plan(future::multisession, workers = 2)
  expect_identical(tarnwick:::chain_threads(NULL, 4), as.integer(max(1, cores %/% 2)))
  expect_identical(tarnwick:::chain_threads(NULL, 1), as.integer(max(1, min(256, cores))))
  expect_identical(tarnwick:::chain_threads(3, 4), 3L)
})

test_that("a starting state that is not finite is refused, naming its cause", {
  fit <- fit_fixture(chains = 2)
  broken <- function(column, value) {
    chains <- fit$chains
    chains[[2]]$evolution[1, column] <- value
    chains
  }
  cases <- list(
    list(broken("migration[Water<-Cattle]", NaN), "prior shape `migration`.*0/0"),
    list(broken("mutation[Cattle]", NaN), "`mutation` prior shapes and design"),
    list(broken("recombination[Water]", Inf), "`recombination` prior shapes and design"),
    list(broken("loglik", -Inf), "log-likelihood of -Inf")
  )
  for (case in cases) {
    expect_error(tarnwick:::check_start(case[[1]], fit$sources), case[[2]])
  }
  expect_silent(tarnwick:::check_start(fit$chains, fit$sources))
})

test_that("verbose prints a line per block of every chain", {
  out <- capture.output(fit <- fit_fixture(chains = 2, samples = 4, burnin = 2, verbose = TRUE))
  blocks <- grep("^Chain [12]: iterations [0-9]+ to [0-9]+ \\([0-9]+ draws kept\\)", out,
                 value = TRUE)
  expect_gt(length(blocks), 4L)
  expect_true(any(grepl("^Chain 2: iterations [0-9]+ to 18 \\(4 draws kept\\)", blocks)))
})

test_that("an interrupt ends a fit cleanly and leaves the session's random numbers alone", {
  skip_on_os("windows")
  set.seed(6)
  before <- .Random.seed
  system(sprintf("(sleep 1; kill -INT %d)", Sys.getpid()), wait = FALSE)
  outcome <- tryCatch(fit_fixture(chains = 1, samples = 1, burnin = 0, thin = 1e9),
                      interrupt = function(i) "interrupted")
  expect_identical(outcome, "interrupted")
  expect_identical(.Random.seed, before)
  expect_identical(fit_results(fit_fixture(chains = 1))$chains,
                   fit_results(fit_fixture(chains = 1))$chains)
})

test_that("console lines are kept, and printed only when asked", {
  expect_silent(fit_fixture(chains = 1))
  expect_output(fit_fixture(chains = 2, verbose = TRUE),
                "Chain 1:\nMaximum ST is 11 total isolates is 17.*Chain 2:")
})

test_that("progress is reported block by block within the chains, with the time left", {
  old <- options(progressr.enable = TRUE)
  on.exit(options(old), add = TRUE)
  amounts <- numeric(0)
  messages <- character(0)
  withCallingHandlers(
    fit_fixture(chains = 3, samples = 8, burnin = 4, thin = 3),
    progression = function(p) {
      if (identical(p$type, "update")) {
        amounts <<- c(amounts, p$amount)
        messages <<- c(messages, p$message)
      }
    }
  )
  # The start, then the burn-in and the draws in blocks; every iteration
  # of every chain is counted once.
  expect_gt(length(amounts), 3L)
  expect_identical(sum(amounts), 3 * (4 + 8) * 3)
  expect_match(messages[length(messages) - 1L], "iteration [0-9]+ of 36, about .* left")
})

test_that("a run is checked when it is made and whenever it changes", {
  fit <- fit_fixture(chains = 2, samples = 4)
  inputs <- tarnwick:::chain_inputs(fit$isolates, fit$settings$priors,
                                    fit$settings[c("mutation", "recombination")],
                                    fit$case_profile)
  make <- function(chains = fit$chains, thin = fit$settings$thin, phase = "continuing") {
    tarnwick:::new_run(chains, inputs, fit$sources, thin, 1L, FALSE, phase)
  }
  run <- make()
  expect_s3_class(run, "tarnwick_run")
  expect_identical(tarnwick:::run_iterations(run), fit$chains[[1]]$state$iteration)
  expect_identical(tarnwick:::revise_run(run, phase = "later")$phase, "later")
  behind <- fit$chains
  behind[[2]]$state$iteration <- behind[[2]]$state$iteration - 1L
  unlabelled <- fit$chains
  colnames(unlabelled[[1]]$evolution) <- NULL
  half_fresh <- list(fit$chains[[1]], list(random = fit$chains[[2]]$random))
  cases <- list(
    list(run = quote(make(chains = list())), message = "it has no chains"),
    list(run = quote(make(thin = 1L)), message = "thin is not a whole number of at least 2"),
    list(run = quote(make(thin = 3)), message = "thin is not a whole number"),
    list(run = quote(make(phase = NULL)), message = "no phase to report"),
    list(run = quote(make(chains = half_fresh)), message = "some chains have started and some not"),
    list(run = quote(tarnwick:::revise_run(run, chains = behind)),
         message = "its chains stand at different iterations"),
    list(run = quote(tarnwick:::revise_run(run, chains = unlabelled)),
         message = "not labelled with its sources")
  )
  for (case in cases) {
    expect_error(eval(case$run), case$message, fixed = TRUE, label = case$message)
  }
  expect_error(tarnwick:::revise_run(run, began = 0), "names(changes)", fixed = TRUE)
  fresh <- make(chains = lapply(fit$chains, function(chain) list(random = chain$random)))
  expect_null(tarnwick:::run_iterations(fresh))
})
