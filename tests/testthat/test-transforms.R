test_that("normalising and multiplying matrices follow the worked example", {
  p <- probe()
  design <- rbind(c(1, 0), c(1, 1))
  coef <- rbind(c(1, 3), c(1, 1))
  out <- p$probe_transforms(c(2, 0, 2), rbind(c(1, 3), c(2, 4)), design, coef)
  expect_identical(out$matrix_product, rbind(c(1, 3), c(2, 4)))
  expect_identical(out$normalise_rows, rbind(c(0.25, 0.75), c(1 / 3, 2 / 3)))
  expect_identical(out$normalise, c(0.5, 0, 0.5))
  expect_null(attributes(out$normalise))
  expect_identical(attributes(out$normalise_rows), list(dim = c(2L, 2L)))
})

test_that("degenerate operands give empty, zero or NaN results", {
  p <- probe()
  out <- p$probe_transforms(numeric(0), matrix(0, 0, 3), matrix(0, 2, 0), matrix(0, 0, 3))
  expect_identical(out$normalise, numeric(0))
  expect_identical(out$normalise_rows, matrix(0, 0, 3))
  expect_identical(out$matrix_product, matrix(0, 2, 3))
  out <- p$probe_transforms(c(0, 0), matrix(0, 2, 0), rbind(c(1, 2)), rbind(1, 1, 99))
  expect_identical(out$normalise, c(NaN, NaN))
  expect_identical(out$normalise_rows, matrix(0, 2, 0))
  expect_identical(out$matrix_product, matrix(3, 1, 1))
  # a right operand with fewer rows than the left has columns is refused
  expect_error(p$probe_transforms(1, matrix(1), rbind(c(1, 2)), matrix(1)), "right operand has 1 rows")
})

test_that("the allele pool mixes the groups' frequencies by migration", {
  p <- probe()
  b <- quietly(p$probe_calc_b(worked_sources, worked_migration))
  expect_equal(b[[1]], list(c(0, 0.85, 0.1, 0.05), c(0, 7 / 12, 5 / 12)), tolerance = 1e-12)
  expect_equal(b[[2]], list(c(0, 0.475, 0.35, 0.175), c(0, 0.375, 0.625)), tolerance = 1e-12)
  m <- quietly(p$probe_island(worked_sources, FALSE))
  f <- m$allele_freq
  expect_identical(b[[2]][[1]][3], f[[2]][[1]][3] * 0.7 + (f[[1]][[1]][3] * 0.3 + 0))
  # no groups, no table
  expect_identical(quietly(p$probe_calc_b(isolate_table(c(1, 1, 0)), matrix(0, 0, 0))), list())
})
