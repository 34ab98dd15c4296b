# Iterations to meet the convergence rule: the default fit_island() of the
# bundled example data (or ANALYSIS_SUBSAMPLE isolates per group) with the
# sampler given, four chains on four future workers, one thread each. The
# overshoot is the smallest ESS at the stop over the 400 asked for: ESS grows
# about linearly, so it is the ratio of the kept iterations to those needed.
#
# Usage: Rscript bench/sampler-rule.R LIB SAMPLER
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(args[[1]]), .libPaths()))
suppressPackageStartupMessages(library(tarnwick))
sampler <- args[[2]]
cgf <- utils::read.csv(tarnwick_example("alberta_cgf40"))
subsample <- Sys.getenv("ANALYSIS_SUBSAMPLE", "")
if (nzchar(subsample)) {
  set.seed(20240601)
  rows <- sort(unlist(lapply(split(seq_len(nrow(cgf)), cgf$source), function(r) {
    r[sample.int(length(r), min(length(r), as.integer(subsample)))]
  })))
  cgf <- cgf[rows, ]
}
isolates <- island_isolates(cgf, source = "source", human = "Human",
                            loci = grep("^cj", names(cgf), value = TRUE),
                            drop_missing = TRUE)
future::plan(future::multisession, workers = 4)
began <- proc.time()[["elapsed"]]
fit <- fit_island(isolates, seed = 1, threads = 1, sampler = sampler)
seconds <- proc.time()[["elapsed"]] - began
c <- fit$convergence
ess <- min(c$ess_bulk, c$ess_tail)
cat(sprintf("sampler %s%s: %s after %d iterations per chain (burn-in %d); worst R-hat %.3f; smallest ESS %.0f (overshoot %.2fx); %.1f min\n",
            sampler, if (nzchar(subsample)) paste0(", subsample ", subsample) else "",
            c$reason, c$iterations, fit$settings$burnin * fit$settings$burnin_thin,
            c$rhat, ess, ess / 400, seconds / 60))
