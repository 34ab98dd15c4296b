# The command-line tool: argument handling in this session through
# cli_main(), and end to end through tools/cli-smoke.R, whose files must
# hold the numbers of the R functions called with the same arguments.

# Runs the tool's main function and returns its status with what it wrote
# to the standard output and to the standard error.
run_cli <- function(...) {
  status <- NULL
  err <- utils::capture.output(
    out <- utils::capture.output(status <- tarnwick:::cli_main(c(...))),
    type = "message"
  )
  list(status = status, out = out, err = err)
}

# A small isolate file in a temporary directory.
cli_fixture_file <- function(name = "isolates.csv", data = fit_fixture_data()) {
  path <- file.path(withr::local_tempdir(.local_envir = parent.frame()), name)
  if (grepl("\\.gz$", name)) {
    connection <- gzfile(path, "w")
    on.exit(close(connection))
  } else {
    connection <- path
  }
  utils::write.table(data, connection, sep = if (grepl("\\.tsv", name)) "\t" else ",",
                     row.names = FALSE, quote = FALSE)
  path
}

test_that("every command has help, on the standard output, with status 0", {
  for (command in list("--help", c("fit", "--help"), c("attribute", "-h"),
                       c("self-attribution", "--help"))) {
    run <- run_cli(command)
    expect_identical(run$status, 0L, label = command[1])
    expect_match(run$out[1], "^Usage: tarnwick", label = command[1])
    expect_identical(run$err, character(), label = command[1])
  }
  expect_match(run_cli("fit", "--help")$out, "--loci=LOCI", fixed = TRUE, all = FALSE)
  expect_match(run_cli("attribute", "--help")$out, "--group=NAME=A,B", fixed = TRUE,
               all = FALSE)
  expect_match(run_cli("--version")$out, "^tarnwick [0-9.]+")
  bare <- run_cli()
  expect_identical(bare$status, 1L)
  expect_identical(bare$out, character())
  expect_match(bare$err[1], "^Usage: tarnwick")
})

test_that("bad input gives status 1 and one line on the standard error", {
  csv <- cli_fixture_file()
  fit_args <- c(csv, "--source", "host", "--human", "Human", "--loci", "a,b,c",
                "--chains", "1", "--samples", "2", "--burnin", "1", "--thin", "2",
                "--seed", "1", "--quiet", "--fixed")
  out <- withr::local_tempdir()
  not_a_fit <- file.path(out, "not-a-fit.rds")
  saveRDS(list(1), not_a_fit)
  cases <- list(
    list(c("predict"), "tarnwick: unknown command \"predict\""),
    list(c("fit", "nope.csv", fit_args[-1], "--out", out), "file \"nope.csv\" does not exist"),
    list(c("fit", fit_args), "--out DIR is required"),
    list(c("fit", fit_args, "--out", out, "--max-minutes", "5"),
         "--max-minutes does not go with --fixed"),
    list(c("fit", fit_args[-length(fit_args)], "--out", out, "--max-minutes", "0"),
         "--max-minutes must be a positive number"),
    list(c("fit", fit_args, "--out", out, "--bogus"), "no such option: --bogus"),
    list(c("fit", fit_args, "--out", out, "--chains"), "requires an argument"),
    list(c("fit", fit_args[-(2:3)], "--out", out), "--source is required"),
    list(c("fit", fit_args, "--out", out, "--chains", "two"),
         "--chains must be a whole number, not \"two\""),
    list(c("fit", fit_args, "--out", out, "--chains", "0"), "--chains must be at least 1"),
    list(c("fit", fit_args, "--out", out, "--source", "species"),
         "--source names column \"species\""),
    list(c("fit", fit_args, "--out", out, "--loci", "2-9"), "--loci position 2-9 is outside"),
    list(c("fit", fit_args, "--out", out, "--loci", "a,z"), "--loci names column \"z\""),
    list(c("fit", fit_args, "--out", out, "--loci", "2,a"), "--loci gives column \"a\" twice"),
    list(c("fit", fit_args, "--out", csv), "is a file, not a directory"),
    list(c("fit", fit_args, "extra.csv", "--out", out), "expected FILE, got"),
    list(c("attribute", not_a_fit, "--out", out), "is not a fit saved by 'tarnwick fit'"),
    list(c("fit", fit_args, "--out", out, "--plan", "nosuchplan"),
         "--plan \"nosuchplan\" does not give a plan"),
    list(c("fit", fit_args, "--out", out, "--plan", "1 + 1"), "does not give a future strategy"),
    list(c("fit", fit_args, "--out", out, "--plan", "sequential", "--workers", "2"),
         "give --workers or --plan, not both"),
    list(c("self-attribution", fit_args, "--out", out, "--weights", "size"),
         "--weights must be \"shares\" or \"equal\"")
  )
  for (case in cases) {
    run <- run_cli(case[[1]])
    label <- paste(case[[1]], collapse = " ")
    expect_identical(run$status, 1L, label = label)
    expect_identical(run$out, character(), label = label)
    expect_length(run$err, 1L)
    expect_match(run$err, case[[2]], fixed = TRUE, label = label)
    expect_match(run$err, paste0("^tarnwick( ", case[[1]][1], ")?: "), label = label)
  }
})

