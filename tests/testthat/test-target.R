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
