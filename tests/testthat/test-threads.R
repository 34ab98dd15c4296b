# Threads and future plans change how the work is done, never a result:
# native runs, chains continued in pieces, fits, update() and
# self-attribution give identical results on any thread count and plan.

test_that("whole runs do not depend on the number of threads", {
  table <- fast_cases$few_loci_threads$table
  ng <- max(table[, ncol(table)])
  run <- function(threads) {
    set.seed(12)
    call_chain(table, samples = 3L, burnin = 2L, thin = 5L, threads = threads, ng = ng,
               mutation_design = matrix(1, ng, 1))
  }
  one <- run(1L)
  expect_identical(run(4L), one)
  # The registered run is the same chain on one thread.
  set.seed(12)
  expect_identical(quietly(call_island(table, samples = 3L, burnin = 2L, thin = 5L,
                                       mutation_design = matrix(1, ng, 1))),
                   one[c("hum_lik", "evolution", "accept")])
})

test_that("a chain continued in pieces is identical to one run, on any thread count", {
  table <- continuation_table()
  withr::local_seed(4)
  set.seed(4)
  whole <- call_chain(table, 10, 3, 4)
  pieces <- list(c(4, 3, 1), c(1, 0, 2), c(5, 0, 2))
  set.seed(4)
  parts <- list()
  start <- NULL
  for (p in pieces) {
    part <- call_chain(table, p[1], p[2], 4, start = start, threads = p[3])
    start <- part$state
    parts[[length(parts) + 1L]] <- part
  }
  expect_identical(whole$evolution,
                   do.call(rbind, c(list(parts[[1]]$evolution),
                                    lapply(parts[-1], function(x) x$evolution[-1, , drop = FALSE]))))
  expect_identical(whole$hum_lik, do.call(c, lapply(parts, `[[`, "hum_lik")))
  expect_identical(whole$accept, Reduce(`+`, lapply(parts, `[[`, "accept")))
  expect_identical(whole$state, start)
  expect_identical(whole$state$iteration, 52L)
  # The fresh chain is the registered run's.
  set.seed(4)
  expect_identical(whole[c("hum_lik", "evolution", "accept")],
                   quietly(call_island(table, samples = 10L, burnin = 3L, thin = 4L)))
})

test_that("a fit is reproducible from its seed, whatever the backend", {
  old_plan <- future::plan()
  on.exit(future::plan(old_plan), add = TRUE)

  future::plan(future::sequential)
  reference <- fit_fixture(chains = 3, seed = 42)
  expect_identical(fit_results(fit_fixture(chains = 3, seed = 42)),
                   fit_results(reference))
  expect_false(identical(fit_fixture(chains = 3, seed = 43)$chains[[1]]$evolution,
                         reference$chains[[1]]$evolution))
  # Threads may change how the work is done, never the result.
  expect_identical(fit_results(fit_fixture(chains = 3, seed = 42, threads = 2))$chains,
                   fit_results(reference)$chains)

  # Workers load the package from the library of this session.
  future::plan(future::multisession, workers = 2)
  parallel <- fit_fixture(chains = 3, seed = 42)
  expect_identical(fit_results(parallel), fit_results(reference))
})

test_that("update() continues the chains exactly, on any plan and thread count", {
  old_plan <- future::plan()
  on.exit(future::plan(old_plan), add = TRUE)
  future::plan(future::sequential)
  whole <- fit_results(fit_fixture(chains = 3, samples = 13, seed = 8, threads = 1))
  plans <- list(sequential = function() future::plan(future::sequential),
                multisession = function() future::plan(future::multisession, workers = 2))
  for (plan in names(plans)) {
    plans[[plan]]()
    for (threads in 1:2) {
      short <- fit_fixture(chains = 3, samples = 5, seed = 8, threads = threads)
      longer <- unconverged_ok(update(short, samples = 6, threads = threads))
      longer <- unconverged_ok(update(longer, samples = 2, threads = threads))
      expect_identical(fit_results(longer), whole, label = paste(plan, threads))
    }
  }
})

test_that("the assessment is identical under every future plan, nested ones included", {
  skip_if_not_installed("future.batchtools")
  data <- separated_isolates(6)
  data$host[c(2, 9, 14)] <- data$host[c(9, 14, 2)]
  assess <- function() {
    check <- self_attribute(data, folds = 3, seed = 4)
    check$call <- NULL
    check
  }
  sequential <- with_plan(future::sequential, assess())
  plans <- list(
    multisession = future::tweak(future::multisession, workers = 2),
    batchtools = future.batchtools::batchtools_local,
    nested = list(future::tweak(future::multisession, workers = 2),
                  future::sequential)
  )
  for (name in names(plans)) {
    expect_identical(with_plan(plans[[name]], assess()), sequential,
                     label = name)
  }
})
