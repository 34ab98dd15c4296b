# The option table of the command-line tool: the commands' options and the
# flags that error messages are translated with both come from it.

test_that("every command offers the options of its groups, in the table's order", {
  table <- tarnwick:::cli_option_table()
  for (name in names(tarnwick:::cli_commands)) {
    command <- tarnwick:::cli_commands[[name]]
    flags <- vapply(tarnwick:::cli_options(command$groups),
                    function(option) option@long_flag, character(1))
    wanted <- unlist(lapply(command$groups, function(g) {
      unlist(lapply(Filter(function(row) row$group == g, table), `[[`, "flag"))
    }))
    expect_identical(flags, wanted, label = name)
    expect_false(anyDuplicated(flags) > 0, label = name)
    help <- run_cli(name, "--help")$out
    for (flag in flags) {
      expect_match(help, flag, fixed = TRUE, all = FALSE, label = paste(name, flag))
    }
  }
})

test_that("the flag map of error messages comes from the table's R arguments", {
  flags <- tarnwick:::cli_flags()
  cases <- list(c("data", "the input"), c("loci", "--loci"),
                c("drop_missing", "--drop-missing"), c("groups", "--group"),
                c("seed", "--seed"), c("weights", "--weights"))
  for (case in cases) expect_identical(flags[[case[1]]], case[2], label = case[1])
  expect_false(anyDuplicated(names(flags)) > 0)
  expect_identical(tarnwick:::cli_one_line("`loci` names columns; or use `drop_missing`"),
                   "--loci names columns; or use --drop-missing")
})
