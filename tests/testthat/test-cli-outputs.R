# What the command-line tool leaves in --out, and the commands that
# continue and report a saved fit.

cli_small_fit_args <- function(csv) {
  c(csv, "--source", "host", "--human", "Human", "--loci", "a,b,c",
    "--chains", "2", "--samples", "4", "--burnin", "1", "--thin", "2",
    "--seed", "1", "--quiet", "--fixed")
}

# Replaces a function of the package's namespace until the end of the
# calling frame (this testthat has no local_mocked_bindings()).
local_cli_fault <- function(name, value, envir = parent.frame()) {
  ns <- asNamespace("tarnwick")
  old <- get(name, envir = ns)
  utils::assignInNamespace(name, value, ns = "tarnwick")
  withr::defer(utils::assignInNamespace(name, old, ns = "tarnwick"), envir = envir)
}

test_that("a command that fails or is interrupted leaves no partial results", {
  csv <- cli_fixture_file()
  interrupt <- structure(class = c("interrupt", "condition"), list())
  cases <- list(
    # A failure after fit.rds: the fit is kept whole, the rest removed.
    list(writer = "cli_report", fault = function(x, path) stop("no device"),
         status = 1L, left = "fit.rds", message = "no device"),
    # An interrupt while a file is being written: nothing under a final name.
    list(writer = "cli_csv", fault = function(x, path) {
      writeLines("half", path)
      signalCondition(interrupt)
    }, status = 130L, left = "fit.rds", message = "interrupted"),
    # A failure before any file: the directory made for --out is removed.
    list(writer = "cli_input", fault = function(opt) stop("unreadable"),
         status = 1L, left = NULL, message = "unreadable")
  )
  for (case in cases) {
    parent <- withr::local_tempdir()
    out <- file.path(parent, "new", "out")
    local({
      local_cli_fault(case$writer, case$fault)
      run <- run_cli("fit", cli_small_fit_args(csv), "--out", out)
      expect_identical(run$status, case$status, label = case$writer)
      expect_identical(run$err[length(run$err)], paste("tarnwick fit:", case$message))
    })
    left <- if (dir.exists(out)) list.files(out, all.files = TRUE, no.. = TRUE)
    expect_identical(left, case$left, label = case$writer)
    if (is.null(case$left)) {
      expect_false(dir.exists(file.path(parent, "new")), label = case$writer)
    } else {
      expect_no_error(tarnwick:::validate_fit(readRDS(file.path(out, "fit.rds"))))
    }
  }
})

test_that("update continues a saved fit exactly as update() does, and writes the files of fit", {
  csv <- cli_fixture_file()
  dir <- withr::local_tempdir()
  expect_identical(run_cli("fit", cli_small_fit_args(csv), "--out", file.path(dir, "a"))$status, 0L)
  saved <- file.path(dir, "a", "fit.rds")
  run <- run_cli("update", saved, "--samples", "6", "--quiet", "--out", file.path(dir, "b"))
  expect_identical(run$status, 0L)
  expect_identical(run$out, character())
  expect_setequal(list.files(file.path(dir, "b")),
                  c("fit.rds", "parameters.csv", "draws.csv", "report.png"))
  longer <- unconverged_ok(update(readRDS(saved), samples = 6))
  expect_identical(fit_results(readRDS(file.path(dir, "b", "fit.rds"))), fit_results(longer))
})

test_that("--fail-unconverged gives status 3 after writing the files, for fit and update", {
  csv <- cli_fixture_file()
  dir <- withr::local_tempdir()
  cases <- list(
    list(c("fit", cli_small_fit_args(csv)), "a", 0L),
    list(c("fit", cli_small_fit_args(csv), "--fail-unconverged"), "b", 3L),
    list(c("update", file.path(dir, "a", "fit.rds"), "--samples", "2", "--quiet",
           "--fail-unconverged"), "c", 3L)
  )
  for (case in cases) {
    run <- run_cli(case[[1]], "--out", file.path(dir, case[[2]]))
    expect_identical(run$status, case[[3]], label = case[[2]])
    expect_true(file.exists(file.path(dir, case[[2]], "report.png")), label = case[[2]])
    if (case[[3]] == 3L) expect_match(run$err, "exit status 3 (--fail-unconverged)",
                                      fixed = TRUE, all = FALSE)
  }
})

