# The registered routines give, value for value, console line for console
# line, what the build before the native core was reshaped gave, and leave
# R's generator in the same state.
test_that("each routine replays its stored seeded results", {
  stored <- readRDS(test_path("fixtures", "native-replay.rds"))
  runs <- native_replay_runs()
  expect_identical(names(runs), names(stored))
  for (name in names(stored)) {
    expect_identical(runs[[name]], stored[[name]], label = name)
  }
})

test_that("a chain stepped move by move is the chain routine's chain", {
  p <- probe()
  table <- unname(island_isolates(fit_fixture_data(), "host", "Human", c("a", "b", "c"))$table)
  for (evaluator in c("fast", "fast-no-early-rejection", "straightforward")) {
    set.seed(3)
    stepped <- quietly(p$probe_stepped_chain(table, diag(1, 3), 40L, evaluator))
    after_stepped <- .Random.seed
    set.seed(3)
    # no sample recorded: all (0 + 1) x 40 iterations are proposals
    run <- quietly(.Call("_tarnwick_island_chain", table, 1, c(1, 1), c(1, 1), diag(1, 3),
                         diag(1, 3), 0L, 1L, 40L, NULL, 1L, evaluator, PACKAGE = "tarnwick"))
    expect_identical(stepped$state, run$state, label = evaluator)
    expect_identical(stepped$accept, run$accept, label = evaluator)
    expect_identical(after_stepped, .Random.seed, label = evaluator)
    expect_identical(sum(run$accept), 40)
  }
})
