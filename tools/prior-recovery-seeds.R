# The seed study of the samplers' prior-recovery check
# (tests/testthat/test-prior-recovery.R, "the samplers sample the prior
# exactly when the likelihood is off"): the check's runs under many seeds,
# its false-alarm rate against the nominal family-wise level, and the
# distribution of its KS p-values, which is uniform when the draws are
# independent draws of the prior.
#
# Two rules are run under each seed, for each sampler and design of the test:
#   thinned  one chain of 20000 draws at thin 50 after 200 x 50 iterations
#            of burn-in, thinned again by prior_thin()'s default (rows over
#            the smallest basic ESS): the check as it was;
#   ends     the last draw of each of 1000 independent chains of 6000
#            iterations (5000 of burn-in, over which the adaptive sampler
#            adapts): the check as it is.
# For the thinned rule it also measures how correlated the kept draws are
# (their basic ESS over their count, their lag-1 autocorrelation). Pooled
# over the seeds, the draws of both rules (the thinned chain's every 100th
# draw, 5000 iterations apart, so past the burn-in for long) give KS tests
# of far more power, which would show a small bias of the sampler itself.
#
# Usage (from the repository root, after `make install`):
#   Rscript tools/prior-recovery-seeds.R [LIB] [SEEDS] [WORKERS] [OUTPUT] [RULES]
# SEEDS is "first:last" (default 1:60), WORKERS forked processes (default
# 4), OUTPUT an .rds of every p-value ("" or absent: none), RULES
# "thinned,ends" (the default) or one of them. Prints the summary tables in
# Markdown. With TARNWICK_SRC set to a copy of src/ with a fault put in, it
# tells how often each rule catches that fault.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1) args[[1]] else ".lib"
seed_range <- if (length(args) >= 2) as.integer(strsplit(args[[2]], ":")[[1]]) else c(1L, 60L)
seeds <- seq(seed_range[1], seed_range[2])
workers <- if (length(args) >= 3) as.integer(args[[3]]) else 4L
output <- if (length(args) >= 4) args[[4]] else ""
rules <- strsplit(if (length(args) >= 5) args[[5]] else "thinned,ends", ",", fixed = TRUE)[[1]]
.libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages({
  library(testthat)
  library(tarnwick)
})
for (f in c("helper-probe.R", "helper-prior-recovery.R")) {
  sys.source(file.path("tests", "testthat", f), envir = globalenv())
}
flat_chain <- get("probe_flat_chain", envir = probe())

# As in the test.
table <- isolate_table(c(1, 1, 1, 1), c(2, 1, 2, 1), c(3, 2, 2, 2), c(6, 3, 2, 2),
                       c(4, 2, 1, 3), c(5, 3, 1, 3), c(1, 1, 1, 0), c(4, 2, 1, 0))
priors <- island_priors(migration = 0.8, mutation = c(1, 3), recombination = c(2, 1))
designs <- list(per_source = diag(1, 3), shared = matrix(1, 3, 1),
                general = rbind(c(1, 0), c(1, 1), c(0.4, 2)))
samplers <- c("fixed", "adaptive")
alpha <- 0.001  # prior_recovered()'s family-wise level, per sampler and design

run_flat <- function(design, samples, burnin, thin, sampler) {
  quietly(flat_chain(table, priors$migration, priors$mutation, priors$recombination,
                     design, design, samples, burnin, thin, sampler))
}

# The check as it was: one chain, thinned by about its autocorrelation time.
thinned_rule <- function(seed, sampler, d) {
  set.seed(seed)
  run <- run_flat(d, 20000L, 200L, 50L, sampler)
  p <- prior_recovery(run$evolution, priors, d, raw = run$raw)
  m <- cbind(prior_trace_matrix(run$evolution, 3L), run$raw[-1L, , drop = FALSE])
  colnames(m)[-seq_len(ncol(m) - ncol(run$raw))] <- prior_raw_names(3L, ncol(d), ncol(d))
  kept <- prior_thin(m)[, p$parameter, drop = FALSE]
  rows <- seq(100L, nrow(m), by = 100L)
  list(p = p, ess_ratio = apply(kept, 2L, posterior::ess_basic) / nrow(kept),
       lag1 = apply(kept, 2L, function(x) stats::cor(x[-1L], x[-length(x)])),
       pooled = list(evolution = run$evolution[rows + 1L, , drop = FALSE],
                     raw = run$raw[rows + 1L, , drop = FALSE]))
}

# The check as it is: the last draw of each of 1000 chains.
ends_rule <- function(seed, sampler, d) {
  set.seed(seed)
  ends <- prior_chain_ends(1000L, function() run_flat(d, 1L, 5L, 1000L, sampler))
  p <- prior_recovery(ends$evolution, priors, d, raw = ends$raw, thin = 1, first = TRUE)
  list(p = p, ess_ratio = NA_real_, lag1 = NA_real_, pooled = ends)
}

one_seed <- function(seed) {
  tests <- list()
  pooled <- list()
  for (sampler in samplers) {
    for (name in names(designs)) {
      for (rule in rules) {
        # A check that stops with an error (a trace so far off that its ESS
        # is not finite) fails, as its test would.
        r <- tryCatch(
          switch(rule, thinned = thinned_rule, ends = ends_rule)(seed, sampler, designs[[name]]),
          error = function(e) list(p = data.frame(parameter = "(error)", draws = NA_integer_,
                                                  p_value = 0), ess_ratio = NA_real_,
                                   lag1 = NA_real_, pooled = NULL))
        tests[[length(tests) + 1L]] <- data.frame(
          seed = seed, sampler = sampler, design = name, rule = rule,
          parameter = r$p$parameter, draws = r$p$draws, p_value = r$p$p_value,
          ess_ratio = r$ess_ratio, lag1 = r$lag1, stringsAsFactors = FALSE)
        pooled[[paste(sampler, name, rule)]] <- r$pooled
      }
    }
  }
  list(tests = do.call(rbind, tests), pooled = pooled)
}

