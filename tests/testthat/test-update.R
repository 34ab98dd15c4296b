# update(): a fit continued from the state its chains ended in. That it
# continues them exactly, on any plan and thread count, is checked with the
# other invariances in test-threads.R.

test_that("update() refuses arguments it cannot use and fits it cannot continue", {
  fit <- fit_fixture()
  expect_error(update(fit, samples = 0), "`samples` must be at least 1")
  expect_error(update(fit, samples = 2, thin = 4), "other arguments are not used")
  expect_error(update(fit, samples = 2, target = 1.01), "`target` must be NULL or come from fit_target")
  fit$chains[[1]]$state <- NULL
  expect_error(update(fit, samples = 2), "does not keep the state its chains ended in")
})

test_that("update() with a target extends the chains and keeps that target", {
  fit <- fit_fixture(samples = 4)
  target <- fit_target(max_iterations = fit$convergence$iterations + 30, max_draws = 6)
  longer <- unconverged_ok(update(fit, target = target, threads = 1))
  expect_identical(longer$settings$target, target)
  expect_true(longer$convergence$reason %in% c("converged", "max_iterations"))
  expect_gt(longer$convergence$iterations, fit$convergence$iterations)
  expect_lte(longer$settings$samples, 6L)
  expect_identical(longer$chains[[1]]$evolution[1, ], fit$chains[[1]]$evolution[1, ])
})
