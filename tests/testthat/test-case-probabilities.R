# The per-case results of an attribution and the tracker that collects
# them while the shares are sampled.

test_that("per-case probabilities sum to one and follow the case's likelihood", {
  l <- rbind(c(-1, -30), c(-30, -1), c(-2, -2), c(-2, -2))
  rows <- list(list(l, l + 0.5), list(l - 1))
  a <- attribute_cases(fit_from_rows(rows, c("x", "y")), draws = 50,
                       burnin = 200, seed = 1)
  p <- as.matrix(case_probabilities(a)[c("x", "y")])
  expect_equal(dim(p), c(4L, 2L))
  expect_equal(colnames(p), c("x", "y"))
  expect_equal(rowSums(p), rep(1, 4))
  expect_gt(p[1, "x"], 0.999)
  expect_gt(p[2, "y"], 0.999)
  expect_equal(p[3, ], p[4, ])
  # With equal likelihoods a case's probabilities are the average shares.
  expect_equal(unname(p[3, ]), unname(colMeans(a$shares[[1]])))
})

test_that("per-case results carry the case's data, mean, interval and novelty", {
  fit <- fit_fixture(chains = 2, samples = 8)
  a <- unconverged_ok(attribute_cases(fit, draws = 4, burnin = 50, seed = 1))
  p <- case_probabilities(a)
  expect_s3_class(p, "data.frame")
  interval <- c(rbind(fit$sources, paste0(fit$sources, "_lower"),
                      paste0(fit$sources, "_upper")))
  expect_named(p, c(names(fit$humans), "profile", interval, "novel",
                    "differing_loci"))
  expect_identical(p[names(fit$humans)], fit$humans, ignore_attr = TRUE)
  expect_identical(p$profile, fit$case_profile)
  expect_equal(rowSums(p[fit$sources]), rep(1, 5), ignore_attr = TRUE)
  for (source in fit$sources) {
    expect_true(all(p[[paste0(source, "_lower")]] <= p[[source]] &
                      p[[source]] <= p[[paste0(source, "_upper")]]))
  }
  # Only the fifth case carries an allele no source has, at one locus.
  expect_identical(p$novel, c(FALSE, FALSE, FALSE, FALSE, TRUE))
  expect_identical(p$differing_loci, c(0L, 0L, 0L, 0L, 1L))

  # A hand-built fit has no isolate table to compare profiles with.
  hand <- case_probabilities(attribute_cases(
    simulated_fit(c(0.5, 0.5), 10, iterations = 1), draws = 1, burnin = 0,
    seed = 1))
  expect_true(all(is.na(hand$novel)))
  # Columns of the cases that clash with the results are renamed.
  expect_identical(names(hand)[1:5],
                   c("case", "level", "source", "case_profile", "profile"))
})

test_that("per-case intervals are quantiles of the per-draw probabilities", {
  l <- rbind(c(-1, -2), c(-3, -1))
  rows <- list(list(l, l + rep(c(0.4, -0.3), each = 2)), list(l - 0.2))
  a <- attribute_cases(fit_from_rows(rows, c("x", "y")), draws = 40,
                       burnin = 100, seed = 1)
  p <- case_probabilities(a)
  chain_rows <- rep(seq_along(rows), lengths(rows) * 40)
  for (i in 1:2) {
    by_draw <- vapply(seq_len(nrow(a$shares[[1]])), function(k) {
      m <- rows[[chain_rows[k]]][[a$iteration[k]]]
      w <- a$shares[[1]][k, ] * exp(m[i, ])
      w[[1]] / sum(w)
    }, numeric(1))
    expect_equal(p$x[i], mean(by_draw))
    expect_equal(c(p$x_lower[i], p$x_upper[i]),
                 unname(stats::quantile(by_draw, c(0.025, 0.975))))
  }
  expect_identical(a$case_quantile_draws, 120)
})

test_that("per-case quantiles read a bounded, evenly spaced set of draws", {
  tracker <- function(...) tarnwick:::case_tracker(...)$kept
  cases <- list(
    list(cases = 1:10, members = list(1, 2), total = 40, kept = 40L),
    list(cases = 1:10, members = list(1, 2), total = 5000, kept = 1000L),
    list(cases = rep(1:2000, 2), members = list(1, 2, 3), total = 10000,
         kept = 500L),
    list(cases = 1:2000, members = list(1:2, 3), total = 10000, kept = 750L)
  )
  for (case in cases) {
    expect_identical(tracker(case$cases, case$members, case$total), case$kept)
  }
})

test_that("no two columns of per-case results share a name", {
  fit <- simulated_fit(c(0.5, 0.5), 10, iterations = 1)
  fit$humans$source_1 <- "data"
  fit$humans$case_source_1 <- "more data"
  a <- attribute_cases(fit, draws = 1, burnin = 0, seed = 1)
  p <- case_probabilities(a)
  expect_false(anyDuplicated(names(p)) > 0)
  expect_identical(names(p)[1:7], c("case", "level", "source", "case_profile",
                                    "case_source_1", "case_case_source_1", "profile"))
  expect_identical(p$case_source_1, rep("data", 10))
  expect_identical(p$case_case_source_1, rep("more data", 10))
  expect_identical(p$source_1, unname(a$case_probabilities[, "source_1"]))
  expect_error(plot(p[0, ]), "`x` holds no cases to plot")
  broken <- a
  broken$case_probabilities <- broken$case_probabilities[-1, ]
  expect_error(case_probabilities(broken),
               "`x` is inconsistent: its per-case mean is not a matrix of 10 cases x 2 sources")
})