began <- proc.time()[["elapsed"]]
runs <- parallel::mclapply(seeds, one_seed, mc.cores = workers, mc.preschedule = FALSE)
failed <- vapply(runs, inherits, logical(1), "try-error")
if (any(failed)) stop("seed runs failed: ", paste(seeds[failed], collapse = ", "))
tests <- do.call(rbind, lapply(runs, `[[`, "tests"))
elapsed <- proc.time()[["elapsed"]] - began

# Per seed, sampler, design and rule: does the check fail?
family <- aggregate(p_value ~ seed + sampler + design + rule, tests, function(p) {
  min(p) <= alpha / length(p)
})
names(family)[names(family) == "p_value"] <- "fails"

ks_uniform <- function(p) suppressWarnings(stats::ks.test(p, "punif")$p.value)
cell <- function(d) {
  per_parameter <- vapply(split(d$p_value, d$parameter), ks_uniform, numeric(1))
  data.frame(
    tests = length(unique(d$parameter)), draws = stats::median(d$draws),
    fail_rate = mean(family$fails[family$sampler == d$sampler[1] &
                                    family$design == d$design[1] &
                                    family$rule == d$rule[1]]),
    p_below_05 = mean(d$p_value < 0.05), p_below_01 = mean(d$p_value < 0.01),
    p_below_001 = mean(d$p_value < 0.001),
    uniform_ks_min = min(per_parameter), uniform_ks_below_01 = mean(per_parameter < 0.01),
    ess_ratio = stats::median(d$ess_ratio), ess_ratio_min = min(d$ess_ratio),
    lag1 = stats::median(d$lag1), lag1_max = max(d$lag1))
}
cells <- split(tests, list(tests$rule, tests$sampler, tests$design), drop = TRUE)
summary_table <- do.call(rbind, lapply(cells, function(d) {
  cbind(data.frame(rule = d$rule[1], sampler = d$sampler[1], design = d$design[1]), cell(d))
}))
summary_table <- summary_table[order(summary_table$rule != "thinned", summary_table$sampler,
                                     summary_table$design), ]
rownames(summary_table) <- NULL

any_fail <- aggregate(fails ~ seed + rule, family, any)
per_run <- aggregate(fails ~ rule, any_fail, function(x) c(n = sum(x), rate = mean(x)))
per_cell <- aggregate(fails ~ rule, family, function(x) c(n = sum(x), cells = length(x)))

# The pooled draws: one KS test per parameter with every seed's draws.
pooled_table <- do.call(rbind, lapply(rules, function(rule) {
  do.call(rbind, lapply(samplers, function(sampler) {
    do.call(rbind, lapply(names(designs), function(name) {
      key <- paste(sampler, name, rule)
      parts <- Filter(Negate(is.null), lapply(runs, function(r) r$pooled[[key]]))
      if (!length(parts)) {
        return(data.frame(rule = rule, sampler = sampler, design = name, draws = 0L,
                          tests = NA_integer_, min_p = NA_real_, worst = "(error)",
                          bonferroni_p = NA_real_, max_ks_statistic = NA_real_))
      }
      evolution <- do.call(rbind, lapply(parts, `[[`, "evolution"))
      raw <- do.call(rbind, lapply(parts, `[[`, "raw"))
      p <- prior_recovery(evolution, priors, designs[[name]], raw = raw, thin = 1,
                          first = TRUE, mc_draws = 200000L)
      worst <- which.min(p$p_value)
      data.frame(rule = rule, sampler = sampler, design = name, draws = nrow(evolution),
                 tests = nrow(p), min_p = p$p_value[worst], worst = p$parameter[worst],
                 bonferroni_p = min(1, p$p_value[worst] * nrow(p)),
                 max_ks_statistic = max(p$statistic))
    }))
  }))
}))

markdown <- function(df, digits = 3) {
  body <- vapply(seq_len(nrow(df)), function(i) {
    cells <- vapply(df[i, , drop = FALSE], function(x) {
      if (is.numeric(x)) format(signif(x, digits)) else as.character(x)
    }, character(1))
    paste0("| ", paste(cells, collapse = " | "), " |")
  }, character(1))
  c(paste0("| ", paste(names(df), collapse = " | "), " |"),
    paste0("|", strrep("---|", ncol(df))), body)
}

cat(sprintf("Seeds %d to %d (%d), %d workers, %.0f s; load average %s.\n\n",
            min(seeds), max(seeds), length(seeds), workers, elapsed,
            paste(readLines("/proc/loadavg", warn = FALSE), collapse = " ")))
cat("Runs of the whole check (6 sampler x design cells) with a failing cell:\n\n")
writeLines(markdown(data.frame(rule = per_run$rule, failing_runs = per_run$fails[, "n"],
                               rate = per_run$fails[, "rate"],
                               nominal_at_most = 1 - (1 - alpha)^6)))
cat("\nFailing cells of all runs:\n\n")
writeLines(markdown(data.frame(rule = per_cell$rule, failing_cells = per_cell$fails[, "n"],
                               cells = per_cell$fails[, "cells"],
                               rate = per_cell$fails[, "n"] / per_cell$fails[, "cells"],
                               nominal_at_most = alpha)))
cat("\nPer cell:\n\n")
writeLines(markdown(summary_table))
cat("\nPooled over the seeds:\n\n")
writeLines(markdown(pooled_table))
if (nzchar(output)) saveRDS(list(tests = tests, family = family, pooled = pooled_table), output)
