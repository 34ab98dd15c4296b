# An R transcription of the sampler, drawing from R's generator in the same
# order as the native chain and scoring states with the test module, so that
# every accept/reject decision of a native run can be recomputed.
r_normalise_rows <- function(m) {
  out <- m
  for (i in seq_len(nrow(m))) {
    total <- 0
    for (j in seq_len(ncol(m))) total <- total + m[i, j]
    out[i, ] <- m[i, ] / total
  }
  out
}

r_matrix_product <- function(left, right) {
  out <- matrix(0, nrow(left), ncol(right))
  for (i in seq_len(nrow(left))) for (j in seq_len(ncol(right))) {
    total <- 0
    for (k in seq_len(ncol(left))) total <- total + left[i, k] * right[k, j]
    out[i, j] <- total
  }
  out
}

r_gamma_matrix <- function(nrow, shapes) {
  m <- matrix(0, nrow, length(shapes))
  for (i in seq_len(nrow)) for (j in seq_along(shapes)) m[i, j] <- stats::rgamma(1, shapes[j])
  m
}

r_index <- function(n) as.integer(trunc(n * stats::runif(1))) + 1L

r_trace_row <- function(iteration, migration, mutation, recombination, loglik) {
  c(iteration, as.vector(t(migration)), mutation[, 1], recombination[, 1], loglik)
}

replay_sampler <- function(table, migration_prior, mutation_prior, recombination_prior,
                           mutation_design, recombination_design, samples, burnin, thin) {
  p <- probe()
  score <- function(migration, mutation, recombination) {
    quietly(p$probe_source(table, migration, mutation, recombination))$total
  }
  humans <- function(migration, mutation, recombination) {
    quietly(p$probe_human(table, migration, mutation, recombination))$lik
  }
  ng <- max(table[, ncol(table)])
  migration_raw <- r_gamma_matrix(ng, rep(migration_prior, ng))
  migration <- r_normalise_rows(migration_raw)
  coef <- list(mutation = r_gamma_matrix(ncol(mutation_design), mutation_prior[1:2]),
               recombination = r_gamma_matrix(ncol(recombination_design), recombination_prior[1:2]))
  design <- list(mutation = mutation_design, recombination = recombination_design)
  prior <- list(mutation = mutation_prior, recombination = recombination_prior)
  prob <- list(mutation = r_normalise_rows(r_matrix_product(mutation_design, coef$mutation)),
               recombination = r_normalise_rows(r_matrix_product(recombination_design,
                                                                  coef$recombination)))
  loglik <- score(migration, prob$mutation, prob$recombination)
  weights <- c(8.4, 42, 2.4, 12, 2.4, 12)
  weights <- weights / sum(weights)
  evolution <- matrix(0, samples + 1, ng * ng + 2 * ng + 2)
  evolution[1, ] <- r_trace_row(0, migration, prob$mutation, prob$recombination, loglik)
  accept <- matrix(0, 6, 2)
  hum_lik <- list()
  row <- 2
  for (iter in seq_len((samples + burnin) * thin) - 1L) {
    if ((iter + 1) %% thin == 0 && iter %/% thin >= burnin) {
      hum_lik[[as.character(iter)]] <- humans(migration, prob$mutation, prob$recombination)
      evolution[row, ] <- r_trace_row(iter + 1, migration, prob$mutation, prob$recombination, loglik)
      row <- row + 1
      next
    }
    u <- stats::runif(1)
    move <- 0L
    while (TRUE) {
      u <- u - weights[move + 1]
      if (u <= 0) break
      move <- move + 1L
    }
    if (move <= 1) {
      proposal <- migration_raw
      i <- r_index(ng)
      term <- 0
      if (move == 0) {
        j1 <- r_index(ng)
        j2 <- r_index(ng - 1)
        if (j2 == j1) j2 <- ng
        proposal[i, c(j1, j2)] <- migration_raw[i, c(j2, j1)]
      } else {
        j <- r_index(ng)
        m <- migration_raw[i, j]
        v <- stats::rlnorm(1, log(m), 0.5)
        proposal[i, j] <- v
        term <- migration_prior * log(v / m) + (m - v)
      }
      migration_prop <- r_normalise_rows(proposal)
      loglik_prop <- score(migration_prop, prob$mutation, prob$recombination)
    } else {
      block <- if (move <= 3) "mutation" else "recombination"
      proposal <- coef[[block]]
      r <- r_index(nrow(proposal))
      if (move %in% c(2, 4)) {
        proposal[r, ] <- coef[[block]][r, 2:1]
        term <- (prior[[block]][2] - prior[[block]][1]) * log(coef[[block]][r, 1] / coef[[block]][r, 2])
      } else {
        k <- r_index(2)
        c0 <- coef[[block]][r, k]
        v <- stats::rlnorm(1, log(c0), 0.5)
        proposal[r, k] <- v
        term <- prior[[block]][k] * log(v / c0) + (c0 - v)
      }
      prob_prop <- prob
      prob_prop[[block]] <- r_normalise_rows(r_matrix_product(design[[block]], proposal))
      loglik_prop <- score(migration, prob_prop$mutation, prob_prop$recombination)
    }
    log_ratio <- term + (loglik_prop - loglik)
    accepted <- isTRUE(log_ratio >= 0) || isTRUE(stats::runif(1) < exp(log_ratio))
    accept[move + 1, if (accepted) 1 else 2] <- accept[move + 1, if (accepted) 1 else 2] + 1
    if (accepted) {
      if (move <= 1) {
        migration_raw <- proposal
        migration <- migration_prop
      } else {
        coef[[block]] <- proposal
        prob <- prob_prop
      }
      loglik <- loglik_prop
    }
  }
  list(hum_lik = hum_lik, evolution = evolution, accept = accept)
}
