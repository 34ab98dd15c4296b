# Seeds: a seedless call draws its seed from the session's stream, and a
# seeded one leaves the session's stream as it was.

test_that("without a seed, the fit draws one from R's random number stream", {
  set.seed(5)
  first <- fit_fixture(seed = NULL)
  set.seed(5)
  second <- fit_fixture(seed = NULL)
  expect_identical(first$seed, second$seed)
  expect_identical(fit_results(first), fit_results(second))
  expect_identical(fit_results(fit_fixture(seed = first$seed))$chains,
                   fit_results(first)$chains)
})

test_that("a seeded fit leaves the session's random numbers alone", {
  set.seed(77)
  before <- .Random.seed
  fit <- fit_fixture(seed = 3)
  expect_identical(.Random.seed, before)
  expect_s3_class(fit, "tarnwick_fit")
})
