# The HTML report of a fit: what it computes, and the file it writes.

report_fixture <- function(samples = 10) {
  fit <- fit_fixture(chains = 2, samples = samples)
  fit$humans$year <- c(2001, 2001, 2002, 2002, 2002)
  fit
}

test_that("grouped shares in the report are those attribute_cases() gives", {
  fit <- report_fixture()
  groups <- list(Farm = c("Cattle", "Chicken"))
  for (covariate in list(NULL, "year")) {
    plain <- unconverged_ok(attribute_cases(fit, covariate, draws = 2,
                                            burnin = 20, seed = 3))
    grouped <- unconverged_ok(attribute_cases(fit, covariate, groups = groups,
                                              draws = 2, burnin = 20, seed = 3))
    derived <- tarnwick:::group_attribution(plain, groups)
    expect_identical(derived$shares, grouped$shares)
    expect_identical(derived$sources, grouped$sources)
    expect_equal(derived$case_probabilities, grouped$case_probabilities)
    expect_identical(summary(derived), summary(grouped))
  }
})

test_that("the report's contents say what the fit holds and how it was judged", {
  fit <- report_fixture()
  status <- tarnwick:::convergence_status(fit$chains, fit$sources)
  r <- tarnwick:::report_contents(fit, status, covariate = "year",
                                  groups = list(Farm = c("Cattle", "Chicken")),
                                  attribution = list(burnin = 20), seed = 5)
  expect_false(r$verdict$reached)
  expect_match(r$verdict$text, "worst R-hat (not available|[0-9.]+) \\(")
  expect_match(r$verdict$text, paste0("(", status$rhat_variable, ")"),
               fixed = TRUE)
  expect_identical(r$data$groups$isolates, c(5L, 5L, 6L, 6L))
  expect_identical(r$data$groups$role[1], "human cases")
  expect_identical(r$data$loci, c("a", "b", "c"))
  expect_identical(nrow(r$data$dropped), 0L)
  # One row per parameter that varies, with the verdict of the rule.
  d <- r$diagnostics$table
  expect_identical(d, cbind(tarnwick:::chain_diagnostics(fit$chains),
                            meets = d$meets))
  expect_identical(d$meets, d$rhat <= 1.01 & d$ess_bulk >= 400 &
                     d$ess_tail >= 400)
  # Shares overall, by year, and of the group; every attribution carries
  # the verdict that its plots show.
  expect_identical(r$by_level$levels, c("2001", "2002"))
  expect_identical(r$grouped$overall$sources, c("Water", "Farm"))
  for (a in list(r$overall, r$by_level, r$grouped$overall)) {
    expect_identical(a$convergence, status)
    expect_identical(a$seed, 5L)
  }
  # 2 chains of 10 draws: 20 recorded iterations, so the most draws per
  # iteration the report takes.
  expect_identical(r$overall$settings$draws, 5L)
  expect_match(r$attribution_call, "covariate = \"year\"", fixed = TRUE)
  expect_match(r$attribution_call, "seed = 5", fixed = TRUE)
  # Per case: the cases' own columns, without the allele calls.
  expect_identical(names(r$cases)[1], "year")
  expect_false(any(c("a", "b", "c", "host") %in% names(r$cases)))
  expect_identical(r$cases$novel, case_probabilities(r$by_level)$novel)
  expect_identical(nrow(r$path), nrow(unique(r$path)))
})

test_that("the dropped isolates are counted per label and reason", {
  data <- fit_fixture_data()
  data$a[c(2, 7, 8)] <- NA
  isolates <- island_isolates(data, source = "host", human = "Human",
                              loci = c("a", "b", "c"), drop_missing = TRUE) |>
    suppressMessages()
  expect_identical(isolates$dropped,
                   data.frame(label = c("Human", "Water"),
                              reason = "missing call", isolates = c(1L, 2L)))
})

