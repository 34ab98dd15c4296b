# The convergence target that fits and updates run to.

test_that("fit targets are checked", {
  expect_error(fit_target(rhat = 0.9), "`rhat` must be at least 1")
  expect_error(fit_target(ess = -1), "`ess` must be a single positive number")
  expect_error(fit_target(max_draws = 11), "`max_draws` must be even")
  expect_output(print(fit_target()), "R-hat <= 1.01 .* ESS >= 400")
})
