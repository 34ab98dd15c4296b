# The prior-recovery check (helper-prior-recovery.R) must pass draws of the
# prior and catch draws of a law a little off, before it can judge a sampler
# run with the likelihood switched off.

# Draws of the prior in R, as traces in the native layout: the evolution
# matrix (starting state first) and the raw parameters at the same rows.
prior_sample <- function(n, priors, mutation_design, recombination_design,
                         migration_shape = priors$migration,
                         mutation_shapes = priors$mutation,
                         recombination_shapes = priors$recombination,
                         seed = 1) {
  set.seed(seed)
  ng <- nrow(mutation_design)
  rows <- n + 1L
  raw <- matrix(stats::rgamma(rows * ng * ng, migration_shape), rows)
  migration <- raw
  for (g in seq_len(ng)) {
    cols <- (g - 1L) * ng + seq_len(ng)
    migration[, cols] <- raw[, cols] / rowSums(raw[, cols, drop = FALSE])
  }
  probabilities <- function(design, shapes) {
    p <- ncol(design)
    c0 <- matrix(stats::rgamma(rows * p, shapes[1]), p)
    c1 <- matrix(stats::rgamma(rows * p, shapes[2]), p)
    list(p = t((design %*% c0) / (design %*% (c0 + c1))), coef = cbind(t(c0), t(c1)))
  }
  mutation <- probabilities(mutation_design, mutation_shapes)
  recombination <- probabilities(recombination_design, recombination_shapes)
  list(evolution = unname(cbind(seq_len(rows) - 1, migration, mutation$p,
                                recombination$p, 0)),
       raw = unname(cbind(raw, mutation$coef, recombination$coef)))
}

general_design <- rbind(c(1, 0, 0), c(0, 1, 1), c(0.3, 2, 0), c(1, 1, 1))

recovery_designs <- list(
  per_source = list(mutation = diag(1, 4), recombination = diag(1, 4)),
  shared = list(mutation = matrix(1, 4, 1), recombination = matrix(1, 4, 1)),
  general = list(mutation = general_design, recombination = general_design[, 3:1])
)

test_that("draws of the prior pass under every kind of design", {
  priors <- island_priors(migration = 0.7, mutation = c(1, 4), recombination = c(2, 1))
  for (name in names(recovery_designs)) {
    d <- recovery_designs[[name]]
    draws <- prior_sample(4000, priors, d$mutation, d$recombination, seed = 3)
    p <- prior_recovery(draws$evolution, priors, d$mutation, d$recombination,
                        raw = draws$raw, thin = 1)
    # Every reported parameter and every raw one is tested, on all draws but
    # the starting state.
    expected <- 16 + 4 + 4 + 16 + 2 * (ncol(d$mutation) + ncol(d$recombination))
    expect_identical(nrow(p), as.integer(expected), label = name)
    expect_true(all(p$draws == 4000), label = name)
    expect_true(prior_recovered(p$p_value), label = name)
  }
})

test_that("each probability is tested against its Beta law where it has one", {
  priors <- island_priors(mutation = c(1, 4), recombination = c(2, 1))
  draws <- prior_sample(500, priors, general_design, general_design[, 3:1])
  p <- prior_recovery(draws$evolution, priors, general_design, general_design[, 3:1],
                      thin = 1)
  laws <- setNames(p$law, p$parameter)
  expect_identical(unname(laws[paste0("mutation[S", 1:4, "]")]),
                   c("Beta(1, 4)", "Beta(2, 8)", "20000 prior draws", "Beta(3, 12)"))
  expect_identical(unname(laws[paste0("recombination[S", 1:4, "]")]),
                   c("Beta(2, 1)", "Beta(4, 2)", "20000 prior draws", "Beta(6, 3)"))
  expect_identical(unname(laws["migration[S2<-S3]"]), "Beta(1, 3)")
})

