# The convergence target that fits and updates run to.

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
