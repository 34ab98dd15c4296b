test_that("arguments are converted from the last to the first", {
  cases <- list(
    list(args = list(isolates = matrix("1", 2, 4)), class = "Rcpp::not_compatible",
         message = "Not compatible with requested type: [type=character; target=integer]."),
    list(args = list(isolates = 1:8), class = "Rcpp::not_a_matrix", message = "Not a matrix."),
    list(args = list(samples = 1:2), class = "Rcpp::not_compatible",
         message = "Expecting a single value: [extent=2]."),
    list(args = list(samples = 1:2, thin = 1:3), class = "Rcpp::not_compatible",
         message = "Expecting a single value: [extent=3]."),
    list(args = list(isolates = matrix("1", 2, 4), mutation_design = "x"), class = "Rcpp::not_compatible",
         message = "Not compatible with requested type: [type=character; target=double]."),
    list(args = list(mutation_prior = list(1, 2), recombination_design = 1:4),
         class = "Rcpp::not_a_matrix", message = "Not a matrix.")
  )
  for (case in cases) {
    args <- utils::modifyList(list(isolates = worked_table), case$args)
    output <- utils::capture.output(err <- condition_of(do.call(call_island, args)))
    expect_identical(output, character(0))
    expect_identical(class(err), c(case$class, "C++Error", "error", "condition"))
    expect_identical(conditionMessage(err), case$message)
  }
})

test_that("a double isolate table is truncated toward zero", {
  as_double <- worked_table + 0.75
  as_double[, ncol(as_double)] <- worked_table[, ncol(worked_table)] + 0.5
  set.seed(4)
  a <- quietly(call_island(as_double, samples = 2L))
  set.seed(4)
  b <- quietly(call_island(worked_table, samples = 2L))
  expect_identical(a, b)
})

test_that("bad sampler arguments are refused before any draw", {
  cases <- list(
    list(args = list(migration_prior = 0), message = "migration_prior must be a positive, finite Gamma shape"),
    list(args = list(migration_prior = NaN), message = "migration_prior must be a positive, finite Gamma shape, not NaN"),
    list(args = list(mutation_prior = 1), message = "mutation_prior must hold two Gamma shapes, not 1"),
    list(args = list(recombination_prior = c(1, -2)), message = "recombination_prior[2] must be a positive, finite Gamma shape"),
    list(args = list(mutation_prior = c(Inf, 1)), message = "mutation_prior[1] must be a positive, finite Gamma shape"),
    list(args = list(mutation_design = diag(3)), message = "mutation_design must have one row per source group (2), not 3"),
    list(args = list(recombination_design = matrix(0, 2, 0)), message = "recombination_design must have at least one column"),
    list(args = list(samples = -1L), message = "samples must be a non-negative integer, not -1"),
    list(args = list(burnin = NA_integer_), message = "burnin must be a non-negative integer, not NA"),
    list(args = list(thin = -3L), message = "thin must be a non-negative integer, not -3"),
    list(args = list(samples = 1e9L, thin = 3L), message = "(samples + burnin) * thin must stay below 2147483647"),
    list(args = list(samples = .Machine$integer.max, thin = 0L), message = "(samples + burnin) * thin must stay below")
  )
  for (case in cases) {
    set.seed(1)
    before <- .Random.seed
    args <- utils::modifyList(list(isolates = worked_table), case$args)
    err <- condition_of(quietly(do.call(call_island, args)))
    expect_s3_class(err, "Rcpp::exception")
    expect_true(startsWith(conditionMessage(err), case$message), label = conditionMessage(err))
    expect_identical(.Random.seed, before)
  }
  result <- with_warnings(tryCatch(quietly(call_island(worked_table, migration_prior = numeric(0))),
                                   error = function(e) e))
  expect_identical(result$warnings, "subscript out of bounds (index 0 >= vector size 0)")
  expect_match(conditionMessage(result$value), "migration_prior must hold a Gamma shape")
})

test_that("an interrupt stops a long run and leaves the session usable", {
  skip_on_os("windows")
  set.seed(6)
  before <- .Random.seed
  killer <- sprintf("(sleep 1; kill -INT %d)", Sys.getpid())
  system(killer, wait = FALSE)
  started <- Sys.time()
  outcome <- tryCatch(quietly(call_island(worked_table, samples = 1L, burnin = 0L, thin = 1e9L)),
                      interrupt = function(i) "interrupted")
  expect_identical(outcome, "interrupted")
  expect_lt(as.numeric(difftime(Sys.time(), started, units = "secs")), 30)
  # draws made before the interrupt are written back to R's generator
  expect_false(identical(.Random.seed, before))
  # later calls still read and write R's generator state
  set.seed(6)
  expect_named(quietly(call_island(worked_table)), c("hum_lik", "evolution", "accept"))
  expect_false(identical(.Random.seed, before))
  set.seed(6)
  first <- quietly(call_island(worked_table))
  set.seed(6)
  expect_identical(quietly(call_island(worked_table)), first)
})

test_that("an interrupt that arrives during a native call ends that call, not later code", {
  skip_on_os("windows")
  # The interrupt is made pending while R holds interrupts off, and the
  # call is the first place that lets them through.
  reached <- FALSE
  outcome <- tryCatch({
    suspendInterrupts({
      tools::pskill(Sys.getpid(), tools::SIGINT)
      allowInterrupts(call_log_lik(cbind(c(1, 2), c(2, 1)), list(c(0, -1), diag(0.5, 2)), 0.3))
      reached <- TRUE
    })
    Sys.sleep(5)
  }, interrupt = function(i) "interrupted")
  expect_identical(outcome, "interrupted")
  expect_false(reached)
  # Where the caller itself holds interrupts off, the call completes and the
  # interrupt waits for the caller.
  outcome <- tryCatch({
    suspendInterrupts({
      tools::pskill(Sys.getpid(), tools::SIGINT)
      value <- call_log_lik(cbind(c(1, 2), c(2, 1)), list(c(0, -1), diag(0.5, 2)), 0.3)
      reached <- is.numeric(value)
    })
    Sys.sleep(5)
  }, interrupt = function(i) "interrupted")
  expect_identical(outcome, "interrupted")
  expect_true(reached)
})

test_that("a table without source groups is refused before the chain starts", {
  table <- isolate_table(c(1, 1, 0), c(2, 2, 0))
  err <- condition_of(quietly(tarnwick:::native_island(table, 1, c(1, 1), c(1, 1),
                                    matrix(0, 0, 1), matrix(0, 0, 1), 1L, 1L, 2L)))
  expect_s3_class(err, "Rcpp::exception")
  expect_match(conditionMessage(err), "no source group")
})
