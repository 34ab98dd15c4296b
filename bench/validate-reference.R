# Long reference runs of the fixed sampler, made once and stored small: per
# reported parameter and per overall source share the posterior mean, sd,
# 2.5%/50%/97.5% quantiles with their MCSEs, ESS and R-hat (no draws), in
# bench/results/validation/reference-<name>.rds and a readable .md beside it.
# `make validate` compares candidate samplers with them.
#
# Usage: Rscript bench/validate-reference.R LIB [DATASET ...]
#   DATASET among small, alberta, mlst (default: all three, in that order).
# Environment:
#   VALIDATE_WORKERS  future workers, one chain each (default 4); every chain
#                     runs on one thread.
#   VALIDATE_OUTPUT   directory written (default bench/results/validation).
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1) args[[1]] else ".lib"
.libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(tarnwick))
source(file.path("bench", "validate-data.R"))
source(file.path("bench", "validate-compare.R"))

datasets <- if (length(args) >= 2) args[-1] else validation_datasets
workers <- as.integer(Sys.getenv("VALIDATE_WORKERS", "4"))
output <- Sys.getenv("VALIDATE_OUTPUT", file.path("bench", "results", "validation"))
dir.create(output, recursive = TRUE, showWarnings = FALSE)
future::plan(future::multisession, workers = workers)

for (name in datasets) {
  settings <- validation_settings(name)
  run <- settings$reference
  isolates <- validation_isolates(name)
  message(format(Sys.time(), tz = "UTC"), " reference ", name, ": ",
          (run$burnin + run$samples) * run$thin, " iterations per chain, ",
          run$chains, " chains")
  began <- proc.time()[["elapsed"]]
  fit <- withCallingHandlers(
    fit_island(isolates, chains = run$chains, samples = run$samples,
               burnin = run$burnin, thin = run$thin, seed = run$seed,
               threads = 1, target = NULL, verbose = FALSE),
    tarnwick_convergence_warning = function(w) {
      message("Not converged: ", conditionMessage(w))
      invokeRestart("muffleWarning")
    }
  )
  fitted <- proc.time()[["elapsed"]] - began
  attribution <- suppressWarnings(attribute_cases(fit, seed = run$attribution_seed))
  seconds <- proc.time()[["elapsed"]] - began
  record <- validation_record(fit, attribution, name, settings$description,
                              c(run, sampler = "fixed"),
                              isolate_key(fit$isolates$table), seconds)
  record$fit_seconds <- fitted
  record$counts <- isolates$counts
  saveRDS(record, file.path(output, paste0("reference-", name, ".rds")),
          version = 3)
  s <- record$summary
  lines <- c(
    paste0("# Reference run: ", name), "",
    paste0("Data: ", settings$description, "."),
    paste0("Isolates per group: ", paste(names(isolates$counts), isolates$counts,
                                        sep = " ", collapse = ", "), "."),
    paste0("Run: fixed sampler, ", run$chains, " chains of ",
           format((run$burnin + run$samples) * run$thin, big.mark = ","),
           " iterations (burn-in ", format(run$burnin * run$thin, big.mark = ","),
           ", then ", run$samples, " draws thinned by ", run$thin, "), seed ",
           run$seed, ", default priors and per-source designs; shares from ",
           "attribute_cases() with its defaults, seed ", run$attribution_seed, "."),
    sprintf("Created %s with tarnwick %s on %s; %.1f min (%.1f of them fitting) under plan(multisession, workers = %d), one thread per chain.",
            record$created, record$package_version, record$r_version,
            seconds / 60, fitted / 60, workers),
    sprintf("Worst R-hat %.4f (%s); smallest ESS %.0f bulk (%s), %.0f tail (%s).",
            max(s$rhat), s$quantity[which.max(s$rhat)], min(s$ess_bulk),
            s$quantity[which.min(s$ess_bulk)], min(s$ess_tail),
            s$quantity[which.min(s$ess_tail)]),
    "",
    summary_markdown(s)
  )
  writeLines(lines, file.path(output, paste0("reference-", name, ".md")))
  message(format(Sys.time(), tz = "UTC"), " reference ", name, " done in ",
          sprintf("%.1f min", seconds / 60))
  rm(fit, attribution)
  gc()
}
future::plan(future::sequential)