test_that("draws of a law a little off the prior are caught where they are off", {
  priors <- island_priors(migration = 1, mutation = c(1, 2), recombination = c(2, 1))
  d <- recovery_designs$per_source
  g <- recovery_designs$general
  cases <- list(
    list(label = "migration shape 20% high", design = d, args = list(migration_shape = 1.2),
         off = "^migration"),
    list(label = "mutation 'new allele' shape 20% low", design = d,
         args = list(mutation_shapes = c(0.8, 2)), off = "^mutation"),
    list(label = "recombination Beta(2, 1.25) for Beta(2, 1)", design = d,
         args = list(recombination_shapes = c(2, 1.25)), off = "^recombination"),
    list(label = "general design, inherited shape 20% high", design = g,
         args = list(recombination_shapes = c(2, 1.2)), off = "^recombination")
  )
  for (case in cases) {
    draws <- do.call(prior_sample, c(list(5000, priors, case$design$mutation,
                                          case$design$recombination, seed = 5), case$args))
    p <- prior_recovery(draws$evolution, priors, case$design$mutation,
                        case$design$recombination, raw = draws$raw, thin = 1)
    off <- grepl(case$off, p$parameter)
    expect_false(prior_recovered(p$p_value), label = case$label)
    expect_lt(min(p$p_value[off]), 1e-4, label = case$label)
    expect_true(prior_recovered(p$p_value[!off]), label = case$label)
  }
})

test_that("a fit's draws, its named trace and the native trace are read alike", {
  fit <- fit_fixture(chains = 1, samples = 30)
  design <- fit$settings$mutation
  evolution <- fit$chains[[1]]$evolution
  from_draws <- prior_recovery(posterior::as_draws(fit), fit$settings$priors, design,
                               thin = 1)
  from_trace <- prior_recovery(evolution, fit$settings$priors, design, thin = 1)
  from_native <- prior_recovery(unname(evolution), fit$settings$priors, design, thin = 1)
  expect_identical(from_trace, from_draws)
  expect_identical(from_native$p_value, from_draws$p_value)
  expect_identical(from_draws$draws, rep(30L, 15L))
})

# A Metropolis-Hastings chain on the raw parameters with the fixed sampler's
# moves and weights and a likelihood of 0, in R: with the right Hastings
# terms it samples the prior; `jacobian = FALSE` drops the log-normal step's
# Jacobian, a typical wrong Hastings term. The trace has a row per iteration.
prior_chain <- function(iterations, priors, ng, jacobian = TRUE, seed = 1) {
  set.seed(seed)
  raw <- matrix(stats::rgamma(ng * ng, priors$migration), ng)
  coef <- list(matrix(stats::rgamma(2 * ng, rep(priors$mutation, each = ng)), ng),
               matrix(stats::rgamma(2 * ng, rep(priors$recombination, each = ng)), ng))
  shapes <- list(priors$mutation, priors$recombination)
  weights <- c(8.4, 42, 2.4, 12, 2.4, 12)
  moves <- sample.int(6L, iterations, replace = TRUE, prob = weights)
  step <- function(x, a) {
    v <- x * exp(stats::rnorm(1, 0, 0.5))
    term <- (a - 1) * log(v / x) + (x - v) + if (jacobian) log(v / x) else 0
    if (log(stats::runif(1)) < term) v else x
  }
  evolution <- matrix(0, iterations, ng * ng + 2 * ng + 2)
  trace_raw <- matrix(0, iterations, ng * ng + 4 * ng)
  for (t in seq_len(iterations)) {
    move <- moves[t]
    i <- sample.int(ng, 1L)
    if (move == 1L) {
      j <- sample.int(ng, 2L)
      raw[i, j] <- raw[i, rev(j)]
    } else if (move == 2L) {
      j <- sample.int(ng, 1L)
      raw[i, j] <- step(raw[i, j], priors$migration)
    } else {
      b <- if (move <= 4L) 1L else 2L
      a <- shapes[[b]]
      if (move %in% c(3L, 5L)) {
        c0 <- coef[[b]][i, 1]
        c1 <- coef[[b]][i, 2]
        if (log(stats::runif(1)) < (a[2] - a[1]) * log(c0 / c1)) coef[[b]][i, ] <- c(c1, c0)
      } else {
        k <- sample.int(2L, 1L)
        coef[[b]][i, k] <- step(coef[[b]][i, k], a[k])
      }
    }
    evolution[t, ] <- c(t, t(raw / rowSums(raw)), coef[[1]][, 1] / rowSums(coef[[1]]),
                        coef[[2]][, 1] / rowSums(coef[[2]]), 0)
    trace_raw[t, ] <- c(t(raw), coef[[1]], coef[[2]])
  }
  list(evolution = evolution, raw = trace_raw)
}

