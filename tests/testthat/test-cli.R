# The command-line tool's entry point, run in this session through
# cli_main(): help, exit statuses and one-line messages.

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
  whole <- readBin(cli_fixture_file("whole.csv.gz"), "raw", 1e6)
  cut <- file.path(out, "cut.csv.gz")
  writeBin(whole[seq_len(length(whole) - 20)], cut)
  semicolons <- file.path(out, "semicolons.csv")
  utils::write.table(fit_fixture_data(), semicolons, sep = ";", row.names = FALSE)
  missing_calls <- fit_fixture_data()
  missing_calls$a[2] <- NA
  human_typo <- fit_args
  human_typo[which(fit_args == "--human") + 1L] <- "human"
  cases <- list(
    list(c("fit", cut, fit_args[-1], "--out", out),
         "cut.csv.gz\" is truncated or corrupt: its gzip data ends early"),
    list(c("fit", semicolons, fit_args[-1], "--out", out),
         "has a single column when its first line is split at commas or at tabs (it has semicolons"),
    list(c("self-attribution", human_typo, "--out", out),
         "The human label \"human\" (--human) does not occur in column \"host\""),
    list(c("predict"), "tarnwick: unknown command \"predict\""),
    list(c("fit", "nope.csv", fit_args[-1], "--out", out), "file \"nope.csv\" does not exist"),
    list(c("fit", fit_args), "--out DIR is required"),
    list(c("fit", fit_args, "--out", out, "--max-minutes", "5"),
         "--max-minutes does not go with --fixed"),
    list(c("fit", fit_args[-length(fit_args)], "--out", out, "--max-minutes", "0"),
         "--max-minutes must be a positive number"),
    list(c("fit", fit_args, "--out", out, "--bogus"), "no such option: --bogus"),
    list(c("fit", fit_args, "--out", out, "--chains"), "requires an argument"),
    list(c("fit", fit_args, "--out", out, "--chains", "-1"), "--chains must be at least 1, not -1"),
    list(c("fit", fit_args, "--out", file.path(csv, "sub")), "cannot be made"),
    list(c("fit", fit_args, "--out", out, "--plan", "system('touch x'); sequential"),
         "must be one expression naming a future strategy"),
    list(c("fit", fit_args, "--out", out, "--plan", "q(status = 7)"),
         "does not give a future strategy such as multisession"),
    list(c("fit", fit_args, "--out", out, "--plan", "multisession(workers = nproc())"),
         "arguments that are not named constants"),
    list(c("fit", fit_args, "--out", out, "--plan", "multisession(workers = 2"),
         "is not R code that parses"),
    list(c("fit", fit_args, "--out", out, "--plan", "nosuchpkg::slurm"),
         "names package nosuchpkg, which is not installed"),
    list(c("fit", cli_fixture_file("gaps.csv", missing_calls), fit_args[-1], "--out", out),
         "Use --drop-missing to leave those isolates out"),
    list(c("update", not_a_fit, "--out", out), "is not a fit saved by 'tarnwick fit'"),
    list(c("report", not_a_fit, "--out", out), "is not a fit saved by 'tarnwick fit'"),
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
         "--plan \"nosuchplan\" does not give a future strategy"),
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

test_that("the tool reads its isolates from the standard input, header included", {
  skip_on_os("windows")
  tool <- system.file("bin", "tarnwick", package = "tarnwick")
  csv <- cli_fixture_file()
  out <- file.path(withr::local_tempdir(), "out")
  lib <- dirname(find.package("tarnwick"))
  status <- withr::with_envvar(c(R_LIBS = paste(c(lib, .libPaths()), collapse = ":")),
    system2(file.path(R.home("bin"), "Rscript"),
            c(tool, "fit", "-", "--source", "host", "--human", "Human", "--loci", "a,b,c",
              "--chains", "1", "--samples", "2", "--burnin", "1", "--thin", "2",
              "--seed", "1", "--fixed", "--out", out),
            stdin = csv, stdout = TRUE, stderr = TRUE))
  expect_match(status, "Read 22 isolates from standard input.", fixed = TRUE, all = FALSE)
  fit <- readRDS(file.path(out, "fit.rds"))
  expect_identical(nrow(fit$isolates$table), 22L)
})