test_that("errors, warnings and interrupts become exit statuses and single lines", {
  outcome <- function(run) {
    status <- NULL
    err <- utils::capture.output(status <- tarnwick:::cli_guard("tarnwick x", run),
                                 type = "message")
    list(status = status, err = err)
  }
  interrupt <- structure(class = c("interrupt", "condition"), list())
  cases <- list(
    list(function() NULL, 0L, character()),
    list(function() stop("the table\nis empty"), 1L, "tarnwick x: the table is empty"),
    list(function() stop("Error in f() :\n  bad value"), 1L, "tarnwick x: bad value"),
    list(function() stop("`chains` must be at least 1."), 1L,
         "tarnwick x: --chains must be at least 1."),
    list(function() signalCondition(interrupt), 130L, "tarnwick x: interrupted"),
    list(function() warning("few\ndraws"), 0L, "tarnwick x: warning: few draws")
  )
  for (case in cases) {
    got <- outcome(case[[1]])
    expect_identical(got$status, case[[2]])
    expect_identical(got$err, case[[3]])
  }
})

test_that("locus columns are given by name, position or range", {
  columns <- c("id", "host", "year", "l1", "l2", "l3", "l4")
  cases <- list(
    list("l1,l2", c("l1", "l2")),
    list("4-7", c("l1", "l2", "l3", "l4")),
    list("7-6", c("l4", "l3")),
    list("4, l3 ,7", c("l1", "l3", "l4")),
    list("2", "host")
  )
  for (case in cases) {
    expect_identical(tarnwick:::cli_loci(case[[1]], columns, "the file"), case[[2]])
  }
  expect_error(tarnwick:::cli_loci("0-2", columns, "the file"), "outside the file")
  expect_error(tarnwick:::cli_loci(",", columns, "the file"), "names no column")
})

test_that("isolate files are read as CSV or TSV, compressed or not", {
  data <- fit_fixture_data()
  for (name in c("x.csv", "x.tsv", "x.csv.gz", "x.tsv.gz", "x.txt")) {
    path <- cli_fixture_file(name)
    expect_equal(tarnwick:::cli_read_table(path), data, label = name)
  }
  tab_txt <- cli_fixture_file("y.tsv")
  file.rename(tab_txt, sub("tsv$", "dat", tab_txt))
  expect_equal(tarnwick:::cli_read_table(sub("tsv$", "dat", tab_txt)), data)
  twice <- cli_fixture_file("z.csv", data.frame(a = 1, a = 2, check.names = FALSE))
  expect_error(tarnwick:::cli_read_table(twice), "more than one column named \"a\"")
  empty <- file.path(withr::local_tempdir(), "empty.csv")
  file.create(empty)
  expect_error(tarnwick:::cli_read_table(empty), "is empty")
  header <- cli_fixture_file("h.csv", data[0, ])
  expect_error(tarnwick:::cli_read_table(header), "has a header but no rows")
})

test_that("an isolate list is joined to a profile table by sequence type", {
  profiles <- data.frame(ST = c(7, 3, 5), x = c(1, 2, 3), y = c("a", "b", "c"))
  isolates <- data.frame(id = 1:4, ST = c(3, 7, 3, 5))
  joined <- tarnwick:::cli_join_profiles(isolates, profiles, "ST", c("y", "x"), FALSE)
  expect_identical(joined, data.frame(id = 1:4, ST = c(3, 7, 3, 5),
                                      y = c("b", "a", "b", "c"), x = c(2, 1, 2, 3)))
  isolates$ST[4] <- 9
  expect_error(tarnwick:::cli_join_profiles(isolates, profiles, "ST", "x", FALSE),
               "1 isolates have a sequence type that the profile table lacks \\(ST 9\\)")
  dropped <- tarnwick:::cli_join_profiles(isolates, profiles, "ST", "x", TRUE)
  expect_identical(dropped$x, c(2, 1, 2, NA))
  expect_error(tarnwick:::cli_join_profiles(isolates, profiles, "type", "x", FALSE),
               "no column \"type\"")
  expect_error(tarnwick:::cli_join_profiles(isolates, profiles, "ST", c("x", "ST"), FALSE),
               "the sequence type column")
  expect_error(tarnwick:::cli_join_profiles(data.frame(ST = 3, x = 1), profiles, "ST",
                                            "x", FALSE), "in the isolate list and")
  expect_error(tarnwick:::cli_join_profiles(isolates, profiles[c(1, 1, 2), ], "ST", "x",
                                            FALSE), "sequence type 7 more than once")
})

