worked_humans <- rbind(c(1, 2), c(2, 1))
worked_lik <- list(c(1.0, -2.0), rbind(c(0.5, 0.25), c(0.1, 0.3)))

test_that("the worked example gives the mixture log-likelihood", {
  expected <- (0 + (1 + log(0.4375)) * 2) + (-2 + log(0.15)) * 1
  value <- call_log_lik(worked_humans, worked_lik, log(3))
  expect_type(value, "double")
  expect_length(value, 1)
  expect_null(attributes(value))
  expect_equal(value, expected, tolerance = 1e-14)
  expect_equal(value, -3.550477, tolerance = 1e-6)
})

test_that("probabilities are summed in index order, to the last bit", {
  log_odds <- c(0.3, -1.7, 2.2)
  e <- c(exp(log_odds), 1)
  total <- 0
  for (x in e) total <- total + x
  q <- 1 / total
  pi <- e * q
  lik_table <- matrix(c(0.2, 0.7, 0.1, 0.9, 0.3, 0.5, 0.6, 0.4), nrow = 2)
  humans <- cbind(c(2, 1, 2), c(3, 1.5, 0))
  offset <- c(-10.25, 3.5)
  ll <- 0
  for (i in 1:3) {
    t <- humans[i, 1]
    m <- 0
    for (j in 1:4) m <- m + pi[j] * lik_table[t, j]
    ll <- ll + (offset[t] + log(m)) * humans[i, 2]
  }
  expect_identical(call_log_lik(humans, list(offset, lik_table), log_odds), ll)
})

test_that("edge cases of the mixture give the documented values", {
  one_row <- list(0, matrix(c(0.5, 0.5), 1))
  cases <- list(
    list(humans = matrix(numeric(0), 0, 2), log_odds = 1, expected = 0),
    list(humans = cbind(1, 2), log_odds = numeric(0), expected = 2 * log(0.5)),
    list(humans = cbind(1, 0), log_odds = 0, expected = 0),
    list(humans = cbind(1.5, 1), log_odds = 0, expected = log(0.5)),
    list(humans = cbind(0.5, 1, 99), log_odds = 0, expected = log(0.5))
  )
  for (case in cases) {
    expect_identical(call_log_lik(case$humans, one_row, case$log_odds),
                     case$expected)
  }
  zero_row <- list(0, matrix(c(0, 0), 1))
  expect_identical(call_log_lik(cbind(1, 1), zero_row, 0), -Inf)
  expect_identical(call_log_lik(cbind(1, 0), zero_row, 0), NaN)
  expect_true(is.nan(call_log_lik(cbind(1, 1), one_row, 800)))
  # A fractional row number is truncated after subtracting one.
  two_rows <- list(c(0, 0), rbind(c(0.5, 0.5), c(0.1, 0.1)))
  expect_identical(call_log_lik(cbind(2.9, 1), two_rows, 0), log(0.1))
})

test_that("integer, logical and data-frame inputs are coerced", {
  expect_equal(call_log_lik(matrix(c(1L, 2L, 2L, 1L), 2), worked_lik, log(3)),
               call_log_lik(worked_humans, worked_lik, log(3)))
  lik_int <- list(c(0L, 0L), matrix(c(1L, 1L, 0L, 1L), 2))
  expect_identical(call_log_lik(cbind(1:2, 1), lik_int, 0L), log(0.5) + log(1))
  expect_identical(call_log_lik(cbind(1, TRUE), list(FALSE, matrix(TRUE)), logical(0)), 0)
  frame <- data.frame(offset = c(1.0, -2.0))
  frame$table <- rbind(c(0.5, 0.25), c(0.1, 0.3))
  expect_identical(call_log_lik(worked_humans, frame, log(3)),
                   call_log_lik(worked_humans, worked_lik, log(3)))
  # A numeric vector as lik becomes a list of length-1 vectors, whose second
  # element is then no matrix.
  err <- condition_of(call_log_lik(worked_humans, c(1, 2, 3), 0))
  expect_s3_class(err, "Rcpp::not_a_matrix")
})

