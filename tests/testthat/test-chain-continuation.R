# The chain routine of the R layer: a chain run in pieces, each continuing
# from the state and random-number stream the last one ended in, is the
# chain run whole.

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
