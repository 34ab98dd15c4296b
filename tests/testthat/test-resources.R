test_that("more threads than cores warn, with a class callers can catch", {
  cores <- parallelly::availableCores()
  w <- condition_of(tarnwick:::warn_threads(cores + 1L))
  expect_s3_class(w, "tarnwick_threads_warning")
  expect_match(conditionMessage(w),
               paste0("^`threads` is ", cores + 1L, ", more than the ", cores,
                      " cores available"))
  expect_silent(tarnwick:::warn_threads(cores))
})

test_that("an attribution past the memory bound stops with its size and the draws that fit", {
  check <- tarnwick:::check_attribution_size
  # 2 chains x 8 draws, 3 sources reported as they are, one level.
  expect_identical(check(16, 5, 3, 3, 1), 16 * 5 * 8 * 7)
  expect_error(check(16, 1e7, 3, 3, 1),
               paste0("^`draws = 10000000` would keep 160,000,000 draws of the shares ",
                      "\\(10,000,000 at each of 16 recorded iterations\\) for 1 level, about 8.34 GiB, ",
                      "more than the 4 GiB a result may take; use at most `draws = 4793490`\\.$"))
  most <- floor(4 * 1024^3 / (16 * 8 * (3 + 2 * 4 + 1)))
  expect_silent(check(16, most, 3, 2, 4))
  expect_error(check(16, most + 1, 3, 2, 4), paste0("for 4 levels.*use at most `draws = ", most, "`"))
})

test_that("targets built by hand are checked as fit_target() checks them", {
  good <- fit_target()
  expect_identical(tarnwick:::check_target(good), good)
  expect_null(tarnwick:::check_target(NULL))
  by_hand <- function(...) structure(utils::modifyList(unclass(good), list(...)),
                                     class = "tarnwick_target")
  cases <- list(
    list(by_hand(max_draws = 0), "`max_draws` must be at least 2, not 0"),
    list(by_hand(max_iterations = -5), "`max_iterations` must be a single positive number"),
    list(by_hand(rhat = NA), "`rhat` must be a single positive number"),
    list(structure(list(rhat = 1.01), class = "tarnwick_target"),
         "it must have exactly the elements `rhat`, `ess`, `max_seconds`, `max_iterations`, `max_draws`"),
    list(list(rhat = 1.01), "`target` must be NULL or come from fit_target\\(\\)")
  )
  for (case in cases) {
    expect_error(tarnwick:::check_target(case[[1]]), case[[2]], label = case[[2]])
  }
})

test_that("threads above the cores warn once, from a fit and from a self-attribution", {
  # One core, as parallelly::availableCores() reads it from the option, so
  # that two threads are more than the cores without crowding the machine.
  withr::local_options(mc.cores = 1L)
  count_threads_warnings <- function(code) {
    n <- 0L
    withCallingHandlers(code, warning = function(w) {
      if (inherits(w, "tarnwick_threads_warning")) n <<- n + 1L
      invokeRestart("muffleWarning")
    })
    n
  }
  expect_identical(count_threads_warnings(fit_fixture(threads = 2L)), 1L)
  expect_identical(count_threads_warnings(
    self_attribute(separated_isolates(6), folds = 2, seed = 1, threads = 2L)), 1L)
  expect_identical(count_threads_warnings(fit_fixture(threads = 1L)), 0L)
})

test_that("attribute_cases() sizes its draws before sampling, and fits refuse hand-built targets", {
  fit <- simulated_fit(c(0.5, 0.5), 10, iterations = 4, chains = 2)
  expect_error(attribute_cases(fit, draws = 2e7),
               "`draws = 20000000` would keep 160,000,000 draws of the shares \\(20,000,000 at each of 8 recorded iterations\\) for 1 level, about 5.96 GiB")
  two_levels <- simulated_fit(rbind(a = c(0.5, 0.5), b = c(0.3, 0.7)), 5,
                              iterations = 4, chains = 2)
  expect_error(attribute_cases(two_levels, covariate = "level", draws = 1e7),
               "for 2 levels, about 4.17 GiB, more than the 4 GiB a result may take")
  target <- unclass(fit_target())
  target$max_draws <- 0
  expect_error(fit_fixture(target = structure(target, class = "tarnwick_target")),
               "`max_draws` must be at least 2, not 0")
  target <- unclass(fit_target())
  target$max_iterations <- -5
  expect_error(update(fit_fixture(), target = structure(target, class = "tarnwick_target")),
               "`max_iterations` must be a single positive number")
})

test_that("a table too large for the native run names the number of types as its cause", {
  table <- cbind(st = c(0L, 1L, 2L, 2L), a = 0L, b = 1L, group = c(0L, 1L, 2L, 2L))
  native <- simpleError(paste0("isolate table: the ST-to-ST allele match table would need ",
                               "5.1 GB; renumber the ids densely (0, 1, 2, ...), as ",
                               "island_isolates() does"))
  expect_identical(tarnwick:::table_size_message(native, table),
                   paste0("isolate table: the ST-to-ST allele match table would need 5.1 GB ",
                          "for the 3 distinct types and 2 loci of the data, whose ids are ",
                          "dense already: the number of types is the cause; fit fewer types ",
                          "(a subset of the isolates)"))
  other <- simpleError("not enough memory: something else")
  expect_identical(tarnwick:::table_size_message(other, table), "not enough memory: something else")
})