test_that("conversion failures raise C++ conditions in argument order", {
  cases <- list(
    list(args = list(matrix("a"), worked_lik, 0),
         class = "Rcpp::not_compatible",
         message = "Not compatible with requested type: [type=character; target=double]."),
    list(args = list(c(1, 2), worked_lik, 0),
         class = "Rcpp::not_a_matrix", message = "Not a matrix."),
    list(args = list("a", worked_lik, "b"),
         class = "Rcpp::not_compatible",
         message = "Not compatible with requested type: [type=character; target=double]."),
    list(args = list(matrix("a"), quote(x), list(1)),
         class = "Rcpp::not_compatible",
         message = "Not compatible with requested type: [type=list; target=double]."),
    list(args = list(matrix("a"), new.env(), 0),
         class = "Rcpp::not_compatible",
         message = "Not compatible with requested type: [type=character; target=double]."),
    # a symbol is converted by as.list(), not evaluated
    list(args = list(matrix(1), quote(x), 0),
         class = "Rcpp::not_compatible",
         message = "Not compatible with requested type: [type=symbol; target=double]."),
    list(args = list(matrix(1), getClass("numeric"), 0),
         class = "Rcpp::not_compatible",
         message = "Could not convert using R function: as.list."),
    list(args = list(worked_humans, list(1, "a"), 0),
         class = "Rcpp::not_compatible",
         message = "Not compatible with requested type: [type=character; target=double]."),
    list(args = list(worked_humans, list(1, c(1, 2)), 0),
         class = "Rcpp::not_a_matrix", message = "Not a matrix.")
  )
  for (case in cases) {
    err <- condition_of(do.call(call_log_lik, case$args, quote = TRUE))
    expect_identical(conditionMessage(err), case$message)
    expect_identical(class(err), c(case$class, "C++Error", "error", "condition"))
    expect_named(unclass(err), c("message", "call", "cppstack"))
  }
  # log_odds is converted first, so its type is the one named.
  err <- condition_of(call_log_lik("a", worked_lik, list(1)))
  expect_match(conditionMessage(err), "type=list", fixed = TRUE)
})

test_that("reads past the end warn and stand in as NA", {
  oob <- function(index, size) {
    sprintf("subscript out of bounds (index %d >= vector size %d)", index, size)
  }
  cases <- list(
    # humans with one column: the case count is read past the end
    list(humans = matrix(1, 1, 1), lik = worked_lik, warnings = oob(1, 1)),
    # a row number past the table: only flat indices are tested, so row 3 of
    # a 2 x 2 table reads (1, 2) and then runs past the end, as does the offset
    list(humans = cbind(3, 1), lik = worked_lik, warnings = c(oob(4, 4), oob(2, 2))),
    # fewer columns in the table than sources
    list(humans = cbind(1, 1), lik = list(0, matrix(0.5)), warnings = oob(1, 1)),
    # log offsets shorter than the table
    list(humans = cbind(2, 1), lik = list(0, matrix(0.5, 2, 2)), warnings = oob(1, 1))
  )
  for (case in cases) {
    result <- with_warnings(call_log_lik(case$humans, case$lik, 0))
    expect_identical(result$warnings, case$warnings)
    expect_identical(result$value, NA_real_)
  }
})

test_that("short lik and unusable row numbers are clear errors", {
  expect_warning(
    expect_error(call_log_lik(worked_humans, list(), 0), "lik must be a list of two"),
    "index 0 >= vector size 0", fixed = TRUE)
  expect_warning(
    expect_error(call_log_lik(worked_humans, list(0), 0), "not 1"),
    "index 1 >= vector size 1", fixed = TRUE)
  for (bad in c(NA, 0, -1, -0.5, Inf, -Inf, NaN, 2^60)) {
    humans <- rbind(c(1, 1), c(bad, 1))
    expect_error(call_log_lik(humans, worked_lik, 0),
                 "humans: the likelihood row number in column 1 .*\\(row 2\\)")
  }
  # Inputs are left untouched after a failure.
  humans <- worked_humans
  suppressWarnings(try(call_log_lik(humans, list(), 0), silent = TRUE))
  expect_identical(humans, rbind(c(1, 2), c(2, 1)))
})

test_that("a call leaves R's random-number state as it found it", {
  set.seed(42)
  before <- .Random.seed
  call_log_lik(worked_humans, worked_lik, log(3))
  expect_identical(.Random.seed, before)
  try(call_log_lik(matrix("a"), worked_lik, 0), silent = TRUE)
  expect_identical(.Random.seed, before)
  expect_identical(call_log_lik(worked_humans, worked_lik, log(3)),
                   call_log_lik(worked_humans, worked_lik, log(3)))
})

test_that("options(warn = 2) turns the bounds warning into an R error", {
  old <- options(warn = 2)
  on.exit(options(old))
  expect_error(call_log_lik(cbind(3, 1), worked_lik, 0), "subscript out of bounds")
  expect_equal(call_log_lik(worked_humans, worked_lik, log(3)), -3.550477,
               tolerance = 1e-6)
})
