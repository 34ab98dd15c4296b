test_that("an undamaged fit passes, for attribution and for continuation", {
  fit <- damage_fit()
  expect_identical(tarnwick:::validate_fit(fit), fit)
  expect_identical(tarnwick:::validate_fit(fit, continue = TRUE), fit)
  longer <- unconverged_ok(update(fit, samples = 3))
  expect_identical(tarnwick:::validate_fit(longer, continue = TRUE), longer)
  # A hand-built fit keeps only what attribution reads.
  hand_built <- simulated_fit(c(0.5, 0.5), 10)
  expect_identical(tarnwick:::validate_fit(hand_built), hand_built)
})

test_that("every damage to a fit stops with a message naming it", {
  fit <- damage_fit()
  for (case in fit_damages) {
    damaged <- case$damage(fit)
    continue <- isTRUE(case$continue)
    expect_error(tarnwick:::validate_fit(damaged, "object", continue = TRUE),
                 case$message, label = case$name)
    if (continue) {
      # Attribution does not read the parts a continuation needs.
      expect_identical(tarnwick:::validate_fit(damaged), damaged, label = case$name)
    } else {
      expect_error(tarnwick:::validate_fit(damaged), case$message,
                   label = case$name)
    }
  }
})

test_that("messages name the argument and ask whether the fit was modified", {
  fit <- damage_fit()
  fit$chains <- list()
  expect_error(tarnwick:::validate_fit(fit, "object"),
               "^`object` is inconsistent: it has no chains\\. Was the fit modified after fit_island\\(\\)\\?$")
  expect_error(tarnwick:::validate_fit(list(), "object"),
               "`object` must be a fit of the island model from fit_island\\(\\)")
})

test_that("stored likelihoods are never rebuilt by recycling", {
  store <- array(as.numeric(1:12), c(2, 3, 2), list(NULL, c("A", "B", "C"), NULL))
  joined <- tarnwick:::append_hum_lik(store, store[, , 1, drop = FALSE], c("A", "B", "C"))
  expect_identical(joined[, , 3], store[, , 1])
  expect_identical(dim(joined), c(2L, 3L, 3L))
  expect_error(tarnwick:::append_hum_lik(store, store[, -1, , drop = FALSE], c("A", "B", "C")),
               "cannot be joined for 3 sources")
  expect_error(tarnwick:::checked_array(1:5, c(2, 3)),
               "Cannot make a 2 x 3 array of 5 values")
  expect_error(tarnwick:::store_hum_lik(list(matrix(0, 3, 2)), 1:3, 3L),
               "not 3 cases x 3 sources")
})

test_that("update() and attribute_cases() refuse every damaged fit they would misread", {
  fit <- damage_fit()
  for (case in fit_damages) {
    damaged <- case$damage(fit)
    expect_error(update(damaged, samples = 2), case$message, label = case$name)
    if (!isTRUE(case$continue)) {
      expect_error(attribute_cases(damaged, burnin = 10), case$message,
                   label = case$name)
    }
  }
  # Attribution reads only the likelihoods, so a fit that cannot be
  # continued is still attributed.
  stateless <- fit
  stateless$chains[[2]]$state <- NULL
  expect_s3_class(unconverged_ok(attribute_cases(stateless, burnin = 10, seed = 1)),
                  "tarnwick_attribution")
})

test_that("the command line's attribute refuses a damaged fit file, naming the damage", {
  fit <- damage_fit()
  fit$chains[[2]]$hum_lik <- fit$chains[[2]]$hum_lik[, -2, , drop = FALSE]
  dir <- withr::local_tempdir()
  path <- file.path(dir, "fit.rds")
  saveRDS(fit, path)
  run <- run_cli("attribute", path, "--out", file.path(dir, "out"), "--quiet")
  expect_identical(run$status, 1L)
  expect_match(run$err, "fit.rds\" holds a fit that cannot be used: `fit` is inconsistent: chain 2 does not hold likelihoods of 5 profiles under 3 sources")
})
