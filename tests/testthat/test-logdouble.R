test_that("sums of log-space numbers match worked cases exactly", {
  p <- probe()
  big <- 0 + exp(0) * 6e63 + exp(0) * 6e63
  cases <- list(
    list(scale = numeric(0), exponent = numeric(0), expected = c(1, -Inf)),
    list(scale = c(1, 1), exponent = c(-Inf, -Inf), expected = c(1, -Inf)),
    list(scale = c(2, 3), exponent = c(0, 0), expected = c(5, 0)),
    list(scale = c(1, 1), exponent = c(800, 0), expected = c(1, 800)),
    list(scale = c(1e60, 1e60), exponent = c(0, 0), expected = c(2e60, 0)),
    list(scale = 1e64, exponent = 0, expected = c(1e64, 0)),
    list(scale = c(6e63, 6e63), exponent = c(0, 0), expected = c(1, log(big))),
    list(scale = c(0, 0), exponent = c(5, 7), expected = c(1, -Inf)),
    # the pivot is the largest exponent, whatever its position
    list(scale = c(3, 2), exponent = c(-2, 1), expected = c(0 + exp(-3) * 3 + exp(0) * 2, 1))
  )
  for (case in cases) {
    expect_identical(p$probe_sum(case$scale, case$exponent), case$expected)
  }
  expect_equal(log(big), log(1.2e64))
})

test_that("multiplication, division and construction renormalise at the band edges", {
  p <- probe()
  x <- p$probe_logdouble(1, 0, 1e-70, 2L, 0)
  expect_identical(x$multiply, c(1, log(1e-70)))
  expect_equal(x$multiply[2], -161.1809565095832, tolerance = 1e-15)
  expect_identical(x$from, c(1, -Inf))
  expect_identical(p$probe_logdouble(1, 0, 1e-64, 2L, 1e65)$multiply, c(1e-64, 0))
  expect_identical(p$probe_logdouble(1, 0, 1e-64, 2L, 1e65)$from, c(1, log(1e65)))
  expect_identical(p$probe_logdouble(3, 10, 1, 2L, -1)$divide, c(1.5, 10))
  expect_identical(p$probe_logdouble(3, 10, 1, 2L, -1)$from, c(1, NaN))
  # zero stays zero under finite positive factors
  expect_identical(p$probe_logdouble(1, -Inf, 5, 2L, 1)$multiply, c(5, -Inf))
  expect_identical(p$probe_logdouble(2, 3, 1, 1L, 1)$log, 3 + log(2))
})
