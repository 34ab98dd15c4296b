# The adaptive sampler: its steps are tuned during the burn-in only, travel
# in the chain's state so that a chain run in pieces is the chain run whole,
# and are frozen afterwards; fits of it continue exactly and do not depend
# on the thread count.

# A chain of the adaptive sampler that adapts until iteration `until`.
adaptive_chain <- function(table, samples, burnin, thin, start = NULL, until,
                           threads = 1L) {
  quietly(tarnwick:::native_chain(table, 1, c(1, 1), c(1, 1), diag(1, 3), diag(1, 3),
                                  as.integer(samples), as.integer(burnin),
                                  as.integer(thin), start, as.integer(threads), "fast",
                                  list(adapt_until = until)))
}

test_that("an adaptive chain run in pieces across the end of its adaptation is the chain run whole", {
  table <- continuation_table()
  withr::local_seed(4)
  whole <- adaptive_chain(table, 6, 10, 5, until = 50)
  withr::local_seed(4)
  # 30 iterations of burn-in, then 20 more (adaptation ends within the
  # second piece), then the draws.
  first <- adaptive_chain(table, 0, 6, 5, until = 50)
  second <- adaptive_chain(table, 0, 4, 5, start = first$state, until = 50)
  third <- adaptive_chain(table, 6, 0, 5, start = second$state, until = 50)
  expect_identical(third$state, whole$state)
  expect_identical(third$evolution[-1, ], whole$evolution[-1, ])
  expect_identical(first$accept + second$accept + third$accept, whole$accept)
  # 9 raw migration weights and 2 x 3 coefficients of each block.
  expect_length(whole$state$log_step, 21L)
})

test_that("the steps adapt during the burn-in and are frozen after it", {
  table <- continuation_table()
  withr::local_seed(5)
  burnt <- adaptive_chain(table, 0, 40, 5, until = 200)
  later <- adaptive_chain(table, 50, 0, 5, start = burnt$state, until = 200)
  expect_identical(later$state$log_step, burnt$state$log_step)
  expect_identical(later$state$adapted, burnt$state$adapted)
  # Every scale proposal of the burn-in adapted one step.
  expect_identical(sum(burnt$state$adapted), sum(burnt$accept[c(2, 4, 6), ]))
  expect_true(all(burnt$state$log_step != log(0.5)))
  # No swap is ever proposed.
  expect_identical(unname(rowSums(later$accept)[c(1, 3, 5)]), c(0, 0, 0))
  expect_gt(sum(later$accept[2, ]), 0)
})

test_that("a state of the adaptive sampler is checked", {
  table <- continuation_table()
  withr::local_seed(1)
  good <- adaptive_chain(table, 1, 0, 2, until = 0)$state
  cases <- list(
    list(utils::modifyList(good, list(log_step = good$log_step[-1])), "one value per raw parameter"),
    list(utils::modifyList(good, list(adapted = "a")), "adapted must be numeric")
  )
  for (case in cases) {
    expect_error(adaptive_chain(table, 1, 0, 2, start = case[[1]], until = 0), case[[2]])
  }
  expect_error(adaptive_chain(table, 1, 0, 2, until = -1), "adapt_until must be a whole number")
})

test_that("with the likelihood off, the frozen steps are accepted near 0.44", {
  flat_chain <- get("probe_flat_chain", envir = probe())
  table <- continuation_table()
  withr::local_seed(8)
  run <- quietly(flat_chain(table, 0.8, c(1, 3), c(2, 1), diag(1, 3), diag(1, 3),
                            20000L, 400L, 10L, "adaptive"))
  expect_true(all(run$state$log_step != log(0.5)))
  rate <- run$accept[c(2, 4, 6), 1] / rowSums(run$accept[c(2, 4, 6), ])
  expect_true(all(abs(rate - 0.44) < 0.05), label = paste(round(rate, 3), collapse = " "))
})

test_that("update() of an adaptive fit is one longer fit, on any thread count", {
  longer <- fit_fixture(sampler = "adaptive", samples = 10, burnin = 10, thin = 4)
  shorter <- fit_fixture(sampler = "adaptive", samples = 6, burnin = 10, thin = 4,
                         threads = 2)
  continued <- unconverged_ok(update(shorter, samples = 4, target = NULL, threads = 1))
  expect_identical(fit_results(continued), fit_results(longer))
  expect_identical(longer$settings$sampler, list(name = "adaptive", adapt_until = 40L))
  expect_null(fit_fixture(sampler = "fixed")$settings$sampler)
  expect_error(fit_fixture(sampler = "tuned"), "must be \"adaptive\" or \"fixed\"")
})

test_that("summary() of an adaptive fit shows its steps", {
  fit <- fit_fixture(sampler = "adaptive", samples = 10, burnin = 10, thin = 4)
  s <- quiet_summary(fit)
  steps <- attr(s, "sampler")$steps
  expect_identical(dim(steps), c(21L, 2L))
  expect_identical(unname(steps[, 2]), exp(fit$chains[[2]]$state$log_step))
  expect_identical(rownames(steps)[c(1, 10, 16)],
                   c("migration_raw[Water<-Water]", "mutation_coef[1,new]",
                     "recombination_coef[1,new]"))
  out <- utils::capture.output(print(s))
  expect_match(out[2], "steps tuned over the first 40 iterations")
  expect_match(out[3], "migration .* to .*; mutation .*; recombination")
  expect_null(attr(quiet_summary(fit_fixture(sampler = "fixed")), "sampler"))
})