test_that("R-hat and ESS along the run end at the values of the whole run", {
  fit <- report_fixture(samples = 12)
  path <- tarnwick:::convergence_path(fit)
  whole <- tarnwick:::convergence_status(fit$chains, fit$sources)
  last <- path[nrow(path), ]
  expect_identical(last$draws, 12)
  expect_equal(c(last$rhat, last$ess_bulk, last$ess_tail),
               c(whole$rhat, whole$ess_bulk, whole$ess_tail))
  expect_true(all(diff(path$iteration) > 0))
  expect_null(tarnwick:::convergence_path(report_fixture(samples = 7)))
})

test_that("an unconverged fit gets a self-contained report with its verdict first", {
  skip_if_not(rmarkdown::pandoc_available("1.12.3"), "pandoc is not installed")
  fit <- report_fixture()
  file <- tempfile(fileext = ".html")
  on.exit(unlink(file), add = TRUE)
  expect_warning(
    path <- attribution_report(fit, file, covariate = "year",
                               groups = list(Farm = c("Cattle", "Chicken")),
                               attribution = list(burnin = 20)),
    class = "tarnwick_convergence_warning")
  expect_identical(path, normalizePath(file))
  html <- paste(readLines(file, warn = FALSE), collapse = "\n")
  # The verdict comes before every section.
  verdict <- regexpr("Not converged: do not rely on these numbers", html,
                     fixed = TRUE)
  expect_gt(verdict, 0)
  expect_lt(verdict, regexpr(">Data</h1>", html, fixed = TRUE))
  for (heading in c("Model and settings", "Convergence", "Rank plots",
                    "R-hat and ESS along the run", "Shares of the sources",
                    "By year", "Grouped sources", "Per-case results")) {
    expect_match(html, paste0(">", heading, "</h"), fixed = TRUE)
  }
  # Nothing is fetched from elsewhere: scripts, styles and figures are inside.
  expect_false(grepl("<(script|img)[^>]+src=\"(https?:)?//", html))
  expect_false(grepl("<link[^>]+href=\"(https?:)?//", html))
  expect_gte(lengths(regmatches(html, gregexpr("<img src=\"data:image/png;base64,",
                                               html, fixed = TRUE))), 6L)
})

test_that("a fit with too few draws says so instead of the run's diagnostics", {
  skip_if_not(rmarkdown::pandoc_available("1.12.3"), "pandoc is not installed")
  fit <- report_fixture(samples = 6)
  file <- tempfile(fileext = ".html")
  on.exit(unlink(file), add = TRUE)
  check <- unconverged_ok(self_attribution(
    separated_isolates(6), source = "host", human = "Human",
    loci = c("a", "b", "c"), chains = 2, samples = 10, burnin = 5, thin = 5,
    target = NULL, holdout = 0.3, seed = 2,
    attribution = list(draws = 2, burnin = 20)))
  unconverged_ok(attribution_report(fit, file, self_attribution = check,
                                    attribution = list(burnin = 20)))
  html <- paste(readLines(file, warn = FALSE), collapse = "\n")
  expect_match(html, "keeps 6 draws per chain, too few to follow R-hat", fixed = TRUE)
  expect_match(html, ">Self-attribution</h1>", fixed = TRUE)
  expect_false(grepl(">By ", html, fixed = TRUE))
})

test_that("attribution_report() checks its arguments before any work", {
  fit <- report_fixture()
  cases <- list(
    list(args = list(fit = list()), message = "`fit` must be a fit"),
    list(args = list(fit = fit, file = file.path(tempfile(), "r.html")),
         message = "The folder of `file` does not exist"),
    list(args = list(fit = fit, self_attribution = 1),
         message = "`self_attribution` must be NULL"),
    list(args = list(fit = fit, attribution = list(covariate = "year")),
         message = "`attribution` must be a list of arguments"),
    list(args = list(fit = fit, template = tempfile()),
         message = "`template` names no file"),
    list(args = list(fit = fit, interval = 2), message = "`interval` must be")
  )
  for (case in cases) {
    expect_error(do.call(attribution_report, case$args), case$message)
  }
})
