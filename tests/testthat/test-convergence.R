# The convergence rule and the warning of a fit that breaks it.

test_that("short chains warn, naming R-hat or ESS and the parameter", {
  fit <- fit_fixture(chains = 2, samples = 8)
  calls <- list(
    fit = quote(fit_island(fit_fixture_data(), source = "host", human = "Human",
                           loci = c("a", "b", "c"), chains = 2, samples = 8,
                           burnin = 2, thin = 3, seed = 1, target = NULL)),
    update = quote(update(fit, samples = 2)),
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

test_that("print() and summary() say that a fit has not converged instead of warning again", {
  fit <- fit_fixture(chains = 2, samples = 8)
  for (shown in list(print = quote(print(fit)), summary = quote(print(summary(fit))))) {
    expect_no_warning(out <- utils::capture.output(eval(shown)))
    expect_true(any(grepl("^Not converged: (R-hat|bulk ESS|tail ESS) of (migration|mutation|recombination)\\[",
                          out)), label = deparse(shown))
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
