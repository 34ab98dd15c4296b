# Seeded results stored by tools/make-fit-replay.R from a known-good build:
# the fits, update(), extension, attributions, per-case results,
# self-attributions and the command-line tool's files must come out
# identical, so that a change of the code's shape is proved to keep them.

replay_stored <- readRDS(test_path("fixtures", "fit-replay.rds"))
replay_now <- replay_results()

test_that("every stored seeded result is reproduced exactly", {
  expect_setequal(names(replay_now), names(replay_stored))
  for (name in names(replay_stored)) {
    expect_identical(replay_now[[name]], replay_stored[[name]], label = name)
  }
})

test_that("the command-line tool's files are reproduced exactly", {
  for (name in names(replay_stored$cli)) {
    expect_identical(replay_now$cli[[name]], replay_stored$cli[[name]],
                     label = paste("cli", name))
  }
})