test_that("priors and groups are read from their option texts", {
  expect_identical(tarnwick:::cli_prior("2"), 2)
  expect_identical(tarnwick:::cli_prior("2, 1,0.5"), c(2, 1, 0.5))
  expect_identical(tarnwick:::cli_prior("Cattle=2,Water=1"), c(Cattle = 2, Water = 1))
  expect_error(tarnwick:::cli_prior("Cattle=2,1"), "not both")
  expect_error(tarnwick:::cli_prior("a"), "--prior must be a number")
  expect_identical(tarnwick:::cli_groups(c("Farm=Cattle, Chicken", "Wild=Water")),
                   list(Farm = c("Cattle", "Chicken"), Wild = "Water"))
  for (bad in c("Farm", "=Cattle", "Farm=")) {
    expect_error(tarnwick:::cli_groups(bad), "--group takes NAME=A,B", label = bad)
  }
})

test_that("the tool writes the numbers of the R functions, from a CSV and from a profile table", {
  smoke <- test_path("..", "..", "tools", "cli-smoke.R")
  skip_if_not(file.exists(smoke), "the tools directory is not at hand")
  out <- withr::local_tempdir()
  log <- system2(file.path(R.home("bin"), "Rscript"),
                 shQuote(c(smoke, .libPaths()[1], out)), stdout = TRUE, stderr = TRUE)
  expect_null(attr(log, "status"))
  expect_match(log, "every command ran", all = FALSE)

  same_csv <- function(value, file) {
    expected <- tempfile(fileext = ".csv")
    utils::write.csv(value, expected, row.names = FALSE)
    expect_identical(readLines(file), readLines(expected), label = basename(file))
  }
  is_png <- function(file) {
    identical(readBin(file, "raw", 8L),
              as.raw(c(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a)))
  }
  settings <- list(drop_missing = TRUE, chains = 2, samples = 10, burnin = 5,
                   thin = 5, seed = 11, target = NULL)
  check_fit <- function(fit, dir) {
    saved <- readRDS(file.path(dir, "fit.rds"))
    expect_identical(fit_results(saved), fit_results(fit))
    same_csv(as.data.frame(unconverged_ok(summary(fit))), file.path(dir, "parameters.csv"))
    same_csv(as.data.frame(fit), file.path(dir, "draws.csv"))
    expect_true(is_png(file.path(dir, "report.png")))
  }
  check_attribution <- function(shares, dir) {
    saved <- readRDS(file.path(dir, "attribution.rds"))
    saved$call <- shares$call <- NULL
    expect_identical(saved, shares)
    same_csv(as.data.frame(summary(shares)), file.path(dir, "shares.csv"))
    same_csv(as.data.frame(case_probabilities(shares)), file.path(dir, "cases.csv"))
    expect_true(is_png(file.path(dir, "shares.png")))
  }

  # A CSV of isolates.
  data <- utils::read.csv(file.path(out, "input", "isolates.csv.gz"), check.names = FALSE)
  fit <- unconverged_ok(do.call(fit_island, c(list(data, source = "source", human = "Human",
                                                   loci = 4:43), settings)))
  check_fit(fit, file.path(out, "csv", "fit"))
  check_attribution(unconverged_ok(attribute_cases(fit, covariate = "year",
                                                   groups = list(Farm = c("Cattle", "Chicken")),
                                                   seed = 2)),
                    file.path(out, "csv", "attribute"))

  # An isolate list and a profile table, joined by sequence type.
  isolates <- utils::read.delim(file.path(out, "input", "isolates.tsv"), check.names = FALSE)
  profiles <- utils::read.delim(file.path(out, "input", "profiles.tsv"), check.names = FALSE)
  loci <- names(profiles)[2:41]
  joined <- cbind(isolates, profiles[match(isolates$ST, profiles$ST), loci])
  rownames(joined) <- NULL
  fit <- unconverged_ok(do.call(fit_island, c(list(joined, source = "source", human = "Human",
                                                   loci = loci, st = "ST"), settings)))
  check_fit(fit, file.path(out, "profiles", "fit"))
  check_attribution(unconverged_ok(attribute_cases(fit, seed = 2)),
                    file.path(out, "profiles", "attribute"))

  # A self-attribution of the CSV.
  check <- unconverged_ok(do.call(self_attribution,
                                  c(list(data, source = "source", human = "Human",
                                         loci = 4:43, folds = 2, weights = "equal"),
                                    settings)))
  dir <- file.path(out, "self-attribution")
  saved <- readRDS(file.path(dir, "self-attribution.rds"))
  saved$call <- check$call <- NULL
  expect_identical(saved, check)
  same_csv(check$cases, file.path(dir, "held-out.csv"))
  accuracy <- utils::read.csv(file.path(dir, "accuracy.csv"))
  expect_identical(accuracy$source, c(check$sources, "all"))
  expect_equal(accuracy$accuracy, c(check$per_source$accuracy, check$accuracy))
  confusion <- utils::read.csv(file.path(dir, "confusion.csv"), check.names = FALSE)
  expect_equal(unname(as.matrix(confusion[check$sources])),
               unname(unclass(check$confusion)[, check$sources]))
  expect_true(is_png(file.path(dir, "confusion.png")))
})
