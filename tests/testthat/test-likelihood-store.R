# How a fit keeps the human likelihoods its chains record.

test_that("human likelihoods are kept once per profile, every number the native run's", {
  data <- fit_fixture_data()
  # Human cases 6 to 8 repeat the profiles of cases 2, 2 and 5.
  data <- rbind(data[1:5, ], data[c(2, 2, 5), ], data[-(1:5), ])
  fit <- unconverged_ok(fit_island(data, source = "host", human = "Human",
                                   loci = c("a", "b", "c"), chains = 2, samples = 4,
                                   burnin = 1, thin = 3, seed = 5, target = NULL,
                                   sampler = "fixed"))
  expect_identical(fit$case_profile, c(1:5, 2L, 2L, 5L))
  for (chain in fit$chains) {
    withr::local_seed(1)
    assign(".Random.seed", chain$seed, envir = globalenv())
    native <- quietly(tarnwick:::native_island(unname(fit$isolates$table),
                            1, c(1, 1), c(1, 1), diag(1, 3), diag(1, 3),
                            4L, 1L, 3L))
    expect_identical(dim(chain$hum_lik), c(5L, 3L, 4L))
    for (k in seq_along(native$hum_lik)) {
      expanded <- chain$hum_lik[fit$case_profile, , k]
      expect_identical(unname(expanded), native$hum_lik[[k]])
    }
  }
})
