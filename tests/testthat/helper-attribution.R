# Hand-built fits whose human likelihoods have a known structure. Each source
# is a distribution over a few profiles; a case of level g comes from source j
# with probability shares[g, j] and carries a profile drawn from that
# source, and its likelihood under source k is the frequency of its profile
# in k. Every recorded genotype iteration perturbs those frequencies a
# little on the log scale, as a posterior of the source model would, so
# cases sharing a profile keep identical likelihood rows.
simulated_fit <- function(shares, cases, profiles = 10L, chains = 2L,
                          iterations = 5L, jitter = 0.05, seed = 1L) {
  set.seed(seed)
  shares <- rbind(shares)
  S <- ncol(shares)
  sources <- colnames(shares) %||% paste0("source_", seq_len(S))
  levels <- rownames(shares) %||% paste0("level_", seq_len(nrow(shares)))
  cases <- rep_len(cases, nrow(shares))
  frequency <- t(apply(matrix(stats::rgamma(S * profiles, 0.5), S), 1L,
                       function(x) x / sum(x)))
  level <- rep(levels, cases)
  truth <- unlist(lapply(seq_along(levels), function(g) {
    sample.int(S, cases[g], replace = TRUE, prob = shares[g, ])
  }))
  profile <- vapply(truth, function(j) {
    sample.int(profiles, 1L, prob = frequency[j, ])
  }, integer(1))
  humans <- data.frame(case = seq_along(truth), level = level,
                       source = sources[truth], profile = profile,
                       stringsAsFactors = FALSE)
  log_frequency <- log(frequency)
  case_profile <- match(profile, unique(profile))
  chain <- function() {
    hum_lik <- lapply(seq_len(iterations), function(t) {
      perturbed <- log_frequency + stats::rnorm(length(log_frequency), 0, jitter)
      l <- t(perturbed[, profile, drop = FALSE])
      dimnames(l) <- list(NULL, sources)
      l
    })
    list(hum_lik = stored_lik(hum_lik, case_profile))
  }
  structure(list(sources = sources, human_label = "Human", humans = humans,
                 case_profile = case_profile,
                 chains = replicate(chains, chain(), simplify = FALSE)),
            class = "tarnwick_fit")
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# Cases x sources matrices, one per draw, kept as a fit keeps them: once per
# distinct profile, `case_profile` giving the profile of every case.
stored_lik <- function(matrices, case_profile = seq_len(nrow(matrices[[1]]))) {
  store <- tarnwick:::store_hum_lik(matrices, case_profile, ncol(matrices[[1]]))
  dimnames(store) <- list(NULL, colnames(matrices[[1]]), NULL)
  store
}

# A fit with given log-likelihood matrices, one chain per list element.
fit_from_rows <- function(rows, sources = colnames(rows[[1]][[1]])) {
  n <- nrow(rows[[1]][[1]])
  structure(list(sources = sources, human_label = "Human",
                 humans = data.frame(case = seq_len(n)),
                 case_profile = seq_len(n),
                 chains = lapply(rows, function(chain) {
                   list(hum_lik = stored_lik(chain))
                 })),
            class = "tarnwick_fit")
}

# The posterior of the first share of a two-source mixture under a
# Beta(alpha[1], alpha[2]) prior, as quantiles found on a fine grid.
two_source_quantiles <- function(l, alpha, probs) {
  grid <- seq(0.5e-5, 1 - 0.5e-5, by = 1e-5)
  log_post <- (alpha[1] - 1) * log(grid) + (alpha[2] - 1) * log1p(-grid)
  for (i in seq_len(nrow(l))) {
    log_post <- log_post + log(grid * exp(l[i, 1]) + (1 - grid) * exp(l[i, 2]))
  }
  cdf <- cumsum(exp(log_post - max(log_post)))
  cdf <- cdf / cdf[length(cdf)]
  vapply(probs, function(p) grid[which(cdf >= p)[1]], numeric(1))
}

# Isolate data for an end-to-end fit: at every locus each source favours
# alleles of its own, and each human case is a fresh isolate of a source
# drawn with the given shares.
simulated_isolates <- function(shares, sources = 30L, humans = 100L,
                               loci = 5L, own = 0.8, seed = 1L) {
  set.seed(seed)
  S <- length(shares)
  labels <- names(shares) %||% paste0("source_", seq_len(S))
  draw <- function(j, n) {
    alleles <- vapply(seq_len(loci), function(locus) {
      favoured <- 2L * j - stats::rbinom(n, 1L, 0.5)
      other <- sample.int(2L * S, n, replace = TRUE)
      ifelse(stats::runif(n) < own, favoured, other)
    }, integer(n))
    matrix(alleles, n, loci)
  }
  origin <- c(rep(seq_len(S), each = sources),
              sample.int(S, humans, replace = TRUE, prob = shares))
  profiles <- do.call(rbind, lapply(origin, function(j) draw(j, 1L)))
  colnames(profiles) <- paste0("locus_", seq_len(loci))
  host <- c(labels[rep(seq_len(S), each = sources)], rep("Human", humans))
  data.frame(host = host, origin = labels[origin], profiles,
             stringsAsFactors = FALSE)
}

# Three sources whose allele sets at every locus do not overlap.
separated_isolates <- function(each = 10L) {
  data.frame(
    host = rep(c("Cattle", "Chicken", "Water"), each = each),
    a = c(rep(1:2, length.out = each), rep(3:4, length.out = each),
          rep(5:6, length.out = each)),
    b = rep(1:3, each = each),
    c = c(rep(1:2, each = each / 2), rep(3:4, each = each / 2),
          rep(5:6, each = each / 2))
  )
}

# Quick self-attributions of small isolate data: short fixed fits, short
# attributions.
quick_fit <- list(chains = 2, samples = 20, burnin = 20, thin = 10, target = NULL)
quick_attribution <- list(draws = 2, burnin = 100)

# The data with a human case after its rows, as the human label must occur;
# human cases are not assessed, so the results are those of the sources.
with_human_case <- function(data) {
  if (!is.data.frame(data) || "Human" %in% data$host) return(data)
  if (is.factor(data$host)) levels(data$host) <- c(levels(data$host), "Human")
  human <- data[rep(1L, 1L), , drop = FALSE]
  human$host[] <- "Human"
  rbind(data, human)
}

self_attribute <- function(data, ...) {
  data <- with_human_case(data)
  unconverged_ok(do.call(self_attribution,
                         c(list(data, source = "host", human = "Human",
                                loci = c("a", "b", "c"), ...),
                           quick_fit, list(attribution = quick_attribution))))
}
