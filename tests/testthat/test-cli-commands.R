# The commands end to end through tools/cli-smoke.R, whose files must hold
# the numbers of the R functions called with the same arguments.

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
    # the levels' column is named after the covariate
    table <- as.data.frame(summary(shares))
    if (!is.null(shares$covariate)) names(table)[names(table) == "level"] <- shares$covariate
    same_csv(table, file.path(dir, "shares.csv"))
    if (!is.null(shares$covariate)) {
      written <- names(utils::read.csv(file.path(dir, "shares.csv")))
      expect_identical(written[1L], shares$covariate)
      expect_false("level" %in% written)
    }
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
