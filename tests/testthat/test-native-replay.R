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
