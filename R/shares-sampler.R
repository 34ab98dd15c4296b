# The sampler of the shares of one covariate level: random-walk Metropolis
# on the log-odds of the shares against the last source, run along the
# recorded genotype iterations of a fit. Its state is a "walker" (the
# log-odds, their log posterior and the proposal's scale and shape) that
# every step takes and hands back, so that a step reads as what it is.

# Posterior draws of the shares for the cases of one level. `lik` is a list
# by genotype chain of stored likelihoods (profiles x sources x draws) and
# `cases` the profile row of every case of the level. Returns the draws, the
# genotype chain and iteration of each draw, the acceptance rate after
# tuning, and the per-case source probabilities averaged over the draws.
shares_sampler <- function(lik, cases, alpha, draws, thin, burnin,
                           group = TRUE, members = as.list(seq_along(alpha))) {
  S <- length(alpha)
  d <- S - 1L
  n_iter <- vapply(lik, stored_draws, 1L)
  total <- sum(n_iter) * draws
  chain <- rep(seq_along(lik), n_iter * draws)
  iteration <- unlist(lapply(n_iter, function(k) rep(seq_len(k), each = draws)))
  tracker <- case_tracker(cases, members, total)
  if (d == 0L) {
    return(list(shares = matrix(1, total, 1L), chain = chain,
                iteration = iteration, accept = NA_real_,
                cases = certain_cases(tracker)))
  }

  shares <- matrix(NA_real_, total, S)
  walker <- list(eta = numeric(d), lp = NA_real_, log_scale = log(0.5),
                 root = diag(d), rate = NA_real_)
  target_rate <- if (d == 1L) 0.44 else 0.3
  accepted <- 0
  proposed <- 0
  k <- 0L
  tuned <- FALSE
  for (c in seq_along(lik)) {
    for (t in seq_len(n_iter[c])) {
      args <- shares_routine_args(draw_lik(lik[[c]], t, cases), group)
      walker$lp <- shares_log_target(walker$eta, args, alpha)
      if (t == 1L) {
        if (!tuned) {
          walker <- shares_tune(walker, args, alpha, burnin, target_rate)
          tuned <- TRUE
        } else {
          for (b in seq_len(burnin)) walker <- shares_step(walker, args, alpha)
        }
      }
      first <- k + 1L
      for (r in seq_len(draws)) {
        for (s in seq_len(thin)) {
          walker <- shares_step(walker, args, alpha)
          accepted <- accepted + walker$rate
          proposed <- proposed + 1
        }
        k <- k + 1L
        shares[k, ] <- shares_from_log_odds(walker$eta)
      }
      tracker <- track_cases(tracker, args, shares[first:k, , drop = FALSE],
                             first)
    }
  }
  list(shares = shares, chain = chain, iteration = iteration,
       accept = accepted / proposed, cases = tracked_cases(tracker))
}

# One Metropolis step: the walker moved to the proposal or left where it
# was, with the acceptance probability of the step as its `rate`.
shares_step <- function(walker, args, alpha) {
  d <- length(walker$eta)
  proposal <- walker$eta +
    exp(walker$log_scale) * drop(stats::rnorm(d) %*% walker$root)
  lp_new <- shares_log_target(proposal, args, alpha)
  ratio <- lp_new - walker$lp
  rate <- if (is.na(ratio)) 0 else min(1, exp(ratio))
  if (rate >= 1 || stats::runif(1) < rate) {
    walker$eta <- proposal
    walker$lp <- lp_new
  }
  walker$rate <- rate
  walker
}

# `steps` steps that also tune the proposal: its scale towards the target
# acceptance rate, and from the 100th step on its shape from the covariance
# of the second half of the steps so far.
shares_tune <- function(walker, args, alpha, steps, target_rate) {
  d <- length(walker$eta)
  history <- matrix(NA_real_, steps, d)
  covariance_set <- FALSE
  for (b in seq_len(steps)) {
    walker <- shares_step(walker, args, alpha)
    walker$log_scale <- walker$log_scale + (walker$rate - target_rate) / b^0.6
    history[b, ] <- walker$eta
    if (b >= 100L && b %% 50L == 0L) {
      recent <- history[ceiling(b / 2):b, , drop = FALSE]
      covariance <- stats::cov(recent)
      ridge <- 1e-8 + 1e-6 * mean(diag(covariance))
      factor <- tryCatch(chol(covariance + diag(ridge, d)),
                         error = function(e) NULL)
      if (!is.null(factor) && all(is.finite(factor))) {
        walker$root <- factor
        # The proposal now has the posterior's shape, so start its scale
        # again from the value that suits a Gaussian target.
        if (!covariance_set) walker$log_scale <- log(2.38 / sqrt(d))
        covariance_set <- TRUE
      }
    }
  }
  walker
}

# Arguments of the native mixture log-likelihood for a matrix of per-case
# log-likelihoods: cases with identical rows become one row with their count,
# and each row is scaled by its largest entry, kept as the row's log offset,
# so that the likelihoods themselves never underflow. Also returns the
# distinct rows and, for every case, the number of its row.
shares_routine_args <- function(l, group = TRUE) {
  n <- nrow(l)
  if (group && n > 1L) {
    columns <- lapply(seq_len(ncol(l)), function(j) l[, j])
    ord <- do.call(order, columns)
    sorted <- l[ord, , drop = FALSE]
    first <- c(TRUE, rowSums(sorted[-1L, , drop = FALSE] !=
                               sorted[-n, , drop = FALSE]) > 0)
    rows <- sorted[first, , drop = FALSE]
    counts <- tabulate(cumsum(first))
    case_row <- integer(n)
    case_row[ord] <- cumsum(first)
  } else {
    rows <- l
    counts <- rep(1, n)
    case_row <- seq_len(n)
  }
  top <- rows[cbind(seq_len(nrow(rows)), max.col(rows, "first"))]
  if (anyNA(rows) || any(!is.finite(top))) {
    stop_arg("`fit` holds a human case whose likelihood is missing, or zero ",
             "under every source.")
  }
  list(humans = cbind(as.numeric(seq_len(nrow(rows))), as.numeric(counts)),
       lik = list(top, exp(rows - top)), rows = rows, case_row = case_row)
}

shares_from_log_odds <- function(eta) {
  z <- c(eta, 0)
  e <- exp(z - max(z))
  e / sum(e)
}

# Log posterior of the log-odds: the native mixture log-likelihood plus the
# log-odds image of the Dirichlet prior, whose density is proportional to
# prod_j pi_j^alpha_j once the Jacobian prod_j pi_j is included.
shares_log_target <- function(eta, args, alpha) {
  ll <- native_log_lik(args$humans, args$lik, eta)
  z <- c(eta, 0)
  top <- max(z)
  log_pi <- z - top - log(sum(exp(z - top)))
  value <- ll + sum(alpha * log_pi)
  if (is.nan(value)) -Inf else value
}