test_that("a Metropolis chain of the prior passes once thinned, and a wrong Hastings term is caught", {
  priors <- island_priors(migration = 2, mutation = c(2, 3), recombination = c(3, 2))
  design <- diag(1, 3)
  right <- prior_chain(80000, priors, 3, seed = 2)
  p <- prior_recovery(right$evolution, priors, design, raw = right$raw, first = TRUE)
  # The draws were thinned to about one per effective draw.
  expect_lt(p$draws[1], 2000)
  expect_gt(p$draws[1], 100)
  expect_true(prior_recovered(p$p_value))

  wrong <- prior_chain(80000, priors, 3, jacobian = FALSE, seed = 2)
  p <- prior_recovery(wrong$evolution, priors, design, raw = wrong$raw, first = TRUE)
  expect_false(prior_recovered(p$p_value))
  # The raw parameters, which the wrong term acts on, are off as a whole.
  expect_lt(stats::median(p$p_value[grepl("_raw|_coef", p$parameter)]), 1e-4)
})

# The samplers with the likelihood switched off. This needs a test-only
# evaluator in the test module whose every log-likelihood is 0:
#
#   probe_flat_chain(isolates, migration_prior, mutation_prior,
#                    recombination_prior, mutation_design, recombination_design,
#                    samples, burnin, thin, sampler)
#
# with the arguments of the chain routine (an isolate table, the Gamma
# shapes, the design matrices, samples / burnin / thin as there) and
# `sampler` the name of the sampler as fit_island() takes it ("fixed",
# "adaptive"); it draws from R's generator (so set.seed() fixes the run) and
# returns a list with `evolution` (the chain's trace, in the layout of the
# chain routine: samples + 1 rows, the starting state first, loglik 0) and
# `raw` (the raw parameters at the same rows: migration_raw row by row, then
# mutation_coef and recombination_coef column by column, as
# prior_raw_names() names them).
#
# Each draw tested is the last state of its own chain of 6000 iterations,
# 5000 of them burn-in (over which the adaptive sampler adapts its steps,
# frozen for the last 1000): independent draws, so that the KS tests keep
# their level. The draws of one chain thinned by about its autocorrelation
# time stay correlated enough to fail this check under about 1 seed in 12
# (tools/prior-recovery-seeds.R). 6000 iterations are several times the
# slowest autocorrelation time of either sampler here, long enough for a
# wrong move to carry a chain away from the prior.
test_that("the samplers sample the prior exactly when the likelihood is off", {
  skip_if(!exists("probe_flat_chain", envir = probe(), inherits = FALSE),
          "needs the flat-likelihood test evaluator")
  flat_chain <- get("probe_flat_chain", envir = probe())
  table <- isolate_table(c(1, 1, 1, 1), c(2, 1, 2, 1), c(3, 2, 2, 2), c(6, 3, 2, 2),
                         c(4, 2, 1, 3), c(5, 3, 1, 3), c(1, 1, 1, 0), c(4, 2, 1, 0))
  priors <- island_priors(migration = 0.8, mutation = c(1, 3), recombination = c(2, 1))
  designs <- list(per_source = diag(1, 3), shared = matrix(1, 3, 1),
                  general = rbind(c(1, 0), c(1, 1), c(0.4, 2)))
  for (sampler in c("fixed", "adaptive")) {
    for (name in names(designs)) {
      label <- paste(sampler, name)
      set.seed(7)
      ends <- prior_chain_ends(1000L, function() {
        quietly(flat_chain(table, priors$migration, priors$mutation, priors$recombination,
                           designs[[name]], designs[[name]], 1L, 5L, 1000L, sampler))
      })
      p <- prior_recovery(ends$evolution, priors, designs[[name]], raw = ends$raw,
                          thin = 1, first = TRUE)
      expect_true(all(ends$evolution[, ncol(ends$evolution)] == 0), label = label)
      # Each chain's draw is its 6000th iteration; 1000 independent draws
      # are enough for the KS tests to see a shape 20% off.
      expect_true(all(ends$evolution[, 1] == 6000), label = label)
      expect_true(all(p$draws == 1000L), label = label)
      expect_true(prior_recovered(p$p_value), label = label)
    }
  }
})
