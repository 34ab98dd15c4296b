# How a fit runs its chains: in blocks that continue each chain exactly,
# extended until a target is met, with warnings when the numbers are not to
# be trusted.

test_that("update() continues the chains exactly, on any plan and thread count", {
  old_plan <- future::plan()
  on.exit(future::plan(old_plan), add = TRUE)
  future::plan(future::sequential)
  whole <- fit_results(fit_fixture(chains = 3, samples = 13, seed = 8, threads = 1))
  plans <- list(sequential = function() future::plan(future::sequential),
                multisession = function() future::plan(future::multisession, workers = 2))
  for (plan in names(plans)) {
    plans[[plan]]()
    for (threads in 1:2) {
      short <- fit_fixture(chains = 3, samples = 5, seed = 8, threads = threads)
      longer <- unconverged_ok(update(short, samples = 6, threads = threads))
      longer <- unconverged_ok(update(longer, samples = 2, threads = threads))
      expect_identical(fit_results(longer), whole, label = paste(plan, threads))
    }
  }
})

test_that("a fixed run is the chain of one native run from each chain's stream", {
  fit <- fit_fixture(chains = 2, samples = 7, burnin = 3, thin = 4, seed = 21)
  # The chains start from the streams future.apply gives a call with this seed.
  withr::local_seed(1)
  streams <- future.apply::future_lapply(1:2, function(i) get(".Random.seed", globalenv()),
                                         future.seed = 21L)
  expect_identical(lapply(fit$chains, `[[`, "seed"), streams)
  for (chain in fit$chains) {
    assign(".Random.seed", chain$seed, envir = globalenv())
    native <- quietly(.Call("_tarnwick_island", unname(fit$isolates$table),
                            1, c(1, 1), c(1, 1), diag(1, 3), diag(1, 3),
                            7L, 3L, 4L, PACKAGE = "tarnwick"))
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

test_that("short chains warn, naming R-hat or ESS and the parameter", {
  fit <- fit_fixture(chains = 2, samples = 8)
  calls <- list(
    fit = quote(fit_island(fit_fixture_data(), source = "host", human = "Human",
                           loci = c("a", "b", "c"), chains = 2, samples = 8,
                           burnin = 2, thin = 3, seed = 1, target = NULL)),
    update = quote(update(fit, samples = 2)),
    print = quote(utils::capture.output(print(fit))),
    summary = quote(summary(fit)),
    attribution = quote(attribute_cases(fit, draws = 2, burnin = 10, seed = 1))
  )
  for (name in names(calls)) {
    w <- tryCatch(suppressMessages(eval(calls[[name]])), warning = function(w) w)
    expect_s3_class(w, "tarnwick_convergence_warning")
    expect_match(conditionMessage(w),
                 "have not converged: (R-hat|bulk ESS|tail ESS) of (migration|mutation|recombination)\\[",
                 label = name)
  }
})

test_that("chains that meet the rule do not warn", {
  fit <- fit_fixture(chains = 4, samples = 8)
  set.seed(3)
  for (k in seq_along(fit$chains)) {
    evolution <- fit$chains[[k]]$evolution
    mixed <- evolution[rep(1, 1001), ]
    mixed[-1, -1] <- stats::runif(1000 * (ncol(mixed) - 1))
    fit$chains[[k]]$evolution <- mixed
  }
  fit$settings$samples <- 1000L
  expect_silent(tarnwick:::warn_unconverged(fit))
  status <- tarnwick:::convergence_status(fit$chains, fit$sources)
  expect_true(status$reached)
  expect_lte(status$rhat, 1.01)
  expect_gte(min(status$ess_bulk, status$ess_tail), 400)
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

test_that("design rows near the limits of doubles are rescaled exactly", {
  reference <- fit_results(fit_fixture(chains = 1, mutation = matrix(1, 3, 2)))$chains
  for (scale in c(2^600, 2^-600)) {
    scaled <- fit_results(fit_fixture(chains = 1, mutation = matrix(scale, 3, 2)))
    expect_identical(scaled$chains, reference)
  }
  huge <- fit_fixture(chains = 1, mutation = matrix(1e308, 3, 2),
                      recombination = matrix(1e-310, 3, 2))
  expect_true(all(is.finite(huge$chains[[1]]$evolution)))
  # Ordinary rows are used as given.
  design <- cbind(c(3, 1, 0.5), c(1, 2, 1e-3))
  expect_identical(unname(fit_fixture(chains = 1, mutation = design)$settings$mutation),
                   design)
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

test_that("fit targets are checked", {
  expect_error(fit_target(rhat = 0.9), "`rhat` must be at least 1")
  expect_error(fit_target(ess = -1), "`ess` must be a single positive number")
  expect_error(fit_target(max_draws = 11), "`max_draws` must be even")
  fit <- fit_fixture()
  expect_error(update(fit, samples = 0), "`samples` must be at least 1")
  expect_error(update(fit, samples = 2, thin = 4), "other arguments are not used")
  expect_error(update(fit, samples = 2, target = 1.01), "`target` must be NULL or come from fit_target")
  fit$chains[[1]]$state <- NULL
  expect_error(update(fit, samples = 2), "does not keep the state its chains ended in")
  expect_output(print(fit_target()), "R-hat <= 1.01 .* ESS >= 400")
})

test_that("console capture gives capture.output()'s lines and always undoes its sink", {
  capture <- tarnwick:::capture_console
  print_some <- function() {
    cat("a\nb\n\n")
    cat("unfinished")
  }
  expect_identical(capture(print_some()), utils::capture.output(print_some()))
  depth <- sink.number()
  expect_error(capture({
    cat("x\n")
    stop("boom")
  }), "boom")
  expect_identical(sink.number(), depth)
  skip_on_os("windows")
  outcome <- tryCatch(capture({
    cat("x\n")
    tools::pskill(Sys.getpid(), tools::SIGINT)
    Sys.sleep(5)
  }), interrupt = function(i) "interrupted")
  expect_identical(outcome, "interrupted")
  expect_identical(sink.number(), depth)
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
