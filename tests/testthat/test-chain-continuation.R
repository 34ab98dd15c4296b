# The chain routine of the R layer: a chain run in pieces, each continuing
# from the state and random-number stream the last one ended in, is the
# chain run whole.


continuation_table <- function() {
  unname(island_isolates(fit_fixture_data(), "host", "Human", c("a", "b", "c"))$table)
}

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

test_that("a state to continue from is checked before the chain moves", {
  table <- continuation_table()
  withr::local_seed(1)
  good <- call_chain(table, 1, 0, 2)$state
  bad <- function(...) utils::modifyList(good, list(...))
  cases <- list(
    list(list(1), "migration_raw"),
    list(bad(migration_raw = matrix(1, 2, 2)), "migration_raw must be a 3 x 3"),
    list(bad(mutation_coef = -good$mutation_coef), "mutation_coef must hold positive"),
    list(bad(recombination_coef = "x"), "recombination_coef must be a numeric matrix"),
    list(bad(iteration = -1), "iteration must be a whole number"),
    list(bad(iteration = .Machine$integer.max - 1), "would pass"),
    list("state", "start must be NULL or a list")
  )
  for (case in cases) {
    expect_error(call_chain(table, 1, 0, 2, start = case[[1]]), case[[2]])
  }
  expect_error(call_chain(table, 1, 0, 2, threads = 0L), "threads must be between 1 and 256")
  expect_error(call_chain(table, 1, 0, 2, threads = 257L), "threads must be between 1 and 256")
})
