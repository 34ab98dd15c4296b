# The sampler of the shares of one covariate level: grouping of likelihood
# rows, and draws that follow the posterior.

routine_args <- function(...) tarnwick:::shares_routine_args(...)
sampler <- function(...) tarnwick:::shares_sampler(...)

test_that("grouping identical likelihood rows keeps the mixture log-likelihood", {
  set.seed(11)
  distinct <- matrix(log(stats::runif(12, 1e-3, 1)) - 700, 4, 3)
  l <- distinct[c(1, 2, 1, 3, 4, 4, 1, 2), ]
  grouped <- routine_args(l)
  separate <- routine_args(l, group = FALSE)
  expect_equal(nrow(grouped$humans), 4)
  expect_equal(sort(grouped$humans[, 2]), c(1, 2, 2, 3))
  expect_equal(grouped$rows[grouped$case_row, ], l)
  expect_equal(apply(grouped$lik[[2]], 1, max), rep(1, 4))
  for (log_odds in list(c(0, 0), c(1.5, -2), c(-8, 3))) {
    pi <- exp(c(log_odds, 0)) / sum(exp(c(log_odds, 0)))
    direct <- sum(log(exp(l + 700) %*% pi) - 700)
    value <- call_log_lik(grouped$humans, grouped$lik, log_odds)
    expect_equal(value, direct, tolerance = 1e-12)
    expect_equal(call_log_lik(separate$humans, separate$lik, log_odds), value,
                 tolerance = 1e-12)
  }
})

test_that("rows with a zero likelihood under some sources are kept, impossible cases stop", {
  l <- rbind(c(-1, -Inf), c(-Inf, -2), c(-1, -Inf))
  args <- routine_args(l)
  expect_equal(args$humans[, 2], c(2, 1)[order(args$rows[, 1] == -1, decreasing = TRUE)])
  expect_equal(call_log_lik(args$humans, args$lik, 0), 3 * log(0.5) - 4)
  expect_error(routine_args(rbind(c(-Inf, -Inf), c(-1, -1))), "zero")
  expect_error(routine_args(rbind(c(NaN, -1))), "missing")
})

test_that("grouped and separate likelihood rows give the same draws from one seed", {
  fit <- simulated_fit(c(0.5, 0.3, 0.2), 60, profiles = 4, iterations = 3)
  lik <- lapply(fit$chains, function(chain) chain$hum_lik)
  run <- function(group) {
    set.seed(3)
    sampler(lik, fit$case_profile, c(1, 1, 1), draws = 3, thin = 2,
            burnin = 150, group = group)
  }
  expect_equal(run(TRUE), run(FALSE), tolerance = 1e-10)
})

test_that("two-source shares follow the exact posterior under the Dirichlet prior", {
  set.seed(5)
  l <- cbind(log(stats::runif(15)), log(stats::runif(15)))
  l[1:5, 2] <- l[1:5, 2] - 3
  colnames(l) <- c("first", "second")
  probs <- c(0.025, 0.25, 0.5, 0.75, 0.975)
  for (alpha in list(c(1, 1), c(3, 3), c(0.5, 4))) {
    a <- attribute_cases(fit_from_rows(list(list(l))), prior = alpha,
                         draws = 6000, thin = 3, burnin = 500, seed = 1)
    estimate <- stats::quantile(a$shares[[1]][, "first"], probs, names = FALSE)
    expect_lt(max(abs(estimate - two_source_quantiles(l, alpha, probs))), 0.02)
  }
})

test_that("intervals cover known shares and medians lie close to them", {
  truth <- c(cattle = 0.55, chicken = 0.3, water = 0.15)
  fit <- simulated_fit(truth, 1500, profiles = 12, iterations = 20)
  a <- attribute_cases(fit, draws = 10, burnin = 500, seed = 2)
  s <- summary(a)
  expect_equal(as.character(s$source), names(truth))
  expect_true(all(s$lower < 100 * truth & 100 * truth < s$upper))
  expect_lt(max(abs(s$median - 100 * truth)), 5)
  expect_true(all(s$upper - s$lower < 15))
  expect_gt(a$accept, 0.1)
})
