# The convergence target that fits and updates run to.

test_that("fit targets are checked", {
  expect_error(fit_target(rhat = 0.9), "`rhat` must be at least 1")
  expect_error(fit_target(ess = -1), "`ess` must be a single positive number")
  expect_error(fit_target(max_draws = 11), "`max_draws` must be even")
  expect_output(print(fit_target()), "R-hat <= 1.01 .* ESS >= 400")
})

test_that("a target prints its budgets, leaving out the unlimited ones", {
  expect_output(print(fit_target()), "iterations per chain is spent")
  expect_output(print(fit_target()), "^Run until every R-hat <= 1.01")
  out <- capture.output(print(fit_target(max_seconds = 600)))
  expect_match(paste(out, collapse = "\n"), "or 600 seconds or 1e\\+06 iterations per chain are spent")
  expect_false(any(grepl("Inf", capture.output(print(fit_target())))))
})

test_that("an extension adds the iterations the diagnostics' growth predicts, with a margin, at most doubling", {
  target <- fit_target(rhat = 1.01, ess = 400)
  status <- function(bulk, tail = bulk, rhat = 1.005) {
    list(ess_bulk = bulk, ess_tail = tail, rhat = rhat)
  }
  cases <- list(
    # 300 of 400 effective draws in 10,000 iterations: 13,333 in all, and
    # the margin.
    list(status(300), 10000, 4666.6666667),
    # the smaller of bulk and tail rules
    list(status(800, 300), 10000, 4666.6666667),
    # ESS met, R-hat 1.015 of 1.01: one and a half times the iterations
    list(status(1000, rhat = 1.015), 10000, 6500),
    # the larger need of the two rules
    list(status(300, rhat = 1.015), 10000, 6500),
    # a need of more than twice what is kept: the kept iterations again
    list(status(200), 10000, 10000),
    list(status(1000, rhat = 1.03), 10000, 10000),
    # both met but for the noise: the margin
    list(status(395, rhat = 1.009), 10000, 1139.2405063),
    # a diagnostic not yet computed: half more, at least the first block
    list(status(NA), 10000, 5000),
    list(status(500, NA), 10000, 5000),
    list(status(500, rhat = NA), 1000, 777)
  )
  for (case in cases) {
    expect_equal(tarnwick:::needed_iterations(case[[1]], target, case[[2]], 777),
                 case[[3]], label = format(case[[3]]))
  }
})

test_that("one extension may thin the kept draws more than once to stay within the cap", {
  fit <- unconverged_ok(fit_fixture(chains = 2, samples = 8, sampler = "fixed",
                                    target = fit_target(rhat = 1, ess = 1e6,
                                                        max_iterations = 3000,
                                                        max_draws = 12)))
  expect_identical(fit$convergence$reason, "max_iterations")
  # the draws, at the thin of 3 doubled at least three times, span the
  # budget evenly
  expect_gte(fit$settings$thin, 24L)
  recorded <- fit$chains[[1]]$evolution[-1, "iteration"]
  expect_lte(length(recorded), 12L)
  expect_true(all(diff(recorded) == fit$settings$thin))
  expect_lte(fit$chains[[1]]$state$iteration, 3000)
})
