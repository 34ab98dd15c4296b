# The fixed against the adaptive sampler on the bundled example data: four
# chains of fixed length (1 thread each, one future worker per chain), the
# smallest bulk and tail ESS per 1,000 kept iterations, the acceptance rate
# of each move and the adapted steps. Writes lines to stdout.
#
# Usage: Rscript bench/sampler.R LIB SAMPLER [SAMPLES]
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(args[[1]]), .libPaths()))
suppressPackageStartupMessages(library(tarnwick))
sampler <- args[[2]]
samples <- if (length(args) >= 3) as.integer(args[[3]]) else 300L
cgf <- utils::read.csv(tarnwick_example("alberta_cgf40"))
isolates <- island_isolates(cgf, source = "source", human = "Human",
                            loci = grep("^cj", names(cgf), value = TRUE),
                            drop_missing = TRUE)
future::plan(future::multisession, workers = 4)
began <- proc.time()[["elapsed"]]
fit <- suppressWarnings(fit_island(isolates, seed = 1, threads = 1, samples = samples,
                                   target = NULL, sampler = sampler))
seconds <- proc.time()[["elapsed"]] - began
kept <- fit$settings$samples * fit$settings$thin
c <- fit$convergence
accept <- Reduce(`+`, lapply(fit$chains, `[[`, "accept"))
cat(sprintf("sampler %s: %d kept iterations per chain; smallest ESS bulk %.0f (%s), tail %.0f (%s); per 1,000 kept iterations %.1f; worst R-hat %.3f; %.0f s\n",
            sampler, kept, c$ess_bulk, c$ess_bulk_variable, c$ess_tail, c$ess_tail_variable,
            1000 * min(c$ess_bulk, c$ess_tail) / kept, c$rhat, seconds))
print(round(accept[, 1] / rowSums(accept), 3))
if (!is.null(fit$chains[[1]]$state$log_step)) {
  print(round(exp(sapply(fit$chains, function(ch) ch$state$log_step)), 3))
}