test_that("report writes the HTML report of attribution_report()", {
  csv <- cli_fixture_file()
  dir <- withr::local_tempdir()
  expect_identical(run_cli("fit", cli_small_fit_args(csv), "--out", dir)$status, 0L)
  run <- run_cli("report", file.path(dir, "fit.rds"), "--title", "Quarter 3",
                 "--group", "Farm=Cattle,Chicken", "--seed", "2", "--draws", "2",
                 "--quiet", "--out", file.path(dir, "report"))
  expect_identical(run$status, 0L)
  html <- readLines(file.path(dir, "report", "report.html"), warn = FALSE)
  expect_match(html, "Quarter 3", fixed = TRUE, all = FALSE)
  expect_match(html, "Farm", fixed = TRUE, all = FALSE)
  expect_identical(list.files(file.path(dir, "report"), all.files = TRUE, no.. = TRUE),
                   "report.html")
})

test_that("--plan takes a strategy or a call of one with constants, and nothing else", {
  strategy <- tarnwick:::cli_plan_strategy
  cases <- list(list("sequential", "sequential"),
                list("multisession(workers = 2)", "tweaked"),
                list("tweak(multisession, workers = 2)", "tweaked"),
                list("future::multicore", "multicore"),
                list("tweak(multisession, workers = 2, rscript_libs = c('a', 'b'), gc = list(x = -1))",
                     "tweaked"))
  for (case in cases) expect_s3_class(strategy(case[[1]]), case[[2]])
  marker <- file.path(withr::local_tempdir(), "ran")
  for (text in c(sprintf("system('touch %s'); sequential", marker),
                 sprintf("tweak(multisession, workers = file.create('%s'))", marker),
                 sprintf("(function() file.create('%s'))()", marker))) {
    expect_error(strategy(text), "--plan", label = text)
  }
  expect_false(file.exists(marker))
})

test_that("a --plan strategy that cannot run its futures fails on one line", {
  skip_if_not_installed("future.batchtools")
  skip_if(nzchar(Sys.which("squeue")), "Slurm is installed here")
  withr::local_dir(withr::local_tempdir())
  run <- run_cli("fit", cli_small_fit_args(cli_fixture_file()),
                 "--plan", "future.batchtools::batchtools_slurm", "--out", "out")
  expect_identical(run$status, 1L)
  expect_length(run$err, 1L)
  expect_match(run$err, "the --plan strategy \"future.batchtools::batchtools_slurm\" could not run")
})

test_that("progress off a terminal is one line per block, with no redraws", {
  err <- utils::capture.output(type = "message", {
    progressr::with_progress({
      p <- progressr::progressor(steps = 4)
      for (k in 1:4) p(message = paste("block", k))
    }, handlers = tarnwick:::cli_progress_handler(terminal = FALSE), enable = TRUE)
  })
  expect_identical(err, sprintf("progress: %3d%% block %d", c(25L, 50L, 75L, 100L), 1:4))
})

test_that("--help shows each option's default and the tool's advice replaces R's", {
  help <- run_cli("fit", "--help")$out
  for (default in c("Number of chains. [default: 4]", "[default: 200]", "[default: 100]")) {
    expect_match(paste(help, collapse = " "), default, fixed = TRUE, label = default)
  }
  cases <- list(
    c("Column \"a\" has missing calls in rows 2. Use `drop_missing = TRUE` to leave those isolates out.",
      "Column \"a\" has missing calls in rows 2. Use --drop-missing to leave those isolates out."),
    c("Do not rely on this fit; continue its chains with update().",
      "Do not rely on this fit; continue its chains with 'tarnwick update FIT.rds --out DIR'.")
  )
  for (case in cases) expect_identical(tarnwick:::cli_one_line(case[1]), case[2])
})
